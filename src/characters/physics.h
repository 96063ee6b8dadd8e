// Movement of one box through the blocks and models of a terrain for one time step: gravity on a
// separate fall speed, steering toward a requested movement within the limits of the ground,
// per-axis blocking, steps, ledges, ladders, liquids, breathable air and death zones.
//
// Contract for callers:
// - `Physics` is a group of static functions without state; `Move` runs on the caller's thread and
//   takes only the chunk column locks of the block walk (one column at a time, while its cells are
//   read). The caller gives the call exclusive use of the body's velocity, fall speed, state,
//   ground type and `maxFallSpeedChange`, and of `questData`.
// - `Move` always returns a position. Input that is not finite (a velocity, movement, fall speed,
//   time step or gravity), or a move too long to split into sane pieces, makes no move: the body
//   stays where it is with its velocity zeroed.
// - Players move in steps of 1/64 second with `PlayerCollisionBox_t` records; dropped items, NPCs
//   and vehicles in steps of 0.05 seconds with `CollisionBox_t` records.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "characters/collision.h"
#include "characters/physicsstate.h"

class Physics
{
public:
    using Vec = VECTOR3<double, double, double>;
    // quest id -> block position of the model -> objective index -> spawn data.
    using QuestData_t =
        std::map<uint64_t, std::map<VECTOR3<long, long, long>, std::map<uint16_t, TerrainQuestSpawnInfo::NpcQuestInfo_t>>>;
    using AccelerationAndSpeed_t = std::function<std::pair<double, double>(unsigned long)>;

    // The movement state a body keeps between calls.
    using State_t = PhysicsState_t;

    // Position after `time` under constant acceleration, and the velocity then.
    static double GetS(double acceleration, double velocity, double start, double time);
    static double GetV(double acceleration, double velocity, double time);

    // The new centre of `box` after one step. Instantiated for `CollisionBox_t` and
    // `PlayerCollisionBox_t`.
    template <class T>
    static Vec Move(Terrain* terrain, CollisionAABB const& box, Vec const& liquidProbeHalfWidths,
                    Vec const& liquidProbeOffset, Vec const& movement, Vec& velocity, Vec const& baseVelocity,
                    double gravity, double& fallSpeed, double dt, State_t& state, double& maxFallSpeedChange,
                    bool keepOnLedges, bool flying, bool floorOnly, double descentSpeed,
                    AccelerationAndSpeed_t const& getAccelerationAndSpeed,
                    BlockCollisionBoxFunction_t<T> const& blockCollisionBoxFunction, unsigned long& groundType,
                    bool createColumns, SharedPointer<Player_t> const& player, TIME time,
                    std::set<unsigned long> const& phases, unsigned long instanceId, QuestData_t* questData);

    // Whether a body's box can stand at a place: `startedInsideBlock` when it overlaps a solid box
    // (then nothing else is told), `onGround` when the box lowered by 1/16 world unit overlaps one,
    // `inLiquid` when the liquid probe (box centre + offset, probe half-widths) overlaps a liquid.
    // Cells whose column is not available count as full solid blocks; named boxes (ladders,
    // breathable air, ...) neither block nor carry. Takes the column locks of the block walk.
    static State_t TestSpawnPoint(Terrain* terrain, CollisionAABB const& box, Vec const& liquidProbeHalfWidths,
                                  Vec const& liquidProbeOffset, bool createColumns,
                                  SharedPointer<Player_t> const& player, TIME time,
                                  std::set<unsigned long> const& phases, unsigned long instanceId);
    // The verdict of TestSpawnPoint over gathered box records (solid list in walk order).
    static State_t JudgeSpawnPoint(CollisionAABB const& box, std::vector<CollisionBox_t> const& solids,
                                   std::vector<LiquidCollisionBox_t> const& liquids, CollisionAABB const& probe);

    // Writes the Manhattan distance to `centre` into every record and sorts nearest first.
    template <class T>
    static void SortAABBs(std::vector<T*>& records, Vec const& centre);

    // A move is split in halves until every piece is at most this long (world units), at most
    // `MaxSplitDepth` times.
    static constexpr double MaxPieceLength = 1.0;
    static constexpr unsigned MaxSplitDepth = 10;
};

namespace detail
{
// Collects the quest information of a box a player stands on (nothing for other bodies).
void HandleQuestData(Terrain const& terrain, CollisionBox_t const& record, Physics::QuestData_t& questData);
void HandleQuestData(Terrain const& terrain, PlayerCollisionBox_t const& record, Physics::QuestData_t& questData);
} // namespace detail
