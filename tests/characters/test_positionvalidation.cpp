// Position reports on a terrain (type 9) run as scripted sequences through the real handler on
// a flat test terrain with the job workers: admission, reconciliation with its corrections, the
// speed limit with crowd control and the latency window, jumps, free flight, and the step's
// consequences.
#include "movement_fixture.h"

#include <cmath>
#include <cstring>

#include "characters/player_step.h"
#include "characters/vehicles.h"
#include "content/buffmanager.h"
#include "network/networkpackets_wire.h"
#include "universe/sector.h"
#include "universe/spaceobject.h"
#include "universe/universe.h"

using namespace CharacterTest;
using namespace MovementTest;

namespace
{
using V3 = VECTOR3<double, double, double>;
using V3f = VECTOR3<float, float, float>;

struct Report_t
{
    V3 Position;
    V3f Movement{};
    V3f Rotation{};
    uint32_t Sequence = 0;
    uint8_t Flags = 0;
    float MaxSpeed = 100.0f;
};

void F32(std::vector<uint8_t>& b, float f)
{
    uint32_t v;
    std::memcpy(&v, &f, 4);
    ColumnTest::U32(b, v);
}
void F64(std::vector<uint8_t>& b, double d)
{
    uint64_t v;
    std::memcpy(&v, &d, 8);
    ColumnTest::U64(b, v);
}
float ReadF32(std::vector<uint8_t> const& b, std::size_t at)
{
    uint32_t const v = LoadBig32(b, at);
    float f;
    std::memcpy(&f, &v, 4);
    return f;
}
double ReadF64(std::vector<uint8_t> const& b, std::size_t at)
{
    uint64_t const v = LoadBig64(b, at);
    double d;
    std::memcpy(&d, &v, 8);
    return d;
}

// The element of a type-34 packet: the shown movement at 84, the flags at 96.
constexpr std::size_t At34Velocity = 40 + 44;
constexpr std::size_t At34Flags = 40 + 56;

class PositionValidation : public OnTerrain
{
protected:
    // One report through the real handler; `arrival` shifts the packet's arrival time.
    void Send(TestPlayer& p, Report_t const& r, TIME arrival = TIME())
    {
        std::vector<uint8_t> b;
        F64(b, r.Position.x);
        F64(b, r.Position.y);
        F64(b, r.Position.z);
        for (float f : {r.Movement.x, r.Movement.y, r.Movement.z, r.Rotation.x, r.Rotation.y, r.Rotation.z})
            F32(b, f);
        ColumnTest::U32(b, r.Sequence);
        ColumnTest::U8(b, r.Flags);
        F32(b, r.MaxSpeed);
        NetworkPacketHeader header;
        header.m_Type = 9;
        header.m_PayloadSize = b.size();
        header.Serialize(true, nullptr);
        SharedPointer<NetworkPacketPlayerPositionReceive> packet =
            MakeShared(new NetworkPacketPlayerPositionReceive(p.Player, header));
        std::memcpy(packet->GetReceivePacketBuffer(b.size()), b.data(), b.size());
        packet->m_Self = SharedPointer<NetworkPacket>(packet);
        if (arrival != TIME())
            packet->m_ArrivalTime = arrival;
        packet->DoJob();
    }
    // A report of standing where the player stands.
    Report_t Still(TestPlayer& p)
    {
        Report_t r;
        r.Position = p.Player->m_Position->m_Position;
        r.Sequence = p.Player->m_MovementSequence;
        return r;
    }
    static std::vector<Sent_t> OfType(std::vector<Sent_t> const& sent, uint32_t type)
    {
        std::vector<Sent_t> found;
        for (Sent_t const& s : sent)
            if (s.Type == type)
                found.push_back(s);
        return found;
    }
    // The newest position broadcast an observer next to the player received.
    std::optional<Sent_t> Broadcast(TestPlayer& observer)
    {
        std::vector<Sent_t> const found = OfType(observer.TakeSent(), 34);
        if (found.empty())
            return std::nullopt;
        return found.back();
    }
    // A player next to the origin, subscribed to the columns around it by a first report.
    TestPlayer& Watching(unsigned long id)
    {
        TestPlayer& observer = AddPlayer(id, V3(11, 32, 10));
        Send(observer, Still(observer));
        observer.TakeSent();
        return observer;
    }
    void GiveBuff(TestPlayer& p, unsigned long id, char const* effect, uint32_t durationMs)
    {
        SharedPointer<Buff> buff = MakeBuff(id, Buff::EBuffType_Default, durationMs, 1);
        buff->m_Modifiers[effect] = {0, 1.0f};
        Entity::AddBuff(p.Player, Entity::INVALID_BUFF_CAUSER_ID,
                        Buff::CreateBuff(p.Player, SharedPointer<Entity>(), buff, GetHighPrecisionTime(), 0, 1, 0,
                                         NO_QUEST_ID, 1));
    }
};
} // namespace

TEST_F(PositionValidation, StaleAndNonFiniteReportsChangeNothing)
{
    TestPlayer& p = AddPlayer(9201, V3(10, 32, 10));
    p.Player->m_MovementSequence = 3;
    Report_t r = Still(p);
    r.Position.x += 1;
    r.Sequence = 2;
    Send(p, r);
    r.Sequence = 3;
    for (int field = 0; field < 4; ++field)
    {
        Report_t bad = r;
        float const nan = std::numeric_limits<float>::quiet_NaN();
        if (field == 0)
            bad.Position.y = std::numeric_limits<double>::infinity();
        else if (field == 1)
            bad.Movement.x = nan;
        else if (field == 2)
            bad.Rotation.z = nan;
        else
            bad.MaxSpeed = nan;
        Send(p, bad);
    }
    EXPECT_EQ(p.Player->m_Position->m_Position, V3(10, 32, 10));
    EXPECT_EQ(p.Player->m_PositionUpdateCounter, 0u);
    EXPECT_EQ(p.Player->m_PositionMismatchCount, 0u);
    EXPECT_TRUE(p.TakeSent().empty());
}

