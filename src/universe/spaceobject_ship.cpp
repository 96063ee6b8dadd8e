// Space ships as far as the universe needs them: the registry, positions along a course, the
// temporary ships of the sector tick and parking places around objects.
#include <cmath>

#include "characters/characterbuff.h"
#include "scripting/luafunctions_common.h"

#include "content/items.h"
#include "network/network.h"
#include "terrain/terrain.h"
#include "universe/course.h"
#include "universe/spaceobject.h"

namespace
{
constexpr double TWO_PI = 6.283185307179586;
// Parking places lie this far from the object's centre, plus up to the same again.
constexpr double PARKING_DISTANCE = 2000.0;
} // namespace

std::vector<std::pair<SharedPointer<SpaceShipConvoy const>, double>> SpaceShipType::PossibleConvoys;

void SpaceShipType::Initialize() {}

MUTEX SpaceShip::RegistryMutex;
std::map<unsigned long, SharedPointer<SpaceShip>> SpaceShip::Registry;
std::atomic<unsigned long> SpaceShip::NextTemporaryID{SpaceShip::FIRST_TEMPORARY_ID};

SpaceShip::SpaceShip(unsigned long id, unsigned long shipType, EOwnerType owner,
                     UniversePositionHighPrecision_t const& position, Vector3d_t const& view, Vector3d_t const& up,
                     double maxVelocity)
    : SpaceObjectWithTerrain(position.GetPositionInSector(), Address_t(position.GetSector(), id), 0.0, 0, nullptr,
                             Vector3d_t(0.0, 1.0, 0.0), 0.0, 0.0),
      m_ShipType(shipType), m_OwnerType(owner), m_Position(position), m_View(view), m_Up(up),
      m_MaxVelocity(maxVelocity), m_ParkedAt(INVALID_ID)
{
}

SpaceShip::~SpaceShip() = default;

void SpaceShip::AvoidDamage(UniversePositionHighPrecision_t const& origin, VECTOR3<double, double, double> const& direction,
                            VECTOR2<VECTOR3<long, long, long>, unsigned long> const& target)
{
    LOCK lock(m_AvoidMutex);
    m_AvoidedShot.Origin = origin;
    m_AvoidedShot.Direction = direction;
    m_AvoidedShot.Target = target;
    ++m_AvoidedShot.Count;
}

SpaceShip::AvoidedShot_t SpaceShip::GetAvoidedShot() const
{
    LOCK lock(m_AvoidMutex);
    return m_AvoidedShot;
}

UniversePosition_t SpaceShip::GetPosition(double t) const
{
    if (m_Course)
    {
        CourseState_t const state = m_Course->Get(t);
        if (state.Valid)
            return state.Position;
    }
    return m_Position.GetLowPrecision();
}

UniversePositionHighPrecision_t SpaceShip::GetPositionHighPrecision(double t) const
{
    if (m_Course)
    {
        CourseState_t const state = m_Course->Get(t);
        if (state.Valid)
            return UniversePositionHighPrecision_t(state.Position);
    }
    return m_Position;
}

void SpaceShip::GetPositionAndViewVector(double t, UniversePosition_t& position, Vector3d_t& view,
                                         Vector3d_t& up) const
{
    if (m_Course)
    {
        CourseState_t const state = m_Course->Get(t);
        if (state.Valid)
        {
            position = state.Position;
            view = state.View;
            up = state.Up;
            return;
        }
    }
    position = m_Position.GetLowPrecision();
    view = m_View;
    up = m_Up;
}

void SpaceShip::GetPositionAndViewVectorHighPrecision(double t, UniversePositionHighPrecision_t& position,
                                                      Vector3d_t& view, Vector3d_t& up) const
{
    UniversePosition_t low;
    GetPositionAndViewVector(t, low, view, up);
    position = m_Course && m_Course->Get(t).Valid ? UniversePositionHighPrecision_t(low) : m_Position;
}

SharedPointer<Terrain> SpaceShip::CreateTerrain()
{
    return SharedPointer<Terrain>();
}

SpaceObject::Address_t SpaceShip::GetTerrainAddress(double t) const
{
    if (m_Course && t < m_Course->m_EndTime)
        return INVALID_ID;
    return m_ParkedAt;
}

SharedPointer<NetworkPacket> SpaceShip::GetNetworkPacket(bool) const
{
    return SharedPointer<NetworkPacket>();
}

void SpaceShip::SetCourse(std::unique_ptr<Course_t> course)
{
    m_Course = std::move(course);
}

bool SpaceShip::DoTick(SharedPointer<SpaceShip> const&, TickList_t const&, TickList_t const&, TIME, double,
                       unsigned long)
{
    return true;
}

std::function<unsigned short()> SpaceShip::GetEnhancementLevelRoll(XOrShift_RNG_64& random)
{
    // GetDouble advances the state one step and never returns 1.0.
    return [&random]() -> unsigned short {
        return static_cast<unsigned short>(ItemEquipment::GetEnhancementLevel(random.GetDouble(), 0) & 7);
    };
}

bool SpaceShip::GetRandomOrbitPosition(VECTOR3<long, long, long> const&, unsigned long, UniversePosition_t& position,
                                       Vector3d_t& angles, DatabaseTransaction*,
                                       std::vector<VECTOR3<long, long, long>> const&)
{
    XOrShift_RNG_64 random = GetGoodFastRandomNumberGenerator();
    double const longitude = random.GetDouble() * TWO_PI;
    double const height = random.GetDouble() * 2.0 - 1.0;
    double const ring = std::sqrt(1.0 - height * height);
    double const distance = PARKING_DISTANCE * (1.0 + random.GetDouble());
    position = UniversePosition_t(
        Vector3d_t(ring * std::cos(longitude) * distance, height * distance, ring * std::sin(longitude) * distance));
    angles = Vector3d_t(0.0, random.GetDouble() * TWO_PI, 0.0);
    return true;
}

SharedPointer<SpaceShip> SpaceShip::Get(unsigned long id, bool)
{
    LOCK lock(RegistryMutex);
    auto const found = Registry.find(id);
    return found == Registry.end() ? SharedPointer<SpaceShip>() : found->second;
}

bool SpaceShip::Add(SharedPointer<SpaceShip> const& ship)
{
    if (!ship)
        return false;
    LOCK lock(RegistryMutex);
    return Registry.emplace(ship->GetShipID(), ship).second;
}

void SpaceShip::ForceDelete(SharedPointer<SpaceShip> const& ship)
{
    if (!ship)
        return;
    SharedPointer<SpaceShip> removed;
    {
        LOCK lock(RegistryMutex);
        auto const found = Registry.find(ship->GetShipID());
        if (found != Registry.end() && found->second == ship)
        {
            removed = found->second;
            Registry.erase(found);
        }
    }
    // The last reference may end the ship; that happens outside the registry lock.
}

SharedPointer<SpaceShip> SpaceShip::CreateTemporarySpaceShip(unsigned long shipType, UniversePosition_t const& position)
{
    // Ship types are not loaded yet: temporary ships fly at impulse speed.
    SharedPointer<SpaceShip> ship = MakeShared(new SpaceShip(NextTemporaryID.fetch_add(1), shipType,
                                                             EOwnerType_Temporary, UniversePositionHighPrecision_t(position),
                                                             Vector3d_t(0.0, 0.0, 1.0), Vector3d_t(0.0, 1.0, 0.0),
                                                             GetImpulsVelocity()));
    if (!Add(ship))
        return SharedPointer<SpaceShip>();
    return ship;
}

void SpaceShip::ForceSave() {}
