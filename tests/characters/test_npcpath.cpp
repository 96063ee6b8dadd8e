// The NPC path job on a hand-made terrain with its clock replaced: the route handed over, the
// budget charged for the time spent, the count of empty routes in and out of combat, the reserved
// cell released only when there is one, and no NPC lock held while the search runs.
#include <future>
#include <thread>

#include "../terrain/path_terrain.h"
#include "characters/npc_path.h"

namespace
{
using PVec3 = VECTOR3<double, double, double>;
using PBlock = VECTOR3<long, long, long>;

// The clock answers the given instants in turn.
struct NpcPathClockScript
{
    explicit NpcPathClockScript(std::vector<int64_t> ms)
    {
        auto times = std::make_shared<std::vector<int64_t>>(std::move(ms));
        auto next = std::make_shared<std::size_t>(0);
        NpcPathClock::Now = [times, next] {
            int64_t const ms = (*times)[std::min(*next, times->size() - 1)];
            ++*next;
            return TIME::FromMs(ms);
        };
    }
    ~NpcPathClockScript()
    {
        NpcPathClock::Now = [] { return GetHighPrecisionTime(); };
    }
};

template <class Key>
SharedPointer<NpcGetShortestPathJob<Key>> MakeNpcPathJob(SharedPointer<NPC_t> const& npc,
                                                        SharedPointer<Terrain> const& terrain, PVec3 const& end,
                                                        Key const& goalKey, Key const& noGoal)
{
    auto job = MakeShared(new NpcGetShortestPathJob<Key>());
    job->m_Start = npc->m_Position;
    job->m_End = end;
    job->m_HalfSize = PVec3(0.25, 0.25, 0.25);
    job->m_NPC = npc;
    job->m_Terrain = terrain;
    job->m_ColumnPhase = Terrain::INVALID_INSTANCE_ID;
    job->m_NoGoal = noGoal;
    job->m_PreferredHeight = end.y;
    job->m_IsGoal = [end, goalKey, noGoal](Terrain const*, PVec3&, std::function<bool(bool)>&, PBlock const& block,
                                           VECTOR2<unsigned char, unsigned char> const&,
                                           Terrain::ShortestPathRayCast_t const&, Terrain::PhaseChunkContainer_t*,
                                           NPC_t::GetShortestPathData_t const&, double) {
        return block.x == long(std::floor(end.x * 2)) && block.z == long(std::floor(end.z * 2)) ? goalKey : noGoal;
    };
    return job;
}
} // namespace

TEST(NpcPathJob, HandsOverTheRouteAndChargesTheSearch)
{
    // An island of 30 x 30 blocks, so that a search without a route ends soon.
    auto terrain = MakeShared(new PathTerrain());
    terrain->AddColumns({-64, -64}, {64, 64}, -1);
    for (long x = 0; x < 30; ++x)
        for (long z = 0; z < 30; ++z)
            terrain->SetFloor(x, z, 160);
    PVec3 const start(5.25, 5, 5.25);
    struct
    {
        char const* name;
        int64_t elapsedMs;
        bool reachable, inCombat;
        int32_t budgetAfter;
        uint64_t emptyAfter;
    } const cases[] = {
        {"120 ms", 120, true, false, 10000 - 1200, 0},
        {"800 ms, capped", 800, true, true, 10000 - 5000, 0},
        {"no route in combat", 3, false, true, 10000 - 30, 4},
        {"no route out of combat", 0, false, false, 10000, 0},
    };
    for (auto const& c : cases)
    {
        auto npc = MakeShared(new NPC_t(9301));
        auto opponent = MakeShared(new NPC_t(9302));
        npc->m_Position = start;
        npc->m_PathBudget = 10000;
        npc->m_EmptyRoutesInCombat = 3;
        npc->m_PathRequested = true;
        npc->m_Waypoints = {PVec3(1, 2, 3)};
        if (c.inCombat)
            npc->m_InCombatWith[opponent.Get()].Character = opponent;
        // An unreachable target: a floorless column.
        PVec3 const end = c.reachable ? PVec3(8.25, 5, 5.25) : PVec3(8.25, 5, 9.25);
        terrain->SetIntervals(16, 18, {});
        NpcPathClockScript clock({1000, 1000 + c.elapsedMs});
        auto job = MakeNpcPathJob<unsigned long>(npc, terrain, end, 7ul, 0ul);
        job->m_MaxExtraCells = 0;
        job->DoJob();
        EXPECT_EQ(npc->m_PathBudget, c.budgetAfter) << c.name;
        EXPECT_EQ(npc->m_EmptyRoutesInCombat, c.emptyAfter) << c.name;
        EXPECT_FALSE(npc->m_PathRequested) << c.name;
        EXPECT_EQ(npc->m_Waypoints.empty(), !c.reachable) << c.name;
        if (c.reachable)
        {
            EXPECT_EQ(npc->m_Waypoints.back(), end) << c.name;
        }
        npc->m_InCombatWith.clear();
    }
}

TEST(NpcPathJob, ReleasesTheReservedCellOnlyWhenSetAndSearchesUnlocked)
{
    auto terrain = MakeShared(new PathTerrain());
    terrain->AddColumns({-64, -64}, {64, 64}, 160);
    Terrain::PhaseChunkContainer_t* part = terrain->PartOf(10, 10);
    Terrain::ColumnCell_t const cell(10, 10, 10);
    auto other = MakeShared(new NPC_t(9312));
    NpcPathClockScript clock({0, 1});

    for (bool reserved : {false, true})
    {
        auto npc = MakeShared(new NPC_t(9311));
        npc->m_Position = PVec3(5.25, 5, 5.25);
        ASSERT_TRUE(part->AddOccupied(cell, npc, false));
        if (reserved)
            npc->m_OccupiedCell = PBlock(10, 10, 10);
        using PairKey = std::pair<unsigned long, double> const;
        auto job = MakeNpcPathJob<PairKey>(npc, terrain, PVec3(6.25, 5, 5.25), PairKey(1, 0.5), PairKey(0, 0.0));
        // The goal test runs while another thread can take the NPC's mutex.
        auto goal = job->m_IsGoal;
        bool lockFree = true;
        job->m_IsGoal = [&, goal](Terrain const* t, PVec3& g, std::function<bool(bool)>& a, PBlock const& b,
                                  VECTOR2<unsigned char, unsigned char> const& body,
                                  Terrain::ShortestPathRayCast_t const& ray, Terrain::PhaseChunkContainer_t* p,
                                  NPC_t::GetShortestPathData_t const& d, double l) {
            auto taken = std::async(std::launch::async, [&] {
                SharedMutex* mutex = npc->GetMutex();
                if (mutex->Lock(0) != 0)
                    return false;
                mutex->Unlock();
                return true;
            });
            lockFree = lockFree && taken.get();
            return goal(t, g, a, b, body, ray, p, d, l);
        };
        job->DoJob();
        EXPECT_TRUE(lockFree);
        EXPECT_FALSE(npc->m_Waypoints.empty());
        EXPECT_EQ(npc->m_OccupiedCell, PBlock(-1, -1, -1));
        // The mark stays when the NPC had no reserved cell, and goes with it otherwise.
        EXPECT_EQ(part->CheckOccupied(cell, other.Get()), !reserved) << reserved;
        part->RemoveOccupied(npc.Get());
    }
}
