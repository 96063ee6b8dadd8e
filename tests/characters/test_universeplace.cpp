// A player's place in space from its record, vehicle and ship, and the advance of its ships along
// their courses: arrival, the departed mark, and which ship takes the player in and out of the
// space lists.
#include <gtest/gtest.h>

#include <memory>

#include "characters/character_fixture.h"
#include "characters/vehicles.h"
#include "universe/course.h"
#include "universe/sector.h"
#include "universe/spaceobject.h"
#include "universe/universe.h"

using namespace CharacterTest;

namespace
{
using Vec = VECTOR3<double, double, double>;
using Address_t = Player_t::ObjectAddress_t;
using Sector_t = VECTOR3<long, long, long>;

Address_t const StationAddress{{3, -4, 5}, 7};
Address_t const PlanetAddress{{3, -4, 5}, 2};

UniversePositionHighPrecision_t PlaceAt(double x, double y, double z) { return UniversePositionHighPrecision_t(Vec(x, y, z)); }

// A course from `start` to `end` (universe seconds) along +x from the origin at 2 units a
// second; it ends at (100, 0, 0) with the angles (0, 1, 0) and no end object.
std::unique_ptr<Course_t> Course(double start, double end)
{
    auto* line = new CourseLine_t();
    line->m_StartTime = start;
    line->m_Duration = end - start;
    line->m_StartSpeed = 2.0;
    line->m_LineDirection = line->m_StartView = Vec(1, 0, 0);
    line->m_StartUp = Vec(0, 1, 0);
    CourseEndOrbit_t orbit;
    orbit.Position = UniversePosition_t(Vec(100, 0, 0));
    orbit.Angles = Vec(0, 1, 0);
    return std::make_unique<Course_t>(SharedPointer<Sector>(), SharedPointer<Sector>(), nullptr, nullptr, start, end,
                                      std::vector<SharedPointer<CourseElement>>{MakeShared<CourseElement>(line)},
                                      orbit);
}

// Whether any loaded sector lists the player in space.
bool InSpaceLists(Player_t const* player)
{
    std::vector<SharedPointer<Sector>> sectors;
    {
        LOCK lock(Universe::SectorMutex);
        for (auto const& [coordinates, sector] : Universe::Sectors)
            sectors.push_back(sector);
    }
    for (SharedPointer<Sector> const& sector : sectors)
    {
        LOCK lock(Sector::GetMutex(sector->Coordinates));
        if (sector->NearbyPlayers.count(player) != 0)
            return true;
    }
    return false;
}

class UniversePlace : public CharacterTestBase
{
protected:
    void SetUp() override
    {
        CharacterTestBase::SetUp();
        if (Universe::SectorVersions.empty())
            Universe::SectorVersions.resize(1);
        m_Player = MakePlayer(4711);
        m_Now = Universe::GetTime();
    }
    void TearDown() override
    {
        Universe::RemovePlayer(m_Player.Player.Get());
        for (SharedPointer<SpaceShip> const& ship : m_Ships)
        {
            LOCK lock(*ship->GetDefaultMutex());
            Universe::RemoveSpaceShip(ship->m_OrbitAddress, ship->m_Position, ship);
            SpaceShip::ForceDelete(ship);
        }
        m_Ships.clear();
        m_Player.Player->m_Position->m_Ship = SharedPointer<SpaceShip>();
        Vehicle::RemoveFromRegistry(77);
        m_Player.Player->m_Position->m_VehicleID = ~0ul;
        CharacterTestBase::TearDown();
    }
    Player_t::Position_t& Record() { return *m_Player.Player->m_Position; }
    // A ship of the player's resting at the origin of open space.
    SharedPointer<SpaceShip> Ship(unsigned long id)
    {
        SharedPointer<SpaceShip> const ship = MakeShared(new SpaceShip(
            id, 1, SpaceShip::EOwnerType_Player, PlaceAt(0, 0, 0), Vec(0, 0, 1), Vec(0, 1, 0), 1000.0));
        ship->m_Owner = 4711;
        EXPECT_TRUE(SpaceShip::Add(ship));
        m_Ships.push_back(ship);
        return ship;
    }
    SharedPointer<Vehicle> AddVehicle(int32_t location)
    {
        SharedPointer<Vehicle> const vehicle = MakeShared(new Vehicle(77, SharedPointer<VehicleType const>()));
        vehicle->m_LocationKind = location;
        vehicle->m_TerrainAddress = StationAddress;
        vehicle->m_Position = PlaceAt(12, 0, 0);
        {
            LOCK registry(Vehicle::Mutex);
            Vehicle::Vehicles[77] = vehicle;
        }
        Record().m_VehicleID = 77;
        return vehicle;
    }
    // The player in the space lists at the origin of open space.
    void EnterSpace() { Universe::AddPlayer(SpaceObject::INVALID_ID, PlaceAt(0, 0, 0), m_Player.Player); }

