// The universe: the world seed, universe time and the loaded sectors. Start-up calls
// `Initialize` once before any other world subsystem; the save of the world globals reads
// `Seed` and `GetCurrentTimeMs`.
//
// Universe time is milliseconds since the world began; it runs with the monotonic clock and
// grows by scheduled additions, each spread linearly over its duration and folded into
// `TimeOffsetMs` by the first read after it ends; it never runs backwards.
//
// Thread safety: `Seed`, `SectorVersions`, `StartTime` and `ClockSource` are written only by
// `Initialize` (and tests) before other threads run. `TimeMutex` guards `TimeOffsetMs`,
// `TimeToAdd`, `TimeAddStartTime` and `TimeAddDuration`; every time read takes it (a read may
// fold a finished addition) and no other lock is taken while it is held.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <vector>

#include "common/crossplatform.h"
#include "common/mutex.h"

class Universe
{
public:
    // The universe time offset (ms, from "server.info"), the world seed and the planet-type
    // version list (taken over). Records the current monotonic time as the universe start.
    static void Initialize(uint64_t timeOffsetMs, uint64_t seed, std::vector<std::map<uint32_t, uint32_t>>&& versions);
    // Universe time now in milliseconds: offset, elapsed time and the part of a pending
    // addition already due.
    static uint64_t GetCurrentTimeMs();
    // Universe time in seconds at a clock reading, and now.
    static double GetTime(TIME const& t);
    static double GetTime();
    // Schedules `amount` ms of universe time, spread from universe time `start` over
    // `duration` ms. A still pending addition is first applied in full.
    static void AddTime(uint64_t start, uint64_t amount, uint64_t duration);
    // Saves the terrains of the objects of every loaded sector.
    static void ForceSave();

    static uint64_t Seed;
    static uint64_t TimeOffsetMs;
    static uint64_t TimeToAdd;
    static uint64_t TimeAddStartTime;
    static uint64_t TimeAddDuration;
    static MUTEX TimeMutex;
    static TIME StartTime;
    // Stands for "no time" wherever a universe time is optional.
    static constexpr double InvalidTime = std::numeric_limits<double>::infinity();
    // The monotonic clock that universe time follows (tests put their own clock here).
    static TIME (*ClockSource)();
    // Entry i maps planet-type file number to file version for sector version i.
    static std::vector<std::map<uint32_t, uint32_t>> SectorVersions;
};
