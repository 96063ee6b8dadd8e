#include "terrain/terraineffect.h"

#include <pugixml.hpp>

void TerrainEffectType::Initialize() {}

MUTEX TerrainEffect::Mutex;
std::map<TerrainEffect::ChunkKey_t, std::vector<SharedPointer<TerrainEffect>>> TerrainEffect::TerrainEffectsByChunk;

void TerrainEffectAI::Load(pugi::xml_node const& node, double range)
{
    m_Distance = node.attribute("Distance").as_double(range);
    m_Avoid = node.attribute("Avoid").as_bool(true);
}
