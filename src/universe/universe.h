// The universe: the world seed, universe time and the loaded sectors. Start-up calls
// `Initialize` once before any other world subsystem; the save of the world globals reads
// `Seed` and `GetCurrentTimeMs`.
//
// This is the start-up surface of the universe; sectors and their registry come with the
// universe itself. Thread safety: `Seed`, `TimeOffsetMs` and `SectorVersions` are written
// only by `Initialize` on the main thread before other threads run.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "common/crossplatform.h"

class Universe
{
public:
    // The universe time offset (ms, from "server.info"), the world seed and the planet-type
    // version list (taken over). Records the current monotonic time as the universe start.
    static void Initialize(uint64_t timeOffsetMs, uint64_t seed, std::vector<std::map<uint32_t, uint32_t>>&& versions);
    // Offset plus the time elapsed since `Initialize`, in milliseconds.
    static uint64_t GetCurrentTimeMs();
    // Saves the terrains of the objects of every loaded sector.
    static void ForceSave();

    static uint64_t Seed;
    static uint64_t TimeOffsetMs;
    static TIME StartTime;
    // Entry i maps planet-type file number to file version for sector version i.
    static std::vector<std::map<uint32_t, uint32_t>> SectorVersions;
};
