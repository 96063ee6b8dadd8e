#include "characters/player_space.h"

#include <algorithm>
#include <cmath>

#include "characters/player.h"
#include "characters/vehicles.h"
#include "network/network.h"
#include "network/networkpackets_catalogue.h"
#include "terrain/terrain.h"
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
    return result;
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
    double const stepTime = SpaceStep::GetStepTime(packet->m_ExtraValue, now);
    (void)stepTime; // the ship's place at that time comes with the steered ships
    // The player's ships fly on with the server's time.
    UpdatePlayerShips(player, now, SharedPointer<SpaceShip>());

    Position_t& record = *player->m_Position;
    // Steered ships answer with the ship code; a player flies a vehicle here.
    SharedPointer<Vehicle> const vehicle =
        record.m_VehicleID != ~0ul ? Vehicle::GetVehicle(record.m_VehicleID) : SharedPointer<Vehicle>();
    if (!vehicle)
        return;
    if (packet->m_MovementSequence != player->m_MovementSequence || player->m_LoadingScreenCount != 0)
        return;
    std::unique_ptr<LOCK> vehicleLock(new LOCK(*vehicle->GetMutex(), INFINITE));
    Vehicle& craft = *vehicle;
    if (craft.m_LocationKind != Vehicle::LOCATION_AT_ADDRESS && craft.m_LocationKind != Vehicle::LOCATION_SPACE)
    {
        SendVehicleTerrain(player, craft);
        return;
    }

    record.m_Rotation = VECTOR3<float, float, float>(float(craft.m_Rotation.x), float(craft.m_Rotation.y),
                                                     float(craft.m_Rotation.z));
    record.m_ActualMovement = craft.m_Velocity;
    SpaceStep::Limits_t limits;
    if (craft.m_Type)
    {
        limits.nearSpeed = craft.m_Type->GetFlyingSpeed(record.m_Terrain);
        limits.spaceSpeed = craft.m_Type->GetSpaceFlyingSpeed(craft.m_TerrainAddress);
    }
    limits.dead = player->IsDead();

    Universe::Address_t const openSpace = SpaceObject::INVALID_ID;
    bool const inSpace = craft.m_LocationKind == Vehicle::LOCATION_SPACE;
    Universe::Address_t const oldAddress = inSpace ? openSpace : craft.m_TerrainAddress;
    UniversePositionHighPrecision_t const oldPosition = craft.m_Position;
    VECTOR3<double, double, double> const velocity(craft.m_Velocity.x, craft.m_Velocity.y, craft.m_Velocity.z);
    VECTOR3<double, double, double> const rotation(packet->m_Rotation[0], packet->m_Rotation[1], packet->m_Rotation[2]);

    SpaceStep::Result_t const step = SpaceStep::Advance(oldPosition, packet->m_SecondPosition, rotation,
                                                        packet->m_MovementFlags, velocity, limits);
    record.m_ActualMovement =
        VECTOR3<float, float, float>(float(step.velocity.x), float(step.velocity.y), float(step.velocity.z));
    UniversePositionHighPrecision_t position = step.position;
    craft.m_Position = position;
    VECTOR3<float, float, float> const reportedRotation(float(rotation.x), float(rotation.y), float(rotation.z));
    if (SpaceStep::AcceptsReport(position, packet->m_FirstPosition))
    {
        position = packet->m_FirstPosition;
        record.m_Rotation = reportedRotation;
    }
    else
        NetworkClass::SendPacketToClient(
            SpaceStep::MakeCorrection(player, craft.m_TerrainAddress, position, reportedRotation,
                                      ++player->m_MovementSequence, false,
                                      VECTOR3<double, double, double>(record.m_ActualMovement.x,
                                                                      record.m_ActualMovement.y,
                                                                      record.m_ActualMovement.z)),
            player, ENetworkPriority_0);

    record.m_VerticalSpeed = 0;
    craft.m_Position = position;
    craft.m_Velocity = record.m_ActualMovement;
    craft.m_Rotation = VECTOR3<double, double, double>(record.m_Rotation.x, record.m_Rotation.y, record.m_Rotation.z);
    uint32_t const version = craft.m_PositionVersion++;
    SharedPointer<NetworkPacketCharacterUniversePositionEx> const broadcast =
        SpaceStep::MakeBroadcast(player, craft.m_TerrainAddress, position, craft.GetID(), record.m_Rotation, step.step,
                                 craft.m_Velocity, SpaceStep::BROADCAST_KIND_VEHICLE, version);
    Universe::Address_t const newAddress = inSpace ? openSpace : craft.m_TerrainAddress;

    vehicleLock.reset();
    edit.reset();
    Universe::MoveVehicle(oldAddress, oldPosition, newAddress, position, vehicle, broadcast, player.Get(),
                          version % 3 == 0);
    Universe::MovePlayer(oldAddress, oldPosition, newAddress, position, player, SharedPointer<SpaceShip>(), vehicle);
}

void NetworkPacketPlayerUniversePositionReceive::DoNetworkJob()
{
    SharedPointer<Player_t> const player = GetClient();
    if (!player || Player_t::SendPacketToOtherServer(player, m_Self.GetShared()))
        return;
    Player_t::SetPlayerPosition(this);
}
