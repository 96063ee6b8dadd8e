// Leaving a terrain in a vehicle: the high-above test over a planet, the exits across the border
// of a ship's or a station's terrain, the take-off from a planet into its orbit, and what the end
// of the step does after such an exit. Part of the terrain position step (player_step.h).
#include <algorithm>
#include <cmath>
#include <numbers>

#include "characters/player.h"
#include "characters/player_step.h"
#include "characters/vehicles.h"
#include "network/network.h"
#include "network/networkpackets_catalogue.h"
#include "terrain/terrain.h"
#include "universe/sector.h"
#include "universe/spaceobject.h"
#include "universe/universe.h"

namespace
{
using TransitionVec_t = VECTOR3<double, double, double>;
using TransitionMat_t = MATRIX3X3<double>;

constexpr uint8_t TERRAIN_PLANET = 0;
constexpr uint8_t TERRAIN_SHIP = 1;
constexpr uint8_t TERRAIN_STATION = 3;
// Take-off puts the vehicle this many orbit heights above the planet's radius.
constexpr double TakeOffOrbitHeights = 0.6;

TransitionMat_t TransitionInverse(TransitionMat_t const& m) { return MatrixInverse<double>(nullptr, m); }

// The player leaves the terrain for space (its windows there close): the terrain is kept only as
// a cached terrain until the end of the step.
void LeaveTerrainRecord(Player_t& player)
{
    player.LeaveTerrain();
    Player_t::Position_t& record = *player.m_Position;
    record.m_Terrain = SharedPointer<Terrain>();
    record.m_Ship = SharedPointer<SpaceShip>();
    record.m_PlaceKind = 2;
}
} // namespace

void PlayerStep::TestHighAboveAndBorder()
{
    if (!m_Terrain)
        return;
    m_BorderCrossed = m_Terrain->CheckForTransition(m_NewPosition, true);
    m_HighAbove = false;
    if (!m_Vehicle || !m_SpaceCapable || m_Terrain->GetType() != TERRAIN_PLANET)
        return;
    long const sx = long(m_ModelSize.x), sz = long(m_ModelSize.z);
    VECTOR2<long, long> const corner(long(std::floor(2 * m_NewPosition.x)) - sx / 2,
                                     long(std::floor(2 * m_NewPosition.z)) - sz / 2);
    int16_t const ground =
        m_Terrain->GetMaxBlockHeight(corner, VECTOR2<long, long>(sx, sz), m_Phases, m_InstanceID, true, false);
    m_HighAbove = IsHighAbove(m_NewPosition.y, ground);
}

