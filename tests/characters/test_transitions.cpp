// Leaving and entering terrains from space: the ground height a vehicle must clear over a
// planet, where a vehicle is placed (terrain, orbit, open space) and what that does to the space
// lists, the hull test of the look-ahead, the orbit floors and the rough landing point.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <filesystem>
#include <numbers>
#include <optional>

#include "block_terrain.h"
#include "character_fixture.h"
#include "characters/player_space.h"
#include "characters/player_step.h"
#include "characters/vehicles.h"
#include "movement_fixture.h"
#include "server/settings.h"
#include "server/teleportoperation.h"
#include "support/testpaths.h"
#include "terrain/specialterrains.h"
#include "terrain/terrain_jobs.h"
#include "universe/sector.h"
#include "universe/spaceobject.h"
#include "universe/universe.h"

using namespace CharacterTest;

namespace
{
using TVec = VECTOR3<double, double, double>;
using TPosition = UniversePositionHighPrecision_t;
constexpr long TRANSITION_GROUND = 20;

class GroundHeightTest : public ColumnTest::World
{
protected:
    void SetUp() override
    {
        ColumnTest::World::SetUp();
        std::map<BlockTerrain::Block, uint32_t> pillar;
        for (long y = TRANSITION_GROUND; y < TRANSITION_GROUND + 30; ++y)
            pillar[BlockTerrain::Block(40, y, 40)] = Terrain::SOLID | 1;
        m_Blocks = MakeShared(new BlockTerrain(pillar, TRANSITION_GROUND));
        m_Blocks->SetSelf(m_Blocks);
        Load({0, 0}, m_Blocks.Get());
    }
    void TearDown() override
    {
        m_Blocks = SharedPointer<BlockTerrain>();
        ColumnTest::World::TearDown();
    }
    SharedPointer<BlockTerrain> m_Blocks;
};

TEST_F(GroundHeightTest, HighestGroundOverARectangle)
{
    std::set<uint64_t> const phases;
    // Open floor, a rectangle over the pillar, one that just misses it, and an empty one.
    EXPECT_EQ(m_Blocks->GetMaxBlockHeight({10, 10}, {4, 4}, phases, ~0ull, true, false), TRANSITION_GROUND);
    EXPECT_EQ(m_Blocks->GetMaxBlockHeight({38, 38}, {4, 4}, phases, ~0ull, true, false), TRANSITION_GROUND + 30);
    EXPECT_EQ(m_Blocks->GetMaxBlockHeight({41, 38}, {4, 4}, phases, ~0ull, true, false), TRANSITION_GROUND);
    EXPECT_EQ(m_Blocks->GetMaxBlockHeight({38, 38}, {0, 4}, phases, ~0ull, true, false), 0);
    // High above: the floor's top is at y 10, the pillar's at y 25.
    EXPECT_FALSE(PlayerStep::IsHighAbove(60.0, TRANSITION_GROUND));
    EXPECT_TRUE(PlayerStep::IsHighAbove(60.5, TRANSITION_GROUND));
    EXPECT_FALSE(PlayerStep::IsHighAbove(60.5, TRANSITION_GROUND + 30));
}

TEST(VehiclePlace, EachFormSetsStateAddressAndFrame)
{
    SharedPointer<Vehicle> vehicle = MakeShared(new Vehicle(4401, SharedPointer<VehicleType const>()));
    LOCK lock(*vehicle->GetMutex());
    vehicle->m_TerrainAddress = TerrainAddress_t(VECTOR3<long, long, long>(1, 2, 3), 4);

    // Free flight: the address is open space, whatever it was.
    Vehicle::SetPosition(vehicle, TPosition(TVec(10, 20, 30)));
    EXPECT_EQ(vehicle->m_LocationKind, Vehicle::LOCATION_SPACE);
    EXPECT_EQ(vehicle->m_TerrainAddress, SpaceObject::INVALID_ID);
    EXPECT_EQ(static_cast<TVec>(vehicle->m_Position), TVec(10, 20, 30));

    Vehicle::SetPosition(vehicle, TPosition(TVec(5, 0, 0)), VECTOR3<long, long, long>(0, 0, 0), 2);
    EXPECT_EQ(vehicle->m_LocationKind, Vehicle::LOCATION_AT_ADDRESS);
    EXPECT_EQ(vehicle->m_TerrainAddress, TerrainAddress_t(VECTOR3<long, long, long>(0, 0, 0), 2));

    // On a terrain, keeping its rotation or taking the given one.
    vehicle->m_Rotation = TVec(0.1, 0.2, 0.3);
    Vehicle::SetPosition(vehicle, SharedPointer<Terrain>(), TVec(1, 2, 3), 9);
    EXPECT_EQ(vehicle->m_LocationKind, Vehicle::LOCATION_TERRAIN);
    EXPECT_EQ(vehicle->m_TerrainPosition, TVec(1, 2, 3));
    EXPECT_EQ(vehicle->m_InstanceID, 9u);
    EXPECT_EQ(vehicle->m_Rotation, TVec(0.1, 0.2, 0.3));
    Vehicle::SetPosition(vehicle, SharedPointer<Terrain>(), TVec(1, 2, 3), 9, TVec(0, 1.5, 0));
    EXPECT_EQ(vehicle->m_Rotation, TVec(0, 1.5, 0));
}

TEST(VehiclePlace, BoardingOrLandingTakesTheVehicleOutOfTheSpaceLists)
{
    SharedPointer<Vehicle> vehicle = MakeShared(new Vehicle(4402, SharedPointer<VehicleType const>()));
    TPosition const far(TVec(5e6, 7e6, 9e6));
    auto const listed = [&] {
        // Another vehicle's lists are not asked: the cell holding `far` is looked at directly.
        SharedPointer<Sector> const sector = Universe::AddSector(far.GetSector());
        LOCK stripe(sector->Stripe());
        Universe::Nearby_t* const cell =
            Universe::GetNearby(sector, far.GetLowPrecision(), SpaceObject::INVALID_ID, false);
        return cell != nullptr && cell->VehicleMap.count(vehicle.Get()) != 0;
    };
    {
        LOCK lock(*vehicle->GetMutex());
        Vehicle::SetPosition(vehicle, far); // from a terrain into open space: listed
    }
    EXPECT_TRUE(listed());
    {
        LOCK lock(*vehicle->GetMutex());
        Vehicle::SetPosition(vehicle, SharedPointer<Terrain>(), TVec(0, 0, 0), ~0ull);
    }
    EXPECT_FALSE(listed());
}

TEST(ShipHull, SegmentMeetsTheBoundingBoxAtItsNearFace)
{
    SpaceShipType type;
    type.BoundingBoxMin = {-20, -10, -40};
    type.BoundingBoxMax = {19, 9, 39}; // -10 .. 10, -5 .. 5, -20 .. 20 units
    double const inf = std::numeric_limits<double>::infinity();
    EXPECT_DOUBLE_EQ(type.CheckForIntersection(TVec(0, 0, -100), TVec(0, 0, 100)), 80.0);
    EXPECT_DOUBLE_EQ(type.CheckForIntersection(TVec(50, 0, 0), TVec(-50, 0, 0)), 40.0);
    EXPECT_EQ(type.CheckForIntersection(TVec(0, 20, -100), TVec(0, 20, 100)), inf); // passes above
    EXPECT_EQ(type.CheckForIntersection(TVec(0, 0, -100), TVec(0, 0, -30)), inf);   // stops short
    EXPECT_DOUBLE_EQ(type.CheckForIntersection(TVec(0, 0, 0), TVec(0, 0, 100)), 0.0); // starts inside
    EXPECT_EQ(SpaceShipType().CheckForIntersection(TVec(0, 0, -100), TVec(0, 0, 100)), inf); // no bounds
}

TEST(SpaceLimits, FreeLengthOrbitFloorsAndTheRoughLandingPoint)
{
    // Slowing before an obstacle: shortened to the free length but never below the minimum step.
    TVec d(0, 0, 10), v(0, 0, 640);
    SpaceStep::LimitToFreeLength(d, v, 4.0, 50.0 / 64, 50.0);
    EXPECT_EQ(d, TVec(0, 0, 4));
    EXPECT_EQ(v, TVec(0, 0, 50));
    d = TVec(0, 0, 10);
    SpaceStep::LimitToFreeLength(d, v, -3.0, 50.0 / 64, 50.0);
    EXPECT_EQ(d, TVec(0, 0, 50.0 / 64));
    d = TVec(0, 0, 10);
    v = TVec(0, 0, 640);
    for (double const untouched : {std::numeric_limits<double>::quiet_NaN(), 10.0, 11.0})
    {
        SpaceStep::LimitToFreeLength(d, v, untouched, 1.0, 50.0);
        EXPECT_EQ(d, TVec(0, 0, 10));
        EXPECT_EQ(v, TVec(0, 0, 640));
    }

    EXPECT_EQ(static_cast<TVec>(SpaceStep::ApplyOrbitFloor(TPosition(TVec(0, 30, 40)), 100.0)), TVec(0, 60, 80));
    EXPECT_EQ(static_cast<TVec>(SpaceStep::ApplyOrbitFloor(TPosition(TVec(0, 300, 400)), 100.0)), TVec(0, 300, 400));
    EXPECT_EQ(static_cast<TVec>(SpaceStep::ApplyOrbitFloor(TPosition(TVec(0, 0, 0)), 100.0)), TVec(100, 0, 0));

    double const W = 4096;
    EXPECT_EQ(SpaceStep::RoughLandingPoint(TVec(0, 500, 0), W), TVec(0, 2048, 0.5 * W)); // above a pole
    EXPECT_EQ(SpaceStep::RoughLandingPoint(TVec(0, 0, 0), W), TVec(0, 2048, 0.25 * W));   // the centre
    EXPECT_EQ(SpaceStep::RoughLandingPoint(TVec(100, 0, 0), W).z, 0.25 * W);
    for (double angle = -3.1; angle < 3.2; angle += 0.37)
    {
        double const x = SpaceStep::RoughLandingPoint(TVec(std::cos(angle), 0.2, std::sin(angle)), W).x;
        EXPECT_GE(x, 0.0);
        EXPECT_LT(x, W);
    }
}
} // namespace

