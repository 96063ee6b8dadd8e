// SaveChunk stopped at every write, sync, rename and removal: in a forked child that ends with
// _exit there, and in process by making that operation fail. The next load reads the column as
// it was before the save or as the save wrote it, never a mix.
#include "column_fixture.h"

#include <sys/wait.h>

using namespace ColumnTest;

namespace
{
std::atomic<int> Operations{0};
int StopAt = -1;
bool CrashAtStop = true;

bool CountingHook(Terrain::EColumnFileIo)
{
    int const n = ++Operations;
    if (n != StopAt)
        return true;
    if (CrashAtStop)
        _exit(0);
    return false;
}

Terrain::EditedBlock_t Box(uint32_t value, uint8_t x)
{
    Terrain::EditedBlock_t edit;
    edit.m_Value = value;
    edit.m_Start[0] = x;
    edit.m_Start[1] = 60;
    edit.m_Start[2] = 10;
    edit.m_Extent[0] = 2;
    edit.m_Extent[1] = 1;
    edit.m_Extent[2] = 1;
    return edit;
}

// The cells and values of the column part of chunk 0 and the stamp, as a load reads them.
std::pair<std::map<std::array<unsigned, 3>, uint32_t>, uint64_t> Read(std::string const& folder)
{
    std::map<std::array<unsigned, 3>, uint32_t> cells;
    std::string const path = folder + "x_0_z_0.chunk";
    File_t::Move(path + ".backup", path, true);
    Terrain::ChunkContainer_t column;
    Terrain::TerrainPhases_t phases;
    phases.m_Phases = {{~0ull}};
    column.AddPhase(phases);
    Terrain::InitializeEditedBlocks(column, ReadBytes(path));
    for (Terrain::EditedBlock_t const& e : column.m_ChunkParts[0].m_BaseEdits)
        for (unsigned x = e.m_Start[0]; x < unsigned(e.m_Start[0]) + e.m_Extent[0]; ++x)
            cells[{x, e.m_Start[1], e.m_Start[2]}] = e.m_Value;
    return {cells, column.m_WorldTickStamp};
}
} // namespace

TEST_F(World, InterruptedSaveLeavesTheOldOrTheNewColumn)
{
    Column* column = Load(VECTOR2<long, long>(0, 0));
    ASSERT_NE(column, nullptr);
    column->m_WorldTickStamp = 10;
    column->m_ChunkParts[0].m_BaseEdits = {Box(Terrain::SOLID | 2, 20)};
    Save(*column);
    auto const before = Read(TerrainFolder());
    ASSERT_EQ(before.first.size(), 2u);

    column->m_WorldTickStamp = 11;
    column->m_ChunkParts[0].m_BaseEdits.push_back(Box(Terrain::SOLID | 3, 40));
    std::vector<uint8_t> const oldColumn = ReadBytes(TerrainFolder() + "x_0_z_0.chunk");

    // The new state, written once without interruption into a copy of the folder.
    std::map<std::array<unsigned, 3>, uint32_t> afterCells;
    int total = 0;
    {
        std::string const copy = m_Folder + "copy/";
        std::filesystem::create_directories(copy + "Flat_1");
        std::filesystem::copy_file(TerrainFolder() + "x_0_z_0.chunk", copy + "Flat_1/x_0_z_0.chunk");
        std::filesystem::copy_file(TerrainFolder() + "x_0_z_0.chunk.npcs", copy + "Flat_1/x_0_z_0.chunk.npcs");
        Settings::WorldFolder = copy;
        Operations = 0;
        StopAt = -1;
        Terrain::ColumnFileIoHook = CountingHook;
        Save(*column);
        Terrain::ColumnFileIoHook = nullptr;
        total = Operations.load();
        afterCells = Read(copy + "Flat_1/").first;
        Settings::WorldFolder = m_Folder;
    }
    ASSERT_EQ(afterCells.size(), 4u);
    ASSERT_GE(total, 8); // renames, writes, syncs, the folder sync and the two removals

    for (bool crash : {true, false})
        for (int stop = 1; stop <= total; ++stop)
        {
            SCOPED_TRACE((crash ? "crash at " : "failure at ") + std::to_string(stop));
            WriteBytes(TerrainFolder() + "x_0_z_0.chunk", oldColumn);
            std::filesystem::remove(TerrainFolder() + "x_0_z_0.chunk.backup");
            Operations = 0;
            StopAt = stop;
            CrashAtStop = crash;
            Terrain::ColumnFileIoHook = CountingHook;
            if (crash)
            {
                pid_t const child = fork();
                ASSERT_GE(child, 0);
                if (child == 0)
                {
                    Save(*column);
                    _exit(1);
                }
                Terrain::ColumnFileIoHook = nullptr;
                int status = 0;
                ASSERT_EQ(waitpid(child, &status, 0), child);
                ASSERT_TRUE(WIFEXITED(status));
                EXPECT_EQ(WEXITSTATUS(status), 0) << "the save ended before the chosen operation";
            }
            else
            {
                Save(*column);
                Terrain::ColumnFileIoHook = nullptr;
            }
            auto const found = Read(TerrainFolder());
            bool const isOld = found.first == before.first && found.second == 10;
            bool const isNew = found.first == afterCells && found.second == 11;
            EXPECT_TRUE(isOld || isNew);
            // A failed write, sync or rename of the column itself restores the previous file.
            if (!crash && stop <= 3)
            {
                EXPECT_TRUE(isOld);
            }
        }
}
