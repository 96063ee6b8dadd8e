// The job system: six FIFO priority queues served by pools of worker threads, and the
// job classes that run on them.
//
// A job is a `QueueJob` held by `SharedPointer`; `JobManager::AddNewJob` queues one run of
// it (the same object may be queued many times; each queuing is one `DoJob`). A job keeps
// the queue of its first queuing for life. Player-bound jobs (`PlayerJob`) go through the
// player's own serial queue, drained by a `CharacterQueueJob` on queue 0, so at most one
// job of a player runs at a time, in queuing order. Delays above 0 ms run through a
// one-shot tick event (5 ms manager below 500 ms, else the 100 ms manager).
//
// Thread safety: everything here may be called from any thread. `QueueMutex` guards the
// queues and the wake-up scans and is never held while a job runs or while another lock
// of the job system is taken. An exception that leaves `DoJob` is caught where the run
// is executed and written to "error-log.txt"; the run then counts as finished.
// `Player_t` may stay incomplete for users of this header.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "common/crossplatform.h"
#include "common/mutex.h"

class Player_t;
class TerrainObjectGenerator;
class LuaPluginManager;

enum EQueuePriority : uint32_t
{
    QUEUE_PRIORITY_0 = 0, // per-player drains, buffs, damage, moves, teleport completion
    QUEUE_PRIORITY_1 = 1, // audience sends, NPC creation, quest and statistics updates
    QUEUE_PRIORITY_2 = 2, // regeneration, disconnects, chunk columns around players
    QUEUE_PRIORITY_3 = 3, // NPC removal, world ticks, spawn and teleport searches
    QUEUE_PRIORITY_4 = 4, // biome and big-chunk generation, generated quest placement
    QUEUE_PRIORITY_5 = 5, // packets the receive factory maps to 5
    QUEUE_PRIORITY_NONE = 7,
};
inline constexpr uint32_t QUEUE_COUNT = 6;

class QueueJob
{
public:
    QueueJob() = default;
    QueueJob(QueueJob const&) = delete;
    QueueJob& operator=(QueueJob const&) = delete;
    virtual ~QueueJob() = default;

    virtual void DoJob() = 0;
    // Puts one queued run on its queue; `self` is the job's own shared pointer.
    virtual void AddToJobQueue(SharedPointer<QueueJob> const& self);

    // 1: no run outstanding; 0: time-out; 2: the caller may not wait (shutting down, or the
    // caller's queue is not strictly lower than the job's) and should call
    // `FinishAbortedTasks`. `INFINITE` waits without limit.
    uint32_t IsDone(unsigned int timeoutMs) const;
    // The calling thread runs the job's remaining runs itself and returns when none is
    // outstanding.
    static void FinishAbortedTasks(SharedPointer<QueueJob> const& job);
    // Claims one waiting run and executes it; false when another thread had claimed it.
    static bool ClaimAndRun(QueueJob& job);

    EQueuePriority GetPriority() const { return m_Priority.load(); }
    int32_t GetRunBalance() const { return m_RunBalance.load(); }
    int32_t GetWaitingRuns() const { return m_WaitingRuns.load(); }

private:
    friend class JobManager;
    std::atomic<int32_t> m_RunBalance{0};  // -1 per queuing, +1 per finished run
    std::atomic<int32_t> m_WaitingRuns{0}; // runs queued and not yet started
    std::atomic<EQueuePriority> m_Priority{QUEUE_PRIORITY_NONE};
};

class QueueJobLambda : public QueueJob
{
public:
    explicit QueueJobLambda(std::function<void()> function) : m_Function(std::move(function)) {}
    void DoJob() override
    {
        if (m_Function)
            m_Function();
    }

private:
    std::function<void()> m_Function;
};

class PlayerJob : public QueueJob
{
public:
    explicit PlayerJob(SharedPointer<Player_t> const& player);
    ~PlayerJob() override;
    void AddToJobQueue(SharedPointer<QueueJob> const& self) override;
    SharedPointer<Player_t> const& GetPlayer() const { return m_Player; }

protected:
    SharedPointer<Player_t> m_Player;
};

class PlayerJobLambda : public PlayerJob
{
public:
    PlayerJobLambda(SharedPointer<Player_t> const& player, std::function<void(SharedPointer<Player_t> const&)> function);
    ~PlayerJobLambda() override;
    void DoJob() override;

private:
    std::function<void(SharedPointer<Player_t> const&)> m_Function;
};

