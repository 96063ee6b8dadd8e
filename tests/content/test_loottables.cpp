// Loot tables: the file and the possible-loot lists that refer to it, the two-draw roll on a
// seeded generator, heroic dungeon access, and the uniform integer draw.
#include "content_fixture.h"

#include "characters/character.h"
#include "content/inventory.h"
#include "content/species.h"
#include "terrain/terrainobject_registry.h"

#include <set>

using contenttest::ContentTest;

namespace
{
// The generator's next outputs without moving it.
std::vector<uint64_t> LootPeek(XOrShift_RNG_64 generator, int n)
{
    std::vector<uint64_t> out;
    for (int i = 0; i < n; ++i)
        out.push_back(generator());
    return out;
}

// A state whose next output is exactly `value` (the xorshift step is a bijection: search the
// inverse by undoing the three shifts).
uint64_t LootUndoRightShift(uint64_t y, int s)
{
    uint64_t x = y;
    for (int i = 0; i < 64 / s + 1; ++i)
        x = y ^ (x >> s);
    return x;
}
uint64_t LootUndoLeftShift(uint64_t y, int s)
{
    uint64_t x = y;
    for (int i = 0; i < 64 / s + 1; ++i)
        x = y ^ (x << s);
    return x;
}
XOrShift_RNG_64 LootGeneratorYielding(uint64_t value)
{
    uint64_t x = LootUndoLeftShift(value, 17);
    x = LootUndoRightShift(x, 7);
    x = LootUndoLeftShift(x, 13);
    XOrShift_RNG_64 generator;
    generator.SetState(x);
    return generator;
}
// The 64-bit value whose real draw is u.
uint64_t LootBitsFor(double u)
{
    return static_cast<uint64_t>(u * 0x1p64);
}

class LootTableTest : public ContentTest
{
protected:
    void SetUp() override
    {
        ContentTest::SetUp();
        LootTable::LootTables.clear();
        Dungeon::Dungeons.clear();
        for (uint64_t id : {10ul, 11ul, 12ul})
        {
            auto* item = new ItemDefault();
            item->m_ID = id;
            ItemManager::Items[id] = SharedPointer<Item const>(MakeShared<Item>(item));
        }
    }
    void TearDown() override
    {
        LootTable::LootTables.clear();
        Dungeon::Dungeons.clear();
        ContentTest::TearDown();
    }
    void Load(std::string const& body)
    {
        WriteData("loottables.xml", "<lootTables>" + body + "</lootTables>");
        ASSERT_TRUE(LootTable::Initialize((m_Folder / "data" / "loottables.xml").string()));
    }
    PossibleLoot_t Possible(std::string const& body)
    {
        pugi::xml_document document;
        document.load_string(("<loot>" + body + "</loot>").c_str());
        return Species::LoadPossibleLoot(document.child("loot"));
    }
};
} // namespace

