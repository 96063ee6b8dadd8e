// Collision primitives, the collision boxes of block kinds, the terrain ray test and the movement of
// a player-sized box over a block floor on a real terrain (columns generated through the job system).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "characters/collision.h"
#include "characters/physics.h"
#include "characters/player.h"
#include "block_terrain.h"
#include "terrain/column_fixture.h"

namespace
{
using Vec = VECTOR3<double, double, double>;
using Block = VECTOR3<long, long, long>;
constexpr long FLOOR_Y = 10;              // rock below block y 10: the floor's top is at y 5.0
constexpr double DT = 1.0 / 64;          // a player's step
const Vec HALF(0.3, 0.9, 0.3);           // a player's box
const Vec STANDING(2.1, 5.0 + 0.9, 2.1); // resting on the floor

// Lanes of one column, generated once for all tests (generation is the slow part): a wall in z
// blocks 0..9, a one-block step followed by a higher rise in z 20..29, blocks for rays in z 40..49.
constexpr double WALL_LANE = 0.0, STEP_LANE = 10.0, RAY_LANE = 20.0;
std::map<Block, uint32_t> Lanes()
{
    std::map<Block, uint32_t> blocks;
    for (long z = 0; z < 10; ++z)
        for (long y = FLOOR_Y; y < FLOOR_Y + 6; ++y)
            blocks[Block(8, y, z)] = Terrain::SOLID | 1; // the wall's face at x 4.0
    for (long z = 20; z < 30; ++z)
    {
        for (long x = 8; x < 12; ++x) // one block up from x 4.0: top at 5.5
            blocks[Block(x, FLOOR_Y, z)] = Terrain::SOLID | 1;
        for (long x = 12; x < 14; ++x) // a further rise of 1.0 from x 6.0
            for (long y = FLOOR_Y; y < FLOOR_Y + 3; ++y)
                blocks[Block(x, y, z)] = Terrain::SOLID | 1;
    }
    blocks[Block(6, FLOOR_Y, 40)] = Terrain::SOLID | 1;
    blocks[Block(9, FLOOR_Y, 40)] = Terrain::SOLID | 1;
    blocks[Block(0, FLOOR_Y, 46)] = Terrain::SOLID | 2;
    return blocks;
}

class PhysicsOnBlocks : public ColumnTest::World
{
protected:
    void SetUp() override
    {
        ColumnTest::World::SetUp();
        static SharedPointer<BlockTerrain> const shared = [] {
            auto terrain = MakeShared(new BlockTerrain(Lanes(), FLOOR_Y));
            terrain->SetSelf(terrain);
            return terrain;
        }();
        m_Blocks = shared;
    }
    void TearDown() override
    {
        m_Blocks = SharedPointer<BlockTerrain>();
        ColumnTest::World::TearDown();
    }

    // One player step; `walk` is the requested direction (its length does not matter).
    Vec Step(Vec const& centre, Vec const& walk)
    {
        static Physics::AccelerationAndSpeed_t const speed = [](unsigned long) { return std::make_pair(40.0, 4.0); };
        static BlockCollisionBoxFunction_t<PlayerCollisionBox_t> const boxes =
            &Collision::DefaultBlockCollisionBoxFunction;
        return Physics::Move<PlayerCollisionBox_t>(
            m_Blocks.Get(), CollisionAABB{centre, HALF}, Vec(0.2, 0.4, 0.2), Vec(0, 0, 0), walk, m_Velocity,
            Vec(0, 0, 0), -10.0, m_FallSpeed, DT, m_State, m_MaxFallSpeedChange, false, false, false, -1.0, speed, boxes,
            m_GroundType, true, SharedPointer<Player_t>(), TIME(), m_Phases, Terrain::INVALID_INSTANCE_ID, &m_Quests);
    }
    Vec Walk(Vec centre, Vec const& walk, int steps)
    {
        for (int i = 0; i < steps; ++i)
            centre = Step(centre, walk);
        return centre;
    }