TEST_F(PositionValidation, AnExactReportIsStoredBitForBitAndOneDifferenceIsAbsorbedTwoAreCorrected)
{
    TestPlayer& p = AddPlayer(9211, V3(10, 32, 10));
    // Within the tolerance the client's own numbers are kept.
    Report_t r = Still(p);
    r.Position.x = 10.0001;
    Send(p, r);
    EXPECT_EQ(p.Player->m_Position->m_Position.x, 10.0001);
    EXPECT_EQ(p.Player->m_PositionMismatchCount, 0u);
    EXPECT_TRUE(OfType(p.TakeSent(), 80).empty());

    // One differing step: the server's result stands, nothing is sent.
    V3 const kept = p.Player->m_Position->m_Position;
    r = Still(p);
    r.Position.x += 3;
    Send(p, r);
    EXPECT_EQ(p.Player->m_PositionMismatchCount, 1u);
    EXPECT_EQ(p.Player->m_Position->m_Position.x, kept.x);
    EXPECT_TRUE(OfType(p.TakeSent(), 80).empty());

    // The second one is corrected with the next sequence number.
    Send(p, r);
    std::vector<Sent_t> const corrections = OfType(p.TakeSent(), 80);
    ASSERT_EQ(corrections.size(), 1u);
    EXPECT_EQ(LoadBig32(corrections[0].Payload, 76), 1u);
    EXPECT_EQ(ReadF64(corrections[0].Payload, 32), kept.x);
    EXPECT_EQ(p.Player->m_MovementSequence, 1u);
    // Reports computed before the correction are dropped.
    uint32_t const counter = p.Player->m_PositionUpdateCounter;
    Send(p, r);
    EXPECT_EQ(p.Player->m_PositionUpdateCounter, counter);
    EXPECT_TRUE(p.TakeSent().empty());
}

TEST_F(PositionValidation, TheSpeedLimitClampsLongerMovementsAndFollowsRootAndFreeFlight)
{
    TestPlayer& p = AddPlayer(9221, V3(10, 32, 10));
    TestPlayer& observer = Watching(9222);
    auto const shown = [&](Report_t const& r) {
        // Every third step is broadcast: send until one arrives.
        for (int i = 0; i < 3; ++i)
        {
            Report_t step = r;
            step.Position = p.Player->m_Position->m_Position;
            step.Sequence = p.Player->m_MovementSequence;
            Send(p, step);
            if (std::optional<Sent_t> const s = Broadcast(observer))
                return std::make_pair(V3(ReadF32(s->Payload, At34Velocity), ReadF32(s->Payload, At34Velocity + 4),
                                         ReadF32(s->Payload, At34Velocity + 8)),
                                      uint16_t(s->Payload[At34Flags] << 8 | s->Payload[At34Flags + 1]));
        }
        ADD_FAILURE() << "no broadcast";
        return std::make_pair(V3(), uint16_t(0));
    };
    // Running: 3.5 units per second. Exactly the limit x 1.001 passes unchanged.
    Report_t r;
    double const bound = 3.5 / 64 * 1.001;
    float edge = float(bound);
    if (double(edge) > bound)
        edge = std::nextafter(edge, 0.0f);
    r.Movement = V3f(edge, 0, 0);
    auto const [passed, flags] = shown(r);
    EXPECT_FLOAT_EQ(float(passed.x), edge * 64);
    EXPECT_EQ(flags & 1024, 0);
    EXPECT_EQ(flags & 1, 1);
    // Longer: scaled to the limit.
    r.Movement = V3f(1, 0, 0);
    EXPECT_FLOAT_EQ(float(shown(r).first.x), 3.5f);
    // The client's own limit is lower: it counts; a negative one is 0.
    r.MaxSpeed = 2;
    EXPECT_FLOAT_EQ(float(shown(r).first.x), 2.0f);
    r.MaxSpeed = -5;
    auto const [negative, negativeFlags] = shown(r);
    EXPECT_EQ(negative.x, 0.0);
    EXPECT_EQ(negativeFlags & 1024, 1024);
    r.MaxSpeed = 100;

    // Rooted: limit 0, the movement is zero.
    GiveBuff(p, 501, "Root", 60000);
    auto const [rooted, rootedFlags] = shown(r);
    EXPECT_EQ(rooted.x, 0.0);
    EXPECT_EQ(rootedFlags & 1024, 1024);
    p.Player->Destruct(p.Player->GetBuffs());
    p.Player->GetBuffs().clear();

    // Free flight in the air: 22 units per second, no gravity mark.
    p.Player->m_GameMode = 2;
    p.Player->m_Position->m_Position.y = 40;
    p.Player->m_Position->m_PhysicsState.onGround = false;
    r.Movement = V3f(0, 0, 0);
    auto const [flying, flyingFlags] = shown(r);
    EXPECT_FLOAT_EQ(float(flying.x), 22.0f);
    EXPECT_EQ(flyingFlags & 1, 0);
}

TEST_F(PositionValidation, TheLatencyWindowPicksTheLargestFactorInForce)
{
    TestPlayer& p = AddPlayer(9231, V3(10, 32, 10));
    TestPlayer& observer = Watching(9232);
    p.Player->m_Latency = 0; // window: from -100 to 200 ms of age
    TIME const arrival = GetHighPrecisionTime();
    // A fast sample 150 ms old is in force; a faster one 250 ms old is stale and goes.
    p.Player->m_SpeedFactorHistory[0] = {5.0, arrival - TIME::FromMs(250)};
    p.Player->m_SpeedFactorHistory[1] = {3.0, arrival - TIME::FromMs(150)};
    p.Player->m_SpeedFactorHistoryCount = 2;
    Send(p, Still(p), arrival);
    EXPECT_EQ(p.Player->m_SpeedFactorHistoryCount, 2u);
    EXPECT_EQ(p.Player->m_SpeedFactorHistoryStart, 1u);
    std::optional<Sent_t> const s = Broadcast(observer);
    ASSERT_TRUE(s.has_value());
    EXPECT_FLOAT_EQ(ReadF32(s->Payload, At34Velocity), 3.0f * 3.5f);

    // The ring keeps at most 64 samples.
    for (int i = 0; i < 70; ++i)
        Send(p, Still(p));
    EXPECT_LE(p.Player->m_SpeedFactorHistoryCount, Player_t::SpeedFactorHistorySize);
}

