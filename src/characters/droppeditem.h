// Items lying on terrains or floating in space. Start-up hands the next free dropped-item
// identifier to `Initialize`; the world globals save reads `IdCounter`.
#pragma once

#include <atomic>
#include <cstdint>

class DroppedItem_t
{
public:
    static void Initialize(uint64_t nextId) { IdCounter.exchange(nextId); }
    static std::atomic<uint64_t> IdCounter;
};
