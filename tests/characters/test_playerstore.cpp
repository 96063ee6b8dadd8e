// The character data record (both reading passes, every stored version, damaged records), and
// the store of players: creation, the character list, loading, saving, the save rhythm and play
// time, over a real world database.
#include "character_fixture.h"
#include "database/database_world_detail.h"
#include "database/test_world_fixture.h"

#include <random>

#include "content/species.h"
#include "server/tickevents.h"

using namespace CharacterTest;

namespace
{
using Blob = std::vector<uint8_t>;
constexpr int64_t Second = TIME::TicksPerSecond;

// A character data record written field by field.
class Record
{
public:
    template <typename T>
    Record& operator()(T const& value)
    {
        Network::Append(m_Out, value);
        return *this;
    }
    Blob Bytes() const { return m_Out.m_Data; }

private:
    Network::DynamicBuffer_t m_Out;
};

// One group of one unknown buff (a state of three bytes from version 4 on), one charge of
// 5 s, breath 45, one remembered server and three settings bytes, as far as version v has them.
Blob StoredRecord(uint32_t v)
{
    Record r;
    r(v)(uint64_t(1))(uint8_t(1))(uint64_t(99));
    if (v >= 4)
        r(uint64_t(1))(uint64_t(777))(uint64_t(3))(uint8_t(1))(uint8_t(2))(uint8_t(3));
    else
        r(uint64_t(0));
    r(uint64_t(1))(uint64_t(42))(int64_t(5 * Second));
    if (v >= 2)
        r(uint8_t(2));
    if (v >= 6)
        r(uint32_t(1500));
    if (v >= 3)
        r(uint32_t(45));
    if (v >= 5)
        r(uint32_t(1))(uint64_t(7))(std::string("host"))(uint16_t(9000));
    if (v >= 7)
        r(Blob{1, 2, 3});
    return r.Bytes();
}

SharedPointer<Player_t> FreshPlayer(uint64_t id, Blob const& blob)
{
    SharedPointer<Player_t> player = NetworkClass::CreatePlayer(MakeShared(new Client_t()));
    player->m_CharacterID = id;
    player->m_Stats->m_Breath = 60;
    player->m_ClientSettings = {9};
    player->m_DatabaseBlob = blob;
    return player;
}

void Forget(SharedPointer<Player_t> const& player)
{
    LOCK lock(*player->GetDefaultMutex());
    player->Destruct(player->GetBuffs());
    player->GetBuffs().clear();
    NetworkClass::ForgetPlayer(player.Get());
    player->RemovePlayer();
}

class CharacterDataTest : public CharacterTestBase
{
protected:
    void TearDown() override
    {
        for (SharedPointer<Player_t> const& player : m_Players)
            Forget(player);
        m_Players.clear();
        CharacterTestBase::TearDown();
    }
    SharedPointer<Player_t> Make(uint64_t id, Blob const& blob)
    {
        m_Players.push_back(FreshPlayer(id, blob));
        return m_Players.back();
    }
    // A definition kept over logout, registered.
    SharedPointer<Buff> Kept(unsigned long id)
    {
        SharedPointer<Buff> buff = MakeBuff(id, Buff::EBuffType_Default, 600000, 1);
        buff->m_PersistsOnLogout = true;
        Buff::Register(buff);
        return buff;
    }
    std::vector<SharedPointer<Player_t>> m_Players;
};

TEST_F(CharacterDataTest, EveryStoredVersionReadsItsFieldsAndDefaults)
{
    struct Case
    {
        uint32_t Version;
        bool FirstPassReads;
        uint32_t Breath;
        uint8_t Kind;
        uint32_t DurationMs;
        std::size_t Servers;
        Blob Settings;
    };
    Case const cases[] = {
        {1, false, 60, 1, 0, 0, {9}},    {2, false, 60, 2, 0, 0, {9}},       {3, false, 45, 2, 0, 0, {9}},
        {4, false, 45, 2, 0, 0, {9}},    {5, true, 45, 2, 0, 1, {9}},        {6, true, 45, 2, 1500, 1, {9}},
        {7, true, 45, 2, 1500, 1, {1, 2, 3}}, {8, true, 45, 2, 1500, 1, {1, 2, 3}},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.Version);
        Blob const record = StoredRecord(c.Version);
        Player_t::LoadedBuffs_t buffs;

        SharedPointer<Player_t> first = Make(10, record);
        Player_t::DeserializeDataFromDatabase(first, false, buffs);
        EXPECT_EQ(first->m_DatabaseBlob, record);
        EXPECT_TRUE(first->m_Cooldowns.empty());
        EXPECT_EQ(first->m_Stats->m_Breath, c.FirstPassReads ? c.Breath : 60u);
        EXPECT_EQ(first->m_RememberedServers.size(), c.FirstPassReads ? c.Servers : 0u);
        EXPECT_EQ(first->m_ClientSettings, c.FirstPassReads ? c.Settings : Blob{9});

        SharedPointer<Player_t> second = Make(11, record);
        TIME const before = GetHighPrecisionTime();
        Player_t::DeserializeDataFromDatabase(second, true, buffs);
        EXPECT_TRUE(second->m_DatabaseBlob.empty());
        EXPECT_TRUE(buffs.empty());
        EXPECT_EQ(second->m_Stats->m_Breath, c.Breath);
        EXPECT_EQ(second->m_RememberedServers.size(), c.Servers);
        EXPECT_EQ(second->m_ClientSettings, c.Settings);
        auto const found = second->m_Cooldowns.find({static_cast<Entity::ECooldownType>(c.Kind), 42ul});
        ASSERT_NE(found, second->m_Cooldowns.end());
        ASSERT_EQ(found->second.m_Charges.size(), 1u);
        EXPECT_EQ(found->second.m_Charges[0].m_DurationMs, c.DurationMs);
        EXPECT_GE(found->second.m_Charges[0].m_End, before + TIME(5 * Second));
    }
}