TEST_F(PositionValidation, AStunIsCutIntoPiecesAndSwallowsAShorterFear)
{
    TestPlayer& p = AddPlayer(9241, V3(10, 32, 10));
    // 5,000 ms remain when the report is handled (allowing up to 15 ms from the buff to the scan).
    GiveBuff(p, 511, "Stun", 5015);
    GiveBuff(p, 512, "Fear", 3000);
    Send(p, Still(p));
    std::list<PlayerMovement> const& pieces = p.Player->m_Position->m_Movements;
    ASSERT_EQ(pieces.size(), 3u);
    std::vector<uint64_t> steps;
    for (PlayerMovement const& m : pieces)
    {
        EXPECT_EQ(m.m_MovementName, "Stun");
        steps.push_back(m.m_TotalSteps);
    }
    EXPECT_EQ(steps, (std::vector<uint64_t>{128, 128, 64}));
    EXPECT_EQ(pieces.front().m_RemainingSteps, 127u);

    // When the stun is gone its pieces no longer match: dropped, and the client is corrected.
    p.Player->Destruct(p.Player->GetBuffs());
    p.Player->GetBuffs().clear();
    p.TakeSent();
    Send(p, Still(p));
    EXPECT_TRUE(p.Player->m_Position->m_Movements.empty());
    EXPECT_EQ(OfType(p.TakeSent(), 80).size(), 1u);
}

TEST_F(PositionValidation, AJumpStartsOnlyFromTheGround)
{
    TestPlayer& p = AddPlayer(9251, V3(10, 32, 10));
    p.Player->m_Position->m_PhysicsState.onGround = true;
    Report_t r = Still(p);
    r.Flags = 0x08;
    Send(p, r);
    EXPECT_GT(p.Player->m_Position->m_VerticalSpeed, 4.0f);
    EXPECT_FALSE(p.Player->m_Position->m_PhysicsState.onGround);

    TestPlayer& air = AddPlayer(9252, V3(20, 40, 10));
    air.Player->m_Position->m_PhysicsState.onGround = false;
    r = Still(air);
    r.Flags = 0x08;
    Send(air, r);
    EXPECT_LE(air.Player->m_Position->m_VerticalSpeed, 0.0f);

    TestPlayer& swimmer = AddPlayer(9253, V3(30, 32, 10));
    swimmer.Player->m_Position->m_PhysicsState.onGround = true;
    swimmer.Player->m_Position->m_PhysicsState.inLiquid = true;
    r = Still(swimmer);
    r.Flags = 0x08;
    Send(swimmer, r);
    EXPECT_LE(swimmer.Player->m_Position->m_VerticalSpeed, 0.0f);
}

TEST_F(PositionValidation, WindowsCloseAtTenBlocksAndTheHighAboveNoticeIsSentOnChange)
{
    TestPlayer& p = AddPlayer(9261, V3(10, 32, 10));
    // Block position (20, 64, 20); a storage 9 blocks away stays open, 10 closes it.
    p.Player->m_OpenStoragePosition = TerrainModelPosition_t{29, 20, 64, 0};
    p.Player->m_ActiveModelPosition = TerrainModelPosition_t{20, 30, 64, 0};
    Send(p, Still(p));
    EXPECT_NE(p.Player->m_OpenStoragePosition, CharacterBase::INVALID_INTERACTED_MODEL_POSITION);
    std::vector<Sent_t> sent = p.TakeSent();
    std::vector<Sent_t> events = OfType(sent, 25);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(LoadBig32(events[0].Payload, events[0].Payload.size() - 4), 502u);
    EXPECT_EQ(p.Player->m_ActiveModelPosition, CharacterBase::INVALID_INTERACTED_MODEL_POSITION);

    p.Player->m_OpenStoragePosition = TerrainModelPosition_t{30, 20, 64, 0};
    Send(p, Still(p));
    events = OfType(p.TakeSent(), 25);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(LoadBig32(events[0].Payload, events[0].Payload.size() - 4), 501u);
    EXPECT_EQ(p.Player->m_OpenStoragePosition, CharacterBase::INVALID_INTERACTED_MODEL_POSITION);

    // Coming back down from high above: notice 1302, once.
    p.Player->m_IsHighAboveTerrain = 1;
    Send(p, Still(p));
    Send(p, Still(p));
    EXPECT_EQ(p.Player->m_IsHighAboveTerrain, 0);
    std::vector<Sent_t> const notices = OfType(p.TakeSent(), 13);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(LoadBig32(notices[0].Payload, 0), 1302u);
}

namespace
{
// A vehicle of the player's, registered for the test's lifetime.
struct Ride_t
{
    Ride_t(TestPlayer& driver, uint64_t id, SharedPointer<VehicleType const> const& type, int32_t location)
        : Id(id), Vehicle_(MakeShared(new Vehicle(id, type)))
    {
        Vehicle_->m_LocationKind = location;
        Vehicle_->m_TerrainPosition = driver.Player->m_Position->m_Position;
        {
            LOCK registry(Vehicle::Mutex);
            Vehicle::Vehicles[id] = Vehicle_;
        }
        driver.Player->m_Position->m_VehicleID = id;
    }
    ~Ride_t() { Vehicle::RemoveFromRegistry(Id); }
    uint64_t Id;
    SharedPointer<Vehicle> Vehicle_;
};

// The type-82 answer: sequence at 140, flags at 144, 169 bytes.
constexpr std::size_t At82Rotation = 128;
constexpr std::size_t At82Sequence = 140;
constexpr std::size_t At82Flags = 144;
// The start vertical speed of a type-34 element.
constexpr std::size_t At34StartVerticalSpeed = 40 + 74;
} // namespace

