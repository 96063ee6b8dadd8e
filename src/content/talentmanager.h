// Talents ("data/talents.xml"), loaded in two passes: the second resolves ability
// references once abilities are loaded. The registries are filled on the start-up thread
// before abilities and items load, and only read afterwards (no lock).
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

    // False when the file cannot be loaded.
    static bool Initialize();
    static void Initialize2();

    // The key of a player's talent points.
    unsigned long m_ID = 0;
    std::string m_Name;
    // Value modifiers of the talent: key -> (flags, amount), the flag bits of buff modifiers
    // (1 percentage, 16 multiplied by the points learned). Empty until the loader reads them.
    std::unordered_map<std::string, std::pair<unsigned char, float>> m_Modifiers;
    // Damage components that the talent switches on: ability identifier -> damage indices.
    std::map<unsigned long, std::vector<uint16_t>> m_EnabledAbilityDamage;

    // The talent with exactly that name, or empty.
    static SharedPointer<Talent_t const> Get(std::string const& name);
    // The modifier's amount at `rank` points (multiplied by the points when its flag 16 is set);
    // 0 when the talent has no such modifier.
    float GetModifierValue(std::string const& name, uint8_t rank) const;

    // Talent by name and by identifier; a name that is absent gives an empty reference.
    static std::unordered_map<std::string, SharedPointer<Talent_t const>> TalentNameMap;
    static std::map<unsigned long, SharedPointer<Talent_t const>> TalentMap;
};
