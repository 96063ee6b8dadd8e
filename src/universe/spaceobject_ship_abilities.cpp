// Abilities of a player's ship: the request of the player aboard, the cooldown model (a global
// entry that covers the running cast and one second after the request, and one entry per
// ability), the cast event that completes the request and the channels it starts.
//
// Lock order: the player's mutex alone (briefly, with the registry mutex inside it), then both
// ships' stripes through one MULTILOCK. Scripts, damage resolution and packets to nearby
// players run with no ship locked.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "characters/character.h"
#include "characters/player.h"
#include "common/saturating.h"
#include "content/abilityloader.h"
#include "content/inventory.h"
#include "content/items.h"
#include "network/network.h"
#include "network/networkpackets.h"
#include "network/networkpackets_catalogue.h"
#include "scripting/luafunctions_common.h"
#include "server/jobmanager.h"
#include "server/system.h"
#include "server/tickevents.h"
#include "universe/spaceobject.h"
#include "universe/universe.h"

namespace
{
int64_t ShipAbilityMs(TIME const& span)
{
    // Truncated toward zero, so a deadline less than 1 ms ahead counts as passed.
    return span.m_Ticks / TIME::TicksPerMs;
}

void SendShipAbilityError(SharedPointer<Player_t> const& player, uint32_t code, uint32_t requestNumber)
{
    SharedPointer<NetworkPacket> packet =
        MakeShared<NetworkPacket>(new NetworkPacketErrorCode(NetworkPacketID(player, ~0ul), player, code, requestNumber));
    NetworkClass::SendPacketToClient(packet, player, ENetworkPriority_3);
}

void SendShipCastEnded(SharedPointer<Player_t> const& player)
{
    if (!player)
        return;
    TickEventCastAbility::SendAbort(player, ~0u, TickEventCastAbility::EAbort_Ended);
}

SharedPointer<NetworkPacketBeginCast> MakeShipBeginCast(SharedPointer<Player_t> const& player, unsigned long abilityId,
                                                        uint32_t durationMs, unsigned long casterId,
                                                        unsigned long targetId, uint32_t tag, uint8_t flags)
{
    SharedPointer<NetworkPacketBeginCast> packet =
        MakeShared(new NetworkPacketBeginCast(NetworkPacketID(player, ~0ul), player));
    packet->m_CastSubjectID = abilityId;
    packet->m_CastTime = durationMs;
    packet->m_SecondTime = 0;
    packet->m_CasterID = casterId;
    packet->m_TargetID = targetId;
    packet->m_TargetDetail = tag;
    packet->m_CastKind = flags;
    return packet;
}

// 0 friendly, 1 neutral, 2 hostile, as the target's type sees the caster; 0 when either ship
// has no registered type.
uint32_t ShipRequestAttitude(SpaceShip const& caster, SpaceShip const& target)
{
    auto const casterType = SpaceShipType::Types.find(caster.GetShipType());
    auto const targetType = SpaceShipType::Types.find(target.GetShipType());
    if (casterType == SpaceShipType::Types.end() || targetType == SpaceShipType::Types.end() || !casterType->second ||
        !targetType->second)
        return 0;
    return targetType->second->GetAttitude(target.GetOwnerType(), *casterType->second, caster.GetOwnerType());
}

// What the cast start leaves for after the ships' stripes are released.
struct ShipCastStart_t
{
    bool Started = false;
    SharedPointer<NetworkPacketBeginCast> Packet;
};
} // namespace

// ---------------------------------------------------------------------------------------
// Request
// ---------------------------------------------------------------------------------------

