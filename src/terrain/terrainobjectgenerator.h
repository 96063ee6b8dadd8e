// The terrain-object generator. Start-up builds one from the definition files and every
// worker thread keeps its own copy (see `QueueThreadMemory_t`), so a copy is used by one
// thread only.
#pragma once

class TerrainObjectGenerator
{
public:
    // With a null source: loads "data/terrainobjects.xml" and the definition folder. With a
    // source: a thread-private copy of it.
    explicit TerrainObjectGenerator(TerrainObjectGenerator const* source);
};

#include <cstdint>
#include <vector>

#include "terrain/terrain.h"

// Generated dungeons and villages keep their state per terrain as a terrain global (types 0
// and 3): a 32-bit word written as 0 and ignored on reading, then the state as a byte vector
// (count, bytes). A count beyond the bytes left reads as an empty state.
class GeneratedStructureGlobals_t : public Terrain::Globals
{
public:
    using Terrain::Globals::Globals;
    void Deserialize(Network::CBuffer_t& in) override;
    void SerializeInternal(Network::DynamicBuffer_t& out) const override;
    std::vector<uint8_t> m_State;
};

class GeneratedDungeon
{
public:
    class Globals : public GeneratedStructureGlobals_t
    {
    public:
        explicit Globals(uint64_t key) : GeneratedStructureGlobals_t(TYPE_DUNGEON, key) {}
    };
};

class GeneratedVillage
{
public:
    class Globals : public GeneratedStructureGlobals_t
    {
    public:
        explicit Globals(uint64_t key) : GeneratedStructureGlobals_t(TYPE_VILLAGE, key) {}
    };
};
