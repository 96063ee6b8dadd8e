// The world database: opening (signatures, journal replay), accounts, instances, exploration.
#include "test_world_fixture.h"

#include "quests/quest.h"

#include <map>

namespace
{
uint32_t LoadU32(std::vector<uint8_t> const& bytes, std::size_t at)
{
    return uint32_t(bytes[at]) << 24 | uint32_t(bytes[at + 1]) << 16 | uint32_t(bytes[at + 2]) << 8 | bytes[at + 3];
}

std::string StoredSignature(std::string const& path)
{
    std::vector<uint8_t> const bytes = ReadFileBytes(path);
    if (bytes.size() < 12)
        return "<no header>";
    uint32_t const length = LoadU32(bytes, 8);
    if (bytes.size() < 12 + std::size_t(length))
        return "<cut short>";
    return std::string(bytes.begin() + 12, bytes.begin() + 12 + length);
}

// One undo record of the journal.
void AppendUndo(std::vector<uint8_t>& journal, std::string const& path, uint64_t offset, std::vector<uint8_t> const& saved)
{
    auto put = [&](uint64_t value, int bytes) {
        for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8)
            journal.push_back(uint8_t(value >> shift));
    };
    put(path.size(), 4);
    put(saved.size(), 4);
    put(offset, 8);
    journal.insert(journal.end(), path.begin(), path.end());
    journal.insert(journal.end(), saved.begin(), saved.end());
}

std::size_t Find(std::vector<uint8_t> const& bytes, std::string const& text)
{
    auto const at = std::search(bytes.begin(), bytes.end(), text.begin(), text.end());
    return at == bytes.end() ? std::string::npos : std::size_t(at - bytes.begin());
}

std::array<uint8_t, 64> Digest(uint8_t fill)
{
    std::array<uint8_t, 64> digest{};
    digest.fill(fill);
    return digest;
}

GlobalPlayerID_t Gid(uint64_t n) { return {n, n + 1, n + 2, n + 3, n + 4, n + 5, n + 6, n + 7}; }
}  // namespace

// ---- Opening ----

