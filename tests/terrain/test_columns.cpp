// The column file and its ".npcs" companion: the bytes the writer produces, the rules by which the
// reader accepts older and damaged files, and the backup left by an interrupted save.
#include "support/npcspecies.h"
#include "column_fixture.h"

#include "characters/droppeditem.h"

using namespace ColumnTest;

namespace
{
// A column with two phase parts, as the first stage leaves it, for the body parser alone.
struct ParsedColumn
{
    ParsedColumn()
    {
        m_Column.m_Position = VECTOR2<long, long>(0, 0);
        Terrain::TerrainPhases_t a, b;
        a.m_Phases = {{~0ull}};
        b.m_Phases = {{7}};
        m_Column.AddPhase(a);
        m_Column.AddPhase(b);
    }
    Terrain::PhaseChunkContainer_t& Part(uint64_t id) { return m_Column.m_PhaseContainers.at(id); }
    Column m_Column;
};

std::vector<uint8_t> EmptySections(unsigned chunks = 32)
{
    std::vector<uint8_t> b;
    for (unsigned k = 0; k < chunks; ++k)
    {
        U32(b, 0);
        U32(b, 0);
    }
    return b;
}

void Append(std::vector<uint8_t>& to, std::vector<uint8_t> const& bytes)
{
    to.insert(to.end(), bytes.begin(), bytes.end());
}
} // namespace

TEST_F(World, EmptyColumnIsTwentyFourBytesNamedByColumnIndex)
{
    Column* column = Load(VECTOR2<long, long>(-128, 64));
    ASSERT_NE(column, nullptr);
    EXPECT_EQ(column->GetFilePath(TerrainFolder()), TerrainFolder() + "x_-2_z_1.chunk");
    Save(*column);
    std::vector<uint8_t> expected;
    Header(expected, 6, 0, 0);
    EXPECT_EQ(ReadBytes(TerrainFolder() + "x_-2_z_1.chunk"), expected);
    // Nobody stood on it, so its characters were spawned (none) and the companion has zero counts.
    std::vector<uint8_t> companion;
    U32(companion, 10);
    U32(companion, 0);
    U32(companion, 0);
    U32(companion, 0);
    EXPECT_EQ(ReadBytes(TerrainFolder() + "x_-2_z_1.chunk.npcs"), companion);
    EXPECT_FALSE(File_t::Exists(TerrainFolder() + "x_-2_z_1.chunk.backup"));
    EXPECT_FALSE(File_t::Exists(TerrainFolder() + "x_-2_z_1.chunk.npcs.backup"));
}

TEST_F(World, EditsAndBorderBoxesSurviveASaveAndChangeOnlyTheirOwnCells)
{
    // Boxes on coordinate 0 and 129 belong to the neighbours: kept and saved, no block changed.
    std::vector<uint8_t> file;
    Header(file, 6, 99, 1);
    for (unsigned k = 0; k < 32; ++k)
    {
        if (k == 0)
        {
            U32(file, 3);
            Edit(file, Terrain::SOLID | 5, {0, 70, 1}, {1, 1, 1});
            Edit(file, Terrain::SOLID | 5, {129, 70, 1}, {1, 1, 1});
            Edit(file, 0, {10, 10, 10}, {2, 1, 1}); // air dug into the rock: cells 9 and 10
        }
        else
            U32(file, 0);
        U32(file, 0);
    }
    U32(file, 0); // placed models
    Append(file, EmptySections(32));
    U32(file, 0); // changed models of the phase part
    WriteBytes(TerrainFolder() + "x_0_z_0.chunk", file);

    Column* column = Load(VECTOR2<long, long>(0, 0));
    ASSERT_NE(column, nullptr);
    EXPECT_EQ(column->m_WorldTickStamp, 99u);
    Terrain::Chunk_t const& chunk = column->m_PhaseContainers.at(0).m_Chunks[0];
    auto value = [&](unsigned x, unsigned y, unsigned z) {
        return Terrain::GetBlock(chunk, Terrain::Cell_t(x, y, z)).first->m_Value;
    };
    EXPECT_EQ(value(9, 9, 9), 0u);
    EXPECT_EQ(value(10, 9, 9), 0u);
    EXPECT_EQ(value(11, 9, 9), Terrain::SOLID | 1);
    EXPECT_EQ(value(0, 69, 0), 0u); // above the ground: the border boxes changed nothing
    EXPECT_EQ(value(127, 69, 0), 0u);

    Save(*column);
    ParsedColumn again;
    Terrain::InitializeEditedBlocks(again.m_Column, ReadBytes(TerrainFolder() + "x_0_z_0.chunk"));
    std::set<std::array<unsigned, 4>> cells;
    for (Terrain::EditedBlock_t const& e : again.m_Column.m_ChunkParts[0].m_BaseEdits)
        for (unsigned x = e.m_Start[0]; x < unsigned(e.m_Start[0]) + e.m_Extent[0]; ++x)
            cells.insert({x, e.m_Start[1], e.m_Start[2], e.m_Value});
    EXPECT_TRUE(cells.count({0, 70, 1, Terrain::SOLID | 5}));
    EXPECT_TRUE(cells.count({129, 70, 1, Terrain::SOLID | 5}));
    EXPECT_TRUE(cells.count({10, 10, 10, 0}));
    EXPECT_TRUE(cells.count({11, 10, 10, 0}));
}

