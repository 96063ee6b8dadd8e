// Talents ("data/talents.xml"), loaded in two passes: the second resolves ability
// references once abilities are loaded.
#pragma once

class Talent_t
{
public:
    // False when the file cannot be loaded.
    static bool Initialize();
    static void Initialize2();
};