TEST(WorldOpen, EmptyWorldCreatesTheTablesAndTheFirstCommitWritesTheirSignatures)
{
    WorldFolder world;
    ASSERT_TRUE(Database::Initialize());
    std::vector<DatabaseTableBase*> const tables = {
        AccountTable.get(),        PlayersTable.get(),          InventoryItemTable.get(),   PartyTable.get(),
        SpaceShipTable.get(),      ExplorationTable.get(),      QuestTable.get(),           ProfessionTable.get(),
        PlayerRecipeTable.get(),   PlayerAbilityTable.get(),    WeaponAbilitiesTable.get(), WeaponExperienceTable.get(),
        TalentPointsTable.get(),   MarkerTable.get(),           FavoritePlanetTable.get(),  PlayerCurrencyTable.get(),
        VehicleTable.get(),        AchievementEarnedTable.get(), AchievementProgressTable.get(), InstanceTable.get(),
        FriendListTable.get(),     IgnoreListTable.get()};
    {
        DatabaseWriteTransaction transaction;
        for (auto* table : tables)
        {
            ASSERT_NE(table, nullptr);
            transaction.AddTable(table);
        }
        ASSERT_TRUE(transaction.Commit());
    }
    std::string const v3i = "VECTOR3<int64_t,int64_t,int64_t>";
    std::string const v3d = "VECTOR3<double,double,double>";
    std::string const v3u = "VECTOR3<uint64_t,uint64_t,uint64_t>";
    std::map<std::string, std::string> const golden = {
        {"accounts.db", "std::string std::array<uint8_t,64> std::string std::string std::string uint64_t uint64_t"},
        {"players.db", "uint64_t " + v3d + " " + v3d + " " + v3i +
                           " uint64_t uint64_t uint8_t uint32_t uint64_t uint32_t uint32_t uint32_t "
                           "VECTOR3<uint8_t,uint8_t,uint8_t> VECTOR3<uint8_t,uint8_t,uint8_t> std::string uint64_t "
                           "uint64_t uint64_t uint64_t uint64_t uint8_t uint64_t uint64_t uint64_t uint64_t std::string "
                           "uint64_t uint64_t uint64_t std::vector<uint8_t> std::set<uint64_t> std::array<uint64_t,8> "
                           "uint32_t uint64_t"},
        {"inventoryitems.db", "uint64_t uint8_t uint8_t uint64_t std::vector<uint8_t> uint16_t uint16_t"},
        {"parties.db", "uint8_t uint8_t"},
        {"spaceships.db", "uint64_t uint8_t uint64_t " + v3i + " uint64_t " + v3i + " " + v3i + " uint64_t " + v3u +
                              " double " + v3i + " " + v3u + " " + v3d + " " + v3d + " uint8_t std::string " + v3d +
                              " std::vector<uint8_t> uint64_t"},
        {"exploration.db", "uint64_t " + v3i + " uint64_t std::vector<VECTOR2<VECTOR2<int64_t,int64_t>,uint64_t>>"},
        {"quests.db", "uint64_t uint64_t uint64_t std::vector<uint8_t> uint64_t std::vector<uint8_t>"},
        {"professions.db", "uint64_t uint64_t uint16_t uint16_t"},
        {"playerrecipes.db", "uint64_t uint64_t"},
        {"playerabilities.db", "uint64_t uint64_t"},
        {"weaponabilities.db", "uint64_t std::string std::string std::vector<VECTOR3<uint8_t,uint64_t,uint8_t>>"},
        {"weaponexperience.db", "uint64_t std::string uint8_t uint32_t uint16_t uint16_t"},
        {"talentpoints.db", "uint64_t std::string std::vector<VECTOR2<uint64_t,uint8_t>>"},
        {"marker.db", "uint64_t " + v3i + " uint64_t " + v3d + " std::string uint8_t " + v3i + " uint64_t uint64_t float"},
        {"favoriteplanets.db", "uint64_t " + v3i + " uint64_t std::string uint8_t"},
        {"playercurrency.db", "uint64_t std::string uint64_t"},
        {"vehicles.db", "uint64_t uint64_t " + v3i + " uint64_t " + v3i + " " + v3u + " " + v3d + " " + v3d +
                            " uint8_t std::vector<uint8_t> uint64_t"},
        {"achievementsearned.db", "uint64_t uint64_t uint64_t"},
        {"achievementprogress.db", "uint64_t uint64_t uint64_t uint64_t std::vector<uint8_t>"},
        {"instances.db", "uint64_t uint64_t " + v3i + " uint64_t " + v3i + " std::string int64_t uint8_t"},
        {"friends.db", "uint64_t std::array<uint64_t,8> std::string std::string"},
        {"ignore.db", "uint64_t std::array<uint64_t,8> std::string std::string"},
    };
    ASSERT_EQ(golden.size(), 22u);
    EXPECT_EQ(golden.at("players.db").size(), 459u);
    for (auto const& [file, text] : golden)
        EXPECT_EQ(StoredSignature(world.Path(file)), text) << file;
    EXPECT_FALSE(std::filesystem::exists(world.Path("db.commit")));
}

TEST(WorldOpen, ATableWithAnotherSignatureStopsTheOpeningAndStaysAsItWas)
{
    WorldFolder world;
    ASSERT_TRUE(Database::Initialize());
    Database::GetAccount("alice", Digest(1), "s", Digest(1), "s", true, true, {0, 0});
    Database::Close();

    std::vector<uint8_t> bytes = ReadFileBytes(world.Path("accounts.db"));
    ASSERT_GT(bytes.size(), 20u);
    bytes[12 + 5] ^= 0x01;  // a letter inside "std::string"
    WriteFileBytes(world.Path("accounts.db"), bytes);
    try
    {
        Database::Initialize();
        FAIL() << "the damaged table was opened";
    }
    catch (std::runtime_error const& error)
    {
        EXPECT_NE(std::string(error.what()).find("Incompatible database format."), std::string::npos) << error.what();
        EXPECT_NE(std::string(error.what()).find("accounts.db"), std::string::npos) << error.what();
    }
    EXPECT_EQ(ReadFileBytes(world.Path("accounts.db")), bytes);
}