namespace
{
// A free vehicle that comes within a planet's approach sphere enters its orbit (position and
// velocity turn into the planet's frame); one that climbs out of it flies free again.
class OrbitChangeTest : public CharacterTestBase
{
protected:
    void SetUp() override
    {
        CharacterTestBase::SetUp();
        m_Pilot = MakePlayer(4460);
        m_Vehicle = MakeShared(new Vehicle(4461, SharedPointer<VehicleType const>()));
        {
            LOCK registry(Vehicle::Mutex);
            Vehicle::Vehicles[4461] = m_Vehicle;
        }
        m_Pilot.Player->m_Position->m_VehicleID = 4461;
        m_Sector = Universe::AddSector(VECTOR3<long, long, long>(0, 0, 0));
        for (SharedPointer<SpaceObject> const& object : m_Sector->SpaceObjects)
            if (object && object->GetType() == SpaceObject::TYPE_PLANET)
            {
                m_Planet = static_cast<Planet*>(object.Get());
                break;
            }
    }
    void TearDown() override
    {
        if (!m_World.empty())
        {
            Settings::WorldFolder = m_SavedWorld;
            std::filesystem::remove_all(m_World);
        }
        {
            LOCK lock(*m_Vehicle->GetMutex());
            Universe::RemoveVehicle(m_Vehicle->m_TerrainAddress, m_Vehicle->m_Position, m_Vehicle);
        }
        Universe::RemovePlayer(m_Pilot.Player.Get());
        Vehicle::RemoveFromRegistry(4461);
        m_Pilot.Player->m_Position->m_VehicleID = ~0ul;
        m_Vehicle = SharedPointer<Vehicle>();
        CharacterTestBase::TearDown();
    }
    // A type-82 report of the pilot's vehicle: its place now and where it means to be next.
    void Report(TPosition const& first, TPosition const& second, double t)
    {
        NetworkPacketHeader header;
        header.m_Type = 82;
        auto packet = MakeShared(new NetworkPacketPlayerUniversePositionReceive(m_Pilot.Player, header));
        packet->m_Self = packet;
        packet->m_FirstPosition = first;
        packet->m_SecondPosition = second;
        packet->m_MovementSequence = m_Pilot.Player->m_MovementSequence;
        packet->m_ExtraValue = t;
        Player_t::SetPlayerPosition(packet.Get());
    }
    void ReportStill(double t) { Report(m_Vehicle->m_Position, m_Vehicle->m_Position, t); }
    // The planet's terrain, made in a fresh world folder `name` under the temporary folder (the
    // folder and the former world folder are put back by TearDown).
    SharedPointer<Terrain> PlanetTerrainIn(char const* name)
    {
        m_SavedWorld = Settings::WorldFolder;
        m_World = std::filesystem::temp_directory_path() / name;
        std::filesystem::remove_all(m_World);
        std::filesystem::create_directories(m_World);
        Settings::WorldFolder = m_World.string() + "/";
        std::optional<guaranteed_execution> use;
        return m_Planet->GetTerrain(use);
    }
    // A quest that asks for a visit of a space object, accepted by the pilot.
    struct PlanetVisitObjective : QuestObjective
    {
        bool VisitSpaceObject(std::vector<uint8_t>& progress, std::array<int64_t, 3> const& sector,
                              uint64_t objectID) const override
        {
            Visits.push_back({sector[0], sector[1], sector[2], int64_t(objectID)});
            progress.assign(1, 1);
            return true;
        }
        mutable std::vector<std::array<int64_t, 4>> Visits;
    };
    SharedPointer<PlanetVisitObjective> AcceptVisitQuest()
    {
        auto const objective = MakeShared(new PlanetVisitObjective());
        SharedPointer<Quest> quest = MakeShared(new Quest());
        quest->m_ID = 44601;
        quest->m_Objectives.push_back(SharedPointer<QuestObjective const>(objective));
        Quest::Register(SharedPointer<Quest const>(quest));
        m_Pilot.Player->m_QuestData->m_AcceptedQuests[QuestID_t{44601, QuestID_t::INVALID_SERVER_ID}];
        return objective;
    }
    double ApproachRadius() const { return m_Planet->GetRadius() + 20 * m_Planet->GetOrbitHeight(); }

