#include "server/teleportoperation.h"

#include "characters/player.h"
#include "server/jobmanager.h"
#include "terrain/terrain_jobs.h"
#include "universe/spaceobject.h"

TeleportOperation::TeleportOperation() = default;
TeleportOperation::~TeleportOperation() = default;

void TeleportOperation::FinishTeleport(SharedPointer<TeleportOperation> const& operation)
{
    if (!operation || !operation->m_Player)
        return;
    uint64_t previousInstance;
    {
        LOCK edit(*operation->m_Player->GetEditMutex(Player_t::EPlayerMutex_Edit), INFINITE);
        previousInstance = operation->m_Player->GetInstanceID();
    }
    JobManager::AddNewJob(QUEUE_PRIORITY_0,
                          MakeShared<QueueJob>(new FinishTeleportationJob(operation->m_TargetTerrain,
                                                                          operation->m_Player, operation,
                                                                          previousInstance)));
}
