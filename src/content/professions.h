// Professions and their recipes ("data/professions.xml"). `Profession::Initialize` fills the
// three registries once on the start-up thread; afterwards every record is immutable, shared
// by reference count and read from any thread without a lock.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/crossplatform.h"
#include "content/inventory.h"

// No category (the parent of a top-level category).
inline constexpr uint64_t INVALID_RECIPE_CATEGORY_ID = 0xFFFFFFFFFFFFFFFFull;

// An acceptable material of a recipe slot.
class RecipeMaterial
{
public:
    virtual bool Matches(InventoryItem_t const& item) const = 0;
    virtual ~RecipeMaterial();
};

// One item kind with exactly these flags (a non-empty stack).
class RecipeMaterialItem : public RecipeMaterial
{
public:
    RecipeMaterialItem(uint64_t id, uint16_t flags);
    bool Matches(InventoryItem_t const& item) const override;
    InventoryItem_t m_Item;
};

// Any solid block whose low flag byte names this ore.
class RecipeMaterialSolidBlockContainingOre : public RecipeMaterial
{
public:
    explicit RecipeMaterialSolidBlockContainingOre(uint8_t ore) : m_OreID(ore) {}
    bool Matches(InventoryItem_t const& item) const override;
    uint8_t m_OreID = 0;
};

class Recipe
{
public:
    static constexpr uint32_t DefaultCraftingDurationMs = 1500;
    enum ELearnedBy : uint32_t
    {
        ELearnedBy_Everyone = 0,
        ELearnedBy_Recipe = 1,
        ELearnedBy_Teacher = 2,
    };

    // A change applied to one material slot's item.
    struct ItemModification_t
    {
        uint64_t m_SourceIndex = 0;
        uint16_t m_FlagMask = 0;
        uint16_t m_Flags = 0;
        // The item with the masked flag bits replaced by the modification's.
        InventoryItem_t GetModifiedItem(InventoryItem_t const& item) const;
    };
    using MaterialSlot_t = std::pair<uint32_t, std::vector<SharedPointer<RecipeMaterial>>>;

    std::string m_Name;
    uint64_t m_ID = 0;
    std::vector<MaterialSlot_t> m_Materials; // (quantity, alternatives)
    std::vector<InventoryItem_t> m_CraftedItems;
    std::vector<ItemModification_t> m_ItemModifications;
    // Required skill, then the bounds of the ranges in which crafting still raises the skill.
    uint32_t m_SkillLevels[4] = {0, 0, 0, 0};
    uint32_t m_SkillUpAtXPLevel0 = 1;
    uint64_t m_CategoryID = INVALID_RECIPE_CATEGORY_ID;
    uint32_t m_LearnedBy = ELearnedBy_Everyone;
    uint64_t m_ProfessionID = 0;
    uint32_t m_CraftingDuration = DefaultCraftingDurationMs; // ms per item made
    std::set<std::string> m_Tools; // model names of stations that must be near

    // All recipes of all professions.
    static std::unordered_map<uint64_t, SharedPointer<Recipe const>> Recipes;
};

class Profession
{
public:
    // Loads the file; false only when it cannot be read or parsed (nothing registered).
    static bool Initialize(std::string const& path = "data/professions.xml");

    // Price of teaching a skill level or a recipe of that required skill: 250 (50) x
    // 1.01248^(level - 1), truncated. A level of 0 is priced as level 1.
    static int64_t GetSkillTeachingCost(uint32_t level);
    static int64_t GetRecipeTeachingCost(uint32_t level);

    std::map<uint64_t, std::pair<uint64_t, std::string>> m_Categories; // id -> (parent, name)
    std::string m_Name;
    uint64_t m_ID = 0;
    std::map<uint64_t, SharedPointer<Recipe const>> m_Recipes;
    std::map<std::string, uint64_t> m_Abilities; // ability name -> skill from which it may be used

    static std::unordered_map<uint64_t, SharedPointer<Profession const>> Professions;
    // Named sets of alternatives that recipe slots copy.
    static std::unordered_map<std::string, std::vector<SharedPointer<RecipeMaterial>>> MaterialAlternatives;
};