TEST_F(CharacterDataTest, VersionEightGoldenBytes)
{
    SharedPointer<Player_t> player = Make(10, {});
    player->m_Stats->m_Breath = 45;
    player->m_RememberedServers[7] = {"host", 9000};
    player->m_ClientSettings = {1, 2, 3};
    Blob const expected = {0, 0, 0, 8,                                  // version
                           0, 0, 0, 0, 0, 0, 0, 0,                      // buff groups
                           0, 0, 0, 0, 0, 0, 0, 0,                      // charges
                           0, 0, 0, 45,                                 // breath
                           0, 0, 0, 1,                                  // servers
                           0, 0, 0, 0, 0, 0, 0, 7, 'h', 'o', 's', 't', 0, 0x23, 0x28,
                           0, 0, 0, 0, 0, 0, 0, 3, 1, 2, 3};            // settings
    EXPECT_EQ(Database::CreateDataForPlayer(*player, false), expected);
}

TEST_F(CharacterDataTest, SavedBuffsComeBackUnderTheirCausers)
{
    SharedPointer<Buff> kept = Kept(500);
    SharedPointer<Buff> dropped = MakeBuff(501);  // not kept over logout
    Buff::Register(dropped);
    SharedPointer<Player_t> saved = Make(7, {});
    TIME const now = GetHighPrecisionTime();
    {
        LOCK lock(*saved->GetDefaultMutex());
        BuffCauserID_t const self{EBuffCauser_Player, 7};
        Entity::AddBuff(saved, self, Buff::CreateBuff(saved, saved, kept, now, 0.0, 1.0, 0, NO_QUEST_ID, 1));
        Entity::AddBuff(saved, self, Buff::CreateBuff(saved, saved, dropped, now, 0.0, 1.0, 0, NO_QUEST_ID, 1));
        saved->m_Cooldowns[{Entity::ECooldownType_Ability, 42}].m_Charges = {{now + TIME(60 * Second), 60000},
                                                                           {now - TIME(Second), 1000}};
    }
    Blob const record = Database::CreateDataForPlayer(*saved, false);
    uint32_t version = 0;
    uint64_t sectionEnd = 0;
    ASSERT_TRUE(Player_t::FindCharacterDataSection(record, version, sectionEnd));
    EXPECT_EQ(version, 8u);

    auto load = [&](Blob const& bytes, uint64_t id) {
        SharedPointer<Player_t> player = Make(id, bytes);
        Player_t::LoadedBuffs_t buffs;
        LOCK lock(*player->GetDefaultMutex());
        Player_t::DeserializeDataFromDatabase(player, true, buffs);
        return std::make_pair(player, buffs);
    };
    auto [same, buffs] = load(record, 7);
    ASSERT_EQ(buffs.size(), 1u);
    EXPECT_EQ(buffs[0].first, (BuffCauserID_t{EBuffCauser_Player, 7}));
    EXPECT_TRUE(same->GetBuff(buffs[0].first, 500));
    // Only the charge still running was kept.
    auto const key = std::make_pair(Entity::ECooldownType_Ability, 42ul);
    EXPECT_EQ(same->m_Cooldowns[key].m_Charges.size(), 1u);

    // Causer kind 254 is the character itself, under its own identifier.
    Blob selfCaused = record;
    selfCaused[12] = 254;
    auto [renamed, renamedBuffs] = load(selfCaused, 12);
    ASSERT_EQ(renamedBuffs.size(), 1u);
    EXPECT_EQ(renamedBuffs[0].first, (BuffCauserID_t{EBuffCauser_Player, 12}));

    // Kind 253 is a causer number: the last number given out is raised to it, never lowered.
    Blob numbered = record;
    numbered[12] = 253;
    std::fill(numbered.begin() + 13, numbered.begin() + 21, 0);
    numbered[20] = 40;
    for (auto [last, expected] : {std::pair<uint64_t, uint64_t>{25, 40}, {50, 50}})
    {
        SharedPointer<Player_t> player = Make(13, numbered);
        player->m_LastCauserNumber = last;
        Player_t::LoadedBuffs_t ignored;
        LOCK lock(*player->GetDefaultMutex());
        Player_t::DeserializeDataFromDatabase(player, true, ignored);
        EXPECT_EQ(player->m_LastCauserNumber, expected);
    }
}

