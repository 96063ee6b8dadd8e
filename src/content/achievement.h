// Achievement definitions, loaded at start-up.
#pragma once

class Achievement
{
public:
    // Loads "data/achievements.xml"; the result is not examined.
    static void Initialize();
};