TEST_F(LootTableTest, FileAndPossibleLoot)
{
    Load(R"(
        <table ID="Common" DropByWeaponType="true">
          <item ID="10" Flags="65537" MinLevel="3" MaxLevel="9" ProbabilityFactor="2.5" AmountFactor="4"
                Data="HeroicDungeonAccess" ForcePersonalLoot="true"/>
          <item ID="0"/>
          <note ID="11"/>
          <item ID="11"/>
        </table>
        <table ID="Common"><item ID="12"/></table>
        <table><item ID="12"/></table>)");
    ASSERT_EQ(LootTable::LootTables.size(), 1u);
    SharedPointer<LootTable const> const common = LootTable::GetLootTable("Common");
    ASSERT_TRUE(common);
    EXPECT_FALSE(LootTable::GetLootTable("common"));
    EXPECT_TRUE(common->m_DropByWeaponType);
    ASSERT_EQ(common->m_Items.size(), 2u);
    LootTable::Item_t const& first = common->m_Items[0];
    EXPECT_EQ(first.m_ItemID, 10u);
    EXPECT_EQ(first.m_Flags, 1u);
    EXPECT_EQ(first.m_MinLevel, 3u);
    EXPECT_EQ(first.m_MaxLevel, 9u);
    EXPECT_EQ(first.m_ProbabilityFactor, 2.5);
    EXPECT_EQ(first.m_AmountFactor, 4u);
    EXPECT_EQ(first.m_Data, (std::vector<std::string>{"HeroicDungeonAccess"}));
    EXPECT_TRUE(first.m_ForcePersonalLoot);
    LootTable::Item_t const& second = common->m_Items[1];
    EXPECT_EQ(second.m_MinLevel, 0u);
    EXPECT_EQ(second.m_MaxLevel, 0xFFFFFFFFu);
    EXPECT_EQ(second.m_ProbabilityFactor, 1.0);
    EXPECT_EQ(second.m_AmountFactor, 1u);

    PossibleLoot_t const loot = Possible(R"(
        <lootTable ID="Common"><n Num="2" Probability="0.25"/><n Num="0" Probability="1"/><n Num="1"/>
          <n Probability="0.5" Num="65537"/></lootTable>
        <lootTable ID="Missing"><n Num="1" Probability="1"/></lootTable>
        <lootTable ID="Common"><n Probability="1"/></lootTable>
        <item ID="12" Flags="3"><n Num="5" Probability="0.1"/></item>
        <item ID="0"><n Num="1" Probability="1"/></item>
        <other ID="Common"><n Num="1" Probability="1"/></other>)");
    ASSERT_EQ(loot.size(), 2u);
    EXPECT_EQ(loot[0].first.Get(), common.Get());
    EXPECT_EQ(loot[0].second, (LootTable::Numbers_t{{2, 0.25}, {1, 0.5}}));
    ASSERT_EQ(loot[1].first->m_Items.size(), 1u);
    LootTable::Item_t const& inlined = loot[1].first->m_Items[0];
    EXPECT_EQ(inlined.m_ItemID, 12u);
    EXPECT_EQ(inlined.m_Flags, 3u);
    EXPECT_EQ(inlined.m_MinLevel, 1u); // an inline entry is not eligible at level 0
    EXPECT_EQ(loot[1].second, (LootTable::Numbers_t{{5, 0.1}}));
}

TEST_F(LootTableTest, MissingOrMalformedFileAndOtherRoot)
{
    EXPECT_FALSE(LootTable::Initialize((m_Folder / "data" / "none.xml").string()));
    WriteData("loottables.xml", "<lootTables><t ID=\"A\">");
    EXPECT_FALSE(LootTable::Initialize((m_Folder / "data" / "loottables.xml").string()));
    WriteData("loottables.xml", "<tables><t ID=\"A\"><item ID=\"10\"/></t></tables>");
    EXPECT_TRUE(LootTable::Initialize((m_Folder / "data" / "loottables.xml").string()));
    EXPECT_TRUE(LootTable::LootTables.empty());
}