TEST_F(CharacterDataTest, ABuffReadsOnlyItsOwnStateAndTheRecordGoesOnAfterIt)
{
    SharedPointer<Buff> kept = Kept(500);
    SharedPointer<Player_t> saved = Make(7, {});
    saved->m_Stats->m_Breath = 33;
    {
        LOCK lock(*saved->GetDefaultMutex());
        Entity::AddBuff(saved, {EBuffCauser_Player, 7},
                        Buff::CreateBuff(saved, saved, kept, GetHighPrecisionTime(), 0.0, 1.0, 0, NO_QUEST_ID, 1));
    }
    Blob record = Database::CreateDataForPlayer(*saved, false);
    // Offsets: version 4, groups 8, kind 1, causer 8, count 8, key 8, then the length.
    std::size_t const lengthAt = 4 + 8 + 1 + 8 + 8 + 8;
    uint64_t const length = LoadBig64(record, lengthAt);
    // Three more bytes of state than the buff reads: the reader goes on at start + length.
    record[lengthAt + 7] = static_cast<uint8_t>(length + 3);
    record.insert(record.begin() + static_cast<std::ptrdiff_t>(lengthAt + 8 + length), {0xEE, 0xEE, 0xEE});
    SharedPointer<Player_t> loaded = Make(7, record);
    Player_t::LoadedBuffs_t buffs;
    LOCK lock(*loaded->GetDefaultMutex());
    Player_t::DeserializeDataFromDatabase(loaded, true, buffs);
    EXPECT_EQ(buffs.size(), 1u);
    EXPECT_EQ(loaded->m_Stats->m_Breath, 33u);
}

TEST_F(CharacterDataTest, CountsBeyondTheBytesLeftStopTheReading)
{
    struct Case
    {
        char const* Name;
        Blob Bytes;
    };
    Case const cases[] = {
        {"groups", Record()(uint32_t(8))(uint64_t(1) << 62).Bytes()},
        {"buffs", Record()(uint32_t(8))(uint64_t(1))(uint8_t(1))(uint64_t(1))(uint64_t(1) << 60).Bytes()},
        {"state length", Record()(uint32_t(8))(uint64_t(1))(uint8_t(1))(uint64_t(1))(uint64_t(1))(uint64_t(500))(~0ull).Bytes()},
        {"charges", Record()(uint32_t(8))(uint64_t(0))(uint64_t(1) << 40)(uint64_t(1))(int64_t(1)).Bytes()},
        {"servers", Record()(uint32_t(8))(uint64_t(0))(uint64_t(0))(uint32_t(45))(~0u).Bytes()},
        {"settings", Record()(uint32_t(8))(uint64_t(0))(uint64_t(0))(uint32_t(45))(uint32_t(0))(~0ull)(uint8_t(1)).Bytes()},
    };
    Kept(500);
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.Name);
        SharedPointer<Player_t> player = Make(7, c.Bytes);
        Player_t::LoadedBuffs_t buffs;
        LOCK lock(*player->GetDefaultMutex());
        Player_t::DeserializeDataFromDatabase(player, true, buffs);
        EXPECT_TRUE(buffs.empty());
        EXPECT_TRUE(player->m_Cooldowns.empty());
        EXPECT_TRUE(player->m_RememberedServers.empty());
        EXPECT_EQ(player->m_ClientSettings, Blob{9});
        EXPECT_TRUE(player->m_DatabaseBlob.empty());
    }
    // Settings of exactly 65,536 bytes are kept, one more are dropped.
    for (std::size_t size : {std::size_t(65536), std::size_t(65537)})
    {
        SharedPointer<Player_t> player =
            Make(7, Record()(uint32_t(8))(uint64_t(0))(uint64_t(0))(uint32_t(45))(uint32_t(0))(Blob(size, 7)).Bytes());
        Player_t::LoadedBuffs_t buffs;
        Player_t::DeserializeDataFromDatabase(player, false, buffs);
        EXPECT_EQ(player->m_ClientSettings.size(), size == 65536 ? size : 0u);
    }
}