// A journal left by an interrupted commit: each case gives the records and what the account
// name must read after the next start.
TEST(WorldOpen, JournalRecordsAreUndoneNewestFirstBeforeTheTablesOpen)
{
    struct Case
    {
        char const* name;
        std::function<void(std::vector<uint8_t>&, std::string const& table, std::size_t nameAt)> journal;
        char const* expected;
    };
    std::vector<Case> const cases = {
        {"torn last record",
         [](std::vector<uint8_t>& journal, std::string const& table, std::size_t at) {
             AppendUndo(journal, table, at, {'b'});
             AppendUndo(journal, table, at + 1, {'x', 'x'});
             journal.pop_back();
         },
         "blice"},
        {"record of a missing table file",
         [](std::vector<uint8_t>& journal, std::string const& table, std::size_t at) {
             std::string const missing = table.substr(0, table.rfind('/') + 1) + "exploration.db";
             AppendUndo(journal, missing, 4096, {1, 2, 3, 4});
             AppendUndo(journal, table, at, {'m'});
         },
         "mlice"},
        {"overlapping records",
         [](std::vector<uint8_t>& journal, std::string const& table, std::size_t at) {
             AppendUndo(journal, table, at, {'o', 'l'});
             AppendUndo(journal, table, at + 1, {'z'});
         },
         "olice"},
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        WorldFolder world;
        ASSERT_TRUE(Database::Initialize());
        ASSERT_EQ(Database::GetAccount("alice", Digest(1), "s", Digest(1), "s", true, true, {0, 0}).Result, 0u);
        Database::Close();
        std::filesystem::remove(world.Path("exploration.db"));

        std::vector<uint8_t> const bytes = ReadFileBytes(world.Path("accounts.db"));
        std::size_t const at = Find(bytes, "alice");
        ASSERT_NE(at, std::string::npos);
        std::vector<uint8_t> journal;
        c.journal(journal, world.Path("accounts.db"), at);
        WriteFileBytes(world.Path("db.commit"), journal);

        ASSERT_TRUE(Database::Initialize());
        EXPECT_FALSE(std::filesystem::exists(world.Path("db.commit")));
        DatabaseTransaction transaction;
        transaction.AddTable(AccountTable.get());
        ASSERT_EQ(AccountTable->Rows.size(), 1u);
        EXPECT_EQ(std::get<0>(AccountTable->Rows.begin()->second.Columns), c.expected);
        // The replay wrote nothing into a file it could not find; the table was created empty.
        EXPECT_EQ(std::filesystem::file_size(world.Path("exploration.db")), 0u);
    }
}

TEST(WorldOpen, AJournalNamingAnUnknownFileStopsStartUpAndIsKept)
{
    WorldFolder world;
    std::vector<uint8_t> journal;
    AppendUndo(journal, world.Path("../etc/passwd"), 0, {'x'});
    WriteFileBytes(world.Path("db.commit"), journal);
    EXPECT_THROW(Database::Initialize(), std::runtime_error);
    EXPECT_EQ(ReadFileBytes(world.Path("db.commit")), journal);
}

TEST(WorldOpen, QuestRowsOfLostGeneratedQuestsArePurged)
{
    WorldFolder world;
    ASSERT_TRUE(Database::Initialize());
    {
        DatabaseWriteTransaction transaction;
        transaction.AddTable(QuestTable.get());
        // (quest, owner, state, progress, second word, data)
        QuestTable->Insert(transaction, {100, 1, 0, {}, Database::NONE, {}});  // lost: purged
        QuestTable->Insert(transaction, {101, 1, 0, {}, Database::NONE, {}});  // no template: purged
        QuestTable->Insert(transaction, {102, 1, 0, {}, Database::NONE, {}});  // kept
        QuestTable->Insert(transaction, {100, 1, 0, {}, 5, {}});               // another registry: kept
    }
    {
        LOCK lock(Quest::QuestsMutex);
        Quest::GeneratedQuests[101] = GeneratedQuest{101, Database::NONE, {}};
        Quest::GeneratedQuests[102] = GeneratedQuest{102, 7, {}};
    }
    Database::Close();
    ASSERT_TRUE(Database::Initialize());
    Database::Close();
    ASSERT_TRUE(Database::Initialize());  // the deletions reached the file
    std::vector<uint64_t> left;
    for (auto const& [id, row] : QuestTable->Rows)
        left.push_back(std::get<0>(row.Columns) * 10 + (std::get<4>(row.Columns) == Database::NONE ? 0 : 1));
    EXPECT_EQ(left, (std::vector<uint64_t>{1020, 1001}));
    LOCK lock(Quest::QuestsMutex);
    Quest::GeneratedQuests.clear();
}