TEST_F(World, LeftoverBackupReplacesAHalfWrittenFile)
{
    std::vector<uint8_t> previous;
    Header(previous, 6, 1234, 0);
    WriteBytes(TerrainFolder() + "x_0_z_0.chunk.backup", previous);
    WriteBytes(TerrainFolder() + "x_0_z_0.chunk", {'c', 'h', 'u', 'n', 'k'});
    Column* column = Load(VECTOR2<long, long>(0, 0));
    ASSERT_NE(column, nullptr);
    EXPECT_EQ(column->m_WorldTickStamp, 1234u);
    EXPECT_EQ(column->m_FileVersion, 6u);
    EXPECT_FALSE(File_t::Exists(TerrainFolder() + "x_0_z_0.chunk.backup"));
    EXPECT_EQ(ReadBytes(TerrainFolder() + "x_0_z_0.chunk"), previous);
}

// One case per reading rule: what the file holds and what the column must show.
TEST(ColumnReader, RulesForOlderAndDamagedFiles)
{
    struct Case
    {
        char const* m_Name;
        std::vector<uint8_t> m_Bytes;
        std::function<void(ParsedColumn&)> m_Check;
    };
    std::vector<Case> cases;

    {
        std::vector<uint8_t> b = {'c', 'h', 'u', 'n', 'k', 's', 'a', 'v', 0, 0, 0};
        cases.push_back({"eleven bytes are a headerless body, too short for anything", b, [](ParsedColumn& c) {
                             EXPECT_EQ(c.m_Column.m_FileVersion, 0u);
                             EXPECT_TRUE(c.m_Column.m_ChunkParts[0].m_BaseEdits.empty());
                         }});
    }
    {
        // No magic: byte 0 starts chunk 0's edit count (1), then one edit; bytes 8-11 are part
        // of that edit, whatever number they spell.
        std::vector<uint8_t> b;
        U32(b, 1);
        Edit(b, 0x00000005, {1, 2, 3}, {1, 1, 1});
        cases.push_back({"no magic reads as version 0 from byte 0", b, [](ParsedColumn& c) {
                             EXPECT_EQ(c.m_Column.m_FileVersion, 0u);
                             ASSERT_EQ(c.m_Column.m_ChunkParts[0].m_BaseEdits.size(), 1u);
                             EXPECT_EQ(c.m_Column.m_ChunkParts[0].m_BaseEdits[0].m_Value, 5u);
                             EXPECT_EQ(c.Part(1).m_Chunks[0].m_CombinedEdits.size(), 1u);
                         }});
    }
    {
        std::vector<uint8_t> b;
        Header(b, 2, 77, 0);
        Append(b, EmptySections(1));
        U32(b, 1);
        cases.push_back({"content flag 0 ignores the bytes after the header", b, [](ParsedColumn& c) {
                             EXPECT_EQ(c.m_Column.m_WorldTickStamp, 77u);
                             EXPECT_TRUE(c.m_Column.m_ChunkParts[0].m_BaseEdits.empty());
                         }});
    }
    {
        // Version 1: 12-byte header, then the body; phase sections end with change records of
        // 32 bytes (position and flags only).
        std::vector<uint8_t> b;
        Header(b, 1, 0, 0);
        Append(b, EmptySections());
        U32(b, 0);
        for (int part = 0; part < 2; ++part)
        {
            Append(b, std::vector<uint8_t>(32 * 4, 0));
            U32(b, 1);
            U64(b, 5);                // x
            U32(b, 0);                // selector
            U32(b, 9);                // y
            U64(b, uint64_t(part));   // z
            U64(b, 0x40000 | 3);      // flags
        }
        cases.push_back({"version 1 change records of 32 bytes", b, [](ParsedColumn& c) {
                             EXPECT_EQ(c.m_Column.m_FileVersion, 1u);
                             ASSERT_EQ(c.Part(0).m_ModelOverrides.size(), 1u);
                             ASSERT_EQ(c.Part(1).m_ModelOverrides.size(), 1u);
                             EXPECT_EQ(c.Part(1).m_ModelOverrides.begin()->first.z, 1);
                             EXPECT_EQ(c.Part(1).m_ModelOverrides.begin()->second.m_Flags, 0x40003u);
                         }});
    }
    {
        // A placed-model head whose stored-items length passes the end: no run is taken and the
        // next fields are read from where it would have started (here the phase sections).
        std::vector<uint8_t> b;
        Header(b, 6, 0, 1);
        Append(b, EmptySections());
        U32(b, 1);
        U64(b, 1);
        U32(b, 0);
        U32(b, 2);
        U64(b, 3);
        U64(b, 123456);   // item (unknown: the model is dropped)
        U64(b, 0);        // flags
        U64(b, 1u << 30); // stored-items length, far past the end
        U64(b, 0);
        U64(b, 0);
        U32(b, 1); // phase 0, chunk 0: one own edit
        Edit(b, 42, {1, 1, 1}, {1, 1, 1});
        cases.push_back({"over-long stored-items length", b, [](ParsedColumn& c) {
                             EXPECT_TRUE(c.m_Column.m_Models.empty());
                             ASSERT_EQ(c.Part(0).m_Chunks[0].m_OwnEdits.size(), 1u);
                             EXPECT_EQ(c.Part(0).m_Chunks[0].m_OwnEdits[0].m_Value, 42u);
                             EXPECT_TRUE(c.Part(1).m_Chunks[0].m_OwnEdits.empty());
                         }});
    }
    {
        // Model-cell coordinates are bytes; a cell of a chunk has coordinates below 128.
        std::vector<uint8_t> b;
        Header(b, 6, 0, 1);
        U32(b, 0);
        U32(b, 3);
        for (std::array<uint8_t, 3> cell : {std::array<uint8_t, 3>{1, 2, 3}, {128, 0, 0}, {0, 255, 0}})
        {
            U8(b, cell[0]);
            U8(b, cell[1]);
            U8(b, cell[2]);
            U32(b, 0x80000001);
        }
        cases.push_back({"cells with a coordinate of 128 or more are dropped", b, [](ParsedColumn& c) {
                             EXPECT_EQ(c.m_Column.m_ChunkParts[0].m_ModelCells.size(), 1u);
                             EXPECT_EQ(c.Part(0).m_Chunks[0].m_ModelCells.size(), 1u);
                             EXPECT_EQ(c.Part(1).m_Chunks[0].m_PhaseModelCells.size(), 1u);
                         }});
    }
    {
        // More phase sections than phase parts: the surplus is ignored; an edit count larger than
        // the edits present reads what is there.
        std::vector<uint8_t> b;
        Header(b, 6, 0, 1);
        Append(b, EmptySections());
        U32(b, 0);
        for (int part = 0; part < 3; ++part)
        {
            U32(b, 1);
            Edit(b, uint32_t(100 + part), {1, 1, 1}, {1, 1, 1});
            Append(b, std::vector<uint8_t>(31 * 4, 0));
            U32(b, 0);
        }
        cases.push_back({"surplus phase sections", b, [](ParsedColumn& c) {
                             EXPECT_EQ(c.Part(0).m_Chunks[0].m_OwnEdits.at(0).m_Value, 100u);
                             EXPECT_EQ(c.Part(1).m_Chunks[0].m_OwnEdits.at(0).m_Value, 101u);
                         }});
    }
    {
        std::vector<uint8_t> b;
        Header(b, 6, 0, 1);
        U32(b, 1000); // announces 1000 edits, holds one
        Edit(b, 9, {1, 1, 1}, {1, 1, 1});
        cases.push_back({"edit count past the end", b, [](ParsedColumn& c) {
                             EXPECT_EQ(c.m_Column.m_ChunkParts[0].m_BaseEdits.size(), 1u);
                         }});
    }

    for (Case& c : cases)
    {
        SCOPED_TRACE(c.m_Name);
        ParsedColumn column;
        Terrain::InitializeEditedBlocks(column.m_Column, c.m_Bytes);
        c.m_Check(column);
    }
}