TEST_F(CharacterDataTest, RandomAndDamagedRecordsNeverBreakTheReader)
{
    Kept(500);
    Kept(501);
    SharedPointer<Player_t> saved = Make(7, {});
    {
        LOCK lock(*saved->GetDefaultMutex());
        TIME const now = GetHighPrecisionTime();
        for (unsigned long id : {500ul, 501ul})
            Entity::AddBuff(saved, {EBuffCauser_Player, 7},
                            Buff::CreateBuff(saved, saved, Buff::GetBuff(id), now, 0.0, 1.0, 0, NO_QUEST_ID, 1));
        saved->m_Cooldowns[{Entity::ECooldownType_Item, 9}].m_Charges = {{now + TIME(Second), 1000}};
        saved->m_RememberedServers[3] = {"a", 1};
    }
    Blob const valid = Database::CreateDataForPlayer(*saved, false);

    std::mt19937_64 random(2312);
    for (int round = 0; round < 3000; ++round)
    {
        Blob bytes;
        if (round % 2 == 0)
        {
            bytes.resize(random() % 160);
            for (uint8_t& b : bytes)
                b = static_cast<uint8_t>(random());
            if (bytes.size() >= 4)
            {
                bytes[0] = bytes[1] = bytes[2] = 0;
                bytes[3] = static_cast<uint8_t>(random() % 10);
            }
        }
        else
        {
            bytes = valid;
            for (int flips = 1 + static_cast<int>(random() % 4); flips > 0; --flips)
                bytes[random() % bytes.size()] = static_cast<uint8_t>(random());
            bytes.resize(random() % (bytes.size() + 1));
        }
        uint32_t version = 0;
        uint64_t end = 0;
        if (Player_t::FindCharacterDataSection(bytes, version, end))
        {
            EXPECT_LE(end, bytes.size());
        }
        SharedPointer<Player_t> player = Make(7, bytes);
        Player_t::LoadedBuffs_t buffs;
        LOCK lock(*player->GetDefaultMutex());
        Player_t::DeserializeDataFromDatabase(player, false, buffs);
        Player_t::DeserializeDataFromDatabase(player, true, buffs);
        EXPECT_TRUE(player->m_DatabaseBlob.empty());
        EXPECT_LE(player->m_ClientSettings.size(), 65536u);
        lock.Unlock();
        Forget(player);
        m_Players.pop_back();
    }
}

TEST_F(CharacterDataTest, StartItemsFillTheNewEntryAndTheFileIsFiltered)
{
    std::vector<Player_t::StartItem_t> const saved = Player_t::StartItems;
    Player_t::StartItems = {{11, 1, 0, 0, 6}, {12, 1, 0, 2, 6}, {13, 1, 0, 5, 6}, {14, 1, 0, 0, 6}, {15, 1, 0, 1, 0}};
    std::array<uint64_t, 6> equipment{};
    Player_t::InitializeCreatedCharacter(equipment);
    EXPECT_EQ(equipment, (std::array<uint64_t, 6>{14, 0, 12, 0, 0, 0}));
    Player_t::StartItems = saved;
}

TEST_F(CharacterDataTest, PlayTimeOfTheAccountAddsUp)
{
    SharedPointer<Player_t> player = Make(7, {});
    player->m_AccountPlayTimes = {{5, 300}, {6, 200}, {7, 90}};
    player->m_PlayTime = 100;
    player->m_PlayingCount = 1;
    player->m_PlayStartTime = GetHighPrecisionTime() - TIME(30 * Second + Second / 2);
    EXPECT_EQ(player->GetTotalPlayTime(), 630u);

    player->UpdatePlayTime();
    EXPECT_EQ(player->m_PlayTime, 130u);
    EXPECT_EQ(player->m_AccountPlayTimes[7], 130u);
    // Not playing: stored again, the period only moves.
    player->m_PlayingCount = 0;
    player->UpdatePlayTime();
    EXPECT_EQ(player->m_PlayTime, 130u);
    // A character of another account counts no time.
    player->m_IsForeignCharacter = 1;
    player->m_PlayingCount = 1;
    player->m_PlayStartTime = GetHighPrecisionTime() - TIME(40 * Second);
    EXPECT_EQ(player->GetPlayTime(), 130u);
    player->UpdatePlayTime();
    EXPECT_EQ(player->m_PlayTime, 130u);
}

