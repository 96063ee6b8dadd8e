// Instanced terrains: the encounter file (layout, damaged files, backup), the deletion of empty
// and expired instances, encounter records and members, and the follower boundaries.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "characters/npc.h"
#include "characters/player.h"
#include "common/file.h"
#include "database/database.h"
#include "server/settings.h"
#include "terrain/specialterrains.h"

namespace
{
using Vec3 = VECTOR3<double, double, double>;

uint64_t Now()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

std::vector<uint8_t> InstanceReadBytes(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void InstanceWriteBytes(std::string const& path, std::vector<uint8_t> const& bytes)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<char const*>(bytes.data()), std::streamsize(bytes.size()));
}

void Put64(std::vector<uint8_t>& out, uint64_t value)
{
    for (int i = 7; i >= 0; --i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

uint64_t Get64(std::vector<uint8_t> const& bytes, size_t at)
{
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i)
        v = v << 8 | bytes[at + i];
    return v;
}

std::vector<SharedPointer<TerrainInstance::Encounter_t const>> Definitions(size_t count)
{
    std::vector<SharedPointer<TerrainInstance::Encounter_t const>> out;
    for (size_t i = 0; i < count; ++i)
    {
        auto* encounter = new TerrainInstance::Encounter_t();
        encounter->m_Name = "Encounter" + std::to_string(i);
        out.emplace_back(MakeShared<TerrainInstance::Encounter_t const>(encounter));
    }
    return out;
}

class InstanceFileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char name[] = "/tmp/vs_instances_XXXXXX";
        char* made = mkdtemp(name);
        ASSERT_NE(made, nullptr);
        m_Folder = std::string(made) + "/";
        Settings::WorldFolder = m_Folder;
    }
    void TearDown() override
    {
        TerrainInstance::ScenarioPhaseCount = {};
        TerrainInstance::ScenarioActionCanBeSaved = {};
        {
            LOCK lock(TerrainInstance::InstancesMutex);
            TerrainInstance::Instances.clear();
        }
        Database::Close();
        std::error_code ignored;
        std::filesystem::remove_all(m_Folder, ignored);
    }

    SharedPointer<TerrainInstance> Make(uint64_t id, size_t encounters)
    {
        return MakeShared(new TerrainInstance(id, Definitions(encounters)));
    }

    std::string m_Folder;
};
} // namespace

TEST_F(InstanceFileTest, FileWithoutScenarioHoldsVersionRecordsAndEmptyScenarioHeader)
{
    SharedPointer<TerrainInstance> instance = Make(5, 3);
    TerrainInstance::EncounterData_t& first = instance->m_Encounters[0];
    first.m_Defeated = first.m_Activated = true;
    first.m_LastActivationTime = 0x1122334455667788ull;
    first.m_LastEngagementTime = 1700000000;
    first.m_EngagementCount = 4;
    instance->m_Encounters[2].m_Activated = true;
    instance->m_ScenarioValue = 99;
    ASSERT_TRUE(instance->SaveEncounters());

    std::string const file = TerrainInstance::GetEncountersFileName(5);
    EXPECT_EQ(file, m_Folder + "instance/5/encounters.dat");
    std::vector<uint8_t> const bytes = InstanceReadBytes(file);
    ASSERT_EQ(bytes.size(), 4u + 32u * 3u + 16u);
    EXPECT_EQ((std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4)), (std::vector<uint8_t>{0, 0, 0, 1}));
    EXPECT_EQ(Get64(bytes, 4), 3u);
    EXPECT_EQ(Get64(bytes, 12), 0x1122334455667788ull);
    EXPECT_EQ(Get64(bytes, 20), 1700000000u);
    EXPECT_EQ(Get64(bytes, 28), 4u);
    EXPECT_EQ(Get64(bytes, 36), 0u);
    EXPECT_EQ(Get64(bytes, 68), 2u);
    EXPECT_EQ(Get64(bytes, 100), 0u);   // no scenario: no phases
    EXPECT_EQ(Get64(bytes, 108), 99u);  // the scenario value is written all the same
    EXPECT_FALSE(File_t::Exists(file + ".backup"));

    // A second save replaces the file and leaves no backup; reading gives the records back.
    ASSERT_TRUE(instance->SaveEncounters());
    EXPECT_FALSE(File_t::Exists(file + ".backup"));
    SharedPointer<TerrainInstance> again = Make(5, 3);
    EXPECT_TRUE(again->m_Encounters[0].m_Defeated);
    EXPECT_TRUE(again->m_Encounters[0].m_Activated);
    EXPECT_EQ(again->m_Encounters[0].m_LastActivationTime, 0x1122334455667788ull);
    EXPECT_EQ(again->m_Encounters[0].m_EngagementCount, 4u);
    EXPECT_FALSE(again->m_Encounters[1].m_Defeated);
    EXPECT_FALSE(again->m_Encounters[2].m_Defeated);
    EXPECT_TRUE(again->m_Encounters[2].m_Activated);
}

