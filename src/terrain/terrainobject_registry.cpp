#include "terrain/terrainobject_registry.h"

std::map<std::string, BiomeIdentifier const*> TerrainObject::Biomes;
std::map<std::string, Dungeon::Info_t> Dungeon::Dungeons;
