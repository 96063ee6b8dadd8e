// Ships in spaceships.db: rows built into ships (identifier = row + 2^32), the owner selection,
// and a save that survives reopening the world with its row identifier kept.
#include "test_world_fixture.h"

#include "universe/spaceobject.h"

#include <cmath>
#include <limits>
#include <set>

namespace
{
using ShipRow = DatabaseLayouts::SpaceShips::RowTuple;

constexpr uint64_t kShipOwner = 41;

ShipRow StoredShipRow(uint64_t owner, uint8_t state)
{
    ShipRow row{};
    std::get<0>(row) = owner;
    std::get<1>(row) = SpaceShip::EOwnerType_Player;
    std::get<2>(row) = 3;                                  // ship type
    std::get<3>(row) = VECTOR3<long, long, long>(1, -2, 3); // orbited (or course end) sector
    std::get<4>(row) = 4;                                  // and object
    std::get<5>(row) = VECTOR3<long, long, long>(7, 7, 7);  // course start sector
    std::get<6>(row) = VECTOR3<long, long, long>(5, 6, 7);  // course start object's sector
    std::get<7>(row) = 2;
    std::get<8>(row) = VECTOR3<unsigned long, unsigned long, unsigned long>(10, 20, 30);
    std::get<9>(row) = 1234.5;
    std::get<10>(row) = VECTOR3<long, long, long>(0, 0, -1);
    std::get<11>(row) = VECTOR3<unsigned long, unsigned long, unsigned long>(100, 200, 300);
    std::get<12>(row) = VECTOR3<double, double, double>(0.25, 0.5, 0.75);
    std::get<14>(row) = state;
    std::get<15>(row) = "Dawn";
    std::get<16>(row) = VECTOR3<double, double, double>(1.0, 2.0, 3.0);
    std::get<17>(row) = {9, 8, 7};
    std::get<18>(row) = Database::NONE;
    return row;
}

class WorldShips : public WorldTest
{
protected:
    uint64_t AddShip(ShipRow row)
    {
        DatabaseWriteTransaction transaction;
        transaction.AddTable(SpaceShipTable.get());
        return SpaceShipTable->Insert(transaction, std::move(row));
    }
};
} // namespace

TEST_F(WorldShips, RowsBuildShipsByState)
{
    uint64_t const orbiting = AddShip(StoredShipRow(kShipOwner, 0));
    uint64_t const flying = AddShip(StoredShipRow(kShipOwner, 1));
    uint64_t const free = AddShip(StoredShipRow(kShipOwner, 2));
    uint64_t const unknownState = AddShip(StoredShipRow(kShipOwner, 3));
    ASSERT_EQ(orbiting, 1u);

    SpaceObject::Address_t const endAddress(VECTOR3<long, long, long>(1, -2, 3), 4);
    UniversePositionHighPrecision_t const endPosition(VECTOR3<long, long, long>(0, 0, -1),
                                                      VECTOR3<unsigned long, unsigned long, unsigned long>(100, 200, 300));
    SharedPointer<SpaceShip> const ship = Database::LoadSpaceShip(orbiting);
    ASSERT_TRUE(ship);
    EXPECT_EQ(ship->GetShipID(), 4294967297ul);
    EXPECT_TRUE(ship->IsStored());
    EXPECT_EQ(ship->GetShipType(), 3u);
    EXPECT_EQ(ship->GetOwnerType(), SpaceShip::EOwnerType_Player);
    EXPECT_EQ(ship->m_Owner, kShipOwner);
    EXPECT_EQ(ship->GetMaxVelocity(), SpaceShip::STORED_MAX_VELOCITY);
    EXPECT_TRUE(ship->m_OrbitAddress == endAddress);
    EXPECT_TRUE(ship->m_CourseStartAddress == SpaceObject::INVALID_ID);
    EXPECT_TRUE(ship->m_Position == endPosition);
    EXPECT_EQ(ship->m_Rotation, Vector3d_t(0.25, 0.5, 0.75));
    EXPECT_EQ(ship->m_OriginRotation, Vector3d_t(1.0, 2.0, 3.0));
    EXPECT_EQ(ship->m_Name, "Dawn");
    EXPECT_EQ(ship->m_SavedData, (std::vector<uint8_t>{9, 8, 7}));
    EXPECT_EQ(ship->GetCourse(), nullptr);

    // A ship stored on a course stands at the course's end, the start kept as its origin.
    SharedPointer<SpaceShip> const arrived = Database::LoadSpaceShip(flying);
    ASSERT_TRUE(arrived);
    EXPECT_TRUE(arrived->m_OrbitAddress == endAddress);
    EXPECT_TRUE(arrived->m_Position == endPosition);
    EXPECT_TRUE(arrived->m_CourseStartAddress == SpaceObject::Address_t(VECTOR3<long, long, long>(5, 6, 7), 2));
    EXPECT_TRUE(arrived->m_OriginPosition ==
                UniversePositionHighPrecision_t(VECTOR3<long, long, long>(7, 7, 7),
                                                VECTOR3<unsigned long, unsigned long, unsigned long>(10, 20, 30)));
    EXPECT_EQ(arrived->GetCourse(), nullptr);

    // Free in open space: no orbited object.
    SharedPointer<SpaceShip> const drifting = Database::LoadSpaceShip(free);
    ASSERT_TRUE(drifting);
    EXPECT_TRUE(drifting->m_OrbitAddress == SpaceObject::INVALID_ID);
    EXPECT_TRUE(drifting->m_Position == endPosition);

    // A state the table does not know, and a row that does not exist, give no ship.
    EXPECT_FALSE(Database::LoadSpaceShip(unknownState));
    EXPECT_FALSE(Database::LoadSpaceShip(999));
}