TEST_F(PositionValidation, AVehicleOutsideATerrainMovesItsClientToSpace)
{
    struct Case_t
    {
        int32_t location;
        bool withTerrain;
        uint8_t flags;
        float rotationX;
    };
    // In orbit or free: the vehicle's own rotation and its state as flags. Without a terrain: the
    // report's rotation and flags 0.
    for (Case_t const c : {Case_t{Vehicle::LOCATION_AT_ADDRESS, true, 0, 0.5f},
                           Case_t{Vehicle::LOCATION_SPACE, true, 2, 0.5f},
                           Case_t{Vehicle::LOCATION_SPACE, false, 0, 0.25f}})
    {
        SCOPED_TRACE(c.location * 2 + c.withTerrain);
        TestPlayer& p = AddPlayer(9271 + c.location * 2 + c.withTerrain, V3(10, 32, 10));
        Ride_t ride(p, 7001, SharedPointer<VehicleType const>(), c.location);
        ride.Vehicle_->m_Rotation = V3(0.5, 0, 0);
        ride.Vehicle_->m_Velocity = V3f(1, 2, 3);
        if (!c.withTerrain)
            p.Player->m_Position->m_Terrain = SharedPointer<Terrain>();
        Report_t r = Still(p);
        r.Rotation = V3f(0.25f, 0, 0);
        r.Position.x += 1;
        Send(p, r);
        std::vector<Sent_t> const sent = p.TakeSent();
        ASSERT_EQ(sent.size(), 1u);
        ASSERT_EQ(sent[0].Type, 82u);
        EXPECT_EQ(sent[0].Payload.size(), 169u);
        EXPECT_EQ(ReadF32(sent[0].Payload, At82Rotation), c.rotationX);
        EXPECT_EQ(LoadBig32(sent[0].Payload, At82Sequence), 1u);
        EXPECT_EQ(sent[0].Payload[At82Flags], c.flags);
        EXPECT_EQ(p.Player->m_MovementSequence, 1u);
        EXPECT_EQ(p.Player->m_Position->m_Position, V3(10, 32, 10));
        p.Player->m_Position->m_VehicleID = ~0ul;
    }
}

TEST_F(PositionValidation, AVehicleOnTheTerrainTakesItsSpeedsFromItsTypeAndKeepsTheStep)
{
    TestPlayer& p = AddPlayer(9281, V3(10, 32, 10));
    TestPlayer& observer = Watching(9282);
    Ride_t ride(p, 7002, SharedPointer<VehicleType const>(), Vehicle::LOCATION_TERRAIN);
    Vehicle& vehicle = *ride.Vehicle_;
    // One step, broadcast (the vehicle's own counter is at a multiple of three): its element.
    auto const step = [&](uint8_t flags, bool onGround) {
        vehicle.m_PositionVersion = 0;
        vehicle.m_PhysicsState.onGround = onGround;
        vehicle.m_OnGround = onGround;
        Report_t r = Still(p);
        r.Movement = V3f(1, 0, 0);
        r.Flags = flags;
        Send(p, r);
        std::optional<Sent_t> const s = Broadcast(observer);
        EXPECT_TRUE(s);
        return s ? *s : Sent_t();
    };
    struct Case_t
    {
        uint8_t flags;
        bool onGround;
        float groundSpeed; // 0: a vehicle without a type
        float expected;
    };
    SharedPointer<VehicleType> type = MakeShared(new VehicleType());
    type->m_GroundSpeed = 8.0f;
    type->m_FlyingSpeed = 30.0;
    type->m_CanFly = true;
    // A vehicle without a type never flies: off the ground it runs like one on it.
    for (Case_t const c : {Case_t{0x10, true, 0, 1.0f}, Case_t{0x00, true, 0, 3.5f}, Case_t{0x20, true, 0, 6.0f},
                           Case_t{0xA0, true, 0, 3.0f}, Case_t{0x00, false, 0, 3.5f},
                           Case_t{0x20, true, 8, 8.0f}, Case_t{0x80, false, 8, 15.0f}})
    {
        SCOPED_TRACE(testing::Message() << int(c.flags) << " " << c.onGround << " " << c.groundSpeed);
        vehicle.m_Type = c.groundSpeed != 0 ? SharedPointer<VehicleType const>(type) : SharedPointer<VehicleType const>();
        Sent_t const s = step(c.flags, c.onGround);
        EXPECT_FLOAT_EQ(ReadF32(s.Payload, At34Velocity), c.expected);
        // The element names the vehicle and carries the vehicle mark.
        EXPECT_EQ(LoadBig64(s.Payload, 40), 7002u);
        EXPECT_EQ(s.Payload[At34Flags + 1] & 4, 4);
    }
    // The step went back into the vehicle; the player's own counter did not move.
    EXPECT_EQ(vehicle.m_TerrainPosition, p.Player->m_Position->m_Position);
    EXPECT_EQ(vehicle.m_Velocity, p.Player->m_Position->m_ActualMovement);
    EXPECT_EQ(vehicle.m_PositionVersion, 1u);
    EXPECT_EQ(p.Player->m_PositionUpdateCounter, 0u);
}

TEST_F(PositionValidation, AFloatingVehicleRisesTowardsTheSurfaceOfALiquid)
{
    TestPlayer& p = AddPlayer(9291, V3(10, 32, 10));
    TestPlayer& observer = Watching(9292);
    SharedPointer<VehicleType> type = MakeShared(new VehicleType());
    type->m_LiquidMovement = VehicleType::LIQUID_FLOAT;
    Ride_t ride(p, 7003, SharedPointer<VehicleType const>(type), Vehicle::LOCATION_TERRAIN);
    struct Case_t
    {
        float verticalSpeed;
        bool submerged;
        float start;
    };
    for (Case_t const c : {Case_t{-1.0f, false, -0.875f}, Case_t{-0.1f, false, 0.0f}, Case_t{1.95f, true, 2.0f}})
    {
        SCOPED_TRACE(c.verticalSpeed);
        Vehicle& vehicle = *ride.Vehicle_;
        vehicle.m_PositionVersion = 0;
        vehicle.m_VerticalSpeed = c.verticalSpeed;
        vehicle.m_PhysicsState.inLiquid = true;
        vehicle.m_PhysicsState.probeInLiquid = c.submerged;
        Send(p, Still(p));
        std::optional<Sent_t> const s = Broadcast(observer);
        ASSERT_TRUE(s);
        EXPECT_FLOAT_EQ(ReadF32(s->Payload, At34StartVerticalSpeed), c.start);
    }
}

