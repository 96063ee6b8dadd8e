#include "content/professions.h"

#include "common/logger.h"
#include "content/items.h"
#include "content/xmlnames.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <deque>

std::unordered_map<uint64_t, SharedPointer<Recipe const>> Recipe::Recipes;
std::unordered_map<uint64_t, SharedPointer<Profession const>> Profession::Professions;
std::unordered_map<std::string, std::vector<SharedPointer<RecipeMaterial>>> Profession::MaterialAlternatives;

namespace
{
using XmlNames::Is;

// Skill levels the coverage check looks at.
constexpr uint32_t ProfessionMaxSkillLevel = 300;

uint16_t ProfessionHex16(pugi::xml_attribute const& attribute)
{
    return static_cast<uint16_t>(std::strtoul(attribute.value(), nullptr, 16));
}

// A material child ("item" or "blockContainingOre"); empty for other names and for id 0.
SharedPointer<RecipeMaterial> ProfessionReadMaterial(pugi::xml_node const& node)
{
    if (Is(node, "item"))
    {
        uint64_t const id = node.attribute("ID").as_ullong(0);
        if (id != 0)
            return SharedPointer<RecipeMaterial>(
                MakeShared<RecipeMaterial>(new RecipeMaterialItem(id, ProfessionHex16(node.attribute("Flags")))));
    }
    else if (Is(node, "blockContainingOre"))
    {
        auto const ore = static_cast<uint8_t>(node.attribute("OreID").as_uint(0));
        if (ore != 0)
            return SharedPointer<RecipeMaterial>(
                MakeShared<RecipeMaterial>(new RecipeMaterialSolidBlockContainingOre(ore)));
    }
    return {};
}

// "a,b,c,d": field k + 1 starts after the first comma at or after the start of field k, or at
// the start of the text when there is none (one number fills all four).
void ProfessionReadLevels(char const* text, uint32_t (&levels)[4])
{
    std::string const value = text;
    std::size_t start = 0;
    for (uint32_t& level : levels)
    {
        level = static_cast<uint32_t>(std::strtoul(value.c_str() + start, nullptr, 10));
        std::size_t const comma = value.find(',', start);
        start = comma == std::string::npos ? 0 : comma + 1;
    }
}

// Level bits and the item-level offset of a crafted item.
uint16_t ProfessionCraftedFlags(pugi::xml_node const& node)
{
    uint16_t flags = 0;
    for (pugi::xml_attribute const attribute : node.attributes())
    {
        if (Is(attribute, "Flags"))
            flags |= ProfessionHex16(attribute);
        else if (Is(attribute, "BindToCharacter"))
        {
            if (attribute.as_bool())
                flags |= 0x8000;
        }
        else if (Is(attribute, "Level"))
        {
            auto const level = static_cast<uint8_t>(attribute.as_uint());
            if (level == 50)
                flags |= 0x1000;
            else
                flags |= static_cast<uint16_t>(((level - 1) * 64) & 0x0FC0);
        }
    }
    uint32_t const offset = 2 * std::min<uint32_t>(node.attribute("ItemLevelOffset").as_uint(0) / 5, 127);
    if (offset != 0)
    {
        bool const top = (flags & 0x1000) != 0 || ((flags >> 6) & 0x3F) == 49;
        if (top)
            flags |= static_cast<uint16_t>(0x1000 | (offset * 8));
        else
            flags |= static_cast<uint16_t>(std::min<uint32_t>(offset, 6) * 8);
    }
    return flags;
}

void ProfessionReadRecipe(pugi::xml_node const& element, uint64_t category, Profession& profession)
{
    uint64_t const id = element.attribute("ID").as_ullong(0);
    if (category == INVALID_RECIPE_CATEGORY_ID || id == 0 || profession.m_Categories.count(category) == 0)
        return;
    auto* recipe = new Recipe;
    SharedPointer<Recipe const> const shared(MakeShared<Recipe const>(recipe));
    recipe->m_ID = id;
    recipe->m_Name = element.attribute("Name").value();
    recipe->m_CraftingDuration = element.attribute("CraftingDuration").as_uint(Recipe::DefaultCraftingDurationMs);
    std::string const learnedBy = element.attribute("LearnedBy").value();
    recipe->m_LearnedBy = learnedBy == "Recipe"    ? Recipe::ELearnedBy_Recipe
                          : learnedBy == "Teacher" ? Recipe::ELearnedBy_Teacher
                                                   : Recipe::ELearnedBy_Everyone;
    recipe->m_CategoryID = category;
    recipe->m_ProfessionID = profession.m_ID;
    for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling())
    {
        if (Is(child, "materials"))
        {
            for (pugi::xml_node material = child.first_child(); material; material = material.next_sibling())
            {
                uint32_t const quantity = material.attribute("Quantity").as_uint(1);
                if (Is(material, "alternatives"))
                {
                    Recipe::MaterialSlot_t slot{quantity, {}};
                    auto const named = Profession::MaterialAlternatives.find(material.attribute("Name").value());
                    if (named != Profession::MaterialAlternatives.end())
                        slot.second = named->second;
                    for (pugi::xml_node inner = material.first_child(); inner; inner = inner.next_sibling())
                        if (SharedPointer<RecipeMaterial> const m = ProfessionReadMaterial(inner))
                            slot.second.push_back(m);
                    recipe->m_Materials.push_back(std::move(slot));
                }
                else if (SharedPointer<RecipeMaterial> const m = ProfessionReadMaterial(material))
                    recipe->m_Materials.push_back({quantity, {m}});
            }
        }
        else if (Is(child, "crafted"))
        {
            for (pugi::xml_node product = child.first_child(); product; product = product.next_sibling())
            {
                if (Is(product, "item"))
                {
                    uint64_t const itemId = product.attribute("ID").as_ullong(0);
                    if (itemId == 0)
                        continue;
                    auto const count =
                        static_cast<unsigned short>(std::min<uint32_t>(product.attribute("Quantity").as_uint(1), 65535));
                    recipe->m_CraftedItems.emplace_back(itemId, std::vector<unsigned char>{},
                                                        ProfessionCraftedFlags(product), count,
                                                        ItemManager::GetItem(itemId));
                }
                else if (Is(product, "originalItem"))
                {
                    uint64_t const index = product.attribute("Index").as_ullong(~0ull);
                    if (index < recipe->m_Materials.size())
                        recipe->m_ItemModifications.push_back({index, ProfessionHex16(product.attribute("FlagsMask")),
                                                               ProfessionHex16(product.attribute("Flags"))});
                }
            }
        }
        else if (Is(child, "skill"))
        {
            if (pugi::xml_attribute const levels = child.attribute("XPLevelsAt"))
                ProfessionReadLevels(levels.value(), recipe->m_SkillLevels);
            recipe->m_SkillUpAtXPLevel0 = child.attribute("SkillUpAtXPLevel0").as_uint(recipe->m_SkillUpAtXPLevel0);
        }
        else if (Is(child, "tools"))
        {
            for (pugi::xml_node model = child.child("model"); model; model = model.next_sibling("model"))
                recipe->m_Tools.insert(model.text().get());
        }
    }
    if (!Recipe::Recipes.emplace(id, shared).second)
    {
        Logger::Write(Logger::INITIALIZATION_LOG, LOGLEVEL_ERROR, "Duplicate repice ID: " + std::to_string(id));
        return;
    }
    profession.m_Recipes.emplace(id, shared);
}

