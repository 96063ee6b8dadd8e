// The job system with real workers and tick managers: order, delays, waiting rules and
// failures.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "characters/player.h"
#include "server/jobmanager.h"
#include "server/system.h"
#include "server/tick.h"
#include "terrain/terrainobjectgenerator.h"

namespace
{
constexpr unsigned int kWaitMs = 20000; // bound only; waits end when the job is done

class JobSystem : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        System::ForceShutdown = false;
        System::TickManagers[System::TickEvent::Fast] = new TickManager(5, 0, nullptr);
        System::TickManagers[System::TickEvent::Slow] = new TickManager(100, 0, nullptr);
        JobManager::StartWorkers(2, SharedPointer<TerrainObjectGenerator>());
    }
    static void TearDownTestSuite()
    {
        System::ForceShutdown = true;
        JobManager::JoinWorkers();
        for (auto type : {System::TickEvent::Fast, System::TickEvent::Slow})
            delete System::TickManagers[type].exchange(nullptr);
        System::ForceShutdown = false;
    }
};

SharedPointer<QueueJob> Lambda(std::function<void()> f)
{
    return MakeShared<QueueJob>(new QueueJobLambda(std::move(f)));
}

void WaitDone(SharedPointer<QueueJob> const& job)
{
    // The test thread counts as queue 0, so it may wait for jobs of queues 1 to 5 only.
    TIME const start = GetHighPrecisionTime();
    while (job->GetRunBalance() != 0)
    {
        ASSERT_LT((GetHighPrecisionTime() - start).GetTimeInMs(), kWaitMs);
        Sleep(1);
    }
}
} // namespace

TEST_F(JobSystem, WorkersStartedPerQueue)
{
    EXPECT_EQ(JobManager::GetWorkerCount(), 12u);
}

TEST_F(JobSystem, SameJobQueuedTwiceRunsTwiceAndKeepsItsQueue)
{
    Event_t gate(false, true);
    std::atomic<int> runs{0};
    auto job = Lambda([&] {
        gate.Wait(kWaitMs);
        runs++;
    });
    JobManager::AddNewJob(QUEUE_PRIORITY_2, job);
    JobManager::AddNewJob(QUEUE_PRIORITY_1, job); // keeps queue 2
    EXPECT_EQ(job->GetPriority(), QUEUE_PRIORITY_2);
    EXPECT_EQ(job->IsDone(0), 0u);
    gate.SetSignaled();
    EXPECT_EQ(job->IsDone(INFINITE), 1u);
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(job->GetWaitingRuns(), 0);
}

TEST_F(JobSystem, BurstsLeaveNoJobQueuedOrCountedAsRunning)
{
    // Workers take the next job of their queue themselves after a run; that path must count
    // runs as the woken path does, or a queue would stop at its concurrency limit for good.
    std::atomic<int> done{0};
    std::vector<SharedPointer<QueueJob>> jobs;
    for (int round = 0; round < 3; ++round)
    {
        for (int i = 0; i < 300; ++i)
        {
            jobs.push_back(Lambda([&done] { ++done; }));
            JobManager::AddNewJob(i % 2 ? QUEUE_PRIORITY_2 : QUEUE_PRIORITY_1, jobs.back());
        }
        for (auto const& job : jobs)
            WaitDone(job);
    }
    EXPECT_EQ(done, 900);
    for (uint32_t q = 0; q < QUEUE_COUNT; ++q)
    {
        EXPECT_EQ(JobManager::GetQueuedCount(static_cast<EQueuePriority>(q)), 0u);
        // The bookkeeping after the last run may trail its completion by a moment.
        TIME const start = GetHighPrecisionTime();
        while (JobManager::RunningJobCounts[q].load() != 0 && (GetHighPrecisionTime() - start).GetTimeInMs() < kWaitMs)
            Sleep(1);
        EXPECT_EQ(JobManager::RunningJobCounts[q].load(), 0u) << "queue " << q;
    }
}

