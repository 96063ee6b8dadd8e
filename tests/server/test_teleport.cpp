// Teleports: the first move goes to the requested place while the search still runs, the
// completion job to the found place; one search per operation; the search form by terrain kind;
// one movement packet within the same world and one completion job per FinishTeleport.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "characters/character_fixture.h"
#include "server/teleportoperation.h"
#include "terrain/flat_terrain.h"

using namespace CharacterTest;

namespace
{
using Vec = VECTOR3<double, double, double>;
constexpr uint64_t cWorld = Terrain::INVALID_INSTANCE_ID;

// A terrain whose search is recorded and can be held until the test lets it go on.
class SearchTerrain : public FlatTerrain
{
public:
    std::pair<Vec, double> GetSpawnPoint(Vec const& wanted, double facing, double, VECTOR2<double, double> const&,
                                         unsigned short flags, SharedPointer<Player_t> const&, TIME,
                                         std::set<unsigned long> const&, unsigned long, SpawnCandidates_t const&,
                                         unsigned int, VECTOR3<long, long, long> const& extent, Vec const& halfExtents,
                                         Vec const&, Vec const&) override
    {
        EXPECT_EQ(extent, (VECTOR3<long, long, long>(1, 4, 1)));
        EXPECT_EQ(halfExtents, Vec(0.21875, 0.9375, 0.21875));
        Record(flags, wanted);
        return {wanted + Vec(1, 2, 3), facing + 1.0};
    }
    std::pair<Vec, double> GetSpawnPoint(VECTOR2<double, double> const& column, double,
                                         VECTOR2<double, double> const&, unsigned short flags,
                                         SharedPointer<Player_t> const&, TIME, std::set<unsigned long> const&,
                                         unsigned long, SpawnCandidates_t const&) override
    {
        Record(flags, Vec(column.x, 0, column.z));
        return {Vec(column.x, 44, column.z), 0.25};
    }
    uint8_t GetType() const override { return m_Type; }

    // Holds the next searches until Release.
    void Hold() { m_Held = true; }
    void Release()
    {
        {
            std::lock_guard<std::mutex> lock(m_GateMutex);
            m_Held = false;
        }
        m_Gate.notify_all();
    }
    bool WaitForSearch()
    {
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (m_Searches.load() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return m_Searches.load() != 0;
    }

    uint8_t m_Type = 0;
    std::atomic<int> m_Searches{0};
    std::atomic<unsigned> m_Flags{0};
    Vec m_Wanted;

private:
    void Record(unsigned short flags, Vec const& wanted)
    {
        m_Flags = flags;
        m_Wanted = wanted;
        ++m_Searches;
        std::unique_lock<std::mutex> lock(m_GateMutex);
        m_Gate.wait(lock, [this] { return !m_Held; });
    }
    std::mutex m_GateMutex;
    std::condition_variable m_Gate;
    bool m_Held = false;
};

class TeleportTest : public CharacterTestBase
{
protected:
    void SetUp() override
    {
        CharacterTestBase::SetUp();
        m_Terrain = MakeShared(new SearchTerrain());
        m_Terrain->SetSelf(m_Terrain);
        m_Traveller = MakePlayer(941);
        m_Operation = MakeShared(new TeleportOperation());
        m_Operation->m_TargetTerrain = m_Terrain;
        m_Operation->m_Player = m_Traveller.Player;
        m_Operation->m_RequestedPosition = Vec(10, 20, 30);
        m_Operation->m_RequestedRotation = 0.5f;
        m_Operation->m_HeightKnown = true;
    }
    void TearDown() override
    {
        RunQueuedJobs();
        m_Traveller.Player->m_Position->m_Terrain = SharedPointer<Terrain>();
        m_Operation = SharedPointer<TeleportOperation>();
        m_Terrain = SharedPointer<SearchTerrain>();
        CharacterTestBase::TearDown();
    }

    // The movement packets (type 80) the traveller got: (sequence, flags, position x).
    struct Movement_t
    {
        uint32_t sequence;
        uint8_t flags;
        uint32_t priority;
    };
    std::vector<Movement_t> Movements()
    {
        std::vector<Movement_t> found;
        for (Sent_t const& sent : m_Traveller.TakeSent())
            if (sent.Type == 80)
            {
                // Tail of the fixed part: sequence (4), flags (1), velocity (12), instance (8).
                size_t const end = sent.Payload.size();
                found.push_back(Movement_t{LoadBig32(sent.Payload, end - 25), sent.Payload[end - 21], sent.Priority});
            }
        return found;
    }