TEST_F(PositionValidation, ALandingHurtsFromTwelveOnAndTwentyFiveCostsTheWholeHealth)
{
    struct Case_t
    {
        float fallSpeed;
        uint32_t health;
    };
    for (Case_t const c : {Case_t{-11.0f, 1000}, Case_t{-12.0f, 1000}, Case_t{-25.0f, 0}})
    {
        SCOPED_TRACE(c.fallSpeed);
        // Falling at that speed onto the floor it stands on: the landing is this step's.
        TestPlayer& p = AddPlayer(9301 + unsigned(-c.fallSpeed), V3(10, 32, 10));
        p.Player->m_Position->m_PhysicsState.onGround = false;
        p.Player->m_Position->m_VerticalSpeed = c.fallSpeed;
        Send(p, Still(p));
        EXPECT_TRUE(p.Player->m_Position->m_PhysicsState.onGround);
        EXPECT_EQ(p.Player->m_Stats->m_Health, c.health);
    }
}

namespace
{
// The character events of `kind` among the packets, by the value they carry.
std::vector<uint64_t> CharacterEvents(std::vector<Sent_t> const& sent, uint8_t kind)
{
    std::vector<uint64_t> values;
    for (Sent_t const& s : sent)
        if (s.Type == 43 && s.Payload.size() >= 9 && s.Payload[0] == kind)
            values.push_back(LoadBig64(s.Payload, s.Payload.size() - 8));
    return values;
}

// A channel of the player's that may or may not go on while the player moves.
class MovingChannel : public TickEventChannel
{
public:
    MovingChannel(SharedPointer<Player_t> const& caster, bool whileMoving)
        : TickEventChannel(1000, 10, caster, 1), m_WhileMoving(whileMoving)
    {
    }
    void DoTickAction() override {}
    bool IsCastableWhileMoving(TIME) override { return m_WhileMoving; }
    bool m_WhileMoving;
};
} // namespace

// The last step of a forced movement that lands the vehicle sets it down: it stops flying and
// standing still, and the players near it learn that it landed.
TEST_F(PositionValidation, AForcedMovementThatLandsAVehicleSetsItDown)
{
    TestPlayer& p = AddPlayer(9285, V3(10, 32, 10));
    TestPlayer& observer = Watching(9286);
    Terrain::AddPlayerOnTerrain(SharedPointer<Terrain>(m_Terrain), observer.Player);
    observer.TakeSent();
    Ride_t ride(p, 7005, SharedPointer<VehicleType const>(), Vehicle::LOCATION_TERRAIN);
    Vehicle& vehicle = *ride.Vehicle_;
    vehicle.m_Terrain = SharedPointer<Terrain>(m_Terrain);
    vehicle.m_TerrainAddress = Vehicle::TerrainAddress_t(m_Terrain->GetSector(), m_Terrain->GetObjectID());
    vehicle.m_Flying = true;
    vehicle.m_Velocity = V3f(1, 0, 0);
    PlayerMovement landing;
    landing.m_TotalSteps = landing.m_RemainingSteps = 2;
    landing.m_Flags = 2;
    vehicle.m_Movements.push_back(landing);

    // The first step is not the last: the vehicle still flies.
    Send(p, Still(p));
    EXPECT_TRUE(vehicle.m_Flying);
    EXPECT_TRUE(CharacterEvents(observer.TakeSent(), 11).empty());
    Report_t r = Still(p);
    r.Sequence = p.Player->m_MovementSequence;
    Send(p, r);
    EXPECT_FALSE(vehicle.m_Flying);
    EXPECT_EQ(vehicle.m_Velocity, V3f(0, 0, 0));
    EXPECT_EQ(CharacterEvents(observer.TakeSent(), 11), std::vector<uint64_t>{7005});
}

// Moving ends a cast that cannot go on while moving and the channels that cannot; only when every
// channel ended do the players nearby learn it (event 7). Standing still ends nothing.
TEST_F(PositionValidation, MovingEndsTheCastsAndChannelsThatCannotGoOnWhileMoving)
{
    struct Case_t
    {
        bool firstGoesOn;
        bool secondGoesOn;
        bool moving;
        std::size_t ended;
        bool event;
    };
    unsigned long id = 9401;
    for (Case_t const c : {Case_t{true, false, true, 1, false}, Case_t{false, false, true, 2, true},
                           Case_t{false, false, false, 0, false}})
    {
        SCOPED_TRACE(testing::Message() << c.firstGoesOn << c.secondGoesOn << c.moving);
        TestPlayer& p = AddPlayer(id++, V3(10, 32, 10));
        TestPlayer& observer = Watching(id++);
        Terrain::AddPlayerOnTerrain(SharedPointer<Terrain>(m_Terrain), observer.Player);
        Send(p, Still(p));
        p.TakeSent();
        observer.TakeSent();
        SharedPointer<MovingChannel> const first = MakeShared(new MovingChannel(p.Player, c.firstGoesOn));
        SharedPointer<MovingChannel> const second = MakeShared(new MovingChannel(p.Player, c.secondGoesOn));
        Report_t r = Still(p);
        if (c.moving)
        {
            // A first step sets the character going.
            r.Movement = V3f(0.05f, 0, 0);
            r.Flags = 0x20;
            Send(p, r);
            r = Still(p);
            r.Movement = V3f(0.05f, 0, 0);
            r.Flags = 0x20;
        }
        observer.TakeSent();
        p.Player->m_ChannelledCasts = {SharedPointer<TickEvent>(first), SharedPointer<TickEvent>(second)};
        V3 const before = p.Player->m_Position->m_Position;
        Send(p, r);
        // A further step ends nothing more and announces nothing again.
        Report_t again = Still(p);
        again.Movement = r.Movement;
        again.Flags = r.Flags;
        Send(p, again);
        V3 const d = p.Player->m_Position->m_Position - before;
        EXPECT_EQ(d.DotProduct(d) > 1e-4, c.moving);
        std::size_t const ended = std::size_t(first->IsDeletionRequested()) + std::size_t(second->IsDeletionRequested());
        EXPECT_EQ(ended, c.ended);
        EXPECT_EQ(CharacterEvents(observer.TakeSent(), 7).size(), c.event ? 1u : 0u);
        p.Player->m_ChannelledCasts.clear();
    }
}

