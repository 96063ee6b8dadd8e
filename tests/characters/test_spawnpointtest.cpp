// Whether a body's box can stand at a place: resting, floating, inside blocks, unloaded ground,
// liquids and named boxes.
#include <gtest/gtest.h>

#include <map>

#include "block_terrain.h"
#include "characters/collision.h"
#include "characters/physics.h"
#include "characters/player.h"
#include "terrain/column_fixture.h"

namespace
{
using StandVec = VECTOR3<double, double, double>;
using StandBlock = VECTOR3<long, long, long>;
constexpr long StandFloorY = 10; // rock below block y 10: the floor's top is at y 5.0
const StandVec StandHalf(0.3, 0.9, 0.3);

class SpawnPointTest : public ColumnTest::World
{
protected:
    void SetUp() override
    {
        ColumnTest::World::SetUp();
        std::map<StandBlock, uint32_t> extra;
        extra[StandBlock(20, StandFloorY, 20)] = Terrain::SOLID | 1; // a block on the floor
        for (long y = StandFloorY; y < StandFloorY + 2; ++y)
            extra[StandBlock(30, y, 30)] = Terrain::LIQUID | (15u << 5) | 1; // water two blocks deep, full
        m_Blocks = MakeShared(new BlockTerrain(extra, StandFloorY));
        m_Blocks->SetSelf(m_Blocks);
    }
    void TearDown() override
    {
        m_Blocks = SharedPointer<BlockTerrain>();
        ColumnTest::World::TearDown();
    }
    Physics::State_t Test(StandVec const& feet, bool create = true)
    {
        return Physics::TestSpawnPoint(m_Blocks.Get(), CollisionAABB{feet + StandVec(0, StandHalf.y, 0), StandHalf},
                                       Terrain::GetSpawnPoint_DefaultLiquidCollisionBoxRadius, StandVec(0, 0, 0),
                                       create, SharedPointer<Player_t>(), TIME(), {}, Terrain::INVALID_INSTANCE_ID);
    }
    SharedPointer<BlockTerrain> m_Blocks;
};

TEST_F(SpawnPointTest, GroundAndRoomByHeightAboveTheFloor)
{
    struct Case
    {
        double lift;
        bool onGround;
    };
    // Touching boxes do not overlap; the lowered box reaches 1/16 down.
    for (Case const c : {Case{0.0, true}, Case{0.06, true}, Case{0.0625, false}, Case{1.0, false}})
    {
        Physics::State_t const state = Test(StandVec(2.25, 5.0 + c.lift, 2.25));
        EXPECT_FALSE(state.startedInsideBlock) << c.lift;
        EXPECT_EQ(state.onGround, c.onGround) << c.lift;
        EXPECT_FALSE(state.inLiquid) << c.lift;
    }
}

TEST_F(SpawnPointTest, InsideABlockTellsNothingElse)
{
    Physics::State_t const inside = Test(StandVec(10.25, 5.0, 10.25)); // overlaps the block at (20, 10, 20)
    EXPECT_TRUE(inside.startedInsideBlock);
    EXPECT_FALSE(inside.onGround);
    // Standing in the water on the floor: on ground and in liquid.
    Physics::State_t const wet = Test(StandVec(15.25, 5.0, 15.25));
    EXPECT_FALSE(wet.startedInsideBlock);
    EXPECT_TRUE(wet.onGround);
    EXPECT_TRUE(wet.inLiquid);
}

TEST_F(SpawnPointTest, UnloadedGroundCountsAsSolid)
{
    // Far from every loaded column, without creating: the cells count as full blocks.
    Physics::State_t const state = Test(StandVec(5000.25, 5.0, 5000.25), false);
    EXPECT_TRUE(state.startedInsideBlock);
    EXPECT_FALSE(state.onGround);
}

TEST(SpawnPointJudge, NamedBoxesNeitherBlockNorCarry)
{
    CollisionAABB const body{StandVec(0, 0.9, 0), StandHalf};
    CollisionAABB const probe{StandVec(0, 0.9, 0), Terrain::GetSpawnPoint_DefaultLiquidCollisionBoxRadius};
    CollisionBox_t ladder;
    ladder.box = CollisionAABB{StandVec(0, 0.5, 0), StandVec(0.5, 1, 0.5)}; // around the body
    ladder.name = "Ladder";
    CollisionBox_t air = ladder;
    air.box = CollisionAABB{StandVec(0, -0.25, 0), StandVec(0.5, 0.25, 0.5)}; // under the feet
    air.name = "BreathableAir";
    Physics::State_t const named = Physics::JudgeSpawnPoint(body, {ladder, air}, {}, probe);
    EXPECT_FALSE(named.startedInsideBlock);
    EXPECT_FALSE(named.onGround);
    CollisionBox_t floor = air;
    floor.name.clear();
    Physics::State_t const solid = Physics::JudgeSpawnPoint(body, {ladder, floor}, {}, probe);
    EXPECT_FALSE(solid.startedInsideBlock);
    EXPECT_TRUE(solid.onGround);
}
} // namespace
