// A craft's step in space: coasting, braking, the step limit, the cruise cone, the velocity snap,
// the report time window, the acceptance distance, the answers of types 82 and 81, and reports
// that are dropped (non-finite, stale sequence).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "characters/character_fixture.h"
#include "characters/player_space.h"
#include "characters/vehicles.h"
#include "universe/spaceobject.h"
#include "universe/universe.h"

using namespace CharacterTest;

namespace
{
using Vec = VECTOR3<double, double, double>;
using Position = UniversePositionHighPrecision_t;

Position At(double x, double y, double z) { return Position(Vec(x, y, z)); }
Vec Coordinates(Position const& p) { return static_cast<Vec>(p); }

SpaceStep::Limits_t Near(double nearSpeed, double spaceSpeed = 1000)
{
    SpaceStep::Limits_t limits;
    limits.nearSpeed = nearSpeed;
    limits.spaceSpeed = spaceSpeed;
    return limits;
}

TEST(SpaceStep, CoastingKeepsASlowVelocityAndSlowsAFastOne)
{
    Position const start = At(1000, 0, 0);
    SpaceStep::Result_t const slow = SpaceStep::Advance(start, start, Vec(0, 0, 0), 0, Vec(10, 0, 0), Near(50));
    EXPECT_DOUBLE_EQ(slow.velocity.x, 10);
    EXPECT_NEAR(Coordinates(slow.position).x, 1000 + 10.0 / 64, 1e-9);
    // Half speed: a vehicle's limit is 25, so 40 slows by the acceleration per step (25 / 64).
    SpaceStep::Result_t const fast =
        SpaceStep::Advance(start, start, Vec(0, 0, 0), SpaceStep::FLAG_HALF_SPEED, Vec(40, 0, 0), Near(50));
    EXPECT_NEAR(fast.velocity.x, 40 - 25.0 / 64, 1e-9);
}

TEST(SpaceStep, BrakingAndDeadPlayersSlowDown)
{
    Position const start = At(0, 0, 0);
    SpaceStep::Result_t const braking =
        SpaceStep::Advance(start, start, Vec(0, 0, 0), SpaceStep::FLAG_BRAKE, Vec(0, 0, 10), Near(50));
    EXPECT_NEAR(braking.velocity.z, 10 - 25.0 / 64, 1e-9);
    SpaceStep::Limits_t dead = Near(50);
    dead.dead = true;
    SpaceStep::Result_t const still = SpaceStep::Advance(start, At(0, 0, 500), Vec(0, 0, 0), 0, Vec(0, 0, 10), dead);
    EXPECT_EQ(still.step, Vec(0, 0, 0));
    EXPECT_NEAR(still.velocity.z, 10 - 25.0 / 64, 1e-9);
}

TEST(SpaceStep, RequestedStepIsCutToTheLimitOnlyBeyondTheTolerance)
{
    Position const start = At(0, 0, 0);
    double const limit = 50.0 / 64;
    SpaceStep::Result_t const cut = SpaceStep::Advance(start, At(limit * 1.0011, 0, 0), Vec(0, 0, 0), 0, Vec(0, 0, 0),
                                                       Near(50));
    EXPECT_NEAR(cut.step.x, limit, 1e-12);
    SpaceStep::Result_t const kept = SpaceStep::Advance(start, At(limit * 1.0009, 0, 0), Vec(0, 0, 0), 0, Vec(0, 0, 0),
                                                        Near(50));
    EXPECT_NEAR(kept.step.x, limit * 1.0009, 1e-9);
    // From rest the craft gains twice the acceleration per step along the step.
    EXPECT_NEAR(cut.velocity.x, 2 * 25.0 / 64, 1e-9);
    EXPECT_EQ(cut.velocity.y, 0.0);
}

TEST(SpaceStep, CruiseFollowsTheRequestWithinFiveDegreesElseTheNose)
{
    Position const start = At(0, 0, 0);
    double const rad = std::acos(-1.0) / 180;
    for (double degrees : {4.0, 6.0})
    {
        SCOPED_TRACE(degrees);
        Position const target = At(1000 * std::sin(degrees * rad), 0, 1000 * std::cos(degrees * rad));
        SpaceStep::Result_t const r = SpaceStep::Advance(start, target, Vec(0, 0, 0), SpaceStep::FLAG_CRUISE,
                                                         Vec(0, 0, 0), Near(50, 640));
        double const length = GetLength(r.step);
        EXPECT_NEAR(length, 10.0, 1e-9); // the space speed's step
        double const angle = std::atan2(r.step.x, r.step.z) / rad;
        EXPECT_NEAR(std::fabs(angle), degrees < 5 ? degrees : 0.0, 1e-6);
    }
    // A ship that may not cruise keeps its near speed.
    SpaceStep::Limits_t fighting = Near(50, 640);
    fighting.cruiseAllowed = false;
    SpaceStep::Result_t const r =
        SpaceStep::Advance(start, At(0, 0, 1000), Vec(0, 0, 0), SpaceStep::FLAG_CRUISE, Vec(0, 0, 0), fighting);
    EXPECT_NEAR(GetLength(r.step), 50.0 / 64, 1e-9);
}

TEST(SpaceStep, VelocityWithinOneDegreeIsTurnedOntoTheStep)
{
    Position const start = At(0, 0, 0);
    double const rad = std::acos(-1.0) / 180;
    Vec const v(20 * std::sin(0.5 * rad), 0, 20 * std::cos(0.5 * rad));
    SpaceStep::Result_t const r = SpaceStep::Advance(start, At(0, 0, 1000), Vec(0, 0, 0), 0, v, Near(50));
    EXPECT_EQ(r.velocity.x, 0.0);
    EXPECT_GT(r.velocity.z, 20.0);
}

TEST(SpaceStep, ReportTimeAndAcceptance)
{
    EXPECT_EQ(SpaceStep::GetStepTime(99.6, 100.0), 99.6);
    EXPECT_EQ(SpaceStep::GetStepTime(99.4, 100.0), 100.0);
    EXPECT_EQ(SpaceStep::GetStepTime(100.1, 100.0), 100.0);
    EXPECT_TRUE(SpaceStep::AcceptsReport(At(5, 5, 5), At(5.9, 5, 5)));
    EXPECT_TRUE(SpaceStep::AcceptsReport(At(5, 5, 5), At(6, 5, 5)));
    EXPECT_FALSE(SpaceStep::AcceptsReport(At(5, 5, 5), At(6.1, 5, 5)));
}

class SpaceReportTest : public CharacterTestBase
{
protected:
    void SetUp() override
    {
        CharacterTestBase::SetUp();
        m_Pilot = MakePlayer(951);
        m_Vehicle = MakeShared(new Vehicle(77, SharedPointer<VehicleType const>()));
        m_Vehicle->m_LocationKind = Vehicle::LOCATION_SPACE;
        m_Vehicle->m_Position = At(100, 0, 0);
        {
            LOCK registry(Vehicle::Mutex);
            Vehicle::Vehicles[77] = m_Vehicle;
        }
        m_Pilot.Player->m_Position->m_VehicleID = 77;
    }
    void TearDown() override
    {
        Vehicle::RemoveFromRegistry(77);
        m_Pilot.Player->m_Position->m_VehicleID = ~0ul;
        m_Vehicle = SharedPointer<Vehicle>();
        CharacterTestBase::TearDown();
    }
    SharedPointer<NetworkPacketPlayerUniversePositionReceive> Report(Position const& reported, double time)
    {
        NetworkPacketHeader header;
        header.m_Type = 82;
        SharedPointer<NetworkPacketPlayerUniversePositionReceive> packet =
            MakeShared(new NetworkPacketPlayerUniversePositionReceive(m_Pilot.Player, header));
        packet->m_Self = packet;
        packet->m_FirstPosition = reported;
        packet->m_SecondPosition = m_Vehicle->m_Position;
        packet->m_MovementSequence = m_Pilot.Player->m_MovementSequence;
        packet->m_ExtraValue = time;
        return packet;
    }
    std::vector<Sent_t> Corrections()
    {
        std::vector<Sent_t> found;
        for (Sent_t const& sent : m_Pilot.TakeSent())
            if (sent.Type == 82)
                found.push_back(sent);
        return found;
    }

