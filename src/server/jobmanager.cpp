#include "server/jobmanager.h"

#include <algorithm>
#include <sched.h>

#include <exception>
#include <string>
#include <typeinfo>
#include <vector>

#include "characters/player.h"
#include "common/logger.h"
#include "scripting/luafunctions_common.h"
#include "server/system.h"
#include "server/tick.h"
#include "terrain/terrainobjectgenerator.h"

std::deque<SharedPointer<QueueJob>> JobManager::JobQueues[QUEUE_COUNT];
Event_t JobManager::QueueEvents[QUEUE_COUNT] = {Event_t(false, false), Event_t(false, false), Event_t(false, false),
                                                Event_t(false, false), Event_t(false, false), Event_t(false, false)};
std::atomic<uint64_t> JobManager::RunningJobCounts[QUEUE_COUNT] = {};
MUTEX JobManager::QueueMutex;

thread_local std::unique_ptr<QueueThreadMemory_t> QueueThreadMemory_t::QueueThreadLocal;

namespace
{
// The worker threads in creation order; touched only by start-up and shutdown.
std::vector<THREAD> QueueThreadHandles;
// Workers started per queue; 0 while none run.
std::atomic<uint32_t> WorkersPerQueue{0};

// Scheduling level of the workers of each queue.
int QueueThreadPriority(uint32_t priority)
{
    switch (priority)
    {
    case 0: return 4;
    case 1:
    case 5: return 2;
    case 2: return 0;
    default: return THREAD_PRIORITY_IDLE;
    }
}

// Jobs queued per queue, kept beside the deques so that a worker that has just finished
// can look for more without taking QueueMutex. A hint only: the deque under the lock is
// the truth (tests may fill or drain the deques directly).
std::atomic<int64_t> QueuedHints[QUEUE_COUNT] = {};

// How long a worker that has just finished a job keeps looking for the next one of its
// queue before it sleeps on the queue's event. Work often comes as the answer to the job
// just run (its producer was woken by it); taking it on a thread that is still running
// saves a wake-up, which on a busy machine can cost a whole scheduler slice. The looking
// thread yields the processor between looks, so a producer woken onto the same processor
// gets to run at once. Only a worker that has just worked looks: an idle server sleeps.
constexpr int64_t PollAfterJobUs = 50;

void LogJobFailure(QueueJob const& job, char const* what)
{
    Logger::Write(Logger::ERROR_LOG, LOGLEVEL_ERROR,
                  std::string("Job ") + typeid(job).name() + " on queue " + std::to_string(job.GetPriority()) +
                      " threw: " + what);
}
} // namespace

// ---------------------------------------------------------------------------------------
// QueueJob
// ---------------------------------------------------------------------------------------

void QueueJob::AddToJobQueue(SharedPointer<QueueJob> const& self)
{
    uint32_t wake;
    uint32_t hint;
    {
        LOCK lock(JobManager::QueueMutex, INFINITE);
        uint32_t const priority = m_Priority.load();
        uint32_t const index = priority < QUEUE_COUNT ? priority : QUEUE_COUNT - 1;
        JobManager::JobQueues[index].push_back(self);
        wake = JobManager::GetNextSignalIndex();
        hint = index;
    }
    // Raised after the release, so that a looking worker does not come for the lock
    // while it is still held.
    QueuedHints[hint].fetch_add(1, std::memory_order_release);
    JobManager::Wake(wake);
}

bool QueueJob::ClaimAndRun(QueueJob& job)
{
    int32_t waiting = job.m_WaitingRuns.load();
    while (waiting > 0)
    {
        if (job.m_WaitingRuns.compare_exchange_weak(waiting, waiting - 1))
        {
            try
            {
                job.DoJob();
            }
            catch (std::exception const& e)
            {
                LogJobFailure(job, e.what());
            }
            catch (...)
            {
                LogJobFailure(job, "an exception of unknown type");
            }
            job.m_RunBalance.fetch_add(1);
            return true;
        }
    }
    return false;
}

uint32_t QueueJob::IsDone(unsigned int timeoutMs) const
{
    if (m_RunBalance.load() == 0)
        return 1;
    if (System::ForceShutdown.load())
        return 2;
    if (QueueThreadMemory_t::Get()->Priority >= m_Priority.load())
        return 2;
    if (timeoutMs == 0)
        return 0;
    TIME const start = GetHighPrecisionTime();
    for (;;)
    {
        Sleep(1);
        if (m_RunBalance.load() == 0)
            return 1;
        if (System::ForceShutdown.load())
            return 2;
        if (timeoutMs != INFINITE && (GetHighPrecisionTime() - start).GetTimeInMs() > static_cast<int64_t>(timeoutMs))
            return 0;
    }
}

