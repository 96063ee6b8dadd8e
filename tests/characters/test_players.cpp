// The player record, its registry over a real world database, the connection states and the
// sending to group and nearby.
#include "character_fixture.h"
#include "database/test_world_fixture.h"

#include <cstring>

#include "server/system.h"
#include "terrain/flat_terrain.h"
#include "terrain/terrain.h"

using namespace CharacterTest;

namespace
{
class PlayerRecordTest : public CharacterTestBase
{
};

// A registry test: a world database in a fresh folder and players made at the account login.
class PlayerRegistryTest : public WorldTest
{
protected:
    void TearDown() override
    {
        for (SharedPointer<Player_t> const& player : m_Made)
        {
            player->RemovePlayer();
            NetworkClass::ForgetPlayer(player.Get());
        }
        m_Made.clear();
    }

    SharedPointer<Player_t> LoggedIn()
    {
        SharedPointer<Player_t> player = NetworkClass::CreatePlayer(MakeShared(new Client_t()));
        player->m_ConnectionState = Player_t::ECS_AccountLoggedIn;
        player->m_AccountID = 1;
        m_Made.push_back(player);
        return player;
    }

    std::vector<SharedPointer<Player_t>> m_Made;
};

GlobalPlayerID_t Gid(uint64_t n)
{
    return {n, 0, 0, 0, 0, 0, 0, n};
}

std::array<unsigned long, 8> Key(uint64_t n)
{
    GlobalPlayerID_t const g = Gid(n);
    std::array<unsigned long, 8> key{};
    std::copy(g.begin(), g.end(), key.begin());
    return key;
}

// A terrain whose player list the test fills (the terrain's own subscription lands with it).
class ListedTerrain : public FlatTerrain
{
public:
    // Puts the player on the terrain and, as streaming does, near the 3 x 3 columns around the
    // column it stands in.
    void List(SharedPointer<Player_t> const& player)
    {
        {
            LOCK lock(m_PlayersMutex);
            m_Players[player->m_CharacterID] = player;
        }
        VECTOR3<double, double, double> const at = player->m_Position->m_Position;
        VECTOR2<long, long> const here = GetChunkPositionByPlayerPosition(VECTOR2<double, double>(at.x, at.z));
        for (long dx = -64; dx <= 64; dx += 64)
            for (long dz = -64; dz <= 64; dz += 64)
            {
                ChunkContainer_t& column =
                    RegisterColumn(VECTOR2<long, long>(here.x + dx, here.z + dz), player->GetInstanceID());
                column.m_NearPlayers.insert(WeakPointer<Player_t>(player));
            }
    }
};
} // namespace

// ---- The record ----

TEST_F(PlayerRecordTest, NewObjectBaseValuesAndItemSlots)
{
    SharedPointer<Player_t> fresh = MakeShared(new Player_t());
    EXPECT_FALSE(fresh->IsOnline());
    EXPECT_FALSE(fresh->IsBeingRemoved());
    EXPECT_TRUE(fresh->IsDead());
    EXPECT_EQ(fresh->GetVehicleID(), ~0ul);
    EXPECT_EQ(fresh->m_CharacterID, ~0ul);

    struct Level
    {
        int32_t level;
        uint32_t health, mana;
    };
    // 1.1 is the single-precision value: level 2 gives 1100.0000238..., truncated.
    for (Level const& row : {Level{1, 1000, 1500}, Level{2, 1100, 1650}, Level{11, 2593, 3890}})
    {
        EXPECT_EQ(Player_t::GetBaseHealth(row.level), row.health) << row.level;
        EXPECT_EQ(Player_t::GetBaseMana(row.level), row.mana) << row.level;
    }
    EXPECT_EQ(Player_t::GetBaseHealth(100000), 0xFFFFFFFFu); // saturates

    fresh->m_Inventory->m_Bags[0].m_SlotCount = 16;
    struct Slot
    {
        uint8_t bag;
        uint16_t slot;
        bool valid;
    };
    for (Slot const& row : {Slot{0, 15, true}, Slot{0, 16, false}, Slot{1, 0, false}, Slot{9, 0, false},
                            Slot{200, 119, true}, Slot{200, 120, false}, Slot{204, 0, true}, Slot{205, 0, false}})
        EXPECT_EQ(fresh->GetItemPointer(row.bag, row.slot) != nullptr, row.valid) << int(row.bag) << " " << row.slot;
}

