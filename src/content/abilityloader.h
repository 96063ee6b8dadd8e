// AbilityLoader definitions, loaded at start-up.
#pragma once

class AbilityLoader
{
public:
    // Loads "data/abilities.xml" into the ability registry; the result is not examined.
    static void Initialize();
};
