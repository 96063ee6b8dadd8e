// A vehicle driven across columns: the column that references it follows it, the new column's
// watchers see it move and those who only watched the old column learn that it left their sight.
#include <deque>

#include "characters/character_fixture.h"
#include "characters/vehicles.h"
#include "column_fixture.h"

using namespace ColumnTest;

namespace
{
class VehicleColumns : public World
{
protected:
    void TearDown() override
    {
        CharacterTest::RunQueuedJobs();
        for (CharacterTest::TestPlayer& p : m_Watchers)
        {
            NetworkClass::ForgetPlayer(p.Player.Get());
            p.Player->RemovePlayer();
        }
        m_Watchers.clear();
        CharacterTest::MadeCharacters().clear();
        World::TearDown();
    }
    CharacterTest::TestPlayer& Watcher(unsigned long id, std::vector<Column*> const& columns)
    {
        m_Watchers.push_back(CharacterTest::MakePlayer(id));
        for (Column* column : columns)
        {
            LOCK lock(m_Terrain->GetChunkCharacterMutex(column->m_Position));
            column->m_NearPlayers.insert(WeakPointer<Player_t>(m_Watchers.back().Player));
        }
        return m_Watchers.back();
    }
    SharedPointer<Vehicle> StandingVehicle(uint64_t id, Column& column)
    {
        SharedPointer<Vehicle> vehicle = MakeShared(new Vehicle(id, SharedPointer<VehicleType const>()));
        vehicle->m_LocationKind = Vehicle::LOCATION_TERRAIN;
        vehicle->m_TerrainAddress = Vehicle::TerrainAddress_t(m_Terrain->GetSector(), m_Terrain->GetObjectID());
        vehicle->m_Terrain = SharedPointer<Terrain>(m_Terrain);
        LOCK lock(m_Terrain->GetChunkCharacterMutex(column.m_Position));
        column.m_Vehicles.push_back(vehicle);
        return vehicle;
    }
    static bool Holds(Column const& column, Vehicle const& vehicle)
    {
        for (WeakPointer<Vehicle> const& weak : column.m_Vehicles)
            if (weak.GetUnsafe() == &vehicle)
                return true;
        return false;
    }
    SharedPointer<NetworkPacket> PositionPacket(uint64_t id)
    {
        SharedPointer<NetworkPacketCharacterPositionEx> packet =
            MakeShared(new NetworkPacketCharacterPositionEx(NetworkPacketID(m_Watchers.front().Player, ~0ul),
                                                            m_Watchers.front().Player, 1));
        packet->m_Element.EntityID = id;
        packet->Write();
        return SharedPointer<NetworkPacket>(packet);
    }
    static std::vector<uint64_t> EventValues(std::vector<CharacterTest::Sent_t> const& sent, uint32_t type)
    {
        std::vector<uint64_t> values;
        for (CharacterTest::Sent_t const& s : sent)
            if (s.Type == type && s.Payload.size() >= 8)
                values.push_back(CharacterTest::LoadBig64(s.Payload, s.Payload.size() - 8));
        return values;
    }

    std::deque<CharacterTest::TestPlayer> m_Watchers;
};
} // namespace

TEST_F(VehicleColumns, TheReferenceFollowsTheVehicleAndTheOldColumnsWatchersSeeItLeave)
{
    Column* from = Load({0, 0});
    Column* to = Load({64, 0});
    ASSERT_NE(from, nullptr);
    ASSERT_NE(to, nullptr);
    CharacterTest::TestPlayer& both = Watcher(9101, {from, to});
    CharacterTest::TestPlayer& oldOnly = Watcher(9102, {from});
    CharacterTest::TestPlayer& newOnly = Watcher(9103, {to});
    SharedPointer<Vehicle> vehicle = StandingVehicle(9201, *from);

    Terrain::MoveVehicle(SharedPointer<Terrain>(m_Terrain), {0, 0}, cOpenWorld, {64, 0}, cOpenWorld, vehicle,
                         PositionPacket(9201), true);
    EXPECT_FALSE(Holds(*from, *vehicle));
    EXPECT_TRUE(Holds(*to, *vehicle));
    // The new column's watchers get the position; only the old column's lose sight of it.
    EXPECT_EQ(both.TakeTypes(), std::vector<uint32_t>{34});
    EXPECT_EQ(newOnly.TakeTypes(), std::vector<uint32_t>{34});
    std::vector<CharacterTest::Sent_t> const lost = oldOnly.TakeSent();
    EXPECT_EQ(EventValues(lost, 43), std::vector<uint64_t>{9201});
    EXPECT_EQ(EventValues(lost, 34), std::vector<uint64_t>{});

    // Within one column nothing moves, and without the every-third flag nobody is told.
    Terrain::MoveVehicle(SharedPointer<Terrain>(m_Terrain), {64, 0}, cOpenWorld, {64, 0}, cOpenWorld, vehicle,
                         PositionPacket(9201), false);
    EXPECT_TRUE(Holds(*to, *vehicle));
    EXPECT_TRUE(both.TakeTypes().empty());
    EXPECT_TRUE(oldOnly.TakeTypes().empty());
}

TEST_F(VehicleColumns, AVehicleThatLeftTheTerrainIsDroppedAndNotCarriedOver)
{
    Column* from = Load({0, 0});
    Column* to = Load({64, 0});
    ASSERT_NE(from, nullptr);
    ASSERT_NE(to, nullptr);
    SharedPointer<Vehicle> vehicle = StandingVehicle(9202, *from);
    vehicle->m_LocationKind = Vehicle::LOCATION_SPACE;
    Terrain::MoveVehicle(SharedPointer<Terrain>(m_Terrain), {0, 0}, cOpenWorld, {64, 0}, cOpenWorld, vehicle,
                         SharedPointer<NetworkPacket>(), true);
    EXPECT_FALSE(Holds(*from, *vehicle));
    EXPECT_FALSE(Holds(*to, *vehicle));
}