TEST_F(PlayerRecordTest, ScenarioRecordsAreReadThroughCurrent)
{
    SharedPointer<Player_t> player = MakeShared(new Player_t());
    player->m_Level->m_Value = 7;
    player->m_Position->m_Position = {1, 2, 3};
    Player_t::Level_t& lent = player->m_Level.EngageScenario();
    lent.m_Value = 30;
    EXPECT_EQ(player->GetLevelAsCauser(nullptr), 30);
    EXPECT_EQ(player->m_Level.Main.m_Value, 7);
    EXPECT_TRUE(player->m_Level.IsScenario());
    player->m_Level.ResetToMain();
    EXPECT_EQ(player->GetLevelAsCauser(nullptr), 7);

    // Movement keeps the stored vertical component and carries the change as vertical speed.
    player->SetActualMovement({3.0f, 2.0f, 4.0f});
    EXPECT_EQ(player->GetActualMovement().y, 0.0f);
    EXPECT_EQ(player->m_Position->m_VerticalSpeed, 2.0f);
    EXPECT_EQ(player->m_Position->m_CarriedSpeed, 5.0f);
}

// ---- Connection states ----

TEST_F(PlayerRecordTest, AdmissionByStateAndAccount)
{
    SharedPointer<Client_t> gameClient = MakeShared(new Client_t());
    SharedPointer<Client_t> adminClient = MakeShared(new Client_t());
    adminClient->m_Administration = true;
    SharedPointer<Player_t> game = NetworkClass::CreatePlayer(gameClient);
    SharedPointer<Player_t> admin = NetworkClass::CreatePlayer(adminClient);
    struct Case
    {
        SharedPointer<Player_t> player;
        int32_t state, accountType;
        uint32_t type;
        bool admitted;
    };
    Case const cases[] = {
        {game, 0, 0, 0, true},     {game, 0, 0, 1, true},     {game, 0, 0, 11, true},   {game, 0, 0, 100, true},
        {game, 0, 0, 101, true},   {game, 0, 0, 2, false},    {game, 0, 2, 21, false},  {game, 1, 0, 21, true},
        {admin, 1, 0, 21, false},  {admin, 1, 2, 21, true},   {admin, 1, 4, 131, true}, {game, 1, 3, 21, false},
        {game, 3, 3, 21, true},    {game, 6, 0, 115, true},
    };
    for (Case const& c : cases)
    {
        c.player->m_ConnectionState = c.state;
        c.player->m_AccountType = c.accountType;
        EXPECT_EQ(c.player->IsValidPacketTypeForCurrentState(c.type), c.admitted)
            << "state " << c.state << " account " << c.accountType << " type " << c.type;
    }
    NetworkClass::ForgetPlayer(game.Get());
    NetworkClass::ForgetPlayer(admin.Get());
}

TEST_F(PlayerRecordTest, LoadingScreensAndPlayingPeriodsNest)
{
    TestPlayer p = MakePlayer(2001);
    SharedPointer<Player_t> const& player = p.Player;
    LOCK edit(*player->GetDefaultMutex());
    Player_t::LeaveLoadingScreen(player); // at 0: nothing
    EXPECT_EQ(player->m_LoadingScreenCount, 0u);

    Player_t::StartPlaying(player);
    Player_t::StartPlaying(player);
    EXPECT_EQ(player->m_PlayingCount, 2u);
    Player_t::EnterLoadingScreen(player, true);
    Player_t::EnterLoadingScreen(player, false);
    EXPECT_EQ(player->m_LoadingScreenCount, 2u);
    EXPECT_EQ(player->m_LoadingScreenFlag, 1); // the outermost flag
    EXPECT_EQ(player->m_PlayingCount, 1u);     // one level closed by the outermost screen
    p.TakeSent();
    Player_t::LeaveLoadingScreen(player);
    EXPECT_EQ(player->m_LoadingScreenCount, 1u);
    EXPECT_EQ(player->m_PlayingCount, 1u);
    EXPECT_TRUE(p.TakeTypes().empty()); // nothing started yet
    Player_t::EndPlaying(player);
    EXPECT_EQ(player->m_PlayingCount, 0u);
    Player_t::LeaveLoadingScreen(player);
    EXPECT_EQ(player->m_LoadingScreenCount, 0u);
    EXPECT_EQ(player->m_PlayingCount, 1u);
    EXPECT_EQ(p.TakeTypes(), std::vector<uint32_t>{43}); // the play-time event of a new period

    // A foreign character's play time never grows.
    player->m_IsForeignCharacter = 1;
    player->m_PlayTime = 5;
    player->m_PlayStartTime = GetHighPrecisionTime() - TIME::FromSeconds(30);
    Player_t::EndPlaying(player);
    EXPECT_EQ(player->m_PlayTime, 5u);
    player->m_IsForeignCharacter = 0;
    Player_t::StartPlaying(player);
    player->m_PlayStartTime = GetHighPrecisionTime() - TIME::FromSeconds(30);
    Player_t::EndPlaying(player);
    EXPECT_GE(player->m_PlayTime, 35u);
}