    TestPlayer m_Player;
    std::vector<SharedPointer<SpaceShip>> m_Ships;
    double m_Now = 0;
};

TEST_F(UniversePlace, WithoutVehicleOrShipTheRecordDecides)
{
    struct Case_t
    {
        int32_t placeKind;
        bool present;
        Address_t address;
        bool sector;
    };
    for (Case_t const c : {Case_t{0, false, SpaceObject::INVALID_ID, false},
                           Case_t{1, true, SpaceObject::INVALID_ID, true}, Case_t{2, true, StationAddress, false},
                           Case_t{5, false, SpaceObject::INVALID_ID, false}})
    {
        SCOPED_TRACE(c.placeKind);
        Record().m_PlaceKind = c.placeKind;
        Record().m_ObjectAddress = {StationAddress.x, StationAddress.z};
        EXPECT_EQ(m_Player.Player->GetOrbittedObject(), StationAddress);
        Player_t::UniverseAddPosition_t const add = m_Player.Player->GetUniverseAddPosition();
        EXPECT_EQ(add.m_Present, c.present);
        EXPECT_EQ(add.m_Address, c.address);
        EXPECT_EQ(Vec(add.m_Position), Vec(0, 0, 0));
        std::optional<Sector_t> const sector = m_Player.Player->GetUniverseSectorPosition();
        EXPECT_EQ(sector.has_value(), c.sector);
        if (sector)
        {
            EXPECT_EQ(*sector, StationAddress.x);
        }
    }
}

TEST_F(UniversePlace, AVehicleInSpaceDecidesAndOneOnATerrainIsSkipped)
{
    SharedPointer<Vehicle> const vehicle = AddVehicle(Vehicle::LOCATION_SPACE);
    Record().m_PlaceKind = 0;
    Record().m_ObjectAddress = {PlanetAddress.x, PlanetAddress.z};
    Player_t::UniverseAddPosition_t add = m_Player.Player->GetUniverseAddPosition();
    EXPECT_TRUE(add.m_Present);
    EXPECT_EQ(add.m_Address, SpaceObject::INVALID_ID);
    EXPECT_EQ(Vec(add.m_Position), Vec(12, 0, 0));
    EXPECT_EQ(m_Player.Player->GetUniverseSectorPosition(), PlaceAt(12, 0, 0).GetSector());
    // The orbited object never asks the vehicle.
    EXPECT_EQ(m_Player.Player->GetOrbittedObject(), PlanetAddress);

    vehicle->m_LocationKind = Vehicle::LOCATION_AT_ADDRESS;
    add = m_Player.Player->GetUniverseAddPosition();
    EXPECT_TRUE(add.m_Present);
    EXPECT_EQ(add.m_Address, StationAddress);
    EXPECT_EQ(m_Player.Player->GetUniverseSectorPosition(), StationAddress.x);

    vehicle->m_LocationKind = Vehicle::LOCATION_TERRAIN;
    EXPECT_FALSE(m_Player.Player->GetUniverseAddPosition().m_Present);
    EXPECT_FALSE(m_Player.Player->GetUniverseSectorPosition());
}

TEST_F(UniversePlace, AShipsCourseDecidesWhereThePlayerIs)
{
    SharedPointer<SpaceShip> const ship = Ship(0x100000010ul);
    ship->m_CourseStartAddress = PlanetAddress;
    ship->m_OrbitAddress = StationAddress;
    Record().m_PlaceKind = 1;
    Record().m_Ship = ship;
    struct Case_t
    {
        char const* name;
        double start, end;
        Address_t orbitted;
        bool present;
    };
    for (Case_t const c : {Case_t{"future", m_Now + 1000, m_Now + 2000, PlanetAddress, false},
                           Case_t{"under way", m_Now - 10, m_Now + 1000, SpaceObject::INVALID_ID, false},
                           Case_t{"ended", m_Now - 20, m_Now - 10, StationAddress, true}})
    {
        SCOPED_TRACE(c.name);
        ship->SetCourse(Course(c.start, c.end));
        EXPECT_EQ(m_Player.Player->GetOrbittedObject(), c.orbitted);
        EXPECT_EQ(m_Player.Player->GetUniverseAddPosition().m_Present, c.present);
    }
    // Under way the sector follows the ship along its course.
    ship->SetCourse(Course(m_Now - 10, m_Now + 1000));
    EXPECT_EQ(m_Player.Player->GetUniverseSectorPosition(), ship->GetPosition(m_Now).GetSector());
    ship->SetCourse(std::unique_ptr<Course_t>());
    Player_t::UniverseAddPosition_t const add = m_Player.Player->GetUniverseAddPosition();
    EXPECT_TRUE(add.m_Present);
    EXPECT_EQ(add.m_Address, StationAddress);
    EXPECT_EQ(m_Player.Player->GetUniverseSectorPosition(), StationAddress.x);
}

TEST_F(UniversePlace, ShipsUnderWayMoveAndOnlyTheOwnShipTakesThePlayerOutOfSpace)
{
    SharedPointer<SpaceShip> const own = Ship(0x100000020ul);
    SharedPointer<SpaceShip> const other = Ship(0x100000021ul);
    SharedPointer<SpaceShip> const later = Ship(0x100000022ul);
    SharedPointer<SpaceShip> const excluded = Ship(0x100000023ul);
    for (SharedPointer<SpaceShip> const& ship : {own, other, excluded})
        ship->SetCourse(Course(10, 60));
    later->SetCourse(Course(40, 60));
    Record().m_PlaceKind = 2;
    EnterSpace();
    ASSERT_TRUE(InSpaceLists(m_Player.Player.Get()));

    // Another ship under way leaves the player where it is.
    Player_t::UpdatePlayerShips(m_Player.Player, 20, excluded);
    EXPECT_TRUE(InSpaceLists(m_Player.Player.Get()));
    EXPECT_EQ(Vec(other->m_Position), Vec(20, 0, 0));
    EXPECT_TRUE(other->GetCourse()->m_Departed);
    EXPECT_EQ(Vec(excluded->m_Position), Vec(0, 0, 0));
    EXPECT_FALSE(excluded->GetCourse()->m_Departed);
    EXPECT_EQ(Vec(later->m_Position), Vec(0, 0, 0));
    EXPECT_FALSE(later->GetCourse()->m_Departed);

    // The own ship under way takes the player out.
    Record().m_PlaceKind = 1;
    Record().m_Ship = own;
    Player_t::UpdatePlayerShips(m_Player.Player, 30, excluded);
    EXPECT_FALSE(InSpaceLists(m_Player.Player.Get()));
    EXPECT_EQ(Vec(own->m_Position), Vec(40, 0, 0));
}

TEST_F(UniversePlace, AShipArrivesAtItsEndAndOnlyTheOwnOneBringsThePlayerBack)
{
    SharedPointer<SpaceShip> const own = Ship(0x100000030ul);
    SharedPointer<SpaceShip> const other = Ship(0x100000031ul);
    own->SetCourse(Course(10, 60));
    other->SetCourse(Course(10, 60));
    Record().m_PlaceKind = 1;
    Record().m_Ship = own;
    Player_t::UpdatePlayerShips(m_Player.Player, 20, SharedPointer<SpaceShip>());
    ASSERT_FALSE(InSpaceLists(m_Player.Player.Get()));

    // The other ship arrives first: the player stays out.
    Player_t::UpdatePlayerShips(m_Player.Player, 60, own);
    EXPECT_FALSE(InSpaceLists(m_Player.Player.Get()));
    EXPECT_FALSE(other->GetCourse());
    EXPECT_EQ(Vec(other->m_Position), Vec(100, 0, 0));

    // Exactly at its end the own ship arrives in open space (no end object): the player back in
    // space at the end position, and the add position present afterwards.
    Player_t::UpdatePlayerShips(m_Player.Player, 60, SharedPointer<SpaceShip>());
    EXPECT_FALSE(own->GetCourse());
    EXPECT_EQ(own->m_OrbitAddress, SpaceObject::INVALID_ID);
    EXPECT_EQ(own->m_Rotation, Vec(0, 1, 0));
    EXPECT_EQ(Vec(own->m_Position), Vec(100, 0, 0));
    EXPECT_EQ(own->GetState(60), SpaceShip::EState_Free);
    EXPECT_TRUE(InSpaceLists(m_Player.Player.Get()));
    Player_t::UniverseAddPosition_t const add = m_Player.Player->GetUniverseAddPosition();
    EXPECT_TRUE(add.m_Present);
    EXPECT_EQ(Vec(add.m_Position), Vec(100, 0, 0));
}
} // namespace
