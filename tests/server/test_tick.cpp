// Tick managers: bucketing, alignment, repeated and catching-up runs, completion, and
// events that throw.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "server/system.h"
#include "server/tick.h"

namespace
{
constexpr unsigned int kTickWaitMs = 10000; // generous bound; the waits end as soon as the event fires

// Records each run's tick and signals when the event completes.
class RecordingEvent : public TickEvent
{
public:
    RecordingEvent(TickManager& manager, bool startAtOnce, uint32_t interval, int32_t runs)
        : TickEvent(startAtOnce, interval, runs), m_Manager(manager)
    {
    }
    void DoTickAction() override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Ticks.push_back(m_Manager.GetCurrentTick());
        m_RemainingAtRun.push_back(m_RemainingRuns);
        if (m_ThrowOnRun == static_cast<int>(m_Ticks.size()))
            throw std::runtime_error("planned failure");
        if (m_StopAfter == static_cast<int>(m_Ticks.size()))
            RequestDeletion();
    }
    void OnCompleted() override
    {
        m_Completions++;
        m_Done.SetSignaled();
    }
    uint32_t GetType() const override { return 99; }

    std::vector<uint64_t> Ticks()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Ticks;
    }

    TickManager& m_Manager;
    std::mutex m_Mutex;
    std::vector<uint64_t> m_Ticks;
    std::vector<int32_t> m_RemainingAtRun;
    int m_ThrowOnRun = 0;
    int m_StopAfter = 0;
    std::atomic<int> m_Completions{0};
    Event_t m_Done{false, true};
};
} // namespace

TEST(TickManager, BucketsByDueTickAndAligns)
{
    TickManager manager(5, 0, nullptr);
    auto plain = MakeShared(new RecordingEvent(manager, false, 1000, 1));
    manager.AddEvent(plain, manager.GetStartTime(), 0);
    EXPECT_EQ(manager.TickOf(plain->m_DueTime), 200u);
    EXPECT_EQ(plain->m_DueTime, manager.GetStartTime() + TIME::FromMs(1000));

    auto aligned = MakeShared(new RecordingEvent(manager, false, 1000, 1));
    manager.AddEvent(aligned, manager.GetStartTime(), 2);
    EXPECT_EQ(manager.TickOf(aligned->m_DueTime), 202u);
    EXPECT_EQ(aligned->m_DueTime, manager.GetStartTime() + TIME::FromMs(1010));

    // 500,000 ms is exactly 5,000,000,000 units of 100 ns.
    auto longInterval = MakeShared(new RecordingEvent(manager, false, 500000, 1));
    manager.AddEvent(longInterval, manager.GetStartTime(), 0);
    EXPECT_EQ((longInterval->m_DueTime - manager.GetStartTime()).GetTimeIn100Nanoseconds(), 5000000000LL);

    ASSERT_EQ(plain->m_Done.Wait(kTickWaitMs), 1);
    ASSERT_EQ(aligned->m_Done.Wait(kTickWaitMs), 1);
    EXPECT_EQ(plain->Ticks(), std::vector<uint64_t>{200});
    EXPECT_EQ(aligned->Ticks(), std::vector<uint64_t>{202});
}

TEST(TickManager, RunsCountedThenCompletedOnce)
{
    TickManager manager(5, 0, nullptr);
    auto event = MakeShared(new RecordingEvent(manager, true, 10, 3));
    manager.AddEvent(event, GetHighPrecisionTime(), 0);
    ASSERT_EQ(event->m_Done.Wait(kTickWaitMs), 1);
    EXPECT_EQ(event->Ticks().size(), 3u);
    EXPECT_EQ(event->m_RemainingAtRun, (std::vector<int32_t>{2, 1, 0})); // decremented before each run
    EXPECT_EQ(event->m_RunCount, 3u);
    EXPECT_EQ(event->m_Completions, 1);

    auto never = MakeShared(new RecordingEvent(manager, true, 10, 0));
    manager.AddEvent(never, GetHighPrecisionTime(), 0);
    ASSERT_EQ(never->m_Done.Wait(kTickWaitMs), 1);
    EXPECT_TRUE(never->Ticks().empty());
}

TEST(TickManager, UnlimitedEventEndsOnDeletionRequest)
{
    TickManager manager(5, 0, nullptr);
    auto inside = MakeShared(new RecordingEvent(manager, true, 5, -1));
    inside->m_StopAfter = 4;
    manager.AddEvent(inside, GetHighPrecisionTime(), 0);
    ASSERT_EQ(inside->m_Done.Wait(kTickWaitMs), 1);
    EXPECT_EQ(inside->Ticks().size(), 4u);

    // Asked from outside while it waits: completed at its due tick without a run.
    auto outside = MakeShared(new RecordingEvent(manager, false, 200, -1));
    manager.AddEvent(outside, GetHighPrecisionTime(), 0);
    EXPECT_FALSE(outside->RequestDeletion());
    ASSERT_EQ(outside->m_Done.Wait(kTickWaitMs), 1);
    EXPECT_TRUE(outside->Ticks().empty());
    EXPECT_EQ(outside->m_Completions, 1);
}

