// What one validated position step brings with it: windows closed at a distance, the notice
// about flying high above a planet, the movement trigger of buffs, lethal areas, falls and
// damaging liquids, breath and sprint, and the relay of the step to the party.
#include <cmath>

#include "characters/party.h"
#include "characters/player_step.h"
#include "common/saturating.h"
#include "characters/collision.h"
#include "content/items.h"
#include "network/network.h"
#include "terrain/terrain.h"
#include "universe/sector.h"
#include "universe/spaceobject.h"
#include "universe/universe.h"

namespace
{
using V3 = VECTOR3<double, double, double>;

// A window closes when the player is this far (squared, in blocks) from its model.
constexpr long WindowRangeSquared = 100;
constexpr uint32_t EventStorageClosed = 501;
constexpr uint32_t EventModelWindowClosed = 502;
// Notices 1301 (rising high above the surface) and 1302 (back down).
constexpr uint32_t NoticeBackNearSurface = 1302;
// Falls from this height on hurt; each further 13 units cost one maximum health.
constexpr double SafeFallDistance = 12.0;
constexpr double FallDistancePerMaxHealth = 13.0;
// Damaging liquids hurt on every this many steps spent in them.
constexpr uint32_t LiquidDamageSteps = 32;
constexpr uint8_t DamageKindLethal = 6;
constexpr uint8_t DamageKindFall = 7;
constexpr uint8_t DamageKindLiquid = 8;
constexpr uint64_t LethalAmount = (uint64_t(1) << 63) - 1;

VECTOR3<long, long, long> BlockOf(V3 const& p)
{
    return VECTOR3<long, long, long>(SaturatingCast<long>(p.x * 2), SaturatingCast<long>(p.y * 2),
                                     SaturatingCast<long>(p.z * 2));
}

void SendEvent(SharedPointer<Player_t> const& player, uint32_t code)
{
    SharedPointer<NetworkPacketEventSend> packet = MakeShared(new NetworkPacketEventSend(player, 1, 0xFFFFFFFFu));
    packet->m_Element = code;
    packet->Write();
    NetworkClass::SendPacket(SharedPointer<NetworkPacket>(packet), ENetworkPriority_2);
}
} // namespace

void Player_t::AddDamage(uint64_t amount, uint64_t, uint8_t, uint64_t)
{
    uint32_t& health = m_Stats->m_Health;
    health = amount >= health ? 0 : uint32_t(health - amount);
}

V3 PlayerStep::RunPhysics(V3 const& centre)
{
    CollisionAABB box;
    box.center = centre;
    box.halfWidths = m_HalfWidths;
    double fallSpeed = m_VerticalSpeed;
    double const gravity = m_FreeFlight ? 0.0 : -double(m_Terrain->GetGravity());
    ItemHangGlider const* glider = dynamic_cast<ItemHangGlider const*>(m_Glider.Get());
    bool const floorOnly = (m_Player->m_GameMode == 4 || m_Player->m_GameMode == 5) && !m_Vehicle;
    unsigned long groundType = 0;
    V3 const moved = Physics::Move<PlayerCollisionBox_t>(
        m_Terrain.Get(), box, V3(0.2, 0.4, 0.2), V3(), m_Movement, m_Velocity, m_Push, gravity, fallSpeed, 1.0 / 64.0,
        m_State, m_FallDistance, m_Walk, m_FreeFlight, floorOnly, glider ? glider->m_MaxFallingSpeed : -1.0,
        [this](unsigned long kind) { return MovementLimit(kind); }, Collision::DefaultBlockCollisionBoxFunction,
        groundType, true, m_Player, m_Now, m_Phases, m_InstanceID, &m_QuestContacts);
    m_VerticalSpeed = float(fallSpeed);
    return moved;
}