// ---- Accounts ----

class WorldAccounts : public WorldTest
{
};

TEST_F(WorldAccounts, LoginCases)
{
    struct Step
    {
        char const* what;
        std::string user;
        uint8_t proof;
        std::string salt;
        uint8_t newProof;
        std::string newSalt;
        bool create;
        bool check;
        std::pair<uint64_t, uint64_t> flags;
        bool adminGrant;
        uint32_t result;
        std::string returnedSalt;
        uint64_t resultFlags;
    };
    std::vector<Step> const steps = {
        {"first login creates", "Alice", 1, "s1", 1, "s1", true, true, {0, 0}, false, 0, "", 0},
        {"wrong proof, same salt", "Alice", 2, "s1", 2, "s1", true, true, {0, 0}, false, 2, "s1", 0},
        {"wrong proof, no salt", "Alice", 2, "", 2, "", true, true, {0, 0}, false, 2, "s1", 0},
        {"wrong proof, other salt", "Alice", 2, "s9", 2, "s9", true, true, {0, 0}, false, 3, "s1", 0},
        {"names differ in case: another account", "alice", 5, "t", 5, "t", true, true, {0, 0}, false, 0, "", 0},
        {"password change without account", "bob", 1, "", 2, "x", false, true, {0, 0}, false, 1, "", 0},
        {"token login replaces digest and salt", "Alice", 9, "s2", 9, "s2", true, false, {0, 0}, false, 0, "", 0},
        {"old proof no longer accepted", "Alice", 1, "s2", 1, "s2", true, true, {0, 0}, false, 2, "s2", 0},
        {"admin rank granted to an existing account", "Alice", 9, "s2", 9, "s2", true, true, {14, 4}, true, 0, "", 4},
        {"mask keeps other bits, rank stays", "Alice", 9, "s2", 9, "s2", true, true, {0, 0}, false, 0, "", 4},
        {"new account: admin rank withheld", "Mallory", 3, "m", 3, "m", true, true, {14, 4}, true, 0, "", 0},
        {"new account: login-server flags kept", "Carol", 3, "c", 3, "c", true, false, {14 | 64, 2 | 64}, false, 0, "", 66},
    };
    for (auto const& s : steps)
    {
        SCOPED_TRACE(s.what);
        AccountLookup_t const r = Database::GetAccount(s.user, Digest(s.proof), s.salt, Digest(s.newProof), s.newSalt,
                                                       s.create, s.check, s.flags, s.adminGrant);
        EXPECT_EQ(r.Result, s.result);
        EXPECT_EQ(r.Salt, s.returnedSalt);
        EXPECT_EQ(r.Flags, s.resultFlags);
        EXPECT_EQ(r.AccountID != 0, s.result == 0);
    }
    EXPECT_EQ(AccountTable->Rows.size(), 4u);  // Alice, alice, Mallory, Carol
    // The accounts survive a restart with what the logins stored.
    Reopen();
    EXPECT_EQ(Database::GetAccount("Alice", Digest(9), "s2", Digest(9), "s2", false, true, {0, 0}).Flags, 4u);
    EXPECT_EQ(Database::GetAccount("bob", Digest(1), "", Digest(1), "", false, false, {0, 0}).Result, 1u);
}

