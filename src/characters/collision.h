// Geometric primitives (boxes, spheres, rays) and their tests, the per-cell collision boxes of blocks
// and models, and the ray walk through a terrain's blocks.
//
// Contract for callers:
// - `Collision` is a group of static functions without state: every test may run on any thread at
//   once and allocates nothing. The block collision-box functions run inside the chunk locks of
//   the block walk that calls them; with a player given they read its quest state (its own lock).
// - World geometry: y is up; a block is 0.5 world units wide, the block of a position is
//   floor(2 x position) and block b spans [0.5 b, 0.5 b + 0.5) on each axis.
// - `TerrainTest` with the keep-lock flag leaves the shared block lock of the last column it read in
//   the repeat record; destroying or reusing the record releases it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/crossplatform.h"
#include "common/math.h"
#include "terrain/terrain.h"
#include "terrain/terrainmodelposition.h"

class Player_t;
class ItemBlock;

struct CollisionAABB
{
    VECTOR3<double, double, double> center;
    VECTOR3<double, double, double> halfWidths;
};

struct CollisionSphere
{
    VECTOR3<double, double, double> center;
    double radius = 0;
};

// Whoever builds a ray fills all four fields (see `Make`); the tests read `sign` and
// `inverseDirection` and never recompute them. Ray parameters are in units of `direction`.
template <class T>
struct CollisionRay
{
    VECTOR3<int32_t, int32_t, int32_t> sign;
    VECTOR3<T, T, T> origin;
    VECTOR3<T, T, T> direction;
    VECTOR3<T, T, T> inverseDirection;

    static CollisionRay Make(VECTOR3<T, T, T> const& origin, VECTOR3<T, T, T> const& direction)
    {
        CollisionRay ray;
        ray.origin = origin;
        ray.direction = direction;
        ray.inverseDirection = VECTOR3<T, T, T>(T(1) / direction.x, T(1) / direction.y, T(1) / direction.z);
        ray.sign = VECTOR3<int32_t, int32_t, int32_t>(direction.x < T(0) ? 1 : 0, direction.y < T(0) ? 1 : 0,
                                                      direction.z < T(0) ? 1 : 0);
        return ray;
    }
};

// The box record of the movement of non-player bodies: the box, the ground type a body on it takes,
// the sort key of the movement, the name ("" solid, "Ladder", "BreathableAir", other names are
// ignored by movement), the model the box belongs to (a block: its position with layer ~0) and the
// cell's block value.
struct CollisionBox_t
{
    CollisionAABB box;
    uint64_t groundType = 0;
    double distance = 0;
    std::string name;
    TerrainModelPosition_t modelPosition;
    Terrain::BlockDataType block;
};

// The players' box record: also the quest information of the model that produced the box.
struct PlayerCollisionBox_t : CollisionBox_t
{
    TerrainQuestSpawnInfo::NpcQuestInfoMap_t questSpawnInfo;
};

// A liquid volume: its box, the liquid's ground type and its block value (low five bits: type).
struct LiquidCollisionBox_t
{
    CollisionAABB box;
    uint64_t groundType = 0;
    Terrain::BlockDataType block;
};

// The callback that appends the collision boxes of one cell.
template <class T>
using BlockCollisionBoxFunction_t =
    std::function<void(Terrain const*, VECTOR3<long, long, long> const&, Terrain::BlockDataType const&,
                       Terrain::ModelInfo_t const*, SharedPointer<Player_t> const&, TIME, std::vector<T>&)>;

class Collision
{
public:
    using BlockPosition_t = VECTOR3<long, long, long>;

    // Kept by a caller over a series of ray tests: the shared block lock of one column.
    struct TerrainTestRepeat_t
    {
        std::unique_ptr<Lockable> lock;
        long chunkX = -1;
        long chunkZ = -1;
    };