namespace
{
// The flat terrain under four units of a liquid (liquid 2 at its full level).
class PoolTerrain : public FlatTerrain
{
public:
    static constexpr uint32_t Liquid = Terrain::LIQUID | 2 | (15u << 5);
    bool GenerateFullChunk(QueueThreadMemory_t& queue, TerrainThreadMemory_t& memory, FullChunk_t& chunk,
                           VECTOR3<long, long, long> const& position, ChunkContainer_t& column, uint64_t instance,
                           bool flag) override
    {
        FlatTerrain::GenerateFullChunk(queue, memory, chunk, position, column, instance, flag);
        long const bottom = position.y * 2;
        for (unsigned x = 0; x < 128; ++x)
            for (unsigned y = 0; y < 128; ++y)
                for (unsigned z = 0; z < 128; ++z)
                    if (bottom + long(y) >= m_GroundHeight && bottom + long(y) < m_GroundHeight + 8)
                        chunk.At(x, y, z) = BlockDataType(Liquid);
        return bottom < m_GroundHeight + 8 && bottom + 128 > m_GroundHeight;
    }
};
} // namespace

TEST_F(PositionValidation, ADamagingLiquidHurtsOnEveryThirtySecondStep)
{
    SharedPointer<ItemBlockLiquid> acid = MakeShared(new ItemBlockLiquid());
    acid->m_ID = 9402;
    acid->m_BlockType = ItemBlock::BLOCK_LIQUID;
    acid->m_BlockID = 2;
    acid->m_DamageAmount = 10.0;
    acid->m_DamageType = "Acid";
    ItemManager::Liquids[2] = acid;
    SharedPointer<PoolTerrain> const pool = Made(MakeShared(new PoolTerrain()));
    for (long x = -128; x <= 128; x += 64)
        for (long z = -128; z <= 128; z += 64)
            Load({x, z}, pool.Get());
    TestPlayer& p = AddPlayer(9401, V3(10, 32, 10));
    p.Player->m_Position->m_Terrain = SharedPointer<Terrain>(pool);
    p.Player->m_Position->m_PhysicsState.onGround = true;
    for (int step = 1; step <= 31; ++step)
        Send(p, Still(p));
    EXPECT_FALSE(p.Player->m_Position->m_PhysicsState.liquids.empty());
    EXPECT_EQ(p.Player->m_LiquidDamageCounter, 31u);
    EXPECT_EQ(p.Player->m_Stats->m_Health, 1000u);
    Send(p, Still(p));
    EXPECT_EQ(p.Player->m_Stats->m_Health, 990u);
    // The count starts again with the next step.
    Send(p, Still(p));
    EXPECT_EQ(p.Player->m_LiquidDamageCounter, 1u);
    EXPECT_EQ(p.Player->m_Stats->m_Health, 990u);
    ItemManager::Liquids[2] = nullptr;
}

namespace
{
// The flat test terrain, named as the terrain of a planet of the universe.
class PlanetFlatTerrain : public FlatTerrain
{
public:
    explicit PlanetFlatTerrain(TerrainAddress_t const& address) : FlatTerrain(0, 64)
    {
        m_Sector = address.x;
        m_ObjectID = address.z;
    }
};

// Only the column under the vehicle is loaded: it flies high above, away from its borders.
class TakeOff : public PositionValidation
{
protected:
    void SetUp() override
    {
        ColumnTest::World::SetUp();
        MovementTest::CharacterReset::Reset();
    }
};

// A space-capable vehicle high above a planet's terrain takes off into its orbit only at sprint
// with the nose more than 63 degrees up; exactly 63 degrees stays on the terrain.
TEST_F(TakeOff, ASpaceVehicleTakesOffSteeplyAtSprintHighAboveThePlanet)
{
    SharedPointer<Sector> const home = Universe::AddSector(VECTOR3<long, long, long>(0, 0, 0));
    Planet* planet = nullptr;
    for (SharedPointer<SpaceObject> const& object : home->SpaceObjects)
        if (!planet && object && object->GetType() == SpaceObject::TYPE_PLANET)
            planet = static_cast<Planet*>(object.Get());
    ASSERT_NE(planet, nullptr) << "the home sector holds a planet";
    SharedPointer<PlanetFlatTerrain> const surface = MakeShared(new PlanetFlatTerrain(planet->GetID()));
    surface->SetSelf(surface);
    Load({0, 0}, surface.Get());
    TestPlayer& p = AddPlayer(9291, V3(10, 200, 10));
    p.Player->m_Position->m_Terrain = SharedPointer<Terrain>(surface);
    SharedPointer<TestVehicleType> type = MakeShared(new TestVehicleType());
    type->m_CanFly = true;
    type->m_InUniverse = true;
    type->m_FlyingSpeed = 30.0;
    Ride_t ride(p, 7011, SharedPointer<VehicleType const>(type), Vehicle::LOCATION_TERRAIN);
    Vehicle& vehicle = *ride.Vehicle_;
    vehicle.m_OnGround = false;
    // A space-capable vehicle flies once it took off.
    vehicle.m_Flying = true;
    float const edge = float(PlayerStep::TakeOffPitch);
    ASSERT_GT(double(edge), PlayerStep::TakeOffPitch); // the float nearest the edge lies above it
    struct Case_t
    {
        float pitch;
        uint8_t flags;
        bool takesOff;
    };
    for (Case_t const c : {Case_t{edge, 0x20, false}, Case_t{-1.5f, 0x00, false},
                           Case_t{std::nextafter(edge, -2.0f), 0x20, true}})
    {
        SCOPED_TRACE(testing::Message() << c.pitch << " " << int(c.flags));
        uint32_t const sequence = p.Player->m_MovementSequence;
        Report_t r = Still(p);
        r.Rotation = V3f(c.pitch, 0, 0);
        r.Flags = c.flags;
        Send(p, r);
        std::vector<Sent_t> const space = OfType(p.TakeSent(), 82);
        if (!c.takesOff)
        {
            EXPECT_TRUE(space.empty());
            EXPECT_EQ(vehicle.m_LocationKind, Vehicle::LOCATION_TERRAIN);
            EXPECT_TRUE(p.Player->m_Position->m_Terrain);
            continue;
        }
        ASSERT_EQ(space.size(), 1u);
        EXPECT_EQ(space[0].Payload.size(), 169u);
        EXPECT_EQ(space[0].Payload[At82Flags], 0u);
        EXPECT_EQ(LoadBig32(space[0].Payload, At82Sequence), sequence + 1);
        EXPECT_EQ(vehicle.m_LocationKind, Vehicle::LOCATION_AT_ADDRESS);
        EXPECT_EQ(vehicle.m_TerrainAddress, planet->GetID());
        EXPECT_NEAR(static_cast<V3>(vehicle.m_Position).Length(), planet->GetRadius() + 0.6 * planet->GetOrbitHeight(),
                    1e-3);
        EXPECT_FALSE(p.Player->m_Position->m_Terrain);
        EXPECT_EQ(p.Player->m_Position->m_PlaceKind, 2);
    }
    Universe::RemovePlayer(p.Player.Get());
    LOCK lock(*vehicle.GetMutex());
    Universe::RemoveVehicle(vehicle.m_TerrainAddress, vehicle.m_Position, ride.Vehicle_);
}
} // namespace

