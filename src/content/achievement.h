// Achievement definitions, loaded at start-up.
#pragma once

class Achievement
{
public:
    // Loads "data/achievements.xml"; the result is not examined.
    static void Initialize();

    struct EventHandler_t
    {
        // Context of event conditions (current and target values of the objectives); the
        // formula receives it as const and only hands the pointer on.
        struct Context_t;
    };
};
