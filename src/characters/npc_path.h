// The NPC's side of the path search: the payload its searches carry and the queued job that
// runs one search for it.
//
// A job owns copies of everything it uses (callbacks, phases, payload) and strong references to
// the NPC and the terrain, so both live until the job is gone. `DoJob` holds the NPC's mutex
// only around its reads and writes of the route fields: it frees the reserved cell and runs the
// search without it (no chunk lock is ever awaited while an NPC lock is held).
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <utility>

#include "characters/npc.h"
#include "server/jobmanager.h"
#include "terrain/specialterrains.h"

struct NPC_t::GetShortestPathData_t
{
    // Present when the NPC belongs to an encounter whose follower area is tested along the route;
    // the search only carries it to the NPC's callbacks.
    std::optional<TerrainInstance::Encounter_t::CheckFollowerPositionData_t> m_FollowerPosition;
};

// Clock of the path jobs: the search time charged to the NPC is measured with it (tests
// replace it).
struct NpcPathClock
{
    static std::function<TIME()> Now;
};

template <class Key>
class NpcGetShortestPathJob : public QueueJob
{
public:
    static constexpr unsigned short MAX_STEP_UP = 16;
    static constexpr unsigned short MAX_STEP_DOWN = 64;
    // Budget units per millisecond of search and the most one search is charged.
    static constexpr int64_t BUDGET_PER_MS = 10;
    static constexpr int64_t MAX_BUDGET_CHARGE = 5000;

    NpcGetShortestPathJob() = default;
    ~NpcGetShortestPathJob() override;
    void DoJob() override;

    VECTOR3<double, double, double> m_Start{0, 0, 0};
    VECTOR3<double, double, double> m_End{0, 0, 0};
    VECTOR3<double, double, double> m_HalfSize{0, 0, 0};
    std::set<unsigned long> m_Phases;
    Terrain::ShortestPathGoalTest_t<NPC_t::GetShortestPathData_t, Key> m_IsGoal;
    Terrain::ShortestPathStepCost_t<NPC_t::GetShortestPathData_t> m_StepCost;
    SharedPointer<NPC_t> m_NPC;
    SharedPointer<Terrain> m_Terrain;
    unsigned long m_ColumnPhase = ~0ul;
    unsigned long m_MaxExtraCells = 5;
    NPC_t::GetShortestPathData_t m_Data;
    std::remove_const_t<Key> m_NoGoal{};
    short m_FlyHeight = -1;
    double m_PreferredHeight = 0;
};

extern template class NpcGetShortestPathJob<unsigned long>;
extern template class NpcGetShortestPathJob<std::pair<unsigned long, double> const>;
