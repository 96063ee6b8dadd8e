// Scratch memory of column generation, one per worker thread that asks to keep it.
//
// `TerrainThreadMemory_t` holds the two chunk work slots that column completion uses in turn
// (chunk k is generated into one while chunk k - 1 is finished from the other), the expanded
// slot arrays of the chunk being stored, and the big chunk of the current column. It belongs to
// one thread; nothing in it is locked.
#pragma once

#include <cstdint>
#include <memory>
#include <set>

#include "terrain/terrain.h"

// One chunk work slot: the generation buffer and the chunk it holds.
struct TerrainChunkSlot_t
{
    Terrain::FullChunk_t m_Full;
    VECTOR3<long, long, long> m_Position{0, 0, 0};
    // Nothing generated and no edits: the chunk is stored as one value.
    bool m_Empty = false;
};

struct TerrainThreadMemory_t
{
    using Slot_t = TerrainChunkSlot_t;

    Slot_t m_Slots[2];
    Terrain::ThreadMemory_t m_Horizontal;
    Terrain::BigChunkContainer_t* m_BigChunk = nullptr;

    // The calling thread's kept memory (null when it keeps none) and its creation.
    static TerrainThreadMemory_t* GetKept();
    static TerrainThreadMemory_t& Keep();
};
