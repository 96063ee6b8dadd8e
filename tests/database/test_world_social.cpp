// The world database: parties, friend and ignore lists, markers, teleporters, planets of interest.
#include "test_world_fixture.h"

#include "characters/friendlist.h"
#include "characters/markers.h"
#include "characters/party.h"

namespace
{
GlobalPlayerID_t SocialGid(uint64_t n) { return {n, 0, 0, 0, 0, 0, 0, n}; }
}  // namespace

class WorldSocial : public WorldTest
{
};

// ---- Parties ----

TEST_F(WorldSocial, PartiesAreCreatedLoadedWithTheirMembersAndDissolved)
{
    uint64_t const first = Database::AddParty(1);
    uint64_t const second = Database::AddParty(1);
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 2u);
    uint64_t const a = AddCharacter("A", SocialGid(1), 1, 1, 7, first, 0);
    uint64_t const b = AddCharacter("B", SocialGid(2), 1, 1, 7, first, 2);
    uint64_t const outsider = AddCharacter("C", SocialGid(3), 1, 1, 7, second, 1);

    Party changed(first);
    changed.m_LootMethod = Party::LOOT_FREE_FOR_ALL;
    changed.m_LootQuality = Item::QUALITY_EPIC;
    Database::UpdateParty(&changed);
    Party gone(77);
    Database::UpdateParty(&gone);  // no row: nothing is created
    Reopen();
    EXPECT_EQ(PartyTable->Rows.size(), 2u);

    auto party = MakeShared(new Party(first));
    {
        DatabaseWriteTransaction t;
        ASSERT_TRUE(Database::LoadParty(t, party));
        EXPECT_FALSE(Database::LoadParty(t, MakeShared(new Party(77))));
    }
    EXPECT_EQ(party->m_LootMethod, Party::LOOT_FREE_FOR_ALL);
    EXPECT_EQ(party->m_LootQuality, 4u);
    ASSERT_EQ(party->m_Members.size(), 2u);
    EXPECT_EQ(party->m_Members.at(a).m_Desc.m_Rank, Party::RANK_MEMBER);  // rank 0 loads as 1
    EXPECT_EQ(party->m_Members.at(b).m_Desc.m_Rank, Party::RANK_LEADER);

    Database::RemovePlayerFromParty(b);
    Database::RemovePlayerFromParty(999);
    {
        DatabaseWriteTransaction t;
        Database::DeleteParty(t, first);
    }
    Reopen();
    EXPECT_EQ(std::get<19>(PlayersTable->GetRow(a)->Columns), Database::NONE);
    EXPECT_EQ(std::get<20>(PlayersTable->GetRow(a)->Columns), 0);  // the rank stays
    EXPECT_EQ(std::get<19>(PlayersTable->GetRow(b)->Columns), Database::NONE);
    EXPECT_EQ(std::get<20>(PlayersTable->GetRow(b)->Columns), 2);
    EXPECT_EQ(std::get<19>(PlayersTable->GetRow(outsider)->Columns), second);
    EXPECT_EQ(PartyTable->GetRow(first), nullptr);
    EXPECT_NE(PartyTable->GetRow(second), nullptr);
    EXPECT_EQ(Database::AddParty(1), 3u);  // identifiers are not reused
}

// ---- Friend and ignore lists ----

TEST_F(WorldSocial, FriendEntriesAreWrittenThroughOnePerPair)
{
    Database::AddFriend(1, SocialGid(5), "Five", "");
    Database::AddFriend(1, SocialGid(5), "Changed", "note");  // exists: nothing changes
    Database::AddFriend(1, SocialGid(6), "Six", "");
    Database::AddFriend(2, SocialGid(5), "Five", "theirs");
    Database::UpdateFriend(1, SocialGid(5), "Five", "best");
    Database::UpdateFriend(1, SocialGid(9), "Nine", "x");  // missing pair: no row
    Database::AddIgnore(1, SocialGid(5), "Five", "");      // its own table
    Database::RemoveFriend(1, SocialGid(6));
    Database::RemoveFriend(1, SocialGid(8));
    Reopen();

    std::map<std::pair<uint64_t, uint64_t>, std::pair<std::string, std::string>> friends;
    for (auto const& [id, row] : FriendListTable->Rows)
        friends[{std::get<0>(row.Columns), std::get<1>(row.Columns)[0]}] = {std::get<2>(row.Columns), std::get<3>(row.Columns)};
    using Entry = std::pair<std::string, std::string>;
    EXPECT_EQ(friends, (std::map<std::pair<uint64_t, uint64_t>, Entry>{{{1, 5}, {"Five", "best"}}, {{2, 5}, {"Five", "theirs"}}}));
    EXPECT_EQ(IgnoreListTable->Rows.size(), 1u);
    Database::RemoveIgnore(1, SocialGid(5));
    EXPECT_TRUE(IgnoreListTable->Rows.empty());
}

