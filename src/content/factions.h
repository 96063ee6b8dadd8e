// Factions: an identifier and a display name per side, loaded once at start-up from
// "data/factions.xml" into `IdMap`. The registry is filled on the start-up thread before any
// client or tick thread runs and is read without locks afterwards; records never change.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

class Faction
{
public:
    // Per-character reputation: faction identifier -> (value, value), as the player record keeps it.
    using ReputationMap_t = std::map<uint64_t, std::pair<uint8_t, uint64_t>>;

    // Loads "data/factions.xml" (or the given file); false when it is missing or malformed,
    // which leaves the registry as it was. A child without an identifier, or with 0, is
    // skipped; a repeated identifier keeps its first definition.
    static bool Initialize();
    static bool Initialize(std::string const& path);

    // The faction of that identifier, or null.
    static Faction const* Get(uint64_t id);
    // 0 (friendly) for the same faction, 2 (hostile) otherwise; the reputation maps are
    // accepted for the callers' sake and do not move the result.
    static uint32_t GetAttitude(Faction const& a, ReputationMap_t const* reputationA, Faction const& b,
                                ReputationMap_t const* reputationB);

    uint64_t m_ID = 0;
    std::string m_Name;

    static std::unordered_map<uint64_t, std::unique_ptr<Faction const>> IdMap;
};