TEST_F(WorldAccounts, PublicInfoCountsCharactersAndAppliesTheAdministratorList)
{
    uint64_t const account = Database::GetAccount("Alice", Digest(1), "s", Digest(1), "s", true, true, {0, 0}).AccountID;
    AddCharacter("One", Gid(1), account);
    AddCharacter("Two", Gid(2), account);
    AddCharacter("Other", Gid(3), account + 100);
    Settings::UsersToSetToAdmin = {"Root"};
    PublicAccountInfo_t info = Database::GetPublicAccountInfo("Alice");
    EXPECT_EQ(info.CharacterCount, 2);
    EXPECT_EQ(info.Reserved, ~0ull);
    EXPECT_EQ(info.Flags, 0u);
    info = Database::GetPublicAccountInfo("Root");
    EXPECT_EQ(info.CharacterCount, 0);
    EXPECT_EQ(info.Flags, 4u);
    EXPECT_EQ(Database::GetPublicAccountInfo("root").Flags, 0u);  // the list compares exactly
    Settings::UsersToSetToAdmin.clear();
}

TEST_F(WorldAccounts, PlayerNamesCompareWithoutCaseAndServerIdFallsBack)
{
    uint64_t const id = AddCharacter("Zoe Star", Gid(10), 1, 12, 3);
    PlayerLookup_t found = Database::GetPlayerByName("zOE STAR");
    EXPECT_EQ(found.CharacterID, id);
    EXPECT_EQ(found.Name, "Zoe Star");
    EXPECT_EQ(found.GlobalID, Gid(10));
    EXPECT_EQ(found.Level, 12);
    EXPECT_EQ(found.SpeciesID, 3u);
    EXPECT_FALSE(found.Foreign);
    found = Database::GetPlayerByName("Nobody");
    EXPECT_EQ(found.CharacterID, ~0ull);
    EXPECT_TRUE(found.Name.empty());
    EXPECT_EQ(Database::GetPlayerByName(std::string("\xff\xfe", 2)).CharacterID, ~0ull);

    EXPECT_EQ(Database::GetPlayerServerID(Gid(10), 55), Database::NONE);
    EXPECT_EQ(Database::GetPlayerServerID(Gid(99), 55), 55u);
}

// ---- Instances ----

class WorldInstances : public WorldTest
{
};

TEST_F(WorldInstances, ExpiryAndSelection)
{
    SectorCoordinates_t const sector(1, -2, 3);
    SectorCoordinates_t const dungeon(10, 20, 30);
    int64_t const now = Database::GetCurrentTime();
    uint64_t a, b, c;
    {
        DatabaseWriteTransaction t;
        a = Database::AddInstance(t, 7, sector, 4, dungeon, "Crypt", now + 1000, 0);
        b = Database::AddInstance(t, 7, sector, 4, dungeon, "Crypt", now + 2000, 0);
        c = Database::AddInstance(t, 7, sector, 4, dungeon, "Crypt", now, 0);  // expires this second
        Database::AddToInstance(t, a, 8, sector, 4, dungeon, "Crypt", now + 500, 1);
    }
    EXPECT_EQ(b, a + 1);
    EXPECT_EQ(c, a + 2);
    {
        DatabaseWriteTransaction t;
        auto const pairs = Database::GetInstances(t, 7, sector, 4, dungeon, "Crypt", 0);
        EXPECT_EQ(pairs.size(), 2u);  // the one expiring now no longer counts
        EXPECT_EQ(Database::GetInstance(t, 7, sector, 4, dungeon, "Crypt", 0), std::make_pair(a, now + 1000));
        EXPECT_EQ(Database::GetInstance(t, 8, sector, 4, dungeon, "Crypt"), std::make_tuple(a, now + 500, uint8_t(1)));
        EXPECT_EQ(Database::GetInstance(t, 9, sector, 4, dungeon, "Crypt", 0), std::make_pair(Database::NONE, int64_t(0)));
        EXPECT_EQ(Database::GetInstance(t, 9, sector, 4, dungeon, "Crypt"),
                  std::make_tuple(Database::NONE, int64_t(0), uint8_t(0)));
        Database::RemoveFromInstance(t, a, 7);
        Database::UpdateInstance(t, b, 7, now + 5000);
    }
    {
        DatabaseWriteTransaction t;
        EXPECT_EQ(Database::GetInstance(t, 7, sector, 4, dungeon, "Crypt", 0), std::make_pair(b, now + 5000));
    }
    Database::DeleteInstance(b);
    Database::DeleteInstance(b + 1000);
    {
        DatabaseWriteTransaction t;
        EXPECT_TRUE(Database::GetInstances(t, 7, sector, 4, dungeon, "Crypt", 0).empty());
    }
}

