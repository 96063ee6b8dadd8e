#include "content/talentmanager.h"

#include <pugixml.hpp>

#include "common/logger.h"
#include "content/abilityloader.h"

std::unordered_map<std::string, SharedPointer<Talent_t const>> Talent_t::TalentNameMap;
std::map<unsigned long, SharedPointer<Talent_t const>> Talent_t::TalentMap;
std::vector<SharedPointer<Talent_t>> Talent_t::Loaded;
std::string Talent_t::Path = "data/talents.xml";

bool Talent_t::Initialize()
{
    pugi::xml_document document;
    if (!document.load_file(Path.c_str()))
    {
        Logger::Write(Logger::STARTUP_LOG, LOGLEVEL_ERROR,
                      "Could not load talents. The file data/talents.xml may be missing, could not be accessed, or is "
                      "invalid.");
        return false;
    }
    for (pugi::xml_node element = document.child("talents").first_child(); element; element = element.next_sibling())
    {
        if (element.type() != pugi::node_element)
            continue;
        unsigned long const id = element.attribute("ID").as_ullong(0);
        if (id == 0)
            continue;
        SharedPointer<Talent_t> talent = MakeShared(new Talent_t());
        talent->m_ID = id;
        talent->m_Name = element.attribute("Name").value();
        talent->m_NumRanks = element.attribute("NumRanks").as_ullong(1);
        talent->m_MinTalentPoints = element.attribute("MinTalentPoints").as_ullong(0);
        // Registered before its children are read; the first talent of an identifier or a name
        // keeps it, a later one is still read for the registry that took it.
        bool const byId = TalentMap.emplace(id, talent).second;
        bool const byName = TalentNameMap.emplace(talent->m_Name, talent).second;
        if (!byId && !byName)
            continue;
        for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling())
        {
            if (child.type() != pugi::node_element || std::string(child.name()) != "enableAbilityDamage")
                continue;
            talent->m_AbilityDamageByName[child.attribute("Ability").value()].push_back(
                static_cast<uint16_t>(child.attribute("DamageIndex").as_uint(0)));
        }
        Loaded.push_back(talent);
    }
    return true;
}

void Talent_t::Initialize2()
{
    for (SharedPointer<Talent_t> const& talent : Loaded)
    {
        for (auto& [name, indices] : talent->m_AbilityDamageByName)
        {
            SharedPointer<Ability const> const ability = AbilityLoader::GetAbility(name);
            if (!ability)
            {
                Logger::Write(Logger::INITIALIZATION_LOG, LOGLEVEL_WARNING,
                              "Talent \"" + talent->m_Name + "\": Ability \"" + name + "\" not found.");
                continue;
            }
            talent->m_EnabledAbilityDamage.emplace(ability->GetID(), std::move(indices));
        }
        talent->m_AbilityDamageByName.clear();
    }
    Loaded.clear();
}

void Talent_t::ClearRegistry()
{
    TalentNameMap.clear();
    TalentMap.clear();
    Loaded.clear();
}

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