void PlayerStep::LeaveTerrainInVehicle()
{
    Player_t::Position_t& record = *m_Player->m_Position;
    if (!m_Vehicle || !m_Terrain || !record.m_Movements.empty())
        return;
    Vehicle& vehicle = *m_Vehicle;
    LOCK vehicleLock(*vehicle.GetMutex());
    if (vehicle.m_LocationKind != Vehicle::LOCATION_TERRAIN)
        return;
    double const t = Universe::GetTime(m_Now);
    double const h = m_HalfWidths.y;
    uint8_t const kind = m_Terrain->GetType();
    TransitionVec_t const p = m_NewPosition;
    TransitionVec_t const c = m_Terrain->GetCenterOffset();
    TransitionVec_t const local(p.x - c.x, p.y + h - c.y, p.z - c.z);
    TerrainAddress_t const terrainAddress(m_Terrain->GetSector(), m_Terrain->GetObjectID());
    TransitionVec_t const velocity = vehicle.m_Velocity.Convert<double>();

    if (m_BorderCrossed && kind == TERRAIN_SHIP && record.m_Ship && record.m_Ship->GetID() == terrainAddress)
    {
        SharedPointer<SpaceShip> const ship = record.m_Ship;
        LOCK shipLock(*ship->GetDefaultMutex());
        UniversePositionHighPrecision_t P;
        Vector3d_t D1, D2;
        ship->GetPositionAndViewVectorHighPrecision(t, P, D1, D2);
        TransitionMat_t const E = LookInDirectionLH(D1, D2);
        TransitionMat_t const Einv = TransitionInverse(E);
        UniversePositionHighPrecision_t const world = P + UniversePositionHighPrecision_t(Einv * local);
        SpaceShip::EState const state = ship->GetState(t);
        if (state == SpaceShip::EState_Free)
        {
            LeaveTerrainRecord(*m_Player);
            vehicle.m_Velocity = (Einv * velocity).Convert<float>();
            vehicle.m_Rotation = RollPitchYawMatrixToRotation(MatrixRollPitchYaw(vehicle.m_Rotation) * E);
            Vehicle::SetPosition(m_Vehicle, world - UniversePositionHighPrecision_t(TransitionVec_t(0, h, 0)));
            m_Transition = true;
        }
        else if (state == SpaceShip::EState_InOrbit)
        {
            // A ship in orbit keeps its place and its view vectors relative to the orbited
            // object, in that object's own frame (a planet's local axes), which is the frame of
            // a vehicle's orbit place too: the exit point is already the vehicle's place there.
            // Taking the object's position off once more would throw the vehicle far away.
            SpaceObject::Address_t const orbited = ship->GetPlaceAt(t);
            SharedPointer<Sector> keep;
            if (Universe::GetSpaceObject(orbited, &keep) != nullptr)
            {
                TransitionVec_t const position = TransitionVec_t(world) - TransitionVec_t(0, h, 0);
                vehicle.m_Velocity = (Einv * velocity).Convert<float>();
                vehicle.m_Rotation = RollPitchYawMatrixToRotation(MatrixRollPitchYaw(vehicle.m_Rotation) * E);
                LeaveTerrainRecord(*m_Player);
                Vehicle::SetPosition(m_Vehicle, UniversePositionHighPrecision_t(position), orbited.x, orbited.z);
                m_Transition = true;
            }
        }
        return;
    }

    if (m_BorderCrossed && kind == TERRAIN_STATION)
    {
        SharedPointer<Sector> keep;
        auto* const station = dynamic_cast<SpaceObjectWithTerrain*>(Universe::GetSpaceObject(terrainAddress, &keep));
        if (station == nullptr)
            return;
        UniversePositionHighPrecision_t P;
        Vector3d_t D1, D2;
        station->GetPositionAndViewVectorHighPrecision(t, P, D1, D2);
        TransitionMat_t const E = LookInDirectionLH(D1, D2);
        TransitionMat_t const Einv = TransitionInverse(E);
        TransitionVec_t const position = Einv * local - TransitionVec_t(0, h, 0);
        LeaveTerrainRecord(*m_Player);
        vehicle.m_Velocity = (Einv * velocity).Convert<float>();
        vehicle.m_Rotation = RollPitchYawMatrixToRotation(MatrixRollPitchYaw(vehicle.m_Rotation) * E);
        Vehicle::SetPosition(m_Vehicle, UniversePositionHighPrecision_t(position), terrainAddress.x, terrainAddress.z);
        m_StationExit = true;
        m_StationPosition = UniversePositionHighPrecision_t(position);
        m_Transition = true;
        return;
    }

    double const pitch = double(record.m_Rotation.x);
    if (!IsTakeOff(m_BorderCrossed, m_HighAbove, m_Sprint, kind, pitch))
        return;
    SharedPointer<Sector> keep;
    SpaceObject* const object = Universe::GetSpaceObject(terrainAddress, &keep);
    if (object == nullptr || object->GetType() != SpaceObject::TYPE_PLANET)
        return;
    Planet const& planet = *static_cast<Planet const*>(object);
    double const W = double(planet.GetPlanetInfo().Width);
    // A planet without a width has no surface to map a place on: nothing to take off from.
    if (!(W > 0))
        return;
    double const pi = std::numbers::pi;
    double const R = planet.GetRadius() + TakeOffOrbitHeights * planet.GetOrbitHeight();
    double const latitude = std::clamp(4 * p.z / W - 1, -1.0, 1.0) * pi / 2;
    double const longitude = 2 * pi * p.x / W;
    TransitionVec_t const position(std::cos(longitude) * std::cos(latitude) * R, std::sin(latitude) * R,
                                   std::sin(longitude) * std::cos(latitude) * R);
    LeaveTerrainRecord(*m_Player);
    record.m_ChunkPosition = VECTOR2<long, long>(-1, -1);
    record.m_ObjectAddress = {planet.GetID().x, planet.GetID().z};

    UniversePosition_t surface;
    Vector3d_t D1, D2;
    planet.GetSurfacePositionAndViewVector(t, std::clamp(2 * pi * p.x / W, 0.0, 2 * pi),
                                           std::clamp(2 * pi * p.z / W, 0.0, pi), surface, D1, D2);
    TransitionMat_t const E = LookInDirectionLH(D1, D2);
    TransitionMat_t const K = planet.GetMatrixRelativeToLocal(t);
    vehicle.m_Rotation =
        RollPitchYawMatrixToRotation(K * TransitionInverse(E) * MatrixRollPitchYaw(record.m_Rotation.Convert<double>()));
    vehicle.m_Velocity = VECTOR3<float, float, float>();
    UniversePositionHighPrecision_t const orbitPosition(position);
    Vehicle::SetPosition(m_Vehicle, orbitPosition, planet.GetID().x, planet.GetID().z);
    m_Transition = true;

    SharedPointer<NetworkPacketPlayerUniversePositionSend> const packet = MakeShared(
        new NetworkPacketPlayerUniversePositionSend(NetworkPacketID(m_Player, ~0ul), m_Player));
    packet->m_Terrain = planet.GetID();
    packet->m_Position = orbitPosition;
    packet->m_Rotation = {float(vehicle.m_Rotation.x), float(vehicle.m_Rotation.y), float(vehicle.m_Rotation.z)};
    packet->m_Sequence = ++m_Player->m_MovementSequence;
    packet->m_Flags = uint8_t(vehicle.m_LocationKind & 7);
    packet->m_Velocity = {record.m_ActualMovement.x, record.m_ActualMovement.y, record.m_ActualMovement.z};
    NetworkClass::SendPacket(SharedPointer<NetworkPacket>(packet), ENetworkPriority_0);
    Universe::AddPlayer(planet.GetID(), orbitPosition, m_Player);
}

void PlayerStep::FinishTransition()
{
    if (!m_Terrain)
        return;
    if (m_Transition)
        Terrain::AddPlayerCached(m_Terrain, m_Player);
    uint8_t const kind = m_Terrain->GetType();
    if (kind == TERRAIN_PLANET || kind == TERRAIN_SHIP)
        return;
    // A player on a station's terrain stays registered in space at the station.
    TerrainAddress_t const address(m_Terrain->GetSector(), m_Terrain->GetObjectID());
    UniversePositionHighPrecision_t const zero(0);
    Universe::MovePlayer(address, zero, address, m_StationExit ? m_StationPosition : zero, m_Player,
                         SharedPointer<SpaceShip>(), m_Vehicle);
}
