// The shutdown countdown: one per process run, and the flags it leaves for the teardown.
#include <gtest/gtest.h>

#include "server/system.h"
#include "server/tick.h"
#include "server/tickevents.h"

TEST(ShutdownCountdown, FirstRequestWinsAndSetsTheFlagsAtTheEnd)
{
    System::m_Shutdown = 0;
    System::AutoUpdate = true;
    auto* manager = new TickManager(100, 0, nullptr);
    System::TickManagers[System::TickEvent::Slow] = manager;

    System::Shutdown(0, System::Stop); // one run, at once
    SharedPointer<TickEvent> const first = System::ShutdownTickEvent;
    ASSERT_TRUE(first);
    System::Shutdown(5, System::Restart); // ignored
    EXPECT_EQ(System::ShutdownTickEvent, first);

    TIME const start = GetHighPrecisionTime();
    while (System::m_Shutdown.load() == 0 && (GetHighPrecisionTime() - start).GetTimeInMs() < 20000)
        Sleep(1);
    EXPECT_EQ(System::m_Shutdown.load(), 1);
    EXPECT_FALSE(System::AutoUpdate.load());

    System::TickManagers[System::TickEvent::Slow] = nullptr;
    delete manager;
}

TEST(ShutdownCountdown, CompletionFlagsPerKind)
{
    struct Case
    {
        System::EShutdown Kind;
        int32_t Flag;
        bool AutoUpdateAfter;
    };
    // An update restart keeps auto-update on, so that the teardown takes the update path.
    Case const cases[] = {{System::Stop, 1, false}, {System::Restart, 2, false}, {System::RestartForUpdate, 2, true}};
    for (auto const& c : cases)
    {
        System::m_Shutdown = 0;
        System::AutoUpdate = true;
        TickEventShutdown(10, c.Kind).OnCompleted();
        EXPECT_EQ(System::m_Shutdown.load(), c.Flag);
        EXPECT_EQ(System::AutoUpdate.load(), c.AutoUpdateAfter);
    }
    System::m_Shutdown = 0;
}