TEST_F(WorldSocial, FriendListLoadResolvesNamesAndCharacters)
{
    uint64_t const renamed = AddCharacter("NewName", SocialGid(5), 1, 30, 4);
    uint64_t const cased = AddCharacter("MiXed", SocialGid(6), 1, 2, 5);
    Database::AddFriend(1, SocialGid(5), "OldName", "n5");
    Database::AddFriend(1, SocialGid(6), "mixed", "n6");
    Database::AddFriend(1, SocialGid(7), "Gone", "n7");

    FriendList list(1, false);
    Database::Load(list);
    ASSERT_EQ(list.m_Friends.size(), 3u);
    auto const& five = list.m_Friends.at(SocialGid(5));
    EXPECT_EQ(five.m_Name, "NewName");
    EXPECT_EQ(five.m_Note, "n5");
    EXPECT_EQ(five.m_CharacterID, int64_t(renamed));
    EXPECT_EQ(five.m_Level, 30);
    EXPECT_EQ(five.m_SpeciesID, 4u);
    EXPECT_EQ(list.m_Friends.at(SocialGid(6)).m_Name, "mixed");  // a change of case is no change
    EXPECT_EQ(list.m_Friends.at(SocialGid(6)).m_CharacterID, int64_t(cased));
    EXPECT_EQ(list.m_Friends.at(SocialGid(7)).m_CharacterID, -1);
    EXPECT_EQ(list.m_Friends.at(SocialGid(7)).m_Name, "Gone");
    EXPECT_TRUE(list.m_PendingActions.empty());
    // The load changes no row: the old name stays stored until the entry is next updated.
    for (auto const& [id, row] : FriendListTable->Rows)
    {
        if (std::get<1>(row.Columns) == SocialGid(5))
        {
            EXPECT_EQ(std::get<2>(row.Columns), "OldName");
        }
    }

    FriendList empty(2, false);
    Database::Load(empty);
    EXPECT_TRUE(empty.m_Friends.empty());
}

TEST_F(WorldSocial, TemporaryPlayersListsComeFromTheirRecordAndCorrectionsGoHome)
{
    AddCharacter("Current", SocialGid(5));
    Database::AddFriend(1, SocialGid(9), "Stored", "");  // not read for a temporary player

    FriendList list(1, true);
    list.m_TransferredFriends[SocialGid(5)] = FriendList::Friend_t{"Former", "note", -1, 0, 0};
    list.m_TransferredFriends[SocialGid(6)] = FriendList::Friend_t{"Unknown", "", -1, 0, 0};
    Database::Load(list);
    EXPECT_TRUE(list.m_TransferredFriends.empty());
    ASSERT_EQ(list.m_Friends.size(), 2u);
    EXPECT_EQ(list.m_Friends.count(SocialGid(9)), 0u);
    ASSERT_EQ(list.m_PendingActions.size(), 1u);
    EXPECT_EQ(list.m_PendingActions[0].m_Kind, 2);
    EXPECT_EQ(list.m_PendingActions[0].m_Name, "Current");
    EXPECT_EQ(list.m_PendingActions[0].m_Note, "note");
    EXPECT_EQ(list.m_PendingActions[0].m_GlobalID, SocialGid(5));

    IgnoreList ignored(1, true);
    ignored.m_Ignored[SocialGid(5)] = IgnoreList::Ignore_t{"Former", ""};
    {
        DatabaseWriteTransaction t;
        ignored.Load(t);
    }
    EXPECT_EQ(ignored.m_Ignored.at(SocialGid(5)).m_Name, "Current");
    ASSERT_EQ(ignored.m_PendingActions.size(), 1u);
    EXPECT_EQ(ignored.m_PendingActions[0].m_Kind, 3);

    Database::AddIgnore(3, SocialGid(5), "Old", "why");
    IgnoreList own(3, false);
    {
        DatabaseWriteTransaction t;
        own.Load(t);
    }
    EXPECT_EQ(own.m_Ignored.at(SocialGid(5)).m_Name, "Current");
    EXPECT_EQ(own.m_Ignored.at(SocialGid(5)).m_Note, "why");
    EXPECT_TRUE(own.m_PendingActions.empty());
}

// ---- Markers and teleporters ----

