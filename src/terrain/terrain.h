// The abstract world terrain. Start-up hands the next quest-spawn identifier to
// `Initialize`; the world globals save reads `CurrentQuestSpawnID`.
#pragma once

#include <atomic>
#include <cstdint>

class Terrain
{
public:
    // Stores the counter, then starts the terrain system.
    static void Initialize(uint64_t nextQuestSpawnId);
    static std::atomic<uint64_t> CurrentQuestSpawnID;
};
