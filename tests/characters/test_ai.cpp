// NPC behaviour definitions ("ai.xml") and the three movement strategies, on seeded generators.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <unistd.h>

#include "character_fixture.h"
#include "characters/ai.h"
#include "content/items.h"
#include "content/species.h"

using namespace CharacterTest;

namespace
{
using AiVec = VECTOR3<double, double, double>;
using AiRot = VECTOR3<float, float, float>;

class AIDefinitionTest : public CharacterTestBase
{
protected:
    void SetUp() override
    {
        CharacterTestBase::SetUp();
        Clear();
        m_File = std::filesystem::temp_directory_path() / ("vs-ai-" + std::to_string(::getpid()) + ".xml");
    }
    void TearDown() override
    {
        Clear();
        std::filesystem::remove(m_File);
        CharacterTestBase::TearDown();
    }
    static void Clear()
    {
        AI_Base::Elements.clear();
        AI_Base::DungeonRoles.clear();
        AI_Base::DefaultAI = SharedPointer<AI_Base const>();
        LootTable::LootTables.clear();
    }
    bool Load(std::string const& text)
    {
        std::ofstream(m_File) << text;
        return AI_Base::Initialize(m_File.string());
    }
    static AI_Base const& Get(uint64_t id)
    {
        SharedPointer<AI_Base const> const& ai = AI_Base::Get(id);
        EXPECT_TRUE(ai) << id;
        return *ai;
    }
    template <class T> static bool Moves(AI_Base const& ai)
    {
        return dynamic_cast<T const*>(ai.m_MovementStrategy.get()) != nullptr;
    }
    std::filesystem::path m_File;
};
} // namespace