    // Positive-volume overlap (touching boxes do not overlap).
    static bool Test(CollisionAABB const& a, CollisionAABB const& b);
    // The closed box contains the point.
    static bool Test(VECTOR3<double, double, double> const& point, CollisionAABB const& box);
    // The sphere reaches into the box (touching does not count).
    static bool Test(CollisionAABB const& box, CollisionSphere const& sphere);
    // First crossing of the sphere's surface within [tMin, tMax]; `hit` is written only on a hit.
    static bool Test(CollisionSphere const& sphere, CollisionRay<double> const& ray, double tMin, double tMax,
                     double& hit);
    // Slab test. `entry` and `side` (1 x, 2 y, 4 z) are written as the walk of the slabs goes, also
    // when the final range check fails. Instantiated for double.
    template <class T>
    static bool Test(CollisionAABB const& box, CollisionRay<T> const& ray, double tMin, double tMax, double& entry,
                     unsigned char& side);
    // The ray as a cylinder of `radius`; a zero direction never hits.
    static bool Test(CollisionAABB const& box, CollisionRay<double> const& ray, double tMin, double tMax,
                     double radius, double& entry, unsigned char& side);
    // Per axis, +1 / -1 when a box of b's half-widths centred at p is clear of a on that side.
    static VECTOR3<double, double, double> GetCollisionDirections(CollisionAABB const& a, CollisionAABB const& b,
                                                                  VECTOR3<double, double, double> p);

    // ---- Block collision boxes (one cell each; they only append) --------------------------------
    static void DefaultBlockCollisionBoxFunction(Terrain const* terrain, BlockPosition_t const& block,
                                                 Terrain::BlockDataType const& value,
                                                 Terrain::ModelInfo_t const* model,
                                                 SharedPointer<Player_t> const& player, TIME time,
                                                 std::vector<PlayerCollisionBox_t>& output);
    static void DefaultBlockCollisionBoxFunctionEx(Terrain const* terrain, BlockPosition_t const& block,
                                                   Terrain::BlockDataType const& value,
                                                   Terrain::ModelInfo_t const* model,
                                                   SharedPointer<Player_t> const& player, TIME time,
                                                   std::unordered_set<ItemBlock const*> const* ignored,
                                                   std::vector<PlayerCollisionBox_t>& output);
    static void DefaultBlockCollisionBoxFunctionNPC(Terrain const* terrain, BlockPosition_t const& block,
                                                    Terrain::BlockDataType const& value,
                                                    Terrain::ModelInfo_t const* model,
                                                    SharedPointer<Player_t> const& player, TIME time,
                                                    std::vector<CollisionBox_t>& output);
    static void DefaultBlockCollisionBoxFunctionTerrainTest(Terrain const* terrain, BlockPosition_t const& block,
                                                            Terrain::BlockDataType const& value,
                                                            Terrain::ModelInfo_t const* model,
                                                            SharedPointer<Player_t> const& player, TIME time,
                                                            std::vector<CollisionAABB>& output);
    static void SelectBlockCollisionBoxFunction(Terrain const* terrain, BlockPosition_t const& block,
                                                Terrain::BlockDataType const& value,
                                                Terrain::ModelInfo_t const* model,
                                                SharedPointer<Player_t> const& player, TIME time,
                                                std::vector<PlayerCollisionBox_t>& output);
    static void LiquidBlockCollisionBoxFunction(Terrain const* terrain, BlockPosition_t const& block,
                                                Terrain::BlockDataType const& value,
                                                Terrain::ModelInfo_t const* model,
                                                SharedPointer<Player_t> const& player, TIME time,
                                                std::vector<LiquidCollisionBox_t>& output);
    static void DeathZoneBlockCollisionBoxFunction(Terrain const* terrain, BlockPosition_t const& block,
                                                   Terrain::BlockDataType const& value,
                                                   Terrain::ModelInfo_t const* model,
                                                   SharedPointer<Player_t> const& player, TIME time,
                                                   std::vector<CollisionAABB>& output);

    // Box shapes of a cell: the whole block, and its lower `level` sixteenths (1..16).
    static CollisionAABB GetBlockBox(BlockPosition_t const& block);
    static CollisionAABB GetLevelBox(BlockPosition_t const& block, unsigned level);

    // The ray parameter where the ray first enters a box of the cells it passes within [tMin, tMax]
    // (raised to 0 when negative); tMax (raised to 0) when nothing is hit. The hit outputs are
    // written only on a hit. Without keepLock the caller holds the locks of the columns crossed.
    static double TerrainTest(Terrain* terrain, CollisionRay<double> const& ray, double tMin, double tMax,
                              BlockCollisionBoxFunction_t<CollisionAABB> const& boxFunction, BlockPosition_t& hitBlock,
                              unsigned char& hitSide, Terrain::BlockDataType& hitValue,
                              SharedPointer<Player_t> const& player, TIME time, std::set<unsigned long> const& phases,
                              uint64_t instanceId, bool keepLock, TerrainTestRepeat_t& repeat);
};