TEST_F(WorldInstances, ExpiredInstancesIncludeClaimsOlderThanAYear)
{
    int64_t const T = 2000000000;
    int64_t const year = Database::INSTANCE_EXPIRY_WINDOW;
    struct Claim
    {
        uint64_t instance;
        int64_t expiry;
    };
    std::vector<Claim> const claims = {
        {1, T - 10},                          // ran out recently: reported
        {2, T - 10},     {2, T + 100},        // one claim still runs: not reported
        {3, T - year - 50},                   // ran out more than a year ago: reported
        {4, T + year + 50},                   // runs on far ahead: not reported
        {5, T},                               // runs out exactly at T: reported
        {6, T - year - 50}, {6, T + 2 * year}, // an old claim does not end a running one
    };
    {
        DatabaseWriteTransaction t;
        for (auto const& claim : claims)
            Database::AddToInstance(t, claim.instance, 1, {}, 0, {}, "x", claim.expiry, 0);
    }
    EXPECT_EQ(Database::GetExpiredInstances(T), (std::set<uint64_t>{1, 3, 5}));
    Database::Close();
    EXPECT_TRUE(Database::GetExpiredInstances(T).empty());
}

// ---- Exploration ----

class WorldExploration : public WorldTest
{
};

TEST_F(WorldExploration, NegativeColumnsRoundTripThroughTheAreaEncoding)
{
    using Column = VECTOR2<int64_t, int64_t>;
    std::set<Column> const columns = {{-64, -64}, {-512, 0}, {0, 0}, {64, 0}, {512, 448}};
    auto const entries = Database::EncodeExploredChunks(columns);
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].x, Column(-512, -512));
    EXPECT_EQ(entries[0].z, uint64_t(1) << 63);
    EXPECT_EQ(entries[1].x, Column(-512, 0));
    EXPECT_EQ(entries[1].z, uint64_t(1));
    EXPECT_EQ(entries[2].x, Column(0, 0));
    EXPECT_EQ(entries[2].z, uint64_t(1) | uint64_t(1) << 8);  // two columns, one area
    EXPECT_EQ(entries[3].x, Column(512, 0));
    EXPECT_EQ(entries[3].z, uint64_t(1) << 7);

    SectorCoordinates_t const sector(-1, 0, 1);
    {
        DatabaseWriteTransaction t;
        Database::StoreExploredChunks(t, sector, 9, 42, columns);
    }
    Reopen();
    std::set<Column> loaded = {{6400, 6400}};
    Database::LoadPlayerExploredChunks(sector, 9, 42, loaded);
    std::set<Column> expected = columns;
    expected.insert({6400, 6400});
    EXPECT_EQ(loaded, expected);

    // Storing what was loaded again changes nothing; an empty set empties the row.
    {
        DatabaseWriteTransaction t;
        Database::StoreExploredChunks(t, sector, 9, 42, columns);
    }
    ASSERT_EQ(ExplorationTable->Rows.size(), 1u);
    EXPECT_EQ(std::get<3>(ExplorationTable->Rows.begin()->second.Columns), entries);
    {
        DatabaseWriteTransaction t;
        Database::StoreExploredChunks(t, sector, 9, 42, {});
        Database::StoreExploredChunks(t, sector, 9, 43, {});
    }
    ASSERT_EQ(ExplorationTable->Rows.size(), 2u);
    for (auto const& [id, row] : ExplorationTable->Rows)
        EXPECT_TRUE(std::get<3>(row.Columns).empty());
    std::set<Column> none;
    Database::LoadPlayerExploredChunks(sector, 10, 42, none);
    EXPECT_TRUE(none.empty());
}
