// Target filters against real characters: players with and without a main-hand weapon, NPCs with
// and without a behaviour definition, a follower and a vehicle, and buff stacks from two causers.
#include <pugixml.hpp>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "character_fixture.h"
#include "characters/ai.h"
#include "characters/characterbuff.h"
#include "characters/vehicles.h"
#include "content/items.h"
#include "content/species.h"

using namespace CharacterTest;

namespace
{
// A buff instance that only counts stacks.
class FilterStacks : public CharacterBuff
{
public:
    FilterStacks(SharedPointer<Buff const> const& definition, uint32_t stacks)
        : CharacterBuff(definition, SharedPointer<Entity>(), 0, QuestID_t{}, false)
    {
        NumStacks = stacks;
    }
    double GetRemainingDamage() const override { return 0; }
    double GetDamageForSending() const override { return 0; }
    std::pair<double, uint8_t> GetStoredValue() const override { return {0, 0}; }
    void AddStoredValueUnchecked(double, uint8_t) override {}
    uint32_t GetType() const override { return 0; }
    void AddStack(TIME, unsigned long, QuestID_t const&) override {}
    bool RemoveStacks(TIME, uint32_t) override { return false; }
    uint32_t GetDurationMs(TIME) const override { return 0; }
    uint32_t GetProgressMs(TIME) const override { return 0; }
    void OnRemove() override {}
};

class TargetFilterTest : public CharacterTestBase
{
protected:
    void SetUp() override
    {
        CharacterTestBase::SetUp();
        for (auto const& [name, role, ranged] :
             {std::tuple<char const*, char const*, bool>{"Sword", "Tank", false}, {"Bow", "Damage", true}})
        {
            ItemWeapon::WeaponType_t type;
            type.m_Name = name;
            type.m_Role = role;
            type.m_Ranged = ranged;
            ItemWeapon::WeaponTypes.emplace(name, std::move(type));
        }
        std::filesystem::path const file =
            std::filesystem::temp_directory_path() / ("vs-filter-ai-" + std::to_string(::getpid()) + ".xml");
        std::ofstream(file) << R"(<ai><a ID="1"><role Ranged="true">Healing</role></a><a ID="2"><role>Tank</role></a></ai>)";
        ASSERT_TRUE(AI_Base::Initialize(file.string()));
        std::filesystem::remove(file);
        // Unregistered identifiers then stand for an NPC without a definition.
        AI_Base::DefaultAI = SharedPointer<AI_Base const>();
        for (unsigned long id : {70ul, 71ul})
            Buff::Register(MakeBuff(id));
    }
    void TearDown() override
    {
        ItemWeapon::WeaponTypes.clear();
        AI_Base::Elements.clear();
        AI_Base::DungeonRoles.clear();
        AI_Base::DefaultAI = SharedPointer<AI_Base const>();
        CharacterTestBase::TearDown();
    }
    static TargetFilter_t Filter(std::string const& children, char const* sort = "")
    {
        pugi::xml_document document;
        document.load_string(("<target SelectBy=\"" + std::string(sort) + "\">" + children + "</target>").c_str());
        TargetFilter_t filter;
        filter.m_SelectionMode = TargetFilter_t::ESelectionMode_Threat;
        filter.Load(document.first_child(), "SelectBy");
        return filter;
    }
    static void GiveBuff(CharacterBase& target, EBuffCauser kind, unsigned long causer, unsigned long buff,
                         uint32_t stacks)
    {
        target.GetBuffs()[{kind, causer}][buff] =
            SharedPointer<CharacterBuff>(MakeShared<CharacterBuff>(new FilterStacks(Buff::GetBuff(buff), stacks)));
    }
};
} // namespace