// ---- The store over a world database ----

class PlayerStoreTest : public WorldTest
{
protected:
    void TearDown() override
    {
        for (SharedPointer<Player_t> const& player : m_Made)
            Forget(player);
        m_Made.clear();
        Player_t::StartItems = m_StartItems;
    }
    void SetUp() override
    {
        WorldTest::SetUp();
        m_StartItems = Player_t::StartItems;
        Player_t::StartItems = {{5101, 1, 0, 1, 6}, {3001, 5, 0, 0, 0}};
    }

    SharedPointer<Player_t> LoggedIn(uint64_t account = 1, int32_t rank = 0)
    {
        SharedPointer<Player_t> player = NetworkClass::CreatePlayer(MakeShared(new Client_t()));
        player->m_ConnectionState = Player_t::ECS_AccountLoggedIn;
        player->m_AccountID = account;
        player->m_AccountType = rank;
        m_Made.push_back(player);
        return player;
    }

    // The codes and the selection entries sent to the player: codes as numbers, entries as 17.
    std::vector<uint32_t> Answers(SharedPointer<Player_t> const& player, std::vector<Blob>* entries = nullptr)
    {
        std::vector<uint32_t> answers;
        LOCK lock(player->m_Client->m_SendMutex);
        for (auto& queue : player->m_Client->m_SendQueues)
        {
            for (SharedPointer<SendList_t> const& item : queue)
            {
                Blob const payload = Payload(*item->m_Packet);
                uint32_t const type = static_cast<uint32_t>(item->m_Packet->GetType());
                answers.push_back(type == 13 ? LoadBig32(payload, 0) : type + 1000);
                if (type == 17 && entries)
                    for (std::size_t at = 0; at + 204 <= payload.size(); at += 204)
                        entries->emplace_back(payload.begin() + at, payload.begin() + at + 204);
            }
            queue.clear();
        }
        player->m_Client->m_QueuedBytes = 0;
        return answers;
    }

    bool Create(SharedPointer<Player_t> const& player, std::string const& name, unsigned long& id)
    {
        NetworkPacketCreateCharacter request(NetworkPacketID(player, ~0ul), player);
        request.m_Name = name;
        request.m_SpeciesID = 3;
        request.m_AppearanceA = 11;
        request.m_AppearanceB = 12;
        request.m_ShipName = "Skiff";
        unsigned long ship = 0;
        bool created = false;
        {
            DatabaseWriteTransaction transaction;
            created = Database::CreateCharacter(transaction, &request, {1.0, 2.0, 3.0}, {4, 5, 6}, 7, 8, 11, 12, id, ship);
            if (created && !transaction.Commit())
                created = false;
        }
        if (created)
            Database::SendCreatedCharacter(&request, id);
        return created;
    }

    std::vector<SharedPointer<Player_t>> m_Made;
    std::vector<Player_t::StartItem_t> m_StartItems;
};

TEST_F(PlayerStoreTest, CreationAnswersByTheNameRules)
{
    SharedPointer<Player_t> player = LoggedIn();
    unsigned long id = 0;
    ASSERT_TRUE(Create(player, "Wanderer", id));
    // The entry and code 5 go out once the rows are committed.
    std::vector<Blob> entries;
    EXPECT_EQ(Answers(player, &entries), (std::vector<uint32_t>{1017, 5}));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(LoadBig64(entries[0], 0), id);
    EXPECT_EQ(entries[0][8 + 44 + 8 + 64 + 8 + 1], 2);  // preselected
    EXPECT_EQ(LoadBig64(entries[0], 8 + 44 + 8 + 64 + 8 + 2 + 8), 5101u);  // equipment position 1

    struct Case
    {
        std::string Name;
        std::vector<uint32_t> Answer;
    };
    Case const refused[] = {
        {"", {25}},
        {"A", {25}},
        {"A#", {24}},
        {"[x]", {24}},
        {"wanderer", {3}},
        {std::string("Bad\xC3\x28name"), {24}},
        {"ABCDEFGHIJKLMNOPQ", {}},
    };
    for (Case const& c : refused)
    {
        SCOPED_TRACE(c.Name);
        std::size_t const rows = PlayersTable->Rows.size();
        unsigned long other = 0;
        EXPECT_FALSE(Create(player, c.Name, other));
        EXPECT_EQ(Answers(player), c.Answer);
        EXPECT_EQ(PlayersTable->Rows.size(), rows);
    }
    unsigned long sixteen = 0;
    EXPECT_TRUE(Create(player, "ABCDEFGHIJKLMNOP", sixteen));
    EXPECT_EQ(Answers(player), (std::vector<uint32_t>{1017, 5}));

    // The stored rows: ship, address, start inventory.
    auto const& c = PlayersTable->GetRow(id)->Columns;
    auto const ships = WorldDetail::Select<0, 1>(*SpaceShipTable, static_cast<uint64_t>(id), uint8_t(0));
    ASSERT_EQ(ships.size(), 1u);
    EXPECT_EQ(std::get<4>(c), ships[0]->Id + (1ull << 32));
    EXPECT_EQ(std::get<3>(c), (DatabaseLayouts::V3I{0, 0, 0}));
    EXPECT_EQ(std::get<5>(c), 1u);
    EXPECT_EQ(std::get<15>(ships[0]->Columns), "Skiff");
    EXPECT_EQ((WorldDetail::Select<0, 1, 2>(*InventoryItemTable, static_cast<uint64_t>(id), uint8_t(0), uint8_t(0)).size()), 1u);

    // Another state, or a players.db whose last commit failed: refused, nothing written.
    player->m_ConnectionState = Player_t::ECS_InWorld;
    unsigned long other = 0;
    EXPECT_FALSE(Create(player, "Latecomer", other));
    player->m_ConnectionState = Player_t::ECS_AccountLoggedIn;
    PlayersTable->Valid = false;
    EXPECT_FALSE(Create(player, "Latecomer", other));
    EXPECT_TRUE(Answers(player).empty());
    PlayersTable->Valid = true;
}

