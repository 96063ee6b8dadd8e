// NPC behaviour definitions ("data/ai.xml").
#pragma once

class AI_Base
{
public:
    // Loads "data/ai.xml"; false when it cannot be parsed.
    static bool Initialize();
};
