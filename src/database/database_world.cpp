// The world's tables: opening them at start-up (journal replay, fixed order, indexes, quest purge),
// instance memberships and exploration records.
#include "database/database.h"
#include "database/database_world_detail.h"

#include "quests/quest.h"
#include "server/settings.h"
#include "terrain/specialterrains.h"

#include <chrono>
#include <cstdlib>
#include <limits>
#include <stdexcept>

using namespace WorldDetail;

std::unique_ptr<DatabaseLayouts::Accounts> AccountTable;
std::unique_ptr<DatabaseLayouts::Players> PlayersTable;
std::unique_ptr<DatabaseLayouts::InventoryItems> InventoryItemTable;
std::unique_ptr<DatabaseLayouts::Parties> PartyTable;
std::unique_ptr<DatabaseLayouts::SpaceShips> SpaceShipTable;
std::unique_ptr<DatabaseLayouts::Exploration> ExplorationTable;
std::unique_ptr<DatabaseLayouts::Quests> QuestTable;
std::unique_ptr<DatabaseLayouts::Professions> ProfessionTable;
std::unique_ptr<DatabaseLayouts::PlayerRecipes> PlayerRecipeTable;
std::unique_ptr<DatabaseLayouts::PlayerRecipes> PlayerAbilityTable;
std::unique_ptr<DatabaseLayouts::WeaponAbilities> WeaponAbilitiesTable;
std::unique_ptr<DatabaseLayouts::WeaponExperience> WeaponExperienceTable;
std::unique_ptr<DatabaseLayouts::TalentPoints> TalentPointsTable;
std::unique_ptr<DatabaseLayouts::Marker> MarkerTable;
std::unique_ptr<DatabaseLayouts::FavoritePlanets> FavoritePlanetTable;
std::unique_ptr<DatabaseLayouts::PlayerCurrency> PlayerCurrencyTable;
std::unique_ptr<DatabaseLayouts::Vehicles> VehicleTable;
std::unique_ptr<DatabaseLayouts::AchievementsEarned> AchievementEarnedTable;
std::unique_ptr<DatabaseLayouts::AchievementProgress> AchievementProgressTable;
std::unique_ptr<DatabaseLayouts::Instances> InstanceTable;
std::unique_ptr<DatabaseLayouts::FriendList> FriendListTable;
std::unique_ptr<DatabaseLayouts::FriendList> IgnoreListTable;

MUTEX Database::OfflinePlayerEditMutex;


bool Database::Initialize()
{
    // The tables lock DatabaseTransaction::Mutex when they go; a static of another file may be
    // gone by the time the globals here are destroyed, so they close before any static does.
    static bool const closeAtExit = std::atexit([] { Database::Close(); }) == 0;
    (void)closeAtExit;

    std::string const folder = Settings::GetWorldFolder();
    std::string error;
    if (!DatabaseTransaction::ApplyCommitFile(folder, GetWorldTableFileNames(), error))
        throw std::runtime_error(error);

    // Three groups in three files, in this order: each file instantiates only its own tables.
    OpenAccountTables(folder);
    OpenProgressTables(folder);
    OpenSocialTables(folder);
    return true;
}

void Database::Close()
{
    // Reverse order of opening, so that nothing opened later outlives what it was opened after.
    IgnoreListTable.reset();
    FriendListTable.reset();
    InstanceTable.reset();
    AchievementProgressTable.reset();
    AchievementEarnedTable.reset();
    VehicleTable.reset();
    PlayerCurrencyTable.reset();
    FavoritePlanetTable.reset();
    MarkerTable.reset();
    TalentPointsTable.reset();
    WeaponExperienceTable.reset();
    WeaponAbilitiesTable.reset();
    PlayerAbilityTable.reset();
    PlayerRecipeTable.reset();
    ProfessionTable.reset();
    QuestTable.reset();
    ExplorationTable.reset();
    SpaceShipTable.reset();
    PartyTable.reset();
    InventoryItemTable.reset();
    PlayersTable.reset();
    AccountTable.reset();
}

int64_t Database::GetCurrentTime()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// ---- Instances ----