TEST_F(JobSystem, PlayerJobsRunOneAtATimeInOrder)
{
    auto player = MakeShared(new Player_t());
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<int> inFlight{0}, maxInFlight{0};
    constexpr int kJobs = 200;
    std::vector<SharedPointer<QueueJob>> jobs;
    for (int i = 0; i < kJobs; ++i)
    {
        // Priorities differ on purpose: a player's jobs all go through its own queue.
        auto job = MakeShared<QueueJob>(new PlayerJobLambda(player, [&, i](SharedPointer<Player_t> const&) {
            int const now = ++inFlight;
            int seen = maxInFlight.load();
            while (now > seen && !maxInFlight.compare_exchange_weak(seen, now))
            {
            }
            {
                std::lock_guard<std::mutex> lock(mutex);
                order.push_back(i);
            }
            --inFlight;
        }));
        jobs.push_back(job);
        JobManager::AddNewJob(static_cast<EQueuePriority>(1 + i % 5), job);
    }
    for (auto const& job : jobs)
        WaitDone(job);
    std::vector<int> expected(kJobs);
    for (int i = 0; i < kJobs; ++i)
        expected[i] = i;
    EXPECT_EQ(order, expected);
    EXPECT_EQ(maxInFlight, 1);
}

TEST_F(JobSystem, DelaysRunThroughTheTickManagers)
{
    for (unsigned int delay : {20u, 499u, 500u, 700u})
    {
        TIME const queued = GetHighPrecisionTime();
        std::atomic<int64_t> ranAfterMs{-1};
        auto job = Lambda([&] { ranAfterMs = (GetHighPrecisionTime() - queued).GetTimeInMs(); });
        JobManager::AddNewJob(QUEUE_PRIORITY_1, job, delay);
        // Outstanding from the call on, through the delay.
        EXPECT_EQ(job->GetRunBalance(), -1);
        EXPECT_EQ(job->IsDone(0), 0u);
        EXPECT_EQ(job->IsDone(INFINITE), 1u);
        // Events are bucketed by tick, so a run may come up to one tick of its manager (and a part of a
        // millisecond) early.
        int64_t const tick = (delay >= 500 ? 100 : 5) + 1;
        EXPECT_GE(ranAfterMs.load(), static_cast<int64_t>(delay) - tick) << delay;
    }
}

TEST_F(JobSystem, WaitingOnlyForHigherQueues)
{
    std::atomic<uint32_t> onHigher{99}, onSame{99}, onLower{99};
    std::atomic<int> higherRuns{0}, sameRuns{0};
    Event_t outerDone(false, true);
    auto outer = Lambda([&] {
        // Runs on a queue-2 worker.
        auto higher = Lambda([&] { higherRuns++; });
        JobManager::AddNewJob(QUEUE_PRIORITY_4, higher);
        onHigher = higher->IsDone(INFINITE);

        // Held until the answer is in, so that the other queue-2 worker cannot finish it first.
        Event_t gate(false, true);
        auto same = Lambda([&] {
            gate.Wait(kWaitMs);
            sameRuns++;
        });
        JobManager::AddNewJob(QUEUE_PRIORITY_2, same);
        onSame = same->IsDone(INFINITE);
        gate.SetSignaled();
        QueueJob::FinishAbortedTasks(same);

        Event_t lowerGate(false, true);
        auto lower = Lambda([&] { lowerGate.Wait(kWaitMs); });
        JobManager::AddNewJob(QUEUE_PRIORITY_0, lower);
        onLower = lower->IsDone(INFINITE);
        lowerGate.SetSignaled();
        QueueJob::FinishAbortedTasks(lower);
        outerDone.SetSignaled();
    });
    JobManager::AddNewJob(QUEUE_PRIORITY_2, outer);
    ASSERT_EQ(outerDone.Wait(kWaitMs), 1);
    EXPECT_EQ(onHigher, 1u);
    EXPECT_EQ(higherRuns, 1);
    EXPECT_EQ(onSame, 2u);
    EXPECT_EQ(sameRuns, 1); // run exactly once, by whoever claimed it
    EXPECT_EQ(onLower, 2u);

    // The test thread is not a worker and counts as queue 0.
    auto zero = Lambda([] {});
    JobManager::AddNewJob(QUEUE_PRIORITY_0, zero);
    uint32_t const result = zero->IsDone(INFINITE);
    EXPECT_TRUE(result == 2u || result == 1u);
    QueueJob::FinishAbortedTasks(zero);
    EXPECT_EQ(zero->GetRunBalance(), 0);
}