    TestPlayer m_Pilot;
    std::string m_SavedWorld;
    std::filesystem::path m_World;
    SharedPointer<Vehicle> m_Vehicle;
    SharedPointer<Sector> m_Sector;
    Planet* m_Planet = nullptr;
};

TEST_F(OrbitChangeTest, EnteringAndLeavingAPlanetsOrbit)
{
    ASSERT_NE(m_Planet, nullptr) << "the home sector holds a planet";
    double const t = Universe::GetTime();
    TPosition const centre = m_Planet->GetPositionHighPrecision(t);
    {
        LOCK lock(*m_Vehicle->GetMutex());
        Vehicle::SetPosition(m_Vehicle, centre + TPosition(TVec(0.9 * ApproachRadius(), 0, 0)));
    }
    ReportStill(t);
    EXPECT_EQ(m_Vehicle->m_LocationKind, Vehicle::LOCATION_AT_ADDRESS);
    EXPECT_EQ(m_Vehicle->m_TerrainAddress, m_Planet->GetID());
    EXPECT_NEAR(static_cast<TVec>(m_Vehicle->m_Position).Length(), 0.9 * ApproachRadius(), 1e-3);

    // Climbing past the sphere frees it at the absolute position.
    double const t2 = Universe::GetTime();
    {
        LOCK lock(*m_Vehicle->GetMutex());
        m_Vehicle->m_Position = TPosition(TVec(0, 1.1 * ApproachRadius(), 0));
    }
    ReportStill(t2);
    EXPECT_EQ(m_Vehicle->m_LocationKind, Vehicle::LOCATION_SPACE);
    EXPECT_EQ(m_Vehicle->m_TerrainAddress, SpaceObject::INVALID_ID);
    TVec const away(m_Vehicle->m_Position - m_Planet->GetPositionHighPrecision(t2));
    EXPECT_NEAR(away.Length(), 1.1 * ApproachRadius(), 1e-3);
}

TEST_F(OrbitChangeTest, SinkingBelowHalfAnOrbitHeightLandsWithTwoMovementPackets)
{
    ASSERT_NE(m_Planet, nullptr) << "the home sector holds a planet";
    SharedPointer<Terrain> const terrain = PlanetTerrainIn("vs_landing_world");
    ASSERT_TRUE(terrain);
    ASSERT_TRUE(terrain->AllowShuttle());

    double const low = m_Planet->GetRadius() + 0.4 * m_Planet->GetOrbitHeight();
    {
        LOCK lock(*m_Vehicle->GetMutex());
        Vehicle::SetPosition(m_Vehicle, TPosition(TVec(low, 0, 0)), m_Planet->GetID().x, m_Planet->GetID().z);
        m_Vehicle->m_Velocity = VECTOR3<float, float, float>(1, 2, 3);
    }
    SharedPointer<PlanetVisitObjective> const objective = AcceptVisitQuest();

    uint32_t const sequence = m_Pilot.Player->m_MovementSequence;
    ReportStill(Universe::GetTime());
    // The landing counts as a visit of the planet.
    SpaceObject::Address_t const planet = m_Planet->GetID();
    EXPECT_EQ(objective->Visits,
              (std::vector<std::array<int64_t, 4>>{{planet.x.x, planet.x.y, planet.x.z, int64_t(planet.z)}}));
    m_Pilot.Player->m_QuestData->m_AcceptedQuests.clear();
    Quest::ClearRegistry();

    std::vector<Sent_t> moves;
    for (Sent_t const& sent : m_Pilot.TakeSent())
        if (sent.Type == 80)
            moves.push_back(sent);
    ASSERT_EQ(moves.size(), 2u);
    EXPECT_EQ(LoadBig32(moves[0].Payload, 76), sequence + 1);
    EXPECT_EQ(moves[0].Payload[80], 8u); // the rough point
    EXPECT_EQ(LoadBig32(moves[1].Payload, 76), sequence + 2);
    EXPECT_EQ(moves[1].Payload[80], 0u); // the spawn point
    EXPECT_EQ(m_Vehicle->m_LocationKind, Vehicle::LOCATION_TERRAIN);
    EXPECT_EQ(m_Vehicle->GetTerrain(), terrain);
    EXPECT_EQ(m_Vehicle->m_Velocity, (VECTOR3<float, float, float>()));
    EXPECT_EQ(m_Pilot.Player->m_Position->m_Terrain, terrain);
    EXPECT_EQ(m_Pilot.Player->m_Position->m_PlaceKind, 0);
    EXPECT_EQ(m_Pilot.Player->m_LoadingScreenCount, 1u);
    // On the equator at longitude 0: block x 0, the middle of the band.
    TVec const landed = m_Vehicle->m_TerrainPosition;
    EXPECT_EQ(landed.x, 0.0);
    EXPECT_EQ(landed.z, 0.25 * m_Planet->GetPlanetInfo().Width);

}

// A teleport that ends on a planet's terrain counts as a visit of the planet.
TEST_F(OrbitChangeTest, ATeleportOntoAPlanetVisitsIt)
{
    ASSERT_NE(m_Planet, nullptr) << "the home sector holds a planet";
    SharedPointer<Terrain> const terrain = PlanetTerrainIn("vs_teleport_visit_world");
    ASSERT_TRUE(terrain);
    m_Pilot.Player->m_Position->m_VehicleID = ~0ul; // on foot: a teleport does not move a vehicle
    SharedPointer<PlanetVisitObjective> const objective = AcceptVisitQuest();

    SharedPointer<TeleportOperation> operation = MakeShared(new TeleportOperation());
    operation->m_TargetTerrain = terrain;
    operation->m_Player = m_Pilot.Player;
    operation->m_Target.m_Position = TVec(0.0, 200.0, 0.25 * m_Planet->GetPlanetInfo().Width);
    operation->m_Target.m_Rotation = 0.0;
    FinishTeleportationJob(terrain, m_Pilot.Player, operation, ~0ull).DoJob();

    SpaceObject::Address_t const planet = m_Planet->GetID();
    EXPECT_EQ(objective->Visits,
              (std::vector<std::array<int64_t, 4>>{{planet.x.x, planet.x.y, planet.x.z, int64_t(planet.z)}}));
    EXPECT_EQ(m_Pilot.Player->m_Position->m_Terrain, terrain);
    m_Pilot.Player->m_QuestData->m_AcceptedQuests.clear();
    Quest::ClearRegistry();
    m_Pilot.Player->m_Position->m_Terrain = SharedPointer<Terrain>();
}

// A fast vehicle heading for another ship slows to its near speed and stops short of the hull by
// the vehicle's margin (but moves at least one near-speed step); without the ship it flies on.
TEST_F(OrbitChangeTest, FastVehicleSlowsBeforeAnotherShip)
{
    auto type = MakeShared(new SpaceShipType());
    type->ID = 9071;
    type->BoundingBoxMin = {-20, 0, -40};
    type->BoundingBoxMax = {19, 99, 39}; // x -10 .. 10, y 0 .. 50, z -20 .. 20 around the origin (0, 40, 0)
    SpaceShipType::Types[9071] = type;
    auto vehicleType = MakeShared(new MovementTest::TestVehicleType());
    vehicleType->m_FlyingSpeed = 50;
    vehicleType->m_SpaceSpeed = 1000;
    m_Vehicle->m_Type = vehicleType;

    TPosition const hull(TVec(-5.0e6, 3.0e6, 1.0e6));
    SharedPointer<SpaceShip> const other = MakeShared(new SpaceShip((1ul << 32) + 9072, 9071,
                                                                    SpaceShip::EOwnerType_Other, hull, TVec(0, 0, 1),
                                                                    TVec(0, 1, 0), 100.0));
    TPosition const start = hull + TPosition(TVec(0, 0, -60));
    struct Case_t
    {
        bool shipThere;
        double expectedAdvance;
        double expectedSpeed;
    };
    for (Case_t const c : {Case_t{true, 50.0 / 64, 50.0}, Case_t{false, 0.0, 0.0}})
    {
        if (c.shipThere)
            Universe::AddSpaceShip(SpaceObject::INVALID_ID, hull, other, SharedPointer<NetworkPacket>());
        else
            Universe::RemoveSpaceShip(SpaceObject::INVALID_ID, hull, other);
        {
            LOCK lock(*m_Vehicle->GetMutex());
            Vehicle::SetPosition(m_Vehicle, start);
            m_Vehicle->m_Velocity = VECTOR3<float, float, float>(0, 0, 1000);
        }
        Report(start + TPosition(TVec(0, 0, 15.6)), start + TPosition(TVec(0, 0, 1000)), Universe::GetTime());
        double const advanced = TVec(m_Vehicle->m_Position - start).z;
        double const speed = double(m_Vehicle->m_Velocity.z);
        if (c.shipThere)
        {
            EXPECT_DOUBLE_EQ(advanced, c.expectedAdvance);
            EXPECT_NEAR(speed, c.expectedSpeed, 1e-4);
        }
        else
        {
            EXPECT_GT(advanced, 15.0);
            EXPECT_GT(speed, 900.0);
        }
        m_Pilot.TakeSent();
    }
    SpaceShipType::Types.erase(9071);
}
} // namespace