TEST_F(PlayerStoreTest, TheListPreselectsAndFillsThePlayTimes)
{
    SharedPointer<Player_t> player = LoggedIn(1);
    Database::LoadPlayerSelection(1, player);
    EXPECT_EQ(Answers(player), (std::vector<uint32_t>{2}));

    uint64_t const a = AddCharacter("Ana", {1}, 1);
    uint64_t const b = AddCharacter("Ben", {2}, 1);
    uint64_t const other = AddCharacter("Cy", {3}, 2);
    {
        DatabaseWriteTransaction transaction;
        transaction.AddTable(PlayersTable.get());
        std::get<18>(PlayersTable->GetRow(a)->Change()) = 100;
        std::get<18>(PlayersTable->GetRow(b)->Change()) = 200;
        std::get<26>(PlayersTable->GetRow(b)->Change()) = 77;
        // Alive but for the first.
        std::get<9>(PlayersTable->GetRow(b)->Change()) = 1;
        std::get<9>(PlayersTable->GetRow(other)->Change()) = 1;
    }
    std::vector<Blob> entries;
    Database::LoadPlayerSelection(1, player);
    EXPECT_EQ(Answers(player, &entries), (std::vector<uint32_t>{1017, 2}));
    ASSERT_EQ(entries.size(), 2u);
    std::size_t const flags = 8 + 44 + 8 + 64 + 8 + 1;
    EXPECT_EQ(entries[0][flags], 4);  // dead
    EXPECT_EQ(entries[1][flags], 2);  // saved last
    EXPECT_EQ(player->m_AccountPlayTimes.at(b), 77u);

    // A game master sees every character; the others' carry bit 3 and no play time.
    SharedPointer<Player_t> master = LoggedIn(1, 4);
    entries.clear();
    Database::LoadPlayerSelection(1, master);
    Answers(master, &entries);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[2][flags], 8);
    EXPECT_EQ(master->m_AccountPlayTimes.count(other), 0u);
}

TEST_F(PlayerStoreTest, TheListStopsAtTheWidthOfItsCount)
{
    {
        DatabaseWriteTransaction transaction;
        transaction.AddTable(PlayersTable.get());
        for (uint64_t i = 0; i < 65536; ++i)
        {
            DatabaseLayouts::Players::RowTuple row{};
            std::get<0>(row) = 1;
            std::get<25>(row) = CaseInsensitiveString("C" + std::to_string(i));
            PlayersTable->Insert(transaction, std::move(row));
        }
    }
    SharedPointer<Player_t> player = LoggedIn(1);
    std::vector<Blob> entries;
    Database::LoadPlayerSelection(1, player);
    EXPECT_EQ(Answers(player, &entries), (std::vector<uint32_t>{1017, 2}));
    EXPECT_EQ(entries.size(), 65535u);
}

