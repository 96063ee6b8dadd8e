#include "server/teleportoperation.h"

#include <set>
#include <vector>

#include "characters/player.h"
#include "network/network.h"
#include "network/networkpackets_catalogue.h"
#include "server/jobmanager.h"
#include "terrain/terrain.h"
#include "terrain/terrain_jobs.h"
#include "universe/spaceobject.h"

TeleportOperation::TeleportOperation() = default;
TeleportOperation::~TeleportOperation() = default;

TeleportOperation::Target_t TeleportOperation::GetTeleportTarget()
{
    std::set<uint64_t> phases;
    if (m_Player)
    {
        LOCK player(*m_Player->GetDefaultMutex(), INFINITE);
        phases = m_Player->GetCurrentPhases();
    }
    LOCK lock(m_Mutex, INFINITE);
    if (!HasTarget() && m_TargetTerrain)
    {
        TIME const now = GetHighPrecisionTime();
        std::vector<std::pair<VECTOR3<double, double, double>, double>> const noCandidates;
        std::pair<VECTOR3<double, double, double>, double> found;
        if (m_TargetTerrain->GetType() == 1 || m_HeightKnown)
            found = m_TargetTerrain->GetSpawnPoint(
                m_RequestedPosition, double(m_RequestedRotation), 0.0, VECTOR2<double, double>(0, 0),
                POINT_SEARCH_FLAGS, m_Player, now, phases, m_InstanceID, noCandidates, 0,
                VECTOR3<long, long, long>(1, 4, 1), VECTOR3<double, double, double>(0.21875, 0.9375, 0.21875),
                Terrain::GetSpawnPoint_DefaultLiquidCollisionBoxRadius, VECTOR3<double, double, double>(0, 0, 0));
        else
            found = m_TargetTerrain->GetSpawnPoint(VECTOR2<double, double>(m_RequestedPosition.x, m_RequestedPosition.z),
                                                   0.0, VECTOR2<double, double>(0, 0), COLUMN_SEARCH_FLAGS, m_Player,
                                                   now, phases, m_InstanceID, noCandidates);
        m_Target.m_Position = found.first;
        m_Target.m_Rotation = found.second;
    }
    Target_t target = m_Target;
    target.m_Instance = m_InstanceID;
    return target;
}

void TeleportOperation::FinishTeleport(SharedPointer<TeleportOperation> const& operation)
{
    if (!operation || !operation->m_Player || !operation->m_TargetTerrain)
        return;
    TeleportOperation& op = *operation;
    SharedPointer<Player_t> const& player = op.m_Player;
    std::unique_ptr<LOCK> edit(new LOCK(*player->GetDefaultMutex(), INFINITE));

    VECTOR3<double, double, double> destination = op.m_RequestedPosition;
    double facing = double(op.m_RequestedRotation);
    {
        LOCK attempt(op.m_Mutex, 0);
        if (attempt.IsHeld() && op.HasTarget())
        {
            destination = op.m_Target.m_Position;
            facing = op.m_Target.m_Rotation;
        }
    }
    uint64_t const previousInstance = player->GetInstanceID();
    VECTOR3<float, float, float> const rotation(0.0f, float(facing), 0.0f);
    if (previousInstance == op.m_InstanceID)
    {
        Player_t::EnterLoadingScreen(player, false);
        SharedPointer<NetworkPacketPlayerMovement> const movement =
            MakeShared(new NetworkPacketPlayerMovement(NetworkPacketID(player, ~0ul), player, 0));
        movement->m_Terrain = TerrainAddress_t(op.m_TargetTerrain->GetSector(), op.m_TargetTerrain->GetObjectID());
        movement->m_Position = {destination.x, destination.y, destination.z};
        movement->m_Rotation = {rotation.x, rotation.y, rotation.z};
        movement->m_MovementSequence = ++player->m_MovementSequence;
        movement->m_MovementFlags = TELEPORT_MOVEMENT_FLAGS;
        movement->m_InstanceID = op.m_InstanceID;
        NetworkClass::SendPacketToClient(movement, player, ENetworkPriority_0);
    }
    else
    {
        edit.reset();
        Player_t::Move(player, destination, rotation, op.m_InstanceID, true, false);
    }
    JobManager::AddNewJob(QUEUE_PRIORITY_0, MakeShared<QueueJob>(new FinishTeleportationJob(
                                                op.m_TargetTerrain, player, operation, previousInstance)));
}