// The drain job of a player's serial queue.
class CharacterQueueJob : public QueueJob
{
public:
    explicit CharacterQueueJob(SharedPointer<Player_t> const& player);
    ~CharacterQueueJob() override;
    void DoJob() override;

private:
    SharedPointer<Player_t> m_Player;
};

class JobManager
{
public:
    static void Initialize() {}
    // Queues one run of `job`: at once for delay 0, else through a one-shot tick event.
    static void AddNewJob(EQueuePriority priority, SharedPointer<QueueJob> const& job, unsigned int delayMs = 0);
    static SharedPointer<QueueJob> GetFirst(EQueuePriority priority);
    static void ProcessJob(SharedPointer<QueueJob> const& job);
    // The scan: the first queue with work and free capacity, or 0xFFFFFFFF. Caller holds
    // QueueMutex.
    static uint32_t GetNextSignalIndex();
    // max(1, 5 * System::MaxNumThreadsToUse / 4).
    static uint32_t GetConcurrencyLimit();

    // Starts 6 x `perPriority` workers; worker i serves queue i / perPriority.
    static void StartWorkers(uint32_t perPriority, SharedPointer<TerrainObjectGenerator> const& generator);
    // Joins every worker; the caller has set `System::ForceShutdown` first.
    static void JoinWorkers();
    static size_t GetWorkerCount();
    // Jobs waiting in a queue (for tests and diagnostics).
    static size_t GetQueuedCount(EQueuePriority priority);

    static std::deque<SharedPointer<QueueJob>> JobQueues[QUEUE_COUNT]; // guarded by QueueMutex
    static Event_t QueueEvents[QUEUE_COUNT];
    static std::atomic<uint64_t> RunningJobCounts[QUEUE_COUNT];
    static MUTEX QueueMutex;

private:
    friend class QueueJob;
    friend void* threadProcessQueue(void* argument);
    // A worker's step after a run: returns the finished run's slot to the queue (when
    // `finished`) and, under the same hold of QueueMutex, takes the next job of the queue
    // when there is one and capacity allows; otherwise wakes what the scan chooses.
    static SharedPointer<QueueJob> FinishAndTakeNext(EQueuePriority priority, bool finished);
    // Looks for a job of the queue for a short while after a run (without the lock while
    // there is none); an empty pointer when none came.
    static SharedPointer<QueueJob> PollAfterJob(EQueuePriority priority);
    // Wakes one worker of the queue the scan chose (GetNextSignalIndex under QueueMutex).
    static void Wake(uint32_t index);
};

// Per-thread state of every job worker, tick worker and the main thread.
struct QueueThreadMemory_t
{
    QueueThreadMemory_t(TerrainObjectGenerator const* generator, EQueuePriority priority);
    ~QueueThreadMemory_t();

    std::unique_ptr<TerrainObjectGenerator> Generator; // the thread's own copy
    std::unique_ptr<LuaPluginManager> PluginManager;    // the thread's own script states
    EQueuePriority Priority;
    SharedPointer<QueueJob> CurrentJob;

    // The calling thread's memory; made on first use with no generator and priority 0.
    static QueueThreadMemory_t* Get();
    static QueueThreadMemory_t* InitializeOnThread(TerrainObjectGenerator const* generator, EQueuePriority priority);
    static thread_local std::unique_ptr<QueueThreadMemory_t> QueueThreadLocal;
};

struct QueueThreadArgument_t
{
    SharedPointer<TerrainObjectGenerator> Generator;
    uint32_t Priority;
    uint32_t Index;
};

void* threadProcessQueue(void* argument);

// ---- the road into the world (jobmanager_login.cpp) ----
// Registers the character (by `characterId`, or by `globalId` when it is all ones), loads it,
// tells the client the world (type 15, the sector and planet-type packets, code 23), sends the
// login data and puts the character on its terrain (type 80, state 3). Every reply answers
// `requestPacketId`. Refusals are answered with the registration's code (51, 52, 1); a
// character whose other copy is still leaving makes the running job try again a second later,
// at most three attempts in all (`retryCount` lives in the request). `callback`, when set,
// learns once whether the registration succeeded. Takes the player's stripe itself.
bool LoginCharacter(SharedPointer<Player_t> const& player, unsigned long characterId,
                    std::array<unsigned long, 8> const& globalId, std::string const& language,
                    uint32_t requestPacketId, uint32_t& retryCount, std::function<void(bool)> const& callback);
// Everything a character's client needs once it is in beyond the world information: inventory,
// experience, quests, professions, recipes, abilities, buffs, currencies (network priority 2).
// The caller holds the player's default stripe.
void SendPlayerDataOnLogin(SharedPointer<Player_t> const& player);
