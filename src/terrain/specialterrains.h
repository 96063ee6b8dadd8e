// Instanced terrains. Start-up hands the last instance identifier handed out to
// `Initialize`; the world globals save reads `CurrentInstanceID`; the global save calls
// `Save`.
#pragma once

#include <atomic>
#include <cstdint>

class TerrainInstance
{
public:
    // Stores the counter, then registers the instances' periodic tick.
    static void Initialize(uint64_t currentInstanceId);
    // Saves the instanced terrains with their encounter files.
    static void Save();
    static std::atomic<uint64_t> CurrentInstanceID;

    struct Encounter_t
    {
        // Context of encounter condition formulas; the formula only hands the pointer on.
        struct ConditionFormulaContext_t;
    };
};