    SharedPointer<BlockTerrain> m_Blocks;
    Vec m_Velocity;
    double m_FallSpeed = 0;
    double m_MaxFallSpeedChange = 0;
    Physics::State_t m_State;
    unsigned long m_GroundType = 0;
    std::set<unsigned long> m_Phases;
    Physics::QuestData_t m_Quests;
};

TEST_F(PhysicsOnBlocks, StandingStaysExactlyInPlace)
{
    m_State.onGround = true;
    Vec const after = Step(STANDING, Vec(0, 0, 0));
    EXPECT_EQ(after, STANDING);
    EXPECT_TRUE(m_State.onGround);
    EXPECT_EQ(m_FallSpeed, 0.0);
    EXPECT_FALSE(m_State.startedInsideBlock);
}

TEST_F(PhysicsOnBlocks, FallingLandsOnTheFloor)
{
    Vec centre = STANDING + Vec(0, 2.0, 0);
    centre = Step(centre, Vec(0, 0, 0));
    EXPECT_LT(centre.y, STANDING.y + 2.0);
    EXPECT_LT(m_FallSpeed, 0.0);
    centre = Walk(centre, Vec(0, 0, 0), 64);
    EXPECT_NEAR(centre.y, STANDING.y, 1.0 / 1024);
    EXPECT_GE(centre.y, STANDING.y);
    EXPECT_TRUE(m_State.onGround);
    EXPECT_EQ(m_FallSpeed, 0.0);
    // A fall of 2 units under 10 units/s^2 hits at about sqrt(40) units per second.
    EXPECT_NEAR(m_MaxFallSpeedChange, std::sqrt(40.0), 0.3);
}

TEST_F(PhysicsOnBlocks, WalkingIntoAWallStopsAtItsFace)
{
    m_State.onGround = true;
    Vec const end = Walk(STANDING + Vec(0, 0, WALL_LANE), Vec(1, 0, 0), 128);
    // The sides of the moving box are 1/2048 inside the body's box.
    EXPECT_NEAR(end.x, 4.0 - HALF.x, 1e-3);
    EXPECT_LE(end.x, 4.0 - HALF.x + 1.0 / 2048);
    EXPECT_NEAR(end.y, STANDING.y, 1.0 / 512);
    EXPECT_EQ(m_Velocity.x, 0.0);
}

TEST_F(PhysicsOnBlocks, WalkingClimbsOneBlockStepButNotTwo)
{
    m_State.onGround = true;
    Vec const end = Walk(STANDING + Vec(0, 0, STEP_LANE), Vec(1, 0, 0), 160);
    // On top of the step (5.5), within the settling resolution, and stopped at the two-block rise.
    EXPECT_NEAR(end.y, 5.5 + HALF.y, 1.0 / 512);
    EXPECT_NEAR(end.x, 6.0 - HALF.x, 1e-3);
}

TEST_F(PhysicsOnBlocks, NonFiniteOrHugeInputMakesNoMove)
{
    double const nan = std::numeric_limits<double>::quiet_NaN();
    double const inf = std::numeric_limits<double>::infinity();
    struct Case
    {
        char const* name;
        Vec velocity;
        Vec walk;
        double fallSpeed;
    } const cases[] = {
        {"NaN velocity", Vec(nan, 0, 0), Vec(0, 0, 0), 0},
        {"infinite movement", Vec(1, 0, 0), Vec(inf, 0, 0), 0},
        {"NaN fall speed", Vec(0, 0, 0), Vec(0, 0, 0), nan},
        {"huge velocity", Vec(1e300, 0, 1e300), Vec(1, 0, 0), 0},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.name);
        m_Velocity = c.velocity;
        m_FallSpeed = c.fallSpeed;
        m_State.onGround = true;
        Vec const after = Step(STANDING, c.walk);
        EXPECT_EQ(after, STANDING);
        EXPECT_EQ(m_Velocity, Vec(0, 0, 0));
        EXPECT_EQ(m_FallSpeed, 0.0);
        // The body moves normally again afterwards.
        EXPECT_GT(Walk(STANDING, Vec(1, 0, 0), 8).x, STANDING.x);
    }
}

