// Species ("data/characters.xml") and loot tables ("data/loottables.xml").
#pragma once

#include <functional>
#include <vector>

class Species
{
public:
    // Loads the species and fills `deferred` with steps the caller runs, in order, once the
    // terrain-object generator exists. False when the species cannot be loaded.
    static bool Initialize(std::vector<std::function<void()>>& deferred);
};

class LootTable
{
public:
    // Loads "data/loottables.xml"; the result is not examined.
    static void Initialize();
};
