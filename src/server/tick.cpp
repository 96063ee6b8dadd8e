#include "server/tick.h"

#include <exception>
#include <string>
#include <thread>
#include <typeinfo>

#include "common/logger.h"
#include "server/system.h"

namespace
{
// Every tick the managers publish more than this late switches them to catching up.
constexpr int64_t kOnTimeLimitMs = 50;

struct TickWorkerStart_t
{
    TickManager* Manager;
    uint64_t Index;
    std::function<void()> ThreadStart;
};

void* TickWorkerEntry(void* argument)
{
    auto* start = static_cast<TickWorkerStart_t*>(argument);
    TickManager::ThreadFunc(start->Manager, start->Index, start->ThreadStart);
    delete start;
    return nullptr;
}

void LogEventFailure(TickEvent const& event, char const* where, char const* what)
{
    Logger::Write(Logger::ERROR_LOG, LOGLEVEL_ERROR,
                  std::string("Tick event of type ") + std::to_string(event.GetType()) + " threw in " + where +
                      ": " + what);
}
} // namespace

void TickEventLambda::DoTickAction()
{
    if (m_OnRun && !m_OnRun(*this, m_DueTime))
        RequestDeletion();
}

void TickEventLambda::OnCompleted()
{
    if (m_OnCompleted)
        m_OnCompleted(*this);
}

TickManager::TickManager(uint64_t tickLengthMs, int threadPriority, std::function<void()> const& threadStart)
    : m_ThreadPriority(threadPriority), m_TickLength(tickLengthMs == 0 ? 1 : tickLengthMs),
      m_StartTime(GetHighPrecisionTime())
{
    uint64_t const hardware = std::thread::hardware_concurrency();
    m_WorkerCount = hardware <= 2 ? 1 : (2 * hardware) / 3;
    // The per-worker maps must exist before any worker can reach them.
    m_PerWorkerEvents.resize(m_WorkerCount);
    m_Threads.resize(m_WorkerCount);
    for (uint64_t i = 0; i < m_WorkerCount; ++i)
        CreateThread(m_Threads[i], &TickWorkerEntry, new TickWorkerStart_t{this, i, threadStart});
}

TickManager::~TickManager()
{
    m_Stop = true;
    for (auto& thread : m_Threads)
        while (WaitForSingleObject(thread, INFINITE) == 1)
        {
        }
    // Waiting events are released without completion.
    m_PublishedTick.Reset();
    m_PerWorkerEvents.clear();
    m_EventsByTick.clear();
}

uint64_t TickManager::TickOf(TIME due) const
{
    int64_t const ms = (due - m_StartTime).GetTimeInMs();
    return ms < 0 ? 0 : static_cast<uint64_t>(ms) / m_TickLength;
}

uint64_t TickManager::GetCurrentTick()
{
    SHAREDLOCK lock(m_TickLock, INFINITE);
    return m_CurrentTick;
}

void TickManager::AddEvent(SharedPointer<TickEvent> const& event, TIME time, uint64_t alignmentTicks)
{
    if (!event)
        return;
    TIME due = time;
    if (!event->m_StartAtOnce)
        due += TIME::FromMs(event->m_Interval);
    uint64_t tick = TickOf(due);
    if (alignmentTicks > 0)
    {
        uint64_t const shift = alignmentTicks - tick % alignmentTicks;
        tick += shift;
        due += TIME(static_cast<int64_t>(shift * m_TickLength) * TIME::TicksPerMs);
    }
    event->m_DueTime = due;

    LOCK lock(m_EventLock, INFINITE);
    m_EventsByTick[tick].push_back(event);
}

void TickManager::RunEvent(TickEvent& event)
{
    try
    {
        event.DoTickAction();
    }
    catch (std::exception const& e)
    {
        LogEventFailure(event, "a run", e.what());
    }
    catch (...)
    {
        LogEventFailure(event, "a run", "an exception of unknown type");
    }
}

void TickManager::CompleteEvent(TickEvent& event)
{
    try
    {
        event.OnCompleted();
    }
    catch (std::exception const& e)
    {
        LogEventFailure(event, "its completion", e.what());
    }
    catch (...)
    {
        LogEventFailure(event, "its completion", "an exception of unknown type");
    }
}

