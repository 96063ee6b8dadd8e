#include "support/deckwalker.h"

#include "characters/collision.h"
#include "characters/player.h"
#include "content/items.h"
#include "server/jobmanager.h"
#include "server/system.h"
#include "terrain/specialterrains.h"
#include "terrain/terrainobjectgenerator.h"
#include "universe/spaceobject.h"

#include <mutex>
#include <utility>

namespace testclient
{
namespace
{
void LoadDeckWalkerItemsOnce()
{
    static std::once_flag once;
    std::call_once(once, [] {
        ItemManager::Initialize1();
        ItemManager::Initialize2();
    });
}
} // namespace

DeckWalker::DeckWalker(std::string const& shipFile, Placement_t const& at)
    : m_Position(at.X, at.Y, at.Z), m_Velocity(at.VelocityX, at.VelocityY, at.VelocityZ),
      m_VerticalSpeed(at.VerticalSpeed), m_CarriedSpeed(at.CarriedSpeed), m_Instance(at.InstanceID)
{
    LoadDeckWalkerItemsOnce();
    m_Table = CharacterBase::GetMaxSpeedAndAccelerationData(SharedPointer<CharacterBase>(), TIME());
    m_Terrain = MakeShared<Terrain>(new SpaceShipTerrain(shipFile, SpaceShip::FIRST_TEMPORARY_ID + 1, false));
    m_Terrain->SetSelf(m_Terrain);
}

DeckWalker::~DeckWalker()
{
    m_Terrain->SetSelf(SharedPointer<Terrain>());
}

DeckWalker::V3 DeckWalker::Step(Movement const& move)
{
    V3 const half(0.21875, 0.9375, 0.21875);
    float carried = m_CarriedSpeed;
    double fallSpeed = m_VerticalSpeed;
    double fallDistance = 0.0;
    unsigned long groundType = 0;
    V3 velocity = m_Velocity.Convert<double>();
    Physics::QuestData_t quests;
    auto const limit = [&](unsigned long kind) {
        std::pair<double, double> const limits =
            CharacterBase::GetMaxAccelerationAndSpeed(kind, RunningSpeed, carried, m_Table);
        if (m_State.onGround || m_State.inLiquid)
            carried = float(limits.second);
        return limits;
    };
    CollisionAABB box;
    box.center = m_Position + V3(0.0, half.y, 0.0);
    box.halfWidths = half;
    V3 const moved = Physics::Move<PlayerCollisionBox_t>(
        m_Terrain.Get(), box, V3(0.2, 0.4, 0.2), V3(), move.Convert<double>(), velocity, V3(),
        -double(m_Terrain->GetGravity()), fallSpeed, 1.0 / 64.0, m_State, fallDistance, false, false, false, -1.0,
        limit, Collision::DefaultBlockCollisionBoxFunction, groundType, true, SharedPointer<Player_t>(), TIME(),
        m_Phases, m_Instance, &quests);
    m_VerticalSpeed = float(fallSpeed);
    m_Position = m_Terrain->PositionToTerrainPosition(moved) - V3(0.0, half.y, 0.0);
    m_State.startedInsideBlock = false;
    m_Velocity = velocity.Convert<float>();
    m_CarriedSpeed = carried;
    return m_Position;
}

void DeckWalker::MoveTo(Placement_t const& at)
{
    m_Position = V3(at.X, at.Y, at.Z);
    m_Velocity = Movement(at.VelocityX, at.VelocityY, at.VelocityZ);
    m_VerticalSpeed = at.VerticalSpeed;
    m_CarriedSpeed = at.CarriedSpeed;
    m_State.onGround = (at.Flags & 1) != 0;
    m_State.inLiquid = (at.Flags & 2) != 0;
}

bool ReportDeckStep(TestClient& client, DeckWalker::V3 const& at, DeckWalker::Movement const& move, uint32_t sequence,
                    double shownX)
{
    return client.Send(9, PositionReportPayload(at.x + shownX, at.y, at.z, move.x, move.y, move.z, 0.0f, sequence, 0,
                                                DeckWalker::RunningSpeed));
}

bool StartDeckWorkers()
{
    System::CanSave = false;
    if (JobManager::GetWorkerCount() != 0)
        return false;
    JobManager::StartWorkers(2, SharedPointer<TerrainObjectGenerator>());
    return true;
}

void StopDeckWorkers()
{
    System::ForceShutdown = true;
    JobManager::JoinWorkers();
    System::ForceShutdown = false;
}
} // namespace testclient