void SpaceShip::TargetOfAbility(SharedPointer<Player_t> const& player, unsigned long targetShipId,
                                unsigned long abilityId, uint32_t requestNumber, unsigned long cameraIndex,
                                uint32_t castTag)
{
    if (!player)
        return;
    SharedPointer<Ability const> const ability = AbilityLoader::GetAbility(abilityId);
    if (!ability)
        return;

    SharedPointer<SpaceShip> caster;
    SharedPointer<SpaceShip> target;
    {
        LOCK lock(*player->GetDefaultMutex(), INFINITE);
        caster = player->m_Position->m_Ship;
        if (!caster)
            return;
        if (ability->m_TargetType == Ability::ETargetType_Self)
            target = caster;
        else
        {
            LOCK registry(RegistryMutex, INFINITE);
            auto const found = Registry.find(targetShipId);
            if (found == Registry.end())
                return;
            target = found->second;
        }
    }
    if (!target)
        return SendShipAbilityError(player, 700, requestNumber);

    double const universeTime = Universe::GetTime();
    ShipCastStart_t start;
    Address_t casterAddress;
    UniversePositionHighPrecision_t casterPosition;
    {
        MULTILOCK lock(std::vector<MutexBase*>{caster->GetDefaultMutex(), target->GetDefaultMutex()}, INFINITE);
        // The place players near the caster are found at, as it stands now.
        casterAddress = caster->GetPlaceAt(universeTime);
        casterPosition = caster->m_Position;
        uint32_t const attitude = ShipRequestAttitude(*caster, *target);
        TIME const now = GetHighPrecisionTime();

        if (caster->GetHealth() == 0.0)
            return NetworkClass::SendError(player, 800, ENetworkPriority_3);
        if (target->GetHealth() == 0.0)
            return SendShipAbilityError(player, 701, requestNumber);
        if (!caster->AbilityIsLearned(ability->m_Name))
            return SendShipAbilityError(player, 704, requestNumber);
        Ability::ETargetType const type = ability->m_TargetType;
        bool fits = true;
        if (attitude == 0)
            fits = type == Ability::ETargetType_Friendly || type == Ability::ETargetType_Self;
        else if (attitude == 1 || attitude == 2)
            fits = type == Ability::ETargetType_Hostile;
        double const health = target->GetHealth();
        if (!fits || !(health >= ability->m_MinHealth && health <= ability->m_MaxHealth))
            return SendShipAbilityError(player, 702, requestNumber);
        // One cast at a time.
        if (caster->m_CastEvent && caster->m_CastEvent->GetType() != ETickEvent_CastAbility)
            return;

        uint32_t const castTime = ability->m_CastTime;
        caster->CheckForCooldowns(
            now, ECooldownType_Ability, abilityId,
            [&](TIME& castEnd, TIME& cooldownEnd) {
                castEnd = now + TIME::FromMs(castTime);
                // The cooldown runs from the request, not from the end of the cast.
                cooldownEnd = now + TIME::FromMs(ability->m_Cooldown);
                for (SharedPointer<TickEvent> const& channel : caster->m_ChannelEvents)
                    channel->RequestDeletion();
                caster->m_ChannelEvents.clear();
                SharedPointer<TickEvent> event(MakeShared(
                    new TickEventCastAbilitySpaceShip(castTime, ability, caster, target, player, cameraIndex)));
                caster->m_CastEvent = event;
                System::AddTickEvent(event, System::TickEvent::Fast, &now, 0);
                start.Started = true;
                start.Packet = MakeShipBeginCast(player, abilityId, castTime, caster->GetShipID(), target->GetShipID(),
                                                 castTag, BeginCastFlags);
            },
            std::function<void()>());
    }
    if (!start.Started)
        return;

    // Every script is asked; one that answers no keeps the cast but shows it to nobody.
    bool allowed = true;
    XOrShift_RNG_64 random = GetGoodFastRandomNumberGenerator();
    QueueThreadMemory_t* memory = QueueThreadMemory_t::Get();
    LuaPluginManager* scripts = memory ? memory->PluginManager.get() : nullptr;
    for (Ability::Script_t const& script : ability->m_Scripts)
    {
        unsigned long const seed = random();
        bool const answer = scripts && scripts->CallAbilityFunction(ability->GetPluginID(), script.m_Function, seed,
                                                                    GetHighPrecisionTime(), ability, caster, target);
        allowed = allowed && answer;
    }
    if (!allowed)
        return;
    NetworkClass::SendPacketToClient(start.Packet, player, ENetworkPriority_0);
    if (ability->m_CastTime != 0)
        Universe::SendPacketToNearbyPlayers(start.Packet, ENetworkPriority_0, casterAddress, casterPosition,
                                            Universe::ENearbyPlayerDistance::Near, player.Get());
}

// ---------------------------------------------------------------------------------------
// Cooldowns and learned abilities
// ---------------------------------------------------------------------------------------

void SpaceShip::CheckForCooldowns(TIME const& now, ECooldownType type, unsigned long id,
                                  std::function<void(TIME&, TIME&)> const& onReady,
                                  std::function<void()> const& onAlmostReady)
{
    auto const globalKey = std::make_pair(ECooldownType_Global, 0ul);
    auto const ownKey = std::make_pair(type, id);
    auto global = m_Cooldowns.find(globalKey);
    auto own = m_Cooldowns.find(ownKey);
    bool allowed = true;
    if (global != m_Cooldowns.end())
        allowed = ShipAbilityMs(now - global->second.first) >= 0 && ShipAbilityMs(now - global->second.second) >= 0;
    if (own != m_Cooldowns.end())
        allowed = allowed && ShipAbilityMs(now - own->second.second) >= 0;
    if (!allowed)
    {
        bool almost = true;
        if (global != m_Cooldowns.end())
            almost = ShipAbilityMs(now - global->second.first) >= -AlmostReadyMs &&
                     ShipAbilityMs(now - global->second.second) >= -AlmostReadyMs;
        if (own != m_Cooldowns.end())
            almost = almost && ShipAbilityMs(now - own->second.second) >= -AlmostReadyMs;
        if (almost && onAlmostReady)
            onAlmostReady();
        return;
    }
    if (global == m_Cooldowns.end())
        global = m_Cooldowns.emplace(globalKey, std::make_pair(now, now)).first;
    if (own == m_Cooldowns.end())
        own = m_Cooldowns.emplace(ownKey, std::make_pair(now, now)).first;
    own->second.second = now;
    global->second.first = now;
    global->second.second = now + TIME::FromMs(GlobalCooldownMs);
    onReady(global->second.first, own->second.second);
}