void TickManager::ThreadFunc(TickManager* manager, uint64_t index, std::function<void()> const& threadStart)
{
    SetThreadPriority(GetCurrentThread(), manager->m_ThreadPriority);
    if (threadStart)
        threadStart();

    std::vector<SharedPointer<TickEvent>> scratch;
    bool justPublished = false;
    if (index == 0)
    {
        manager->WaitForNextEvent(index);
        justPublished = true;
    }
    uint32_t pollCounter = 0;
    while (!manager->m_Stop)
    {
        if (!justPublished)
        {
            // Nothing of the published tick left to take: sleep until the next tick is
            // published, so that idle workers cost no processor time.
            bool exhausted;
            {
                SHAREDLOCK lock(manager->m_TickLock, INFINITE);
                SharedPointer<PublishedTick_t> const& current = manager->m_PublishedTick;
                exhausted = !current || current->NextIndex.load() >= current->Events.size();
                if (exhausted)
                    manager->m_TickPublished.Reset();
            }
            if (exhausted)
                manager->m_TickPublished.Wait(static_cast<unsigned int>(std::max<uint64_t>(manager->m_TickLength, 100)));
            else if (manager->m_OnTime)
                Sleep(1);
            else if (++pollCounter % 16 == 0)
                Sleep(1);
            else
                std::this_thread::yield();
        }
        justPublished = false;

        uint64_t tick;
        SharedPointer<PublishedTick_t> published;
        {
            SHAREDLOCK lock(manager->m_TickLock, INFINITE);
            tick = manager->m_CurrentTick;
            published = manager->m_PublishedTick;
        }
        if (published &&
            manager->DoTick(tick, index, scratch, published->Events, published->NextIndex, published->Finished))
        {
            manager->WaitForNextEvent(index);
            justPublished = true;
        }

        uint32_t const limit = std::max<uint32_t>(1, (2u * System::MaxNumThreadsToUse) / 3u);
        while (!manager->m_Stop && index >= limit)
            Sleep(1000);
    }
}

bool TickManager::DoTick(uint64_t tick, uint64_t worker, std::vector<SharedPointer<TickEvent>>& scratch,
                         std::vector<SharedPointer<TickEvent>>& events, std::atomic<uint64_t>& nextIndex,
                         std::atomic<uint64_t>& finished)
{
    TIME const nextTickDue = m_StartTime + TIME(static_cast<int64_t>((tick + 1) * m_TickLength) * TIME::TicksPerMs);
    // An interval of 0 would never reach the next tick; it counts as one tick.
    TIME const oneTick = TIME::FromMs(static_cast<int64_t>(m_TickLength));

    uint64_t handled = 0;
    for (;;)
    {
        uint64_t const i = nextIndex.fetch_add(1);
        if (i >= events.size())
            break;
        ++handled;
        SharedPointer<TickEvent> event = std::move(events[i]);
        if (event->m_RemainingRuns == 0 || event->IsDeletionRequested())
        {
            CompleteEvent(*event);
            continue;
        }
        for (;;)
        {
            if (event->m_RemainingRuns > 0)
                --event->m_RemainingRuns;
            ++event->m_RunCount;
            RunEvent(*event);
            event->m_DueTime += event->m_Interval == 0 ? oneTick : TIME::FromMs(event->m_Interval);
            if (event->m_RemainingRuns == 0 || event->IsDeletionRequested())
            {
                CompleteEvent(*event);
                break;
            }
            if (event->m_DueTime < nextTickDue)
                continue; // interval shorter than the tick, or catching up
            scratch.push_back(std::move(event));
            break;
        }
    }

    for (auto& event : scratch)
        m_PerWorkerEvents[worker][TickOf(event->m_DueTime)].push_back(std::move(event));
    scratch.clear();

    uint64_t const done = finished.fetch_add(handled) + handled;
    return handled > 0 && done == events.size();
}

void TickManager::WaitForNextEvent(uint64_t)
{
    for (;;)
    {
        if (m_Stop)
            return;
        uint64_t pauseMs;
        {
            LOCK lock(m_EventLock, INFINITE);
            for (auto& perWorker : m_PerWorkerEvents)
            {
                for (auto& [tick, list] : perWorker)
                {
                    auto& target = m_EventsByTick[tick];
                    for (auto& event : list)
                        target.push_back(std::move(event));
                }
                perWorker.clear();
            }

            if (m_EventsByTick.empty())
                pauseMs = m_TickLength;
            else
            {
                auto first = m_EventsByTick.begin();
                TIME const due =
                    m_StartTime + TIME(static_cast<int64_t>(first->first * m_TickLength) * TIME::TicksPerMs);
                TIME const now = GetHighPrecisionTime();
                int64_t const remaining = (due - now).GetTimeInMs();
                if (remaining <= 0)
                {
                    m_OnTime = (now - due).GetTimeInMs() <= kOnTimeLimitMs;
                    auto* published = new PublishedTick_t;
                    published->Events = std::move(first->second);
                    SharedPointer<PublishedTick_t> record = MakeShared(published);
                    {
                        LOCK tickLock(m_TickLock, INFINITE);
                        m_PublishedTick = std::move(record);
                        m_CurrentTick = first->first;
                        // The publisher runs the tick itself; helpers are woken only when
                        // there is more than one event to share.
                        if (m_PublishedTick->Events.size() > 1)
                            m_TickPublished.SetSignaled();
                    }
                    m_EventsByTick.erase(first);
                    return;
                }
                pauseMs = std::min<uint64_t>(m_TickLength, static_cast<uint64_t>(remaining));
            }
        }
        Sleep(static_cast<unsigned int>(pauseMs));
    }
}
