// Latency of a durable player save: one row in each of six tables plus ten inventory rows, on a
// fresh world and after 100,000 earlier saves, next to SQLite (journal_mode=DELETE,
// synchronous=FULL) doing the same rows in the same run. The files live under the working
// directory, so that the syncs reach a real disk. Every save of either side is checked to have
// synced at least twice (journal and table files); the writes and syncs of one save of ours
// (through the store's I/O hook) and the machine's fsync floor are printed beside the ratios.
#include "database/database.h"
#include "server/settings.h"

#include "bench_common.h"
#include "bench_syncs.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace
{
using Players = DatabaseLayouts::Players;
using Items = DatabaseLayouts::InventoryItems;
using Professions = DatabaseLayouts::Professions;
using Currency = DatabaseLayouts::PlayerCurrency;
using Experience = DatabaseLayouts::WeaponExperience;
using Talents = DatabaseLayouts::TalentPoints;
using Progress = DatabaseLayouts::AchievementProgress;

constexpr int cItemsPerPlayer = 10;
constexpr uint64_t cEarlierSaves = 100000;
constexpr uint64_t cSavesPerBatch = 2000;  // earlier saves are committed in batches to save time

std::map<std::string, double> g_MeanMicroseconds;
// The median of the saves: on a shared machine a few saves that wait behind other processes' disk
// traffic move the mean a lot and the median little.
std::map<std::string, double> g_MedianMicroseconds;
std::map<std::string, double> g_SyncsPerSave;
// A durable commit syncs its journal and then the table files it wrote.
constexpr uint64_t cMinSyncsPerSave = 2;

// Store operations of the saves measured, by kind.
std::map<EDatabaseIo, uint64_t> g_IoCounts;
uint64_t g_CountedSaves = 0;
bool CountIo(EDatabaseIo operation)
{
    ++g_IoCounts[operation];
    return true;
}

std::string Folder(char const* name)
{
    std::string const folder = std::filesystem::absolute(std::string("bench_database_store_data/") + name).string() + "/";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

struct Store
{
    explicit Store(std::string const& folder)
        : PlayerTable(folder + "players.db"), ItemTable(folder + "inventoryitems.db"),
          ProfessionTable(folder + "professions.db"), CurrencyTable(folder + "playercurrency.db"),
          ExperienceTable(folder + "weaponexperience.db"), TalentTable(folder + "talentpoints.db"),
          ProgressTable(folder + "achievementprogress.db")
    {
    }

    template <typename Table>
    static typename Table::Row* Add(Table& table, DatabaseWriteTransaction& transaction, typename Table::RowTuple columns)
    {
        uint64_t const id = table.Insert(transaction, std::move(columns));
        return table.GetRow(id);
    }

    // A new player: its row in every table.
    void Create(DatabaseWriteTransaction& transaction, uint64_t player)
    {
        Players::RowTuple row{};
        std::get<14>(row) = "Pilot " + std::to_string(player);
        std::get<25>(row) = CaseInsensitiveString("pilot" + std::to_string(player));
        std::get<29>(row) = std::vector<uint8_t>(300, 7);
        Player.push_back(Add(PlayerTable, transaction, std::move(row))->Id);
        for (int i = 0; i < cItemsPerPlayer; ++i)
            Item.push_back(Add(ItemTable, transaction, {player, uint8_t(i), 0, 1000 + i, std::vector<uint8_t>(16, 1), 1, 1})->Id);
        Profession.push_back(Add(ProfessionTable, transaction, {player, 1, 10, 20})->Id);
        Money.push_back(Add(CurrencyTable, transaction, {player, "gold", 100})->Id);
        Weapon.push_back(Add(ExperienceTable, transaction, {player, "sword", 1, 0, 1, 1})->Id);
        Talent.push_back(Add(TalentTable, transaction, {player, "tree", {{1, 2}, {3, 4}}})->Id);
        Achievement.push_back(Add(ProgressTable, transaction, {player, 1, 2, 3, std::vector<uint8_t>(8, 0)})->Id);
    }

    // A save: every row of the player changes in place.
    void Save(DatabaseWriteTransaction& transaction, uint64_t player, uint64_t tick)
    {
        transaction.AddTable(&PlayerTable);
        std::get<4>(PlayerTable.GetRow(Player[player])->Change()) = tick;
        transaction.AddTable(&ItemTable);
        for (int i = 0; i < cItemsPerPlayer; ++i)
            std::get<5>(ItemTable.GetRow(Item[player * cItemsPerPlayer + i])->Change()) = uint16_t(tick);
        transaction.AddTable(&ProfessionTable);
        std::get<2>(ProfessionTable.GetRow(Profession[player])->Change()) = uint16_t(tick);
        transaction.AddTable(&CurrencyTable);
        std::get<2>(CurrencyTable.GetRow(Money[player])->Change()) = tick;
        transaction.AddTable(&ExperienceTable);
        std::get<3>(ExperienceTable.GetRow(Weapon[player])->Change()) = uint32_t(tick);
        transaction.AddTable(&TalentTable);
        std::get<2>(TalentTable.GetRow(Talent[player])->Change())[0].z = uint8_t(tick);
        transaction.AddTable(&ProgressTable);
        std::get<3>(ProgressTable.GetRow(Achievement[player])->Change()) = tick;
    }

    Players PlayerTable;
    Items ItemTable;
    Professions ProfessionTable;
    Currency CurrencyTable;
    Experience ExperienceTable;
    Talents TalentTable;
    Progress ProgressTable;
    std::vector<uint64_t> Player, Item, Profession, Money, Weapon, Talent, Achievement;
};

void Record(benchmark::State& state, std::string const& name, double seconds, std::vector<double> latencies, uint64_t syncs)
{
    double const mean = seconds * 1e6 / double(state.iterations());
    g_MeanMicroseconds[name] = mean;
    if (!latencies.empty())
    {
        std::nth_element(latencies.begin(), latencies.begin() + std::ptrdiff_t(latencies.size() / 2), latencies.end());
        g_MedianMicroseconds[name] = latencies[latencies.size() / 2];
        state.counters["p50_us"] = g_MedianMicroseconds[name];
    }
    g_SyncsPerSave[name] = double(syncs) / double(state.iterations());
    state.counters["us_per_save"] = mean;
    state.counters["syncs_per_save"] = g_SyncsPerSave[name];
}

// Checks that one timed save synced as a durable commit must.
void CheckSynced(benchmark::State& state, uint64_t before, uint64_t& total)
{
    uint64_t const synced = FileSyncs() - before;
    total += synced;
    if (synced < cMinSyncsPerSave)
        state.SkipWithError("a save did not sync its journal and its tables");
}

void StoreSave(benchmark::State& state)
{
    bool const aged = state.range(0) != 0;
    std::string const folder = Folder(aged ? "store_aged" : "store_fresh");
    Settings::WorldFolder = folder;
    Store store(folder);
    uint64_t const players = aged ? cEarlierSaves : 10;
    for (uint64_t first = 0; first < players; first += cSavesPerBatch)
    {
        DatabaseWriteTransaction transaction;
        for (uint64_t p = first; p < std::min(players, first + cSavesPerBatch); ++p)
            store.Create(transaction, p);
        if (!transaction.Commit())
            state.SkipWithError("commit failed");
    }
    if (aged)
        for (uint64_t first = 0; first < players; first += cSavesPerBatch)
        {
            DatabaseWriteTransaction transaction;
            for (uint64_t p = first; p < std::min(players, first + cSavesPerBatch); ++p)
                store.Save(transaction, p, 1);
            transaction.Commit();
        }
    uint64_t tick = 2;
    double seconds = 0;
    std::vector<double> latencies;
    uint64_t syncs = 0;
    if (!aged)
        DatabaseTransaction::IoHook = CountIo;
    for (auto _ : state)
    {
        uint64_t const syncsBefore = FileSyncs();
        auto const start = std::chrono::steady_clock::now();
        DatabaseWriteTransaction transaction;
        store.Save(transaction, tick % players, tick);
        if (!transaction.Commit())
            state.SkipWithError("commit failed");
        double const took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        seconds += took;
        latencies.push_back(took * 1e6);
        CheckSynced(state, syncsBefore, syncs);
        ++tick;
    }
    if (!aged)
    {
        DatabaseTransaction::IoHook = nullptr;
        g_CountedSaves = state.iterations();
    }
    Record(state, aged ? "store_aged" : "store_fresh", seconds, std::move(latencies), syncs);
}

void Exec(sqlite3* db, char const* sql)
{
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK)
    {
        std::fprintf(stderr, "sqlite: %s\n", error ? error : "?");
        sqlite3_free(error);
    }
}

void SqliteSave(benchmark::State& state)
{
    bool const aged = state.range(0) != 0;
    std::string const folder = Folder(aged ? "sqlite_aged" : "sqlite_fresh");
    sqlite3* db = nullptr;
    sqlite3_open((folder + "world.sqlite").c_str(), &db);
    Exec(db, "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL;");
    // The comparison means something only if SQLite really journals and syncs each commit.
    auto const pragma = [db](char const* sql) {
        sqlite3_stmt* statement = nullptr;
        std::string value;
        if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW)
            value = reinterpret_cast<char const*>(sqlite3_column_text(statement, 0));
        sqlite3_finalize(statement);
        return value;
    };
    if (pragma("PRAGMA journal_mode") != "delete" || pragma("PRAGMA synchronous") != "2")
        state.SkipWithError("SQLite is not in journal_mode=DELETE with synchronous=FULL");
    Exec(db, "CREATE TABLE players(id INTEGER PRIMARY KEY, name TEXT, tick INTEGER, data BLOB);"
             "CREATE TABLE items(id INTEGER PRIMARY KEY, player INTEGER, slot INTEGER, type INTEGER, data BLOB, count INTEGER);"
             "CREATE TABLE professions(id INTEGER PRIMARY KEY, player INTEGER, a INTEGER, b INTEGER);"
             "CREATE TABLE currency(id INTEGER PRIMARY KEY, player INTEGER, name TEXT, amount INTEGER);"
             "CREATE TABLE experience(id INTEGER PRIMARY KEY, player INTEGER, name TEXT, points INTEGER);"
             "CREATE TABLE talents(id INTEGER PRIMARY KEY, player INTEGER, tree TEXT, data BLOB);"
             "CREATE TABLE progress(id INTEGER PRIMARY KEY, player INTEGER, a INTEGER, value INTEGER, data BLOB);");
    uint64_t const players = aged ? cEarlierSaves : 10;
    sqlite3_stmt* insert[7] = {};
    char const* inserts[7] = {"INSERT INTO players VALUES(?1, 'Pilot', 0, zeroblob(300))",
                              "INSERT INTO items VALUES(NULL, ?1, 0, 1000, zeroblob(16), 1)",
                              "INSERT INTO professions VALUES(?1, ?1, 10, 20)",
                              "INSERT INTO currency VALUES(?1, ?1, 'gold', 100)",
                              "INSERT INTO experience VALUES(?1, ?1, 'sword', 0)",
                              "INSERT INTO talents VALUES(?1, ?1, 'tree', zeroblob(24))",
                              "INSERT INTO progress VALUES(?1, ?1, 1, 3, zeroblob(8))"};
    for (int i = 0; i < 7; ++i)
        sqlite3_prepare_v2(db, inserts[i], -1, &insert[i], nullptr);
    for (uint64_t first = 0; first < players; first += cSavesPerBatch)
    {
        Exec(db, "BEGIN");
        for (uint64_t p = first; p < std::min(players, first + cSavesPerBatch); ++p)
            for (int i = 0; i < 7; ++i)
                for (int n = 0; n < (i == 1 ? cItemsPerPlayer : 1); ++n)
                {
                    sqlite3_bind_int64(insert[i], 1, int64_t(p + 1));
                    sqlite3_step(insert[i]);
                    sqlite3_reset(insert[i]);
                }
        Exec(db, "COMMIT");
    }
    Exec(db, "CREATE INDEX items_player ON items(player)");
    sqlite3_stmt* update[7] = {};
    char const* updates[7] = {"UPDATE players SET tick=?2 WHERE id=?1", "UPDATE items SET count=?2 WHERE id=?1",
                              "UPDATE professions SET a=?2 WHERE id=?1", "UPDATE currency SET amount=?2 WHERE id=?1",
                              "UPDATE experience SET points=?2 WHERE id=?1", "UPDATE talents SET data=zeroblob(24) WHERE id=?1 AND ?2 >= 0",
                              "UPDATE progress SET value=?2 WHERE id=?1"};
    for (int i = 0; i < 7; ++i)
        sqlite3_prepare_v2(db, updates[i], -1, &update[i], nullptr);
    uint64_t tick = 2;
    double seconds = 0;
    std::vector<double> latencies;
    uint64_t syncs = 0;
    for (auto _ : state)
    {
        uint64_t const syncsBefore = FileSyncs();
        auto const start = std::chrono::steady_clock::now();
        uint64_t const p = tick % players;
        Exec(db, "BEGIN");
        for (int i = 0; i < 7; ++i)
            for (int n = 0; n < (i == 1 ? cItemsPerPlayer : 1); ++n)
            {
                int64_t const id = i == 1 ? int64_t(p * cItemsPerPlayer + n + 1) : int64_t(p + 1);
                sqlite3_bind_int64(update[i], 1, id);
                sqlite3_bind_int64(update[i], 2, int64_t(tick));
                // Each update changes exactly one row, as each of our row changes does.
                if (sqlite3_step(update[i]) != SQLITE_DONE || sqlite3_changes(db) != 1)
                    state.SkipWithError("SQLite update did not change one row");
                sqlite3_reset(update[i]);
            }
        Exec(db, "COMMIT");
        double const took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        seconds += took;
        latencies.push_back(took * 1e6);
        CheckSynced(state, syncsBefore, syncs);
        ++tick;
    }
    for (int i = 0; i < 7; ++i)
    {
        sqlite3_finalize(insert[i]);
        sqlite3_finalize(update[i]);
    }
    sqlite3_close(db);
    Record(state, aged ? "sqlite_aged" : "sqlite_fresh", seconds, std::move(latencies), syncs);
}
}  // namespace

