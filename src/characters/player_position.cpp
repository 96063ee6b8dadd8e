// Validation of the position reports a client sends while it stands on a terrain (type 9): the
// server re-runs each 1/64 s step from the last state it accepted, with a speed limit of its
// own, and adopts the client's report only when it agrees. Stun and fear are imposed here as
// forced movements. The step's consequences are in player_stepconsequences.cpp.
#include <algorithm>
#include <cmath>
#include <optional>

#include "characters/characterbuff.h"
#include "characters/player.h"
#include "characters/player_step.h"
#include "characters/vehicles.h"
#include "common/saturating.h"
#include "content/buffmanager.h"
#include "content/items.h"
#include "network/network.h"
#include "network/networkpackets_catalogue.h"
#include "terrain/terrain.h"
#include "terrain/terraineffect.h"
#include "universe/universe.h"

namespace
{
using V3 = VECTOR3<double, double, double>;

constexpr double StepsPerSecond = 64.0;
// Longest crowd-control piece and the remaining time of a buff without end, in milliseconds.
constexpr uint32_t CrowdControlPieceMs = 2000;
constexpr uint32_t EndlessBuffMs = 200000;
// Squared distance below which the client's report counts as the server's own result.
constexpr double ReportTolerance = 1e-7;
// A movement may exceed the limit by this factor before it is scaled back.
constexpr double MovementSlack = 1.001;
constexpr double JumpSpeed = 5.0;
// A vehicle without a type flies at this speed.
constexpr double VehicleDefaultFlyingSpeed = 22.0;
// A floating vehicle rises by this much vertical speed per step, up to the maximum.
constexpr double FloatRisePerStep = 0.125;
constexpr double FloatRiseMax = 2.0;

// Bits of the report's flags.
constexpr uint8_t REPORT_MODE_MASK = 0x30;
constexpr uint8_t REPORT_WALK = 0x10;
constexpr uint8_t REPORT_SPRINT = 0x20;
constexpr uint8_t REPORT_JUMP = 0x08;
constexpr uint8_t REPORT_SLOW = 0x80;

template <class A>
bool IsFinite(A const& v)
{
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

// The largest remaining time of the active buffs that carry one of the effects.
uint32_t CrowdControlTime(Player_t const& player, TIME now, char const* effect, char const* ignoringImmunity)
{
    uint32_t longest = 0;
    for (auto const& [causer, buffs] : player.GetBuffs())
        for (auto const& [id, buff] : buffs)
        {
            if (!buff || !buff->Definition || buff->GetNumStacks(now) == 0)
                continue;
            Entity::ModifierMap_t const& effects = buff->Definition->m_Modifiers;
            if (effects.count(effect) == 0 && effects.count(ignoringImmunity) == 0)
                continue;
            uint32_t const duration = buff->GetDurationMs(now);
            uint32_t const progress = buff->GetProgressMs(now);
            uint32_t const remaining = duration == 0 ? EndlessBuffMs : (duration > progress ? duration - progress : 0);
            longest = std::max(longest, remaining);
        }
    return longest;
}

PlayerMovement CrowdControlPiece(char const* name, uint32_t pieceMs, V3 const& target, V3 const& rotation)
{
    PlayerMovement m;
    m.m_TotalSteps = m.m_RemainingSteps = SaturatingCast<uint64_t>(double(pieceMs) / 1000.0 * StepsPerSecond);
    m.m_Flags = 4;
    m.m_Target = target;
    m.m_StartRotation = m.m_TargetRotation = rotation;
    m.m_CaptureStartRotation = 1;
    m.m_MovementName = name;
    return m;
}
} // namespace

void NetworkPacketPlayerPositionReceive::DoNetworkJob()
{
    Player_t::SetPlayerPosition(this);
}

bool PlayerStep::StepForcedMovements(std::list<PlayerMovement>& movements, std::string const* expectedName)
{
    while (!movements.empty())
    {
        PlayerMovement& first = movements.front();
        if (expectedName != nullptr && first.m_MovementName != *expectedName)
        {
            movements.pop_front();
            m_ChangedMovements = true;
            continue;
        }
        V3 movement;
        V3 rotation;
        if (first.GetMovement(m_Terrain.Get(), m_OldPosition, m_OldRotation, movement, rotation, m_TowardsTarget,
                              m_LastFlag1, m_LastFlag3))
        {
            m_Forced = true;
            m_ForcedMovement = movement;
            m_ForcedRotation = rotation;
            return true;
        }
        movements.pop_front();
    }
    return false;
}

void PlayerStep::CreateCrowdControlMovements(Player_t& player)
{
    Player_t::Position_t& record = *player.m_Position;
    V3 const rotation = record.m_Rotation.Convert<double>();
    uint32_t stun = m_StunMs;
    uint32_t fear = m_FearMs;
    while (stun != 0)
    {
        uint32_t const piece = std::min(stun, CrowdControlPieceMs);
        record.m_Movements.push_back(CrowdControlPiece("Stun", piece, V3(), rotation));
        record.m_ActualMovement = VECTOR3<float, float, float>();
        fear -= std::min(fear, piece);
        stun -= piece;
    }
    // Each piece of fear runs in a new random direction.
    XOrShift_RNG_64 random = GetGoodFastRandomNumberGenerator();
    while (fear != 0)
    {
        uint32_t const piece = std::min(fear, CrowdControlPieceMs);
        double const angle = random.GetDouble() * 6.283185307179586;
        record.m_Movements.push_back(
            CrowdControlPiece("Fear", piece, V3(std::sin(angle), 0.0, std::cos(angle)), V3(0.0, angle, 0.0)));
        fear -= piece;
    }
}

double PlayerStep::SpeedFactorOnFoot(SharedPointer<Player_t> const& player, TIME receiveTime)
{
    Player_t& p = *player;
    double const base = p.ModifyValueEquipment("MovementSpeed", 1.0);
    double const value = p.ModifyValueBuffAndTalent(SharedPointer<Entity>(player), SharedPointer<Entity>(player), "MovementSpeed", base, m_Now);
    auto& ring = p.m_SpeedFactorHistory;
    uint64_t const size = Player_t::SpeedFactorHistorySize;
    if (p.m_SpeedFactorHistoryCount == size)
    {
        ring[p.m_SpeedFactorHistoryStart] = {value, m_Now};
        p.m_SpeedFactorHistoryStart = (p.m_SpeedFactorHistoryStart + 1) % size;
    }
    else
        ring[(p.m_SpeedFactorHistoryStart + p.m_SpeedFactorHistoryCount++) % size] = {value, m_Now};

    // The largest factor in force between hi and lo milliseconds before the report arrived.
    int64_t const latency = SaturatingCast<int64_t>(double(p.m_Latency));
    int64_t const lo = SaturatingCast<int64_t>(0.5 * double(latency)) - 100;
    int64_t const hi = SaturatingCast<int64_t>(1.5 * double(latency)) + 200;
    double factor = 0.0;
    bool inWindow = false;
    bool staleFront = true;
    uint64_t stale = 0;
    for (uint64_t i = 0; i < p.m_SpeedFactorHistoryCount; ++i)
    {
        auto const& [sample, time] = ring[(p.m_SpeedFactorHistoryStart + i) % size];
        int64_t const age = (receiveTime - time).GetTimeInMs();
        if (age > hi)
        {
            stale += staleFront ? 1 : 0;
            continue;
        }
        staleFront = false;
        if (age >= lo)
        {
            factor = std::max(factor, sample);
            inWindow = true;
        }
    }
    uint64_t const newest = (p.m_SpeedFactorHistoryStart + p.m_SpeedFactorHistoryCount - 1) % size;
    double const newestValue = ring[newest].first;
    p.m_SpeedFactorHistoryStart = (p.m_SpeedFactorHistoryStart + stale) % size;
    p.m_SpeedFactorHistoryCount -= stale;
    return inWindow ? factor : newestValue;
}

void Player_t::SetPlayerPosition(NetworkPacketPlayerPositionReceive* packet)
{
    if (packet == nullptr)
        return;
    SharedPointer<Player_t> const player = packet->GetClient();
    if (!player)
        return;
    PlayerStep step(player, *packet);
    step.Run();
}

PlayerStep::PlayerStep(SharedPointer<Player_t> const& player, NetworkPacketPlayerPositionReceive const& packet)
    : m_Player(player), m_Packet(packet), m_Lock(*player->GetDefaultMutex())
{
}

void PlayerStep::Run()
{
    Player_t& p = *m_Player;
    if (Player_t::SendPacketToOtherServer(m_Player, m_Packet.m_Self.GetShared()))
        return;
    // A report with a non-finite field is dropped: NaN would neither be near nor far, and a NaN
    // or negative limit would switch the speed clamp off or reverse it.
    if (!IsFinite(m_Packet.m_Position) || !IsFinite(m_Packet.m_Velocity) || !IsFinite(m_Packet.m_Rotation) ||
        !std::isfinite(m_Packet.m_ExtraValue))
        return;
    if (p.m_ConnectionState.load() != Player_t::ECS_InWorld || m_Packet.m_MovementSequence != p.m_MovementSequence ||
        p.m_LoadingScreenCount != 0)
        return;
    Player_t::Position_t& record = *p.m_Position;
    m_Terrain = record.m_Terrain;
    if (record.m_VehicleID != ~0ul)
        m_Vehicle = Vehicle::GetVehicle(record.m_VehicleID);
    if (!m_Terrain)
    {
        // Without a terrain a vehicle is in space: the client is moved there.
        if (m_Vehicle)
        {
            LOCK vehicleLock(*m_Vehicle->GetMutex());
            SendSpaceCorrection(m_Vehicle->m_TerrainAddress, m_Vehicle->m_Position,
                                VECTOR3<float, float, float>(m_Packet.m_Rotation[0], m_Packet.m_Rotation[1],
                                                             m_Packet.m_Rotation[2]),
                                0, record.m_ActualMovement);
        }
        return;
    }

    // Step context.
    m_Now = GetHighPrecisionTime();
    m_HalfWidths = m_Vehicle ? m_Vehicle->GetHalfWidthsInternal() : p.GetHalfWidthsInternal();
    m_OldPosition = record.m_Position;
    m_OldRotation = record.m_Rotation.Convert<double>();
    m_OldVehicleID = record.m_VehicleID;

    // Crowd control and the running forced movement.
    m_FearMs = CrowdControlTime(p, m_Now, "Fear", "Fear_IgnoreImmunity");
    m_StunMs = CrowdControlTime(p, m_Now, "Stun", "Stun_IgnoreImmunity");
    m_RootMs = CrowdControlTime(p, m_Now, "Root", "Root_IgnoreImmunity");
    std::string const expected = m_StunMs != 0 ? "Stun" : m_FearMs != 0 ? "Fear" : "";
    StepForcedMovements(record.m_Movements, &expected);
    if (m_Vehicle && !PrepareVehicle())
        return;
    if (!m_Forced && !m_Vehicle)
    {
        CreateCrowdControlMovements(p);
        StepForcedMovements(record.m_Movements, nullptr);
    }

    // Interaction: the step is applied directly and input does not move the player.
    m_Interacting = p.IsInteractingWithObject();
    m_MayMove = m_MayMove && !m_Interacting;
    // The player's ships fly on with universe time; a ship the player steers moves itself.
    if (!(m_Interacting && p.m_IsSteering))
        Player_t::UpdatePlayerShips(m_Player, Universe::GetTime(m_Now), SharedPointer<SpaceShip>());

    // Snapshot and on-foot settings.
    m_OldActualMovement = record.m_ActualMovement;
    m_OldCarriedSpeed = record.m_CarriedSpeed;
    m_VerticalSpeed = record.m_VerticalSpeed;
    m_StartVerticalSpeed = m_VerticalSpeed;
    m_State = record.m_PhysicsState;
    m_StartOnGround = m_State.onGround;
    m_StartInLiquid = m_State.inLiquid;
    m_Dead = p.IsDead();
    m_Phases = p.m_QuestData->m_CurrentPhases;
    m_InstanceID = record.m_InstanceID;
    for (Player_t::UsedItem_t const& used : p.m_UsedItems)
        if (std::get<0>(used) && std::get<0>(used)->GetType() == Item::TYPE_HANG_GLIDER)
            m_Glider = std::get<0>(used);
    m_Push = p.m_PendingPush;
    m_PendingAcceleration = p.m_PendingAcceleration;
    p.m_PendingPush = V3();
    p.m_PendingAcceleration = std::numeric_limits<double>::quiet_NaN();
    if (!m_Vehicle)
    {
        m_FreeFlight = PlayerStep::IsFreeFlightMode(p.m_GameMode);
        m_JumpAllowed = true;
    }
    uint8_t const mode = m_Packet.m_MovementFlags & REPORT_MODE_MASK;
    m_Walk = mode == REPORT_WALK;
    m_Sprint = mode == REPORT_SPRINT;
    m_Jump = (m_Packet.m_MovementFlags & REPORT_JUMP) != 0;
    m_Slow = (m_Packet.m_MovementFlags & REPORT_SLOW) != 0;

    // Speed limit.
    double const half = m_Slow ? 0.5 : 1.0;
    double base;
    if (m_Forced)
        base = 3.5;
    else if (m_Vehicle)
        base = VehicleBaseSpeed();
    else if (m_FreeFlight && !m_State.onGround)
        base = 22.0 * half;
    else
        base = (m_Walk ? 1.0 : m_Sprint ? 6.0 : 3.5) * half;
    double factor = 1.0;
    if (!m_Forced && !m_Vehicle)
        factor = SpeedFactorOnFoot(m_Player, m_Packet.m_ArrivalTime);
    if (m_RootMs != 0)
        factor = 0.0;
    // The client's own limit counts only within [0, the server's limit].
    double const claimed = std::clamp(double(m_Packet.m_ExtraValue), 0.0, double(Player_t::MaxReportedSpeed));
    m_SpeedLimit = std::min(claimed, factor * base);
    m_MovementTable = CharacterBase::GetMaxSpeedAndAccelerationData(m_Player, m_Now);
    m_Lock.Unlock();

    ComputeStep();
    TestHighAboveAndBorder();

    m_Lock.Lock(INFINITE);
    if (record.m_Position != m_OldPosition || record.m_VehicleID != m_OldVehicleID)
        return; // a teleport or vehicle change ran meanwhile
    ApplyQuestContacts();
    Reconcile();
    ApplyRangeAndNotices();
    InterruptCasts();
    Commit();
    m_Lock.Unlock();
    Broadcast();
    m_Lock.Lock(INFINITE);
    ApplyConsequences();
    FinishTransition();
}

std::pair<double, double> PlayerStep::MovementLimit(unsigned long kind)
{
    std::pair<double, double> const limits =
        CharacterBase::GetMaxAccelerationAndSpeed(kind, m_SpeedLimit, m_CarriedSpeed, m_MovementTable);
    bool const vehicleFlies = m_Vehicle && m_VehicleFlies;
    if (m_State.onGround)
    {
        m_CarriedSpeed = float(limits.second);
        return vehicleFlies ? std::pair<double, double>(m_SpeedLimit / 2, m_SpeedLimit) : limits;
    }
    if (m_State.inLiquid)
        m_CarriedSpeed = float(limits.second);
    if (m_FreeFlight || vehicleFlies)
        return {m_SpeedLimit / 2, m_SpeedLimit};
    if (m_State.inLiquid || !m_Glider)
        return limits;
    m_CarriedSpeed = 15.0f;
    return {std::isnan(m_PendingAcceleration) ? 4.0 : m_PendingAcceleration, 15.0};
}

void PlayerStep::ComputeStep()
{
    // Movement of this step.
    V3 movement;
    if (m_Forced)
        movement = m_ForcedMovement.NormalizeSafe() * (m_SpeedLimit / StepsPerSecond);
    else
        movement = V3(m_Packet.m_Velocity[0], m_Packet.m_Velocity[1], m_Packet.m_Velocity[2]);
    if (m_Floating)
        movement.y = 0.0;
    double const limit = m_SpeedLimit / StepsPerSecond;
    if (!m_MayMove || m_Dead)
        movement = V3();
    else if (movement.Length() > limit * MovementSlack)
        movement = movement.NormalizeSafe() * limit;
    m_Movement = movement;
    m_CarriedSpeed = m_OldCarriedSpeed;

    // Vertical preparation.
    if (m_FreeFlight)
        m_VerticalSpeed = 0.0f;
    else if (!m_State.inLiquid && m_State.onGround && m_Jump && m_JumpAllowed && !m_Forced)
    {
        m_State.onGround = false;
        m_Movement.y = 0.0;
        m_VerticalSpeed = float(JumpSpeed);
    }

    // The step.
    V3 const centre = m_OldPosition + V3(0.0, m_HalfWidths.y, 0.0);
    if (m_Interacting || (m_Forced && m_TowardsTarget))
    {
        m_NewPosition = m_Terrain->PositionToTerrainPosition(centre + m_ForcedMovement) - V3(0.0, m_HalfWidths.y, 0.0);
        m_Velocity = m_OldActualMovement.Convert<double>();
    }
    else
    {
        m_Velocity = m_OldActualMovement.Convert<double>();
        V3 const moved = RunPhysics(centre);
        m_NewPosition = m_Terrain->PositionToTerrainPosition(moved) - V3(0.0, m_HalfWidths.y, 0.0);
        m_PhysicsRan = true;
    }
    m_State.startedInsideBlock = false;
    m_VerticalSpeed = float(m_VerticalSpeed);
}

void PlayerStep::Reconcile()
{
    Player_t& p = *m_Player;
    Player_t::Position_t& record = *p.m_Position;
    // New velocity.
    if (m_Forced && m_TowardsTarget)
        m_NewActualMovement =
            m_LastFlag3 ? VECTOR3<float, float, float>() : (StepsPerSecond * m_ForcedMovement).Convert<float>();
    else
        m_NewActualMovement = m_PhysicsRan ? m_Velocity.Convert<float>() : record.m_ActualMovement;
    record.m_ActualMovement = m_NewActualMovement;

    V3 const reported(m_Packet.m_Position[0], m_Packet.m_Position[1], m_Packet.m_Position[2]);
    V3 const d = m_NewPosition - reported;
    bool correct = m_ChangedMovements;
    if (d.DotProduct(d) > ReportTolerance)
    {
        if (!correct)
            correct = ++p.m_PositionMismatchCount > 1;
    }
    else if (!correct)
    {
        p.m_PositionMismatchCount = 0;
        m_NewPosition = reported;
    }
    if (!correct)
        return;
    ++p.m_MovementSequence;
    std::optional<LOCK> vehicleLock;
    if (m_Vehicle)
        vehicleLock.emplace(*m_Vehicle->GetMutex());
    std::list<PlayerMovement> const& pending = m_Vehicle ? m_Vehicle->m_Movements : record.m_Movements;
    SharedPointer<NetworkPacketPlayerMovement> const packet = MakeShared(
        new NetworkPacketPlayerMovement(NetworkPacketID(m_Player, ~0ul), m_Player, uint32_t(pending.size())));
    packet->m_Terrain = TerrainAddress_t(m_Terrain->GetSector(), m_Terrain->GetObjectID());
    packet->m_Position = {m_NewPosition.x, m_NewPosition.y, m_NewPosition.z};
    VECTOR3<float, float, float> const rotation = m_Forced    ? m_ForcedRotation.Convert<float>()
                                                  : m_Vehicle ? m_Vehicle->m_Rotation.Convert<float>()
                                                              : record.m_Rotation;
    packet->m_Rotation = {rotation.x, rotation.y, rotation.z};
    packet->m_ValueA = m_VerticalSpeed;
    packet->m_ValueB = record.m_CarriedSpeed;
    packet->m_MovementSequence = p.m_MovementSequence;
    packet->m_MovementFlags = uint8_t((m_State.onGround ? 1 : 0) | (m_State.inLiquid ? 2 : 0));
    packet->m_Velocity = {m_NewActualMovement.x, m_NewActualMovement.y, m_NewActualMovement.z};
    packet->m_InstanceID = record.m_InstanceID;
    for (PlayerMovement const& m : pending)
    {
        packet->m_Element.RecordID = m.m_RemainingSteps;
        packet->m_Element.RecordKind = m.m_Flags;
        packet->m_Element.VectorA = {m.m_Target.x, m.m_Target.y, m.m_Target.z};
        packet->m_Element.VectorB = {m.m_TargetRotation.x, m.m_TargetRotation.y, m.m_TargetRotation.z};
        packet->Write();
    }
    NetworkClass::SendPacket(SharedPointer<NetworkPacket>(packet), ENetworkPriority_0);
}

void PlayerStep::Commit()
{
    Player_t& p = *m_Player;
    Player_t::Position_t& record = *p.m_Position;
    record.m_Position = m_NewPosition;
    record.m_CarriedSpeed = m_CarriedSpeed;
    if (m_Forced)
        record.m_Rotation = m_ForcedRotation.Convert<float>();
    else if (m_MayMove)
        record.m_Rotation = VECTOR3<float, float, float>(m_Packet.m_Rotation[0], m_Packet.m_Rotation[1],
                                                         m_Packet.m_Rotation[2]);
    record.m_VerticalSpeed = m_VerticalSpeed;
    record.m_PhysicsState = m_State;
    if (m_Vehicle)
    {
        WriteBackVehicle();
        LeaveTerrainInVehicle();
    }
    m_Counter = m_Vehicle ? m_Vehicle->m_PositionVersion++ : p.m_PositionUpdateCounter++;
    m_EveryThird = m_Counter % 3 == 0;
    // The glider is put away on the ground and in liquids.
    if (m_State.onGround || m_State.inLiquid)
        p.RemoveUsedItem([](Player_t::UsedItem_t const& used) {
            return std::get<0>(used) && std::get<0>(used)->GetType() == Item::TYPE_HANG_GLIDER;
        });
    m_OldColumn = record.m_ChunkPosition;
    m_NewColumn = m_Terrain->GetChunkPositionByPlayerPosition(VECTOR2<double, double>(m_NewPosition.x, m_NewPosition.z));
    record.m_ChunkPosition = m_NewColumn;

    // The broadcast carries the step's start and its input.
    m_PositionPacket = MakeShared(new NetworkPacketCharacterPositionEx(NetworkPacketID(m_Player, ~0ul), m_Player, 1));
    m_PositionPacket->m_Terrain = TerrainAddress_t(m_Terrain->GetSector(), m_Terrain->GetObjectID());
    m_PositionPacket->m_TerrainDetail = record.m_InstanceID;
    NetworkPacketCharacterPositionEx::Element_t& e = m_PositionPacket->m_Element;
    e.EntityID = m_Vehicle ? m_Vehicle->GetID() : p.m_CharacterID;
    e.Position = {m_OldPosition.x, m_OldPosition.y, m_OldPosition.z};
    e.Rotation = {record.m_Rotation.x, record.m_Rotation.y, record.m_Rotation.z};
    bool const still = m_Movement.x == 0.0 && m_Movement.y == 0.0 && m_Movement.z == 0.0;
    V3 const shown = still ? V3(m_SpeedLimit, 0.0, 0.0) : StepsPerSecond * m_Movement;
    e.Velocity = {float(shown.x), float(shown.y), float(shown.z)};
    e.StateWord = uint16_t((m_FreeFlight ? 0 : 1) | (m_Vehicle ? 4 : 0) | (m_StartOnGround ? 8 : 0) |
                           (m_StartInLiquid ? 16 : 0) | (m_Walk ? 128 : 0) | (m_Slow ? 256 : 0) |
                           ((p.m_GameMode == 4 || p.m_GameMode == 5) && !m_Vehicle ? 512 : 0) | (still ? 1024 : 0));
    e.MovementSequence = m_Counter;
    e.VectorC = {m_OldActualMovement.x, m_OldActualMovement.y, m_OldActualMovement.z};
    e.ValueD = m_StartVerticalSpeed;
    e.ValueE = m_OldCarriedSpeed;
    m_PositionPacket->Write();
    m_Party = p.m_Party;
}

void PlayerStep::Broadcast()
{
    if (m_Transition)
        return;
    Terrain::MovePlayer(m_Terrain, m_OldColumn, m_InstanceID, m_NewColumn, m_InstanceID, m_Player, m_PositionPacket,
                        m_EveryThird, m_NewPosition, m_HalfWidths, m_Phases, m_Phases, m_Effects);
    if (!m_Vehicle)
        return;
    Terrain::MoveVehicle(m_Terrain, m_VehicleOldColumn, m_InstanceID, m_NewColumn, m_InstanceID, m_Vehicle,
                         SharedPointer<NetworkPacket>(m_PositionPacket), m_EveryThird);
    // A forced movement whose last step lands the vehicle sets it down now.
    if (m_Forced && m_LastFlag1)
    {
        m_Lock.Lock(INFINITE);
        m_Vehicle->Land(m_Player.Get(), m_Lock);
        m_Lock.Unlock();
    }
}

bool PlayerStep::PrepareVehicle()
{
    Player_t::Position_t& record = *m_Player->m_Position;
    Vehicle& vehicle = *m_Vehicle;
    LOCK lock(*vehicle.GetMutex());
    if (vehicle.m_LocationKind != Vehicle::LOCATION_TERRAIN)
    {
        SendSpaceCorrection(vehicle.m_TerrainAddress, vehicle.m_Position, vehicle.m_Rotation.Convert<float>(),
                            uint8_t(vehicle.m_LocationKind & 7), vehicle.m_Velocity);
        return false;
    }
    // The vehicle keeps the movement state on a terrain.
    record.m_Position = vehicle.m_TerrainPosition;
    record.m_Rotation = vehicle.m_Rotation.Convert<float>();
    record.m_PhysicsState = vehicle.m_PhysicsState;
    record.m_VerticalSpeed = vehicle.m_VerticalSpeed;
    record.m_ActualMovement = vehicle.m_Velocity;
    record.m_CarriedSpeed = vehicle.m_CarriedSpeed;
    m_OldPosition = record.m_Position;
    m_OldRotation = record.m_Rotation.Convert<double>();

    m_FreeFlight = vehicle.CanFly();
    m_SpaceCapable = vehicle.CanFlyInUniverse();
    m_VehicleFlying = vehicle.IsFlying(vehicle.IsOnGround());
    m_VehicleFlies = vehicle.IsFlying(true);
    VehicleType const* type = vehicle.m_Type.Get();
    bool const inLiquid = vehicle.m_PhysicsState.inLiquid;
    if (type)
    {
        m_FlyingSpeed = type->GetFlyingSpeed(m_Terrain.Get());
        m_MayMove = type->m_CanMoveOnGround || m_VehicleFlying;
        m_JumpAllowed = type->m_CanJump;
        m_GroundSpeed = inLiquid ? type->m_FloatingSpeed : type->m_GroundSpeed;
    }
    else
    {
        m_FlyingSpeed = VehicleDefaultFlyingSpeed;
        m_MayMove = true;
        m_JumpAllowed = true;
        m_GroundSpeed = std::numeric_limits<double>::quiet_NaN();
    }
    // A floating vehicle rises towards the surface of the liquid and rests there.
    m_Floating = inLiquid && type && type->m_LiquidMovement == VehicleType::LIQUID_FLOAT;
    if (m_Floating)
        record.m_VerticalSpeed = vehicle.m_PhysicsState.probeInLiquid || vehicle.m_VerticalSpeed < -FloatRisePerStep
                                     ? std::min(vehicle.m_VerticalSpeed + float(FloatRisePerStep), float(FloatRiseMax))
                                     : 0.0f;
    // The vehicle's own forced movements take precedence over the player's.
    StepForcedMovements(vehicle.m_Movements, nullptr);
    m_ModelSize = vehicle.GetModelSizeInBlocks();
    return true;
}

double PlayerStep::VehicleBaseSpeed() const
{
    double const half = m_Slow ? 0.5 : 1.0;
    if (m_VehicleFlying || (m_FreeFlight && !m_State.onGround))
        return m_FlyingSpeed * half;
    if (!std::isnan(m_GroundSpeed))
        return m_GroundSpeed * half;
    return (m_Walk ? 1.0 : m_Sprint ? 6.0 : 3.5) * half;
}

void PlayerStep::SendSpaceCorrection(TerrainAddress_t const& address, UniversePositionHighPrecision_t const& position,
                                     VECTOR3<float, float, float> const& rotation, uint8_t flags,
                                     VECTOR3<float, float, float> const& velocity)
{
    SharedPointer<NetworkPacketPlayerUniversePositionSend> const packet =
        MakeShared(new NetworkPacketPlayerUniversePositionSend(NetworkPacketID(m_Player, ~0ul), m_Player));
    packet->m_Terrain = address;
    packet->m_Position = position;
    packet->m_Rotation = {rotation.x, rotation.y, rotation.z};
    packet->m_Sequence = ++m_Player->m_MovementSequence;
    packet->m_Flags = flags;
    packet->m_Velocity = {velocity.x, velocity.y, velocity.z};
    NetworkClass::SendPacket(SharedPointer<NetworkPacket>(packet), ENetworkPriority_0);
}

void PlayerStep::WriteBackVehicle()
{
    Player_t::Position_t& record = *m_Player->m_Position;
    Vehicle& vehicle = *m_Vehicle;
    LOCK lock(*vehicle.GetMutex());
    m_VehicleOldColumn = m_Terrain->GetChunkPositionByPlayerPosition(
        VECTOR2<double, double>(vehicle.m_TerrainPosition.x, vehicle.m_TerrainPosition.z));
    vehicle.m_TerrainPosition = record.m_Position;
    vehicle.m_Rotation = record.m_Rotation.Convert<double>();
    vehicle.m_PhysicsState = record.m_PhysicsState;
    vehicle.m_OnGround = record.m_PhysicsState.onGround;
    vehicle.m_VerticalSpeed = record.m_VerticalSpeed;
    // A forced movement that lands the vehicle leaves it standing.
    if (m_Forced && m_LastFlag1)
        record.m_ActualMovement = VECTOR3<float, float, float>();
    vehicle.m_Velocity = record.m_ActualMovement;
    vehicle.m_CarriedSpeed = record.m_CarriedSpeed;
}
