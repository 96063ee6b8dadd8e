// Whether an engaged encounter's NPCs can reach its players: one path search per (NPC, player)
// pair, the first route ends the check.
#include <cmath>

#include "characters/collision.h"
#include "characters/npc.h"
#include "characters/player.h"
#include "server/jobmanager.h"
#include "terrain/specialterrains.h"

namespace {
// Any rise or drop: the check asks whether the players can be reached at all.
constexpr unsigned short ReachabilityMaxStep = 4096;

struct ReachabilityGuard_t
{
    std::shared_ptr<std::atomic<uint8_t>> m_Flag;
    ~ReachabilityGuard_t()
    {
        if (m_Flag)
            m_Flag->exchange(0);
    }
};
} // namespace

void TerrainInstance::CheckEncounterReachability(uint64_t instanceId, std::size_t encounterIndex, uint64_t engagement)
{
    SharedPointer<TerrainInstance> const instance = Get(instanceId);
    if (!instance)
        return;
    ReachabilityGuard_t guard;
    std::vector<SharedPointer<NPC_t>> npcs;
    std::vector<SharedPointer<Player_t>> players;
    {
        LOCK stripe(GetMutex(instanceId), INFINITE);
        if (encounterIndex >= instance->m_Encounters.size())
            return;
        EncounterData_t const& encounter = instance->m_Encounters[encounterIndex];
        guard.m_Flag = encounter.m_ReachabilityCheckRunning;
        for (auto const& [id, npc] : encounter.m_NPCs)
            if (SharedPointer<NPC_t> shared = npc.GetShared())
                npcs.push_back(shared);
        for (auto const& [key, player] : encounter.m_Players)
            if (player && player->m_Player)
                players.push_back(player->m_Player);
    }

    bool counted = false;
    for (SharedPointer<NPC_t> const& npc : npcs)
        for (SharedPointer<Player_t> const& player : players)
        {
            MutexBase* mutexes[2] = {npc->GetDefaultMutex(), player->GetEditMutex(Player_t::EPlayerMutex_Edit)};
            MULTILOCK both(mutexes, 2, INFINITE);
            if (npc->IsDead())
                continue;
            if (player->IsDead())
            {
                counted = true;
                continue;
            }
            TIME const now = GetHighPrecisionTime();
            VECTOR3<double, double, double> const half = player->GetHalfWidthsInternal();
            VECTOR3<double, double, double> const target = player->GetPositionDouble();
            VECTOR3<double, double, double> const from = npc->GetPositionDouble();
            std::set<unsigned long> const phases(player->GetCurrentPhases().begin(), player->GetCurrentPhases().end());
            SharedPointer<Terrain> const terrain = npc->GetTerrain();
            both.Unlock();
            counted = true;
            if (!terrain)
                continue;
            VECTOR3<double, double, double> const centre(target.x, target.y + half.y, target.z);
            Terrain::ShortestPathGoalTest_t<bool, bool> const inSight =
                [centre](Terrain const* t, VECTOR3<double, double, double>&, std::function<bool(bool)>&,
                         VECTOR3<long, long, long> const& block, VECTOR2<unsigned char, unsigned char> const&,
                         Terrain::ShortestPathRayCast_t const& rayCast, Terrain::PhaseChunkContainer_t*, bool const&,
                         double) {
                    VECTOR3<double, double, double> const point(double(block.x) * 0.5 + 0.25,
                                                                double(block.y) * 0.5 + 0.125,
                                                                double(block.z) * 0.5 + 0.25);
                    VECTOR3<double, double, double> const d = t->GetVectorBetweenPositions(point, centre);
                    double const distance = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
                    if (distance == 0)
                        return true;
                    VECTOR3<long, long, long> hit;
                    unsigned char face = 0;
                    Terrain::BlockDataType value;
                    return rayCast(CollisionRay<double>::Make(point, d * (1.0 / distance)), 0, distance,
                                   &Collision::DefaultBlockCollisionBoxFunctionTerrainTest, hit, face, value) == distance;
                };
            std::list<VECTOR3<double, double, double>> const route = terrain->GetShortestPath<bool, bool>(
                from, target, target.y, VECTOR3<double, double, double>(0.125, 0.125, 0.125), player, now, phases,
                instanceId, false, false, 0, inSight, {}, ReachabilityMaxStep, ReachabilityMaxStep, -1,
                &TerrainInstance::FollowerPathLiquidFlags);
            if (!route.empty())
                return;
        }
    if (!counted)
        return;
    LOCK stripe(GetMutex(instanceId), INFINITE);
    if (encounterIndex >= instance->m_Encounters.size())
        return;
    EncounterData_t& encounter = instance->m_Encounters[encounterIndex];
    if (encounter.m_Engaged && encounter.m_EngagementCount == engagement)
        encounter.m_Unreachable = true;
}

void TerrainInstance::QueueEncounterReachabilityCheck(uint64_t instanceId, std::size_t encounterIndex,
                                                      EncounterData_t& encounter)
{
    if (encounter.m_ReachabilityCheckRunning->exchange(1) != 0)
        return;
    uint64_t const engagement = encounter.m_EngagementCount;
    JobManager::AddNewJob(QUEUE_PRIORITY_3, MakeShared(new QueueJobLambda([instanceId, encounterIndex, engagement] {
                              CheckEncounterReachability(instanceId, encounterIndex, engagement);
                          })));
}