TEST_F(PhysicsOnBlocks, LongMoveIsSplitAndStillCollides)
{
    m_State.onGround = true;
    m_Velocity = Vec(300, 0, 0); // about 4.7 units in one step: several pieces
    Vec const after = Step(STANDING + Vec(0, 0, WALL_LANE), Vec(1, 0, 0));
    EXPECT_LE(after.x, 4.0 - HALF.x + 1.0 / 2048);
    EXPECT_EQ(m_Velocity.x, 0.0);
}

// ---- Ray test --------------------------------------------------------------------------------

class RayTest : public PhysicsOnBlocks
{
protected:
    double Cast(Vec const& origin, Vec const& direction, double tMax, bool keepLock = false)
    {
        static BlockCollisionBoxFunction_t<CollisionAABB> const boxes =
            &Collision::DefaultBlockCollisionBoxFunctionTerrainTest;
        return Collision::TerrainTest(m_Blocks.Get(), CollisionRay<double>::Make(origin, direction), 0, tMax, boxes,
                                      m_HitBlock, m_HitSide, m_HitValue, SharedPointer<Player_t>(), TIME(), m_Phases,
                                      Terrain::INVALID_INSTANCE_ID, keepLock, m_Repeat);
    }
    void SetUp() override
    {
        PhysicsOnBlocks::SetUp();
        Load({0, 0}, m_Blocks.Get());
    }
    void TearDown() override
    {
        m_Repeat.lock.reset();
        PhysicsOnBlocks::TearDown();
    }
    Block m_HitBlock{-7, -7, -7};
    unsigned char m_HitSide = 99;
    Terrain::BlockDataType m_HitValue;
    Collision::TerrainTestRepeat_t m_Repeat;
};

TEST_F(RayTest, HitsTheNearestFace)
{
    double const y = 0.5 * FLOOR_Y + 0.3;
    // Along +x: the block at x 6 (face at 3.0) wins over the one at x 9.
    EXPECT_DOUBLE_EQ(Cast(Vec(0.1, y, RAY_LANE + 0.1), Vec(1, 0, 0), 10), 2.9);
    EXPECT_EQ(m_HitBlock, Block(6, FLOOR_Y, 40));
    EXPECT_EQ(m_HitSide, 1);
    EXPECT_EQ(m_HitValue.m_Value, Terrain::SOLID | 1);
    // Along +z onto the block at z 6.
    EXPECT_DOUBLE_EQ(Cast(Vec(0.1, y, RAY_LANE + 0.1), Vec(0, 0, 1), 10), 2.9);
    EXPECT_EQ(m_HitSide, 4);
    EXPECT_EQ(m_HitValue.m_Value, Terrain::SOLID | 2);
    // Down onto the floor's top face.
    EXPECT_DOUBLE_EQ(Cast(Vec(1.1, 7.0, 1.1), Vec(0, -1, 0), 10), 2.0);
    EXPECT_EQ(m_HitBlock, Block(2, FLOOR_Y - 1, 2));
    EXPECT_EQ(m_HitSide, 2);
}

TEST_F(RayTest, MissesLeaveTheOutputsAlone)
{
    double const y = 0.5 * FLOOR_Y + 0.3;
    EXPECT_DOUBLE_EQ(Cast(Vec(0.1, y, RAY_LANE + 0.1), Vec(1, 0, 0), 2.5), 2.5); // ends before the block
    EXPECT_DOUBLE_EQ(Cast(Vec(0.1, y + 5, 0.1), Vec(1, 0, 0.2), 30), 30);
    EXPECT_EQ(m_HitBlock, Block(-7, -7, -7));
    EXPECT_EQ(m_HitSide, 99);
    // A column that is not loaded lets the ray pass.
    EXPECT_DOUBLE_EQ(Cast(Vec(1000.1, 3.0, 0.1), Vec(0, -1, 0), 2), 2);
    // From inside a block: 0 and that block.
    EXPECT_DOUBLE_EQ(Cast(Vec(1.1, 4.0, 1.1), Vec(1, 0, 0), 0), 0);
    EXPECT_EQ(m_HitBlock, Block(2, 8, 2));
}

