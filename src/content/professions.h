// Profession definitions, loaded at start-up.
#pragma once

class Profession
{
public:
    // Loads "data/professions.xml"; the result is not examined.
    static void Initialize();
};
