// Forced movement steps, server-decided moves of a player and the used-item list.
#include "movement_fixture.h"

#include "characters/party.h"
#include "characters/player_step.h"
#include "characters/playermovement.h"

using namespace CharacterTest;
using namespace MovementTest;

namespace
{
using V3 = VECTOR3<double, double, double>;

struct Step_t
{
    bool Result;
    V3 Movement;
    V3 Rotation;
    bool Towards;
    bool Last1;
    bool Last3;
};

Step_t Step(PlayerMovement& m, V3 const& position, V3 const& rotation, Terrain const* terrain = nullptr)
{
    Step_t s{};
    s.Result = m.GetMovement(terrain, position, rotation, s.Movement, s.Rotation, s.Towards, s.Last1, s.Last3);
    return s;
}

// The fields of a type-80 packet: sequence at 76, flags at 80, instance at 93.
struct Movement80
{
    uint32_t Sequence;
    uint8_t Flags;
    uint64_t Instance;
};
Movement80 Read80(Sent_t const& s)
{
    return {LoadBig32(s.Payload, 76), s.Payload[80], LoadBig64(s.Payload, 93)};
}
} // namespace

TEST(PlayerMovementStep, TenStepsToATargetArriveExactlyAndReportTheBitsOnTheLastOnly)
{
    PlayerMovement m;
    m.m_TotalSteps = m.m_RemainingSteps = 10;
    m.m_Flags = PlayerMovement::FLAG_TO_TARGET | PlayerMovement::FLAG_LAND | PlayerMovement::FLAG_STOP;
    m.m_Target = V3(10.0, 0.0, 0.0);
    V3 position(0.0, 0.0, 0.0);
    for (int i = 1; i <= 10; ++i)
    {
        Step_t const s = Step(m, position, V3());
        ASSERT_TRUE(s.Result);
        EXPECT_TRUE(s.Towards);
        EXPECT_EQ(s.Last1, i == 10) << i;
        EXPECT_EQ(s.Last3, i == 10) << i;
        position = position + s.Movement;
    }
    EXPECT_EQ(position.x, 10.0);
    V3 unchanged(7.0, 7.0, 7.0);
    bool t = true, a = true, b = true;
    EXPECT_FALSE(m.GetMovement(nullptr, position, V3(), unchanged, unchanged, t, a, b));
    EXPECT_EQ(unchanged.x, 7.0);
    EXPECT_TRUE(t);
}

TEST(PlayerMovementStep, FixedVectorTurnsWithinTheFirstStepsAndCapturesTheShortWay)
{
    PlayerMovement m;
    m.m_TotalSteps = m.m_RemainingSteps = 2;
    m.m_Target = V3(0.5, 0.0, 0.0);
    m.m_TargetRotation = V3(0.0, 1.0, 0.0);
    Step_t s = Step(m, V3(), V3());
    EXPECT_FALSE(s.Towards);
    EXPECT_EQ(s.Movement.x, 0.5);
    EXPECT_DOUBLE_EQ(s.Rotation.y, 0.5);
    s = Step(m, V3(), V3());
    EXPECT_DOUBLE_EQ(s.Rotation.y, 1.0);
    EXPECT_FALSE(s.Last1);

    // From 3.0 to -3.0 the turn goes through pi, not through 0.
    PlayerMovement turn;
    turn.m_TotalSteps = turn.m_RemainingSteps = 8;
    turn.m_TargetRotation = V3(0.0, -3.0, 0.0);
    turn.m_CaptureStartRotation = 1;
    s = Step(turn, V3(), V3(0.0, 3.0, 0.0));
    EXPECT_DOUBLE_EQ(turn.m_StartRotation.y, 3.0 - 6.283185307179586);
    EXPECT_LT(s.Rotation.y, -3.0);
    EXPECT_EQ(turn.m_CaptureStartRotation, 0);
}

TEST(PlayerMovementStep, ATargetOnAWrappingTerrainIsReachedTheShortWay)
{
    SharedPointer<FlatTerrain> terrain = MakeShared(new FlatTerrain(64)); // 32 units round
    PlayerMovement m;
    m.m_TotalSteps = m.m_RemainingSteps = 1;
    m.m_Flags = PlayerMovement::FLAG_TO_TARGET;
    m.m_Target = V3(31.0, 0.0, 0.0);
    Step_t const s = Step(m, V3(1.0, 0.0, 0.0), V3(), terrain.Get());
    EXPECT_DOUBLE_EQ(s.Movement.x, -2.0);
}

TEST(PlayerUsedItems, RemoveUsedItemErasesTheAcceptedEntriesAndKeepsTheOrder)
{
    Player_t player;
    for (unsigned short v : {1, 2, 3, 4})
        player.m_UsedItems.emplace_back(SharedPointer<Item const>(), std::vector<unsigned char>{}, v);
    player.RemoveUsedItem([](Player_t::UsedItem_t const& e) { return std::get<2>(e) % 2 == 0; });
    ASSERT_EQ(player.m_UsedItems.size(), 2u);
    EXPECT_EQ(std::get<2>(player.m_UsedItems[0]), 1);
    EXPECT_EQ(std::get<2>(player.m_UsedItems[1]), 3);
}

class PlayerMoveTest : public OnTerrain
{
};