TEST_F(PlayerStoreTest, SaveAndLoadKeepTheCharacter)
{
    SharedPointer<Player_t> player = LoggedIn();
    unsigned long id = 0;
    ASSERT_TRUE(Create(player, "Keeper", id));
    Answers(player);
    ASSERT_EQ(Player_t::GetPlayerInfo(player, id), 54u);
    {
        LOCK lock(*player->GetDefaultMutex());
        Database::LoadBagsAndItems(player.Get());
        EXPECT_EQ(player->m_Inventory->m_Bags[0].m_Slots[0].GetCount(), 5u);
        player->m_Position->m_Position = {9.5, 8.5, 7.5};
        player->m_Position->m_VehicleID = ~0ul;
        player->m_Level->m_Value = 4;
        player->m_Inventory->m_Containers[4][119] = InventoryItem_t(3001, {}, 0, 3, SharedPointer<Item const>());
        player->m_Inventory->m_Currencies["Marks"] = 12;
        player->m_Professions->m_Skills[3] = {40, 2};
        player->m_AbilitiesAndTalents->m_WeaponExperience["Sword"] = {3, 900, true, 7};
        player->m_AbilitiesAndTalents->m_WeaponAbilities[{"Sword", ""}].m_Slots[1] = {55, true};
        player->m_AbilitiesAndTalents->m_TalentPoints["Sword"][8] = 2;
        player->m_AchievementData[4].m_EarnedTime = 1000;
        player->m_AchievementData[4].m_Progress[1][2] = {9};
        // A quest of another server's registry: the opening's purge of stale quests leaves it.
        QuestID_t const quest{31, 5};
        player->m_QuestData->m_AcceptedQuests[quest] = {4, {1, 2}, {}};
        player->m_QuestData->m_ChangedQuests.insert(quest);
        player->m_PlayTime = 50;
        ASSERT_TRUE(Database::UpdatePlayer(player.Get()));
        EXPECT_TRUE(player->m_QuestData->m_ChangedQuests.empty());
    }
    auto const& c = PlayersTable->GetRow(id)->Columns;
    EXPECT_EQ(std::get<27>(c), Database::NONE);
    EXPECT_EQ(std::get<19>(c), Database::NONE);
    EXPECT_EQ(std::get<26>(c), 50u);
    EXPECT_EQ((WorldDetail::Select<0, 1, 2>(*InventoryItemTable, static_cast<uint64_t>(id), uint8_t(204), uint8_t(119)).size()), 1u);
    std::size_t rows = 0;
    for (auto const& [rowId, row] : InventoryItemTable->Rows)
        rows += std::get<0>(row.Columns) == id;
    EXPECT_EQ(rows, 888u);
    player->RemovePlayer();

    Reopen();
    SharedPointer<Player_t> again = LoggedIn();
    ASSERT_EQ(Player_t::GetPlayerInfo(again, id), 54u);
    LOCK lock(*again->GetDefaultMutex());
    Database::LoadBagsAndItems(again.Get());
    EXPECT_EQ(again->m_Position->m_Position, (VECTOR3<double, double, double>{9.5, 8.5, 7.5}));
    EXPECT_EQ(again->m_Level->m_Value, 4u);
    EXPECT_EQ(again->m_Inventory->m_Containers[4][119].GetCount(), 3u);
    EXPECT_EQ(again->m_Inventory->m_Currencies["Marks"], 12u);
    EXPECT_EQ(again->m_Professions->m_Skills[3], (std::pair<uint16_t, uint16_t>{40, 2}));
    EXPECT_EQ(again->m_AbilitiesAndTalents->m_WeaponExperience["Sword"].m_Experience, 900u);
    auto const weapons = std::make_pair(std::string("Sword"), std::string());
    EXPECT_TRUE(again->m_AbilitiesAndTalents->m_WeaponAbilities[weapons].m_Slots[1].second);
    EXPECT_EQ(again->m_AbilitiesAndTalents->m_TalentPoints["Sword"][8], 2u);
    EXPECT_EQ(again->m_AchievementData[4].m_EarnedTime, 1000u);
    EXPECT_EQ(again->m_AchievementData[4].m_Progress[1][2], Blob{9});
    EXPECT_EQ(again->m_QuestData->m_AcceptedQuests[(QuestID_t{31, 5})].m_State, 4u);
    EXPECT_EQ(again->m_PlayTime, 50u);
}

TEST_F(PlayerStoreTest, SavesOfMissingRowsTemporaryPlayersAndUnusableQuestTables)
{
    SharedPointer<Player_t> player = LoggedIn();
    unsigned long id = 0;
    ASSERT_TRUE(Create(player, "Keeper", id));
    QuestID_t const quest{31, QuestID_t::INVALID_SERVER_ID};
    player->m_CharacterID = id;
    player->m_QuestData->m_AcceptedQuests[quest] = {};
    player->m_QuestData->m_ChangedQuests.insert(quest);
    player->m_Position->m_VehicleID = static_cast<unsigned long>(-5);

    // quests.db unusable: the change waits for a later save.
    QuestTable->Valid = false;
    EXPECT_TRUE(Database::UpdatePlayer(player.Get()));
    EXPECT_EQ(player->m_QuestData->m_ChangedQuests.size(), 1u);
    EXPECT_EQ(std::get<27>(PlayersTable->GetRow(id)->Columns), Database::NONE);
    QuestTable->Valid = true;

    // No row: false, the change set kept.
    player->m_CharacterID = 999;
    EXPECT_FALSE(Database::UpdatePlayer(player.Get()));
    EXPECT_EQ(player->m_QuestData->m_ChangedQuests.size(), 1u);
}

