// Terrain effects ("data/terraineffects.xml") and the effects placed on a terrain.
#pragma once

#include <cstdint>

#include "common/math.h"

class TerrainEffectType
{
public:
    // Loads "data/terraineffects.xml"; the result is not examined.
    static void Initialize();
};

// One effect placed on a terrain: its position (world units) and identifier. The effect kinds
// derive from it.
class TerrainEffect
{
public:
    virtual ~TerrainEffect() = default;

    VECTOR3<double, double, double> m_Position;
    uint64_t m_ID = 0;
};
