// The world database at start-up and at login, next to SQLite doing the same work in the same run:
// - opening a world of 1,000,000 rows (100,000 characters with their five players.db indexes,
//   800,000 inventory slots, 100,000 friend entries) and building its indexes, against SQLite
//   opening the same rows and building the same indexes;
// - logins per second: an account lookup that checks the digest and rewrites it with a new value
//   in one durable commit, against SQLite (journal_mode=DELETE, synchronous=FULL) selecting and
//   updating the row. Both sides must change the row (a rewrite of equal bytes could be skipped)
//   and sync: every login is checked to have synced at least twice (journal and table file), and
//   the row is read back, untimed, with its new digest. The machine's fsync floor is printed
//   beside the ratio.
// The files live under the working directory, so that the syncs reach a real disk.
#include "database/database.h"
#include "server/settings.h"

#include "bench_common.h"
#include "bench_syncs.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace
{
constexpr uint64_t cCharacters = 100000;
constexpr uint64_t cSlotsPerCharacter = 8;
constexpr uint64_t cFriendsPerCharacter = 1;
constexpr uint64_t cAccounts = 10000;
constexpr uint64_t cBatch = 20000;

std::map<std::string, double> g_Mean;  // milliseconds per open, microseconds per login
std::map<std::string, double> g_SyncsPerLogin;
// A commit that must survive a crash syncs its journal and then its table file.
constexpr uint64_t cMinSyncsPerLogin = 2;

std::string Folder(char const* name, bool clear)
{
    std::string const folder = std::filesystem::absolute(std::string("bench_database_world_data/") + name).string() + "/";
    if (clear)
        std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

GlobalPlayerID_t Gid(uint64_t n) { return {n, n * 7, 0, 0, 0, 0, 0, ~n}; }

// Fills an empty world through the world database's own tables.
void FillWorld(std::string const& folder)
{
    Settings::WorldFolder = folder;
    Database::Initialize();
    for (uint64_t first = 0; first < cCharacters; first += cBatch)
    {
        DatabaseWriteTransaction transaction;
        for (uint64_t c = first; c < first + cBatch; ++c)
        {
            DatabaseLayouts::Players::RowTuple row{};
            std::get<0>(row) = c / 3 + 1;
            std::get<19>(row) = Database::NONE;
            std::get<21>(row) = Database::NONE;
            std::get<25>(row) = CaseInsensitiveString("Pilot" + std::to_string(c));
            std::get<29>(row) = std::vector<uint8_t>(64, 1);
            std::get<31>(row) = Gid(c);
            transaction.AddTable(PlayersTable.get());
            uint64_t const id = PlayersTable->Insert(transaction, std::move(row));
            transaction.AddTable(InventoryItemTable.get());
            for (uint64_t s = 0; s < cSlotsPerCharacter; ++s)
                InventoryItemTable->Insert(transaction, {id, uint8_t(s / 32), uint8_t(s % 32), 1000 + s, {}, 1, 0});
            transaction.AddTable(FriendListTable.get());
            for (uint64_t f = 0; f < cFriendsPerCharacter; ++f)
                FriendListTable->Insert(transaction, {id, Gid(c + 1 + f), "Pilot" + std::to_string(c + 1 + f), ""});
        }
    }
    Database::Close();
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

char const* const cSqliteIndexes =
    "CREATE INDEX p0 ON players(account); CREATE INDEX p19 ON players(party); CREATE INDEX p21 ON players(alliance);"
    "CREATE INDEX p25 ON players(name COLLATE NOCASE); CREATE INDEX p31 ON players(gid);"
    "CREATE INDEX i012 ON items(owner, container, slot); CREATE INDEX f0 ON friends(owner);"
    "CREATE INDEX f01 ON friends(owner, gid);";
char const* const cSqliteDropIndexes =
    "DROP INDEX p0; DROP INDEX p19; DROP INDEX p21; DROP INDEX p25; DROP INDEX p31; DROP INDEX i012; DROP INDEX f0;"
    "DROP INDEX f01;";

void FillSqlite(std::string const& path)
{
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    Exec(db, "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL;");
    Exec(db, "CREATE TABLE players(id INTEGER PRIMARY KEY, account INTEGER, party INTEGER, alliance INTEGER, name TEXT,"
             " state BLOB, gid BLOB);"
             "CREATE TABLE items(id INTEGER PRIMARY KEY, owner INTEGER, container INTEGER, slot INTEGER, item INTEGER,"
             " data BLOB, count INTEGER, flags INTEGER);"
             "CREATE TABLE friends(id INTEGER PRIMARY KEY, owner INTEGER, gid BLOB, name TEXT, note TEXT);");
    sqlite3_stmt* player = nullptr;
    sqlite3_stmt* item = nullptr;
    sqlite3_stmt* friendRow = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO players VALUES(?1, ?2, -1, -1, ?3, zeroblob(64), ?4)", -1, &player, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO items VALUES(NULL, ?1, ?2, ?3, ?4, zeroblob(0), 1, 0)", -1, &item, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO friends VALUES(NULL, ?1, ?2, ?3, '')", -1, &friendRow, nullptr);
    for (uint64_t first = 0; first < cCharacters; first += cBatch)
    {
        Exec(db, "BEGIN");
        for (uint64_t c = first; c < first + cBatch; ++c)
        {
            int64_t const id = int64_t(c + 1);
            std::string const name = "Pilot" + std::to_string(c);
            GlobalPlayerID_t const gid = Gid(c);
            sqlite3_bind_int64(player, 1, id);
            sqlite3_bind_int64(player, 2, int64_t(c / 3 + 1));
            sqlite3_bind_text(player, 3, name.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_blob(player, 4, gid.data(), sizeof gid, SQLITE_TRANSIENT);
            sqlite3_step(player);
            sqlite3_reset(player);
            for (uint64_t s = 0; s < cSlotsPerCharacter; ++s)
            {
                sqlite3_bind_int64(item, 1, id);
                sqlite3_bind_int64(item, 2, int64_t(s / 32));
                sqlite3_bind_int64(item, 3, int64_t(s % 32));
                sqlite3_bind_int64(item, 4, int64_t(1000 + s));
                sqlite3_step(item);
                sqlite3_reset(item);
            }
            GlobalPlayerID_t const other = Gid(c + 1);
            std::string const otherName = "Pilot" + std::to_string(c + 1);
            sqlite3_bind_int64(friendRow, 1, id);
            sqlite3_bind_blob(friendRow, 2, other.data(), sizeof other, SQLITE_TRANSIENT);
            sqlite3_bind_text(friendRow, 3, otherName.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(friendRow);
            sqlite3_reset(friendRow);
        }
        Exec(db, "COMMIT");
    }
    sqlite3_finalize(player);
    sqlite3_finalize(item);
    sqlite3_finalize(friendRow);
    sqlite3_close(db);
}

void WorldOpen(benchmark::State& state)
{
    std::string const folder = Folder("store_open", true);
    FillWorld(folder);
    double seconds = 0;
    for (auto _ : state)
    {
        auto const start = std::chrono::steady_clock::now();
        Settings::WorldFolder = folder;
        Database::Initialize();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (PlayersTable->Rows.size() != cCharacters)
            state.SkipWithError("rows missing");
        Database::Close();
    }
    g_Mean["store_open"] = seconds * 1e3 / double(state.iterations());
    state.counters["ms_per_open"] = g_Mean["store_open"];
}

// SQLite reads pages on demand, so "the same work" is opening the file and building the same
// indexes over the same rows (dropped again, untimed, after each round).
void SqliteOpen(benchmark::State& state)
{
    std::string const path = Folder("sqlite_open", true) + "world.sqlite";
    FillSqlite(path);
    double seconds = 0;
    for (auto _ : state)
    {
        auto const start = std::chrono::steady_clock::now();
        sqlite3* db = nullptr;
        sqlite3_open(path.c_str(), &db);
        Exec(db, "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL; BEGIN;");
        Exec(db, cSqliteIndexes);
        Exec(db, "COMMIT");
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        Exec(db, cSqliteDropIndexes);
        sqlite3_close(db);
    }
    g_Mean["sqlite_open"] = seconds * 1e3 / double(state.iterations());
    state.counters["ms_per_open"] = g_Mean["sqlite_open"];
}

std::array<uint8_t, 64> Digest(uint64_t n)
{
    std::array<uint8_t, 64> digest{};
    for (std::size_t i = 0; i < digest.size(); ++i)
        digest[i] = uint8_t(n >> (i % 8));
    return digest;
}

void StoreLogin(benchmark::State& state)
{
    std::string const folder = Folder("store_login", true);
    Settings::WorldFolder = folder;
    Database::Initialize();
    for (uint64_t a = 0; a < cAccounts; ++a)
        Database::GetAccount("user" + std::to_string(a), Digest(a), "salt", Digest(a), "salt", true, false, {0, 0});
    std::vector<uint64_t> key(cAccounts);  // the digest each account holds now: Digest(key[a])
    for (uint64_t a = 0; a < cAccounts; ++a)
        key[a] = a;
    uint64_t n = 0;
    uint64_t syncs = 0;
    double seconds = 0;
    for (auto _ : state)
    {
        uint64_t const a = n % cAccounts;
        uint64_t const next = a + cAccounts * (n / cAccounts + 1);
        ++n;
        std::string const user = "user" + std::to_string(a);
        uint64_t const syncsBefore = FileSyncs();
        auto const start = std::chrono::steady_clock::now();
        bool ok = Database::GetAccount(user, Digest(key[a]), "salt", Digest(next), "salt", false, true, {0, 0}).Result == 0;
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        uint64_t const synced = FileSyncs() - syncsBefore;
        syncs += synced;
        key[a] = next;
        // Untimed: the row holds the new digest (a wrong one is refused).
        ok = ok && Database::GetAccount(user, Digest(next), "salt", Digest(next), "salt", false, true, {0, 0}).Result == 0;
        if (!ok)
            state.SkipWithError("login refused or the new digest was not stored");
        if (synced < cMinSyncsPerLogin)
            state.SkipWithError("a login commit did not sync its journal and its table");
    }
    Database::Close();
    g_Mean["store_login"] = seconds * 1e6 / double(state.iterations());
    g_SyncsPerLogin["store_login"] = double(syncs) / double(state.iterations());
    state.counters["logins_per_s"] = 1e6 / g_Mean["store_login"];
    state.counters["syncs_per_login"] = g_SyncsPerLogin["store_login"];
}

void SqliteLogin(benchmark::State& state)
{
    std::string const path = Folder("sqlite_login", true) + "accounts.sqlite";
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    Exec(db, "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL;");
    Exec(db, "CREATE TABLE accounts(id INTEGER PRIMARY KEY, name TEXT UNIQUE, digest BLOB, salt TEXT, flags INTEGER)");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO accounts VALUES(NULL, ?1, ?2, 'salt', 0)", -1, &insert, nullptr);
    Exec(db, "BEGIN");
    for (uint64_t a = 0; a < cAccounts; ++a)
    {
        std::string const user = "user" + std::to_string(a);
        auto const digest = Digest(a);
        sqlite3_bind_text(insert, 1, user.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_blob(insert, 2, digest.data(), int(digest.size()), SQLITE_TRANSIENT);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    Exec(db, "COMMIT");
    sqlite3_stmt* select = nullptr;
    sqlite3_stmt* update = nullptr;
    sqlite3_prepare_v2(db, "SELECT id, digest, salt, flags FROM accounts WHERE name=?1", -1, &select, nullptr);
    sqlite3_prepare_v2(db, "UPDATE accounts SET digest=?2, salt=?3, flags=?4 WHERE id=?1", -1, &update, nullptr);
    std::vector<uint64_t> key(cAccounts);  // the digest each account holds now: Digest(key[a])
    for (uint64_t a = 0; a < cAccounts; ++a)
        key[a] = a;
    uint64_t n = 0;
    uint64_t syncs = 0;
    double seconds = 0;
    for (auto _ : state)
    {
        uint64_t const a = n % cAccounts;
        uint64_t const next = a + cAccounts * (n / cAccounts + 1);
        ++n;
        std::string const user = "user" + std::to_string(a);
        auto const digest = Digest(key[a]);
        auto const newDigest = Digest(next);
        uint64_t const syncsBefore = FileSyncs();
        auto const start = std::chrono::steady_clock::now();
        bool ok = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
        sqlite3_bind_text(select, 1, user.c_str(), -1, SQLITE_TRANSIENT);
        ok = ok && sqlite3_step(select) == SQLITE_ROW && sqlite3_column_bytes(select, 1) == 64;
        int64_t const id = sqlite3_column_int64(select, 0);
        int64_t const flags = sqlite3_column_int64(select, 3);
        ok = ok && std::memcmp(sqlite3_column_blob(select, 1), digest.data(), 64) == 0;
        sqlite3_reset(select);
        sqlite3_bind_int64(update, 1, id);
        sqlite3_bind_blob(update, 2, newDigest.data(), 64, SQLITE_TRANSIENT);
        sqlite3_bind_text(update, 3, "salt", -1, SQLITE_STATIC);
        sqlite3_bind_int64(update, 4, flags);
        ok = ok && sqlite3_step(update) == SQLITE_DONE && sqlite3_changes(db) == 1;
        sqlite3_reset(update);
        ok = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK && ok;
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        uint64_t const synced = FileSyncs() - syncsBefore;
        syncs += synced;
        key[a] = next;
        // Untimed: the row holds the new digest.
        sqlite3_bind_text(select, 1, user.c_str(), -1, SQLITE_TRANSIENT);
        ok = ok && sqlite3_step(select) == SQLITE_ROW && sqlite3_column_bytes(select, 1) == 64 &&
             std::memcmp(sqlite3_column_blob(select, 1), newDigest.data(), 64) == 0;
        sqlite3_reset(select);
        if (!ok)
            state.SkipWithError("login refused or the update did not change exactly one row to the new digest");
        if (synced < cMinSyncsPerLogin)
            state.SkipWithError("a login commit did not sync its journal and its table");
    }
    sqlite3_finalize(insert);
    sqlite3_finalize(select);
    sqlite3_finalize(update);
    sqlite3_close(db);
    g_Mean["sqlite_login"] = seconds * 1e6 / double(state.iterations());
    g_SyncsPerLogin["sqlite_login"] = double(syncs) / double(state.iterations());
    state.counters["logins_per_s"] = 1e6 / g_Mean["sqlite_login"];
    state.counters["syncs_per_login"] = g_SyncsPerLogin["sqlite_login"];
}
}  // namespace

BENCHMARK(WorldOpen)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(SqliteOpen)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(StoreLogin)->Unit(benchmark::kMicrosecond)->Iterations(300);
BENCHMARK(SqliteLogin)->Unit(benchmark::kMicrosecond)->Iterations(300);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    auto const ratio = [](char const* a, char const* b, char const* what) {
        if (g_Mean.count(a) && g_Mean.count(b) && g_Mean[b] > 0)
            std::printf("%-30s %8.2f  (%s)\n", (std::string(a) + " / " + b).c_str(), g_Mean[a] / g_Mean[b], what);
    };
    std::printf("\nRatios of mean time, world database / SQLite (below 1: the world database is faster):\n");
    ratio("store_open", "sqlite_open", "open and index build, 1,000,000 rows");
    ratio("store_login", "sqlite_login", "one login with a durable commit");
    // The disk's limit beside the login times: how many fsyncs' worth each side spends.
    double const floor = FsyncFloorMicros(Folder("fsync_floor", true));
    std::printf("fsync floor (4-KiB overwrite + fsync, median): %.1f us\n", floor);
    for (char const* side : {"store_login", "sqlite_login"})
        if (g_Mean.count(side) && floor > 0)
            std::printf("%-30s %8.1f us = %5.2f fsync floors, %.2f syncs per login\n", side, g_Mean[side],
                        g_Mean[side] / floor, g_SyncsPerLogin[side]);
    std::filesystem::remove_all("bench_database_world_data");
    return 0;
}