TEST_F(PlayerMoveTest, LeavingAnInstanceWithAScenarioCharacterGivesTheOwnOneBack)
{
    TestPlayer& p = AddPlayer(9101, V3(10, 32, 10));
    Player_t& player = *p.Player;
    player.m_Position->m_InstanceID = 7;
    player.m_Stats->m_Health = 500;
    player.m_Stats.EngageScenario().m_Health = 20;
    player.m_Position.EngageScenario();
    player.m_Position->m_Terrain = SharedPointer<Terrain>(m_Terrain);
    player.m_Position->m_InstanceID = 7;
    player.m_CharacterMode = 1;
    player.m_MovementSequence = 4;

    Player_t::Move(p.Player, V3(12, 32, 14), VECTOR3<float, float, float>(0, 1, 0), Terrain::INVALID_INSTANCE_ID,
                   false, false);
    EXPECT_FALSE(player.m_Stats.IsScenario());
    EXPECT_FALSE(player.m_Position.IsScenario());
    EXPECT_EQ(player.m_Stats->m_Health, 500u);
    EXPECT_EQ(player.m_CharacterMode, 0u);
    EXPECT_EQ(player.m_SendLoginDataPending, 1);
    EXPECT_EQ(player.m_LoadingScreenCount, 1u);
    EXPECT_EQ(player.m_Position->m_Position.z, 14.0);
    EXPECT_EQ(player.m_Position->m_InstanceID, Terrain::INVALID_INSTANCE_ID);
    EXPECT_EQ(player.m_MovementSequence, 5u);
    std::vector<Sent_t> const sent = p.TakeSent();
    auto const own = std::find_if(sent.begin(), sent.end(), [](Sent_t const& s) { return s.Type == 80; });
    ASSERT_NE(own, sent.end());
    Movement80 const m = Read80(*own);
    EXPECT_EQ(m.Sequence, 5u);
    EXPECT_EQ(m.Flags, 0x18); // reload and character changed, no scenario any more
    EXPECT_EQ(m.Instance, Terrain::INVALID_INSTANCE_ID);
}

TEST_F(PlayerMoveTest, AMoveWithinTheInstanceOpensNoLoadingScreenAndReachesThePartyThatSeesTheTerrain)
{
    TestPlayer& p = AddPlayer(9111, V3(10, 32, 10));
    TestPlayer& near = AddPlayer(9112, V3(200, 32, 200));
    TestPlayer& away = AddPlayer(9113, V3(10, 32, 10));
    SharedPointer<FlatTerrain> other = Made(MakeShared(new FlatTerrain()));
    away.Player->m_Position->m_Terrain = SharedPointer<Terrain>(other);
    SharedPointer<Party> party = MakeShared(new Party(77));
    for (TestPlayer* m : {&p, &near, &away})
    {
        party->m_Members[m->Player->m_CharacterID].m_Player = m->Player;
        m->Player->m_Party = party;
    }
    p.Player->m_CharacterMode = 1; // a scenario character within the same instance

    Player_t::Move(p.Player, V3(11, 32, 10), VECTOR3<float, float, float>(), Terrain::INVALID_INSTANCE_ID, false,
                   false);
    EXPECT_EQ(p.Player->m_LoadingScreenCount, 0u);
    std::vector<Sent_t> const sent = p.TakeSent();
    auto const own = std::find_if(sent.begin(), sent.end(), [](Sent_t const& s) { return s.Type == 80; });
    ASSERT_NE(own, sent.end());
    EXPECT_EQ(Read80(*own).Flags, 0x20);
    auto const has34 = [](TestPlayer& t) {
        std::vector<uint32_t> const types = t.TakeTypes();
        return std::count(types.begin(), types.end(), 34u) != 0;
    };
    EXPECT_TRUE(has34(near));
    EXPECT_FALSE(has34(away));
    for (TestPlayer* m : {&p, &near, &away})
        m->Player->m_Party = SharedPointer<Party>();

    // Offline or in a vehicle: nothing changes.
    p.Player->m_Position->m_VehicleID = 5;
    Player_t::Move(p.Player, V3(30, 32, 10), VECTOR3<float, float, float>(), 3, true, false);
    EXPECT_EQ(p.Player->m_Position->m_Position.x, 11.0);
    EXPECT_TRUE(p.TakeSent().empty());
    p.Player->m_Position->m_VehicleID = ~0ul;
}

TEST(VehicleTakeOff, NeedsAPitchBelowSixtyThreeDegreesHighAboveAPlanetAtSprint)
{
    double const edge = -1.0995574287564276;
    EXPECT_TRUE(PlayerStep::IsTakeOff(false, true, true, 0, std::nextafter(edge, -2.0)));
    EXPECT_FALSE(PlayerStep::IsTakeOff(false, true, true, 0, edge));
    EXPECT_FALSE(PlayerStep::IsTakeOff(true, true, true, 0, -1.5));
    EXPECT_FALSE(PlayerStep::IsTakeOff(false, false, true, 0, -1.5));
    EXPECT_FALSE(PlayerStep::IsTakeOff(false, true, false, 0, -1.5));
    EXPECT_FALSE(PlayerStep::IsTakeOff(false, true, true, 3, -1.5));
    // High above: more than 50 units over the highest block (a block is half a unit).
    EXPECT_FALSE(PlayerStep::IsHighAbove(82.0, 64));
    EXPECT_TRUE(PlayerStep::IsHighAbove(82.5, 64));
}