    SharedPointer<SearchTerrain> m_Terrain;
    TestPlayer m_Traveller;
    SharedPointer<TeleportOperation> m_Operation;
};

TEST_F(TeleportTest, CastEndingBeforeTheSearchGoesToTheRequestedPlaceThenToTheFoundOne)
{
    m_Terrain->Hold();
    std::thread background([&] { m_Operation->GetTeleportTarget(); });
    ASSERT_TRUE(m_Terrain->WaitForSearch());

    uint32_t const sequence = m_Traveller.Player->m_MovementSequence;
    size_t const jobs = JobManager::GetQueuedCount(QUEUE_PRIORITY_0);
    TeleportOperation::FinishTeleport(m_Operation); // does not wait for the running search
    std::vector<Movement_t> const moves = Movements();
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(moves[0].flags, TeleportOperation::TELEPORT_MOVEMENT_FLAGS);
    EXPECT_EQ(moves[0].sequence, sequence + 1);
    EXPECT_EQ(moves[0].priority, 0u);
    EXPECT_EQ(m_Traveller.Player->m_MovementSequence, sequence + 1);
    EXPECT_EQ(JobManager::GetQueuedCount(QUEUE_PRIORITY_0), jobs + 1);

    m_Terrain->Release();
    background.join();
    RunQueuedJobs(); // the completion job places the player on the found spot
    EXPECT_EQ(m_Traveller.Player->m_Position->m_Position, Vec(11, 22, 33));
    EXPECT_FLOAT_EQ(m_Traveller.Player->m_Position->m_Rotation.y, 1.5f);
    EXPECT_EQ(m_Terrain->m_Searches.load(), 1);
}

TEST_F(TeleportTest, CastEndingAfterTheSearchGoesToTheFoundPlace)
{
    TeleportOperation::Target_t const target = m_Operation->GetTeleportTarget();
    EXPECT_EQ(target.m_Position, Vec(11, 22, 33));
    EXPECT_EQ(target.m_Instance, cWorld);
    TeleportOperation::FinishTeleport(m_Operation);
    ASSERT_EQ(Movements().size(), 1u);
    RunQueuedJobs();
    EXPECT_EQ(m_Terrain->m_Searches.load(), 1);
}

TEST_F(TeleportTest, TwoThreadsRunOneSearch)
{
    m_Terrain->Hold();
    TeleportOperation::Target_t a, b;
    std::thread first([&] { a = m_Operation->GetTeleportTarget(); });
    ASSERT_TRUE(m_Terrain->WaitForSearch());
    std::thread second([&] { b = m_Operation->GetTeleportTarget(); });
    m_Terrain->Release();
    first.join();
    second.join();
    EXPECT_EQ(m_Terrain->m_Searches.load(), 1);
    EXPECT_EQ(a.m_Position, b.m_Position);
    EXPECT_EQ(a.m_Rotation, b.m_Rotation);
    EXPECT_EQ(a.m_Rotation, 1.5);
}

TEST_F(TeleportTest, SearchFormFollowsTheTerrainKindAndTheHeight)
{
    struct Case
    {
        uint8_t type;
        bool heightKnown;
        unsigned flags;
        Vec wanted;
    } const cases[] = {
        {0, false, 292, Vec(10, 0, 30)},  // planet, no height: the column at (x, z)
        {1, false, 261, Vec(10, 20, 30)}, // a ship's terrain: around the point
        {0, true, 261, Vec(10, 20, 30)},  // a known height: around the point
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(int(c.type) * 10 + c.heightKnown);
        m_Terrain->m_Type = c.type;
        SharedPointer<TeleportOperation> operation = MakeShared(new TeleportOperation());
        operation->m_TargetTerrain = m_Terrain;
        operation->m_Player = m_Traveller.Player;
        operation->m_RequestedPosition = Vec(10, 20, 30);
        operation->m_HeightKnown = c.heightKnown;
        operation->GetTeleportTarget();
        EXPECT_EQ(m_Terrain->m_Flags.load(), c.flags);
        EXPECT_EQ(m_Terrain->m_Wanted, c.wanted);
    }
}

TEST_F(TeleportTest, LeavingAnInstanceGoesThroughMoveAndQueuesOneCompletionJob)
{
    // The traveller stands on the target terrain in instance 5; the move takes it to the world.
    m_Traveller.Player->m_Position->m_Terrain = SharedPointer<Terrain>(m_Terrain);
    m_Traveller.Player->m_Position->m_InstanceID = 5;
    size_t const jobs = JobManager::GetQueuedCount(QUEUE_PRIORITY_0);
    TeleportOperation::FinishTeleport(m_Operation);
    std::vector<Movement_t> const moves = Movements();
    ASSERT_EQ(moves.size(), 1u); // the move's own packet (a teleport, flag 8), no second one
    EXPECT_EQ(moves[0].flags, 8u);
    EXPECT_EQ(m_Traveller.Player->m_Position->m_InstanceID, cWorld);
    EXPECT_EQ(JobManager::GetQueuedCount(QUEUE_PRIORITY_0), jobs + 1);
    TeleportOperation::FinishTeleport(m_Operation);
    EXPECT_EQ(JobManager::GetQueuedCount(QUEUE_PRIORITY_0), jobs + 2);
    // The move also asked for the columns around the new place; this fixture runs no workers to
    // generate them, so those requests are dropped.
    LOCK lock(JobManager::QueueMutex);
    for (EQueuePriority const priority : {QUEUE_PRIORITY_2, QUEUE_PRIORITY_3, QUEUE_PRIORITY_4})
        JobManager::JobQueues[priority].clear();
}
} // namespace