TEST(TickManager, ShortIntervalsRunSeveralTimesPerTickAndLateEventsCatchUp)
{
    TickManager manager(5, 0, nullptr);
    // Due 200 ms before the manager started: all the missed runs happen within the first
    // tick it is published in, one after another.
    auto late = MakeShared(new RecordingEvent(manager, true, 5, 30));
    manager.AddEvent(late, manager.GetStartTime() - TIME::FromMs(200), 0);
    ASSERT_EQ(late->m_Done.Wait(kTickWaitMs), 1);
    std::vector<uint64_t> const ticks = late->Ticks();
    ASSERT_EQ(ticks.size(), 30u);
    for (uint64_t tick : ticks)
        EXPECT_EQ(tick, ticks.front());

    // A 2 ms interval on 5 ms ticks: two or three runs per tick.
    auto fast = MakeShared(new RecordingEvent(manager, false, 2, 12));
    manager.AddEvent(fast, GetHighPrecisionTime(), 0);
    ASSERT_EQ(fast->m_Done.Wait(kTickWaitMs), 1);
    std::vector<uint64_t> const fastTicks = fast->Ticks();
    std::map<uint64_t, int> perTick;
    for (uint64_t tick : fastTicks)
        perTick[tick]++;
    int busiest = 0;
    for (auto const& [tick, count] : perTick)
        busiest = std::max(busiest, count);
    EXPECT_GE(busiest, 2);
    EXPECT_LE(busiest, 3);
}

TEST(TickManager, ZeroIntervalRunsOncePerTick)
{
    TickManager manager(5, 0, nullptr);
    auto event = MakeShared(new RecordingEvent(manager, true, 0, 4));
    manager.AddEvent(event, GetHighPrecisionTime(), 0);
    ASSERT_EQ(event->m_Done.Wait(kTickWaitMs), 1);
    std::vector<uint64_t> const ticks = event->Ticks();
    ASSERT_EQ(ticks.size(), 4u);
    for (size_t i = 1; i < ticks.size(); ++i)
        EXPECT_GT(ticks[i], ticks[i - 1]);
}

TEST(TickManager, ThrowingEventLeavesManagerRunning)
{
    TickManager manager(5, 0, nullptr);
    auto thrower = MakeShared(new RecordingEvent(manager, true, 5, 3));
    thrower->m_ThrowOnRun = 1;
    manager.AddEvent(thrower, GetHighPrecisionTime(), 0);
    ASSERT_EQ(thrower->m_Done.Wait(kTickWaitMs), 1);
    EXPECT_EQ(thrower->Ticks().size(), 3u); // the failed run counts; the event goes on

    auto after = MakeShared(new RecordingEvent(manager, true, 5, 1));
    manager.AddEvent(after, GetHighPrecisionTime(), 0);
    EXPECT_EQ(after->m_Done.Wait(kTickWaitMs), 1);
}

TEST(TickManager, DestroyingDropsWaitingEventsWithoutCompletion)
{
    RecordingEvent* raw;
    SharedPointer<RecordingEvent> event;
    {
        TickManager manager(100, 2, nullptr);
        event = MakeShared(raw = new RecordingEvent(manager, false, 600000, 1));
        manager.AddEvent(event, GetHighPrecisionTime(), 0);
    }
    EXPECT_EQ(raw->m_Completions, 0);
    EXPECT_EQ(event.GetStrongCount(), 1);
}

TEST(TickEventLambda, CallbacksAndEarlyEnd)
{
    TickManager manager(5, 0, nullptr);
    Event_t done(false, true);
    std::atomic<int> runs{0}, completions{0};
    auto lambda = MakeShared<TickEvent>(new TickEventLambda(
        true, 5, 5,
        [&](TickEvent const&, TIME) { return ++runs < 2; }, // ends itself on its second run
        [&](TickEvent const&) {
            completions++;
            done.SetSignaled();
        }));
    manager.AddEvent(lambda, GetHighPrecisionTime(), 0);
    ASSERT_EQ(done.Wait(kTickWaitMs), 1);
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(completions, 1);
}

TEST(SystemAddTickEvent, RefusesMissingManagers)
{
    auto event = MakeShared<TickEvent>(new TickEventLambda(false, 5, 1, nullptr, nullptr));
    EXPECT_FALSE(System::AddTickEvent(event, static_cast<System::TickEvent::Type>(2), nullptr, 0));
    ASSERT_EQ(System::TickManagers[System::TickEvent::Slow].load(), nullptr);
    EXPECT_FALSE(System::AddTickEvent(event, System::TickEvent::Slow, nullptr, 0));
}
