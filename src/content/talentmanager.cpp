#include "content/talentmanager.h"

std::unordered_map<std::string, SharedPointer<Talent_t const>> Talent_t::TalentNameMap;
std::map<unsigned long, SharedPointer<Talent_t const>> Talent_t::TalentMap;

bool Talent_t::Initialize()
{
    return true;
}

void Talent_t::Initialize2() {}

SharedPointer<Talent_t const> Talent_t::Get(std::string const& name)
{
    auto const found = TalentNameMap.find(name);
    return found == TalentNameMap.end() ? SharedPointer<Talent_t const>() : found->second;
}

float Talent_t::GetModifierValue(std::string const& name, uint8_t rank) const
{
    auto const found = m_Modifiers.find(name);
    if (found == m_Modifiers.end())
        return 0.0f;
    return (found->second.first & 0x10) != 0 ? found->second.second * static_cast<float>(rank) : found->second.second;
}