TEST_F(RayTest, KeepLockHoldsTheLastColumn)
{
    double const y = 0.5 * FLOOR_Y + 0.3;
    EXPECT_DOUBLE_EQ(Cast(Vec(0.1, y, RAY_LANE + 0.1), Vec(1, 0, 0), 10, true), 2.9);
    EXPECT_NE(m_Repeat.lock, nullptr);
    EXPECT_EQ(m_Repeat.chunkX, 0);
    EXPECT_EQ(m_Repeat.chunkZ, 0);
    EXPECT_DOUBLE_EQ(Cast(Vec(0.1, y, RAY_LANE + 0.1), Vec(0, 0, 1), 10, true), 2.9);
    EXPECT_NE(m_Repeat.lock, nullptr);
}

// ---- Primitives and block boxes ---------------------------------------------------------------

CollisionAABB Box(Vec c, double h) { return CollisionAABB{c, Vec(h, h, h)}; }

TEST(Collision, BoxSphereAndRayTests)
{
    EXPECT_FALSE(Collision::Test(Box(Vec(0, 0, 0), 0.25), Box(Vec(0.5, 0, 0), 0.25)));
    EXPECT_TRUE(Collision::Test(Box(Vec(0, 0, 0), 0.25), Box(Vec(0.4999, 0, 0), 0.25)));
    EXPECT_TRUE(Collision::Test(Vec(0.25, 0, 0), Box(Vec(0, 0, 0), 0.25)));
    EXPECT_FALSE(Collision::Test(Box(Vec(0, 0, 0), 0.25), CollisionSphere{Vec(1.25, 0, 0), 1.0}));
    EXPECT_FALSE(Collision::Test(Box(Vec(0, 0, 0), 0.25), CollisionSphere{Vec(0, 0, 0), 0.0}));

    double hit = -1;
    auto const ray = CollisionRay<double>::Make(Vec(0, 0, 0), Vec(1, 0, 0));
    EXPECT_TRUE(Collision::Test(CollisionSphere{Vec(0, 0, 0), 2.0}, ray, 0, 10, hit));
    EXPECT_DOUBLE_EQ(hit, 2.0); // starting inside: the exit
    hit = -1;
    EXPECT_FALSE(Collision::Test(CollisionSphere{Vec(0, 0, 0), 2.0}, ray, 3, 10, hit));
    EXPECT_EQ(hit, -1);
    EXPECT_FALSE(
        Collision::Test(CollisionSphere{Vec(0, 0, 0), 2.0}, CollisionRay<double>::Make(Vec(0, 0, 0), Vec(0, 0, 0)), 0,
                        10, hit));

    double entry = 0;
    unsigned char side = 0;
    EXPECT_TRUE(Collision::Test(Box(Vec(5, 0, 0), 0.5), ray, 0, 10, entry, side));
    EXPECT_EQ(entry, 4.5);
    EXPECT_EQ(side, 1);
    EXPECT_FALSE(Collision::Test(Box(Vec(5, 0, 0), 0.5), ray, 0, 4.5, entry, side)); // near equal to the maximum
    EXPECT_FALSE(Collision::Test(Box(Vec(5, 2, 0), 0.5), ray, 0, 10, entry, side));  // parallel, outside
    EXPECT_TRUE(Collision::Test(Box(Vec(5, 0.5, 0), 0.5), ray, 0, 10, entry, side)); // on the boundary plane
    // Through an x/y edge: y wins; through an x/z edge: x wins.
    EXPECT_TRUE(Collision::Test(Box(Vec(2, 2, 0), 1), CollisionRay<double>::Make(Vec(0, 0, 0), Vec(1, 1, 0)), 0, 10,
                                entry, side));
    EXPECT_EQ(side, 2);
    EXPECT_TRUE(Collision::Test(Box(Vec(2, 0, 2), 1), CollisionRay<double>::Make(Vec(0, 0, 0), Vec(1, 0, 1)), 0, 10,
                                entry, side));
    EXPECT_EQ(side, 1);
    // Zero direction inside the box: a hit at minus infinity through y; the thick form never hits.
    auto const still = CollisionRay<double>::Make(Vec(0, 0, 0), Vec(0, 0, 0));
    EXPECT_TRUE(Collision::Test(Box(Vec(0, 0, 0), 1), still, 0, 10, entry, side));
    EXPECT_EQ(entry, -std::numeric_limits<double>::infinity());
    EXPECT_EQ(side, 2);
    EXPECT_FALSE(Collision::Test(Box(Vec(0, 0, 0), 1), still, 0, 10, 0.5, entry, side));
    // Thick ray of radius 0.5 reaches 0.75 across.
    EXPECT_FALSE(Collision::Test(Box(Vec(5, 0.8, 0), 0.25), ray, 0, 10, 0.5, entry, side));
    EXPECT_TRUE(Collision::Test(Box(Vec(5, 0.7, 0), 0.25), ray, 0, 10, 0.5, entry, side));

    CollisionAABB const a = Box(Vec(0, 0, 0), 0.25), b = Box(Vec(9, 9, 9), 0.25);
    EXPECT_EQ(Collision::GetCollisionDirections(a, b, Vec(0.5, 0, 0)), Vec(1, 0, 0));
    EXPECT_EQ(Collision::GetCollisionDirections(a, b, Vec(0.4, 0, 0)), Vec(0, 0, 0));
    EXPECT_EQ(Collision::GetCollisionDirections(a, b, Vec(0, -0.5, 0)), Vec(0, -1, 0));
}