bool SpaceShip::AbilityIsLearned(std::string const& abilityName) const
{
    for (auto const& [slot, items] : m_Modules)
    {
        for (InventoryItem_t const& item : items)
        {
            SharedPointer<Item const> const& definition = item.GetItem();
            if (!definition || definition->GetType() != Item::TYPE_SPACESHIP_MODULE)
                continue;
            if (definition->GetDurability(item.GetFlags()) != 0)
            {
                // The first durability record decides; an item without one is intact.
                bool broken = false;
                for (auto const& record : item.ParseData())
                    if (record && record->GetType() == InventoryItem_t::DATA_DURABILITY)
                    {
                        broken = static_cast<InventoryItemDurability const&>(*record).m_Durability == 0;
                        break;
                    }
                // A broken module grants nothing, nor do the items after it in its slot.
                if (broken)
                    break;
            }
            auto const& module = static_cast<ItemSpaceshipModule const&>(*definition);
            for (auto const& granted : module.m_Abilities)
                if (granted && granted->m_Name == abilityName)
                    return true;
        }
    }
    return false;
}

int SpaceShip::ApplyAbilityDamage(SharedPointer<SpaceShip> const& target, SharedPointer<SpaceShip> const& caster,
                                  SharedPointer<Ability const> const& ability, unsigned short index,
                                  std::vector<AbilityDamage_SpaceShipDamageDesc_t> const&, TIME, double, unsigned long)
{
    // The resolution of a component against ships (targets, delays, projectiles and the
    // application of hits) comes with ship combat; until then a cast resolves nothing.
    if (!target || !caster || !ability || index >= ability->m_Damages.size())
        return 0;
    return 0;
}

// ---------------------------------------------------------------------------------------
// Cast and channel events
// ---------------------------------------------------------------------------------------

TickEventCastAbilitySpaceShip::TickEventCastAbilitySpaceShip(uint32_t castTimeMs,
                                                             SharedPointer<Ability const> const& ability,
                                                             SharedPointer<SpaceShip> const& casterShip,
                                                             SharedPointer<SpaceShip> const& targetShip,
                                                             SharedPointer<Player_t> const& casterPlayer,
                                                             unsigned long cameraIndex)
    : TickEventCastAbilityBase(castTimeMs == 0, std::max<uint32_t>(castTimeMs, 1), ability), m_CasterShip(casterShip),
      m_TargetShip(targetShip), m_CasterPlayer(casterPlayer), m_CameraIndex(cameraIndex)
{
}

TickEventCastAbilitySpaceShip::~TickEventCastAbilitySpaceShip() = default;

