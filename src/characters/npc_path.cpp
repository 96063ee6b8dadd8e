// The NPC path-search job: frees the reserved cell, searches without the NPC's lock, hands the
// route back under it and charges the time spent to the NPC's path budget.
#include "characters/npc_path.h"

#include <algorithm>

#include "content/items.h"
#include "characters/player.h"

std::function<TIME()> NpcPathClock::Now = [] { return GetHighPrecisionTime(); };

template <class Key>
NpcGetShortestPathJob<Key>::~NpcGetShortestPathJob()
{
    // Release order: payload, terrain, NPC, then the callbacks and phases (members below).
    m_Data.m_FollowerPosition.reset();
    m_Terrain = SharedPointer<Terrain>();
    m_NPC = SharedPointer<NPC_t>();
}

template <class Key>
void NpcGetShortestPathJob<Key>::DoJob()
{
    if (!m_NPC || !m_Terrain)
        return;
    NPC_t& npc = *m_NPC;
    {
        LOCK lock(*npc.GetMutex(), INFINITE);
        if (!(npc.m_OccupiedCell == VECTOR3<long, long, long>(-1, -1, -1)))
        {
            VECTOR3<long, long, long> const cell = npc.m_OccupiedCell;
            uint64_t const layer = npc.m_OccupiedCellColumnPhase;
            std::set<unsigned long> const phases(npc.GetCurrentPhases().begin(), npc.GetCurrentPhases().end());
            npc.m_OccupiedCell = VECTOR3<long, long, long>(-1, -1, -1);
            lock.Unlock();
            m_Terrain->RemoveOccupiedCharacter(cell, &npc, phases, layer);
        }
    }
    TIME const started = NpcPathClock::Now();
    std::list<VECTOR3<double, double, double>> route = m_Terrain->GetShortestPath<NPC_t::GetShortestPathData_t, Key>(
        m_Start, m_End, m_PreferredHeight, m_HalfSize, SharedPointer<Player_t>(), started, m_Phases, m_ColumnPhase,
        std::move(m_Data), m_NoGoal, m_MaxExtraCells, m_IsGoal, m_StepCost, MAX_STEP_UP, MAX_STEP_DOWN, m_FlyHeight,
        Terrain::ShortestPathLiquidFlags_t(&Terrain::GetShortestPathLiquidFlagsDefaultFunction));
    int64_t const elapsed = (NpcPathClock::Now() - started).GetTimeInMs();

    LOCK lock(*npc.GetMutex(), INFINITE);
    npc.m_Waypoints = std::move(route);
    if (npc.m_Waypoints.empty() && npc.IsInCombat())
        ++npc.m_EmptyRoutesInCombat;
    else
        npc.m_EmptyRoutesInCombat = 0;
    npc.m_PathRequested = false;
    int64_t const charge = std::min(BUDGET_PER_MS * std::max<int64_t>(elapsed, 0), MAX_BUDGET_CHARGE);
    npc.m_PathBudget = static_cast<int32_t>(std::max<int64_t>(int64_t(npc.m_PathBudget) - charge, INT32_MIN));
}

template class NpcGetShortestPathJob<unsigned long>;
template class NpcGetShortestPathJob<std::pair<unsigned long, double> const>;
