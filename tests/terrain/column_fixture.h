// A world folder in a temporary directory with a flat terrain whose columns load and save there,
// and job workers for the big-chunk steps that loading waits for.
#pragma once

#include <filesystem>
#include <fstream>
#include <mutex>
#include <unistd.h>

#include "characters/droppeditem.h"
#include "characters/npc.h"
#include "characters/vehicles.h"
#include "common/file.h"
#include "flat_terrain.h"
#include "server/jobmanager.h"
#include "server/settings.h"
#include "server/system.h"
#include "terrain/terrainobjectgenerator.h"

namespace ColumnTest
{
using Column = Terrain::ChunkContainer_t;
using Lock = Terrain::EChunkContainerLock;
constexpr uint64_t cOpenWorld = Terrain::INVALID_INSTANCE_ID;

// Joins the workers after the last test: workers still waiting on the job system's events
// when the program's statics are destroyed would block the exit for ever.
class StopWorkersAtEnd : public ::testing::Environment
{
public:
    void TearDown() override
    {
        System::ForceShutdown = true;
        JobManager::JoinWorkers();
        System::ForceShutdown = false;
    }
};

inline void StartWorkersOnce()
{
    static std::once_flag once;
    std::call_once(once, [] {
        System::CanSave = false;
        if (JobManager::GetWorkerCount() == 0)
        {
            JobManager::StartWorkers(2, SharedPointer<TerrainObjectGenerator>());
            ::testing::AddGlobalTestEnvironment(new StopWorkersAtEnd);
        }
    });
}

inline std::vector<uint8_t> ReadBytes(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(std::string const& path, std::vector<uint8_t> const& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<char const*>(bytes.data()), std::streamsize(bytes.size()));
}

// Big-endian appenders for hand-built files.
inline void U8(std::vector<uint8_t>& b, uint8_t v) { b.push_back(v); }
inline void U16(std::vector<uint8_t>& b, uint16_t v)
{
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
inline void U32(std::vector<uint8_t>& b, uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8)
        b.push_back(uint8_t(v >> s));
}
inline void U64(std::vector<uint8_t>& b, uint64_t v)
{
    for (int s = 56; s >= 0; s -= 8)
        b.push_back(uint8_t(v >> s));
}
inline void Header(std::vector<uint8_t>& b, uint32_t version, uint64_t stamp, uint32_t flags)
{
    for (char c : std::string("chunksav"))
        b.push_back(uint8_t(c));
    U32(b, version);
    if (version > 1)
    {
        U64(b, stamp);
        U32(b, flags);
    }
}
inline void Edit(std::vector<uint8_t>& b, uint32_t value, std::array<uint8_t, 3> start, std::array<uint8_t, 3> size)
{
    U32(b, value);
    for (uint8_t s : start)
        U8(b, s);
    for (uint8_t s : size)
        U8(b, s);
}

class World : public ::testing::Test
{
protected:
    void SetUp() override
    {
        StartWorkersOnce();
        m_Folder = std::filesystem::temp_directory_path().string() + "/vs-columns-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/";
        std::filesystem::remove_all(m_Folder);
        std::filesystem::create_directories(m_Folder + "Flat_1");
        Settings::WorldFolder = m_Folder;
        m_Terrain = NewTerrain();
    }
    void TearDown() override
    {
        // NPCs and dropped items hold their terrain: empty the columns so that the terrains go.
        for (SharedPointer<FlatTerrain> const& terrain : m_Made)
            terrain->ForEachLoadedColumn([](Column& column) {
                for (auto const& [raw, npc] : column.m_NPCs)
                    npc->RemoveFromIdMap();
                column.m_NPCs.clear();
                column.m_DroppedItems.clear();
                column.m_Vehicles.clear();
            });
        m_Made.clear();
        m_Terrain = SharedPointer<FlatTerrain>();
        std::filesystem::remove_all(m_Folder);
    }
    SharedPointer<FlatTerrain> NewTerrain()
    {
        return Made(MakeShared(new FlatTerrain()));
    }
    // Sets the terrain's self reference and empties its columns at the end of the test.
    template <class T>
    SharedPointer<T> Made(SharedPointer<T> terrain)
    {
        terrain->SetSelf(terrain);
        m_Made.push_back(terrain);
        return terrain;
    }
    std::string TerrainFolder() const { return m_Folder + "Flat_1/"; }
    Column* Load(VECTOR2<long, long> const& position, FlatTerrain* terrain = nullptr)
    {
        return (terrain ? terrain : m_Terrain.Get())
            ->GetChunkContainer(position, true, true, nullptr, Lock::None, cOpenWorld);
    }
    void Save(Column& column, FlatTerrain* terrain = nullptr)
    {
        FlatTerrain& t = terrain ? *terrain : *m_Terrain;
        LOCK init(t.GetChunkInitMutex(column.m_Position));
        MutexBase* const stripes[2] = {&t.GetChunkBlockMutex(column.m_Position),
                                       &t.GetChunkCharacterMutex(column.m_Position)};
        MULTILOCK both(stripes, 2, INFINITE);
        t.SaveChunk(column);
    }

    std::string m_Folder;
    SharedPointer<FlatTerrain> m_Terrain;
    std::vector<SharedPointer<FlatTerrain>> m_Made;
};
} // namespace ColumnTest