TEST_F(WorldSocial, MarkersBelongToTheirOwner)
{
    SectorCoordinates_t const sector(1, 2, -3);
    Marker mine;
    mine.m_Name = "Home";
    mine.m_Position = {1.5, 2.5, 3.5};
    Database::AddMarker(sector, 4, 10, mine);
    EXPECT_EQ(mine.m_ID, 1u);
    Marker theirs = mine;
    Database::AddMarker(sector, 4, 11, theirs);
    EXPECT_EQ(theirs.m_ID, 2u);

    // Another player's marker can be neither renamed nor deleted through one's own identifiers.
    MarkerCache_t cache;
    Marker renamed = theirs;
    renamed.m_Name = "Stolen";
    cache[TerrainAddress_t{sector, 4}][theirs.m_ID] = renamed;
    Database::SaveMarkers(10, cache);
    EXPECT_FALSE(Database::DeleteMarker(10, theirs.m_ID));
    cache.clear();
    renamed = mine;
    renamed.m_Name = "Base";
    cache[TerrainAddress_t{sector, 4}][mine.m_ID] = renamed;
    Database::SaveMarkers(10, cache);
    Reopen();

    std::map<uint64_t, Marker> loaded;
    Database::GetMarkersforSpaceObject(sector, 4, 11, loaded);
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded.at(theirs.m_ID).m_Name, "Home");
    loaded.clear();
    Database::GetMarkersforSpaceObject(sector, 4, 10, loaded);
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded.at(mine.m_ID).m_Name, "Base");
    EXPECT_EQ(loaded.at(mine.m_ID).m_Position, mine.m_Position);

    EXPECT_TRUE(Database::DeleteMarker(10, mine.m_ID));
    EXPECT_FALSE(Database::DeleteMarker(10, mine.m_ID));
    Marker next;
    Database::AddMarker(sector, 4, 10, next);
    EXPECT_EQ(next.m_ID, 3u);  // identifiers are not reused
}

TEST_F(WorldSocial, TeleportersGoTogetherWhenTheirModelDisappears)
{
    SectorCoordinates_t const sector(0, 0, 1);
    SectorCoordinates_t const block(100, 20, -30);
    Marker teleporter;
    teleporter.m_Type = 1;
    teleporter.m_BlockPosition = block;
    teleporter.m_PointOfInterest = 55;
    teleporter.m_PointOfInterestDefinition = 66;
    teleporter.m_FacingAngle = 1.25f;
    Marker first = teleporter, second = teleporter;
    Database::AddMarker(sector, 2, 10, first);
    Database::AddMarker(sector, 2, 11, second);
    Marker map;  // a map marker with the same block position is never a teleporter
    map.m_BlockPosition = block;
    Database::AddMarker(sector, 2, 10, map);

    EXPECT_FALSE(Database::DeleteMarker(10, first.m_ID));  // the owner's delete takes only map markers
    EXPECT_TRUE(Database::DeleteTeleporters(sector, 2, SectorCoordinates_t(1, 1, 1)).empty());
    auto const deleted = Database::DeleteTeleporters(sector, 2, block);
    EXPECT_EQ(deleted, (std::vector<std::pair<uint64_t, uint64_t>>{{10, first.m_ID}, {11, second.m_ID}}));
    std::map<uint64_t, Marker> left;
    Database::GetMarkersforSpaceObject(sector, 2, 10, left);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left.begin()->first, map.m_ID);
}

// ---- Planets of interest ----

TEST_F(WorldSocial, PlanetsOfInterestSaveAndRemovedEntriesStayRemoved)
{
    TerrainAddress_t const home{SectorCoordinates_t(1, 1, 1), 3};
    TerrainAddress_t const visited{SectorCoordinates_t(-1, 0, 0), 8};
    PlanetsOfInterest_t planets;
    planets[home] = {0, 2, "Home"};
    planets[visited] = {0, 4, ""};
    {
        DatabaseWriteTransaction t;
        Database::SaveFavoritePlanets(t, 10, planets);
    }
    EXPECT_NE(std::get<0>(planets[home]), 0u);
    EXPECT_EQ(std::get<2>(planets[home]), "Home");
    PlanetsOfInterest_t other;
    other[home] = {0, 4, ""};
    {
        DatabaseWriteTransaction t;
        Database::SaveFavoritePlanets(t, 11, other);
    }
    Reopen();

    PlanetsOfInterest_t loaded;
    Database::GetFavoritePlanets(10, loaded);
    EXPECT_EQ(loaded, planets);

    // No longer a favourite, only visited; the other entry lost its last flag and was erased.
    std::get<1>(loaded[home]) = 4;
    std::get<2>(loaded[home]).clear();
    loaded.erase(visited);
    {
        DatabaseWriteTransaction t;
        Database::SaveFavoritePlanets(t, 10, loaded);
    }
    Reopen();
    PlanetsOfInterest_t again;
    Database::GetFavoritePlanets(10, again);
    EXPECT_EQ(again, loaded);
    PlanetsOfInterest_t theirs;
    Database::GetFavoritePlanets(11, theirs);
    EXPECT_EQ(theirs.size(), 1u);
}
