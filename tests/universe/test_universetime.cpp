// Universe time on an injected clock: offset, the linear ramp of a scheduled addition, its fold
// into the offset, and agreement of the seconds and milliseconds readings.
#include <gtest/gtest.h>

#include <cmath>

#include "universe/universe.h"

namespace
{
TIME g_Now = TIME::FromSeconds(1000);
TIME FakeClock() { return g_Now; }

class UniverseTime : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_Now = TIME::FromSeconds(1000);
        Universe::ClockSource = &FakeClock;
        Universe::Initialize(5000, 1, {});
    }
    void TearDown() override { Universe::ClockSource = &GetHighPrecisionTime; }
    static void At(int64_t ms) { g_Now = TIME::FromSeconds(1000) + TIME::FromMs(ms); }
};

TEST_F(UniverseTime, RunsFromTheStoredOffset)
{
    EXPECT_EQ(Universe::GetCurrentTimeMs(), 5000u);
    g_Now += TIME::FromMs(1234) + TIME::FromUs(567);
    EXPECT_EQ(Universe::GetCurrentTimeMs(), 6234u);
    EXPECT_DOUBLE_EQ(Universe::GetTime(), 6.234567);
    EXPECT_LT(std::fabs(Universe::GetTime() - Universe::GetCurrentTimeMs() / 1000.0), 0.001);
}

TEST_F(UniverseTime, AdditionRampsLinearlyAndFolds)
{
    uint64_t const now = Universe::GetCurrentTimeMs();
    Universe::AddTime(now + 1000, 60000, 10000);

    struct Case_t
    {
        int64_t at;
        uint64_t ahead;
    };
    for (Case_t const c : {Case_t{500, 0}, Case_t{1000, 0}, Case_t{6000, 30000}, Case_t{11000, 60000}})
    {
        At(c.at);
        EXPECT_EQ(Universe::GetCurrentTimeMs(), now + c.at + c.ahead) << c.at;
        EXPECT_DOUBLE_EQ(Universe::GetTime(), (now + c.at + c.ahead) / 1000.0) << c.at;
    }
    EXPECT_EQ(Universe::TimeToAdd, 60000u); // still pending at its last millisecond

    At(11001);
    EXPECT_EQ(Universe::GetCurrentTimeMs(), now + 11001 + 60000);
    EXPECT_EQ(Universe::TimeToAdd, 0u);
    EXPECT_EQ(Universe::TimeOffsetMs, 5000u + 60000u);
    At(20000);
    EXPECT_EQ(Universe::GetCurrentTimeMs(), now + 20000 + 60000);
}

TEST_F(UniverseTime, NeverRunsBackwards)
{
    Universe::AddTime(6000, 60000, 10000);
    uint64_t last = 0;
    double lastSeconds = 0;
    for (int64_t ms = 0; ms < 13000; ms += 7)
    {
        At(ms);
        uint64_t const m = Universe::GetCurrentTimeMs();
        double const s = Universe::GetTime();
        ASSERT_GE(m, last) << ms;
        ASSERT_GE(s, lastSeconds) << ms;
        last = m;
        lastSeconds = s;
    }
}

TEST_F(UniverseTime, SecondAdditionAppliesTheFirstAtOnce)
{
    Universe::AddTime(6000, 60000, 10000);
    At(6000); // half done: 5000 + 6000 + 30000
    EXPECT_EQ(Universe::GetCurrentTimeMs(), 41000u);
    Universe::AddTime(72000, 1000, 1000); // starts a second ahead of the new clock
    EXPECT_EQ(Universe::GetCurrentTimeMs(), 71000u);
    EXPECT_EQ(Universe::TimeToAdd, 1000u);
}

TEST_F(UniverseTime, AdditionWithoutDurationInThePastAppliesAtTheNextRead)
{
    At(100);
    Universe::AddTime(10, 2500, 0);
    EXPECT_EQ(Universe::GetCurrentTimeMs(), 5100u + 2500u);
    EXPECT_EQ(Universe::TimeOffsetMs, 7500u);
    EXPECT_DOUBLE_EQ(Universe::GetTime(), 7.6);
}

TEST_F(UniverseTime, InitializeDropsAPendingAddition)
{
    Universe::AddTime(6000, 60000, 10000);
    Universe::Initialize(9000, 1, {});
    At(30000);
    EXPECT_EQ(Universe::GetCurrentTimeMs(), 9000u + 30000u);
    EXPECT_EQ(Universe::TimeToAdd, 0u);
}
} // namespace
