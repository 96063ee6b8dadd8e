// The world upgrade over small worlds in older row layouts: which steps run for a stored
// version, what each writes, that row identifiers stay, and that a failing or interrupted
// upgrade leaves the world as it was.
#include "database/test_world_fixture.h"

#include "database/database_world_detail.h"

#include <filesystem>
#include <map>

namespace
{
namespace L = DatabaseLayouts;
namespace fs = std::filesystem;

// Every file of the folder with its bytes.
std::map<std::string, std::vector<uint8_t>> Files(std::string const& folder)
{
    std::map<std::string, std::vector<uint8_t>> files;
    for (auto const& entry : fs::recursive_directory_iterator(folder))
        files[fs::relative(entry.path(), folder).string()] =
            entry.is_directory() ? std::vector<uint8_t>{'/'} : ReadFileBytes(entry.path().string());
    return files;
}

// Writes rows into a table file of the given layout; the rows named in gaps are deleted again,
// so that the file has holes in its row identifiers.
template <typename Table>
void WriteTable(std::string const& path, std::vector<typename Table::RowTuple> rows, std::vector<uint64_t> const& gaps = {})
{
    Table table(path);
    DatabaseWriteTransaction transaction;
    transaction.AddTable(&table);
    for (auto& row : rows)
        table.Insert(transaction, std::move(row));
    for (uint64_t id : gaps)
        table.DeleteRowById(transaction, id);
}

class UpgradeTest : public ::testing::Test
{
protected:
    // A world of the oldest layouts (stored version 0): two characters, ships with a hole in
    // their identifiers (one on a course, one free, one around an object that cannot be
    // orbited), vehicles, weapon abilities, instances, quests and markers.
    void OldestWorld()
    {
        L::Players26::RowTuple aboard{};
        std::get<5>(aboard) = 1;
        std::get<4>(aboard) = 5;
        std::get<25>(aboard) = "Ana";
        L::Players26::RowTuple planet{};
        std::get<5>(planet) = 0;
        std::get<4>(planet) = 5;
        std::get<25>(planet) = "Ben";
        WriteTable<L::Players26>(World.Path("players.db"), {aboard, planet});
        WriteTable<L::Accounts6>(World.Path("accounts.db"), {{"user", {}, "salt", "", "", 0}});
        L::Vehicles9::RowTuple low{}, high{};
        std::get<3>(low) = 0x1FFFFF;
        std::get<3>(high) = 0x200000;
        WriteTable<L::Vehicles9>(World.Path("vehicles.db"), {low, high});
        L::SpaceShips16::RowTuple orbit{}, course{}, free{}, unreachable{};
        std::get<4>(orbit) = 3;
        std::get<15>(orbit) = "Orbit";
        std::get<14>(course) = 1;
        std::get<3>(course) = {1, 2, 3};
        std::get<4>(course) = 4;
        std::get<15>(course) = "Course";
        std::get<14>(free) = 2;
        std::get<15>(free) = "Free";
        std::get<4>(unreachable) = 1ull << 33;
        std::get<5>(unreachable) = {1.5, 2.5, 3.5};
        std::get<15>(unreachable) = "Unreachable";
        // Identifiers 1, 3, 5 and 6 remain.
        WriteTable<L::SpaceShips16>(World.Path("spaceships.db"), {orbit, {}, course, {}, free, unreachable}, {2, 4});
        WriteTable<L::WeaponAbilities4>(World.Path("weaponabilities.db"),
                                        {{1, "Sword", "", {VECTOR2<uint8_t, uint64_t>(2, 77)}}});
        WriteTable<L::Instances7>(World.Path("instances.db"), {{1, 1, {0, 0, 0}, 1, {0, 0, 0}, "Cave", 100}});
        WriteTable<L::Quests4>(World.Path("quests.db"), {{31, 1, 4, {1}}});
        WriteTable<L::Marker6>(World.Path("marker.db"), {{1, {0, 0, 0}, 1, {1.0, 2.0, 3.0}, "Home", 0}});
    }