uint64_t Database::AddInstance(DatabaseWriteTransaction& transaction, uint64_t characterId, SectorCoordinates_t const& sector,
                               uint64_t objectId, SectorCoordinates_t const& dungeonPosition, std::string const& name,
                               int64_t expiry, uint8_t flag)
{
    // Taken before the table is looked at: identifiers stay unique and never come back, even
    // when nothing could be stored.
    uint64_t const id = TerrainInstance::CurrentInstanceID.fetch_add(1) + 1;
    AddToInstance(transaction, id, characterId, sector, objectId, dungeonPosition, name, expiry, flag);
    return id;
}

void Database::AddToInstance(DatabaseWriteTransaction& transaction, uint64_t instanceId, uint64_t characterId,
                             SectorCoordinates_t const& sector, uint64_t objectId, SectorCoordinates_t const& dungeonPosition,
                             std::string const& name, int64_t expiry, uint8_t flag)
{
    if (!Join(transaction, InstanceTable))
        return;
    Insert(*InstanceTable, transaction,
           DatabaseLayouts::Instances::RowTuple(instanceId, characterId, sector, objectId, dungeonPosition, name, expiry, flag));
}

std::vector<std::pair<uint64_t, int64_t>> Database::GetInstances(DatabaseWriteTransaction& transaction, uint64_t characterId,
                                                                 SectorCoordinates_t const& sector, uint64_t objectId,
                                                                 SectorCoordinates_t const& dungeonPosition,
                                                                 std::string const& name, uint8_t flag)
{
    std::vector<std::pair<uint64_t, int64_t>> result;
    if (!Join(transaction, InstanceTable))
        return result;
    int64_t const now = GetCurrentTime();
    for (auto* row : Select<1, 2, 3, 4, 5, 7>(*InstanceTable, characterId, sector, objectId, dungeonPosition, name, flag))
        if (std::get<6>(row->Columns) > now)
            result.emplace_back(std::get<0>(row->Columns), std::get<6>(row->Columns));
    return result;
}

std::vector<std::tuple<uint64_t, int64_t, uint8_t>> Database::GetInstances(DatabaseWriteTransaction& transaction,
                                                                           uint64_t characterId,
                                                                           SectorCoordinates_t const& sector, uint64_t objectId,
                                                                           SectorCoordinates_t const& dungeonPosition,
                                                                           std::string const& name)
{
    std::vector<std::tuple<uint64_t, int64_t, uint8_t>> result;
    if (!Join(transaction, InstanceTable))
        return result;
    int64_t const now = GetCurrentTime();
    for (auto* row : Select<1, 2, 3, 4, 5>(*InstanceTable, characterId, sector, objectId, dungeonPosition, name))
        if (std::get<6>(row->Columns) > now)
            result.emplace_back(std::get<0>(row->Columns), std::get<6>(row->Columns), std::get<7>(row->Columns));
    return result;
}

std::pair<uint64_t, int64_t> Database::GetInstance(DatabaseWriteTransaction& transaction, uint64_t characterId,
                                                   SectorCoordinates_t const& sector, uint64_t objectId,
                                                   SectorCoordinates_t const& dungeonPosition, std::string const& name,
                                                   uint8_t flag)
{
    std::pair<uint64_t, int64_t> best(NONE, 0);
    bool found = false;
    for (auto const& candidate : GetInstances(transaction, characterId, sector, objectId, dungeonPosition, name, flag))
        if (!found || candidate.first < best.first)
        {
            best = candidate;
            found = true;
        }
    return best;
}

std::tuple<uint64_t, int64_t, uint8_t> Database::GetInstance(DatabaseWriteTransaction& transaction, uint64_t characterId,
                                                             SectorCoordinates_t const& sector, uint64_t objectId,
                                                             SectorCoordinates_t const& dungeonPosition,
                                                             std::string const& name)
{
    std::tuple<uint64_t, int64_t, uint8_t> best(NONE, 0, 0);
    bool found = false;
    for (auto const& candidate : GetInstances(transaction, characterId, sector, objectId, dungeonPosition, name))
        if (!found || std::get<0>(candidate) < std::get<0>(best))
        {
            best = candidate;
            found = true;
        }
    return best;
}

void Database::UpdateInstance(DatabaseWriteTransaction& transaction, uint64_t instanceId, uint64_t characterId, int64_t expiry)
{
    if (!Join(transaction, InstanceTable))
        return;
    for (auto* row : Select<0, 1>(*InstanceTable, instanceId, characterId))
        std::get<6>(row->Change()) = expiry;
}