TEST_F(WorldShips, OwnerSelectionSkipsOtherOwnersKnownShipsAndBadRows)
{
    uint64_t const first = AddShip(StoredShipRow(kShipOwner, 0));
    AddShip(StoredShipRow(kShipOwner + 1, 0));
    AddShip(StoredShipRow(kShipOwner, 7));
    uint64_t const third = AddShip(StoredShipRow(kShipOwner, 2));
    ShipRow alliance = StoredShipRow(kShipOwner, 0);
    std::get<1>(alliance) = SpaceShip::EOwnerType_Other;
    AddShip(std::move(alliance));

    std::set<uint64_t> ids;
    {
        DatabaseTransaction transaction;
        for (SharedPointer<SpaceShip> const& ship :
             Database::LoadSpaceShipsOfOwner(transaction, kShipOwner, SpaceShip::EOwnerType_Player, {}))
            ids.insert(ship->GetShipID());
    }
    EXPECT_EQ(ids, (std::set<uint64_t>{first + SpaceShip::ROW_ID_OFFSET, third + SpaceShip::ROW_ID_OFFSET}));

    DatabaseTransaction transaction;
    std::vector<SharedPointer<SpaceShip>> const rest = Database::LoadSpaceShipsOfOwner(
        transaction, kShipOwner, SpaceShip::EOwnerType_Player, {first + SpaceShip::ROW_ID_OFFSET});
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0]->GetShipID(), third + SpaceShip::ROW_ID_OFFSET);
}

TEST_F(WorldShips, SaveWritesTheRowAndOutlivesAReopen)
{
    AddShip(StoredShipRow(kShipOwner + 5, 0));
    uint64_t const row = AddShip(StoredShipRow(kShipOwner, 1));
    ASSERT_EQ(row, 2u);
    SharedPointer<SpaceShip> ship = Database::LoadSpaceShip(row);
    ASSERT_TRUE(ship);
    UniversePositionHighPrecision_t const moved(VECTOR3<long, long, long>(-3, 4, 0),
                                                VECTOR3<unsigned long, unsigned long, unsigned long>(5, 6, 7));
    ship->m_Position = moved;
    ship->m_OrbitAddress = SpaceObject::INVALID_ID;
    ship->m_Rotation = Vector3d_t(0.0, 1.5, 0.0);
    ship->m_Name = "Renamed";
    ship->m_SavedData = {1, 2, 3, 4};
    Database::SaveSpaceShip(ship);
    // A ship without a row (a temporary one) writes nothing.
    Database::SaveSpaceShip(SpaceShip::FromRow(SpaceShip::FIRST_TEMPORARY_ID, 3, SpaceShip::EOwnerType_Temporary,
                                               kShipOwner, moved));

    Reopen();
    auto const* stored = SpaceShipTable->GetRow(row);
    ASSERT_NE(stored, nullptr);
    auto const& c = stored->Columns;
    EXPECT_EQ(std::get<14>(c), 2u);            // free: no course, no orbited object
    EXPECT_TRUE(std::isinf(std::get<9>(c)));   // no course: start time +infinity
    EXPECT_EQ(std::get<2>(c), 3u);             // the type is kept
    EXPECT_EQ(std::get<18>(c), Database::NONE); // and so is the last column
    EXPECT_EQ(SpaceShipTable->Select<std::vector<DatabaseLayouts::SpaceShips::Row*>>().size(), 2u);

    SharedPointer<SpaceShip> const again = Database::LoadSpaceShip(row);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->GetShipID(), row + SpaceShip::ROW_ID_OFFSET);
    EXPECT_TRUE(again->m_OrbitAddress == SpaceObject::INVALID_ID);
    EXPECT_TRUE(again->m_Position == moved);
    EXPECT_EQ(again->m_Rotation, Vector3d_t(0.0, 1.5, 0.0));
    EXPECT_EQ(again->m_Name, "Renamed");
    EXPECT_EQ(again->m_SavedData, (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(again->m_Owner, kShipOwner);
}
