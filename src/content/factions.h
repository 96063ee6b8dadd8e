// Faction definitions, loaded at start-up.
#pragma once

class Faction
{
public:
    // Loads "data/factions.xml"; the result is not examined.
    static void Initialize();
};
