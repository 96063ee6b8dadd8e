// Profession definitions, loaded at start-up.
#pragma once

#include <cstdint>

class Profession
{
public:
    // Loads "data/professions.xml"; the result is not examined.
    static void Initialize();
};

// A crafting recipe. So far the fields that crafting in progress reads; the recipe loader fills
// the rest. Immutable once shared.
class Recipe
{
public:
    static constexpr uint32_t DefaultCraftingDurationMs = 1500;

    uint64_t m_ID = 0;
    uint32_t m_CraftingDuration = DefaultCraftingDurationMs; // ms per item made
};
