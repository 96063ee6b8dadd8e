#include "universe/universe.h"

uint64_t Universe::Seed = 0;
uint64_t Universe::TimeOffsetMs = 0;
TIME Universe::StartTime;
std::vector<std::map<uint32_t, uint32_t>> Universe::SectorVersions;

void Universe::Initialize(uint64_t timeOffsetMs, uint64_t seed, std::vector<std::map<uint32_t, uint32_t>>&& versions)
{
    TimeOffsetMs = timeOffsetMs;
    Seed = seed;
    SectorVersions = std::move(versions);
    StartTime = GetHighPrecisionTime();
}

uint64_t Universe::GetCurrentTimeMs()
{
    int64_t const elapsed = (GetHighPrecisionTime() - StartTime).GetTimeInMs();
    return TimeOffsetMs + static_cast<uint64_t>(elapsed < 0 ? 0 : elapsed);
}

void Universe::ForceSave()
{
    // No sector is loaded before the universe's sectors exist.
}