namespace
{
// A ship of the sample world's ship type (its real terrain file) free in open space, registered
// and listed in the space lists; the world folder and the working folder are the test's own.
class ShipBoardingTest : public OrbitChangeTest
{
protected:
    static constexpr unsigned long BoardingShipType = 9081;
    static constexpr unsigned long BoardingShipID = (1ul << 32) + 9082;

    void SetUp() override
    {
        OrbitChangeTest::SetUp();
        m_SavedFolder = std::filesystem::current_path();
        std::filesystem::current_path(vstest::SourceDir());
        m_SavedWorld = Settings::WorldFolder;
        m_World = std::filesystem::temp_directory_path() / ("vs_boarding_world_" + std::to_string(::getpid()));
        std::filesystem::remove_all(m_World);
        std::filesystem::create_directories(m_World);
        Settings::WorldFolder = m_World.string() + "/";

        auto* type = new SpaceShipType();
        type->ID = BoardingShipType;
        type->FileName = "data/ships/skiff.ship";
        ASSERT_TRUE(SpaceShipType::LoadSpaceShip(*type));
        SpaceShipType::Types[BoardingShipType] = MakeShared<SpaceShipType const>(type);
        m_Ship = MakeShared(new SpaceShip(BoardingShipID, BoardingShipType, SpaceShip::EOwnerType_Other, m_Hull,
                                          TVec(0, 0, 1), TVec(0, 1, 0), 100.0));
        ASSERT_TRUE(SpaceShip::Add(m_Ship));
        std::optional<guaranteed_execution> use;
        m_ShipTerrain = m_Ship->GetTerrain(use);
        ASSERT_TRUE(m_ShipTerrain);
        Universe::AddSpaceShip(SpaceObject::INVALID_ID, m_Hull, m_Ship, SharedPointer<NetworkPacket>());
    }
    void TearDown() override
    {
        Player_t::Position_t& record = *m_Pilot.Player->m_Position;
        record.m_Terrain = SharedPointer<Terrain>();
        record.m_Ship = SharedPointer<SpaceShip>();
        Player_t::ClearCachedTerrains(m_Pilot.Player, SharedPointer<Terrain>());
        if (m_Ship)
        {
            Universe::RemoveSpaceShip(SpaceObject::INVALID_ID, m_Hull, m_Ship);
            SpaceShip::ForceDelete(m_Ship);
        }
        m_ShipTerrain = SharedPointer<Terrain>();
        m_Ship = SharedPointer<SpaceShip>();
        SpaceShipType::Types.erase(BoardingShipType);
        OrbitChangeTest::TearDown();
        Settings::WorldFolder = m_SavedWorld;
        std::filesystem::current_path(m_SavedFolder);
        std::filesystem::remove_all(m_World);
    }
    // The middle of the hull's bounds on the ship's terrain (world units).
    TVec HullMiddle() const
    {
        auto const& header = static_cast<SpaceObjectTerrain const&>(*m_ShipTerrain).GetHeader();
        return TVec(double(header.BoundingBoxMin.x + header.BoundingBoxMax.x) / 4,
                    double(header.BoundingBoxMin.y + header.BoundingBoxMax.y) / 4,
                    double(header.BoundingBoxMin.z + header.BoundingBoxMax.z) / 4);
    }