void QueueJob::FinishAbortedTasks(SharedPointer<QueueJob> const& job)
{
    if (!job)
        return;
    QueueThreadMemory_t* memory = QueueThreadMemory_t::Get();
    SharedPointer<QueueJob> saved = memory->CurrentJob;
    memory->CurrentJob = job;
    while (job->m_RunBalance.load() != 0)
    {
        if (job->m_WaitingRuns.load() <= 0)
        {
            Sleep(1);
            continue;
        }
        while (ClaimAndRun(*job))
        {
        }
    }
    memory->CurrentJob = saved;
}

PlayerJob::PlayerJob(SharedPointer<Player_t> const& player) : m_Player(player) {}

PlayerJob::~PlayerJob() = default;

PlayerJobLambda::PlayerJobLambda(SharedPointer<Player_t> const& player,
                                 std::function<void(SharedPointer<Player_t> const&)> function)
    : PlayerJob(player), m_Function(std::move(function))
{
}

PlayerJobLambda::~PlayerJobLambda() = default;

void PlayerJobLambda::DoJob()
{
    if (m_Function)
        m_Function(m_Player);
}

CharacterQueueJob::CharacterQueueJob(SharedPointer<Player_t> const& player) : m_Player(player) {}

CharacterQueueJob::~CharacterQueueJob() = default;

void PlayerJob::AddToJobQueue(SharedPointer<QueueJob> const& self)
{
    Player_t::AddJobToQueue(m_Player, self);
}

void CharacterQueueJob::DoJob()
{
    if (m_Player)
        m_Player->ProcessJobQueue();
}

// ---------------------------------------------------------------------------------------
// JobManager
// ---------------------------------------------------------------------------------------

uint32_t JobManager::GetConcurrencyLimit()
{
    uint32_t const limit = (5u * System::MaxNumThreadsToUse.load()) / 4u;
    return limit < 1 ? 1 : limit;
}

void JobManager::Wake(uint32_t index)
{
    // Set after QueueMutex is released: the woken worker's first step is to take it. The
    // events are static, so the wake-up may follow the release of the event's own lock.
    if (index != 0xFFFFFFFFu)
        QueueEvents[index].SetSignaledLongLived();
}

// Capacity in the scan is the concurrency limit, and never more than the queue's workers: a
// queue whose workers are all running has nobody to wake, and choosing it would leave the job of
// a later queue waiting (with fewer workers than the limit, a busy queue 2 whose jobs wait for
// queue 4 would starve queue 4 for good).
uint32_t JobManager::GetNextSignalIndex()
{
    uint32_t const workers = WorkersPerQueue.load();
    uint32_t const limit = workers == 0 ? GetConcurrencyLimit() : std::min(GetConcurrencyLimit(), workers);
    for (uint32_t i = 0; i < QUEUE_COUNT; ++i)
        if (!JobQueues[i].empty() && RunningJobCounts[i].load() < limit)
            return i;
    return 0xFFFFFFFFu;
}

void JobManager::AddNewJob(EQueuePriority priority, SharedPointer<QueueJob> const& job, unsigned int delayMs)
{
    if (!job)
        return;
    EQueuePriority unassigned = QUEUE_PRIORITY_NONE;
    job->m_Priority.compare_exchange_strong(unassigned, priority);
    job->m_RunBalance.fetch_sub(1);
    job->m_WaitingRuns.fetch_add(1);

    if (delayMs == 0)
    {
        job->AddToJobQueue(job);
        return;
    }
    SharedPointer<QueueJob> held = job;
    auto event = MakeShared<::TickEvent>(new TickEventLambda(
        false, delayMs, 1, nullptr, [held](::TickEvent const&) { held->AddToJobQueue(held); }));
    System::AddTickEvent(event, delayMs >= 500 ? System::TickEvent::Slow : System::TickEvent::Fast, nullptr, 0);
}

SharedPointer<QueueJob> JobManager::GetFirst(EQueuePriority priority)
{
    SharedPointer<QueueJob> job;
    if (QueueEvents[priority].Wait(1000) == 0)
        return job;
    uint32_t wake;
    {
        LOCK lock(QueueMutex, INFINITE);
        if (!JobQueues[priority].empty())
        {
            RunningJobCounts[priority].fetch_add(1);
            job = std::move(JobQueues[priority].front());
            JobQueues[priority].pop_front();
            QueuedHints[priority].fetch_sub(1, std::memory_order_relaxed);
        }
        wake = GetNextSignalIndex();
    }
    Wake(wake);
    return job;
}

SharedPointer<QueueJob> JobManager::FinishAndTakeNext(EQueuePriority priority, bool finished)
{
    SharedPointer<QueueJob> job;
    uint32_t wake;
    {
        LOCK lock(QueueMutex, INFINITE);
        if (finished)
            RunningJobCounts[priority].fetch_sub(1);
        if (!JobQueues[priority].empty() && RunningJobCounts[priority].load() < GetConcurrencyLimit())
        {
            RunningJobCounts[priority].fetch_add(1);
            job = std::move(JobQueues[priority].front());
            JobQueues[priority].pop_front();
            QueuedHints[priority].fetch_sub(1, std::memory_order_relaxed);
        }
        wake = GetNextSignalIndex();
    }
    Wake(wake);
    return job;
}

