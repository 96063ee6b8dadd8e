// Ships in spaceships.db: building a ship from its row and writing its state back. A ship's
// identifier is its row identifier plus 2^32; a row never changes its identifier.
#include "database/database.h"
#include "database/database_world_detail.h"

#include "universe/course.h"
#include "universe/spaceobject.h"

#include <limits>

using namespace WorldDetail;

namespace
{
// The state column: in orbit of columns 3/4, on a course towards them, free in open space.
constexpr uint8_t ShipRowInOrbit = 0;
constexpr uint8_t ShipRowOnCourse = 1;
constexpr uint8_t ShipRowFree = 2;

using ShipRowColumns = DatabaseLayouts::SpaceShips::RowTuple;

// The ship of one row, or empty for a state the table does not know. A ship stored on a course
// is built as arrived: it stands at the course's end (columns 3/4, 10/11, 12) with the course's
// start as its origin (columns 6/7, 5/8, 16); courses are not flown on after a load.
SharedPointer<SpaceShip> BuildShipOfRow(uint64_t rowId, ShipRowColumns const& c)
{
    uint8_t const state = std::get<14>(c);
    if (state != ShipRowInOrbit && state != ShipRowOnCourse && state != ShipRowFree)
        return SharedPointer<SpaceShip>();
    auto const ownerType = static_cast<SpaceShip::EOwnerType>(std::get<1>(c));
    UniversePositionHighPrecision_t const position(std::get<10>(c), std::get<11>(c));
    SharedPointer<SpaceShip> ship = SpaceShip::FromRow(rowId, std::get<2>(c), ownerType, std::get<0>(c), position);
    SpaceShip& s = *ship;
    s.m_Rotation = std::get<12>(c);
    s.m_OriginRotation = std::get<16>(c);
    s.m_Name = std::get<15>(c);
    s.m_SavedData = std::get<17>(c);
    s.m_OrbitAddress =
        state == ShipRowFree ? SpaceObject::INVALID_ID : SpaceObject::Address_t(std::get<3>(c), std::get<4>(c));
    if (state == ShipRowOnCourse)
    {
        s.m_CourseStartAddress = SpaceObject::Address_t(std::get<6>(c), std::get<7>(c));
        s.m_OriginPosition = UniversePositionHighPrecision_t(std::get<5>(c), std::get<8>(c));
    }
    else
    {
        s.m_CourseStartAddress = SpaceObject::INVALID_ID;
        s.m_OriginPosition = UniversePositionHighPrecision_t(0);
    }
    return ship;
}
} // namespace

SharedPointer<SpaceShip> Database::LoadSpaceShip(unsigned long rowId)
{
    DatabaseTransaction transaction;
    if (!Join(transaction, SpaceShipTable))
        return SharedPointer<SpaceShip>();
    auto const* row = SpaceShipTable->GetRow(rowId);
    if (!row)
        return SharedPointer<SpaceShip>();
    return BuildShipOfRow(row->Id, row->Columns);
}

std::vector<SharedPointer<SpaceShip>> Database::LoadSpaceShipsOfOwner(DatabaseTransaction& transaction,
                                                                      unsigned long owner, uint8_t ownerType,
                                                                      std::set<unsigned long> const& known)
{
    std::vector<SharedPointer<SpaceShip>> ships;
    if (!Join(transaction, SpaceShipTable))
        return ships;
    for (auto const* row : Select<0, 1>(*SpaceShipTable, static_cast<uint64_t>(owner), ownerType))
    {
        if (known.count(row->Id + SpaceShip::ROW_ID_OFFSET) != 0)
            continue;
        if (SharedPointer<SpaceShip> ship = BuildShipOfRow(row->Id, row->Columns))
            ships.push_back(std::move(ship));
    }
    return ships;
}

void Database::SaveSpaceShip(SharedPointer<SpaceShip> const& ship)
{
    if (!ship || !ship->IsStored())
        return;
    DatabaseWriteTransaction transaction;
    if (!Join(transaction, SpaceShipTable))
        return;
    auto* row = SpaceShipTable->GetRow(ship->GetShipID() - SpaceShip::ROW_ID_OFFSET);
    if (!row)
        return;
    SpaceShip const& s = *ship;
    Course_t const* const course = s.GetCourse();
    // A course is stored by its end (the ship's current place) and its start time.
    uint8_t state = ShipRowOnCourse;
    double startTime = std::numeric_limits<double>::infinity();
    if (course)
        startTime = course->m_StartTime;
    else
        state = s.m_OrbitAddress == SpaceObject::INVALID_ID ? ShipRowFree : ShipRowInOrbit;
    auto& c = row->Change();
    std::get<0>(c) = s.m_Owner;
    std::get<1>(c) = static_cast<uint8_t>(s.GetOwnerType());
    std::get<3>(c) = s.m_OrbitAddress.x;
    std::get<4>(c) = s.m_OrbitAddress.z;
    std::get<5>(c) = s.m_OriginPosition.GetSector();
    std::get<6>(c) = s.m_CourseStartAddress.x;
    std::get<7>(c) = s.m_CourseStartAddress.z;
    std::get<8>(c) = s.m_OriginPosition.GetPositionInSector();
    std::get<9>(c) = startTime;
    UniversePositionHighPrecision_t const end =
        course ? UniversePositionHighPrecision_t(course->m_EndOrbit.Position) : s.m_Position;
    std::get<10>(c) = end.GetSector();
    std::get<11>(c) = end.GetPositionInSector();
    std::get<12>(c) = course ? course->m_EndOrbit.Angles : s.m_Rotation;
    std::get<14>(c) = state;
    std::get<15>(c) = s.m_Name;
    std::get<16>(c) = s.m_OriginRotation;
    std::get<17>(c) = s.m_SavedData;
}
