#include "content/abilityloader.h"

#include <map>

#include "characters/player.h"
#include "content/buffmanager.h"
#include "terrain/terraineffect.h"

void AbilityLoader::Initialize() {}

namespace
{
SharedMutex RegistryMutex;
std::map<unsigned long, SharedPointer<Ability const>> AbilitiesByID; // guarded by RegistryMutex
std::map<std::string, SharedPointer<Ability const>> AbilitiesByName; // guarded by RegistryMutex
} // namespace

SharedPointer<Ability const> AbilityLoader::GetAbility(unsigned long id)
{
    SHAREDLOCK lock(RegistryMutex);
    auto found = AbilitiesByID.find(id);
    return found == AbilitiesByID.end() ? SharedPointer<Ability const>() : found->second;
}

SharedPointer<Ability const> AbilityLoader::GetAbility(std::string const& name)
{
    SHAREDLOCK lock(RegistryMutex);
    auto found = AbilitiesByName.find(name);
    return found == AbilitiesByName.end() ? SharedPointer<Ability const>() : found->second;
}

void AbilityLoader::Register(SharedPointer<Ability const> const& ability)
{
    if (!ability)
        return;
    LOCK lock(RegistryMutex);
    AbilitiesByID[ability->m_ID] = ability;
    if (!ability->m_Name.empty())
        AbilitiesByName[ability->m_Name] = ability;
}

void AbilityLoader::ClearRegistry()
{
    LOCK lock(RegistryMutex);
    AbilitiesByID.clear();
    AbilitiesByName.clear();
}

TickEventCastAbility::TickEventCastAbility(uint32_t castTimeMs, SharedPointer<Ability const> const& ability,
                                           SharedPointer<Player_t> const& caster, SharedPointer<CharacterBase> const& target,
                                           uint32_t requestNumber)
    : TickEvent(castTimeMs == 0, castTimeMs == 0 ? 1 : castTimeMs, 1), m_Ability(ability), m_Caster(caster),
      m_Target(target), m_RequestNumber(requestNumber), m_Immediate(castTimeMs == 0)
{
}