    TestPlayer m_Pilot;
    SharedPointer<Vehicle> m_Vehicle;
};

TEST_F(SpaceReportTest, NonFiniteOrStaleReportsChangeNothing)
{
    double const nan = std::numeric_limits<double>::quiet_NaN();
    auto nanRotation = Report(At(300, 0, 0), 0);
    nanRotation->m_Rotation = {0.0, nan, 0.0};
    auto nanTime = Report(At(300, 0, 0), nan);
    auto stale = Report(At(300, 0, 0), 0);
    stale->m_MovementSequence += 1;
    for (auto const& packet : {nanRotation, nanTime, stale})
    {
        Player_t::SetPlayerPosition(packet.Get());
        EXPECT_TRUE(Corrections().empty());
        EXPECT_EQ(Coordinates(m_Vehicle->m_Position), Vec(100, 0, 0));
        EXPECT_EQ(m_Vehicle->m_PositionVersion, 0u);
    }
}

TEST_F(SpaceReportTest, CloseReportIsTakenAFarOneCorrected)
{
    uint32_t const sequence = m_Pilot.Player->m_MovementSequence;
    Player_t::SetPlayerPosition(Report(At(100.9, 0, 0), Universe::GetTime()).Get());
    EXPECT_TRUE(Corrections().empty());
    EXPECT_EQ(Coordinates(m_Vehicle->m_Position), Vec(100.9, 0, 0));
    EXPECT_EQ(m_Vehicle->m_PositionVersion, 1u);

    Player_t::SetPlayerPosition(Report(At(102.1, 0, 0), Universe::GetTime()).Get());
    std::vector<Sent_t> const sent = Corrections();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Payload.size(), 169u);
    EXPECT_EQ(sent[0].Priority, 0u);
    EXPECT_EQ(m_Pilot.Player->m_MovementSequence, sequence + 1);
    EXPECT_EQ(LoadBig32(sent[0].Payload, 32 + 96 + 12), sequence + 1);
    EXPECT_EQ(sent[0].Payload[32 + 96 + 12 + 4], SpaceStep::CORRECTION_FLAGS_VEHICLE);
    EXPECT_EQ(Coordinates(m_Vehicle->m_Position), Vec(100.9, 0, 0)); // the server's position stands
}