void Database::RemoveFromInstance(DatabaseWriteTransaction& transaction, uint64_t instanceId, uint64_t characterId)
{
    if (!Join(transaction, InstanceTable))
        return;
    int64_t const now = GetCurrentTime();
    for (auto* row : Select<0, 1>(*InstanceTable, instanceId, characterId))
    {
        auto& columns = row->Change();
        std::get<1>(columns) = NONE;
        std::get<6>(columns) = now;
    }
}

void Database::DeleteInstance(uint64_t instanceId)
{
    DatabaseWriteTransaction transaction;
    if (!Join(transaction, InstanceTable))
        return;
    for (auto* row : Select<0>(*InstanceTable, instanceId))
        DeleteById(*InstanceTable, transaction, row->Id);
}

std::set<uint64_t> Database::GetExpiredInstances(int64_t now)
{
    std::set<uint64_t> expired;
    if (!InstanceTable)
        return expired;
    DatabaseTransaction transaction;
    if (!Join(transaction, InstanceTable))
        return expired;
    // Every claim counts, however long ago it ran out: an instance whose last claim ended more
    // than a year ago must still be reported, or its rows and folder would stay for ever.
    for (auto* row : SelectRange<6>(*InstanceTable, std::numeric_limits<int64_t>::min(), now))
        expired.insert(std::get<0>(row->Columns));
    if (now < std::numeric_limits<int64_t>::max())
        for (auto* row : SelectRange<6>(*InstanceTable, now + 1, std::numeric_limits<int64_t>::max()))
            expired.erase(std::get<0>(row->Columns));
    return expired;
}

// ---- Exploration ----

std::vector<VECTOR2<VECTOR2<int64_t, int64_t>, uint64_t>> Database::EncodeExploredChunks(
    std::set<VECTOR2<int64_t, int64_t>> const& columns)
{
    std::map<VECTOR2<int64_t, int64_t>, uint64_t> areas;
    for (auto const& column : columns)
    {
        int64_t const cx = column.x / 64;
        int64_t const cz = column.z / 64;
        VECTOR2<int64_t, int64_t> const origin(64 * (cx & ~int64_t(7)), 64 * (cz & ~int64_t(7)));
        areas[origin] |= uint64_t(1) << (8 * (cx & 7) + (cz & 7));
    }
    std::vector<VECTOR2<VECTOR2<int64_t, int64_t>, uint64_t>> entries;
    entries.reserve(areas.size());
    for (auto const& [origin, mask] : areas)
        entries.emplace_back(origin, mask);
    return entries;
}

void Database::StoreExploredChunks(DatabaseWriteTransaction& transaction, SectorCoordinates_t const& sector, uint64_t planetId,
                                   uint64_t characterId, std::set<VECTOR2<int64_t, int64_t>> const& columns)
{
    auto entries = EncodeExploredChunks(columns);
    if (!Join(transaction, ExplorationTable))
        return;
    auto const rows = Select<0, 1, 2>(*ExplorationTable, characterId, sector, planetId);
    if (rows.empty())
    {
        Insert(*ExplorationTable, transaction,
               DatabaseLayouts::Exploration::RowTuple(characterId, sector, planetId, std::move(entries)));
        return;
    }
    bool first = true;
    for (auto* row : rows)
    {
        auto& stored = std::get<3>(row->Change());
        if (first)
            stored = std::move(entries);
        else
            stored.clear();
        first = false;
    }
}

void Database::LoadPlayerExploredChunks(SectorCoordinates_t const& sector, uint64_t planetId, uint64_t characterId,
                                        std::set<VECTOR2<int64_t, int64_t>>& columns)
{
    DatabaseTransaction transaction;
    if (!Join(transaction, ExplorationTable))
        return;
    for (auto* row : Select<0, 1, 2>(*ExplorationTable, characterId, sector, planetId))
        for (auto const& entry : std::get<3>(row->Columns))
            for (unsigned bit = 0; bit < 64; ++bit)
                if (entry.z & (uint64_t(1) << bit))
                    columns.emplace(entry.x.x + 64 * int64_t(bit / 8), entry.x.z + 64 * int64_t(bit % 8));
}

void Database::StoreExploredChunks(SectorCoordinates_t const&, uint64_t, std::map<uint64_t, std::set<VECTOR2<int64_t, int64_t>>> const&)
{
    // The terrain stores each character's set through the form with a transaction.
}