TEST_F(PlayerRecordTest, RemovalRoadsAndTheInstanceOfTheUsedModel)
{
    TestPlayer p = MakePlayer(2002);
    SharedPointer<Player_t> const& player = p.Player;
    player->m_ConnectionState = Player_t::ECS_Disconnected;
    player->LogoutCharacter();
    EXPECT_EQ(player->m_ConnectionState.load(), Player_t::ECS_Disconnected); // 5 stays 5
    player->m_ConnectionState = Player_t::ECS_LoggingOut;
    player->Disconnect();
    EXPECT_EQ(player->m_ConnectionState.load(), Player_t::ECS_Disconnected);

    // The logout work ends combat, the playing period and the model use, and leaves the instance.
    TestPlayer enemy = MakePlayer(2003);
    player->m_ConnectionState = Player_t::ECS_InWorld;
    CharacterBase::AddInCombatWith(player, enemy.Player);
    player->m_Position->m_InstanceID = 9;
    player->m_Position->m_Terrain = MakeShared<Terrain>(new ListedTerrain());
    player->SetInteractingWithObject({1, 2, 3, 0}, 2);
    {
        LOCK edit(*player->GetDefaultMutex());
        Player_t::StartPlaying(player);
        Player_t::LogoutCharacter(player, edit);
    }
    EXPECT_EQ(player->m_ConnectionState.load(), Player_t::ECS_LoggingOut);
    EXPECT_FALSE(player->IsInCombat());
    EXPECT_EQ(player->m_PlayingCount, 0u);
    EXPECT_EQ(player->GetInstanceID(), ~0ull);
    EXPECT_FALSE(player->IsInteractingWithObject());
    player->m_Position->m_Terrain = SharedPointer<Terrain>();
}

// ---- Phases and sending ----

TEST_F(PlayerRecordTest, GroupAndNearbyReachEveryReceiverOnce)
{
    TestPlayer self = MakePlayer(3001), nearMember = MakePlayer(3002), farMember = MakePlayer(3003),
               nearStranger = MakePlayer(3004), farStranger = MakePlayer(3005);
    SharedPointer<ListedTerrain> terrain = MakeShared(new ListedTerrain());
    SharedPointer<Party> party = MakeShared(new Party(41));
    for (TestPlayer* t : {&self, &nearMember, &farMember})
    {
        party->m_Members[t->Player->m_CharacterID].m_Player = t->Player;
        t->Player->m_Party = party;
    }
    farStranger.Player->m_Position->m_Position = {5000, 0, 5000};
    for (TestPlayer* t : {&self, &nearMember, &nearStranger, &farStranger})
    {
        t->Player->m_Position->m_Terrain = terrain;
        terrain->List(t->Player);
    }
    SharedPointer<NetworkPacket> packets[3];
    for (uint32_t i = 0; i < 3; ++i)
        packets[i] = MakeShared<NetworkPacket>(
            new NetworkPacketObjectID(NetworkPacketID(0xFFFFFFFFu, ~0ull), SharedPointer<Player_t>(), 101, i));
    for (TestPlayer* t : {&self, &nearMember, &farMember, &nearStranger, &farStranger})
        t->TakeSent();

    LOCK held(*self.Player->GetDefaultMutex()); // already locked: not taken twice, released on return
    Player_t::SendPacketsToGroupAndNearby(self.Player, packets, 3, &held, SharedPointer<Terrain>(terrain), 2);
    EXPECT_FALSE(held.IsHeld());
    std::vector<uint32_t> const three{101, 101, 101};
    for (TestPlayer* t : {&self, &nearMember, &farMember, &nearStranger})
    {
        std::vector<Sent_t> const sent = t->TakeSent();
        ASSERT_EQ(sent.size(), 3u) << t->Player->m_CharacterID;
        for (uint32_t i = 0; i < 3; ++i)
            EXPECT_EQ(LoadBig64(sent[i].Payload, 0), i); // array order
    }
    EXPECT_TRUE(farStranger.TakeSent().empty());

    // Without a terrain only the player and its party.
    LOCK again(*self.Player->GetDefaultMutex());
    again.Unlock();
    Player_t::SendPacketsToGroupAndNearby(self.Player, packets, 1, &again, SharedPointer<Terrain>(), 2);
    EXPECT_EQ(nearStranger.TakeSent().size(), 0u);
    EXPECT_EQ(farMember.TakeSent().size(), 1u);
    for (TestPlayer* t : {&self, &nearMember, &farMember})
        t->Player->m_Party = SharedPointer<Party>();
    for (TestPlayer* t : {&self, &nearMember, &nearStranger, &farStranger})
        t->Player->m_Position->m_Terrain = SharedPointer<Terrain>();
}