TEST(Collision, BoxesOfBlockKinds)
{
    FlatTerrain terrain;
    Block const cell(3, 10, -2);
    struct Case
    {
        char const* name;
        uint32_t value;
        int solid;             // boxes for movement (unnamed)
        int rays;              // boxes for rays
        int liquids;           // liquid volumes
        int deathZones;        // death zones
        double solidHalfHeight; // of the first movement box
    } const cases[] = {
        {"solid", Terrain::SOLID | 1, 1, 1, 0, 0, 0.25},
        {"cover level 4", Terrain::COVER | (3u << 5), 1, 1, 0, 0, 0.0625},
        {"cover level 16", Terrain::COVER | (15u << 5), 1, 1, 0, 0, 0.25},
        {"liquid level 8", Terrain::LIQUID | (7u << 5), 0, 0, 1, 0, 0},
        {"liquid as cover", Terrain::LIQUID | (7u << 5) | 0x1200, 1, 1, 0, 0, 0.125},
        {"marker solid", 0xC0000000u, 1, 1, 0, 0, 0.25},
        {"death zone", 0xC0000001u, 0, 0, 0, 1, 0},
        {"air", 0, 0, 0, 0, 0, 0},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<PlayerCollisionBox_t> players;
        std::vector<CollisionBox_t> npcs;
        std::vector<CollisionAABB> rays, zones;
        std::vector<LiquidCollisionBox_t> liquids;
        Terrain::BlockDataType const value(c.value);
        SharedPointer<Player_t> const none;
        Collision::DefaultBlockCollisionBoxFunction(&terrain, cell, value, nullptr, none, TIME(), players);
        Collision::DefaultBlockCollisionBoxFunctionNPC(&terrain, cell, value, nullptr, none, TIME(), npcs);
        Collision::DefaultBlockCollisionBoxFunctionTerrainTest(&terrain, cell, value, nullptr, none, TIME(), rays);
        Collision::LiquidBlockCollisionBoxFunction(&terrain, cell, value, nullptr, none, TIME(), liquids);
        Collision::DeathZoneBlockCollisionBoxFunction(&terrain, cell, value, nullptr, none, TIME(), zones);
        EXPECT_EQ(int(players.size()), c.solid);
        EXPECT_EQ(int(npcs.size()), c.solid);
        EXPECT_EQ(int(rays.size()), c.rays);
        EXPECT_EQ(int(liquids.size()), c.liquids);
        EXPECT_EQ(int(zones.size()), c.deathZones);
        if (c.solid > 0)
        {
            EXPECT_EQ(players[0].box.halfWidths.y, c.solidHalfHeight);
            EXPECT_EQ(players[0].box.center.y - players[0].box.halfWidths.y, 5.0); // bottom of the block
            EXPECT_EQ(players[0].box.center.x, 1.75);
            EXPECT_EQ(players[0].box.center.z, -0.75);
            EXPECT_EQ(players[0].modelPosition, (TerrainModelPosition_t{3, -2, 10, ~0u}));
        }
        if (c.liquids > 0)
        {
            EXPECT_EQ(liquids[0].box.halfWidths.y, 0.125);
        }
    }

    // Breathable air: one named box for movers, none for rays.
    std::vector<PlayerCollisionBox_t> players;
    std::vector<CollisionAABB> rays;
    Collision::DefaultBlockCollisionBoxFunction(&terrain, cell, Terrain::BlockDataType(0x400), nullptr,
                                                SharedPointer<Player_t>(), TIME(), players);
    Collision::DefaultBlockCollisionBoxFunctionTerrainTest(&terrain, cell, Terrain::BlockDataType(0x400), nullptr,
                                                           SharedPointer<Player_t>(), TIME(), rays);
    ASSERT_EQ(players.size(), 1u);
    EXPECT_EQ(players[0].name, "BreathableAir");
    EXPECT_TRUE(rays.empty());
}