    WorldFolder World;
};

TEST_F(UpgradeTest, TheOldestWorldRunsEveryStep)
{
    OldestWorld();
    std::string error;
    ASSERT_TRUE(Database::UpdateVersion(0, &error)) << error;
    ASSERT_TRUE(Database::Initialize());

    auto const& ana = PlayersTable->GetRow(1)->Columns;
    EXPECT_EQ(std::get<4>(ana), (1ull << 32) + 5);  // aboard: a ship reference
    EXPECT_EQ(std::get<27>(ana), Database::NONE);
    EXPECT_EQ(std::get<33>(ana), Database::NONE);
    EXPECT_NE(std::get<31>(ana), (GlobalPlayerID_t{}));
    EXPECT_EQ(std::get<4>(PlayersTable->GetRow(2)->Columns), 5u);
    EXPECT_NE(std::get<31>(ana), std::get<31>(PlayersTable->GetRow(2)->Columns));

    EXPECT_EQ(std::get<3>(VehicleTable->GetRow(1)->Columns), 0x1FFFFFu);
    EXPECT_EQ(std::get<3>(VehicleTable->GetRow(2)->Columns), 0xFFE00000u);
    EXPECT_EQ(std::get<10>(VehicleTable->GetRow(2)->Columns), Database::NONE);

    // Ships keep their identifiers; a course becomes an orbit, a free ship gets no object.
    ASSERT_EQ(SpaceShipTable->Rows.size(), 4u);
    for (uint64_t id : {1u, 3u, 5u, 6u})
        ASSERT_NE(SpaceShipTable->GetRow(id), nullptr) << id;
    EXPECT_EQ(std::get<15>(SpaceShipTable->GetRow(3)->Columns), "Course");
    EXPECT_EQ(std::get<14>(SpaceShipTable->GetRow(3)->Columns), 0u);
    EXPECT_EQ(std::get<4>(SpaceShipTable->GetRow(3)->Columns), 4u);
    EXPECT_EQ(std::get<4>(SpaceShipTable->GetRow(5)->Columns), ~0ull);
    EXPECT_EQ(std::get<18>(SpaceShipTable->GetRow(6)->Columns), Database::NONE);
    EXPECT_EQ(SpaceShipTable->LastRowId, 6u);

    auto const& weapons = std::get<3>(WeaponAbilitiesTable->Rows.begin()->second.Columns);
    ASSERT_EQ(weapons.size(), 1u);
    EXPECT_EQ(weapons[0], (VECTOR3<uint8_t, uint64_t, uint8_t>(2, 77, 0)));
    EXPECT_EQ(std::get<7>(InstanceTable->GetRow(1)->Columns), 0u);
    EXPECT_EQ(std::get<9>(MarkerTable->GetRow(1)->Columns), 0.0f);
    EXPECT_EQ(std::get<6>(MarkerTable->GetRow(1)->Columns), (L::V3I{-1, -1, -1}));
    EXPECT_EQ(std::get<6>(AccountTable->Rows.begin()->second.Columns), 0u);
}

TEST_F(UpgradeTest, AShipWithoutAnOrbitIsLeftAsItWas)
{
    OldestWorld();
    L::SpaceShips16::RowTuple unreachable, freeShip;
    {
        L::SpaceShips16 before(World.Path("spaceships.db"));
        unreachable = before.GetRow(6)->Columns;
        freeShip = before.GetRow(5)->Columns;
    }
    std::string error;
    ASSERT_TRUE(Database::UpdateVersion(0, &error)) << error;
    ASSERT_TRUE(Database::Initialize());
    auto const& after = SpaceShipTable->GetRow(6)->Columns;
    EXPECT_EQ(std::get<12>(after), std::get<12>(unreachable));
    EXPECT_EQ(std::get<4>(after), std::get<4>(unreachable));
    EXPECT_EQ(std::get<12>(SpaceShipTable->GetRow(5)->Columns), std::get<12>(freeShip));
}

TEST_F(UpgradeTest, TheStoredVersionChoosesTheSteps)
{
    // Newer than every step: nothing is touched, whatever the files hold.
    WriteTable<L::Marker9>(World.Path("marker.db"), {{1, {0, 0, 0}, 1, {}, "Home", 0, {0, 0, 0}, 0, 0}});
    WriteTable<L::Players26>(World.Path("players.db"), {{}});
    auto const untouched = Files(World.Folder);
    for (unsigned int version : {0x18081Bu, 0x181013u})
    {
        ASSERT_TRUE(Database::UpdateVersion(version));
        EXPECT_EQ(Files(World.Folder), untouched) << version;
    }
    // 0x18081A: the marker step alone; the players.db of another layout stays as it is.
    std::string error;
    ASSERT_TRUE(Database::UpdateVersion(0x18081A, &error)) << error;
    L::Marker markers(World.Path("marker.db"));
    EXPECT_EQ(std::get<9>(markers.GetRow(1)->Columns), 0.0f);
    EXPECT_EQ(ReadFileBytes(World.Path("players.db")), untouched.at("players.db"));
}

TEST_F(UpgradeTest, AFailingStepLeavesTheWorldAsItWas)
{
    OldestWorld();
    // marker.db is of the current layout already: the marker steps near the end fail.
    fs::remove(World.Path("marker.db"));
    WriteTable<L::Marker>(World.Path("marker.db"), {{1, {0, 0, 0}, 1, {}, "Home", 0, {0, 0, 0}, 0, 0, 0.0f}});
    auto const before = Files(World.Folder);
    std::string error;
    EXPECT_FALSE(Database::UpdateVersion(0, &error));
    EXPECT_NE(error.find("marker.db"), std::string::npos) << error;
    EXPECT_NE(error.find("Incompatible database format."), std::string::npos) << error;
    EXPECT_EQ(Files(World.Folder), before);
}

TEST_F(UpgradeTest, ACopyLeftByACrashIsPutBackUnlessTheNewVersionWasStored)
{
    OldestWorld();
    auto const before = Files(World.Folder);
    std::string error;
    ASSERT_TRUE(Database::UpdateVersion(0, &error)) << error;
    auto const upgraded = Files(World.Folder);
    ASSERT_TRUE(upgraded.count("upgrade-backup/players.db"));

    // The version was never raised (a stop before the world was saved): the copy goes back.
    ASSERT_TRUE(Database::RecoverUpgrade(0, &error)) << error;
    EXPECT_EQ(Files(World.Folder), before);

    // The raised version was stored: the copy is dropped and the new tables stay.
    ASSERT_TRUE(Database::UpdateVersion(0, &error)) << error;
    ASSERT_TRUE(Database::RecoverUpgrade(0x181013, &error)) << error;
    EXPECT_FALSE(fs::exists(World.Path("upgrade-backup")));
    ASSERT_TRUE(Database::Initialize());
    EXPECT_EQ(PlayersTable->Rows.size(), 2u);
}
}  // namespace