TEST_F(World, CompanionKeepsSavedCharactersOnly)
{
    SharedPointer<VehicleType> type = MakeShared(new VehicleType());
    type->m_ID = 4;
    VehicleType::Register(type);

    Column* column = Load(VECTOR2<long, long>(0, 0));
    ASSERT_NE(column, nullptr);
    NPC_t::IdCounter = 500;
    NpcTestSpecies::Register(3);
    SharedPointer<NPC_t> kept = NPC_t::CreateNPC(m_Terrain, column, "Kept", 3, {1, 2}, 0, 1.0, 1.0, 1000,
                                                 VECTOR3<double, double, double>(10.5, 40, 12.25), 1.5, 4, 6, 0, 0,
                                                 {}, {}, 9, cOpenWorld, ~0ul);
    SharedPointer<NPC_t> temporary = MakeShared(new NPC_t((1ull << 63) | 17));
    column->m_NPCs[kept.Get()] = kept;
    column->m_NPCs[temporary.Get()] = temporary;
    std::vector<SharedPointer<Vehicle>> vehicles;
    for (uint64_t id : {uint64_t(1) << 62, (uint64_t(1) << 62) - 1})
    {
        vehicles.push_back(MakeShared(new Vehicle(id, type)));
        vehicles.back()->m_TerrainPosition = VECTOR3<double, double, double>(3, 40, 4);
        column->m_Vehicles.push_back(vehicles.back());
    }
    SharedPointer<DroppedItem_t> item = MakeShared(new DroppedItem_t(77, m_Terrain, column));
    item->m_Items.push_back({11, {1, 2, 3}, 0, 5});
    column->m_DroppedItems[item.Get()] = item;
    Save(*column);

    std::vector<uint8_t> const bytes = ReadBytes(TerrainFolder() + "x_0_z_0.chunk.npcs");
    ASSERT_GE(bytes.size(), 16u);
    std::vector<uint8_t> head;
    U32(head, 10);
    U32(head, 1);
    U32(head, 1);
    U32(head, 1);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 16), head);

    // Read back into a fresh terrain: the NPC, the item and the world vehicle come back.
    Vehicle::RemoveFromRegistry(uint64_t(1) << 62);
    vehicles.clear();
    SharedPointer<FlatTerrain> other = NewTerrain();
    Column* again = Load(VECTOR2<long, long>(0, 0), other.Get());
    ASSERT_NE(again, nullptr);
    ASSERT_EQ(again->m_NPCs.size(), 1u);
    NPC_t const& npc = *again->m_NPCs.begin()->second;
    EXPECT_EQ(npc.GetID(), kept->GetID());
    EXPECT_EQ(npc.m_Name, "Kept");
    EXPECT_EQ(npc.GetPosition(), kept->GetPosition());
    ASSERT_EQ(again->m_DroppedItems.size(), 1u);
    EXPECT_EQ(again->m_DroppedItems.begin()->second->m_Items, item->m_Items);
    // The column keeps its vehicles by weak reference; the record was read and joined it.
    EXPECT_EQ(again->m_Vehicles.size(), 1u);
}

