#include "content/species.h"

#include "characters/character.h"
#include "content/inventory.h"
#include "content/items.h"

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

bool LootTable::GetItem(XOrShift_RNG_64& rng, std::vector<std::pair<unsigned short, double>> const& counts,
                        InventoryItem_t& item, SharedPointer<Item const>& definition, uint8_t, uint8_t,
                        std::function<uint16_t()> const& equipmentData, bool& forcePersonal) const
{
    forcePersonal = false;
    unsigned short count = 1;
    if (!counts.empty())
    {
        double const u = rng.GetDouble();
        double sum = 0.0;
        count = 0;
        for (auto const& [n, probability] : counts)
        {
            sum += probability;
            if (u < sum)
            {
                count = n;
                break;
            }
        }
    }
    double total = 0.0;
    for (Entry_t const& entry : m_Entries)
        if (entry.m_Item && entry.m_Weight > 0.0)
            total += entry.m_Weight;
    if (count == 0 || !(total > 0.0))
        return false;
    double pick = rng.GetDouble() * total;
    Entry_t const* chosen = nullptr;
    for (Entry_t const& entry : m_Entries)
    {
        if (!entry.m_Item || !(entry.m_Weight > 0.0))
            continue;
        chosen = &entry;
        if (pick < entry.m_Weight)
            break;
        pick -= entry.m_Weight;
    }
    definition = chosen->m_Item;
    uint16_t const data = dynamic_cast<ItemEquipment const*>(definition.Get()) && equipmentData ? equipmentData() : 0;
    unsigned short const max = std::max<unsigned short>(1, definition->GetMaxStackSize());
    item = InventoryItem_t(definition->GetID(), {}, data, std::min(count, max), definition);
    forcePersonal = chosen->m_ForcePersonalLoot;
    return true;
}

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