// Warns once about the lowest skill level that no recipe covers below the highest requirement.
void ProfessionCheckCoverage(Profession const& profession)
{
    std::vector<bool> covered(ProfessionMaxSkillLevel + 1, false);
    uint32_t highest = 0;
    for (auto const& [id, recipe] : profession.m_Recipes)
    {
        highest = std::max(highest, recipe->m_SkillLevels[0]);
        uint64_t const last = std::min<uint64_t>(recipe->m_SkillLevels[3], ProfessionMaxSkillLevel);
        for (uint64_t level = std::max<uint64_t>(uint64_t(recipe->m_SkillLevels[0]) + 1, 1); level <= last; ++level)
            covered[level] = true;
    }
    for (uint32_t level = 1; level <= ProfessionMaxSkillLevel; ++level)
    {
        if (covered[level])
            continue;
        if (level <= highest)
            Logger::Write(Logger::INITIALIZATION_LOG, LOGLEVEL_WARNING,
                          "Profession \"" + std::to_string(profession.m_ID) + "\": No recipe exists for skill level " +
                              std::to_string(level) + " but there is a recipe that requires skill level " +
                              std::to_string(highest) + ".");
        return;
    }
}

int64_t ProfessionTeachingCost(double base, uint32_t level)
{
    uint32_t const effective = std::max<uint32_t>(level, 1);
    return static_cast<int64_t>(base * std::pow(1.01248, static_cast<double>(effective - 1)));
}
} // namespace

