// A teleport in progress, shared by the request handler, the teleport cast, the background search
// job and the completion job (FinishTeleportationJob, queue priority 0).
//
// Contract for callers:
// - The request fields (ship, target terrain, requested position and facing, height known,
//   instance, player) are set before the operation is shared and only read afterwards.
// - `m_Mutex` guards the found target `m_Target`: invalid (NaN facing) until the first search has
//   run, then fixed for the operation's life. The search runs under `m_Mutex`, so it runs once
//   and concurrent callers of `GetTeleportTarget` receive the same target.
// - Lock order: the player's default lock before `m_Mutex`. `GetTeleportTarget` takes them one
//   after the other; `FinishTeleport` holds the player's lock and only tries `m_Mutex` once, so it
//   never waits for a running search.
#pragma once

#include <cstdint>
#include <limits>

#include "common/crossplatform.h"
#include "common/math.h"
#include "common/mutex.h"

class Player_t;
class SpaceShip;
class Terrain;

class TeleportOperation
{
public:
    struct Target_t
    {
        uint64_t m_Instance = ~0ull;
        double m_Rotation = std::numeric_limits<double>::quiet_NaN();
        VECTOR3<double, double, double> m_Position{std::numeric_limits<double>::quiet_NaN(),
                                                   std::numeric_limits<double>::quiet_NaN(),
                                                   std::numeric_limits<double>::quiet_NaN()};
    };
    // Search flags: the column search from the top, and the search around a known point.
    static constexpr unsigned short COLUMN_SEARCH_FLAGS = 292;
    static constexpr unsigned short POINT_SEARCH_FLAGS = 261;
    // The movement flag of the first move within the same world or instance.
    static constexpr uint8_t TELEPORT_MOVEMENT_FLAGS = 8;

    TeleportOperation();
    ~TeleportOperation();
    TeleportOperation(TeleportOperation const&) = delete;
    TeleportOperation& operator=(TeleportOperation const&) = delete;

    SharedPointer<SpaceShip> m_Ship;
    MUTEX m_Mutex;
    SharedPointer<Terrain> m_TargetTerrain;
    VECTOR3<double, double, double> m_RequestedPosition{0, 0, 0};
    bool m_HeightKnown = false;
    float m_RequestedRotation = 0;
    uint64_t m_InstanceID = ~0ull; // all ones: the terrain's own world
    SharedPointer<Player_t> m_Player;
    Target_t m_Target; // the found target; guarded by m_Mutex

    // The found target (instance, facing, position), searching first when none is stored yet.
    Target_t GetTeleportTarget();
    // Moves the player to the destination now (the found target when it is ready, else the
    // requested place) and queues the completion job that places it on the found target.
    static void FinishTeleport(SharedPointer<TeleportOperation> const& operation);

private:
    bool HasTarget() const { return m_Target.m_Rotation == m_Target.m_Rotation; }
};
