#include "terrain/terraineffect.h"

void TerrainEffectType::Initialize() {}