TEST_F(InstanceFileTest, RecordFlagsOnlyEverSetFlags)
{
    struct Case_t
    {
        uint64_t flags;
        bool before;
        bool defeated, activated;
    };
    for (Case_t const& c : {Case_t{3, false, true, true}, Case_t{0, true, true, true}, Case_t{0, false, false, false},
                            Case_t{1, false, true, false}, Case_t{2, false, false, true}})
    {
        SCOPED_TRACE(c.flags);
        std::vector<uint8_t> record;
        Put64(record, c.flags);
        Put64(record, 7);
        Put64(record, 8);
        Put64(record, 9);
        MemoryFile_t file(record);
        TerrainInstance::EncounterData_t encounter;
        encounter.m_Defeated = encounter.m_Activated = c.before;
        encounter.Load(file, 1);
        EXPECT_EQ(encounter.m_Defeated, c.defeated);
        EXPECT_EQ(encounter.m_Activated, c.activated);
        EXPECT_EQ(encounter.m_EngagementCount, 9u);
    }
    // A short record changes nothing.
    std::vector<uint8_t> shortRecord(31, 0xFF);
    MemoryFile_t file(shortRecord);
    TerrainInstance::EncounterData_t encounter;
    encounter.Load(file, 1);
    EXPECT_FALSE(encounter.m_Defeated);
    EXPECT_EQ(encounter.m_EngagementCount, 0u);
}

TEST_F(InstanceFileTest, ScenarioProgressKeepsOnlySavableActions)
{
    TerrainInstance::ScenarioPhaseCount = [](TerrainInstance const&) { return size_t(2); };
    TerrainInstance::ScenarioActionCanBeSaved = [](TerrainInstance const&, size_t, uint64_t key,
                                                   std::vector<uint8_t> const&) { return key != 9; };
    SharedPointer<TerrainInstance> instance = Make(6, 1);
    instance->m_ScenarioProgress.resize(2);
    instance->m_ScenarioProgress[0] = {{1, {0xAA, 0xBB}}, {9, {0x01}}};
    instance->m_ScenarioProgress[1] = {{4, {}}};
    ASSERT_TRUE(instance->SaveEncounters());
    std::vector<uint8_t> const bytes = InstanceReadBytes(TerrainInstance::GetEncountersFileName(6));
    // 4 + 32, P and value, J = 1 with (key, length 2, 2 bytes), J = 1 with (key, length 0).
    ASSERT_EQ(bytes.size(), 4u + 32u + 16u + 8u + 16u + 2u + 8u + 16u);
    EXPECT_EQ(Get64(bytes, 36), 2u);
    EXPECT_EQ(Get64(bytes, 52), 1u);

    SharedPointer<TerrainInstance> again = Make(6, 1);
    ASSERT_EQ(again->m_ScenarioProgress.size(), 2u);
    EXPECT_EQ(again->m_ScenarioProgress[0], (std::map<uint64_t, std::vector<uint8_t>>{{1, {0xAA, 0xBB}}}));
    EXPECT_EQ(again->m_ScenarioProgress[1], (std::map<uint64_t, std::vector<uint8_t>>{{4, {}}}));
    EXPECT_EQ(again->m_ScenarioValue, 0u);  // not read back
}