void PlayerStep::ApplyRangeAndNotices()
{
    Player_t& p = *m_Player;
    VECTOR3<long, long, long> const block = BlockOf(m_NewPosition);
    auto const outOfRange = [&](TerrainModelPosition_t const& model) {
        if (model == CharacterBase::INVALID_INTERACTED_MODEL_POSITION || !m_Terrain)
            return false;
        VECTOR3<long, long, long> const v = m_Terrain->GetVectorBetweenBlockPositions(
            VECTOR3<long, long, long>(model.x, model.y, model.z), block);
        return v.x * v.x + v.y * v.y + v.z * v.z >= WindowRangeSquared;
    };
    if (outOfRange(p.m_OpenStoragePosition))
    {
        m_Terrain->StopInteractingWithStorage(p.m_OpenStoragePosition, &p, p.m_Position->m_InstanceID);
        p.m_OpenStoragePosition = CharacterBase::INVALID_INTERACTED_MODEL_POSITION;
        SendEvent(m_Player, EventStorageClosed);
    }
    if (outOfRange(p.m_ActiveModelPosition))
    {
        p.m_ActiveModelPosition = CharacterBase::INVALID_INTERACTED_MODEL_POSITION;
        SendEvent(m_Player, EventModelWindowClosed);
    }
    uint8_t const high = m_HighAbove ? 1 : 0;
    if (high != p.m_IsHighAboveTerrain)
    {
        p.m_IsHighAboveTerrain = high;
        NetworkClass::SendError(m_Player, NoticeBackNearSurface - high, ENetworkPriority_0);
    }
}