TEST_F(PlayerStoreTest, ASaveBeforeTheSecondPassKeepsThePendingBuffsAndCooldowns)
{
    SharedPointer<Player_t> player = LoggedIn();
    unsigned long id = 0;
    ASSERT_TRUE(Create(player, "Keeper", id));
    Blob const pending = StoredRecord(8);
    {
        DatabaseWriteTransaction transaction;
        transaction.AddTable(PlayersTable.get());
        std::get<29>(PlayersTable->GetRow(id)->Change()) = pending;
    }
    ASSERT_EQ(Player_t::GetPlayerInfo(player, id), 54u);
    LOCK lock(*player->GetDefaultMutex());
    player->m_Stats->m_Breath = 20;
    ASSERT_TRUE(Database::UpdatePlayer(player.Get()));
    Blob const stored = std::get<29>(PlayersTable->GetRow(id)->Columns);
    uint32_t version = 0;
    uint64_t end = 0;
    ASSERT_TRUE(Player_t::FindCharacterDataSection(pending, version, end));
    ASSERT_GE(stored.size(), end + 4);
    EXPECT_TRUE(std::equal(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(end), stored.begin()));
    EXPECT_EQ(LoadBig32(stored, end), 20u);  // the live breath

    // A pending record of an older version is kept whole.
    player->m_DatabaseBlob = StoredRecord(6);
    ASSERT_TRUE(Database::UpdatePlayer(player.Get()));
    EXPECT_EQ(std::get<29>(PlayersTable->GetRow(id)->Columns), StoredRecord(6));
}

TEST_F(PlayerStoreTest, TheSaveEventSavesEveryTwentyFourRunsAndAtDeparture)
{
    SharedPointer<Player_t> player = LoggedIn();
    unsigned long id = 0;
    ASSERT_TRUE(Create(player, "Keeper", id));
    ASSERT_EQ(Player_t::GetPlayerInfo(player, id), 54u);
    player->m_ConnectionState = Player_t::ECS_InWorld;
    TickEventSavePlayer event(player);
    std::vector<int> savedAt;
    for (int run = 1; run <= 60 && !event.IsDeletionRequested(); ++run)
    {
        {
            LOCK lock(*player->GetDefaultMutex());
            player->m_Level->m_Value = static_cast<uint8_t>(run);
        }
        if (run == 55)
            player->m_ConnectionState = Player_t::ECS_LoggingOut;
        uint8_t const before = std::get<6>(PlayersTable->GetRow(id)->Columns);
        event.DoTickAction();
        if (std::get<6>(PlayersTable->GetRow(id)->Columns) != before)
            savedAt.push_back(run);
    }
    EXPECT_EQ(savedAt, (std::vector<int>{24, 48, 55}));
    EXPECT_TRUE(event.IsDeletionRequested());
    EXPECT_FALSE(Player_t::GetPlayer(id));
}
// A species that can start on no planet: the creation is refused before any row is written and
// the client hears nothing (the reason goes to the error log).
TEST_F(PlayerStoreTest, CreationWithoutAStartPlanetWritesNothing)
{
    SharedPointer<Player_t> player = LoggedIn();
    PlayableSpecies species;
    species.m_ID = 3;
    NetworkPacketCreateCharacter request(NetworkPacketID(player, ~0ul), player);
    request.m_Name = "Homeless";
    request.m_SpeciesID = 3;
    std::size_t const rows = PlayersTable->Rows.size();
    std::size_t const ships = SpaceShipTable->Rows.size();
    unsigned long id = 0;
    unsigned long ship = 0;
    {
        DatabaseWriteTransaction transaction;
        EXPECT_FALSE(Database::CreateCharacterOfSpecies(transaction, &request, species, {1.0, 2.0, 3.0}, 8, 11, 12, id, ship));
        EXPECT_TRUE(transaction.Commit());
    }
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(PlayersTable->Rows.size(), rows);
    EXPECT_EQ(SpaceShipTable->Rows.size(), ships);
    EXPECT_TRUE(Answers(player).empty());
}
}  // namespace
