// Timed events and the two tick managers that run them.
//
// A `TickEvent` says how often (interval) and how many times (remaining runs, negative =
// without limit) it runs. A `TickManager` keeps future events in buckets by tick number
// and has a small pool of worker threads that share one published tick through an atomic
// index, so an event is in exactly one list at a time and never runs on two workers at
// once; different events of one tick run in parallel. The server has two managers,
// `System::TickManagers[0]` (5 ms ticks, latency-critical work) and `[1]` (100 ms ticks,
// bulk work); `System::AddTickEvent` is the usual way in.
//
// Thread safety: `AddEvent` and `RequestDeletion` may be called from any thread, also from
// inside a run. An exception that leaves `DoTickAction` or `OnCompleted` is caught by the
// worker and written to "error-log.txt"; the event then goes on as if the run had ended.
// Lock order: the event lock, then the tick lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "common/crossplatform.h"
#include "common/mutex.h"

class TickEvent
{
public:
    TickEvent(bool startAtOnce, uint32_t interval, int32_t remainingRuns)
        : m_RemainingRuns(remainingRuns), m_StartAtOnce(startAtOnce), m_Interval(interval)
    {
    }
    virtual ~TickEvent() = default;

    // Called once when the event ends (remaining runs 0, or deletion requested).
    virtual void OnCompleted() = 0;
    // One run.
    virtual void DoTickAction() = 0;
    virtual uint32_t GetType() const = 0;
    virtual uint32_t GetComplexity() const { return 1; }

    // Sets the deletion flag and returns its previous value. The event is completed
    // without running again: right after the current run when asked from inside a run,
    // otherwise when its next due tick comes.
    bool RequestDeletion() { return m_DeletionRequested.exchange(true); }
    bool IsDeletionRequested() const { return m_DeletionRequested.load(); }

    int32_t m_RemainingRuns;   // decremented before each run while above 0
    uint64_t m_RunCount = 0;   // incremented before each run
    bool m_StartAtOnce;        // first run due when added, else one interval later
    uint32_t m_Interval;       // milliseconds; 0 counts as one tick of the manager
    TIME m_DueTime{};          // monotonic time of the next run

private:
    std::atomic<bool> m_DeletionRequested{false};
};

// The general callback event: delayed jobs, timers, scripted steps.
class TickEventLambda : public TickEvent
{
public:
    using RunFunction = std::function<bool(TickEvent const&, TIME)>;
    using CompletionFunction = std::function<void(TickEvent const&)>;

    TickEventLambda(bool startAtOnce, uint32_t interval, int32_t remainingRuns, RunFunction const& onRun,
                    CompletionFunction const& onCompleted)
        : TickEvent(startAtOnce, interval, remainingRuns), m_OnRun(onRun), m_OnCompleted(onCompleted)
    {
    }

    // Calls the per-run callback with the time this run was due; ends the event when it
    // returns false. Without a callback a run does nothing.
    void DoTickAction() override;
    void OnCompleted() override;
    uint32_t GetType() const override { return 23; }

private:
    RunFunction m_OnRun;
    CompletionFunction m_OnCompleted;
};

class TickManager
{
public:
    // Records the start time and starts max(1, 2H/3) workers (H hardware threads), each
    // calling `threadStart` once before it takes events.
    TickManager(uint64_t tickLengthMs, int threadPriority, std::function<void()> const& threadStart);
    // Stops and joins the workers; events still waiting are released without `OnCompleted`.
    ~TickManager();

    TickManager(TickManager const&) = delete;
    TickManager& operator=(TickManager const&) = delete;

    static void Initialize() {}

    // Schedules the event counting from `time`; `alignmentTicks` > 0 moves it to the next
    // multiple of that many ticks strictly after its tick. An empty pointer is ignored.
    void AddEvent(SharedPointer<TickEvent> const& event, TIME time, uint64_t alignmentTicks);

    static void ThreadFunc(TickManager* manager, uint64_t index, std::function<void()> const& threadStart);
    bool DoTick(uint64_t tick, uint64_t worker, std::vector<SharedPointer<TickEvent>>& scratch,
                std::vector<SharedPointer<TickEvent>>& events, std::atomic<uint64_t>& nextIndex,
                std::atomic<uint64_t>& finished);
    void WaitForNextEvent(uint64_t worker);

    // The tick whose events are due at `due`.
    uint64_t TickOf(TIME due) const;
    TIME GetStartTime() const { return m_StartTime; }
    uint64_t GetTickLength() const { return m_TickLength; }
    uint64_t GetWorkerCount() const { return m_WorkerCount; }
    bool IsOnTime() const { return m_OnTime.load(); }
    // The tick most recently published.
    uint64_t GetCurrentTick();

private:
    struct PublishedTick_t
    {
        std::vector<SharedPointer<TickEvent>> Events;
        std::atomic<uint64_t> NextIndex{0};
        std::atomic<uint64_t> Finished{0};
    };
    using EventsByTick = std::map<uint64_t, std::vector<SharedPointer<TickEvent>>>;

    // Runs `DoTickAction` / `OnCompleted`, catching and logging whatever they throw.
    static void RunEvent(TickEvent& event);
    static void CompleteEvent(TickEvent& event);

    uint64_t m_WorkerCount;
    int m_ThreadPriority;
    EventsByTick m_EventsByTick;                   // guarded by m_EventLock
    std::vector<EventsByTick> m_PerWorkerEvents;   // each written only by its worker during a tick
    MUTEX m_EventLock;
    SharedMutex m_TickLock;
    uint64_t m_TickLength;
    uint64_t m_CurrentTick = 0;                    // guarded by m_TickLock
    std::vector<THREAD> m_Threads;
    std::atomic<bool> m_Stop{false};
    std::atomic<bool> m_OnTime{true};
    SharedPointer<PublishedTick_t> m_PublishedTick; // guarded by m_TickLock
    // Signalled (under m_TickLock) when a tick of several events is published; reset (under m_TickLock) by a
    // worker that finds nothing of the published tick left to take, which then sleeps on it.
    Event_t m_TickPublished{false, true};
    TIME m_StartTime;
};
