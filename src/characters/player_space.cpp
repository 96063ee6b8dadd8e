#include "characters/player_space.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <set>

#include "characters/collision.h"
#include "characters/player.h"
#include "characters/vehicles.h"
#include "network/network.h"
#include "network/networkpackets_catalogue.h"
#include "terrain/terrain.h"
#include "universe/sector.h"
#include "universe/spaceobject.h"
#include "universe/universe.h"
#include "universe/universeposition_quad.h"

namespace
{
using Quad = UniverseQuad_t;
using Q3 = VECTOR3<Quad, Quad, Quad>;

Q3 ToQ3(VECTOR3<double, double, double> const& v) { return Q3(Quad(v.x), Quad(v.y), Quad(v.z)); }
VECTOR3<double, double, double> ToDouble(Q3 const& v)
{
    return VECTOR3<double, double, double>(v.x.convert_to<double>(), v.y.convert_to<double>(),
                                           v.z.convert_to<double>());
}
Q3 Scale(Q3 const& v, Quad const& s) { return Q3(v.x * s, v.y * s, v.z * s); }
Quad Dot(Q3 const& a, Q3 const& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Quad Length(Q3 const& v) { return boost::multiprecision::sqrt(Dot(v, v)); }
Q3 NormalizeSafe(Q3 const& v)
{
    Quad const length = Length(v);
    return length == 0 ? v : Scale(v, Quad(1) / length);
}
bool IsZero(Q3 const& v) { return v.x == 0 && v.y == 0 && v.z == 0; }
} // namespace

namespace SpaceStep
{
bool IsReportUsable(NetworkPacketPlayerUniversePositionReceive const& report)
{
    return std::isfinite(report.m_Rotation[0]) && std::isfinite(report.m_Rotation[1]) &&
           std::isfinite(report.m_Rotation[2]) && std::isfinite(report.m_ExtraValue);
}

double GetStepTime(double reportTime, double now)
{
    if (reportTime <= now && now - reportTime < REPORT_TIME_WINDOW)
        return reportTime;
    return now;
}

Result_t Advance(UniversePositionHighPrecision_t const& position, UniversePositionHighPrecision_t const& target,
                 VECTOR3<double, double, double> const& rotation, uint8_t flags,
                 VECTOR3<double, double, double> const& velocity, Limits_t const& limits)
{
    Quad const step(STEP);
    bool const cruise = (flags & FLAG_CRUISE) != 0 && limits.cruiseAllowed;
    bool const half = (flags & FLAG_HALF_SPEED) != 0 && !cruise;
    double const f = limits.vehicle && half ? 0.5 : 1.0;
    Q3 const P0 = ToQuad(position);
    Q3 const D = ToQuad(target) - P0;
    Q3 const v = ToQ3(velocity);
    Quad const speed = Length(v);

    // The requested step and the speed limit.
    Quad L;
    Q3 requested;
    if (!cruise)
    {
        L = Quad(limits.nearSpeed * f);
        if (IsZero(D) && (flags & FLAG_BRAKE) == 0)
        {
            if (speed <= L)
            {
                requested = Scale(v, step);
                L = speed;
            }
            else
                requested = Scale(NormalizeSafe(v), L * step);
        }
        else
            requested = D;
    }
    else
    {
        L = Quad(limits.spaceSpeed * f);
        Q3 const nose = ToQ3(MatrixRollPitchYaw(rotation) * VECTOR3<double, double, double>(0, 0, 1));
        Q3 const direction = NormalizeSafe(D);
        requested = !IsZero(D) && Dot(direction, nose) >= Quad(CRUISE_CONE) ? Scale(direction, L * step)
                                                                              : Scale(nose, L * step);
    }
    if (limits.dead)
        requested = Q3(Quad(0), Quad(0), Quad(0));
    else if (Length(requested) > L * step * Quad(STEP_TOLERANCE))
        requested = Scale(NormalizeSafe(requested), L * step);

    // The new velocity: accelerate along the step, turn toward it, brake what moves across it.
    Quad const N(limits.nearSpeed);
    Quad acceleration;
    if (N == 0)
        acceleration = Quad(ACCELERATION_WITHOUT_NEAR_SPEED);
    else if (speed > 2 * N || L > N)
        acceleration = Quad(limits.spaceSpeed / 2);
    else
        acceleration = N / 2;
    Quad const a = acceleration * step;
    Q3 const d = NormalizeSafe(requested);
    Q3 const u = NormalizeSafe(v);
    Quad const c = Dot(u, d);
    Q3 next = v + Scale(d, std::min(std::max(Quad(L - speed * c), Quad(0)), a)) + Scale(d - Scale(u, c), a) -
              Scale(u - Scale(d, c), std::min(speed, a));
    Quad nextSpeed = Length(next);
    if (nextSpeed > L)
    {
        next = next - Scale(next, std::min(Quad(nextSpeed - L), a) / nextSpeed);
        nextSpeed = Length(next);
    }
    if (nextSpeed > 0 && !IsZero(d))
    {
        double const cosine = std::clamp(Dot(Scale(next, Quad(1) / nextSpeed), d).convert_to<double>(), -1.0, 1.0);
        if (std::acos(cosine) <= VELOCITY_SNAP)
            next = Scale(d, nextSpeed);
    }

    Result_t result;
    result.step = ToDouble(requested);
    result.velocity = ToDouble(next);
    result.position = UniversePositionHighPrecisionFromQuad(P0 + Scale(next, step));
    result.displacement = ToDouble(Scale(next, step));
    return result;
}

void LimitToFreeLength(VECTOR3<double, double, double>& displacement, VECTOR3<double, double, double>& velocity,
                       double freeLength, double minimum, double speed)
{
    if (std::isnan(freeLength) || displacement.Length() <= freeLength)
        return;
    displacement = displacement.NormalizeSafe() * std::max(freeLength, minimum);
    velocity = velocity.NormalizeSafe() * speed;
}

UniversePositionHighPrecision_t ApplyOrbitFloor(UniversePositionHighPrecision_t const& position, double floor)
{
    Q3 const p = ToQuad(position);
    Quad const length = Length(p);
    if (length >= Quad(floor))
        return position;
    if (length == 0)
        return UniversePositionHighPrecisionFromQuad(Q3(Quad(floor), Quad(0), Quad(0)));
    return UniversePositionHighPrecisionFromQuad(Scale(p, Quad(floor) / length));
}

VECTOR3<double, double, double> RoughLandingPoint(VECTOR3<double, double, double> const& relative, double width)
{
    double const pi = 3.14159265358979323846;
    double const d = relative.Length();
    double const longitude = relative.x == 0 && relative.z == 0 ? 0.0 : std::atan2(relative.z, relative.x);
    double const latitude = d == 0 ? 0.25 : std::clamp(std::asin(std::clamp(relative.y / d, -1.0, 1.0)) / (2 * pi) + 0.25, 0.0, 0.5);
    double x = 0;
    if (width > 0)
    {
        x = std::fmod(std::trunc(longitude / (2 * pi) * width), width);
        if (x < 0)
            x += width;
    }
    return VECTOR3<double, double, double>(x, LANDING_ROUGH_HEIGHT, latitude * width);
}

bool AcceptsReport(UniversePositionHighPrecision_t const& server, UniversePositionHighPrecision_t const& reported)
{
    Q3 const difference = ToQuad(server) - ToQuad(reported);
    return Dot(difference, difference) <= Quad(ACCEPTED_SQUARED_DISTANCE);
}
} // namespace SpaceStep

namespace SpaceStep
{
SharedPointer<NetworkPacketPlayerUniversePositionSend> MakeCorrection(
    SharedPointer<Player_t> const& player, TerrainAddress_t const& address,
    UniversePositionHighPrecision_t const& position, VECTOR3<float, float, float> const& rotation, uint32_t sequence,
    bool ship, VECTOR3<double, double, double> const& velocity)
{
    SharedPointer<NetworkPacketPlayerUniversePositionSend> const packet =
        MakeShared(new NetworkPacketPlayerUniversePositionSend(NetworkPacketID(player, ~0ul), player));
    packet->m_Terrain = address;
    packet->m_Position = position;
    packet->m_Rotation = {rotation.x, rotation.y, rotation.z};
    packet->m_Sequence = sequence;
    packet->m_Flags = ship ? CORRECTION_FLAGS_SHIP : CORRECTION_FLAGS_VEHICLE;
    packet->m_Velocity = {velocity.x, velocity.y, velocity.z};
    return packet;
}

SharedPointer<NetworkPacketCharacterUniversePositionEx> MakeBroadcast(
    SharedPointer<Player_t> const& player, TerrainAddress_t const& address,
    UniversePositionHighPrecision_t const& position, uint64_t craftId, VECTOR3<float, float, float> const& rotation,
    VECTOR3<double, double, double> const& step, VECTOR3<float, float, float> const& velocity, uint16_t kind,
    uint32_t version)
{
    SharedPointer<NetworkPacketCharacterUniversePositionEx> const packet =
        MakeShared(new NetworkPacketCharacterUniversePositionEx(NetworkPacketID(player, ~0ul), player));
    packet->m_Terrain = address;
    packet->m_Position = position;
    packet->m_EntityID = craftId;
    packet->m_VectorA = {rotation.x, rotation.y, rotation.z};
    packet->m_VectorB = {float(step.x), float(step.y), float(step.z)};
    packet->m_VectorC = {velocity.x, velocity.y, velocity.z};
    packet->m_StateWord = kind;
    packet->m_Extra = version;
    return packet;
}
} // namespace SpaceStep

namespace
{
// A vehicle that already stands on a terrain while its client still reports from space: the
// client is told the terrain (with the vehicle's pending movements) and enters the loading
// screen; nothing is moved. The player's and the vehicle's locks are held.
void SendVehicleTerrain(SharedPointer<Player_t> const& player, Vehicle& craft)
{
    SharedPointer<Terrain> const terrain = craft.GetTerrain();
    if (!terrain)
        return;
    Player_t::Position_t& record = *player->m_Position;
    record.m_Terrain = terrain;
    if (terrain->GetSector() == VECTOR3<long, long, long>(0, 0, 0) && terrain->GetObjectID() >= (uint64_t(1) << 32) &&
        !record.m_Ship)
        record.m_Ship = SpaceShip::Get(terrain->GetObjectID(), false);
    ++player->m_MovementSequence;
    SharedPointer<NetworkPacketPlayerMovement> const packet = MakeShared(new NetworkPacketPlayerMovement(
        NetworkPacketID(player, ~0ul), player, uint32_t(craft.m_Movements.size())));
    packet->m_Terrain = TerrainAddress_t(terrain->GetSector(), terrain->GetObjectID());
    packet->m_Position = {craft.m_TerrainPosition.x, craft.m_TerrainPosition.y, craft.m_TerrainPosition.z};
    packet->m_Rotation = {float(craft.m_Rotation.x), float(craft.m_Rotation.y), float(craft.m_Rotation.z)};
    packet->m_ValueA = craft.m_VerticalSpeed;
    packet->m_ValueB = craft.m_CarriedSpeed;
    packet->m_MovementSequence = player->m_MovementSequence;
    Physics::State_t const& state = craft.m_PhysicsState;
    packet->m_MovementFlags = uint8_t((state.onGround ? 1 : 0) | (state.inLiquid ? 2 : 0) |
                                      (state.startedInsideBlock ? 4 : 0) | 8);
    packet->m_Velocity = {craft.m_Velocity.x, craft.m_Velocity.y, craft.m_Velocity.z};
    packet->m_InstanceID = record.m_InstanceID;
    for (PlayerMovement const& m : craft.m_Movements)
    {
        packet->m_Element.RecordID = m.m_RemainingSteps;
        packet->m_Element.RecordKind = m.m_Flags;
        packet->m_Element.VectorA = {m.m_Target.x, m.m_Target.y, m.m_Target.z};
        packet->m_Element.VectorB = {m.m_TargetRotation.x, m.m_TargetRotation.y, m.m_TargetRotation.z};
        packet->Write();
    }
    Player_t::EnterLoadingScreen(player, false);
    NetworkClass::SendPacket(SharedPointer<NetworkPacket>(packet), ENetworkPriority_0);
}
} // namespace


namespace
{
using SpaceVec_t = VECTOR3<double, double, double>;
using SpaceMat_t = MATRIX3X3<double>;
using SpaceAddress_t = Universe::Address_t;

SpaceMat_t SpaceInverse(SpaceMat_t const& m) { return MatrixInverse<double>(nullptr, m); }
SpaceMat_t SpaceIdentity()
{
    SpaceMat_t m;
    m.m[0] = m.m[4] = m.m[8] = 1.0;
    m.m[1] = m.m[2] = m.m[3] = m.m[5] = m.m[6] = m.m[7] = 0.0;
    return m;
}
UniversePositionHighPrecision_t SpaceOffset(UniversePositionHighPrecision_t const& p, SpaceVec_t const& v)
{
    return p + UniversePositionHighPrecision_t(v);
}

// The absolute universe position of a point given relative to the object at `address` (open
// space: already absolute; a planet: rotated with the planet; otherwise shifted).
UniversePositionHighPrecision_t SpaceAbsolute(SpaceAddress_t const& address, UniversePositionHighPrecision_t const& p,
                                              SpaceVec_t const& offset, double t)
{
    if (address == SpaceObject::INVALID_ID)
        return SpaceOffset(p, offset);
    SharedPointer<Sector> keep;
    SpaceObject const* const object = Universe::GetSpaceObject(address, &keep);
    if (object == nullptr)
        return SpaceOffset(p, offset);
    UniversePositionHighPrecision_t const Q = object->GetPositionHighPrecision(t);
    if (object->GetType() == SpaceObject::TYPE_PLANET)
    {
        SpaceMat_t const M = static_cast<Planet const*>(object)->GetMatrixLocalToRelative(t);
        return UniversePositionHighPrecision_t(M * (SpaceVec_t(p) + offset)) + Q;
    }
    return SpaceOffset(p, offset) + Q;
}

// One step's shared state between the validation and the transitions that follow it.
struct SpaceStepContext_t
{
    SharedPointer<Player_t> player;
    SharedPointer<Vehicle> vehicle;
    SharedPointer<SpaceShip> ship;
    std::unique_ptr<LOCK>* edit = nullptr;
    std::unique_ptr<LOCK>* vehicleLock = nullptr;
    TIME clock{};
    double T = 0;
    double h = 0;
    double nearSpeed = 0;
    UniversePositionHighPrecision_t P1;
    SpaceAddress_t A1;
    // Where the craft was listed in space before this step.
    UniversePositionHighPrecision_t P0;
    SpaceAddress_t A0;
};

// A vehicle that boards or lands leaves the space lists from where it was listed, which is the
// step's start, not the position already stored.
void LeaveSpaceLists(SpaceStepContext_t const& c)
{
    Universe::RemoveVehicle(c.A0, c.P0, c.vehicle);
}

void RelockPlayerAndVehicle(SpaceStepContext_t& c)
{
    c.edit->reset(new LOCK(*c.player->GetDefaultMutex(), INFINITE));
    c.vehicleLock->reset(new LOCK(*c.vehicle->GetMutex(), INFINITE));
}

// The boarding test of one object with a terrain; true when the vehicle boarded (both locks are
// then released).
bool TryBoard(SpaceStepContext_t& c, SpaceObjectWithTerrain const& object, SharedPointer<SpaceShip> const& ship,
              SharedPointer<Terrain> const& terrain, UniversePositionHighPrecision_t const& W, SpaceMat_t const& K)
{
    if (!terrain)
        return false;
    Vehicle& vehicle = *c.vehicle;
    UniversePositionHighPrecision_t X;
    Vector3d_t view, up;
    object.GetPositionAndViewVectorHighPrecision(c.T, X, view, up);
    SpaceMat_t const R = LookInDirectionLH(view, up);
    uint8_t const kind = terrain->GetType();
    SpaceVec_t const centre = kind == 1 || kind == 3 ? terrain->GetCenterOffset() : SpaceVec_t(0, 0, 0);
    SpaceVec_t const relative = R * SpaceVec_t(W - X);
    SpaceVec_t const local(relative.x + centre.x, relative.y + centre.y - c.h, relative.z + centre.z);
    if (!terrain->CheckForTransition(local, false))
        return false;

    // A fresh state: nothing touched, breathable air, no liquids.
    vehicle.m_PhysicsState = PhysicsState_t();
    vehicle.m_OnGround = false;
    SpaceMat_t const toTerrain = R * SpaceInverse(K);
    vehicle.m_Rotation = RollPitchYawMatrixToRotation(toTerrain * MatrixRollPitchYaw(vehicle.m_Rotation));
    SpaceVec_t velocity = toTerrain * vehicle.m_Velocity.Convert<double>();
    double const cap = SpaceStep::BOARDING_SPEED_FACTOR * c.nearSpeed;
    if (velocity.Length() > cap)
        velocity = velocity.NormalizeSafe() * cap;
    vehicle.m_Velocity = velocity.Convert<float>();

    Player_t::Position_t& record = *c.player->m_Position;
    record.m_Terrain = terrain;
    Terrain::AddPlayerOnTerrain(terrain, c.player);
    record.m_ChunkPosition = VECTOR2<long, long>(-1, -1);
    record.m_ObjectAddress = {object.GetID().x, object.GetID().z};
    record.m_Ship = ship;
    record.m_PlaceKind = ship ? 1 : 2;
    LeaveSpaceLists(c);
    Vehicle::SetPosition(c.vehicle, terrain, local, record.m_InstanceID);
    c.vehicleLock->reset();
    c.edit->reset();
    Player_t::ClearCachedTerrains(c.player, terrain);
    return true;
}

// A ship parked in orbit keeps its place and view vectors relative to the object it orbits, in
// that object's own frame (a planet's local axes), as a craft orbiting there keeps its own
// place: true when that object is `address`. The caller holds no ship stripe.
bool ShipParkedAt(SpaceShip const& ship, SpaceAddress_t const& address, double T)
{
    if (address == SpaceObject::INVALID_ID)
        return false;
    LOCK stripe(*ship.GetDefaultMutex(), INFINITE);
    return ship.GetState(T) == SpaceShip::EState_InOrbit && ship.GetPlaceAt(T) == address;
}

// Boarding a nearby ship or the orbited station; true when the step ended there.
bool BoardIfInside(SpaceStepContext_t& c, UniversePositionHighPrecision_t const& P1)
{
    Vehicle& vehicle = *c.vehicle;
    SpaceAddress_t const address = vehicle.m_TerrainAddress;
    SharedPointer<Sector> keep;
    SpaceObject const* const orbited = Universe::GetSpaceObject(address, &keep);
    SpaceVec_t const o(0, c.h, 0);
    UniversePositionHighPrecision_t const W = SpaceAbsolute(address, P1, o, c.T);
    SpaceMat_t K = SpaceIdentity();
    if (orbited != nullptr && orbited->GetType() == SpaceObject::TYPE_PLANET)
        K = static_cast<Planet const*>(orbited)->GetMatrixRelativeToLocal(c.T);

    for (auto const& [raw, ship] : Universe::GetNearbySpaceShips(address, P1, Universe::ENearbyPlayerDistance::Far))
    {
        (void)raw;
        if (!ship)
            continue;
        c.vehicleLock->reset();
        c.edit->reset();
        SharedPointer<Terrain> const terrain = Player_t::AddCachedTerrain(c.player, ship->GetID().x, ship->GetID().z);
        RelockPlayerAndVehicle(c);
        // A ship parked at the craft's own object is compared in that object's frame.
        bool const parkedHere = ShipParkedAt(*ship, address, c.T);
        UniversePositionHighPrecision_t const centre = parkedHere ? P1 + UniversePositionHighPrecision_t(o) : W;
        if (TryBoard(c, *ship, ship, terrain, centre, parkedHere ? SpaceIdentity() : K))
            return true;
    }
    auto const* station = orbited != nullptr && orbited->GetType() == SpaceObject::TYPE_STATION
                              ? dynamic_cast<SpaceObjectWithTerrain const*>(orbited)
                              : nullptr;
    if (station == nullptr)
        return false;
    c.vehicleLock->reset();
    c.edit->reset();
    SharedPointer<Terrain> const terrain = Player_t::AddCachedTerrain(c.player, address.x, address.z);
    RelockPlayerAndVehicle(c);
    if (!TryBoard(c, *station, SharedPointer<SpaceShip>(), terrain, W, K))
        return false;
    {
        LOCK edit(*c.player->GetDefaultMutex(), INFINITE);
        Player_t::VisitsSpaceStation(c.player, address.x, address.z);
    }
    // On a station's terrain the player stays listed in space at the station itself.
    Universe::MovePlayer(c.A0, c.P0, address, UniversePositionHighPrecision_t(0), c.player, SharedPointer<SpaceShip>(),
                         c.vehicle);
    return true;
}

SharedPointer<NetworkPacketPlayerMovement> MakeLandingPacket(SpaceStepContext_t& c, SpaceAddress_t const& planet,
                                                             SpaceVec_t const& position, uint8_t flags)
{
    Vehicle const& vehicle = *c.vehicle;
    SharedPointer<NetworkPacketPlayerMovement> const packet =
        MakeShared(new NetworkPacketPlayerMovement(NetworkPacketID(c.player, ~0ul), c.player, 0));
    packet->m_Terrain = planet;
    packet->m_Position = {position.x, position.y, position.z};
    packet->m_Rotation = {float(vehicle.m_Rotation.x), float(vehicle.m_Rotation.y), float(vehicle.m_Rotation.z)};
    packet->m_ValueA = vehicle.m_VerticalSpeed;
    packet->m_ValueB = vehicle.m_CarriedSpeed;
    packet->m_MovementSequence = ++c.player->m_MovementSequence;
    packet->m_MovementFlags = flags;
    packet->m_Velocity = {vehicle.m_Velocity.x, vehicle.m_Velocity.y, vehicle.m_Velocity.z};
    packet->m_InstanceID = c.player->m_Position->m_InstanceID;
    return packet;
}

// Landing on the orbited planet when the vehicle sank below half an orbit height; true when the
// step ended there.
bool LandIfLow(SpaceStepContext_t& c, UniversePositionHighPrecision_t const& P1)
{
    Vehicle& vehicle = *c.vehicle;
    SpaceAddress_t const address = vehicle.m_TerrainAddress;
    SharedPointer<Sector> keep;
    SpaceObject* const object = Universe::GetSpaceObject(address, &keep);
    if (object == nullptr || object->GetType() != SpaceObject::TYPE_PLANET)
        return false;
    Planet& planet = *static_cast<Planet*>(object);
    SharedPointer<Terrain> const loaded = planet.GetTerrainIfExists();
    if (!loaded || !loaded->AllowShuttle())
        return false;
    SpaceVec_t const relative(P1);
    if (!(relative.Length() < planet.GetRadius() + SpaceStep::LANDING_ORBIT_HEIGHTS * planet.GetOrbitHeight()))
        return false;
    double const width = double(planet.GetPlanetInfo().Width);
    SpaceVec_t const rough = SpaceStep::RoughLandingPoint(relative, width);

    vehicle.m_Rotation = SpaceVec_t(0, 0, 0);
    vehicle.m_Velocity = VECTOR3<float, float, float>();
    vehicle.m_VerticalSpeed = 0;
    Player_t::Position_t& record = *c.player->m_Position;
    record.m_ChunkPosition = VECTOR2<long, long>(-1, -1);
    record.m_ObjectAddress = {planet.GetID().x, planet.GetID().z};
    record.m_Ship = SharedPointer<SpaceShip>();
    record.m_PlaceKind = 0;
    SharedPointer<NetworkPacketPlayerMovement> const first = MakeLandingPacket(c, planet.GetID(), rough, 8);
    Player_t::EnterLoadingScreen(c.player, false);
    std::set<uint64_t> const phases = c.player->m_QuestData->m_CurrentPhases;
    VECTOR3<double, double, double> const size = vehicle.GetModelSizeInBlocks();
    VECTOR3<double, double, double> const halfWidths = vehicle.GetHalfWidthsInternal();
    uint64_t const instance = record.m_InstanceID;

    c.vehicleLock->reset();
    c.edit->reset();
    std::optional<guaranteed_execution> use;
    SharedPointer<Terrain> const terrain = planet.GetTerrain(use);
    NetworkClass::SendPacket(SharedPointer<NetworkPacket>(first), ENetworkPriority_0);
    std::pair<SpaceVec_t, double> spawn(rough, 0.0);
    if (terrain)
        spawn = terrain->GetSpawnPoint(rough, 0.0, 0.0, VECTOR2<double, double>(0, 0), 0x110, c.player, c.clock,
                                       std::set<unsigned long>(phases.begin(), phases.end()), instance,
                                       Terrain::SpawnCandidates_t(), 50,
                                       VECTOR3<long, long, long>(long(size.x), long(size.y), long(size.z)),
                                       halfWidths, halfWidths, SpaceVec_t(0, 0, 0));
    Player_t::ClearCachedTerrains(c.player, terrain);
    RelockPlayerAndVehicle(c);
    record.m_Terrain = terrain;
    LeaveSpaceLists(c);
    Vehicle::SetPosition(c.vehicle, terrain, spawn.first, instance, SpaceVec_t(0, spawn.second, 0));
    SharedPointer<NetworkPacketPlayerMovement> const second = MakeLandingPacket(c, planet.GetID(), spawn.first, 0);
    NetworkClass::SendPacket(SharedPointer<NetworkPacket>(second), ENetworkPriority_0);
    c.vehicleLock->reset();
    Player_t::VisitsPlanet(c.player, planet.GetID().x, planet.GetID().z);
    c.edit->reset();
    Universe::RemovePlayer(c.player.Get());
    return true;
}

// Leaving or entering an orbit; P1 and A1 change frame when it happens.
void ChangeOrbit(SpaceStepContext_t& c, VECTOR3<double, double, double> const& packetRotation)
{
    Vehicle* const vehicle = c.vehicle.Get();
    SpaceShip* const ship = c.ship.Get();
    bool leave = false, enter = false;
    if (ship && ship->GetState(c.T) == SpaceShip::EState_InOrbit)
        leave = true;
    else if (vehicle && vehicle->m_LocationKind == Vehicle::LOCATION_AT_ADDRESS)
        leave = true;
    else if ((ship && ship->GetState(c.T) == SpaceShip::EState_Free) ||
             (vehicle && vehicle->m_LocationKind == Vehicle::LOCATION_SPACE))
        enter = true;
    // With both a ship and a vehicle the ship's operations move the craft.
    SpaceVec_t const rotation = ship ? ship->m_Rotation : vehicle->m_Rotation;
    SpaceVec_t const velocity = ship ? ship->m_Velocity : vehicle->m_Velocity.Convert<double>();
    auto const place = [&](UniversePositionHighPrecision_t const& position, SpaceVec_t const& newRotation,
                           SpaceVec_t const& newVelocity, SpaceAddress_t const& address) {
        if (ship)
        {
            if (address == SpaceObject::INVALID_ID)
                ship->SetMoveFree(c.T, position, newRotation);
            else
                SpaceShip::SetInOrbit(c.ship, c.T, position, newRotation, address);
            ship->m_Velocity = newVelocity;
        }
        else
        {
            vehicle->m_Rotation = newRotation;
            vehicle->m_Velocity = newVelocity.Convert<float>();
            if (address == SpaceObject::INVALID_ID)
                Vehicle::SetPosition(c.vehicle, position);
            else
                Vehicle::SetPosition(c.vehicle, position, address.x, address.z);
        }
        c.P1 = position;
        c.A1 = address;
    };

    if (leave)
    {
        SpaceAddress_t const address = ship ? ship->GetPlaceAt(c.T) : vehicle->m_TerrainAddress;
        SharedPointer<Sector> keep;
        SpaceObject const* const object = Universe::GetSpaceObject(address, &keep);
        if (object == nullptr)
            return;
        UniversePositionHighPrecision_t const Q = object->GetPositionHighPrecision(c.T);
        SpaceVec_t const relative(c.P1);
        if (object->GetType() == SpaceObject::TYPE_PLANET)
        {
            Planet const& planet = *static_cast<Planet const*>(object);
            if (!(relative.Length() > planet.GetRadius() + SpaceStep::PLANET_APPROACH_ORBIT_HEIGHTS * planet.GetOrbitHeight()))
                return;
            SpaceMat_t const M = planet.GetMatrixLocalToRelative(c.T);
            place(UniversePositionHighPrecision_t(M * relative) + Q,
                  RollPitchYawMatrixToRotation(M * MatrixRollPitchYaw(rotation)), M * velocity, SpaceObject::INVALID_ID);
        }
        else if (object->GetType() == SpaceObject::TYPE_STATION)
        {
            if (!(relative.Length() > SpaceStep::STATION_APPROACH_RADIUS))
                return;
            place(c.P1 + Q, packetRotation, velocity, SpaceObject::INVALID_ID);
        }
        return;
    }
    if (!enter)
        return;
    SharedPointer<Sector> const sector = Universe::AddSector(c.P1.GetSector());
    if (!sector)
        return;
    for (SpaceObject* object : sector->GetSpaceObjectsForCollision(c.P1.GetPositionInSector()))
    {
        if (object == nullptr)
            continue;
        UniversePositionHighPrecision_t const Q = object->GetPositionHighPrecision(c.T);
        SpaceVec_t const relative(c.P1 - Q);
        if (object->GetType() == SpaceObject::TYPE_PLANET)
        {
            Planet const& planet = *static_cast<Planet const*>(object);
            if (relative.Length() > planet.GetRadius() + SpaceStep::PLANET_APPROACH_ORBIT_HEIGHTS * planet.GetOrbitHeight())
                continue;
            SpaceMat_t const K = planet.GetMatrixRelativeToLocal(c.T);
            place(UniversePositionHighPrecision_t(K * relative),
                  RollPitchYawMatrixToRotation(K * MatrixRollPitchYaw(rotation)), K * velocity, object->GetID());
            return;
        }
        if (object->GetType() == SpaceObject::TYPE_STATION)
        {
            if (relative.Length() > SpaceStep::STATION_APPROACH_RADIUS)
                continue;
            place(UniversePositionHighPrecision_t(relative), packetRotation, velocity, object->GetID());
            return;
        }
    }
}
} // namespace

void Player_t::SetPlayerPosition(NetworkPacketPlayerUniversePositionReceive* packet)
{
    SharedPointer<Player_t> const player = packet->GetClient();
    if (!player)
        return;
    std::unique_ptr<LOCK> edit(new LOCK(*player->GetDefaultMutex(), INFINITE));
    if (player->m_ConnectionState != ECS_InWorld)
        return;
    // A non-finite rotation or time would reach the nose vector, the stored rotation and the
    // fixed-point conversion of the positions: such a report is dropped.
    if (!SpaceStep::IsReportUsable(*packet))
        return;
    TIME const clock = GetHighPrecisionTime();
    double const now = Universe::GetTime(clock);
    double const T = SpaceStep::GetStepTime(packet->m_ExtraValue, now);

    Position_t& record = *player->m_Position;
    SharedPointer<SpaceShip> const ship =
        player->IsInteractingWithObject() && player->m_IsSteering ? record.m_Ship : SharedPointer<SpaceShip>();
    // The player's ships fly on with the server's time.
    UpdatePlayerShips(player, now, SharedPointer<SpaceShip>());
    SharedPointer<Vehicle> const vehicle =
        record.m_VehicleID != ~0ul ? Vehicle::GetVehicle(record.m_VehicleID) : SharedPointer<Vehicle>();
    if (!vehicle && !ship)
        return;
    double const h = vehicle ? vehicle->GetHalfWidthsInternal().y : 0.0;
    if (player->m_LoadingScreenCount != 0)
        return;
    if (vehicle && packet->m_MovementSequence != player->m_MovementSequence)
        return;
    std::unique_ptr<LOCK> vehicleLock(vehicle ? new LOCK(*vehicle->GetMutex(), INFINITE) : nullptr);
    std::unique_ptr<LOCK> shipLock(ship ? new LOCK(*ship->GetDefaultMutex(), INFINITE) : nullptr);
    if (!vehicle && packet->m_MovementSequence != ship->m_MovementSequence)
        return;

    if (vehicle && vehicle->m_LocationKind != Vehicle::LOCATION_AT_ADDRESS &&
        vehicle->m_LocationKind != Vehicle::LOCATION_SPACE)
    {
        SendVehicleTerrain(player, *vehicle);
        return;
    }
    player->m_IsSprinting = 0;
    player->m_IsLosingBreath = 0;

    // Speeds.
    SpaceStep::Limits_t limits;
    limits.vehicle = vehicle.Get() != nullptr;
    bool const shipInOrbit = ship && ship->GetState(T) == SpaceShip::EState_InOrbit;
    SharedPointer<Sector> orbitedKeep;
    SpaceObject const* const shipOrbited = shipInOrbit ? Universe::GetSpaceObject(ship->GetPlaceAt(T), &orbitedKeep) : nullptr;
    auto const shipSpeeds = [&]() {
        limits.nearSpeed = SpaceStep::SHIP_NEAR_SPEED;
        limits.cruiseAllowed = ship->GetHealth() != 0.0 && ship->m_CombatOpponents.empty();
        limits.spaceSpeed = SpaceShip::GetSpaceFlyingSpeed(shipOrbited);
    };
    if (vehicle)
    {
        record.m_Rotation = vehicle->m_Rotation.Convert<float>();
        record.m_ActualMovement = vehicle->m_Velocity;
        if (vehicle->m_Type)
        {
            limits.nearSpeed = vehicle->m_Type->GetFlyingSpeed(record.m_Terrain.Get());
            SharedPointer<Sector> vehicleOrbitedKeep;
            limits.spaceSpeed = vehicle->m_Type->GetSpaceFlyingSpeed(
                vehicle->m_TerrainAddress == SpaceObject::INVALID_ID
                    ? nullptr
                    : Universe::GetSpaceObject(vehicle->m_TerrainAddress, &vehicleOrbitedKeep));
        }
        else if (ship)
        {
            if (ship->GetState(T) == SpaceShip::EState_OnCourse)
                return;
            shipSpeeds();
        }
        vehicle->m_Movements.clear();
    }
    else
    {
        if (ship->GetState(T) == SpaceShip::EState_OnCourse)
            return;
        shipSpeeds();
    }
    limits.dead = player->IsDead();

    // Reference state.
    SpaceAddress_t const openSpace = SpaceObject::INVALID_ID;
    bool const vehicleFree = vehicle && vehicle->m_LocationKind == Vehicle::LOCATION_SPACE;
    SpaceAddress_t const A0 = vehicle ? (vehicleFree ? openSpace : vehicle->m_TerrainAddress)
                                      : (shipInOrbit ? ship->GetPlaceAt(T) : openSpace);
    SpaceAddress_t const A = vehicle ? A0 : ship->GetPlaceAt(T);
    UniversePositionHighPrecision_t const P0 = vehicle ? vehicle->m_Position : ship->m_Position;
    SpaceVec_t const velocity = vehicle ? vehicle->m_Velocity.Convert<double>() : ship->m_Velocity;
    SpaceVec_t const rotation(packet->m_Rotation[0], packet->m_Rotation[1], packet->m_Rotation[2]);

    SpaceStep::Result_t const step =
        SpaceStep::Advance(P0, packet->m_SecondPosition, rotation, packet->m_MovementFlags, velocity, limits);
    SpaceVec_t displacement = step.displacement;
    SpaceVec_t newVelocity = step.velocity;
    double const N = limits.nearSpeed;

    // Look-ahead against other ships.
    double const margin = vehicle ? SpaceStep::SAFETY_MARGIN_VEHICLE : SpaceStep::SAFETY_MARGIN_SHIP;
    SpaceVec_t const ahead = displacement.NormalizeSafe() * (displacement.Length() + margin);
    if (newVelocity.Length() > SpaceStep::SHIP_LOOK_AHEAD_FACTOR * N)
    {
        SpaceVec_t const o(0, h, 0);
        UniversePositionHighPrecision_t const start = SpaceAbsolute(A, P0, o, T);
        UniversePositionHighPrecision_t const end = SpaceAbsolute(A, SpaceOffset(P0, ahead), o, T);
        // The same ends in the frame of the object the craft orbits, for ships parked there.
        UniversePositionHighPrecision_t const startHere = P0 + UniversePositionHighPrecision_t(o);
        UniversePositionHighPrecision_t const endHere = SpaceOffset(P0, ahead) + UniversePositionHighPrecision_t(o);
        double nearest = std::numeric_limits<double>::infinity();
        for (auto const& [raw, other] : Universe::GetNearbySpaceShips(A, P0, Universe::ENearbyPlayerDistance::Far))
        {
            (void)raw;
            if (!other || other == ship || (record.m_Ship && other == record.m_Ship))
                continue;
            auto const type = SpaceShipType::Types.find(other->GetShipType());
            if (type == SpaceShipType::Types.end())
                continue;
            // A ship busy elsewhere is not waited for long: it is left out of this step's test.
            LOCK otherLock(*other->GetDefaultMutex(), SpaceStep::LOOK_AHEAD_LOCK_MS);
            if (!otherLock.IsHeld())
                continue;
            UniversePositionHighPrecision_t position;
            Vector3d_t view, up;
            other->GetPositionAndViewVectorHighPrecision(T, position, view, up);
            // A ship parked in orbit keeps its place and view vectors in the frame of the
            // object it orbits; one parked at the craft's own object is met in that frame.
            bool const parkedHere =
                A != openSpace && other->GetState(T) == SpaceShip::EState_InOrbit && other->GetPlaceAt(T) == A;
            SpaceMat_t const R = LookInDirectionLH(view, up);
            SpaceVec_t const c = type->second->Origin - SpaceVec_t(0, h, 0);
            nearest = std::min(nearest, type->second->CheckForIntersection(
                                            R * SpaceVec_t((parkedHere ? startHere : start) - position) + c,
                                            R * SpaceVec_t((parkedHere ? endHere : end) - position) + c));
        }
        SpaceStep::LimitToFreeLength(displacement, newVelocity, nearest - margin, N / 64, N);
    }

    // Approach of planets and stations in free flight.
    if (A == openSpace)
    {
        SharedPointer<Sector> const sector = Universe::AddSector(P0.GetSector());
        double nearest = std::numeric_limits<double>::infinity();
        double approachSpeed = limits.spaceSpeed;
        SpaceVec_t const r = displacement.NormalizeSafe() * (displacement.Length() + margin);
        if (sector && r.Length() > 0)
            for (SpaceObject* object : sector->GetSpaceObjectsForCollision(P0.GetPositionInSector()))
            {
                if (object == nullptr)
                    continue;
                double radius;
                if (object->GetType() == SpaceObject::TYPE_PLANET)
                {
                    Planet const& planet = *static_cast<Planet const*>(object);
                    radius = planet.GetRadius() + SpaceStep::PLANET_APPROACH_ORBIT_HEIGHTS * planet.GetOrbitHeight();
                }
                else if (object->GetType() == SpaceObject::TYPE_STATION)
                    radius = SpaceStep::STATION_APPROACH_RADIUS;
                else
                    continue;
                SpaceVec_t const origin(P0 - object->GetPositionHighPrecision(T));
                double hit = 0;
                if (!Collision::Test(CollisionSphere{SpaceVec_t(0, 0, 0), radius},
                                     CollisionRay<double>::Make(origin, r), 0.0, 1.0, hit))
                    continue;
                double const distance = r.Length() * hit;
                if (distance < nearest)
                {
                    nearest = distance;
                    approachSpeed = vehicle && vehicle->m_Type ? vehicle->m_Type->GetSpaceFlyingSpeed(object)
                                                                : SpaceShip::GetSpaceFlyingSpeed(object);
                }
            }
        if (approachSpeed != limits.spaceSpeed)
            SpaceStep::LimitToFreeLength(displacement, newVelocity, nearest - margin, approachSpeed / 64, approachSpeed);
    }

    // Moving and the orbit floor.
    UniversePositionHighPrecision_t P1 = SpaceOffset(P0, displacement);
    if (!ship || !shipInOrbit)
    {
        if (vehicle && vehicle->m_LocationKind == Vehicle::LOCATION_AT_ADDRESS)
        {
            SharedPointer<Sector> keep;
            SpaceObject* const object = Universe::GetSpaceObject(vehicle->m_TerrainAddress, &keep);
            if (object != nullptr && object->GetType() == SpaceObject::TYPE_PLANET)
            {
                Planet& planet = *static_cast<Planet*>(object);
                SharedPointer<Terrain> const terrain = planet.GetTerrainIfExists();
                if (terrain && !terrain->AllowShuttle())
                    P1 = SpaceStep::ApplyOrbitFloor(P1, planet.GetRadius() + SpaceStep::VEHICLE_NO_SHUTTLE_FLOOR_ORBIT_HEIGHTS *
                                                                                  planet.GetOrbitHeight());
            }
        }
    }
    else if (shipOrbited != nullptr)
    {
        if (shipOrbited->GetType() == SpaceObject::TYPE_PLANET)
        {
            Planet const& planet = *static_cast<Planet const*>(shipOrbited);
            P1 = SpaceStep::ApplyOrbitFloor(P1, planet.GetRadius() +
                                                    SpaceStep::SHIP_PLANET_FLOOR_ORBIT_HEIGHTS * planet.GetOrbitHeight());
        }
        else if (shipOrbited->GetType() == SpaceObject::TYPE_STATION)
            P1 = SpaceStep::ApplyOrbitFloor(P1, SpaceStep::SHIP_STATION_FLOOR);
    }

    // Acceptance or correction.
    VECTOR3<float, float, float> const reportedRotation = rotation.Convert<float>();
    if (vehicle)
        record.m_ActualMovement = newVelocity.Convert<float>();
    else
        ship->m_Velocity = newVelocity;
    if (SpaceStep::AcceptsReport(P1, packet->m_FirstPosition))
    {
        P1 = packet->m_FirstPosition;
        if (vehicle)
            record.m_Rotation = reportedRotation;
        else
            ship->m_Rotation = rotation;
    }
    else if (vehicle)
        NetworkClass::SendPacket(SharedPointer<NetworkPacket>(SpaceStep::MakeCorrection(
                                     player, vehicle->m_TerrainAddress, P1, reportedRotation,
                                     ++player->m_MovementSequence, false, record.m_ActualMovement.Convert<double>())),
                                 ENetworkPriority_0);
    else
        NetworkClass::SendPacket(SharedPointer<NetworkPacket>(SpaceStep::MakeCorrection(
                                     player, ship->GetPlaceAt(T), P1, reportedRotation, ++ship->m_MovementSequence,
                                     true, ship->m_Velocity)),
                                 ENetworkPriority_0);

    // Storing and telling the neighbourhood.
    SharedPointer<NetworkPacketCharacterUniversePositionEx> broadcast;
    uint32_t version = 0;
    if (vehicle)
    {
        record.m_VerticalSpeed = 0;
        vehicle->m_Position = P1;
        vehicle->m_VerticalSpeed = 0;
        vehicle->m_Velocity = record.m_ActualMovement;
        vehicle->m_Rotation = record.m_Rotation.Convert<double>();
        version = vehicle->m_PositionVersion++;
        broadcast = SpaceStep::MakeBroadcast(player, vehicle->m_TerrainAddress, P1, vehicle->GetID(), record.m_Rotation,
                                             step.step, vehicle->m_Velocity, SpaceStep::BROADCAST_KIND_VEHICLE, version);
    }
    else
    {
        ship->m_Position = P1;
        version = ship->m_PositionVersion++;
        broadcast = SpaceStep::MakeBroadcast(player, ship->GetPlaceAt(T), P1, ship->GetID().z,
                                             ship->m_Rotation.Convert<float>(), step.step,
                                             ship->m_Velocity.Convert<float>(), SpaceStep::BROADCAST_KIND_SHIP, version);
    }

    SpaceStepContext_t context;
    context.player = player;
    context.vehicle = vehicle;
    context.ship = ship;
    context.edit = &edit;
    context.vehicleLock = &vehicleLock;
    context.clock = clock;
    context.T = T;
    context.h = h;
    context.nearSpeed = N;
    context.P1 = P1;
    context.P0 = P0;
    context.A0 = A0;
    context.A1 = vehicle ? (vehicleFree ? openSpace : vehicle->m_TerrainAddress) : (shipInOrbit ? ship->GetPlaceAt(T) : openSpace);

    // Boarding, landing and orbit changes.
    if (vehicle && !ship)
    {
        if (BoardIfInside(context, P1))
            return;
        if (vehicle->m_LocationKind == Vehicle::LOCATION_AT_ADDRESS && LandIfLow(context, P1))
            return;
    }
    ChangeOrbit(context, rotation);

    vehicleLock.reset();
    edit.reset();
    if (vehicle)
    {
        Universe::MoveVehicle(A0, P0, context.A1, context.P1, vehicle, SharedPointer<NetworkPacket>(broadcast), player.Get(),
                              version % 3 == 0);
        if (ship)
            Universe::MoveSpaceShip(A0, P0, context.A1, context.P1, ship, SharedPointer<NetworkPacket>(broadcast),
                                    player.Get(), version % 3 == 0);
    }
    else
        Universe::MoveSpaceShip(A0, P0, context.A1, context.P1, ship, SharedPointer<NetworkPacket>(broadcast),
                                player.Get(), version % 3 == 0);
    Universe::MovePlayer(A0, P0, context.A1, context.P1, player, ship, vehicle);
}

void NetworkPacketPlayerUniversePositionReceive::DoNetworkJob()
{
    SharedPointer<Player_t> const player = GetClient();
    if (!player || Player_t::SendPacketToOtherServer(player, m_Self.GetShared()))
        return;
    Player_t::SetPlayerPosition(this);
}