void TickEventCastAbilitySpaceShip::DoTickAction()
{
    SharedPointer<SpaceShip> const caster = m_CasterShip.GetShared();
    SharedPointer<SpaceShip> const target = m_TargetShip.GetShared();
    SharedPointer<Player_t> const player = m_CasterPlayer.GetShared();
    if (!caster || !target || !m_Ability)
        return;
    Ability const& ability = *m_Ability;
    double const universeTime = Universe::GetTime();

    std::vector<unsigned short> channelled;
    for (std::size_t i = 0; i < ability.m_Damages.size(); ++i)
    {
        AbilityDamage const* damage = ability.m_Damages[i].Get();
        if (!damage)
            continue;
        if (damage->m_Time == AbilityDamage::ETime_Instant)
            SpaceShip::ApplyAbilityDamage(target, caster, m_Ability, static_cast<unsigned short>(i), {}, m_DueTime,
                                          universeTime, m_CameraIndex);
        else if (damage->m_Time == AbilityDamage::ETime_Channeled)
            channelled.push_back(static_cast<unsigned short>(i));
    }

    MULTILOCK lock(std::vector<MutexBase*>{caster->GetDefaultMutex(), target->GetDefaultMutex()}, INFINITE);
    if (caster->m_CastEvent.Get() == this)
    {
        SendShipCastEnded(player);
        caster->m_CastEvent.Reset();
    }
    double largest = 0.0;
    for (unsigned short const i : channelled)
    {
        AbilityDamage const& damage = *ability.m_Damages[i];
        if (!damage.m_DurationFormula)
            continue;
        UniversePositionHighPrecision_t const targetPosition = target->GetPositionHighPrecision(universeTime);
        VECTOR3<double, double, double> const forward =
            MatrixRollPitchYaw(target->m_Rotation) * VECTOR3<double, double, double>(0.0, 0.0, 1.0);
        AbilityDamage::Context_t context(caster, target, universeTime, caster->GetPositionHighPrecision(universeTime),
                                         targetPosition, forward, targetPosition, forward,
                                         target->GetPlaceAt(universeTime));
        double const ticksValue = damage.m_NumTicksFormula ? (*damage.m_NumTicksFormula)(&context, nullptr) : 0.0;
        double const duration = (*damage.m_DurationFormula)(&context, nullptr);
        // Saturated before the test: a count beyond 32 bits must not divide by its low bits.
        uint32_t const ticks = SaturatingCast<uint32_t>(ticksValue);
        if (!(duration > 1.0) || ticks < 1)
            continue;
        largest = std::max(largest, duration);
        uint32_t const durationMs = SaturatingCast<uint32_t>(duration);
        SharedPointer<TickEvent> channel(MakeShared(new TickEventChannelAbilityDamageSpaceShip(
            durationMs / ticks, static_cast<int32_t>(std::min<uint32_t>(ticks, INT32_MAX)), caster, player, target,
            m_Ability, i, m_CameraIndex)));
        caster->m_ChannelEvents.push_back(channel);
        System::AddTickEvent(channel, System::TickEvent::Fast, &m_DueTime, 0);
    }
    if (largest >= 1.0 && player)
        NetworkClass::SendPacketToClient(MakeShipBeginCast(player, ability.GetID(), SaturatingCast<uint32_t>(largest),
                                                           caster->GetShipID(), target->GetShipID(), ~0u,
                                                           SpaceShip::BeginChannelFlags),
                                         player, ENetworkPriority_0);
    m_CarriedOut = true;
}

void TickEventCastAbilitySpaceShip::OnCompleted()
{
    if (SharedPointer<SpaceShip> const caster = m_CasterShip.GetShared())
    {
        LOCK lock(*caster->GetDefaultMutex(), INFINITE);
        if (caster->m_CastEvent.Get() == this)
            caster->m_CastEvent.Reset();
    }
    m_TargetShip.Reset();
    m_CasterShip.Reset();
    m_CasterPlayer.Reset();
}

TickEventChannelSpaceShip::TickEventChannelSpaceShip(uint32_t intervalMs, int32_t runs,
                                                     SharedPointer<SpaceShip> const& casterShip,
                                                     SharedPointer<Player_t> const& casterPlayer)
    : TickEvent(false, intervalMs, runs), m_CasterShip(casterShip), m_CasterPlayer(casterPlayer)
{
}

TickEventChannelSpaceShip::~TickEventChannelSpaceShip() = default;

void TickEventChannelSpaceShip::OnCompleted()
{
    if (SharedPointer<SpaceShip> const caster = m_CasterShip.GetShared())
    {
        LOCK lock(*caster->GetDefaultMutex(), INFINITE);
        std::vector<SharedPointer<TickEvent>>& channels = caster->m_ChannelEvents;
        auto const found = std::find_if(channels.begin(), channels.end(),
                                        [this](SharedPointer<TickEvent> const& e) { return e.Get() == this; });
        if (found != channels.end())
        {
            // The last element takes its place.
            std::swap(*found, channels.back());
            channels.pop_back();
            if (channels.empty())
                SendShipCastEnded(m_CasterPlayer.GetShared());
        }
    }
    m_CasterShip.Reset();
}

TickEventChannelAbilityDamageSpaceShip::TickEventChannelAbilityDamageSpaceShip(
    uint32_t intervalMs, int32_t runs, SharedPointer<SpaceShip> const& casterShip,
    SharedPointer<Player_t> const& casterPlayer, SharedPointer<SpaceShip> const& targetShip,
    SharedPointer<Ability const> const& ability, unsigned long damageIndex, unsigned long cameraIndex)
    : TickEventChannelSpaceShip(intervalMs, runs, casterShip, casterPlayer), m_TargetShip(targetShip),
      m_SourceAbility(ability), m_DamageIndex(damageIndex), m_CameraIndex(cameraIndex)
{
}

TickEventChannelAbilityDamageSpaceShip::~TickEventChannelAbilityDamageSpaceShip() = default;

void TickEventChannelAbilityDamageSpaceShip::DoTickAction()
{
    SharedPointer<SpaceShip> const caster = m_CasterShip.GetShared();
    SharedPointer<SpaceShip> const target = m_TargetShip.GetShared();
    if (!caster || !target)
        return;
    SpaceShip::ApplyAbilityDamage(target, caster, m_SourceAbility, static_cast<unsigned short>(m_DamageIndex), {},
                                  m_DueTime, Universe::GetTime(), m_CameraIndex);
}
