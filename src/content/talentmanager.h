// Talents ("data/talents.xml"), loaded in two passes: the first reads the file and registers
// every talent; the second, once abilities are loaded, resolves the ability names of the
// damage components a talent switches on. The registries are filled on the start-up thread
// before the workers start and only read afterwards (no lock).
//
// What the loader reads so far: identifier, name, "NumRanks", "MinTalentPoints" and the
// "enableAbilityDamage" children. Ranks, events, follower limits, dependencies and conflicts
// are read by the character-progress code when it lands; their elements are ignored until then.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/crossplatform.h"

class Talent_t
{
public:
    virtual ~Talent_t() = default;

    // First pass: reads `Path` into both registries. False (nothing registered) when the file
    // cannot be loaded or parsed; the reason goes to the start-up log.
    static bool Initialize();
    // Second pass: moves the staged ability names into `m_EnabledAbilityDamage` by ability
    // identifier; a name that no ability has is a warning in the initialization log.
    static void Initialize2();
    // Empties both registries (tests; the start-up thread before loading).
    static void ClearRegistry();

    static std::string Path;

    // The key of a player's talent points; 0 is never a talent.
    unsigned long m_ID = 0;
    std::string m_Name;
    // The full rank, and the points spent on lower tiers before the talent may be taken.
    uint64_t m_NumRanks = 1;
    uint64_t m_MinTalentPoints = 0;
    // Value modifiers of the talent: key -> (flags, amount), the flag bits of buff modifiers
    // (1 percentage, 16 multiplied by the points learned). Empty until the loader reads them.
    std::unordered_map<std::string, std::pair<unsigned char, float>> m_Modifiers;
    // Damage components that the talent switches on: ability identifier -> damage indices.
    std::map<unsigned long, std::vector<uint16_t>> m_EnabledAbilityDamage;
    // The same by ability name as the file gives it; emptied by the second pass.
    std::map<std::string, std::vector<uint16_t>> m_AbilityDamageByName;

    // The talent with exactly that name, or empty.
    static SharedPointer<Talent_t const> Get(std::string const& name);
    // The modifier's amount at `rank` points (multiplied by the points when its flag 16 is set);
    // 0 when the talent has no such modifier.
    float GetModifierValue(std::string const& name, uint8_t rank) const;

    // Talent by name and by identifier; a name that is absent gives an empty reference.
    static std::unordered_map<std::string, SharedPointer<Talent_t const>> TalentNameMap;
    static std::map<unsigned long, SharedPointer<Talent_t const>> TalentMap;

private:
    // The talents the first pass made, for the second pass to complete (start-up thread only).
    static std::vector<SharedPointer<Talent_t>> Loaded;
};
