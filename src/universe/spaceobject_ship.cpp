// Space ships as far as the universe needs them: the ship types of "data/spaceships.xml", the
// registry, positions along a course, the temporary ships of the sector tick, parking places around
// objects and the ship's own terrain.
#include <algorithm>
#include <cmath>
#include <cstring>

#include <pugixml.hpp>

#include "characters/characterbuff.h"
#include "scripting/luafunctions_common.h"

#include "characters/player.h"
#include "common/logger.h"
#include "content/items.h"
#include "network/network.h"
#include "terrain/specialterrains.h"
#include "terrain/terrain.h"
#include "universe/course.h"
#include "universe/spaceobject.h"
#include "content/xmlnames.h"
#include "common/angles.h"

namespace
{
// Parking places lie this far from the object's centre, plus up to the same again.
constexpr double PARKING_DISTANCE = 2000.0;
} // namespace

std::vector<std::pair<SharedPointer<SpaceShipConvoy const>, double>> SpaceShipType::PossibleConvoys;
std::unordered_map<uint64_t, SharedPointer<SpaceShipType const>> SpaceShipType::Types;

namespace
{
using XmlNames::Is;

// A convoy element: alternatives of weighted groups of (type, count).
SharedPointer<SpaceShipConvoy const> LoadConvoy(pugi::xml_node const& element)
{
    auto* convoy = new SpaceShipConvoy;
    SharedPointer<SpaceShipConvoy const> shared = MakeShared(convoy);
    for (pugi::xml_node alternatives = element.child("alternatives"); alternatives;
         alternatives = alternatives.next_sibling("alternatives"))
    {
        auto& alternative = convoy->emplace_back();
        for (pugi::xml_node group = alternatives.child("group"); group; group = group.next_sibling("group"))
        {
            auto& [ships, probability] = alternative.emplace_back();
            probability = std::fabs(group.attribute("Probability").as_double(1.0));
            for (pugi::xml_node ship = group.child("spaceship"); ship; ship = ship.next_sibling("spaceship"))
            {
                uint64_t const count = ship.attribute("Count").as_ullong(1);
                if (ship.attribute("ID") && count != 0)
                    ships.emplace_back(ship.attribute("ID").as_ullong(), count);
            }
        }
    }
    return shared;
}

// A convoy of one ship of the type.
SharedPointer<SpaceShipConvoy const> SingleShipConvoy(uint64_t type)
{
    auto* convoy = new SpaceShipConvoy;
    convoy->push_back({{{{type, 1}}, 1.0}});
    return MakeShared(convoy);
}
} // namespace

bool SpaceShipType::Initialize(std::string const& path)
{
    pugi::xml_document document;
    pugi::xml_parse_result const loaded = document.load_file(path.c_str());
    if (loaded.status == pugi::status_file_not_found || loaded.status == pugi::status_io_error)
        return false;
    for (pugi::xml_node element = document.first_child().first_child(); element; element = element.next_sibling())
    {
        if (Is(element, "convoy"))
        {
            double const weight = std::fabs(element.attribute("Probability").as_double(0.0));
            if (weight > 0.0)
                PossibleConvoys.emplace_back(LoadConvoy(element), weight);
            continue;
        }
        if (!Is(element, "spaceship") || !element.attribute("ID"))
            continue;
        auto* type = new SpaceShipType;
        SharedPointer<SpaceShipType const> shared = MakeShared(type);
        type->ID = element.attribute("ID").as_ullong();
        type->Name = element.attribute("Name").value();
        type->FileName = element.attribute("FileName").value();
        type->Faction = element.attribute("Faction").as_ullong(0);
        type->Health = std::max(1u, element.attribute("Health").as_uint(1000));
        for (pugi::xml_attribute a = element.attribute("Attitude"); a; a = a.next_attribute())
        {
            if (std::strcmp(a.name(), "Attitude") != 0)
                continue;
            if (std::strcmp(a.value(), "Hostile") == 0)
                type->Attitude = 2;
            else if (std::strcmp(a.value(), "Neutral") == 0)
                type->Attitude = 1;
            else if (std::strcmp(a.value(), "Friendly") == 0)
                type->Attitude = 0;
        }
        double const probability = std::fabs(element.attribute("Probability").as_double(0.0));
        for (pugi::xml_node slot = element.child("moduleSlot"); slot; slot = slot.next_sibling("moduleSlot"))
            type->ModuleSlots[slot.attribute("Name").value()].emplace_back(slot.attribute("DefaultItemID").as_ullong(0),
                                                                           slot.attribute("DropChance").as_double(1.0));
        if (!LoadSpaceShip(*type))
        {
            Logger::Write(Logger::INITIALIZATION_LOG, LOGLEVEL_ERROR,
                          "Cannot load space ship with ID " + std::to_string(type->ID) + ".");
            continue;
        }
        if (!Types.emplace(type->ID, shared).second)
        {
            Logger::Write(Logger::INITIALIZATION_LOG, LOGLEVEL_ERROR,
                          "Duplicate space ship type ID: " + std::to_string(type->ID));
            continue;
        }
        if (probability > 0.0)
            PossibleConvoys.emplace_back(SingleShipConvoy(type->ID), probability);
    }
    double sum = 0.0;
    for (auto const& [convoy, weight] : PossibleConvoys)
        sum += weight;
    if (sum != 0.0)
        for (auto& [convoy, weight] : PossibleConvoys)
            weight /= sum;
    return true;
}

