// Leaving and entering terrains from space: the ground height a vehicle must clear over a
// planet, where a vehicle is placed (terrain, orbit, open space) and what that does to the space
// lists, the hull test of the look-ahead, the orbit floors and the rough landing point.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "block_terrain.h"
#include "character_fixture.h"
#include "characters/player_space.h"
#include "characters/player_step.h"
#include "characters/vehicles.h"
#include "movement_fixture.h"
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
