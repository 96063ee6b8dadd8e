// Terrain effects ("data/terraineffects.xml") and the effects placed on a terrain.
//
// Effects that wait for a column to be completed sit in `TerrainEffectsByChunk`, keyed by the
// terrain (sector, object identifier), the column position and the instance, under the static
// `Mutex`; column completion takes its entry out and adds the effects to the terrain.
#pragma once

#include <cstdint>
#include <map>
#include <tuple>
#include <vector>

#include "common/crossplatform.h"
#include "common/math.h"
#include "common/mutex.h"

namespace pugi
{
class xml_node;
}

// The NPC movement rules of an area that an ability marks ("ai" children of a damage element).
// Read-only once loaded.
class TerrainEffectAI
{
public:
    // Reads an "ai" element; `range` is the default distance NPCs keep from the area.
    void Load(pugi::xml_node const& node, double range);

    double m_Distance = 0.0;
    bool m_Avoid = true;
};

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

    // (terrain sector, terrain object identifier, column position, instance)
    using ChunkKey_t = std::tuple<VECTOR3<long, long, long>, uint64_t, VECTOR2<long, long>, uint64_t>;
    static MUTEX Mutex;
    static std::map<ChunkKey_t, std::vector<SharedPointer<TerrainEffect>>> TerrainEffectsByChunk;
};
