// A teleport in progress: the ship on whose terrain the player arrives (or empty), the target
// terrain, the player and the target. FinishTeleport hands the arrival to a job of queue
// priority 0 (FinishTeleportationJob). The members are set before the operation is shared and
// only read afterwards.
#pragma once

#include <cstdint>

#include "common/crossplatform.h"
#include "common/math.h"

class Player_t;
class SpaceShip;
class Terrain;

class TeleportOperation
{
public:
    struct Target_t
    {
        uint64_t m_Instance = ~0ull;
        double m_Rotation = 0;
        VECTOR3<double, double, double> m_Position{0, 0, 0};
    };

    TeleportOperation();
    ~TeleportOperation();
    TeleportOperation(TeleportOperation const&) = delete;
    TeleportOperation& operator=(TeleportOperation const&) = delete;

    SharedPointer<SpaceShip> m_Ship;
    SharedPointer<Terrain> m_TargetTerrain;
    SharedPointer<Player_t> m_Player;
    Target_t m_Target;

    Target_t GetTeleportTarget() const { return m_Target; }
    // Queues the arrival with the player's instance at this moment as the previous instance.
    static void FinishTeleport(SharedPointer<TeleportOperation> const& operation);
};
