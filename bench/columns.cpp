// Column files: columns saved (durably) and loaded per second next to SQLite holding the same
// column bytes, one row per column (journal_mode=DELETE, synchronous=FULL), in the same run; and
// the time and peak memory of one column completion (generation, edits, grids, spawning). The
// files live under the working directory, so that the syncs reach a real disk. The ratios and
// the machine's fsync floor are printed at the end.
#include "characters/npc.h"
#include "common/file.h"
#include "server/jobmanager.h"
#include "server/settings.h"
#include "server/system.h"
#include "terrain/terrain.h"
#include "terrain/terrainobjectgenerator.h"

#include "bench_common.h"
#include "bench_terrain.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

namespace
{
constexpr int cColumns = 64;

std::string g_World;
std::map<std::string, double> g_PerSecond;

// A column as a player leaves it after some building: 200 edit boxes over its lower chunks and
// 300 model cells, ready to be saved.
std::unique_ptr<Terrain::ChunkContainer_t> MakeColumn(long index)
{
    auto column = std::make_unique<Terrain::ChunkContainer_t>();
    column->m_Position = VECTOR2<long, long>(index * 64, 0);
    Terrain::TerrainPhases_t phases;
    phases.m_Phases = {{~0ull}};
    column->AddPhase(phases);
    uint32_t seed = uint32_t(index) * 2654435761u + 1;
    auto next = [&seed]() { return seed = seed * 1664525u + 1013904223u; };
    for (int i = 0; i < 200; ++i)
    {
        Terrain::EditedBlock_t edit;
        edit.m_Value = Terrain::SOLID | (next() % 50);
        for (int a = 0; a < 3; ++a)
        {
            edit.m_Start[a] = uint8_t(1 + next() % 120);
            edit.m_Extent[a] = uint8_t(1 + next() % 4);
        }
        column->m_ChunkParts[next() % 3].m_BaseEdits.push_back(edit);
    }
    for (int i = 0; i < 300; ++i)
    {
        Terrain::ModelDataType entry;
        entry.m_CellWord = next() & 0x7FFFFFFF;
        column->m_ChunkParts[next() % 3].m_ModelCells.emplace(
            Terrain::Cell_t(uint8_t(next() % 128), uint8_t(next() % 128), uint8_t(next() % 128)), entry);
    }
    column->m_InitState = 2;
    return column;
}

struct Columns
{
    Columns()
    {
        for (long i = 0; i < cColumns; ++i)
            m_Columns.push_back(MakeColumn(i));
    }
    std::vector<std::unique_ptr<Terrain::ChunkContainer_t>> m_Columns;
};

Columns& GetColumns()
{
    static Columns columns;
    return columns;
}

void ColumnFileSave(benchmark::State& state)
{
    BenchTerrain terrain;
    std::filesystem::create_directories(g_World + "Bench_1");
    Columns& columns = GetColumns();
    std::size_t i = 0;
    auto const start = std::chrono::steady_clock::now();
    std::size_t saved = 0;
    for (auto _ : state)
    {
        terrain.SaveChunk(*columns.m_Columns[i++ % cColumns]);
        ++saved;
    }
    double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    g_PerSecond["ours save"] = double(saved) / seconds;
}

void ColumnFileLoad(benchmark::State& state)
{
    BenchTerrain terrain;
    Columns& columns = GetColumns();
    std::vector<std::string> paths;
    for (auto const& column : columns.m_Columns)
        paths.push_back(column->GetFilePath(terrain.GetSaveFilePath(Terrain::INVALID_INSTANCE_ID)));
    std::size_t i = 0, loaded = 0;
    auto const start = std::chrono::steady_clock::now();
    for (auto _ : state)
    {
        // As a load does: read the whole file, parse it into a column with its phase part.
        File_t file;
        file.Open(paths[i++ % cColumns], File_t::ACCESS_READ, 0, File_t::OPEN_EXISTING);
        std::vector<uint8_t> bytes(file.GetSize());
        unsigned done = 0;
        file.Read(bytes.data(), unsigned(bytes.size()), done);
        Terrain::ChunkContainer_t column;
        Terrain::TerrainPhases_t phases;
        phases.m_Phases = {{~0ull}};
        column.AddPhase(phases);
        Terrain::InitializeEditedBlocks(column, bytes);
        benchmark::DoNotOptimize(column.m_ChunkParts[0].m_BaseEdits.size());
        ++loaded;
    }
    double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    g_PerSecond["ours load"] = double(loaded) / seconds;
}

// The bytes our writer puts in each column's file, stored as one row per column.
std::vector<std::vector<uint8_t>> ColumnBytes()
{
    BenchTerrain terrain;
    std::vector<std::vector<uint8_t>> result;
    for (auto const& column : GetColumns().m_Columns)
    {
        std::string const path = column->GetFilePath(terrain.GetSaveFilePath(Terrain::INVALID_INSTANCE_ID));
        File_t file;
        file.Open(path, File_t::ACCESS_READ, 0, File_t::OPEN_EXISTING);
        std::vector<uint8_t> bytes(file.GetSize());
        unsigned done = 0;
        file.Read(bytes.data(), unsigned(bytes.size()), done);
        result.push_back(std::move(bytes));
    }
    return result;
}

sqlite3* OpenSqlite()
{
    std::string const path = g_World + "columns.sqlite";
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL;"
                     "CREATE TABLE IF NOT EXISTS columns(x INTEGER, z INTEGER, data BLOB, PRIMARY KEY(x, z));",
                 nullptr, nullptr, nullptr);
    return db;
}

