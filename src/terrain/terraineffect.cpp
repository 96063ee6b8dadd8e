#include "terrain/terraineffect.h"

void TerrainEffectType::Initialize() {}

MUTEX TerrainEffect::Mutex;
std::map<TerrainEffect::ChunkKey_t, std::vector<SharedPointer<TerrainEffect>>> TerrainEffect::TerrainEffectsByChunk;