TEST_F(LootTableTest, RollOnASeededGenerator)
{
    LootTable::Numbers_t const twoAndOne{{2, 0.25}, {1, 0.5}};
    struct Case
    {
        char const* Name;
        LootTable::Numbers_t Numbers;
        double Draw; // the first real draw
        uint16_t AmountFactor;
        uint32_t Level;
        int Count; // 0: nothing drops
        int Steps; // generator steps taken
    } const cases[] = {
        {"below 0.25 gives Num 2", twoAndOne, 0.2, 1, 5, 2, 2},
        {"0.25 still gives Num 2", twoAndOne, 0.25, 1, 5, 2, 2},
        {"just above 0.25 gives Num 1", twoAndOne, 0.2500001, 1, 5, 1, 2},
        {"0.75 gives Num 1", twoAndOne, 0.75, 1, 5, 1, 2},
        {"above 0.75 gives nothing", twoAndOne, 0.7500001, 1, 5, 0, 1},
        {"probability 1 at the largest draw", {{1, 1.0}}, 0.9999999999999999, 1, 5, 1, 2},
        {"300 x 300 is cut to 65535", {{300, 1.0}}, 0.5, 300, 5, 65535, 2},
        {"an empty list still draws once", {}, 0.0, 1, 5, 0, 1},
        {"a level outside every entry", {{1, 1.0}}, 0.0, 1, 4, 0, 1},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.Name);
        LootTable table;
        table.m_Items.resize(1);
        table.m_Items[0].m_ItemID = 10;
        table.m_Items[0].m_MinLevel = 5;
        table.m_Items[0].m_AmountFactor = c.AmountFactor;
        table.m_Items[0].m_ForcePersonalLoot = true;
        XOrShift_RNG_64 const start = LootGeneratorYielding(LootBitsFor(c.Draw));
        XOrShift_RNG_64 check = start;
        ASSERT_NEAR(UniformRealDraw(check), c.Draw, 1e-15);
        XOrShift_RNG_64 rolling = start;
        InventoryItem_t item;
        SharedPointer<Item const> definition;
        bool personal = false;
        bool const dropped = table.GetItem(rolling, c.Numbers, item, definition, c.Level, c.Level, nullptr, personal);
        EXPECT_EQ(dropped, c.Count != 0);
        XOrShift_RNG_64 counted = start;
        for (int i = 0; i < c.Steps; ++i)
            counted();
        EXPECT_EQ(rolling.GetState(), counted.GetState());
        if (c.Count == 0)
            continue;
        EXPECT_EQ(item.GetID(), 10u);
        EXPECT_EQ(item.GetCount(), c.Count);
        EXPECT_EQ(definition.Get(), ItemManager::Items.at(10).Get());
        EXPECT_TRUE(personal);
    }
}

TEST_F(LootTableTest, SecondDrawPicksAnEligibleEntryByWeight)
{
    LootTable table;
    table.m_Items.resize(3);
    table.m_Items[0].m_ItemID = 12;
    table.m_Items[0].m_MaxLevel = 3; // not eligible at level 7
    table.m_Items[1].m_ItemID = 10;
    table.m_Items[2].m_ItemID = 11;
    table.m_Items[2].m_ProbabilityFactor = 3.0;
    std::set<uint64_t> seen;
    for (uint64_t seed = 1; seed <= 40; ++seed)
    {
        XOrShift_RNG_64 generator(seed);
        XOrShift_RNG_64 probe = generator;
        probe();
        double const second = UniformRealDraw(probe);
        InventoryItem_t item;
        SharedPointer<Item const> definition;
        bool personal = true;
        ASSERT_TRUE(table.GetItem(generator, {{1, 1.0}}, item, definition, 7, 7, nullptr, personal));
        EXPECT_EQ(item.GetID(), 4.0 * second <= 1.0 ? 10u : 11u) << seed;
        EXPECT_FALSE(personal);
        seen.insert(item.GetID());
    }
    EXPECT_EQ(seen, (std::set<uint64_t>{10, 11}));
}

TEST_F(LootTableTest, RolledItemWithoutDefinitionDropsNothing)
{
    LootTable table;
    table.m_Items.resize(1);
    table.m_Items[0].m_ItemID = 99;
    XOrShift_RNG_64 generator(5);
    InventoryItem_t item;
    SharedPointer<Item const> definition = ItemManager::Items.at(10);
    bool personal = false;
    EXPECT_FALSE(table.GetItem(generator, {{1, 1.0}}, item, definition, 1, 1, nullptr, personal));
    EXPECT_FALSE(definition);
}

