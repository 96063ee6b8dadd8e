// Index lookups and the rebuild of an index at start-up, on 1,000,000 rows, next to an SQLite
// in-memory table carrying the same indexes, in the same run. Both sides return whole rows (our
// Select gives row pointers, SQLite reads the row's columns); the "Ids" pair compares the index
// alone. Prints our time over SQLite's for each pair at the end (below 1: faster than SQLite).
#include "database/database.h"
#include "server/settings.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <malloc.h>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <stdexcept>

namespace
{
constexpr uint64_t RowCount = 1000000;
// Keys repeat: about 4 rows per 64-bit key and 2 per name.
constexpr uint64_t NumberKeys = RowCount / 4;
constexpr uint64_t NameKeys = RowCount / 2;
// A range lookup spans this many distinct 64-bit keys (about 400 rows).
constexpr uint64_t RangeWidth = 100;
constexpr std::size_t ProbeCount = 4096;

using BenchTable = DatabaseTable<uint64_t, std::string, uint64_t>;

std::string Name(uint64_t n)
{
    char text[32];
    std::snprintf(text, sizeof text, "Player_%07llu", static_cast<unsigned long long>(n));
    return text;
}

// The same rows in both stores, built once.
struct Fixture
{
    std::string Folder;
    std::unique_ptr<BenchTable> Table;
    sqlite3* Sql = nullptr;
    sqlite3_stmt* ByNumber = nullptr;
    sqlite3_stmt* ByName = nullptr;
    sqlite3_stmt* ByNumberRange = nullptr;
    sqlite3_stmt* IdsByNumber = nullptr;
    std::vector<uint64_t> Numbers;
    std::vector<std::string> Names;