TEST_F(SpaceReportTest, AnswerPacketsHaveTheirSizesAndFlags)
{
    auto const ship = SpaceStep::MakeCorrection(m_Pilot.Player, TerrainAddress_t(), At(1, 2, 3), {0, 0, 0}, 7, true,
                                                Vec(1, 2, 3));
    std::vector<uint8_t> const shipBytes = Payload(*ship);
    ASSERT_EQ(shipBytes.size(), 169u);
    EXPECT_EQ(shipBytes[32 + 96 + 12 + 4], SpaceStep::CORRECTION_FLAGS_SHIP);
    auto const vehicle = SpaceStep::MakeCorrection(m_Pilot.Player, TerrainAddress_t(), At(1, 2, 3), {0, 0, 0}, 7,
                                                   false, Vec(1, 2, 3));
    EXPECT_EQ(Payload(*vehicle)[32 + 96 + 12 + 4], 0u);
    auto const broadcast = SpaceStep::MakeBroadcast(m_Pilot.Player, TerrainAddress_t(), At(1, 2, 3), 77, {0, 0, 0},
                                                    Vec(0, 0, 1), {0, 0, 0}, SpaceStep::BROADCAST_KIND_VEHICLE, 3);
    std::vector<uint8_t> const broadcastBytes = Payload(*broadcast);
    ASSERT_EQ(broadcastBytes.size(), 178u);
    EXPECT_EQ(LoadBig32(broadcastBytes, 174), 3u);
}

TEST_F(SpaceReportTest, SteeredShipAnswersWithItsOwnSequenceAndShipFlags)
{
    // The player steers a ship from its deck, without a vehicle.
    Player_t& pilot = *m_Pilot.Player;
    pilot.m_Position->m_VehicleID = ~0ul;
    SharedPointer<SpaceShip> const ship = MakeShared(new SpaceShip((1ul << 32) + 515, 0, SpaceShip::EOwnerType_Player,
                                                                   At(-3.0e6, 1.0e6, 2.0e6), Vec(0, 0, 1),
                                                                   Vec(0, 1, 0), 100.0));
    ship->m_MovementSequence = 40;
    pilot.m_Position->m_Ship = ship;
    pilot.m_Position->m_InteractedModelPosition = TerrainModelPosition_t{1, 2, 3, 0};
    pilot.m_IsSteering = 1;
    uint32_t const playerSequence = pilot.m_MovementSequence;

    auto report = [&](Position const& reported, uint32_t sequence) {
        auto packet = Report(reported, Universe::GetTime());
        packet->m_SecondPosition = ship->m_Position;
        packet->m_MovementSequence = sequence;
        Player_t::SetPlayerPosition(packet.Get());
    };
    // The player's own sequence is not the ship's: dropped.
    report(At(-3.0e6, 1.0e6, 2.0e6), playerSequence);
    EXPECT_TRUE(Corrections().empty());
    EXPECT_EQ(ship->m_PositionVersion, 0u);

    // A close report is taken; a far one is answered with the ship's next number and 0x80.
    report(At(-3.0e6 + 0.5, 1.0e6, 2.0e6), 40);
    EXPECT_TRUE(Corrections().empty());
    EXPECT_EQ(Coordinates(ship->m_Position), Vec(-3.0e6 + 0.5, 1.0e6, 2.0e6));
    EXPECT_EQ(ship->m_PositionVersion, 1u);
    report(At(-3.0e6 + 9, 1.0e6, 2.0e6), 40);
    std::vector<Sent_t> const sent = Corrections();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Payload.size(), 169u);
    EXPECT_EQ(LoadBig32(sent[0].Payload, 32 + 96 + 12), 41u);
    EXPECT_EQ(sent[0].Payload[32 + 96 + 12 + 4], SpaceStep::CORRECTION_FLAGS_SHIP);
    EXPECT_EQ(ship->m_MovementSequence, 41u);
    EXPECT_EQ(pilot.m_MovementSequence, playerSequence);
    EXPECT_EQ(Coordinates(ship->m_Position), Vec(-3.0e6 + 0.5, 1.0e6, 2.0e6));

    // A report that still carries the old number is dropped.
    report(At(-3.0e6 + 0.5, 1.0e6, 2.0e6), 40);
    EXPECT_TRUE(Corrections().empty());
    EXPECT_EQ(ship->m_PositionVersion, 2u);

    pilot.m_Position->m_Ship = SharedPointer<SpaceShip>();
    pilot.m_Position->m_InteractedModelPosition = Player_t::INVALID_INTERACTED_MODEL_POSITION;
    pilot.m_IsSteering = 0;
}
} // namespace
