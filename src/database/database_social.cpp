// Parties, friend and ignore lists, markers, teleporters and planets of interest.
#include "database/database.h"
#include "database/database_world_detail.h"

#include "characters/friendlist.h"
#include "characters/markers.h"
#include "characters/party.h"

using namespace WorldDetail;

// ---- Parties ----

uint64_t Database::AddParty(uint64_t)
{
    DatabaseWriteTransaction transaction;
    if (!Join(transaction, PartyTable))
        return 0;
    return Insert(*PartyTable, transaction,
                  DatabaseLayouts::Parties::RowTuple(uint8_t(Party::LOOT_GROUP), uint8_t(2)));
}

void Database::UpdateParty(Party const* party)
{
    DatabaseWriteTransaction transaction;
    if (party == nullptr || !Join(transaction, PartyTable))
        return;
    if (auto* row = PartyTable->GetRow(party->m_ID))
    {
        auto& columns = row->Change();
        std::get<0>(columns) = static_cast<uint8_t>(party->m_LootMethod);
        std::get<1>(columns) = static_cast<uint8_t>(party->m_LootQuality);
    }
}

bool Database::LoadParty(DatabaseTransaction& transaction, SharedPointer<Party> const& party)
{
    if (!party || !Join(transaction, PartyTable))
        return false;
    auto const* row = PartyTable->GetRow(party->m_ID);
    if (row == nullptr)
        return false;
    party->m_LootMethod = static_cast<Party::ELootMethod>(std::get<0>(row->Columns));
    party->m_LootQuality = static_cast<Item::EQuality>(std::get<1>(row->Columns));
    if (Join(transaction, PlayersTable))
        for (auto const* member : Select<19>(*PlayersTable, party->m_ID))
        {
            auto& entry = party->m_Members[member->Id];
            uint8_t const rank = std::get<20>(member->Columns);
            entry.m_Desc.m_Rank = rank == 0 ? Party::RANK_MEMBER : static_cast<Party::ERank>(rank);
            entry.m_Desc.m_Online = false;
        }
    return true;
}

void Database::DeleteParty(DatabaseWriteTransaction& transaction, uint64_t party)
{
    LOCK lock(OfflinePlayerEditMutex);
    if (Join(transaction, PlayersTable))
        for (auto* member : Select<19>(*PlayersTable, party))
            std::get<19>(member->Change()) = NONE;
    if (Join(transaction, PartyTable) && PartyTable->GetRow(party) != nullptr)
        DeleteById(*PartyTable, transaction, party);
}

void Database::RemovePlayerFromParty(uint64_t character)
{
    DatabaseWriteTransaction transaction;
    if (!Join(transaction, PlayersTable))
        return;
    if (auto* row = PlayersTable->GetRow(character))
        std::get<19>(row->Change()) = NONE;
}

// ---- Friend and ignore lists ----

namespace
{
using ListTable = DatabaseLayouts::FriendList;

// The first players.db row of a global identifier, or null.
DatabaseLayouts::Players::Row* FindByGlobalId(DatabaseTransaction& transaction, GlobalPlayerID_t const& globalId)
{
    if (!Join(transaction, PlayersTable))
        return nullptr;
    auto const rows = Select<31>(*PlayersTable, globalId);
    return rows.empty() ? nullptr : rows.front();
}

// The stored name differs from the current one other than in letter case.
bool NameChanged(std::string const& listed, CaseInsensitiveString const& current)
{
    return !(CaseInsensitiveString(listed) == current);
}

void AddEntry(std::unique_ptr<ListTable> const& table, uint64_t owner, GlobalPlayerID_t const& listed,
              std::string const& name, std::string const& note)
{
    DatabaseWriteTransaction transaction;
    if (!Join(transaction, table))
        return;
    if (!Select<0, 1>(*table, owner, listed).empty())
        return;
    Insert(*table, transaction, ListTable::RowTuple(owner, listed, name, note));
}

void UpdateEntry(std::unique_ptr<ListTable> const& table, uint64_t owner, GlobalPlayerID_t const& listed,
                 std::string const& name, std::string const& note)
{
    DatabaseWriteTransaction transaction;
    if (!Join(transaction, table))
        return;
    auto const rows = Select<0, 1>(*table, owner, listed);
    if (rows.empty())
        return;
    auto& columns = rows.front()->Change();
    std::get<2>(columns) = name;
    std::get<3>(columns) = note;
}

void RemoveEntry(std::unique_ptr<ListTable> const& table, uint64_t owner, GlobalPlayerID_t const& listed)
{
    DatabaseWriteTransaction transaction;
    if (!Join(transaction, table))
        return;
    table->Delete<0, 1>(transaction, owner, listed);
}
}  // namespace

