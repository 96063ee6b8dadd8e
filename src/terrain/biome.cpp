#include "terrain/biome.h"

#include "content/items.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cstring>

namespace
{
// The block value of a block item as a default material; 0 when the block is not accepted there.
uint32_t DefaultMaterialValue(unsigned long itemId)
{
    auto const* block = dynamic_cast<ItemBlock const*>(ItemManager::GetItem(itemId).Get());
    if (block == nullptr)
        return 0;
    switch (block->m_BlockType)
    {
    case ItemBlock::BLOCK_SOLID:
    case ItemBlock::BLOCK_TRANSPARENT:
    case ItemBlock::BLOCK_SEMI_TRANSPARENT:
        return block->GetBlockValue();
    case ItemBlock::BLOCK_COVER:
        return block->GetBlockValue() | 0x1E0u;
    default:
        return 0;
    }
}
} // namespace

void BiomeAreaRestriction_t::Load(pugi::xml_node const& node)
{
    for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute())
    {
        if (std::strcmp(a.name(), "MinHeight") == 0)
            MinHeight = a.as_int();
        else if (std::strcmp(a.name(), "MaxHeight") == 0)
            MaxHeight = a.as_int();
        else if (std::strcmp(a.name(), "MaxGradient") == 0)
            MaxGradient = a.as_uint();
    }
}

BiomeBase_t BiomeBase_t::LoadFromXML(pugi::xml_node const& element, bool& valid)
{
    BiomeBase_t base;
    unsigned long liquidId = 0;
    bool liquidNamed = false;
    for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling())
    {
        if (std::strcmp(child.name(), "defaultMaterial") == 0)
        {
            if (uint32_t const value = DefaultMaterialValue(child.attribute("ID").as_ullong()))
                base.m_DefaultMaterial.emplace_back(value, child.attribute("Probability").as_double(1.0));
        }
        else if (std::strcmp(child.name(), "liquidMaterial") == 0)
        {
            // Only the first attribute counts.
            pugi::xml_attribute const first = child.first_attribute();
            if (first && std::strcmp(first.name(), "ID") == 0)
            {
                liquidId = first.as_ullong();
                liquidNamed = true;
            }
        }
    }
    if (liquidNamed)
        if (auto const* liquid = dynamic_cast<ItemBlock const*>(ItemManager::GetItem(liquidId).Get());
            liquid != nullptr && liquid->m_BlockType == ItemBlock::BLOCK_LIQUID)
            base.m_LiquidMaterial = liquid->GetBlockValue();
    valid = !base.m_DefaultMaterial.empty();
    return base;
}

bool Biome_t::Load(pugi::xml_node const& element, Biome_t& biome)
{
    bool valid = false;
    BiomeBase_t base = BiomeBase_t::LoadFromXML(element, valid);
    if (!valid)
        return false;
    static_cast<BiomeBase_t&>(biome) = std::move(base);
    biome.m_Name = element.attribute("Name").value();
    biome.m_Version = element.attribute("Version").as_uint(0);
    biome.m_MinTemperature = element.attribute("MinTemperature").as_uint(0);
    biome.m_MaxTemperature = element.attribute("MaxTemperature").as_uint(UINT32_MAX);
    biome.m_MinHeight = static_cast<int16_t>(element.attribute("MinHeight").as_int(-32768));
    biome.m_MaxHeight = static_cast<int16_t>(element.attribute("MaxHeight").as_int(32767));
    biome.m_MinGradient = element.attribute("MinGradient").as_uint(0);
    biome.m_MaxGradient = element.attribute("MaxGradient").as_uint(UINT32_MAX);
    biome.m_PlayerSpawningAllowed = element.attribute("AllowPlayerSpawning").as_bool(true);

    // The typical temperature: the mean of the given bounds; a lone bound moves up to 10 inwards.
    uint32_t sum = 0;
    uint32_t count = 0;
    for (pugi::xml_attribute a = element.first_attribute(); a; a = a.next_attribute())
        if (std::strcmp(a.name(), "MinTemperature") == 0 || std::strcmp(a.name(), "MaxTemperature") == 0)
        {
            sum += a.as_uint();
            ++count;
        }
    uint32_t typical = count == 0 ? 0 : sum / count;
    if (count == 1)
    {
        if (biome.m_MinTemperature >= typical)
        {
            if (biome.m_MaxTemperature > typical)
                typical += std::min<uint32_t>(10, biome.m_MaxTemperature - typical);
        }
        else
            typical -= std::min<uint32_t>(10, typical - biome.m_MinTemperature);
    }
    biome.m_TypicalTemperature = typical;

    for (pugi::xml_node child = element.child("height"); child; child = child.next_sibling("height"))
        biome.m_HeightFormula = child.attribute("Value").value();
    return true;
}