TEST_F(TargetFilterTest, PassAndPreference)
{
    TestPlayer sword = MakePlayer(9501), bow = MakePlayer(9502), unarmed = MakePlayer(9503);
    sword.Player->m_MainHandWeaponType = "Sword";
    bow.Player->m_MainHandWeaponType = "Bow";
    unarmed.Player->m_MainHandWeaponType = "";
    SharedPointer<NPC_t> healer = MakeNPC(9511), tank = MakeNPC(9512), plain = MakeNPC(9513), follower = MakeNPC(9514);
    healer->m_AIID = 1;
    tank->m_AIID = 2;
    plain->m_AIID = 77; // no definition
    follower->m_AIID = 2;
    follower->SetMaster(sword.Player);
    SharedPointer<Vehicle> const vehicle = MakeShared(new Vehicle(9520, SharedPointer<VehicleType const>()));
    // Buff 70 on the tank: two stacks from one causer, one from another; buff 71 on the healer.
    GiveBuff(*tank, EBuffCauser_Player, 9501, 70, 2);
    GiveBuff(*tank, EBuffCauser_NPC, 9511, 70, 1);
    GiveBuff(*healer, EBuffCauser_Player, 9501, 70, 2);
    GiveBuff(*healer, EBuffCauser_Player, 9502, 71, 1);

    SharedPointer<CharacterBase> const S = sword.Player, B = bow.Player, U = unarmed.Player, H = healer, T = tank,
                                       N = plain, F = follower, V = vehicle;
    struct Case
    {
        char const* Name;
        std::string Children;
        std::vector<std::pair<SharedPointer<CharacterBase>, bool>> Targets;
        bool DoNot = false;
        SharedPointer<CharacterBase> Source = SharedPointer<CharacterBase>();
    };
    Case const cases[] = {
        {"no rules", "", {{S, true}, {B, true}, {U, true}, {H, true}, {T, true}, {N, true}, {F, true}, {V, true}}},
        {"do-not mark filtered", "<filterDoNotAttack/>", {{S, false}, {V, false}}, true},
        {"do-not mark only sorted", "<sortByDoNotHeal/>", {{S, true}}, true},
        {"exclude followers", "<excludeFollowers/>", {{S, true}, {U, true}, {T, true}, {F, false}, {V, true}}},
        {"only followers", "<onlyFollowers/>", {{S, false}, {U, false}, {T, false}, {F, true}, {V, false}}},
        {"the later follower rule counts", "<onlyFollowers/><excludeFollowers/>", {{F, false}, {T, true}}},
        {"master of an NPC source", "<filterMaster/><excludeRole Name=\"Tank\"/>",
         {{S, true}, {B, false}, {T, false}}, false, F},
        {"master of a player source", "<filterMaster/>", {{S, false}, {B, false}}, false, B},
        {"master without a master", "<filterMaster/>", {{S, false}}, false, T},
        {"allowed role", "<filterAllowedRole Name=\"Tank\"/>",
         {{S, true}, {B, false}, {U, false}, {T, true}, {H, false}, {N, false}, {V, true}}},
        {"excluded role", "<excludeRole Name=\"Healing\"/>", {{S, true}, {U, false}, {H, false}, {T, true}, {N, false}}},
        {"exclude ranged", "<excludeRanged/>", {{S, true}, {B, false}, {U, false}, {H, false}, {T, true}, {N, false}}},
        {"exclude melee", "<excludeMelee/>", {{S, false}, {B, true}, {U, false}, {H, true}, {T, false}, {V, true}}},
        {"required stacks from two causers", "<requireBuff Name=\"Buff70\" Stacks=\"3\"/>",
         {{T, true}, {H, false}, {S, false}}},
        {"required stacks met by one causer", "<requireBuff Name=\"Buff70\" Stacks=\"2\"/>", {{T, true}, {H, true}}},
        {"a conflicting buff beats the required ones",
         "<requireBuff Name=\"Buff70\"/><filterConflictingBuff Name=\"Buff71\"/>", {{T, true}, {H, false}}},
        {"unknown buff names are skipped", "<requireBuff Name=\"Nope\"/><filterConflictingBuff Name=\"Nope\"/>",
         {{S, true}}},
    };
    for (Case const& c : cases)
    {
        TargetFilter_t const filter = Filter(c.Children);
        for (auto const& [target, passes] : c.Targets)
            EXPECT_EQ(filter.FilterDamageCharacter(c.Source, target, c.DoNot, TIME(0)), passes)
                << c.Name << ", target " << target->GetID();
    }

    // Preferred order: style (1) + role (1); no role source counts 0.
    TargetFilter_t const prefer = Filter("<preferRanged/><preferRole Name=\"Healing\"/><preferRole Name=\"Tank\"/>");
    std::pair<SharedPointer<CharacterBase>, uint32_t> const orders[] = {
        {H, 2}, {T, 1}, {S, 1}, {B, 1}, {U, 0}, {N, 0}, {V, 0}};
    for (auto const& [candidate, order] : orders)
        EXPECT_EQ(prefer.GetPreferredOrder(candidate), order) << candidate->GetID();
    EXPECT_EQ(Filter("<preferMelee/>").GetPreferredOrder(S), 1u);
    EXPECT_EQ(Filter("<preferMelee/>").GetPreferredOrder(B), 0u);

    // The sort word: a listed one sets the key, another keeps the owner's start value.
    EXPECT_EQ(Filter("", "FarthestDistance").m_SelectionMode, TargetFilter_t::ESelectionMode_FarthestDistance);
    EXPECT_EQ(Filter("", "farthest").m_SelectionMode, TargetFilter_t::ESelectionMode_Threat);
}