void Database::Load(FriendList& list)
{
    DatabaseWriteTransaction transaction;
    if (!list.m_Temporary)
    {
        if (Join(transaction, FriendListTable))
            for (auto const* row : Select<0>(*FriendListTable, list.m_CharacterID))
            {
                FriendList::Friend_t entry;
                entry.m_Name = std::get<2>(row->Columns);
                entry.m_Note = std::get<3>(row->Columns);
                list.m_Friends.emplace(std::get<1>(row->Columns), std::move(entry));
            }
    }
    else
    {
        list.m_Friends = std::move(list.m_TransferredFriends);
        list.m_TransferredFriends.clear();
    }

    for (auto& [key, entry] : list.m_Friends)
    {
        auto const* row = FindByGlobalId(transaction, key);
        if (row == nullptr)
            continue;
        auto const& name = std::get<25>(row->Columns);
        if (NameChanged(entry.m_Name, name))
        {
            entry.m_Name = name.GetString();
            if (list.m_Temporary)
                list.m_PendingActions.push_back({key, entry.m_Name, entry.m_Note, 2});
        }
        entry.m_CharacterID = static_cast<int64_t>(row->Id);
        entry.m_SpeciesID = std::get<8>(row->Columns);
        entry.m_Level = std::get<6>(row->Columns);
    }
}

void Database::Load(DatabaseWriteTransaction& transaction, IgnoreList& list)
{
    if (!list.m_Temporary && Join(transaction, IgnoreListTable))
        for (auto const* row : Select<0>(*IgnoreListTable, list.m_CharacterID))
            list.m_Ignored.emplace(std::get<1>(row->Columns),
                                   IgnoreList::Ignore_t{std::get<2>(row->Columns), std::get<3>(row->Columns)});

    for (auto& [key, entry] : list.m_Ignored)
    {
        auto const* row = FindByGlobalId(transaction, key);
        if (row == nullptr)
            continue;
        auto const& name = std::get<25>(row->Columns);
        if (NameChanged(entry.m_Name, name))
        {
            entry.m_Name = name.GetString();
            if (list.m_Temporary)
                list.m_PendingActions.push_back({key, entry.m_Name, entry.m_Note, 3});
        }
    }
}

void Database::AddFriend(uint64_t owner, GlobalPlayerID_t const& listed, std::string const& name, std::string const& note)
{
    AddEntry(FriendListTable, owner, listed, name, note);
}

void Database::AddIgnore(uint64_t owner, GlobalPlayerID_t const& listed, std::string const& name, std::string const& note)
{
    AddEntry(IgnoreListTable, owner, listed, name, note);
}

void Database::UpdateFriend(uint64_t owner, GlobalPlayerID_t const& listed, std::string const& name, std::string const& note)
{
    UpdateEntry(FriendListTable, owner, listed, name, note);
}

void Database::UpdateIgnore(uint64_t owner, GlobalPlayerID_t const& listed, std::string const& name, std::string const& note)
{
    UpdateEntry(IgnoreListTable, owner, listed, name, note);
}

void Database::RemoveFriend(uint64_t owner, GlobalPlayerID_t const& listed) { RemoveEntry(FriendListTable, owner, listed); }

void Database::RemoveIgnore(uint64_t owner, GlobalPlayerID_t const& listed) { RemoveEntry(IgnoreListTable, owner, listed); }

// ---- Markers, teleporters and planets of interest ----

void Database::AddMarker(SectorCoordinates_t const& sector, uint64_t object, uint64_t owner, Marker& marker)
{
    DatabaseWriteTransaction transaction;
    marker.m_ID = 0;
    if (!Join(transaction, MarkerTable))
        return;
    marker.m_ID = Insert(*MarkerTable, transaction,
                         DatabaseLayouts::Marker::RowTuple(owner, sector, object, marker.m_Position, marker.m_Name,
                                                           static_cast<uint8_t>(marker.m_Type), marker.m_BlockPosition,
                                                           marker.m_PointOfInterest, marker.m_PointOfInterestDefinition,
                                                           marker.m_FacingAngle));
}

bool Database::DeleteMarker(uint64_t owner, uint64_t markerId)
{
    DatabaseWriteTransaction transaction;
    if (!Join(transaction, MarkerTable))
        return false;
    // Only the owner's own map marker: an identifier sent by a client must not reach another
    // player's marker or a teleporter.
    auto const* row = MarkerTable->GetRow(markerId);
    if (row == nullptr || std::get<0>(row->Columns) != owner || std::get<5>(row->Columns) != 0)
        return false;
    DeleteById(*MarkerTable, transaction, markerId);
    return true;
}