SharedPointer<QueueJob> JobManager::PollAfterJob(EQueuePriority priority)
{
    TIME const until = GetHighPrecisionTime() + TIME::FromUs(PollAfterJobUs);
    for (;;)
    {
        for (int i = 0; i < 8; ++i)
        {
            if (QueuedHints[priority].load(std::memory_order_acquire) > 0)
            {
                if (SharedPointer<QueueJob> job = FinishAndTakeNext(priority, false))
                    return job;
                break;
            }
            sched_yield();
        }
        if (GetHighPrecisionTime() >= until || System::ForceShutdown.load())
            return SharedPointer<QueueJob>();
    }
}

void JobManager::ProcessJob(SharedPointer<QueueJob> const& job)
{
    EQueuePriority const priority = job->GetPriority();
    QueueJob::ClaimAndRun(*job);
    uint32_t wake;
    {
        LOCK lock(QueueMutex, INFINITE);
        if (priority < QUEUE_COUNT)
            RunningJobCounts[priority].fetch_sub(1);
        wake = GetNextSignalIndex();
    }
    Wake(wake);
}

size_t JobManager::GetQueuedCount(EQueuePriority priority)
{
    LOCK lock(QueueMutex, INFINITE);
    return priority < QUEUE_COUNT ? JobQueues[priority].size() : 0;
}

void JobManager::StartWorkers(uint32_t perPriority, SharedPointer<TerrainObjectGenerator> const& generator)
{
    uint32_t const total = perPriority * QUEUE_COUNT;
    WorkersPerQueue = perPriority;
    QueueThreadHandles = std::vector<THREAD>(total);
    for (uint32_t i = 0; i < total; ++i)
    {
        auto* argument = new QueueThreadArgument_t{generator, i / perPriority, i % perPriority};
        if (!CreateThread(QueueThreadHandles[i], &threadProcessQueue, argument))
            delete argument;
    }
}

void JobManager::JoinWorkers()
{
    for (auto& thread : QueueThreadHandles)
        while (WaitForSingleObject(thread, INFINITE) == 1)
        {
        }
    QueueThreadHandles.clear();
    WorkersPerQueue = 0;
}

size_t JobManager::GetWorkerCount()
{
    return QueueThreadHandles.size();
}

// ---------------------------------------------------------------------------------------
// Worker threads and their memory
// ---------------------------------------------------------------------------------------

QueueThreadMemory_t::QueueThreadMemory_t(TerrainObjectGenerator const* generator, EQueuePriority priority)
    : Generator(std::make_unique<TerrainObjectGenerator>(generator)),
      PluginManager(std::make_unique<LuaPluginManager>()), Priority(priority)
{
}

QueueThreadMemory_t::~QueueThreadMemory_t() = default;

QueueThreadMemory_t* QueueThreadMemory_t::Get()
{
    if (!QueueThreadLocal)
        QueueThreadLocal = std::make_unique<QueueThreadMemory_t>(nullptr, QUEUE_PRIORITY_0);
    return QueueThreadLocal.get();
}

QueueThreadMemory_t* QueueThreadMemory_t::InitializeOnThread(TerrainObjectGenerator const* generator,
                                                             EQueuePriority priority)
{
    QueueThreadLocal = std::make_unique<QueueThreadMemory_t>(generator, priority);
    return QueueThreadLocal.get();
}

void* threadProcessQueue(void* argument)
{
    auto* start = static_cast<QueueThreadArgument_t*>(argument);
    auto const priority = static_cast<EQueuePriority>(start->Priority);
    uint32_t const index = start->Index;
    QueueThreadMemory_t* memory = QueueThreadMemory_t::InitializeOnThread(start->Generator.Get(), priority);
    delete start;

    SetThreadPriority(GetCurrentThread(), QueueThreadPriority(priority));

    while (!System::ForceShutdown.load())
    {
        SharedPointer<QueueJob> job = JobManager::GetFirst(priority);
        // After each run the worker takes the next job of its queue itself while there is
        // one (and looks for one a little while), and sleeps on the event only after that.
        while (job)
        {
            memory->CurrentJob = job;
            QueueJob::ClaimAndRun(*job);
            memory->CurrentJob.Reset();
            job.Reset();
            job = JobManager::FinishAndTakeNext(priority, true);
            if (!job && index < JobManager::GetConcurrencyLimit())
                job = JobManager::PollAfterJob(priority);
            if (System::ForceShutdown.load() || index >= JobManager::GetConcurrencyLimit())
                break;
        }
        if (job)
        {
            // Leaving with a claimed queue entry: run it as ProcessJob would.
            memory->CurrentJob = job;
            JobManager::ProcessJob(job);
            memory->CurrentJob.Reset();
        }
        while (!System::ForceShutdown.load() && index >= JobManager::GetConcurrencyLimit())
            Sleep(1000);
    }
    // The thread's memory (generator copy, script states) goes with the thread.
    QueueThreadMemory_t::QueueThreadLocal.reset();
    return nullptr;
}