    Fixture()
    {
        char folder[] = "/tmp/vs_bench_index_XXXXXX";
        if (mkdtemp(folder) == nullptr)
            throw std::runtime_error("no temporary folder");
        Folder = std::string(folder) + "/";
        Settings::WorldFolder = Folder;
        std::mt19937_64 random(42);
        std::vector<std::tuple<uint64_t, std::string, uint64_t>> rows;
        rows.reserve(RowCount);
        for (uint64_t i = 0; i < RowCount; ++i)
            rows.emplace_back(random() % NumberKeys, Name(random() % NameKeys), i);

        Table = std::make_unique<BenchTable>(Folder + "bench.db");
        Table->AddIndex<0>();
        Table->AddIndex<1>();
        {
            DatabaseWriteTransaction transaction;
            for (auto const& row : rows)
                Table->Insert(transaction, BenchTable::RowTuple(row));
            if (!transaction.Commit())
                throw std::runtime_error("commit failed");
        }

        Exec(sqlite3_open(":memory:", &Sql));
        Exec(sqlite3_exec(Sql, "CREATE TABLE t(id INTEGER PRIMARY KEY, number INTEGER, name TEXT, extra INTEGER);"
                               "BEGIN;",
                          nullptr, nullptr, nullptr));
        sqlite3_stmt* insert = nullptr;
        Exec(sqlite3_prepare_v2(Sql, "INSERT INTO t(id, number, name, extra) VALUES(?, ?, ?, ?)", -1, &insert, nullptr));
        uint64_t id = 0;
        for (auto const& [number, name, extra] : rows)
        {
            sqlite3_bind_int64(insert, 1, int64_t(++id));
            sqlite3_bind_int64(insert, 2, int64_t(number));
            sqlite3_bind_text(insert, 3, name.c_str(), int(name.size()), SQLITE_STATIC);
            sqlite3_bind_int64(insert, 4, int64_t(extra));
            if (sqlite3_step(insert) != SQLITE_DONE)
                throw std::runtime_error("sqlite insert failed");
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        Exec(sqlite3_exec(Sql, "COMMIT; CREATE INDEX by_number ON t(number); CREATE INDEX by_name ON t(name);", nullptr,
                          nullptr, nullptr));
        // Whole rows, as Select gives them; and ids alone, which the index answers by itself.
        Exec(sqlite3_prepare_v2(Sql, "SELECT id, number, name, extra FROM t WHERE number = ?", -1, &ByNumber, nullptr));
        Exec(sqlite3_prepare_v2(Sql, "SELECT id, number, name, extra FROM t WHERE name = ?", -1, &ByName, nullptr));
        Exec(sqlite3_prepare_v2(Sql, "SELECT id, number, name, extra FROM t WHERE number BETWEEN ? AND ? ORDER BY number",
                                -1, &ByNumberRange, nullptr));
        Exec(sqlite3_prepare_v2(Sql, "SELECT id FROM t WHERE number = ?", -1, &IdsByNumber, nullptr));

        for (std::size_t i = 0; i < ProbeCount; ++i)
        {
            Numbers.push_back(random() % NumberKeys);
            Names.push_back(Name(random() % NameKeys));
        }
    }

    ~Fixture()
    {
        sqlite3_finalize(ByNumber);
        sqlite3_finalize(ByName);
        sqlite3_finalize(ByNumberRange);
        sqlite3_finalize(IdsByNumber);
        sqlite3_close(Sql);
        Table.reset();
        std::filesystem::remove_all(Folder);
    }

    static void Exec(int result)
    {
        if (result != SQLITE_OK)
            throw std::runtime_error("sqlite failed");
    }
};

Fixture& Get()
{
    static Fixture fixture;
    return fixture;
}

struct SqlRow
{
    int64_t Id, Number, Extra;
    std::string Name;
};

// Runs a prepared statement to the end, collecting its rows as a caller would.
std::size_t Collect(sqlite3_stmt* statement, std::vector<SqlRow>& rows)
{
    rows.clear();
    while (sqlite3_step(statement) == SQLITE_ROW)
        rows.push_back({sqlite3_column_int64(statement, 0), sqlite3_column_int64(statement, 1),
                        sqlite3_column_int64(statement, 3),
                        reinterpret_cast<char const*>(sqlite3_column_text(statement, 2))});
    sqlite3_reset(statement);
    return rows.size();
}

std::size_t CollectIds(sqlite3_stmt* statement, std::vector<int64_t>& ids)
{
    ids.clear();
    while (sqlite3_step(statement) == SQLITE_ROW)
        ids.push_back(sqlite3_column_int64(statement, 0));
    sqlite3_reset(statement);
    return ids.size();
}

using Rows = std::vector<BenchTable::Row const*>;

void Ours_EqualNumber(benchmark::State& state)
{
    Fixture& f = Get();
    std::size_t i = 0, found = 0;
    for (auto _ : state)
    {
        Rows const rows = f.Table->Select<Rows, 0>(f.Numbers[i++ % ProbeCount]);
        found += rows.size();
        benchmark::DoNotOptimize(rows.data());
    }
    state.counters["rows/lookup"] = double(found) / double(state.iterations());
}

void Sqlite_EqualNumber(benchmark::State& state)
{
    Fixture& f = Get();
    std::vector<SqlRow> ids;
    std::size_t i = 0, found = 0;
    for (auto _ : state)
    {
        sqlite3_bind_int64(f.ByNumber, 1, int64_t(f.Numbers[i++ % ProbeCount]));
        found += Collect(f.ByNumber, ids);
    }
    state.counters["rows/lookup"] = double(found) / double(state.iterations());
}

void Ours_EqualName(benchmark::State& state)
{
    Fixture& f = Get();
    std::size_t i = 0, found = 0;
    for (auto _ : state)
    {
        Rows const rows = f.Table->Select<Rows, 1>(f.Names[i++ % ProbeCount]);
        found += rows.size();
        benchmark::DoNotOptimize(rows.data());
    }
    state.counters["rows/lookup"] = double(found) / double(state.iterations());
}

void Sqlite_EqualName(benchmark::State& state)
{
    Fixture& f = Get();
    std::vector<SqlRow> ids;
    std::size_t i = 0, found = 0;
    for (auto _ : state)
    {
        std::string const& name = f.Names[i++ % ProbeCount];
        sqlite3_bind_text(f.ByName, 1, name.c_str(), int(name.size()), SQLITE_STATIC);
        found += Collect(f.ByName, ids);
    }
    state.counters["rows/lookup"] = double(found) / double(state.iterations());
}

void Ours_RangeNumber(benchmark::State& state)
{
    Fixture& f = Get();
    std::size_t i = 0, found = 0;
    for (auto _ : state)
    {
        uint64_t const lo = f.Numbers[i++ % ProbeCount];
        Rows const rows = f.Table->SelectRange<Rows, 0>(lo, lo + RangeWidth - 1);
        found += rows.size();
        benchmark::DoNotOptimize(rows.data());
    }
    state.counters["rows/lookup"] = double(found) / double(state.iterations());
}

void Sqlite_RangeNumber(benchmark::State& state)
{
    Fixture& f = Get();
    std::vector<SqlRow> ids;
    std::size_t i = 0, found = 0;
    for (auto _ : state)
    {
        uint64_t const lo = f.Numbers[i++ % ProbeCount];
        sqlite3_bind_int64(f.ByNumberRange, 1, int64_t(lo));
        sqlite3_bind_int64(f.ByNumberRange, 2, int64_t(lo + RangeWidth - 1));
        found += Collect(f.ByNumberRange, ids);
    }
    state.counters["rows/lookup"] = double(found) / double(state.iterations());
}

// The index alone, without resolving ids to rows.
void Ours_EqualNumberIds(benchmark::State& state)
{
    Fixture& f = Get();
    BenchTable::IndexBase const& index = *f.Table->Indexes.at("0");
    BenchTable::RowTuple probe{};
    std::vector<unsigned long> ids;
    std::size_t i = 0, found = 0;
    for (auto _ : state)
    {
        ids.clear();
        std::get<0>(probe) = f.Numbers[i++ % ProbeCount];
        index.GetRows(ids, probe);
        found += ids.size();
        benchmark::DoNotOptimize(ids.data());
    }
    state.counters["rows/lookup"] = double(found) / double(state.iterations());
}

void Sqlite_EqualNumberIds(benchmark::State& state)
{
    Fixture& f = Get();
    std::vector<int64_t> ids;
    std::size_t i = 0, found = 0;
    for (auto _ : state)
    {
        sqlite3_bind_int64(f.IdsByNumber, 1, int64_t(f.Numbers[i++ % ProbeCount]));
        found += CollectIds(f.IdsByNumber, ids);
    }
    state.counters["rows/lookup"] = double(found) / double(state.iterations());
}

// The rebuild that every start does: one index filled from the rows in memory.
template <std::size_t Column>
void Ours_Rebuild(benchmark::State& state)
{
    Fixture& f = Get();
    std::string const name = std::to_string(Column);
    for (auto _ : state)
    {
        state.PauseTiming();
        f.Table->Indexes.erase(name);
        // Hand the dropped index's memory back first, so that the rebuild starts from a heap as
        // tidy as at start-up instead of paying for consolidating a million freed nodes.
        malloc_trim(0);
        state.ResumeTiming();
        f.Table->AddIndex<Column>();
    }
}

void Sqlite_Rebuild(benchmark::State& state, char const* drop, char const* create)
{
    Fixture& f = Get();
    for (auto _ : state)
    {
        state.PauseTiming();
        Fixture::Exec(sqlite3_exec(f.Sql, drop, nullptr, nullptr, nullptr));
        state.ResumeTiming();
        Fixture::Exec(sqlite3_exec(f.Sql, create, nullptr, nullptr, nullptr));
    }
}

// Keeps each run's time per iteration so that the pairs can be compared at the end.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(std::vector<Run> const& runs) override
    {
        for (Run const& run : runs)
            if (run.run_type == Run::RT_Iteration && run.iterations > 0)
            {
                std::string name = run.benchmark_name();
                Times[name.substr(0, name.find('/'))] = run.real_accumulated_time / double(run.iterations);
            }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> Times;
};
}  // namespace

BENCHMARK(Ours_EqualNumber);
BENCHMARK(Sqlite_EqualNumber);
BENCHMARK(Ours_EqualName);
BENCHMARK(Sqlite_EqualName);
BENCHMARK(Ours_RangeNumber);
BENCHMARK(Sqlite_RangeNumber);
BENCHMARK(Ours_EqualNumberIds);
BENCHMARK(Sqlite_EqualNumberIds);
BENCHMARK(Ours_Rebuild<0>)->Name("Ours_RebuildNumber")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(Sqlite_Rebuild, Number, "DROP INDEX by_number", "CREATE INDEX by_number ON t(number)")
    ->Name("Sqlite_RebuildNumber")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(Ours_Rebuild<1>)->Name("Ours_RebuildName")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(Sqlite_Rebuild, Name, "DROP INDEX by_name", "CREATE INDEX by_name ON t(name)")
    ->Name("Sqlite_RebuildName")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    Get();  // build both stores before the first timing
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nOurs / SQLite (time per operation; below 1 is faster than SQLite):\n");
    for (char const* pair : {"EqualNumber", "EqualName", "RangeNumber", "EqualNumberIds", "RebuildNumber", "RebuildName"})
    {
        auto const ours = reporter.Times.find(std::string("Ours_") + pair);
        auto const theirs = reporter.Times.find(std::string("Sqlite_") + pair);
        if (ours != reporter.Times.end() && theirs != reporter.Times.end() && theirs->second > 0)
            std::printf("  %-14s %6.2f\n", pair, ours->second / theirs->second);
    }
    benchmark::Shutdown();
    return 0;
}