BENCHMARK(StoreSave)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Iterations(200);
BENCHMARK(SqliteSave)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Iterations(200);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    // The floor is taken before and after the saves, as the load of a shared machine drifts.
    std::filesystem::create_directories("bench_database_store_data");
    double const floorBefore = FsyncFloorMicros("bench_database_store_data");
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    auto const ratio = [](char const* a, char const* b) {
        if (g_MeanMicroseconds.count(a) && g_MeanMicroseconds.count(b) && g_MeanMicroseconds[b] > 0 &&
            g_MedianMicroseconds[b] > 0)
            std::printf("%-34s %8.2f %8.2f\n", (std::string(a) + " / " + b).c_str(),
                        g_MeanMicroseconds[a] / g_MeanMicroseconds[b], g_MedianMicroseconds[a] / g_MedianMicroseconds[b]);
    };
    if (g_CountedSaves > 0)
    {
        auto const per = [](EDatabaseIo kind) { return double(g_IoCounts[kind]) / double(g_CountedSaves); };
        std::printf("\nOne fresh save of ours (7 tables, 16 rows), per commit: %.1f journal writes, %.1f journal "
                    "syncs, %.1f directory syncs, %.1f table writes, %.1f table syncs, %.1f removals\n",
                    per(EDatabaseIo::JournalWrite), per(EDatabaseIo::JournalSync), per(EDatabaseIo::DirectorySync),
                    per(EDatabaseIo::TableWrite), per(EDatabaseIo::TableSync), per(EDatabaseIo::Remove));
    }
    std::filesystem::create_directories("bench_database_store_data");
    double const floorAfter = FsyncFloorMicros("bench_database_store_data");
    double const floor = floorBefore > 0 && floorAfter > 0 ? (floorBefore + floorAfter) / 2 : -1;
    std::printf("fsync floor (4-KiB overwrite + fsync, median): %.1f us before the saves, %.1f us after, %.1f us taken\n",
                floorBefore, floorAfter, floor);
    std::printf("\nRatios of the latency of one durable save:    mean   median\n");
    ratio("store_fresh", "sqlite_fresh");
    ratio("store_aged", "sqlite_aged");
    ratio("store_aged", "store_fresh");
    ratio("sqlite_aged", "sqlite_fresh");
    for (auto const& [name, mean] : g_MeanMicroseconds)
        if (floor > 0)
            std::printf("%-16s mean %8.1f us = %5.2f fsync floors, median %8.1f us = %5.2f floors, %.2f syncs per save\n",
                        name.c_str(), mean, mean / floor, g_MedianMicroseconds[name], g_MedianMicroseconds[name] / floor,
                        g_SyncsPerSave[name]);
    std::filesystem::remove_all("bench_database_store_data");
    return 0;
}