void PlayerStep::ApplyConsequences()
{
    Player_t& p = *m_Player;
    ApplyTerrainEffects();
    if (p.m_LiquidDamageCounter == LiquidDamageSteps)
        p.m_LiquidDamageCounter = 0;
    bool died = false;
    bool headInLiquid = false;
    DeferredActions_t deferred;
    if (!m_Vehicle && !p.IsDead())
    {
        XOrShift_RNG_64 random = GetGoodFastRandomNumberGenerator();
        std::vector<ModifyValueTalentBuffDesc_t> talentBuffs;
        V3 const asked(m_Packet.m_Velocity[0], m_Packet.m_Velocity[1], m_Packet.m_Velocity[2]);
        TIME& trigger = p.m_Position->m_LastMoveTrigger;
        if (asked != V3() && (m_Now - trigger) > TIME::FromMs(999))
        {
            Entity::ModifyValueAll(m_Player, m_Player, m_Player, {"Character.Move"}, 0.0, 0, m_Now, random, talentBuffs,
                                   deferred, LockedEntities_t::None());
            trigger = (m_Now - trigger) < TIME::FromMs(2000) ? trigger + TIME::FromSeconds(1) : m_Now;
        }
        if (m_State.inDeathZone)
        {
            if (!PlayerStep::IsFreeFlightMode(p.m_GameMode))
            {
                p.AddDamage(LethalAmount, 0, DamageKindLethal, LethalAmount);
                died = p.IsDead();
            }
        }
        else
        {
            if (m_FallDistance >= SafeFallDistance)
            {
                double const amount =
                    double(p.m_Stats->m_MaxHealth) * (m_FallDistance - SafeFallDistance) / FallDistancePerMaxHealth;
                double const value = Entity::ModifyValueAll(
                    m_Player, m_Player, m_Player,
                    {"DamageIn:Hit", "DamageIn:NormalHit", "DamageIn.Type:Falling:Hit", "DamageIn.Type:Falling:NormalHit"},
                    amount, 0, m_Now, random, talentBuffs, deferred, LockedEntities_t::None());
                if (value != 0.0)
                {
                    uint64_t const damage = SaturatingCast<uint64_t>(value);
                    p.AddDamage(damage, 0, DamageKindFall, damage);
                    died = p.IsDead();
                }
            }
            bool counted = false;
            for (auto const& [type, bits] : m_State.liquids)
            {
                headInLiquid = headInLiquid || (bits & 1) != 0;
                SharedPointer<ItemBlockLiquid const> const& liquid = ItemManager::Liquids[type & 0x1f];
                if (!liquid || liquid->GetDamageAmount() == 0.0 || PlayerStep::IsFreeFlightMode(p.m_GameMode))
                    continue;
                double const amount = liquid->GetDamageAmount() * std::pow(1.1, double(p.m_Level->m_Value) - 1.0);
                std::string const kind = "DamageIn.Type:" + liquid->m_DamageType;
                double const value =
                    Entity::ModifyValueAll(m_Player, m_Player, m_Player,
                                           {"DamageIn:Hit", "DamageIn:NormalHit", kind + ":Hit", kind + ":NormalHit"},
                                           amount, 0, m_Now, random, talentBuffs, deferred, LockedEntities_t::None());
                if (value == 0.0)
                    continue;
                if (!counted)
                    ++p.m_LiquidDamageCounter;
                counted = true;
                if (p.m_LiquidDamageCounter == LiquidDamageSteps)
                {
                    uint64_t const damage = SaturatingCast<uint64_t>(value);
                    p.AddDamage(damage, liquid->GetID(), DamageKindLiquid, damage);
                    died = died || p.IsDead();
                }
            }
        }
    }

    // Breath and sprint.
    bool noAir = headInLiquid;
    if (!noAir && !m_State.headInBreathableAir && m_Terrain->GetObjectID() < (uint64_t(1) << 32))
    {
        // Out of breathable air on a planet whose type has no atmosphere.
        SharedPointer<Sector> keep;
        SpaceObject const* const object = Universe::GetSpaceObject(
            TerrainAddress_t(m_Terrain->GetSector(), m_Terrain->GetObjectID()), &keep);
        if (object != nullptr && object->GetType() == SpaceObject::TYPE_PLANET)
        {
            Planet::PlanetTypeInfo_t const* const info = static_cast<Planet const*>(object)->GetTypeInfo();
            noAir = info != nullptr && !info->HasAtmosphere;
        }
    }
    V3 const asked(m_Packet.m_Velocity[0], m_Packet.m_Velocity[1], m_Packet.m_Velocity[2]);
    if (m_Vehicle)
    {
        p.m_IsLosingBreath = 0;
        p.m_IsSprinting = 0;
    }
    else
    {
        p.m_IsLosingBreath = noAir && !PlayerStep::IsFreeFlightMode(p.m_GameMode);
        p.m_IsSprinting = m_Sprint && asked != V3();
    }
    if (p.m_IsLosingBreath)
    {
        double const base = p.ModifyValueEquipment("IsBreathing", 1.0);
        if (p.ModifyValueBuffAndTalent(SharedPointer<Entity>(m_Player), SharedPointer<Entity>(m_Player), "IsBreathing", base, m_Now) == 0.0)
            p.m_IsLosingBreath = 0;
    }
    // A death wears the equipment.
    Player_t::ChangedSlots_t worn;
    if (died)
        p.RemoveDurabilityOnDeath(worn);
    m_Lock.Unlock();
    if (!worn.empty())
        Player_t::SendInventoryChanges(m_Player, worn);

    if (died)
        Player_t::UpdateCombatWithOtherPlayers(m_Player);
    if (m_NearbyPacket)
        m_Terrain->SendPacketsToNearbyPlayers(m_NewPosition, m_InstanceID, &m_NearbyPacket, 1, ENetworkPriority_0, {});
    for (Player_t::ChangedSlots_t const& slots : m_QuestSlots)
        Player_t::SendInventoryChanges(m_Player, slots);
    for (std::function<void()> const& job : m_QuestJobs)
        if (job)
            job();
    for (std::function<void()> const& job : deferred)
        if (job)
            job();
    RelayToParty();
}

void PlayerStep::RelayToParty()
{
    if (!m_Party || !m_EveryThird || m_Transition)
        return;
    Player_t::SendToPartyOnTerrain(m_Player, *m_Terrain, SharedPointer<NetworkPacket>(m_PositionPacket));
}