bool SpaceShipType::LoadSpaceShip(SpaceShipType& type)
{
    ShipTerrainHeader_t header;
    if (!header.Read(type.FileName))
        return false;
    type.Spawnpoints = std::move(header.Spawnpoints);
    type.Origin = header.Origin;
    type.CameraPoints = std::move(header.CameraPoints);
    if (type.CameraPoints.empty())
        type.CameraPoints.emplace_back(0.0, 40.0, -50.0);
    type.BoundingBoxMin = header.BoundingBoxMin;
    type.BoundingBoxMax = header.BoundingBoxMax;
    return true;
}

uint32_t SpaceShipType::GetAttitude(int32_t ownOwnerType, SpaceShipType const& other, int32_t otherOwnerType) const
{
    if (Faction != 0 && Faction == other.Faction)
        return 0;
    if (Faction == 0 && other.Faction == 0 && ownOwnerType == SpaceShip::EOwnerType_Temporary &&
        otherOwnerType == SpaceShip::EOwnerType_Temporary)
        return 0;
    return static_cast<uint32_t>(std::max(Attitude, other.Attitude));
}

MUTEX SpaceShip::RegistryMutex;
std::map<unsigned long, SharedPointer<SpaceShip>> SpaceShip::Registry;
std::atomic<unsigned long> SpaceShip::NextTemporaryID{SpaceShip::FIRST_TEMPORARY_ID};

SpaceShip::SpaceShip(unsigned long id, unsigned long shipType, EOwnerType owner,
                     UniversePositionHighPrecision_t const& position, Vector3d_t const& view, Vector3d_t const& up,
                     double maxVelocity)
    : SpaceObjectWithTerrain(position.GetPositionInSector(), Address_t(position.GetSector(), id), 0.0, 0, nullptr,
                             Vector3d_t(0.0, 1.0, 0.0), 0.0, 0.0),
      m_OrbitAddress(INVALID_ID), m_CourseStartAddress(INVALID_ID), m_Position(position), m_ShipType(shipType),
      m_OwnerType(owner), m_View(view), m_Up(up), m_MaxVelocity(maxVelocity)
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
    auto const type = SpaceShipType::Types.find(m_ShipType);
    if (type == SpaceShipType::Types.end())
        return SharedPointer<Terrain>();
    unsigned long const id = GetShipID();
    return MakeShared<Terrain>(new SpaceShipTerrain(type->second->FileName, id, static_cast<long>(id) >= 0));
}

SpaceObject::Address_t SpaceShip::GetTerrainAddress(double t) const
{
    if (m_Course && t < m_Course->m_EndTime)
        return INVALID_ID;
    return m_OrbitAddress;
}

SpaceShip::EState SpaceShip::GetState(double t) const
{
    if (m_Course && t < m_Course->m_EndTime)
        return EState_OnCourse;
    return m_OrbitAddress == INVALID_ID ? EState_Free : EState_InOrbit;
}

void SpaceShip::SetPlayersCachedOnOrbittedObject()
{
    Address_t orbited;
    {
        LOCK lock(*GetDefaultMutex());
        orbited = m_OrbitAddress;
    }
    if (orbited == INVALID_ID)
        return;
    std::vector<SharedPointer<Player_t>> players;
    {
        SHAREDLOCK lock(Player_t::MapMutex);
        for (auto const& [id, player] : Player_t::PlayerIDMap)
            players.push_back(player);
    }
    for (SharedPointer<Player_t> const& player : players)
    {
        bool aboard;
        {
            LOCK lock(*player->GetDefaultMutex());
            aboard = player->m_Position->m_PlaceKind == 1 && player->m_Position->m_Ship.Get() == this;
        }
        if (aboard)
            Player_t::AddCachedTerrain(player, orbited.x, orbited.z);
    }
}

std::vector<SharedPointer<SpaceShip>> SpaceShip::GetShipsOfOwner(unsigned long owner, EOwnerType type)
{
    std::vector<SharedPointer<SpaceShip>> ships;
    LOCK lock(RegistryMutex);
    for (auto const& [id, ship] : Registry)
        if (ship->m_OwnerType == type && ship->m_Owner == owner)
            ships.push_back(ship);
    return ships;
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
