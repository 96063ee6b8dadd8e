// Non-player characters. Start-up hands the next free NPC identifier to `Initialize`; the
// world globals save reads `IdCounter` (it also numbers vehicles).
#pragma once

#include <atomic>
#include <cstdint>

class NPC_t
{
public:
    static void Initialize(uint64_t nextId) { IdCounter.exchange(nextId); }
    static std::atomic<uint64_t> IdCounter;
};
