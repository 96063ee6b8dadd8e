// Terrain effects ("data/terraineffects.xml").
#pragma once

class TerrainEffectType
{
public:
    // Loads "data/terraineffects.xml"; the result is not examined.
    static void Initialize();
};