TEST(Collision, ModelCellsCollideByTheirBoxes)
{
    FlatTerrain terrain;
    Block const cell(5, 10, 5);
    Terrain::ModelInfo_t model;
    model.m_Position = TerrainModelPosition_t{4, 4, 10, 0};
    SharedPointer<Player_t> const none;
    std::vector<PlayerCollisionBox_t> players;
    std::vector<CollisionAABB> rays;

    // Collision flag clear: the cell is one full box carrying the model's position.
    Collision::DefaultBlockCollisionBoxFunction(&terrain, cell, Terrain::BlockDataType(Terrain::MODEL_BIT), &model,
                                                none, TIME(), players);
    ASSERT_EQ(players.size(), 1u);
    EXPECT_EQ(players[0].modelPosition, model.m_Position);
    EXPECT_EQ(players[0].box.center, Vec(2.75, 5.25, 2.75));

    // Flag set: the model's own boxes, placed from its origin block; rays skip named ones.
    model.m_Model.m_VariationMarks[0] = 1;
    model.m_Model.m_VariationBoxes[0] = {
        {VECTOR3<float, float, float>(0, 0, 0), VECTOR3<float, float, float>(1, 0.5f, 1), ""},
        {VECTOR3<float, float, float>(0, 0, 0), VECTOR3<float, float, float>(0.5f, 2, 0.5f), "Ladder"}};
    players.clear();
    Collision::DefaultBlockCollisionBoxFunction(&terrain, cell, Terrain::BlockDataType(Terrain::MODEL_BIT), &model,
                                                none, TIME(), players);
    Collision::DefaultBlockCollisionBoxFunctionTerrainTest(&terrain, cell, Terrain::BlockDataType(Terrain::MODEL_BIT),
                                                           &model, none, TIME(), rays);
    ASSERT_EQ(players.size(), 2u);
    EXPECT_EQ(players[0].box.center, Vec(2.5, 5.25, 2.5));
    EXPECT_EQ(players[0].box.halfWidths, Vec(0.5, 0.25, 0.5));
    EXPECT_EQ(players[1].name, "Ladder");
    ASSERT_EQ(rays.size(), 1u);
    // A solid value under a model still gives its own full box only.
    players.clear();
    Collision::DefaultBlockCollisionBoxFunction(&terrain, cell, Terrain::BlockDataType(Terrain::SOLID | 1), &model,
                                                none, TIME(), players);
    ASSERT_EQ(players.size(), 1u);
    EXPECT_EQ(players[0].modelPosition, (TerrainModelPosition_t{5, 5, 10, ~0u}));
}

TEST(Collision, MotionFormulas)
{
    EXPECT_DOUBLE_EQ(Physics::GetS(-9.81, 2, 10, 0), 10);
    EXPECT_DOUBLE_EQ(Physics::GetS(-10, 0, 0, 1), -5);
    EXPECT_DOUBLE_EQ(Physics::GetV(-10, 3, 0.5), -2);
}
} // namespace