namespace
{
// The flat test terrain as the terrain of a ship (type 1) or a station (type 3) at `address`:
// a walker crosses its border beyond x = 12; the object's centre sits at (3, 4, 5) on it.
class HullFlatTerrain : public FlatTerrain
{
public:
    HullFlatTerrain(TerrainAddress_t const& address, uint8_t type) : FlatTerrain(0, 64), m_HullType(type)
    {
        m_Sector = address.x;
        m_ObjectID = address.z;
    }
    uint8_t GetType() const override { return m_HullType; }
    V3 GetCenterOffset() const override { return V3(3, 4, 5); }
    bool CheckForTransition(V3 const& p, bool onTerrain) const override { return onTerrain && p.x > 12; }

private:
    uint8_t m_HullType;
};

// A vehicle high over a hull terrain, past its border, reporting that it holds still there.
class LeaveHull : public TakeOff
{
protected:
    void SetUp() override
    {
        TakeOff::SetUp();
        m_Home = Universe::AddSector(VECTOR3<long, long, long>(0, 0, 0));
        for (SharedPointer<SpaceObject> const& object : m_Home->SpaceObjects)
            if (!m_Planet && object && object->GetType() == SpaceObject::TYPE_PLANET)
                m_Planet = static_cast<Planet*>(object.Get());
        m_FirstAdded = m_Home->SpaceObjects.size();
        m_Type = MakeShared(new TestVehicleType());
        m_Type->m_CanFly = true;
        m_Type->m_FlyingSpeed = 30.0;
    }
    void TearDown() override
    {
        m_Home->SpaceObjects.resize(m_FirstAdded);
        m_Home = SharedPointer<Sector>();
        TakeOff::TearDown();
    }
    // An object of the test's own, appended to the home sector.
    template <class Object_t>
    Object_t* Append(Object_t* object)
    {
        m_Home->SpaceObjects.push_back(SharedPointer<SpaceObject>(MakeShared<SpaceObject>(object)));
        return object;
    }
    SpaceObject::Address_t NextAddress() const
    {
        return SpaceObject::Address_t(VECTOR3<long, long, long>(0, 0, 0), m_Home->SpaceObjects.size());
    }
    TestPlayer& Driver(SharedPointer<Terrain> const& terrain, unsigned long id)
    {
        Load({0, 0}, static_cast<FlatTerrain*>(terrain.Get()));
        TestPlayer& p = AddPlayer(id, V3(15, 200, 10));
        p.Player->m_Position->m_Terrain = terrain;
        return p;
    }
    void Release(TestPlayer& p, Ride_t& ride)
    {
        Universe::RemovePlayer(p.Player.Get());
        LOCK lock(*ride.Vehicle_->GetMutex());
        Universe::RemoveVehicle(ride.Vehicle_->m_TerrainAddress, ride.Vehicle_->m_Position, ride.Vehicle_);
    }

