#include "terrain/terrainobjectgenerator.h"

TerrainObjectGenerator::TerrainObjectGenerator(TerrainObjectGenerator const*) {}
