#include "content/species.h"

#include <pugixml.hpp>

#include <cstring>

std::unordered_map<unsigned long, SharedPointer<Species>> Species::IdMap;

bool Species::Initialize(std::vector<std::function<void()>>&)
{
    return true;
}

Species::PossibleLoot_t Species::LoadPossibleLoot(pugi::xml_node const&)
{
    return {};
}

void LootTable::Initialize() {}

void LoadFollowerLimits(pugi::xml_node const& element, std::map<std::string, unsigned long>& limits)
{
    if (std::strcmp(element.name(), "followerLimit") != 0)
        return;
    limits.emplace(element.attribute("Name").value(), element.attribute("Count").as_ullong(1));
}

std::array<unsigned char, 32> LoadNpcVariation(pugi::xml_node const&, unsigned long species)
{
    std::array<unsigned char, 32> variation{};
    auto const found = Species::IdMap.find(species);
    if (found == Species::IdMap.end() || !found->second)
        return variation;
    // Species carry no variation slots yet, so every look is the default one.
    return variation;
}