    TPosition const m_Hull{TVec(-4.0e6, 2.0e6, 3.0e6)};
    SharedPointer<SpaceShip> m_Ship;
    SharedPointer<Terrain> m_ShipTerrain;
    std::filesystem::path m_SavedFolder;
    std::filesystem::path m_World;
    std::string m_SavedWorld;
};

// A vehicle whose centre lies inside the hull's bounds boards the ship: it stands on the ship's
// terrain at the matching place (the ship faces +z, so the terrain's axes are the universe's,
// shifted by the terrain's centre offset), its player is on that terrain with the ship. One
// outside the bounds stays in space, with the ship's terrain kept as a cached terrain.
TEST_F(ShipBoardingTest, AVehicleInsideTheHullBoardsTheShip)
{
    TVec const c = m_ShipTerrain->GetCenterOffset();
    TVec const inside = HullMiddle();
    {
        // Outside: 30 units beyond the bounds' upper x.
        auto const& header = static_cast<SpaceObjectTerrain const&>(*m_ShipTerrain).GetHeader();
        LOCK lock(*m_Vehicle->GetMutex());
        Vehicle::SetPosition(m_Vehicle,
                             m_Hull + TPosition(TVec(double(header.BoundingBoxMax.x) / 2 + 30, inside.y, inside.z) - c));
    }
    ReportStill(Universe::GetTime());
    EXPECT_EQ(m_Vehicle->m_LocationKind, Vehicle::LOCATION_SPACE);
    EXPECT_FALSE(m_Pilot.Player->m_Position->m_Terrain);
    ASSERT_EQ(m_Pilot.Player->m_CachedTerrains.size(), 1u);
    EXPECT_EQ(m_Pilot.Player->m_CachedTerrains[0], m_ShipTerrain);

    {
        LOCK lock(*m_Vehicle->GetMutex());
        Vehicle::SetPosition(m_Vehicle, m_Hull + TPosition(inside - c));
        m_Vehicle->m_Velocity = VECTOR3<float, float, float>();
    }
    ReportStill(Universe::GetTime());
    Player_t::Position_t const& record = *m_Pilot.Player->m_Position;
    EXPECT_EQ(m_Vehicle->m_LocationKind, Vehicle::LOCATION_TERRAIN);
    EXPECT_EQ(m_Vehicle->GetTerrain(), m_ShipTerrain);
    TVec const landed = m_Vehicle->m_TerrainPosition;
    EXPECT_NEAR(landed.x, inside.x, 1e-6);
    EXPECT_NEAR(landed.y, inside.y, 1e-6);
    EXPECT_NEAR(landed.z, inside.z, 1e-6);
    EXPECT_EQ(record.m_Terrain, m_ShipTerrain);
    EXPECT_EQ(record.m_Ship, m_Ship);
    EXPECT_EQ(record.m_PlaceKind, 1);
    EXPECT_EQ(record.m_ChunkPosition, (VECTOR2<long, long>(-1, -1)));
    EXPECT_EQ(TerrainAddress_t(record.m_ObjectAddress.first, record.m_ObjectAddress.second), m_Ship->GetID());
}

// From space the cached terrains are looked up around the craft's own sector (a ship's terrain
// wherever the ship is), and the set keeps at most the newest eight.
TEST_F(ShipBoardingTest, CachedTerrainsFromSpaceFollowTheCraftsSectorAndAreCapped)
{
    ASSERT_NE(m_Planet, nullptr) << "the home sector holds a planet";
    SharedPointer<Terrain> planetTerrain;
    {
        std::optional<guaranteed_execution> use;
        planetTerrain = m_Planet->GetTerrain(use);
    }
    ASSERT_TRUE(planetTerrain);
    TerrainAddress_t const planet = m_Planet->GetID();
    struct Case_t
    {
        VECTOR3<long, long, long> craftSector;
        bool planetFound;
    };
    for (Case_t const c : {Case_t{{0, 0, 0}, true}, Case_t{{1, -1, 1}, true}, Case_t{{5, 0, 0}, false}})
    {
        SCOPED_TRACE(testing::Message() << c.craftSector.x << " " << c.craftSector.y << " " << c.craftSector.z);
        {
            // Orbiting an object of that sector (the object need not exist for the lookup).
            LOCK lock(*m_Vehicle->GetMutex());
            Vehicle::SetPosition(m_Vehicle, TPosition(TVec(1, 2, 3)), c.craftSector, 0);
        }
        Player_t::ClearCachedTerrains(m_Pilot.Player, SharedPointer<Terrain>());
        EXPECT_EQ(Player_t::AddCachedTerrain(m_Pilot.Player, planet.x, planet.z),
                  c.planetFound ? planetTerrain : SharedPointer<Terrain>());
        EXPECT_EQ(Player_t::AddCachedTerrain(m_Pilot.Player, m_Ship->GetID().x, m_Ship->GetID().z), m_ShipTerrain);
        EXPECT_EQ(m_Pilot.Player->m_CachedTerrains.size(), c.planetFound ? 2u : 1u);
    }
    {
        LOCK lock(*m_Vehicle->GetMutex());
        Vehicle::SetPosition(m_Vehicle, TPosition(TVec(1, 2, 3)), VECTOR3<long, long, long>(0, 0, 0), 0);
    }

    // Nine more ships: the oldest entries make way, eight stay, the newest last.
    Player_t::ClearCachedTerrains(m_Pilot.Player, SharedPointer<Terrain>());
    std::vector<SharedPointer<SpaceShip>> fleet;
    std::vector<SharedPointer<Terrain>> terrains;
    for (unsigned long i = 0; i < 9; ++i)
    {
        fleet.push_back(MakeShared(new SpaceShip(BoardingShipID + 1 + i, BoardingShipType,
                                                 SpaceShip::EOwnerType_Other, m_Hull, TVec(0, 0, 1), TVec(0, 1, 0),
                                                 100.0)));
        ASSERT_TRUE(SpaceShip::Add(fleet.back()));
        std::optional<guaranteed_execution> use;
        terrains.push_back(fleet.back()->GetTerrain(use));
        ASSERT_TRUE(terrains.back());
        EXPECT_EQ(Player_t::AddCachedTerrain(m_Pilot.Player, fleet.back()->GetID().x, fleet.back()->GetID().z),
                  terrains.back());
    }
    ASSERT_EQ(m_Pilot.Player->m_CachedTerrains.size(), Player_t::MaxCachedTerrains);
    EXPECT_EQ(m_Pilot.Player->m_CachedTerrains.front(), terrains[1]);
    EXPECT_EQ(m_Pilot.Player->m_CachedTerrains.back(), terrains[8]);
    // An address already cached is handed back without growing the set.
    EXPECT_EQ(Player_t::AddCachedTerrain(m_Pilot.Player, fleet[4]->GetID().x, fleet[4]->GetID().z), terrains[4]);
    EXPECT_EQ(m_Pilot.Player->m_CachedTerrains.size(), Player_t::MaxCachedTerrains);

    Player_t::ClearCachedTerrains(m_Pilot.Player, SharedPointer<Terrain>());
    for (SharedPointer<SpaceShip> const& ship : fleet)
        SpaceShip::ForceDelete(ship);
}
} // namespace

