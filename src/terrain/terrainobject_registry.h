// What the terrain-object generator registers while it loads "data/terrainobjects.xml": the
// biomes its objects define (by name) and the dungeons (by name, with their largest party).
// Filled on the start-up thread before any worker runs and only read afterwards (no lock).
//
// So far the registries themselves: the generator does not add entries yet, so both stay empty
// in a running server; the content loaders that read them (species habitats, loot) already do.
#pragma once

#include <cstdint>
#include <map>
#include <string>

class BiomeIdentifier;

class TerrainObject
{
public:
    // Biome name -> its selector; the selectors live as long as the generator's definitions.
    static std::map<std::string, BiomeIdentifier const*> Biomes;
};

class Dungeon
{
public:
    struct Info_t
    {
        uint32_t m_MaxPlayers = 5; // "MaxPlayers" of the "dungeon" object
    };
    static std::map<std::string, Info_t> Dungeons;
};
