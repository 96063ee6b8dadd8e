#include "universe/universe.h"

uint64_t Universe::Seed = 0;
uint64_t Universe::TimeOffsetMs = 0;
uint64_t Universe::TimeToAdd = 0;
uint64_t Universe::TimeAddStartTime = 0;
uint64_t Universe::TimeAddDuration = 0;
MUTEX Universe::TimeMutex;
TIME Universe::StartTime;
TIME (*Universe::ClockSource)() = &GetHighPrecisionTime;
std::vector<std::map<uint32_t, uint32_t>> Universe::SectorVersions;

namespace
{
// Milliseconds of universe time at a clock reading, without a pending addition.
// The caller holds TimeMutex.
uint64_t PlainMs(TIME const& t)
{
    int64_t const elapsed = (t - Universe::StartTime).GetTimeInMs();
    return Universe::TimeOffsetMs + static_cast<uint64_t>(elapsed < 0 ? 0 : elapsed);
}

enum class EAddition
{
    NotStarted,
    Running,
    Finished
};

// Where universe millisecond m stands in the pending addition; a finished one is folded into
// the offset. The caller holds TimeMutex.
EAddition AdditionAt(uint64_t m)
{
    if (Universe::TimeAddStartTime >= m)
        return EAddition::NotStarted;
    if (Universe::TimeAddStartTime + Universe::TimeAddDuration >= m)
        return EAddition::Running;
    Universe::TimeOffsetMs += Universe::TimeToAdd;
    Universe::TimeToAdd = 0;
    return EAddition::Finished;
}

double RampFraction(uint64_t m)
{
    return static_cast<double>(m - Universe::TimeAddStartTime) / static_cast<double>(Universe::TimeAddDuration) *
           static_cast<double>(Universe::TimeToAdd);
}
} // namespace

void Universe::Initialize(uint64_t timeOffsetMs, uint64_t seed, std::vector<std::map<uint32_t, uint32_t>>&& versions)
{
    StartTime = ClockSource();
    TimeOffsetMs = timeOffsetMs;
    Seed = seed;
    SectorVersions = std::move(versions);
    LoadSectorVersions();
    LOCK lock(TimeMutex);
    TimeAddStartTime = 0;
    TimeToAdd = 0;
    TimeAddDuration = 0;
}

uint64_t Universe::GetCurrentTimeMs()
{
    LOCK lock(TimeMutex);
    uint64_t const m = PlainMs(ClockSource());
    uint64_t const amount = TimeToAdd;
    switch (AdditionAt(m))
    {
    case EAddition::NotStarted:
        return m;
    case EAddition::Running:
        return m + static_cast<uint64_t>(RampFraction(m));
    case EAddition::Finished:
        break;
    }
    return m + amount;
}

double Universe::GetTime(TIME const& t)
{
    LOCK lock(TimeMutex);
    int64_t const elapsedUs = (t - StartTime).GetTimeInUs();
    double const u = static_cast<double>(TimeOffsetMs * 1000 + static_cast<uint64_t>(elapsedUs < 0 ? 0 : elapsedUs)) / 1'000'000.0;
    uint64_t const m = PlainMs(t);
    uint64_t const amount = TimeToAdd;
    switch (AdditionAt(m))
    {
    case EAddition::NotStarted:
        return u;
    case EAddition::Running:
        return u + RampFraction(m) / 1000.0;
    case EAddition::Finished:
        break;
    }
    return u + static_cast<double>(amount) / 1000.0;
}

double Universe::GetTime() { return GetTime(ClockSource()); }

void Universe::AddTime(uint64_t start, uint64_t amount, uint64_t duration)
{
    LOCK lock(TimeMutex);
    TimeOffsetMs += TimeToAdd;
    TimeToAdd = amount;
    TimeAddStartTime = start;
    TimeAddDuration = duration;
}

