// The column-file body parser and the companion reader driven by untrusted bytes: shared by the
// libFuzzer target (tests/terrain/fuzz/columnfile_fuzzer.cpp) and the corpus replay test.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "characters/droppeditem.h"
#include "characters/npc.h"
#include "characters/vehicles.h"
#include "common/file.h"
#include "flat_terrain.h"
#include "support/npcspecies.h"

namespace ColumnFileFuzz
{
// The first byte chooses the reader: even the column body (into a column with two phase parts),
// odd the companion. The rest is copied into a buffer of exactly its size, so that a read past
// it is caught by the address sanitizer.
inline void Decode(uint8_t const* data, size_t size)
{
    if (size == 0)
        return;
    std::vector<uint8_t> const bytes(data + 1, data + size);
    static SharedPointer<FlatTerrain> terrain = [] {
        SharedPointer<FlatTerrain> t = MakeShared(new FlatTerrain());
        t->SetSelf(t);
        NpcTestSpecies::Register(3); // NPC records of species 3 load whole
        return t;
    }();
    Terrain::ChunkContainer_t column;
    Terrain::TerrainPhases_t a, b;
    a.m_Phases = {{~0ull}};
    b.m_Phases = {{5}};
    column.AddPhase(a);
    column.AddPhase(b);
    if (data[0] % 2 == 0)
    {
        Terrain::InitializeEditedBlocks(column, bytes);
        std::size_t records = 0;
        for (auto const& part : column.m_ChunkParts)
        {
            records += part.m_BaseEdits.size() + part.m_ModelCells.size();
            for (auto const& [cell, entry] : part.m_ModelCells)
                if (cell.x >= 128 || cell.y >= 128 || cell.z >= 128)
                    std::abort();
        }
        // Every edit needs 10 bytes and every cell 7: nothing is made from bytes that are not there.
        if (records > bytes.size() / 7 + 1)
            std::abort();
    }
    else
    {
        MemoryFileView_t view(bytes);
        std::size_t const registered = NPC_t::GetIdMapSize();
        terrain->ReadCompanion(column, view);
        // Every record needs at least four bytes, an NPC record 196.
        if (column.m_NPCs.size() + column.m_DroppedItems.size() + column.m_Vehicles.size() > bytes.size() / 4 + 1)
            std::abort();
        if (column.m_NPCs.size() > bytes.size() / 196)
            std::abort();
        // Only NPCs that joined the column are registered: nothing of a refused record.
        if (NPC_t::GetIdMapSize() > registered + column.m_NPCs.size())
            std::abort();
        for (auto const& [address, npc] : column.m_NPCs)
            npc->RemoveFromIdMap();
        for (auto const& [address, item] : column.m_DroppedItems)
            item->RemoveFromIdMap();
        for (WeakPointer<Vehicle> const& vehicle : column.m_Vehicles)
            if (SharedPointer<Vehicle> v = vehicle.GetShared())
                Vehicle::RemoveFromRegistry(v->GetID());
    }
}
} // namespace ColumnFileFuzz