RecipeMaterial::~RecipeMaterial() = default;

RecipeMaterialItem::RecipeMaterialItem(uint64_t id, uint16_t flags)
    : m_Item(id, {}, flags, 1, ItemManager::GetItem(id))
{
}

bool RecipeMaterialItem::Matches(InventoryItem_t const& item) const
{
    return item.GetID() == m_Item.GetID() && item.GetCount() != 0 && item.GetFlags() == m_Item.GetFlags();
}

bool RecipeMaterialSolidBlockContainingOre::Matches(InventoryItem_t const& item) const
{
    SharedPointer<Item const> const definition = item.GetItem();
    if (!definition || definition->GetType() != Item::TYPE_BLOCK)
        return false;
    auto const* block = dynamic_cast<ItemBlock const*>(definition.Get());
    return block != nullptr && block->m_BlockType == ItemBlock::BLOCK_SOLID && (item.GetFlags() & 0xFF) == m_OreID;
}

InventoryItem_t Recipe::ItemModification_t::GetModifiedItem(InventoryItem_t const& item) const
{
    auto const flags = static_cast<uint16_t>((item.GetFlags() & ~m_FlagMask) | (m_Flags & m_FlagMask));
    return InventoryItem_t(item.GetID(), item.GetData(), flags, item.GetCount(), item.GetItem());
}

int64_t Profession::GetSkillTeachingCost(uint32_t level)
{
    return ProfessionTeachingCost(250.0, level);
}

int64_t Profession::GetRecipeTeachingCost(uint32_t level)
{
    return ProfessionTeachingCost(50.0, level);
}

bool Profession::Initialize(std::string const& path)
{
    pugi::xml_document document;
    if (!document.load_file(path.c_str()))
        return false;
    pugi::xml_node const root = document.document_element();
    for (pugi::xml_node set = root.child("alternatives"); set; set = set.next_sibling("alternatives"))
    {
        auto& list = MaterialAlternatives[set.attribute("Name").value()];
        for (pugi::xml_node material = set.first_child(); material; material = material.next_sibling())
            if (SharedPointer<RecipeMaterial> const m = ProfessionReadMaterial(material))
                list.push_back(m);
    }
    for (pugi::xml_node element = root.child("profession"); element; element = element.next_sibling("profession"))
    {
        uint64_t const id = element.attribute("ID").as_ullong(0);
        if (id == 0)
            continue;
        auto* profession = new Profession;
        SharedPointer<Profession const> const shared(MakeShared<Profession const>(profession));
        profession->m_ID = id;
        profession->m_Name = element.attribute("Name").value();
        std::deque<std::pair<pugi::xml_node, uint64_t>> queue{{element, INVALID_RECIPE_CATEGORY_ID}};
        while (!queue.empty())
        {
            auto const [node, category] = queue.front();
            queue.pop_front();
            for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling())
            {
                if (Is(child, "category"))
                {
                    uint64_t const next = profession->m_Categories.size();
                    profession->m_Categories.emplace(next, std::make_pair(category, std::string(child.attribute("Name").value())));
                    queue.emplace_back(child, next);
                }
                else if (Is(child, "ability"))
                    profession->m_Abilities.emplace(child.attribute("Name").value(), child.attribute("Skill").as_ullong(0));
                else if (Is(child, "recipe"))
                    ProfessionReadRecipe(child, category, *profession);
            }
        }
        Professions.emplace(id, shared);
    }
    for (auto const& [id, profession] : Professions)
        ProfessionCheckCoverage(*profession);
    return true;
}