TEST_F(PlayerRecordTest, ChangePhaseOnlyFromAPhaseThePlayerHas)
{
    TestPlayer p = MakePlayer(3101);
    p.Player->m_QuestData->m_CurrentPhases = {3};
    size_t const before = JobManager::GetQueuedCount(QUEUE_PRIORITY_0);
    Player_t::ChangePhase(p.Player, 3, 3, 0);
    Player_t::ChangePhase(p.Player, 4, 5, 0);
    EXPECT_EQ(JobManager::GetQueuedCount(QUEUE_PRIORITY_0), before);
    EXPECT_EQ(p.Player->GetCurrentPhases(), (std::set<uint64_t>{3}));
    Player_t::ChangePhase(p.Player, 3, 8, 0);
    EXPECT_EQ(p.Player->GetCurrentPhases(), (std::set<uint64_t>{8}));
    EXPECT_GT(JobManager::GetQueuedCount(QUEUE_PRIORITY_0), before);
}

TEST_F(PlayerRecordTest, AtomicActionsOfAPlayerWithoutHomeLinkSendNothing)
{
    TestPlayer p = MakePlayer(3201);
    p.TakeSent();
    {
        AutoAtomicPlayerAction collector{SharedPointer<AtomicPlayerActionHome>(p.Player)};
        collector.Add(std::make_unique<PlayerActionAddLearnedRecipe>());
    }
    EXPECT_TRUE(p.TakeSent().empty());
    EXPECT_EQ(p.Player->AtomicPlayerActionsInFlight().load(), 0u);
    EXPECT_FALSE(Player_t::SendPacketToOtherServer(p.Player, SharedPointer<NetworkPacket>()));
}

// ---- The registry ----

TEST_F(PlayerRegistryTest, RegistrationResults)
{
    uint64_t const id = AddCharacter("Ana", Gid(1), 1, 1);
    AddCharacter("Ben", Gid(2), 1, 2);

    SharedPointer<Player_t> first = LoggedIn();
    first->m_Stats->m_Mana = 99999;
    ASSERT_EQ(Player_t::GetPlayerInfo(first, id), 54u);
    EXPECT_EQ(first->m_ConnectionState.load(), Player_t::ECS_AddingCharacter);
    EXPECT_EQ(first->m_Name->m_Text, "Ana");
    EXPECT_EQ(first->m_GlobalID, Key(1));
    EXPECT_EQ(first->m_Stats->m_MaxHealth, 1000u);
    EXPECT_EQ(first->m_Stats->m_MaxMana, 1500u);
    EXPECT_EQ(Player_t::GetPlayer(id), first);
    EXPECT_EQ(Player_t::GetPlayer(Key(1)), first);

    // Online already, by either key: 51, and the refused object holds nothing.
    SharedPointer<Player_t> second = LoggedIn();
    EXPECT_EQ(Player_t::GetPlayerInfo(second, id), 51u);
    EXPECT_EQ(second->m_CharacterID, ~0ul);
    SharedPointer<Player_t> third = LoggedIn();
    EXPECT_EQ(Player_t::GetPlayerInfo(third, Key(1)), 51u);
    second->RemovePlayer();
    third->RemovePlayer();
    EXPECT_EQ(Player_t::GetPlayer(id), first);
    EXPECT_EQ(Player_t::GetPlayer(Key(1)), first);

    // Any state but 1: 52, nothing changes.
    SharedPointer<Player_t> early = LoggedIn();
    for (int32_t state : {0, 2, 3, 4, 5, 6, 7})
    {
        early->m_ConnectionState = state;
        EXPECT_EQ(Player_t::GetPlayerInfo(early, 7777ul), 52u) << state;
    }
    EXPECT_EQ(early->m_CharacterID, ~0ul);

    // No such row: 1, unregistered.
    SharedPointer<Player_t> missing = LoggedIn();
    EXPECT_EQ(Player_t::GetPlayerInfo(missing, 7777ul), 1u);
    EXPECT_EQ(missing->m_CharacterID, ~0ul);
    EXPECT_FALSE(Player_t::GetPlayer(7777ul));

    // The old object is being removed: 57.
    for (int32_t state : {4, 5})
    {
        first->m_ConnectionState = state;
        SharedPointer<Player_t> retry = LoggedIn();
        EXPECT_EQ(Player_t::GetPlayerInfo(retry, id), 57u) << state;
    }
}

