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
