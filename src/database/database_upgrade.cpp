// World upgrades: the chain of steps that rewrites the tables of a world written by an older
// server into the current row layouts, all or nothing.
//
// Before the first step the table files (with their index companions) are copied into
// "upgrade-backup" beside them, together with the world version they belong to; the copy is made
// complete in "upgrade-backup.tmp" and renamed into place, so only a whole copy ever counts. A
// step that fails puts the copy back. A crash during the chain leaves the copy: the next start
// finds it while "server.info" still holds the old version (the world's version is raised only
// after the tables were opened) and puts it back before the chain runs again. Once the raised
// version is stored, FinishUpgrade drops the copy.
#include "database/database.h"

#include "server/settings.h"
#include "server/tool.h"
#include "universe/spaceobject.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

namespace
{
namespace L = DatabaseLayouts;

char const* const BackupFolder = "upgrade-backup";
char const* const BackupTemp = "upgrade-backup.tmp";
char const* const BackupManifest = "version";
constexpr uint64_t ShipIdOffset = 1ull << 32;
constexpr uint8_t LocationAboardShip = 1;
constexpr uint64_t FirstOutOfRangeVehiclePosition = 0x200000;
constexpr uint64_t VehiclePositionReplacement = 0xFFE00000;

// Every file an upgrade may change or leave behind.
std::vector<std::string> UpgradeFiles()
{
    std::vector<std::string> files;
    std::vector<std::string> tables = GetWorldTableFileNames();
    tables.push_back("spaceships_old.db");
    tables.push_back("weaponabilities_old.db");
    for (std::string const& table : tables)
        for (char const* suffix : {"", ".index", ".indexdata", ".temp", ".temp.index", ".temp.indexdata"})
            files.push_back(table + suffix);
    // The journal of a commit the upgrade could not finish belongs to the rewritten files.
    files.push_back("db.commit");
    return files;
}

bool SyncFile(std::string const& path)
{
    int const descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return false;
    bool const synced = ::fsync(descriptor) == 0;
    return ::close(descriptor) == 0 && synced;
}

bool CopyDurably(std::string const& from, std::string const& to)
{
    return File_t::Copy(from, to, true) && SyncFile(to);
}

void RemoveTree(std::string const& path)
{
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

// Reads a complete copy's manifest: its version and the files it holds.
bool ReadManifest(std::string const& backup, unsigned int& version, std::vector<std::string>& files)
{
    std::ifstream in(backup + "/" + BackupManifest);
    if (!(in >> version))
        return false;
    std::string name;
    while (in >> name)
        files.push_back(name);
    return true;
}

// Puts the copy back: every file it holds is restored, every other upgrade file removed.
bool RestoreBackup(std::string const& folder, std::string& error)
{
    std::string const backup = folder + BackupFolder;
    unsigned int version = 0;
    std::vector<std::string> saved;
    if (!ReadManifest(backup, version, saved))
    {
        error = "The copy of the world's tables in \"" + backup + "\" cannot be read.";
        return false;
    }
    std::set<std::string> const held(saved.begin(), saved.end());
    for (std::string const& file : UpgradeFiles())
    {
        bool const ok = held.count(file) != 0 ? CopyDurably(backup + "/" + file, folder + file)
                                              : DatabaseDetail::RemoveDurably(folder + file);
        if (!ok)
        {
            error = "Could not put back \"" + folder + file + "\" from \"" + backup + "\".";
            return false;
        }
    }
    if (!DatabaseDetail::SyncDirectoryOf(folder + "players.db"))
    {
        error = "Could not sync \"" + folder + "\".";
        return false;
    }
    RemoveTree(backup);
    return DatabaseDetail::SyncDirectoryOf(backup);
}

bool MakeBackup(std::string const& folder, unsigned int version, std::string& error)
{
    std::string const temp = folder + BackupTemp;
    RemoveTree(temp);
    error = "Could not copy the world's tables into \"" + temp + "\".";
    if (MkDir(temp) != 0)
        return false;
    std::ostringstream manifest;
    manifest << version << "\n";
    for (std::string const& file : UpgradeFiles())
    {
        if (!File_t::Exists(folder + file))
            continue;
        if (!CopyDurably(folder + file, temp + "/" + file))
            return false;
        manifest << file << "\n";
    }
    {
        std::ofstream out(temp + "/" + BackupManifest, std::ios::trunc);
        out << manifest.str();
        if (!out.flush())
            return false;
    }
    if (!SyncFile(temp + "/" + BackupManifest) || !DatabaseDetail::SyncDirectoryOf(temp + "/" + BackupManifest) ||
        !File_t::Move(temp, folder + BackupFolder, false) || !DatabaseDetail::SyncDirectoryOf(folder + BackupFolder))
        return false;
    error.clear();
    return true;
}

// One step of the chain: the newest stored version it applies to, and its work (which throws
// std::runtime_error with the store's or its own message when it fails).
struct Step
{
    unsigned int LastVersion;
    std::function<void(std::string const& folder)> Run;
};

// Runs one table's part of a step; a failure names the file: the store's message, or that the
// rewrite could not be made durable.
template <typename Work>
void OnTable(std::string const& folder, char const* file, Work const& work)
{
    bool done = false;
    try
    {
        done = work(folder + file);
    }
    catch (std::runtime_error const& error)
    {
        throw std::runtime_error("\"" + folder + file + "\": " + error.what());
    }
    if (!done)
        throw std::runtime_error("\"" + folder + file + "\": Could not write database files.");
}

template <typename OldTable, typename... NewCols, typename Convert>
void AddColumns(std::string const& folder, char const* file, Convert const& convert)
{
    std::function<std::tuple<NewCols...>(typename OldTable::RowTuple const&)> const function = convert;
    OnTable(folder, file, [&](std::string const& path) { return OldTable::template AddColumns<NewCols...>(path, function); });
}

template <typename OldTable, typename NewTable, typename Convert>
void Rewrite(std::string const& folder, char const* file, Convert const& convert)
{
    std::function<typename NewTable::RowTuple(typename OldTable::RowTuple const&)> const function = convert;
    OnTable(folder, file, [&](std::string const& path) { return OldTable::template RewriteAs<NewTable>(path, function); });
}

// Opens the table in place with its older layout, lets change alter the rows and commits.
template <typename Table, typename Change>
void ChangeInPlace(std::string const& folder, char const* file, Change const& change)
{
    OnTable(folder, file, [&](std::string const& path) {
        Table table(path);
        DatabaseWriteTransaction transaction;
        transaction.AddTable(&table);
        for (auto& [id, row] : table.Rows)
            change(row);
        return transaction.Commit();
    });
}

// A random orbit for a ship in orbit (state 0, around the object of columns 3 and 4) or on a
// course (state 1, around the object of columns 6 and 7). A ship for which no orbit is found is
// left as it was.
void DrawOrbit(L::SpaceShips16::Row& row)
{
    auto const& c = row.Columns;
    uint8_t const state = std::get<14>(c);
    if (state > 1)
        return;
    VECTOR3<long, long, long> const sector = state == 0 ? std::get<3>(c) : std::get<6>(c);
    uint64_t const object = state == 0 ? std::get<4>(c) : std::get<7>(c);
    if (object > 0xFFFFFFFFull)
        return;
    UniversePosition_t position;
    Vector3d_t rotation(0.0, 0.0, 0.0);
    if (!SpaceShip::GetRandomOrbitPosition(sector, object, position, rotation, nullptr, {}))
        return;
    auto& changed = row.Change();
    (state == 0 ? std::get<5>(changed) : std::get<8>(changed)) = static_cast<VECTOR3<double, double, double>>(position);
    std::get<12>(changed) = rotation;
}

L::SpaceShips17::RowTuple ShipTo17(L::SpaceShips16::RowTuple const& c)
{
    bool const free = std::get<14>(c) == 2;
    return {std::get<0>(c),  std::get<1>(c),  std::get<2>(c),
            free ? SpaceObject::INVALID_ID.x : std::get<3>(c),
            free ? SpaceObject::INVALID_ID.z : std::get<4>(c),
            L::V3I{0, 0, 0}, std::get<6>(c),  std::get<7>(c), L::V3U{0, 0, 0}, std::get<9>(c), std::get<10>(c),
            std::get<11>(c), std::get<12>(c), std::get<13>(c),
            static_cast<uint8_t>(std::get<14>(c) == 1 ? 0 : std::get<14>(c)), std::get<15>(c), L::V3D{0.0, 0.0, 0.0}};
}

L::WeaponAbilities::RowTuple WeaponAbilitiesToCurrent(L::WeaponAbilities4::RowTuple const& c)
{
    std::vector<VECTOR3<uint8_t, uint64_t, uint8_t>> entries;
    for (auto const& entry : std::get<3>(c))
        entries.push_back(VECTOR3<uint8_t, uint64_t, uint8_t>(entry.x, entry.z, 0));
    return {std::get<0>(c), std::get<1>(c), std::get<2>(c), std::move(entries)};
}

std::vector<Step> const& Steps()
{
    using B = L::Blob;
    static std::vector<Step> const steps = {
        {0x8001A, [](std::string const& f) { AddColumns<L::Players26, uint64_t>(f, "players.db", [](auto const&) { return std::tuple<uint64_t>{0}; }); }},
        {0xC0008,
         [](std::string const& f) {
             AddColumns<L::Players27, uint64_t, uint64_t>(f, "players.db", [](auto const&) {
                 return std::tuple<uint64_t, uint64_t>{Database::NONE, 0};
             });
             AddColumns<L::Accounts6, uint64_t>(f, "accounts.db", [](auto const&) { return std::tuple<uint64_t>{0}; });
         }},
        {0xC000D, [](std::string const& f) { AddColumns<L::Vehicles9, B>(f, "vehicles.db", [](auto const&) { return std::tuple<B>{}; }); }},
        {0xC000E, [](std::string const& f) { ChangeInPlace<L::SpaceShips16>(f, "spaceships.db", DrawOrbit); }},
        {0xC0011, [](std::string const& f) { AddColumns<L::Players29, B>(f, "players.db", [](auto const&) { return std::tuple<B>{}; }); }},
        {0xC1007, [](std::string const& f) { Rewrite<L::SpaceShips16, L::SpaceShips17>(f, "spaceships.db", ShipTo17); }},
        {0xC1008, [](std::string const& f) { AddColumns<L::SpaceShips17, B>(f, "spaceships.db", [](auto const&) { return std::tuple<B>{}; }); }},
        {0xC1009,
         [](std::string const& f) {
             ChangeInPlace<L::Vehicles10>(f, "vehicles.db", [](L::Vehicles10::Row& row) {
                 if (std::get<3>(row.Columns) >= FirstOutOfRangeVehiclePosition)
                     std::get<3>(row.Change()) = VehiclePositionReplacement;
             });
         }},
        {0xC100A,
         [](std::string const& f) {
             ChangeInPlace<L::Players30>(f, "players.db", [](L::Players30::Row& row) {
                 auto& c = row.Change();
                 if ((std::get<5>(c) & 0xFF) == LocationAboardShip)
                     std::get<4>(c) += ShipIdOffset;
             });
         }},
        {0x10000E, [](std::string const& f) { Rewrite<L::WeaponAbilities4, L::WeaponAbilities>(f, "weaponabilities.db", WeaponAbilitiesToCurrent); }},
        {0x140001, [](std::string const& f) { AddColumns<L::Players30, std::set<uint64_t>>(f, "players.db", [](auto const&) { return std::tuple<std::set<uint64_t>>{}; }); }},
        {0x180009, [](std::string const& f) { AddColumns<L::Instances7, uint8_t>(f, "instances.db", [](auto const&) { return std::tuple<uint8_t>{0}; }); }},
        {0x180013,
         [](std::string const& f) {
             AddColumns<L::Players31, std::array<uint64_t, 8>>(f, "players.db", [](auto const&) {
                 std::array<uint64_t, 8> id{};
                 if (!GenerateSecureRandomBytes(reinterpret_cast<unsigned char*>(id.data()), sizeof(id)))
                     throw std::runtime_error("The random source gave no global identifier.");
                 return std::tuple<std::array<uint64_t, 8>>{id};
             });
         }},
        {0x180806, [](std::string const& f) { AddColumns<L::Players32, uint32_t>(f, "players.db", [](auto const&) { return std::tuple<uint32_t>{0}; }); }},
        {0x180811,
         [](std::string const& f) {
             AddColumns<L::Quests4, uint64_t, B>(f, "quests.db", [](auto const&) { return std::tuple<uint64_t, B>{Database::NONE, {}}; });
             AddColumns<L::Players33, uint64_t>(f, "players.db", [](auto const&) { return std::tuple<uint64_t>{Database::NONE}; });
         }},
        {0x180812,
         [](std::string const& f) {
             AddColumns<L::SpaceShips18, uint64_t>(f, "spaceships.db", [](auto const&) { return std::tuple<uint64_t>{Database::NONE}; });
             AddColumns<L::Vehicles10, uint64_t>(f, "vehicles.db", [](auto const&) { return std::tuple<uint64_t>{Database::NONE}; });
         }},
        {0x180819,
         [](std::string const& f) {
             AddColumns<L::Marker6, L::V3I, uint64_t, uint64_t>(f, "marker.db", [](auto const&) {
                 return std::tuple<L::V3I, uint64_t, uint64_t>{L::V3I{-1, -1, -1}, 0, 0};
             });
         }},
        {0x18081A, [](std::string const& f) { AddColumns<L::Marker9, float>(f, "marker.db", [](auto const&) { return std::tuple<float>{0.0f}; }); }},
    };
    return steps;
}
}  // namespace

bool Database::RecoverUpgrade(unsigned int storedVersion, std::string* error)
{
    std::string const folder = Settings::GetWorldFolder();
    RemoveTree(folder + BackupTemp);
    std::string const backup = folder + BackupFolder;
    if (!File_t::Exists(backup + "/" + BackupManifest))
    {
        RemoveTree(backup);
        return true;
    }
    unsigned int version = 0;
    std::vector<std::string> files;
    if (ReadManifest(backup, version, files) && version != storedVersion)
    {
        // The world's raised version is stored: the upgrade that made this copy finished.
        FinishUpgrade();
        return true;
    }
    std::string message;
    if (RestoreBackup(folder, message))
        return true;
    if (error)
        *error = message;
    return false;
}

void Database::FinishUpgrade()
{
    std::string const folder = Settings::GetWorldFolder();
    RemoveTree(folder + BackupFolder);
    DatabaseDetail::SyncDirectoryOf(folder + BackupFolder);
}

bool Database::UpdateVersion(unsigned int storedVersion, std::string* error)
{
    if (storedVersion > LAST_UPGRADE_VERSION)
        return true;
    std::string const folder = Settings::GetWorldFolder();
    std::string message;
    if (!RecoverUpgrade(storedVersion, &message) || !MakeBackup(folder, storedVersion, message))
    {
        if (error)
            *error = message;
        return false;
    }
    std::vector<Step> const& steps = Steps();
    std::size_t first = 0;
    while (first < steps.size() && steps[first].LastVersion < storedVersion)
        ++first;
    try
    {
        for (std::size_t i = first; i < steps.size(); ++i)
            steps[i].Run(folder);
    }
    catch (std::exception const& failure)
    {
        message = failure.what();
        std::string restoreError;
        if (!RestoreBackup(folder, restoreError))
            message += " " + restoreError;
        if (error)
            *error = message;
        return false;
    }
    return true;
}