TEST_F(PlayerRegistryTest, OneTakenKeyLeavesNoLoneEntry)
{
    // Two rows share a global identifier: the second character's own key is free, its
    // global one is taken.
    uint64_t const a = AddCharacter("Ana", Gid(5));
    uint64_t const b = AddCharacter("Ben", Gid(5));
    SharedPointer<Player_t> first = LoggedIn();
    ASSERT_EQ(Player_t::GetPlayerInfo(first, a), 54u);
    SharedPointer<Player_t> second = LoggedIn();
    EXPECT_EQ(Player_t::GetPlayerInfo(second, b), 51u);
    EXPECT_EQ(second->m_CharacterID, ~0ul);
    EXPECT_FALSE(Player_t::GetPlayer(b)); // not findable under the key that was free
    EXPECT_EQ(Player_t::GetPlayer(Key(5)), first);
    // The character can come online once the other one has gone.
    first->RemovePlayer();
    SharedPointer<Player_t> again = LoggedIn();
    EXPECT_EQ(Player_t::GetPlayerInfo(again, b), 54u);
}

TEST_F(PlayerRegistryTest, InformationAboutOnlineStoredAndUnknownCharacters)
{
    uint64_t const id = AddCharacter("Ana", Gid(1), 1, 4);
    SharedPointer<Player_t> player = LoggedIn();
    ASSERT_EQ(Player_t::GetPlayerInfo(player, id), 54u);
    // Registered, not yet in the world: the "not in the world" event.
    EXPECT_EQ(Player_t::GetPlayerInfo(id, true).m_Info->GetType(), 43u);
    player->m_ConnectionState = Player_t::ECS_InWorld;
    Player_t::PlayerInfo_t const online = Player_t::GetPlayerInfo(id, true);
    EXPECT_EQ(online.m_Info->GetType(), 30u);
    EXPECT_EQ(online.m_Packets.front(), online.m_Info);
    player->RemovePlayer();
    EXPECT_EQ(Player_t::GetPlayerInfo(id, false).m_Info->GetType(), 30u); // stored
    EXPECT_EQ(Player_t::GetPlayerInfo(999ul, false).m_Info->GetType(), 43u); // neither
}

TEST_F(PlayerRegistryTest, ServerQueryCarriesOnlineBitAndAccount)
{
    AccountLookup_t const account =
        Database::GetAccount("alice", {}, "s", {}, "s", true, false, {Database::ACCOUNT_RANK_MASK, 4});
    ASSERT_EQ(account.Result, 0u);
    uint64_t const id = AddCharacter("Ana", Gid(3), account.AccountID);
    AddCharacter("Ann", Gid(4), account.AccountID);
    SharedPointer<Player_t> player = LoggedIn();
    ASSERT_EQ(Player_t::GetPlayerInfo(player, id), 54u);

    auto query = [](std::string const& name, std::array<unsigned long, 8> const& key) {
        std::vector<uint8_t> datagram{8, static_cast<uint8_t>(name.size())};
        datagram.insert(datagram.end(), name.begin(), name.end());
        for (unsigned long word : key)
            for (int b = 7; b >= 0; --b)
                datagram.push_back(static_cast<uint8_t>(word >> (b * 8)));
        datagram.insert(datagram.end(), System::ServerPoolPublicID.begin(), System::ServerPoolPublicID.end());
        std::vector<uint8_t> answer;
        NetworkClass::HandleUDPReceived(datagram.data(), datagram.size(), false, [&](void const* data, unsigned long n) {
            answer.assign(static_cast<uint8_t const*>(data), static_cast<uint8_t const*>(data) + n);
        });
        return answer;
    };
    std::string const server = Settings::GetServerName();
    auto flagsAndCount = [&](std::vector<uint8_t> const& answer) {
        size_t const payload = answer.size() - (29 + server.size());
        uint8_t const* p = answer.data() + payload + server.size();
        return std::make_pair(static_cast<uint16_t>(p[2] << 8 | p[3]), p[20]);
    };
    auto const online = flagsAndCount(query("alice", Key(3)));
    EXPECT_EQ(online.first & 0x8000, 0x8000);
    EXPECT_EQ(online.first & 0x0008, 0);
    EXPECT_EQ(online.first & 0x0001, 1); // a game-master rank
    EXPECT_EQ(online.second, 2);
    auto const offline = flagsAndCount(query("nobody", Key(4)));
    EXPECT_EQ(offline.first & 0x8009, 0);
    EXPECT_EQ(offline.second, 0);
}