TEST_F(World, CompanionReaderStopsAtTheEndOfTheFile)
{
    // Counts far beyond what the file holds, and a record cut in the middle.
    std::vector<uint8_t> b;
    U32(b, 10);
    U32(b, 1000000);
    U32(b, 1000000);
    U32(b, 1000000);
    U32(b, 200); // an NPC record announcing 200 bytes, holding 3
    U8(b, 1);
    U8(b, 2);
    U8(b, 3);
    WriteBytes(TerrainFolder() + "x_0_z_0.chunk.npcs", b);
    Column* column = Load(VECTOR2<long, long>(0, 0));
    ASSERT_NE(column, nullptr);
    EXPECT_TRUE(column->m_NPCs.empty());
    EXPECT_TRUE(column->m_DroppedItems.empty());
    EXPECT_TRUE(column->m_CharactersInitialized);
}

TEST_F(World, CompanionSkipsAMissingSpeciesAndKeepsADamagedFile)
{
    NpcTestSpecies::Register(3);
    NPC_t::IdCounter = 700;
    std::vector<std::vector<uint8_t>> records;
    for (uint64_t species : {3ull, 999999ull, 3ull})
    {
        SharedPointer<NPC_t> npc = NPC_t::CreateNPC(m_Terrain, nullptr, "A", 3, {0, 0}, 0, 1.0, 1.0, 1000,
                                                    VECTOR3<double, double, double>(10, 40, 10), 0, 1, 1, 0, 0, {},
                                                    {}, 9, cOpenWorld, ~0ul);
        ASSERT_TRUE(npc);
        npc->m_DefaultSpeciesID = species;
        MemoryFile_t out;
        ASSERT_TRUE(npc->WriteToFile(out));
        npc->RemoveFromIdMap();
        records.push_back(out.GetData());
    }
    auto const file = [&records]() {
        std::vector<uint8_t> b;
        U32(b, 10);
        U32(b, 3);
        U32(b, 0);
        U32(b, 0);
        for (std::vector<uint8_t> const& record : records)
            b.insert(b.end(), record.begin(), record.end());
        return b;
    };
    std::string const path = TerrainFolder() + "x_0_z_0.chunk.npcs";
    WriteBytes(path, file());
    Column* column = Load(VECTOR2<long, long>(0, 0));
    ASSERT_NE(column, nullptr);
    std::set<uint64_t> ids;
    for (auto const& [address, npc] : column->m_NPCs)
        ids.insert(npc->GetID());
    EXPECT_EQ(ids, (std::set<uint64_t>{701, 703}));
    EXPECT_FALSE(column->m_CompanionDamaged);

    // Count A of the second record far beyond the file: the first NPC stays, the file is kept.
    records[1][4 + 12 + 128] = 0x10;
    std::vector<uint8_t> const damaged = file();
    WriteBytes(path, damaged);
    SharedPointer<FlatTerrain> other = NewTerrain();
    Column* again = Load(VECTOR2<long, long>(0, 0), other.Get());
    ASSERT_NE(again, nullptr);
    ASSERT_EQ(again->m_NPCs.size(), 1u);
    EXPECT_EQ(again->m_NPCs.begin()->second->GetID(), 701u);
    EXPECT_TRUE(again->m_CompanionDamaged);
    Save(*again, other.Get());
    EXPECT_EQ(ReadBytes(path), damaged);
}