TEST_F(AIDefinitionTest, Definitions)
{
    EXPECT_FALSE(AI_Base::Get(5)); // nothing before the load
    ASSERT_TRUE(Load(R"(<ai>
        <d ID="0"><role>Tank</role></d>
        <d><role>Tank</role></d>
        <d ID="4294967295"><movement Type="Corpse"/></d>
        <d ID="10" Unused="1">
          <movement Type="Corpse"/><movement Type="StandStill"/>
          <soldItems>
            <offer ID="20"><requires ItemID="21" Count="65537"/><requires ItemID="22" Count="0"/>
              <requires Count="3"/><other ItemID="23"/></offer>
            <x ID="24"/>
          </soldItems>
          <teaches ProfessionID="5"/><teaches/>
          <repairs Type="Armor"/><repairs/>
          <buff ID="7"/><buff ID="7"/><buff/>
          <questRumors Type="Rumor"/>
          <disableSpeciesAbilities/><disableSpeciesBuffs/>
          <dialog Start="hello"><option TextID="hello" Lua="p::a"/><option TextID="hello" StartEncounter="true"/></dialog>
          <dialog Start="again"><option TextID="hello" Lua="p::b"/><option TextID="bye"/></dialog>
          <npcAbilities GetPhase="p::phase"/>
          <followerLimit Name="Pet" Count="2"/><followerLimit Name="Pet" Count="4"/>
          <immunity Fear="true"/>
          <loot/>
        </d>
        <d ID="10"><role>Tank</role></d>
        <d ID="11"><movement Type="Fly"/></d>
      </ai>)"));
    EXPECT_EQ(AI_Base::Elements.size(), 3u);
    EXPECT_EQ(AI_Base::Get(0).Get(), AI_Base::DefaultAI.Get());
    EXPECT_EQ(AI_Base::Get(99).Get(), AI_Base::DefaultAI.Get());
    AI_Base const& fallback = *AI_Base::DefaultAI;
    EXPECT_EQ(fallback.m_ID, 0u);
    EXPECT_TRUE(Moves<AI_Movement_Default>(fallback));
    EXPECT_EQ(fallback.m_DefaultHealth, 1.0);
    EXPECT_EQ(fallback.m_HealToEndCombatAt, std::numeric_limits<double>::infinity());
    EXPECT_FALSE(fallback.m_Loot);

    AI_Base const& builtIn = Get(4294967295u);
    EXPECT_TRUE(Moves<AI_Movement_StandStill>(builtIn));
    EXPECT_TRUE(builtIn.m_Role.empty());

    AI_Base const& vendor = Get(10);
    EXPECT_TRUE(Moves<AI_Movement_StandStill>(vendor));
    EXPECT_TRUE(vendor.m_Role.empty()); // the duplicate's role is not used
    ASSERT_EQ(vendor.m_SoldItems.size(), 2u);
    EXPECT_EQ(vendor.m_SoldItems[0].m_OfferedItem.GetID(), 20u);
    EXPECT_EQ(vendor.m_SoldItems[0].m_OfferedItem.GetCount(), 1u);
    EXPECT_EQ(vendor.m_SoldItems[0].m_Requires, (std::vector<std::pair<uint64_t, uint16_t>>{{21, 1}}));
    EXPECT_EQ(vendor.m_SoldItems[1].m_OfferedItem.GetID(), 24u);
    EXPECT_EQ(vendor.m_TaughtProfessions, (std::set<uint64_t>{0, 5}));
    EXPECT_EQ(vendor.m_RepairTypes, (std::set<std::string>{"", "Armor"}));
    EXPECT_EQ(vendor.m_Buffs, (std::vector<uint64_t>{7, 7, 0}));
    EXPECT_EQ(vendor.m_QuestRumorTypes, (std::unordered_set<std::string>{"Rumor"}));
    EXPECT_TRUE(vendor.m_DisableSpeciesAbilities);
    EXPECT_TRUE(vendor.m_DisableSpeciesBuffs);
    EXPECT_EQ(vendor.m_Dialog.m_Start, "again");
    ASSERT_EQ(vendor.m_Dialog.m_Options.size(), 2u);
    std::vector<AIDialog_t::DialogOption_t> const& hello = vendor.m_Dialog.m_Options.at("hello");
    ASSERT_EQ(hello.size(), 3u);
    EXPECT_EQ(hello[0].m_Lua, "p::a");
    EXPECT_TRUE(hello[1].m_StartEncounter);
    EXPECT_EQ(hello[2].m_Lua, "p::b");
    EXPECT_EQ(vendor.m_GetPhase, "p::phase");
    EXPECT_EQ(vendor.m_FollowerLimits.at("Pet"), 4u);
    EXPECT_EQ(vendor.m_Immunity.m_Flags, Species::Immunity_t::FEAR);
    ASSERT_TRUE(vendor.m_Loot); // present and empty: the NPC drops nothing
    EXPECT_TRUE(vendor.m_Loot->empty());

    EXPECT_TRUE(Moves<AI_Movement_Default>(Get(11)));
    EXPECT_FALSE(Get(11).m_Loot);
}

TEST_F(AIDefinitionTest, HealthLevels)
{
    struct Case
    {
        char const* Element;
        double Default;
        double HealTo;
    } const cases[] = {
        {"<defaultHealth>1.5</defaultHealth>", 1.0, INFINITY},
        {"<defaultHealth>-0.2</defaultHealth>", 0.0, INFINITY},
        {"<defaultHealth></defaultHealth>", 0.0, INFINITY},
        {"<defaultHealth>x</defaultHealth>", 0.0, INFINITY},
        {"<defaultHealth HealToEndCombatAt=\"0.3\">0.5</defaultHealth>", 0.5, 1.0},
        {"<defaultHealth HealToEndCombatAt=\"0.8\">0.5</defaultHealth>", 0.5, 0.8},
        {"<defaultHealth HealToEndCombatAt=\"0.5\">0.5</defaultHealth>", 0.5, 0.5},
        {"<defaultHealth>0.5</defaultHealth>", 0.5, INFINITY},
        {"<defaultHealth HealToEndCombatAt=\"0.9\">0.2</defaultHealth><defaultHealth>0.4</defaultHealth>", 0.4, 0.9},
    };
    std::string text = "<ai>";
    uint64_t id = 1;
    for (Case const& c : cases)
        text += "<d ID=\"" + std::to_string(id++) + "\">" + c.Element + "</d>";
    ASSERT_TRUE(Load(text + "</ai>"));
    id = 1;
    for (Case const& c : cases)
    {
        AI_Base const& ai = Get(id++);
        EXPECT_EQ(ai.m_DefaultHealth, c.Default) << c.Element;
        EXPECT_EQ(ai.m_HealToEndCombatAt, c.HealTo) << c.Element;
    }
}

TEST_F(AIDefinitionTest, DungeonRoles)
{
    ASSERT_TRUE(Load(R"(<ai>
        <d ID="1"><role Ranged="true">Damage</role></d>
        <d ID="2"><role>Damage</role></d>
        <d ID="3"><role Ranged="no">Damage</role></d>
        <d ID="4"><role Ranged="1">Healing</role></d>
        <d ID="5"><role>Tank</role><role Ranged="yes"/></d>
      </ai>)"));
    auto const& damage = AI_Base::DungeonRoles.at("Damage");
    ASSERT_EQ(damage.first.size(), 3u);
    EXPECT_EQ(damage.second, 2u);
    EXPECT_FALSE(damage.first[0]->m_Ranged);
    EXPECT_FALSE(damage.first[1]->m_Ranged);
    EXPECT_EQ(damage.first[2]->m_ID, 1u);
    EXPECT_EQ(AI_Base::DungeonRoles.at("Healing").second, 0u);
    // A later empty "role" clears the role: definition 5 fills none.
    EXPECT_EQ(AI_Base::DungeonRoles.count("Tank"), 0u);
    EXPECT_TRUE(Get(5).m_Ranged);
}

TEST_F(AIDefinitionTest, UnreadableFiles)
{
    EXPECT_FALSE(Load("<ai><d ID=\"3\">"));
    EXPECT_EQ(AI_Base::Get(3).Get(), AI_Base::DefaultAI.Get());
    ASSERT_TRUE(AI_Base::DefaultAI);
    EXPECT_TRUE(Moves<AI_Movement_StandStill>(Get(4294967295u)));
    EXPECT_EQ(AI_Base::Elements.size(), 1u);

    EXPECT_TRUE(Load("<other><d ID=\"3\"/></other>"));
    EXPECT_EQ(AI_Base::Elements.size(), 1u);
}

// ---- movement strategies ----

namespace
{
uint64_t AiSeed = 1;
XOrShift_RNG_64 AiSeededGenerator()
{
    return XOrShift_RNG_64(AiSeed);
}

struct AiDecision
{
    double Speed = -1;
    double Override = std::numeric_limits<double>::quiet_NaN();
    bool ToDestination = false;
    AiVec Destination{-7, -7, -7};
    uint32_t Duration = 0;
    AiVec Step{-7, -7, -7};
    double Arrival = -1;
    bool Avoid = true;
};

AiDecision AiDecide(AI_Movement_Base const& strategy, AiVec const& position, AiVec const& home, double radius,
                    SharedPointer<Character_t> const& target = SharedPointer<Character_t>(), bool vertical = false,
                    double override = std::numeric_limits<double>::quiet_NaN())
{
    AiDecision d;
    d.Override = override;
    strategy.GetMovement(d.Speed, d.Override, d.ToDestination, d.Destination, d.Duration, SharedPointer<Terrain>(),
                         d.Step, d.Arrival, d.Avoid, radius, position, home, target, vertical);
    return d;
}

class AIMovementTest : public CharacterTestBase
{
protected:
    void SetUp() override
    {
        CharacterTestBase::SetUp();
        AI_Movement_Default::MakeGenerator = &AiSeededGenerator;
    }
    void TearDown() override
    {
        AI_Movement_Default::MakeGenerator = &GetGoodFastRandomNumberGenerator;
        CharacterTestBase::TearDown();
    }
};
} // namespace

TEST_F(AIMovementTest, FollowingATarget)
{
    SharedPointer<NPC_t> target = MakeNPC(9601);
    AI_Movement_Default const wander;
    AI_Movement_StandStill const stand;
    struct Case
    {
        char const* Name;
        AiVec Target;
        bool Moves;
        double Speed;
        AiVec Step;
    } const cases[] = {
        {"exactly 5 units", {3, 0, 4}, false, AI_Movement_Base::BaseWalkingSpeed, {0, 0, 0}},
        {"just beyond 5", {0, 0, 5.01}, true, 3.5, {0, 0, 0.175}},
        {"10 units is still near", {6, 0, 8}, true, 3.5, {0.6 * 0.175, 0, 0.8 * 0.175}},
        {"beyond 10", {-10.5, 0, 0}, true, 6.0, {-0.3, 0, 0}},
        {"straight above", {0, 7, 0}, true, 3.5, {0, 0, 0}},
    };
    for (AI_Movement_Base const* strategy : std::vector<AI_Movement_Base const*>{&wander, &stand})
        for (Case const& c : cases)
        {
            SCOPED_TRACE(c.Name);
            target->m_Position = AiVec(100, 0, 100) + c.Target;
            AiDecision const d = AiDecide(*strategy, {100, 0, 100}, {0, 0, 0}, 20, target, false, 2.0);
            EXPECT_EQ(d.ToDestination, c.Moves);
            EXPECT_DOUBLE_EQ(d.Speed, c.Speed);
            EXPECT_NEAR(d.Step.x, c.Step.x, 1e-12);
            EXPECT_EQ(d.Step.y, 0.0);
            EXPECT_NEAR(d.Step.z, c.Step.z, 1e-12);
            EXPECT_EQ(d.Duration, c.Moves ? 1000000u : 1000u);
            EXPECT_EQ(d.Override, 2.0); // untouched
            EXPECT_TRUE(d.Avoid);
            if (c.Moves)
            {
                EXPECT_EQ(d.Destination.z, target->m_Position.z);
                EXPECT_EQ(d.Arrival, 3.0);
            }
            else
            {
                EXPECT_EQ(d.Destination.x, -7.0);
                EXPECT_EQ(d.Arrival, -1.0);
            }
        }
}

TEST_F(AIMovementTest, StrollAroundHome)
{
    AI_Movement_Default const wander;
    int pauses = 0, strolls = 0;
    for (AiSeed = 1; AiSeed <= 400; ++AiSeed)
    {
        AiDecision const d = AiDecide(wander, {1, 0, 1}, {0, 0, 0}, 50);
        ASSERT_FALSE(d.ToDestination);
        ASSERT_GE(d.Duration, 3000u);
        ASSERT_LE(d.Duration, 10000u);
        ASSERT_EQ(d.Duration % 50, 0u);
        EXPECT_DOUBLE_EQ(d.Speed, AI_Movement_Base::BaseWalkingSpeed);
        if (d.Step.x == 0 && d.Step.y == 0 && d.Step.z == 0)
            ++pauses;
        else
        {
            ++strolls;
            EXPECT_EQ(d.Step.y, 0.0); // not allowed to climb
            EXPECT_NEAR(std::hypot(d.Step.x, d.Step.z), AI_Movement_Base::BaseStepLength, 1e-12);
        }
    }
    EXPECT_GT(pauses, 160);
    EXPECT_GT(strolls, 160);

    // The draws in order: k, the pause value, the heading.
    AiSeed = 9;
    for (;; ++AiSeed)
    {
        XOrShift_RNG_64 replay(AiSeed);
        uint64_t const k = UniformIntegerDraw(replay, 0, 140);
        if ((replay() >> 63) != 0)
            continue;
        double const phi = UniformRealDraw(replay) * 2 * M_PI;
        AiDecision const d = AiDecide(wander, {1, 0, 1}, {0, 0, 0}, 50);
        EXPECT_EQ(d.Duration, (k + 60) * 50);
        EXPECT_NEAR(d.Step.x, 0.04000000059604645 * std::cos(phi), 1e-15);
        EXPECT_NEAR(d.Step.z, 0.04000000059604645 * std::sin(phi), 1e-15);
        break;
    }
}

TEST_F(AIMovementTest, FlyingStrollsAndWalksHome)
{
    AI_Movement_Default const wander;
    double lowest = 1, highest = -1;
    for (AiSeed = 1; AiSeed <= 300; ++AiSeed)
    {
        AiDecision const d = AiDecide(wander, {0, 0, 0}, {0, 0, 0}, 1000, {}, true);
        if (d.Step.x == 0 && d.Step.z == 0)
            continue;
        double const elevation = std::asin(d.Step.y / AI_Movement_Base::BaseStepLength);
        lowest = std::min(lowest, elevation);
        highest = std::max(highest, elevation);
    }
    EXPECT_GE(lowest, -M_PI / 4 - 1e-9);
    EXPECT_LT(highest, M_PI / 4);
    EXPECT_LT(lowest, -0.5);
    EXPECT_GT(highest, 0.5);

    // Outside the radius nobody pauses; where the stroll would end decides: inside the radius it
    // stands, up to 10 beyond it the NPC walks home at the base speed, farther it rushes at 8.
    std::set<double> speeds;
    int stands = 0;
    for (AiSeed = 1; AiSeed <= 200; ++AiSeed)
    {
        XOrShift_RNG_64 replay(AiSeed);
        uint64_t const k = UniformIntegerDraw(replay, 0, 140);
        replay();
        double const phi = UniformRealDraw(replay) * 2 * M_PI;
        double const travel = static_cast<double>(k + 60) * 0.04000000059604645;
        double const endX = travel * std::cos(phi), endZ = 14 + travel * std::sin(phi);
        double const end = endX * endX + endZ * endZ;
        AiDecision const d = AiDecide(wander, {0, 0, 14}, {0, 0, 0}, 10);
        if (end <= 100)
        {
            ++stands;
            EXPECT_FALSE(d.ToDestination);
            continue;
        }
        bool const rush = end > 400;
        ASSERT_TRUE(d.ToDestination) << AiSeed;
        EXPECT_EQ(d.Speed, rush ? 8.0 : AI_Movement_Base::BaseWalkingSpeed);
        EXPECT_NEAR(d.Step.z, rush ? -0.4 : -AI_Movement_Base::BaseStepLength, 1e-12);
        EXPECT_EQ(d.Step.x, 0.0);
        EXPECT_EQ(d.Duration, 1000000u);
        EXPECT_EQ(d.Arrival, 10.0);
        EXPECT_EQ(d.Destination.z, 0.0);
        speeds.insert(d.Speed);
    }
    EXPECT_GT(stands, 0);
    EXPECT_EQ(speeds.size(), 2u);
}

TEST_F(AIMovementTest, StandStillAndCorpse)
{
    AI_Movement_StandStill const stand;
    double const nan = std::numeric_limits<double>::quiet_NaN();
    struct Case
    {
        char const* Name;
        AiVec Position;
        double Override;
        bool ToDestination;
        double Speed;
        double StepX;
        uint32_t Duration;
        bool OverrideCleared;
    } const cases[] = {
        {"0.005 from home counts as home", {0.005, 0, 0}, 2.0, false, AI_Movement_Base::BaseWalkingSpeed, 0, 1000, true},
        {"0.3 from home: direct steps", {0.3, 0, 0}, nan, false, AI_Movement_Base::BaseWalkingSpeed,
         -AI_Movement_Base::BaseStepLength, 50, false},
        {"0.02 from home: the last bit", {0.02, 0, 0}, nan, false, AI_Movement_Base::BaseWalkingSpeed, -0.02, 50, false},
        {"3 from home: path search", {3, 0, 0}, nan, true, AI_Movement_Base::BaseWalkingSpeed,
         -AI_Movement_Base::BaseWalkingSpeed / 20, 1000000, false},
        {"far from home: rushing", {40, 0, 0}, nan, true, 8.0, -0.4, 1000000, false},
        {"far with an override of 2", {40, 0, 0}, 2.0, true, 2.0, -0.1, 1000000, false},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.Name);
        AiDecision const d = AiDecide(stand, c.Position, {0, 0, 0}, 20, {}, false, c.Override);
        EXPECT_EQ(d.ToDestination, c.ToDestination);
        EXPECT_DOUBLE_EQ(d.Speed, c.Speed);
        EXPECT_NEAR(d.Step.x, c.StepX, 1e-12);
        EXPECT_EQ(d.Duration, c.Duration);
        EXPECT_FALSE(d.Avoid);
        EXPECT_EQ(std::isnan(d.Override), c.OverrideCleared || std::isnan(c.Override));
        if (c.ToDestination)
        {
            EXPECT_EQ(d.Arrival, 0.36);
            EXPECT_EQ(d.Destination.x, 0.0);
        }
    }

    SharedPointer<NPC_t> target = MakeNPC(9602);
    target->m_Position = {50, 0, 0};
    AI_Movement_Corpse const corpse;
    for (SharedPointer<Character_t> const& who : {SharedPointer<Character_t>(), SharedPointer<Character_t>(target)})
    {
        AiDecision const d = AiDecide(corpse, {0, 0, 0}, {30, 0, 0}, 5, who);
        EXPECT_FALSE(d.ToDestination);
        EXPECT_DOUBLE_EQ(d.Speed, AI_Movement_Base::BaseWalkingSpeed);
        EXPECT_EQ(d.Duration, 1000000u);
        EXPECT_EQ(d.Step.x, 0.0);
        EXPECT_EQ(d.Arrival, -1.0);
        EXPECT_TRUE(d.Avoid);
    }
}

TEST_F(AIMovementTest, Rotation)
{
    SharedPointer<Character_t> target = MakeNPC(9603);
    SharedPointer<Character_t> const none;
    AiRot const current{0.1f, 1.0f, 0.2f}, rest{0.0f, 2.0f, 0.0f};
    AiVec const zero{0, 0, 0}, east{1, 5, 0}, north{0, 0, 1};
    AI_Movement_Default const wander;
    AI_Movement_StandStill const stand;
    AI_Movement_Corpse const corpse;
    auto yaw = [](AiRot const& r) { return r.y; };
    EXPECT_FLOAT_EQ(yaw(wander.GetRotation(east, north, current, rest, none)), static_cast<float>(M_PI / 2));
    EXPECT_FLOAT_EQ(yaw(wander.GetRotation(zero, north, current, rest, none)), 0.0f);
    EXPECT_FLOAT_EQ(yaw(wander.GetRotation(zero, zero, current, rest, none)), 1.0f);
    EXPECT_FLOAT_EQ(wander.GetRotation(zero, zero, current, rest, none).x, 0.1f);
    EXPECT_TRUE(std::isnan(yaw(wander.GetRotation({std::nan(""), 0, 0}, north, current, rest, none))));
    EXPECT_FLOAT_EQ(yaw(stand.GetRotation(east, north, current, rest, none)), static_cast<float>(M_PI / 2));
    EXPECT_FLOAT_EQ(yaw(stand.GetRotation(zero, zero, current, rest, none)), 2.0f);
    EXPECT_FLOAT_EQ(yaw(stand.GetRotation(zero, zero, current, rest, target)), 1.0f);
    EXPECT_FLOAT_EQ(yaw(corpse.GetRotation(east, north, current, rest, target)), 2.0f);
}
