#include "content/species.h"

#include "characters/character.h"
#include "content/inventory.h"
#include "content/items.h"
#include "characters/player.h"

#include <pugixml.hpp>

#include <algorithm>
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

// ---- target filters ----------------------------------------------------------------------------

namespace
{
// The role a character plays for target filters: a player's main-hand weapon type; empty for
// other characters.
std::string RoleOf(SharedPointer<CharacterBase> const& character)
{
    if (Player_t const* player = dynamic_cast<Player_t const*>(character.Get()))
        return player->GetMainHandWeaponType();
    return std::string();
}

bool Contains(std::vector<std::string> const& names, std::string const& name)
{
    return !name.empty() && std::find(names.begin(), names.end(), name) != names.end();
}
} // namespace

void TargetFilter_t::Load(pugi::xml_node const& node, char const* attribute)
{
    static char const* const modes[] = {"MinHealth", "MaxHealth", "ClosestDistance", "FarthestDistance", "Random", "Threat"};
    if (pugi::xml_attribute a = node.attribute(attribute))
        for (uint32_t i = 0; i < 6; ++i)
            if (std::strcmp(a.value(), modes[i]) == 0)
                m_SelectionMode = i;
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling())
    {
        char const* const n = child.name();
        if (std::strcmp(n, "sortByDoNotAttack") == 0 || std::strcmp(n, "sortByDoNotHeal") == 0)
            m_SortByDoNot = true;
        else if (std::strcmp(n, "filterDoNotAttack") == 0 || std::strcmp(n, "filterDoNotHeal") == 0)
            m_FilterDoNot = true;
        else if (std::strcmp(n, "preferMelee") == 0)
            m_PreferMelee = true;
        else if (std::strcmp(n, "preferRanged") == 0)
            m_PreferRanged = true;
        else if (std::strcmp(n, "excludeMelee") == 0)
            m_ExcludeMelee = true;
        else if (std::strcmp(n, "excludeRanged") == 0)
            m_ExcludeRanged = true;
        else if (std::strcmp(n, "preferRole") == 0)
            m_PreferRoles.push_back(child.attribute("Name").value());
        else if (std::strcmp(n, "excludeRole") == 0)
            m_ExcludeRoles.push_back(child.attribute("Name").value());
    }
}

bool TargetFilter_t::FilterDamageCharacter(SharedPointer<CharacterBase> const&, SharedPointer<CharacterBase> const& victim,
                                           bool doNotFlag, TIME const&) const
{
    if (m_FilterDoNot && doNotFlag)
        return false;
    return !Contains(m_ExcludeRoles, RoleOf(victim));
}

uint32_t TargetFilter_t::GetPreferredOrder(SharedPointer<CharacterBase> const& character) const
{
    return Contains(m_PreferRoles, RoleOf(character)) ? 1 : 0;
}

PlayableSpecies::PlayableSpecies()
{
    m_IsNpcSpecies = false;
}

PlayableSpecies::~PlayableSpecies() = default;