TEST_F(World, TerrainCreationPutsNpcsIntoTheColumnOfTheirPosition)
{
    NpcTestSpecies::Register(3, {0.5, 1, 0.5}, {}, 1.0f, 0, {{"pets", 1}});
    SharedPointer<Terrain> const terrain = m_Terrain;
    SharedPointer<NPC_t> master = Terrain::CreateNPC(terrain, "M", 3, {0, 0}, 0, 1.0, 1.0, 1000,
                                                     VECTOR3<double, double, double>(70, 40, 10), 0.0, 2, 3, false, 0,
                                                     0, {}, {}, 0, cOpenWorld, ~0ul);
    ASSERT_TRUE(master);
    EXPECT_EQ(master->m_MinLevel, 2);
    SharedPointer<NPC_t> pet = Terrain::CreateTemporaryNPC(
        terrain, "P", 3, {0, 0}, 0, 1.0, 1.0, 1000, VECTOR3<double, double, double>(10, 40, 10), 0.0, master, true,
        {"pets"}, 0, {}, 0, cOpenWorld, ~0ul, false, 0, NPC_t::ENPCMasterDependency_None, {}, {});
    ASSERT_TRUE(pet);
    Column* home = Load(VECTOR2<long, long>(0, 0));
    Column* east = Load(VECTOR2<long, long>(64, 0));
    ASSERT_TRUE(home && east);
    EXPECT_EQ(home->m_NPCs.count(pet.Get()), 1u);
    EXPECT_EQ(east->m_NPCs.count(master.Get()), 1u);
    EXPECT_EQ(master->m_Followers["pets"], (std::set<uint64_t>{pet->GetID()}));
    EXPECT_EQ(pet->GetDefaultMutex(), master->GetDefaultMutex());
    // A species without model makes nothing.
    EXPECT_FALSE(Terrain::CreateNPC(terrain, "X", 999999, {0, 0}, 0, 1.0, 1.0, 1000,
                                    VECTOR3<double, double, double>(10, 40, 10), 0.0, 1, 1, false, 0, 0, {}, {}, 0,
                                    cOpenWorld, ~0ul));
}

// Replays the column fuzz corpus through the fuzz entry.
#include "test_columnfile_fuzz.h"

TEST(ColumnReader, FuzzCorpusReadsSafely)
{
    std::filesystem::path const folder = std::filesystem::path(VS_TEST_DATA_DIR) / "fuzz" / "column-corpus";
    std::size_t files = 0;
    for (auto const& entry : std::filesystem::directory_iterator(folder))
    {
        std::vector<uint8_t> const bytes = ReadBytes(entry.path().string());
        ColumnFileFuzz::Decode(bytes.data(), bytes.size());
        ++files;
    }
    EXPECT_GT(files, 0u);
}
