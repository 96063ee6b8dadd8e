// Vehicles in vehicles.db: the rows of one owner built into vehicles (identifier = row), known
// identifiers kept, unknown states left out, and the registration at entry.
#include "test_world_fixture.h"

#include "characters/vehicles.h"

#include <map>

namespace
{
using VehicleRow = DatabaseLayouts::Vehicles::RowTuple;

constexpr uint64_t kVehicleOwner = 52;

VehicleRow StoredVehicleRow(uint64_t owner, uint8_t state)
{
    VehicleRow row{};
    std::get<0>(row) = owner;
    std::get<1>(row) = 6;                                                // vehicle type
    std::get<2>(row) = VECTOR3<long, long, long>(0, 0, 0);               // a ship's terrain
    std::get<3>(row) = (1ul << 32) + 9;                                  // the ship
    std::get<4>(row) = VECTOR3<long, long, long>(0, 0, 0);               // position: sector
    std::get<5>(row) = VECTOR3<unsigned long, unsigned long, unsigned long>(256 * 12, 256 * 40, 128); // 12, 40, 0.5
    std::get<6>(row) = VECTOR3<double, double, double>(0, 1.5, 0);
    std::get<7>(row) = VECTOR3<double, double, double>(0.25, 0, -2);
    std::get<8>(row) = state;
    std::get<9>(row) = {1, 2, 3};
    std::get<10>(row) = Database::NONE;
    return row;
}

class WorldVehicles : public WorldTest
{
protected:
    void TearDown() override
    {
        VehicleType::ClearRegistry();
        {
            LOCK lock(Vehicle::Mutex);
            for (auto const& [id, vehicle] : Vehicle::VehiclesOfPlayer[kVehicleOwner])
                Vehicle::Vehicles.erase(id);
            Vehicle::VehiclesOfPlayer.erase(kVehicleOwner);
        }
        WorldTest::TearDown();
    }
    uint64_t AddVehicle(VehicleRow row)
    {
        DatabaseWriteTransaction transaction;
        transaction.AddTable(VehicleTable.get());
        return VehicleTable->Insert(transaction, std::move(row));
    }
};
} // namespace

TEST_F(WorldVehicles, TheOwnersRowsBuildVehiclesAndKnownOnesStay)
{
    SharedPointer<VehicleType> type = MakeShared(new VehicleType());
    type->m_ID = 6;
    VehicleType::Register(type);
    uint64_t const onDeck = AddVehicle(StoredVehicleRow(kVehicleOwner, 1));
    uint64_t const inSpace = AddVehicle(StoredVehicleRow(kVehicleOwner, 2));
    uint64_t const damaged = AddVehicle(StoredVehicleRow(kVehicleOwner, 7));
    uint64_t const others = AddVehicle(StoredVehicleRow(kVehicleOwner + 1, 1));
    ASSERT_NE(onDeck, 0u);

    std::map<unsigned long, SharedPointer<Vehicle>> owned;
    SharedPointer<Vehicle> const known = MakeShared(new Vehicle(inSpace, SharedPointer<VehicleType const>()));
    owned[inSpace] = known;
    Database::LoadVehicles(kVehicleOwner, owned);
    // The deck vehicle is added, the known one kept, the damaged and the other owner's left out.
    ASSERT_EQ(owned.size(), 2u);
    EXPECT_EQ(owned.count(damaged), 0u);
    EXPECT_EQ(owned.count(others), 0u);
    EXPECT_EQ(owned[inSpace], known);

    Vehicle const& v = *owned[onDeck];
    EXPECT_EQ(v.GetID(), onDeck);
    EXPECT_EQ(v.m_Type.Get(), type.Get());
    EXPECT_EQ(v.m_Owner, kVehicleOwner);
    EXPECT_EQ(v.m_LocationKind, Vehicle::LOCATION_TERRAIN);
    EXPECT_TRUE(v.m_TerrainAddress == Vehicle::TerrainAddress_t(VECTOR3<long, long, long>(0, 0, 0), (1ul << 32) + 9));
    EXPECT_EQ(v.m_TerrainPosition, (VECTOR3<double, double, double>(12, 40, 0.5)));
    EXPECT_EQ(v.m_Rotation, (VECTOR3<double, double, double>(0, 1.5, 0)));
    EXPECT_EQ(v.m_Velocity, (VECTOR3<float, float, float>(0.25f, 0, -2)));
    EXPECT_EQ(v.m_StateBlob, (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(WorldVehicles, EntryRegistersTheOwnersVehiclesOnce)
{
    uint64_t const onDeck = AddVehicle(StoredVehicleRow(kVehicleOwner, 1));
    Vehicle::LoadVehicles(kVehicleOwner);
    SharedPointer<Vehicle> const first = Vehicle::GetVehicle(onDeck);
    ASSERT_TRUE(first);
    // Without its type registered the vehicle is built without one.
    EXPECT_FALSE(first->m_Type);
    // A second entry finds the same vehicle.
    Vehicle::LoadVehicles(kVehicleOwner);
    EXPECT_EQ(Vehicle::GetVehicle(onDeck), first);
}