void Database::SaveMarkers(uint64_t owner, MarkerCache_t const& markers)
{
    DatabaseWriteTransaction transaction;
    for (auto const& [address, byId] : markers)
        for (auto const& [id, marker] : byId)
        {
            if (!Join(transaction, MarkerTable))
                return;
            auto* row = MarkerTable->GetRow(marker.m_ID);
            if (row == nullptr || std::get<0>(row->Columns) != owner)
                continue;
            if (std::get<4>(row->Columns) != marker.m_Name)
                std::get<4>(row->Change()) = marker.m_Name;
        }
}

void Database::GetMarkersforSpaceObject(SectorCoordinates_t const& sector, uint64_t object, uint64_t owner,
                                        std::map<uint64_t, Marker>& markers)
{
    DatabaseTransaction transaction;
    if (!Join(transaction, MarkerTable))
        return;
    for (auto const* row : Select<0, 1, 2>(*MarkerTable, owner, sector, object))
    {
        auto const& columns = row->Columns;
        Marker& marker = markers[row->Id];
        marker.m_ID = row->Id;
        marker.m_Name = std::get<4>(columns);
        marker.m_Position = std::get<3>(columns);
        marker.m_Type = std::get<5>(columns);
        marker.m_BlockPosition = std::get<6>(columns);
        marker.m_PointOfInterest = std::get<7>(columns);
        marker.m_PointOfInterestDefinition = std::get<8>(columns);
        marker.m_FacingAngle = std::get<9>(columns);
    }
}

std::vector<std::pair<uint64_t, uint64_t>> Database::DeleteTeleporters(SectorCoordinates_t const& sector, uint64_t object,
                                                                       SectorCoordinates_t const& blockPosition)
{
    std::vector<std::pair<uint64_t, uint64_t>> deleted;
    DatabaseWriteTransaction transaction;
    if (!Join(transaction, MarkerTable))
        return deleted;
    for (auto const* row : Select<1, 2, 5, 6>(*MarkerTable, sector, object, uint8_t(1), blockPosition))
        deleted.emplace_back(std::get<0>(row->Columns), row->Id);
    for (auto const& [owner, id] : deleted)
        DeleteById(*MarkerTable, transaction, id);
    return deleted;
}

void Database::GetFavoritePlanets(uint64_t owner, PlanetsOfInterest_t& planets)
{
    DatabaseTransaction transaction;
    if (!Join(transaction, FavoritePlanetTable))
        return;
    for (auto const* row : Select<0>(*FavoritePlanetTable, owner))
    {
        auto const& columns = row->Columns;
        planets.emplace(TerrainAddress_t{std::get<1>(columns), std::get<2>(columns)},
                        std::make_tuple(row->Id, std::get<4>(columns), std::get<3>(columns)));
    }
}

void Database::SaveFavoritePlanets(DatabaseWriteTransaction& transaction, uint64_t owner, PlanetsOfInterest_t& planets)
{
    // An unusable table keeps the entries' row ids: they still name the stored rows for the next
    // run, and dropping them would store every planet twice.
    if (!Join(transaction, FavoritePlanetTable))
        return;
    std::set<uint64_t> kept;
    for (auto& [address, entry] : planets)
    {
        auto& [rowId, flags, name] = entry;
        auto* row = rowId == 0 ? nullptr : FavoritePlanetTable->GetRow(rowId);
        if (row != nullptr && std::get<0>(row->Columns) == owner)
        {
            kept.insert(rowId);
            if (std::get<4>(row->Columns) != flags || std::get<3>(row->Columns) != name)
            {
                auto& columns = row->Change();
                std::get<4>(columns) = flags;
                std::get<3>(columns) = name;
            }
            continue;
        }
        rowId = Insert(*FavoritePlanetTable, transaction,
                       DatabaseLayouts::FavoritePlanets::RowTuple(owner, address.x, address.z, name, flags));
        kept.insert(rowId);
    }
    // An entry the player dropped (no flag left) leaves the map; its row goes too, or the next
    // load would bring it back. The map was filled from all of the owner's rows at login.
    std::vector<uint64_t> dropped;
    for (auto const* row : Select<0>(*FavoritePlanetTable, owner))
        if (kept.count(row->Id) == 0)
            dropped.push_back(row->Id);
    for (uint64_t id : dropped)
        DeleteById(*FavoritePlanetTable, transaction, id);
}
