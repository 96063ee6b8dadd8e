// AbilityLoader definitions, loaded at start-up.
#pragma once

class AbilityLoader
{
public:
    // Loads "data/abilities.xml" into the ability registry; the result is not examined.
    static void Initialize();
};

// One damage component of an ability.
class AbilityDamage
{
public:
    // Context of ability formulas; the formula only hands the pointer on.
    struct Context_t;
};
