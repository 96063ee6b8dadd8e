// The catalogue of row layouts: every signature text, and which files each layout opens.
#include "test_store_fixture.h"

namespace
{
template <typename Table>
struct SignatureOf;
template <typename... Cols>
struct SignatureOf<DatabaseTable<Cols...>>
{
    static std::string Get() { return GetFormatString<Cols...>(); }
};

struct Layout
{
    char const* Name;
    std::string Signature;
    std::string Expected;
};

#define VS_LAYOUT(name, text) Layout{#name, SignatureOf<DatabaseLayouts::name>::Get(), text}
std::vector<Layout> const cLayouts = {
    VS_LAYOUT(Accounts,
              "std::string std::array<uint8_t,64> std::string std::string std::string uint64_t uint64_t"),
    VS_LAYOUT(Players,
              "uint64_t VECTOR3<double,double,double> VECTOR3<double,double,double> VECTOR3<int64_t,int64_t,int64_t> uint64_t uint64_t uint8_t uint32_t uint64_t uint32_t uint32_t uint32_t VECTOR3<uint8_t,uint8_t,uint8_t> VECTOR3<uint8_t,uint8_t,uint8_t> std::string uint64_t uint64_t uint64_t uint64_t uint64_t uint8_t uint64_t uint64_t uint64_t uint64_t std::string uint64_t uint64_t uint64_t std::vector<uint8_t> std::set<uint64_t> std::array<uint64_t,8> uint32_t uint64_t"),
    VS_LAYOUT(InventoryItems,
              "uint64_t uint8_t uint8_t uint64_t std::vector<uint8_t> uint16_t uint16_t"),
    VS_LAYOUT(Parties,
              "uint8_t uint8_t"),
    VS_LAYOUT(SpaceShips,
              "uint64_t uint8_t uint64_t VECTOR3<int64_t,int64_t,int64_t> uint64_t VECTOR3<int64_t,int64_t,int64_t> VECTOR3<int64_t,int64_t,int64_t> uint64_t VECTOR3<uint64_t,uint64_t,uint64_t> double VECTOR3<int64_t,int64_t,int64_t> VECTOR3<uint64_t,uint64_t,uint64_t> VECTOR3<double,double,double> VECTOR3<double,double,double> uint8_t std::string VECTOR3<double,double,double> std::vector<uint8_t> uint64_t"),
    VS_LAYOUT(Exploration,
              "uint64_t VECTOR3<int64_t,int64_t,int64_t> uint64_t std::vector<VECTOR2<VECTOR2<int64_t,int64_t>,uint64_t>>"),
    VS_LAYOUT(Quests,
              "uint64_t uint64_t uint64_t std::vector<uint8_t> uint64_t std::vector<uint8_t>"),
    VS_LAYOUT(Professions,
              "uint64_t uint64_t uint16_t uint16_t"),
    VS_LAYOUT(PlayerRecipes,
              "uint64_t uint64_t"),
    VS_LAYOUT(WeaponAbilities,
              "uint64_t std::string std::string std::vector<VECTOR3<uint8_t,uint64_t,uint8_t>>"),
    VS_LAYOUT(WeaponExperience,
              "uint64_t std::string uint8_t uint32_t uint16_t uint16_t"),
    VS_LAYOUT(TalentPoints,
              "uint64_t std::string std::vector<VECTOR2<uint64_t,uint8_t>>"),
    VS_LAYOUT(Marker,
              "uint64_t VECTOR3<int64_t,int64_t,int64_t> uint64_t VECTOR3<double,double,double> std::string uint8_t VECTOR3<int64_t,int64_t,int64_t> uint64_t uint64_t float"),
    VS_LAYOUT(FavoritePlanets,
              "uint64_t VECTOR3<int64_t,int64_t,int64_t> uint64_t std::string uint8_t"),
    VS_LAYOUT(PlayerCurrency,
              "uint64_t std::string uint64_t"),
    VS_LAYOUT(Vehicles,
              "uint64_t uint64_t VECTOR3<int64_t,int64_t,int64_t> uint64_t VECTOR3<int64_t,int64_t,int64_t> VECTOR3<uint64_t,uint64_t,uint64_t> VECTOR3<double,double,double> VECTOR3<double,double,double> uint8_t std::vector<uint8_t> uint64_t"),
    VS_LAYOUT(AchievementsEarned,
              "uint64_t uint64_t uint64_t"),
    VS_LAYOUT(AchievementProgress,
              "uint64_t uint64_t uint64_t uint64_t std::vector<uint8_t>"),
    VS_LAYOUT(Instances,
              "uint64_t uint64_t VECTOR3<int64_t,int64_t,int64_t> uint64_t VECTOR3<int64_t,int64_t,int64_t> std::string int64_t uint8_t"),
    VS_LAYOUT(FriendList,
              "uint64_t std::array<uint64_t,8> std::string std::string"),
    VS_LAYOUT(Accounts6,
              "std::string std::array<uint8_t,64> std::string std::string std::string uint64_t"),
    VS_LAYOUT(Players26,
              "uint64_t VECTOR3<double,double,double> VECTOR3<double,double,double> VECTOR3<int64_t,int64_t,int64_t> uint64_t uint64_t uint8_t uint32_t uint64_t uint32_t uint32_t uint32_t VECTOR3<uint8_t,uint8_t,uint8_t> VECTOR3<uint8_t,uint8_t,uint8_t> std::string uint64_t uint64_t uint64_t uint64_t uint64_t uint8_t uint64_t uint64_t uint64_t uint64_t std::string"),
    VS_LAYOUT(Players27,
              "uint64_t VECTOR3<double,double,double> VECTOR3<double,double,double> VECTOR3<int64_t,int64_t,int64_t> uint64_t uint64_t uint8_t uint32_t uint64_t uint32_t uint32_t uint32_t VECTOR3<uint8_t,uint8_t,uint8_t> VECTOR3<uint8_t,uint8_t,uint8_t> std::string uint64_t uint64_t uint64_t uint64_t uint64_t uint8_t uint64_t uint64_t uint64_t uint64_t std::string uint64_t"),
    VS_LAYOUT(Players29,
              "uint64_t VECTOR3<double,double,double> VECTOR3<double,double,double> VECTOR3<int64_t,int64_t,int64_t> uint64_t uint64_t uint8_t uint32_t uint64_t uint32_t uint32_t uint32_t VECTOR3<uint8_t,uint8_t,uint8_t> VECTOR3<uint8_t,uint8_t,uint8_t> std::string uint64_t uint64_t uint64_t uint64_t uint64_t uint8_t uint64_t uint64_t uint64_t uint64_t std::string uint64_t uint64_t uint64_t"),
    VS_LAYOUT(Players30,
              "uint64_t VECTOR3<double,double,double> VECTOR3<double,double,double> VECTOR3<int64_t,int64_t,int64_t> uint64_t uint64_t uint8_t uint32_t uint64_t uint32_t uint32_t uint32_t VECTOR3<uint8_t,uint8_t,uint8_t> VECTOR3<uint8_t,uint8_t,uint8_t> std::string uint64_t uint64_t uint64_t uint64_t uint64_t uint8_t uint64_t uint64_t uint64_t uint64_t std::string uint64_t uint64_t uint64_t std::vector<uint8_t>"),
    VS_LAYOUT(Players31,
              "uint64_t VECTOR3<double,double,double> VECTOR3<double,double,double> VECTOR3<int64_t,int64_t,int64_t> uint64_t uint64_t uint8_t uint32_t uint64_t uint32_t uint32_t uint32_t VECTOR3<uint8_t,uint8_t,uint8_t> VECTOR3<uint8_t,uint8_t,uint8_t> std::string uint64_t uint64_t uint64_t uint64_t uint64_t uint8_t uint64_t uint64_t uint64_t uint64_t std::string uint64_t uint64_t uint64_t std::vector<uint8_t> std::set<uint64_t>"),
    VS_LAYOUT(Players32,
              "uint64_t VECTOR3<double,double,double> VECTOR3<double,double,double> VECTOR3<int64_t,int64_t,int64_t> uint64_t uint64_t uint8_t uint32_t uint64_t uint32_t uint32_t uint32_t VECTOR3<uint8_t,uint8_t,uint8_t> VECTOR3<uint8_t,uint8_t,uint8_t> std::string uint64_t uint64_t uint64_t uint64_t uint64_t uint8_t uint64_t uint64_t uint64_t uint64_t std::string uint64_t uint64_t uint64_t std::vector<uint8_t> std::set<uint64_t> std::array<uint64_t,8>"),
    VS_LAYOUT(Players33,
              "uint64_t VECTOR3<double,double,double> VECTOR3<double,double,double> VECTOR3<int64_t,int64_t,int64_t> uint64_t uint64_t uint8_t uint32_t uint64_t uint32_t uint32_t uint32_t VECTOR3<uint8_t,uint8_t,uint8_t> VECTOR3<uint8_t,uint8_t,uint8_t> std::string uint64_t uint64_t uint64_t uint64_t uint64_t uint8_t uint64_t uint64_t uint64_t uint64_t std::string uint64_t uint64_t uint64_t std::vector<uint8_t> std::set<uint64_t> std::array<uint64_t,8> uint32_t"),
    VS_LAYOUT(Players34,
              "uint64_t VECTOR3<double,double,double> VECTOR3<double,double,double> VECTOR3<int64_t,int64_t,int64_t> uint64_t uint64_t uint8_t uint32_t uint64_t uint32_t uint32_t uint32_t VECTOR3<uint8_t,uint8_t,uint8_t> VECTOR3<uint8_t,uint8_t,uint8_t> std::string uint64_t uint64_t uint64_t uint64_t uint64_t uint8_t uint64_t uint64_t uint64_t uint64_t std::string uint64_t uint64_t uint64_t std::vector<uint8_t> std::set<uint64_t> std::array<uint64_t,8> uint32_t uint64_t"),
    VS_LAYOUT(Vehicles9,
              "uint64_t uint64_t VECTOR3<int64_t,int64_t,int64_t> uint64_t VECTOR3<int64_t,int64_t,int64_t> VECTOR3<uint64_t,uint64_t,uint64_t> VECTOR3<double,double,double> VECTOR3<double,double,double> uint8_t"),
    VS_LAYOUT(Vehicles10,
              "uint64_t uint64_t VECTOR3<int64_t,int64_t,int64_t> uint64_t VECTOR3<int64_t,int64_t,int64_t> VECTOR3<uint64_t,uint64_t,uint64_t> VECTOR3<double,double,double> VECTOR3<double,double,double> uint8_t std::vector<uint8_t>"),
    VS_LAYOUT(SpaceShips16,
              "uint64_t uint8_t uint64_t VECTOR3<int64_t,int64_t,int64_t> uint64_t VECTOR3<double,double,double> VECTOR3<int64_t,int64_t,int64_t> uint64_t VECTOR3<double,double,double> double VECTOR3<int64_t,int64_t,int64_t> VECTOR3<uint64_t,uint64_t,uint64_t> VECTOR3<double,double,double> VECTOR3<double,double,double> uint8_t std::string"),
    VS_LAYOUT(SpaceShips17,
              "uint64_t uint8_t uint64_t VECTOR3<int64_t,int64_t,int64_t> uint64_t VECTOR3<int64_t,int64_t,int64_t> VECTOR3<int64_t,int64_t,int64_t> uint64_t VECTOR3<uint64_t,uint64_t,uint64_t> double VECTOR3<int64_t,int64_t,int64_t> VECTOR3<uint64_t,uint64_t,uint64_t> VECTOR3<double,double,double> VECTOR3<double,double,double> uint8_t std::string VECTOR3<double,double,double>"),
    VS_LAYOUT(SpaceShips18,
              "uint64_t uint8_t uint64_t VECTOR3<int64_t,int64_t,int64_t> uint64_t VECTOR3<int64_t,int64_t,int64_t> VECTOR3<int64_t,int64_t,int64_t> uint64_t VECTOR3<uint64_t,uint64_t,uint64_t> double VECTOR3<int64_t,int64_t,int64_t> VECTOR3<uint64_t,uint64_t,uint64_t> VECTOR3<double,double,double> VECTOR3<double,double,double> uint8_t std::string VECTOR3<double,double,double> std::vector<uint8_t>"),
    VS_LAYOUT(WeaponAbilities4,
              "uint64_t std::string std::string std::vector<VECTOR2<uint8_t,uint64_t>>"),
    VS_LAYOUT(Instances7,
              "uint64_t uint64_t VECTOR3<int64_t,int64_t,int64_t> uint64_t VECTOR3<int64_t,int64_t,int64_t> std::string int64_t"),
    VS_LAYOUT(Quests4,
              "uint64_t uint64_t uint64_t std::vector<uint8_t>"),
    VS_LAYOUT(Marker6,
              "uint64_t VECTOR3<int64_t,int64_t,int64_t> uint64_t VECTOR3<double,double,double> std::string uint8_t"),
    VS_LAYOUT(Marker9,
              "uint64_t VECTOR3<int64_t,int64_t,int64_t> uint64_t VECTOR3<double,double,double> std::string uint8_t VECTOR3<int64_t,int64_t,int64_t> uint64_t uint64_t"),
};
#undef VS_LAYOUT
}  // namespace