namespace
{
// A ship in orbit keeps its place relative to the planet, in the planet's frame, as a vehicle
// orbiting the planet does: a vehicle inside its hull there boards it at the matching place.
TEST_F(ShipBoardingTest, AVehicleOrbitingBesideTheShipBoardsItInsideTheHull)
{
    ASSERT_NE(m_Planet, nullptr) << "the home sector holds a planet";
    TPosition const place(TVec(0, m_Planet->GetRadius() + 2 * m_Planet->GetOrbitHeight(), 0));
    Universe::RemoveSpaceShip(SpaceObject::INVALID_ID, m_Hull, m_Ship);
    {
        LOCK lock(*m_Ship->GetDefaultMutex());
        SpaceShip::SetInOrbit(m_Ship, Universe::GetTime(), place, TVec(0, 0, 0), m_Planet->GetID());
    }
    Universe::AddSpaceShip(m_Planet->GetID(), place, m_Ship, SharedPointer<NetworkPacket>());
    TVec const c = m_ShipTerrain->GetCenterOffset();
    TVec const inside = HullMiddle();
    {
        LOCK lock(*m_Vehicle->GetMutex());
        Vehicle::SetPosition(m_Vehicle, place + TPosition(inside - c), m_Planet->GetID().x, m_Planet->GetID().z);
    }
    ReportStill(Universe::GetTime());
    Universe::RemoveSpaceShip(m_Planet->GetID(), place, m_Ship);

    EXPECT_EQ(m_Vehicle->m_LocationKind, Vehicle::LOCATION_TERRAIN);
    EXPECT_EQ(m_Vehicle->GetTerrain(), m_ShipTerrain);
    TVec const landed = m_Vehicle->m_TerrainPosition;
    EXPECT_NEAR(landed.x, inside.x, 1e-6);
    EXPECT_NEAR(landed.y, inside.y, 1e-6);
    EXPECT_NEAR(landed.z, inside.z, 1e-6);
    EXPECT_EQ(m_Pilot.Player->m_Position->m_Ship, m_Ship);
    EXPECT_EQ(m_Pilot.Player->m_Position->m_PlaceKind, 1);
}
} // namespace