void SqliteSave(benchmark::State& state)
{
    std::vector<std::vector<uint8_t>> const bytes = ColumnBytes();
    sqlite3* db = OpenSqlite();
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO columns(x, z, data) VALUES(?, 0, ?)", -1, &statement, nullptr);
    std::size_t i = 0, saved = 0;
    auto const start = std::chrono::steady_clock::now();
    for (auto _ : state)
    {
        std::size_t const n = i++ % cColumns;
        sqlite3_bind_int64(statement, 1, int64_t(n));
        sqlite3_bind_blob(statement, 2, bytes[n].data(), int(bytes[n].size()), SQLITE_STATIC);
        if (sqlite3_step(statement) != SQLITE_DONE)
            state.SkipWithError("sqlite insert failed");
        sqlite3_reset(statement);
        ++saved;
    }
    double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    g_PerSecond["sqlite save"] = double(saved) / seconds;
    sqlite3_finalize(statement);
    sqlite3_close(db);
}

void SqliteLoad(benchmark::State& state)
{
    sqlite3* db = OpenSqlite();
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT data FROM columns WHERE x = ? AND z = 0", -1, &statement, nullptr);
    std::size_t i = 0, loaded = 0;
    auto const start = std::chrono::steady_clock::now();
    for (auto _ : state)
    {
        sqlite3_bind_int64(statement, 1, int64_t(i++ % cColumns));
        if (sqlite3_step(statement) != SQLITE_ROW)
        {
            state.SkipWithError("sqlite row missing");
            break;
        }
        auto const* data = static_cast<uint8_t const*>(sqlite3_column_blob(statement, 0));
        std::vector<uint8_t> bytes(data, data + sqlite3_column_bytes(statement, 0));
        sqlite3_reset(statement);
        Terrain::ChunkContainer_t column;
        Terrain::TerrainPhases_t phases;
        phases.m_Phases = {{~0ull}};
        column.AddPhase(phases);
        Terrain::InitializeEditedBlocks(column, bytes);
        benchmark::DoNotOptimize(column.m_ChunkParts[0].m_BaseEdits.size());
        ++loaded;
    }
    double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    g_PerSecond["sqlite load"] = double(loaded) / seconds;
    sqlite3_finalize(statement);
    sqlite3_close(db);
}

long PeakRssKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

double g_CompletionPeakMiB = 0;

void ColumnCompletion(benchmark::State& state)
{
    SharedPointer<BenchTerrain> terrain = MakeShared(new BenchTerrain());
    terrain->SetSelf(terrain);
    long const before = PeakRssKiB();
    long x = 1000;
    for (auto _ : state)
    {
        Terrain::ChunkContainer_t* column = terrain->GetChunkContainer(
            VECTOR2<long, long>(64 * x++, 64 * 1000), true, true, nullptr, Terrain::EChunkContainerLock::None,
            Terrain::INVALID_INSTANCE_ID);
        benchmark::DoNotOptimize(column);
    }
    g_CompletionPeakMiB = std::max(g_CompletionPeakMiB, double(PeakRssKiB() - before) / 1024.0);
    state.counters["peak_rss_growth_MiB"] = g_CompletionPeakMiB;
}
} // namespace

BENCHMARK(ColumnFileSave)->Unit(benchmark::kMicrosecond)->Iterations(300);
BENCHMARK(SqliteSave)->Unit(benchmark::kMicrosecond)->Iterations(300);
BENCHMARK(ColumnFileLoad)->Unit(benchmark::kMicrosecond)->Iterations(3000);
BENCHMARK(SqliteLoad)->Unit(benchmark::kMicrosecond)->Iterations(3000);
BENCHMARK(ColumnCompletion)->Unit(benchmark::kMillisecond)->Iterations(5);

int main(int argc, char** argv)
{
    g_World = std::filesystem::absolute("bench_columns_data").string() + "/";
    std::filesystem::remove_all(g_World);
    std::filesystem::create_directories(g_World + "Bench_1");
    Settings::WorldFolder = g_World;
    System::CanSave = false;
    JobManager::StartWorkers(2, SharedPointer<TerrainObjectGenerator>());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The workers only leave their loop once shutdown is flagged.
    System::ForceShutdown = true;
    JobManager::JoinWorkers();
    System::ForceShutdown = false;

    double const floor = FsyncFloorMicros(g_World);
    std::printf("\ncolumns per second (higher is better), fsync floor %.0f us:\n", floor);
    for (auto const& [name, value] : g_PerSecond)
        std::printf("  %-12s %10.0f\n", name.c_str(), value);
    if (g_PerSecond["sqlite save"] > 0 && g_PerSecond["sqlite load"] > 0)
        std::printf("ratio ours/sqlite: save %.2f, load %.2f\n", g_PerSecond["ours save"] / g_PerSecond["sqlite save"],
                    g_PerSecond["ours load"] / g_PerSecond["sqlite load"]);
    std::printf("column completion peak RSS growth: %.0f MiB\n", g_CompletionPeakMiB);
    std::filesystem::remove_all(g_World);
    return 0;
}