TEST(DatabaseLayouts, EverySignatureTextIsTheCataloguedOne)
{
    ASSERT_EQ(cLayouts.size(), 39u);
    for (Layout const& layout : cLayouts)
        EXPECT_EQ(layout.Signature, layout.Expected) << layout.Name;
    EXPECT_EQ(GetWorldTableFileNames().size(), 22u);
}

TEST(DatabaseLayouts, OlderPlayersLayoutOpensUnderTheCurrentOneAndOthersAreRefused)
{
    TempWorld world;
    std::string const path = world.Path("players.db");
    DatabaseLayouts::Players34::RowTuple row{};
    std::get<14>(row) = "Pilot";
    std::get<25>(row) = "Mixed Case Name";
    std::get<30>(row) = {3, 1, 2};
    std::get<31>(row)[7] = 99;
    std::get<1>(row) = {1.5, -2.0, 3.25};
    {
        DatabaseLayouts::Players34 older(path);
        DatabaseWriteTransaction transaction;
        AddRow(older, transaction, row);
    }
    {
        DatabaseLayouts::Players current(path);
        ASSERT_EQ(current.Rows.size(), 1u);
        auto const& columns = current.Rows.at(1).Columns;
        EXPECT_EQ(std::get<25>(columns).GetString(), "Mixed Case Name");
        EXPECT_EQ(std::get<25>(columns), CaseInsensitiveString("mixed case name"));
        EXPECT_EQ(std::get<30>(columns), (std::set<uint64_t>{1, 2, 3}));
        EXPECT_EQ(std::get<31>(columns)[7], 99u);
        EXPECT_EQ(std::get<1>(columns).z, 3.25);
    }
    auto const refused = [](auto open) {
        try
        {
            open();
            return std::string("opened");
        }
        catch (std::runtime_error const& e)
        {
            return std::string(e.what());
        }
    };
    EXPECT_EQ(refused([&] { DatabaseLayouts::Players33 table(path); }), "Incompatible database format.");
    std::string const weapons = world.Path("weaponabilities.db");
    {
        DatabaseLayouts::WeaponAbilities4 older(weapons);
        DatabaseWriteTransaction transaction;
        AddRow(older, transaction, {1, "a", "b", {{2, 3}}});
    }
    EXPECT_EQ(refused([&] { DatabaseLayouts::WeaponAbilities table(weapons); }), "Incompatible database format.");
    // Files that share a layout open as each other.
    std::string const friends = world.Path("friends.db");
    {
        DatabaseLayouts::FriendList table(friends);
        DatabaseWriteTransaction transaction;
        AddRow(table, transaction, {7, {}, "x", "y"});
    }
    File_t::Move(friends, world.Path("ignore.db"), true);
    DatabaseLayouts::FriendList ignore(world.Path("ignore.db"));
    EXPECT_EQ(ignore.Rows.size(), 1u);
}