TEST_F(JobSystem, BusyQueueDoesNotStarveTheQueueItsJobsWaitFor)
{
    // Fewer workers per queue (2) than the concurrency limit: both queue-2 workers wait for a
    // queue-4 job while more queue-2 jobs are queued. The wake-ups must reach queue 4.
    uint32_t const threads = System::MaxNumThreadsToUse.exchange(8);
    std::atomic<int> waitedFor{0};
    std::vector<SharedPointer<QueueJob>> outers;
    for (int i = 0; i < 6; ++i)
    {
        outers.push_back(Lambda([&] {
            auto inner = Lambda([&] { waitedFor++; });
            JobManager::AddNewJob(QUEUE_PRIORITY_4, inner);
            if (inner->IsDone(INFINITE) == 2)
                QueueJob::FinishAbortedTasks(inner);
        }));
        JobManager::AddNewJob(QUEUE_PRIORITY_2, outers.back());
    }
    for (SharedPointer<QueueJob> const& job : outers)
        WaitDone(job);
    EXPECT_EQ(waitedFor, 6);
    System::MaxNumThreadsToUse = threads;
}

TEST_F(JobSystem, ThrowingJobsLeaveWorkersAndPlayerQueuesRunning)
{
    for (int round = 0; round < 20; ++round) // more failures than workers on the queue
        JobManager::AddNewJob(QUEUE_PRIORITY_3, Lambda([] { throw std::runtime_error("planned failure"); }));
    auto after = Lambda([] {});
    JobManager::AddNewJob(QUEUE_PRIORITY_3, after);
    EXPECT_EQ(after->IsDone(INFINITE), 1u);

    auto player = MakeShared(new Player_t());
    auto failing = MakeShared<QueueJob>(
        new PlayerJobLambda(player, [](SharedPointer<Player_t> const&) { throw 42; }));
    std::atomic<bool> ran{false};
    auto next = MakeShared<QueueJob>(new PlayerJobLambda(player, [&](SharedPointer<Player_t> const&) { ran = true; }));
    JobManager::AddNewJob(QUEUE_PRIORITY_1, failing);
    WaitDone(failing);
    JobManager::AddNewJob(QUEUE_PRIORITY_1, next);
    WaitDone(next);
    EXPECT_TRUE(ran);
}

TEST(JobManagerScan, LowerQueuesAreWokenFirst)
{
    // No workers here: the scan is observed directly.
    auto a = Lambda([] {});
    auto b = Lambda([] {});
    EXPECT_EQ(JobManager::GetNextSignalIndex(), 0xFFFFFFFFu);
    {
        LOCK lock(JobManager::QueueMutex, INFINITE);
        JobManager::JobQueues[3].push_back(a);
        JobManager::JobQueues[0].push_back(b);
    }
    EXPECT_EQ(JobManager::GetNextSignalIndex(), 0u);
    {
        LOCK lock(JobManager::QueueMutex, INFINITE);
        JobManager::JobQueues[0].clear();
    }
    EXPECT_EQ(JobManager::GetNextSignalIndex(), 3u);
    {
        LOCK lock(JobManager::QueueMutex, INFINITE);
        JobManager::JobQueues[3].clear();
    }
    // Clear the wake-ups the direct pushes did not set but a worker-less run may leave.
    for (auto& event : JobManager::QueueEvents)
        event.Reset();
}