    SharedPointer<Sector> m_Home;
    Planet* m_Planet = nullptr;
    std::size_t m_FirstAdded = 0;
    SharedPointer<TestVehicleType> m_Type;
};

// Past the border of a ship's terrain the vehicle leaves into space beside the ship: free when
// the ship flies free, orbiting the ship's planet (at the ship's place there) when it orbits one.
// Its place is the ship's plus the offset from the terrain's centre (the ship faces +z).
TEST_F(LeaveHull, AVehicleCrossingAShipsBorderLeavesIntoTheShipsSpace)
{
    ASSERT_NE(m_Planet, nullptr) << "the home sector holds a planet";
    V3 const fromCentre(15 - 3, 200 - 4, 10 - 5);
    struct Case_t
    {
        bool inOrbit;
        unsigned long id;
    };
    for (Case_t const c : {Case_t{false, 9301}, Case_t{true, 9302}})
    {
        SCOPED_TRACE(c.inOrbit ? "in orbit" : "free");
        UniversePositionHighPrecision_t const at =
            c.inOrbit ? UniversePositionHighPrecision_t(V3(0, m_Planet->GetRadius() + 0.3 * m_Planet->GetOrbitHeight(), 0))
                      : UniversePositionHighPrecision_t(V3(-4.0e6, 2.0e6, 3.0e6));
        SharedPointer<SpaceShip> const ship = MakeShared(new SpaceShip((1ul << 32) + c.id, 1,
                                                                       SpaceShip::EOwnerType_Other, at, V3(0, 0, 1),
                                                                       V3(0, 1, 0), 100.0));
        if (c.inOrbit)
            ship->m_OrbitAddress = m_Planet->GetID();
        SharedPointer<HullFlatTerrain> const deck = MakeShared(new HullFlatTerrain(ship->GetID(), 1));
        deck->SetSelf(deck);
        TestPlayer& p = Driver(SharedPointer<Terrain>(deck), c.id);
        p.Player->m_Position->m_Ship = ship;
        Ride_t ride(p, 7100 + c.id, SharedPointer<VehicleType const>(m_Type), Vehicle::LOCATION_TERRAIN);
        ride.Vehicle_->m_OnGround = false;
        Send(p, Still(p));

        Vehicle const& vehicle = *ride.Vehicle_;
        EXPECT_EQ(vehicle.m_LocationKind, c.inOrbit ? Vehicle::LOCATION_AT_ADDRESS : Vehicle::LOCATION_SPACE);
        EXPECT_EQ(vehicle.m_TerrainAddress, c.inOrbit ? m_Planet->GetID() : SpaceObject::INVALID_ID);
        V3 const offset(vehicle.m_Position - at);
        EXPECT_NEAR(offset.x, fromCentre.x, 1e-6);
        EXPECT_NEAR(offset.y, fromCentre.y, 1e-6);
        EXPECT_NEAR(offset.z, fromCentre.z, 1e-6);
        EXPECT_FALSE(p.Player->m_Position->m_Terrain);
        EXPECT_FALSE(p.Player->m_Position->m_Ship);
        EXPECT_EQ(p.Player->m_Position->m_PlaceKind, 2);
        Release(p, ride);
        p.Player->m_Position->m_VehicleID = ~0ul;
    }
}

// Past the border of a station's terrain the vehicle orbits the station at the offset from the
// terrain's centre.
TEST_F(LeaveHull, AVehicleCrossingAStationsBorderOrbitsTheStation)
{
    ASSERT_NE(m_Planet, nullptr) << "the home sector holds a planet";
    SpaceObject::Address_t const address = NextAddress();
    Planet::SpaceStationTypeInfo_t info;
    Append(new SpaceStation(VECTOR3<unsigned long, unsigned long, unsigned long>(1, 2, 3), address, m_Planet, info, 11));
    SharedPointer<HullFlatTerrain> const deck = MakeShared(new HullFlatTerrain(address, 3));
    deck->SetSelf(deck);
    TestPlayer& p = Driver(SharedPointer<Terrain>(deck), 9311);
    Ride_t ride(p, 7311, SharedPointer<VehicleType const>(m_Type), Vehicle::LOCATION_TERRAIN);
    ride.Vehicle_->m_OnGround = false;
    // A model window open next to the vehicle closes as the player leaves the terrain.
    p.Player->m_ActiveModelPosition = TerrainModelPosition_t{30, 20, 400, 0};
    Send(p, Still(p));
    EXPECT_EQ(p.Player->m_ActiveModelPosition, CharacterBase::INVALID_INTERACTED_MODEL_POSITION);

    Vehicle const& vehicle = *ride.Vehicle_;
    EXPECT_EQ(vehicle.m_LocationKind, Vehicle::LOCATION_AT_ADDRESS);
    EXPECT_EQ(vehicle.m_TerrainAddress, address);
    V3 const at(vehicle.m_Position);
    EXPECT_NEAR(at.x, 12, 1e-6);
    EXPECT_NEAR(at.y, 196, 1e-6);
    EXPECT_NEAR(at.z, 5, 1e-6);
    EXPECT_FALSE(p.Player->m_Position->m_Terrain);
    EXPECT_EQ(p.Player->m_Position->m_PlaceKind, 2);
    Release(p, ride);
}

// A planet without a width has no surface to map the vehicle's place on: the steep sprint that
// takes off over the home planet (above) keeps the vehicle on this one's terrain.
TEST_F(LeaveHull, NoTakeOffOverAPlanetWithoutAWidth)
{
    ASSERT_NE(m_Planet, nullptr) << "the home sector holds a planet";
    SpaceObject::Address_t const address = NextAddress();
    PlanetInfo_t info;
    info.Width = 0;
    Append(new Planet(VECTOR3<unsigned long, unsigned long, unsigned long>(1, 2, 3), address, 1, m_Planet,
                      V3(0, 1, 0), 1e5, 0.0, V3(0, 1, 0), 0.005, info, 600.0));
    SharedPointer<PlanetFlatTerrain> const surface = MakeShared(new PlanetFlatTerrain(address));
    surface->SetSelf(surface);
    TestPlayer& p = Driver(SharedPointer<Terrain>(surface), 9321);
    m_Type->m_InUniverse = true;
    Ride_t ride(p, 7321, SharedPointer<VehicleType const>(m_Type), Vehicle::LOCATION_TERRAIN);
    ride.Vehicle_->m_OnGround = false;
    ride.Vehicle_->m_Flying = true;
    Report_t r = Still(p);
    r.Rotation = V3f(-1.5f, 0, 0);
    r.Flags = 0x20;
    Send(p, r);
    EXPECT_TRUE(OfType(p.TakeSent(), 82).empty());
    EXPECT_EQ(ride.Vehicle_->m_LocationKind, Vehicle::LOCATION_TERRAIN);
    EXPECT_EQ(p.Player->m_Position->m_Terrain, SharedPointer<Terrain>(surface));
    Release(p, ride);
}
} // namespace