TEST_F(InstanceFileTest, DamagedFilesAreReadOnlyAsFarAsTheyGo)
{
    std::string const file = TerrainInstance::GetEncountersFileName(7);
    std::vector<uint8_t> record;
    Put64(record, 1);
    Put64(record, 2);
    Put64(record, 3);
    Put64(record, 4);
    struct Case_t
    {
        char const* name;
        std::vector<uint8_t> bytes;
        bool firstDefeated;
        size_t phases;
    };
    std::vector<uint8_t> version1{0, 0, 0, 1};
    auto join = [](std::initializer_list<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> out;
        for (auto const& p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    std::vector<uint8_t> hugePhases, hugeLength, repeated;
    Put64(hugePhases, ~0ull);
    Put64(hugePhases, 0);
    Put64(hugeLength, 1);
    Put64(hugeLength, 0);
    Put64(hugeLength, 1);  // one entry
    Put64(hugeLength, 5);  // key
    Put64(hugeLength, 0x7FFFFFFFFFFFFFFFull);
    Put64(repeated, 1);
    Put64(repeated, 0);
    Put64(repeated, 2);
    for (uint8_t value : {1, 2})
    {
        Put64(repeated, 3);
        Put64(repeated, 1);
        repeated.push_back(value);
    }
    std::vector<Case_t> cases{
        {"empty", {}, false, 0},
        {"version only", version1, false, 0},
        {"record cut short", join({version1, std::vector<uint8_t>(record.begin(), record.begin() + 20)}), false, 0},
        {"version 0: no scenario", join({{0, 0, 0, 0}, record, std::vector<uint8_t>(16, 0)}), true, 0},
        {"phase count beyond the file", join({version1, record, record, hugePhases}), true, 0},
        {"entry length beyond the file", join({version1, record, record, hugeLength}), true, 1},
        {"repeated key keeps its first data", join({version1, record, record, repeated}), true, 1},
    };
    for (Case_t const& c : cases)
    {
        SCOPED_TRACE(c.name);
        InstanceWriteBytes(file, c.bytes);
        SharedPointer<TerrainInstance> instance = Make(7, 2);
        EXPECT_EQ(instance->m_Encounters[0].m_Defeated, c.firstDefeated);
        EXPECT_LE(instance->m_ScenarioProgress.size(), c.phases);
        EXPECT_EQ(InstanceReadBytes(file), c.bytes);  // reading never rewrites
    }
    SharedPointer<TerrainInstance> instance = Make(7, 2);
    ASSERT_EQ(instance->m_ScenarioProgress.size(), 1u);
    EXPECT_EQ(instance->m_ScenarioProgress[0].at(3), std::vector<uint8_t>{1});
}

TEST_F(InstanceFileTest, LeftoverBackupReplacesTheFile)
{
    std::string const file = TerrainInstance::GetEncountersFileName(8);
    std::vector<uint8_t> good{0, 0, 0, 1};
    Put64(good, 1);
    Put64(good, 0);
    Put64(good, 0);
    Put64(good, 0);
    InstanceWriteBytes(file, {0, 0});  // a file cut by a crash during the save
    InstanceWriteBytes(file + ".backup", good);
    SharedPointer<TerrainInstance> instance = Make(8, 1);
    EXPECT_TRUE(instance->m_Encounters[0].m_Defeated);
    EXPECT_FALSE(File_t::Exists(file + ".backup"));
    EXPECT_EQ(InstanceReadBytes(file), good);
}

TEST_F(InstanceFileTest, SaveDeletesInstancesEmptyForAnHourAndExpiredOnes)
{
    ASSERT_TRUE(Database::Initialize());
    SharedPointer<TerrainInstance> busy = Make(11, 1);
    busy->m_TimeStamp = Now() - 3 * 3600;
    busy->m_Players[1] = SharedPointer<Player_t>();
    busy->m_Players[2] = SharedPointer<Player_t>();
    SharedPointer<TerrainInstance> fresh = Make(12, 1);
    TerrainInstance::Add(busy);
    TerrainInstance::Add(fresh);

    // An expired instance that is not loaded: its rows and folder go too.
    int64_t const now = static_cast<int64_t>(Now());
    {
        DatabaseWriteTransaction transaction;
        Database::AddToInstance(transaction, 13, 1, {0, 0, 0}, 1, {0, 0, 0}, "Crypt", now - 3 * 86400, 0);
        Database::AddToInstance(transaction, 14, 1, {0, 0, 0}, 1, {0, 0, 0}, "Crypt", now + 86400, 0);
    }
    InstanceWriteBytes(TerrainInstance::GetFolder(13) + "/encounters.dat", {0, 0, 0, 1});
    InstanceWriteBytes(TerrainInstance::GetFolder(13) + "/other", {1});

    TerrainInstance::Save();
    EXPECT_TRUE(TerrainInstance::Get(11));
    EXPECT_TRUE(TerrainInstance::Get(12));
    EXPECT_EQ(InstanceReadBytes(TerrainInstance::GetEncountersFileName(11)).size(), 4u + 32u + 16u);
    EXPECT_FALSE(std::filesystem::exists(TerrainInstance::GetFolder(13)));
    EXPECT_EQ(Database::GetExpiredInstances(now - 86400), std::set<uint64_t>{});

    // Once its last player has left, the old instance goes with its folder; the new one stays.
    busy->m_Players.clear();
    TerrainInstance::Save();
    EXPECT_FALSE(TerrainInstance::Get(11));
    EXPECT_FALSE(std::filesystem::exists(TerrainInstance::GetFolder(11)));
    EXPECT_TRUE(TerrainInstance::Get(12));
    EXPECT_TRUE(File_t::Exists(TerrainInstance::GetEncountersFileName(12)));
}

TEST_F(InstanceFileTest, MembersPlayersAndDefeat)
{
    TerrainInstance::EncounterData_t encounter;
    SharedPointer<NPC_t> boss = MakeShared(new NPC_t(1)), add = MakeShared(new NPC_t(2)),
                         pet = MakeShared(new NPC_t(3)), marked = MakeShared(new NPC_t(4));
    pet->SetMaster(boss);
    marked->m_FlagByte = 1u << 7;
    add->m_Flags = 1u << 7;  // the encounter-member bit of the flag word does not keep it out
    for (auto const& npc : {boss, add, pet, marked})
        encounter.AddNPC(npc);
    EXPECT_EQ(encounter.m_NPCs.size(), 2u);
    encounter.AddDefeatedNPC(add);
    EXPECT_FALSE(encounter.m_Defeated);
    encounter.AddDefeatedNPC(boss);
    EXPECT_TRUE(encounter.m_Defeated);
    pet->SetMaster(SharedPointer<CharacterBase>());

    TerrainInstance instance;
    EXPECT_FALSE(instance.RemovePlayer(SharedPointer<Player_t>()));
}

TEST(EncounterBoundaryTest, FollowersStayInFrontOfCrossedPlanesAndOutOfTheirBoxes)
{
    auto* definition = new TerrainInstance::Encounter_t();
    // A wall at x = 10 facing +x, with its door box around (10, 0, 0).
    definition->m_Elements.push_back({{10, 0, 0}, {1, 0, 0}, {10, 1, 0}, {0.5, 1, 2}});
    SharedPointer<TerrainInstance::Encounter_t const> encounter(MakeShared<TerrainInstance::Encounter_t const>(definition));
    TerrainInstance::Encounter_t::CheckFollowerPositionData_t data;
    data.m_Encounter = encounter;
    Vec3 const half{0.5, 1, 0.5};

    // Nothing crossed and no plane check: anywhere goes.
    EXPECT_TRUE(encounter->CheckFollowerPosition({0, 0, 0}, half, nullptr, data, false));
    // With the plane check a follower behind the plane may not stand there.
    EXPECT_FALSE(encounter->CheckFollowerPosition({0, 0, 0}, half, nullptr, data, true));
    EXPECT_TRUE(encounter->CheckFollowerPosition({12, 0, 0}, half, nullptr, data, true));
    // Touching the plane with its box does not count as crossed.
    data.UpdateNPCPosition({10.2, 0, 0}, half, nullptr);
    EXPECT_FALSE(data.m_Crossed[0]);
    data.UpdateNPCPosition({12, 0, 0}, half, nullptr);
    ASSERT_TRUE(data.m_Crossed[0]);
    // Once crossed the bit stays, the follower may go behind the plane but not into the box.
    data.UpdateNPCPosition({0, 0, 0}, half, nullptr);
    EXPECT_TRUE(data.m_Crossed[0]);
    EXPECT_TRUE(encounter->CheckFollowerPosition({0, 0, 10}, half, nullptr, data, true));
    EXPECT_FALSE(encounter->CheckFollowerPosition({10, 0, 0}, half, nullptr, data, true));
    // No elements: always true.
    TerrainInstance::Encounter_t open;
    EXPECT_TRUE(open.CheckFollowerPosition({0, 0, 0}, half, nullptr, data, true));
}