TEST_F(LootTableTest, HeroicDungeonAccess)
{
    LootTable table;
    table.m_Items.resize(1);
    table.m_Items[0].m_ItemID = 10;
    table.m_Items[0].m_Data = {"Other", "HeroicDungeonAccess"};
    auto roll = [&](XOrShift_RNG_64& generator) {
        InventoryItem_t item;
        SharedPointer<Item const> definition;
        bool personal = false;
        EXPECT_TRUE(table.GetItem(generator, {{1, 1.0}}, item, definition, 1, 1, nullptr, personal));
        return item;
    };
    auto dungeonOf = [](InventoryItem_t const& item) {
        std::vector<std::string> names;
        for (auto const& record : item.ParseData())
            if (auto const* access = dynamic_cast<InventoryItemHeroicDungeonAccess const*>(record.get()))
                names.push_back(access->m_Dungeon);
        return names;
    };

    // No dungeon for at most five players: nothing is added.
    Dungeon::Dungeons["Raid"].m_MaxPlayers = 10;
    XOrShift_RNG_64 generator(11);
    EXPECT_TRUE(roll(generator).GetData().empty());

    // Two small dungeons: one is drawn, in name order, with the integer draw after the roll.
    Dungeon::Dungeons["Crypt"].m_MaxPlayers = 5;
    Dungeon::Dungeons["Abyss"].m_MaxPlayers = 3;
    XOrShift_RNG_64 seeded(12);
    XOrShift_RNG_64 replay = seeded;
    InventoryItem_t const item = roll(seeded);
    replay();
    replay();
    uint64_t const index = UniformIntegerDraw(replay, 0, 1);
    EXPECT_EQ(dungeonOf(item), (std::vector<std::string>{index == 0 ? "Abyss" : "Crypt"}));
    EXPECT_EQ(seeded.GetState(), replay.GetState());

    // A second "HeroicDungeonAccess" word finds the record of the first and changes nothing.
    table.m_Items[0].m_Data = {"HeroicDungeonAccess", "HeroicDungeonAccess"};
    XOrShift_RNG_64 twice(13);
    XOrShift_RNG_64 once = twice;
    EXPECT_EQ(dungeonOf(roll(twice)).size(), 1u);
    once();
    once();
    once();
    EXPECT_EQ(twice.GetState(), once.GetState());
}

TEST(LootDrawTest, UniformIntegerDraw)
{
    // The full 64-bit range (r = 0): the draw is a + x.
    XOrShift_RNG_64 generator(42);
    uint64_t const x = LootPeek(generator, 1)[0];
    EXPECT_EQ(UniformIntegerDraw(generator, 0, ~0ull), x);
    XOrShift_RNG_64 shifted(42);
    EXPECT_EQ(UniformIntegerDraw(shifted, 5, 4), 5 + x);

    // r = 6, threshold 2^64 mod 6 = 4. x = 2^63 gives low bits 0: rejected, the next value decides.
    XOrShift_RNG_64 rejected = LootGeneratorYielding(1ull << 63);
    std::vector<uint64_t> const next = LootPeek(rejected, 2);
    ASSERT_EQ(next[0], 1ull << 63);
    unsigned __int128 const product = static_cast<unsigned __int128>(next[1]) * 6;
    ASSERT_GE(static_cast<uint64_t>(product), 4u);
    EXPECT_EQ(UniformIntegerDraw(rejected, 10, 15), 10 + static_cast<uint64_t>(product >> 64));
    XOrShift_RNG_64 twoSteps = LootGeneratorYielding(1ull << 63);
    twoSteps();
    twoSteps();
    EXPECT_EQ(rejected.GetState(), twoSteps.GetState());

    // r = 2^63 + 1 has threshold 2^63 - 1; x = 2^63 gives low bits 2^63, below r but not below
    // the threshold, so it is kept.
    uint64_t const r = (1ull << 63) + 1;
    XOrShift_RNG_64 kept = LootGeneratorYielding(1ull << 63);
    EXPECT_EQ(UniformIntegerDraw(kept, 0, r - 1), 1ull << 62);
    XOrShift_RNG_64 oneStep = LootGeneratorYielding(1ull << 63);
    oneStep();
    EXPECT_EQ(kept.GetState(), oneStep.GetState());
}