namespace
{
// The look-ahead finds a ship parked in orbit where the vehicle orbits too: a fast vehicle
// heading for its hull slows to its near speed, as before a ship in open space.
TEST_F(ShipBoardingTest, AFastVehicleInOrbitSlowsBeforeAParkedShip)
{
    ASSERT_NE(m_Planet, nullptr) << "the home sector holds a planet";
    auto vehicleType = MakeShared(new MovementTest::TestVehicleType());
    vehicleType->m_FlyingSpeed = 50;
    vehicleType->m_SpaceSpeed = 1000;
    m_Vehicle->m_Type = vehicleType;
    TPosition const place(TVec(0, m_Planet->GetRadius() + 2 * m_Planet->GetOrbitHeight(), 0));
    Universe::RemoveSpaceShip(SpaceObject::INVALID_ID, m_Hull, m_Ship);
    {
        LOCK lock(*m_Ship->GetDefaultMutex());
        SpaceShip::SetInOrbit(m_Ship, Universe::GetTime(), place, TVec(0, 0, 0), m_Planet->GetID());
    }
    Universe::AddSpaceShip(m_Planet->GetID(), place, m_Ship, SharedPointer<NetworkPacket>());
    auto const& header = static_cast<SpaceObjectTerrain const&>(*m_ShipTerrain).GetHeader();
    TVec const c = m_ShipTerrain->GetCenterOffset();
    TVec const inside = HullMiddle();
    // 40 units before the hull's near face, heading into it.
    TPosition const start =
        place + TPosition(TVec(inside.x, inside.y, double(header.BoundingBoxMin.z) / 2 - 40) - c);
    {
        LOCK lock(*m_Vehicle->GetMutex());
        Vehicle::SetPosition(m_Vehicle, start, m_Planet->GetID().x, m_Planet->GetID().z);
        m_Vehicle->m_Velocity = VECTOR3<float, float, float>(0, 0, 1000);
    }
    Report(start + TPosition(TVec(0, 0, 15.6)), start + TPosition(TVec(0, 0, 1000)), Universe::GetTime());
    Universe::RemoveSpaceShip(m_Planet->GetID(), place, m_Ship);

    EXPECT_EQ(m_Vehicle->m_LocationKind, Vehicle::LOCATION_AT_ADDRESS);
    EXPECT_LT(TVec(m_Vehicle->m_Position - start).z, 10.0);
    EXPECT_LT(double(m_Vehicle->m_Velocity.z), 100.0);
}
} // namespace
