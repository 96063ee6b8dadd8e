// Ability targeting: the answer to a player's request to use an ability.
#include <algorithm>
#include <cmath>

#include "characters/characterbuff.h"
#include "characters/npc.h"
#include "characters/player.h"
#include "common/saturating.h"
#include "content/abilityloader.h"
#include "content/buffmanager.h"
#include "network/networkpackets.h"
#include "network/networkpackets_catalogue.h"
#include "server/tickevents.h"
#include "scripting/luafunctions_common.h"
#include "server/jobmanager.h"
#include "server/system.h"
#include "server/tick.h"

namespace
{
void SendAbilityError(SharedPointer<Player_t> const& player, uint32_t code, unsigned int requestNumber)
{
    SharedPointer<NetworkPacket> packet =
        MakeShared<NetworkPacket>(new NetworkPacketErrorCode(NetworkPacketID(player, ~0ul), player, code, requestNumber));
    NetworkClass::SendPacketToClient(packet, player, ENetworkPriority_3);
}

uint8_t TargetKindByte(CharacterBase const& target)
{
    switch (target.GetType())
    {
    case ECharacterType_Player: return 0;
    case ECharacterType_NPC: return 64;
    default: return 128;
    }
}

// What a started cast still has to do after the locks are released.
struct StartedCast_t
{
    bool Started = false;
    SharedPointer<TickEvent> Event;
    SharedPointer<NetworkPacketBeginCast> Packet;
    bool Instant = false;
    TIME CastStart{};
};

void TargetOfAbilityLocked(SharedPointer<Player_t> const& player, unsigned long targetId,
                           Character_t::ETargetOfAbilityTargetType targetKind, unsigned long abilityId,
                           unsigned int requestNumber, bool allowRetry, bool& abortArmed, DeferredActions_t& deferred)
{
    SharedPointer<Ability const> ability = AbilityLoader::GetAbility(abilityId);
    if (!ability)
        return;
    if (!ability->m_AllowClientPrediction)
        abortArmed = false;

    SharedPointer<CharacterBase> requested;
    if (targetKind == Character_t::ETargetOfAbilityTargetType_NPC)
        requested = NPC_t::GetNpcByID(targetId);
    else if (targetKind == Character_t::ETargetOfAbilityTargetType_Player)
        requested = Player_t::GetPlayer(targetId);
    SharedPointer<CharacterBase> effective = ability->m_TargetType == Ability::ETargetType_Self
                                                 ? SharedPointer<CharacterBase>(player)
                                                 : requested;
    if (!effective)
        return SendAbilityError(player, 700, requestNumber);

    std::vector<MutexBase*> mutexes{player->GetDefaultMutex(), effective->GetDefaultMutex()};
    if (requested)
        mutexes.push_back(requested->GetDefaultMutex());
    MULTILOCK lock(mutexes, INFINITE);
    LockedEntities_t locked;
    locked.Entities.insert(player);
    locked.Entities.insert(effective);
    if (requested)
        locked.Entities.insert(requested);

    auto const attitudeA = effective->GetAttitude(player.Get());
    auto const attitudeB = requested ? requested->GetAttitude(player.Get()) : std::pair<uint32_t, bool>(0, true);

    TIME const now = GetHighPrecisionTime();
    TIME const castStart =
        ability->m_AllowClientPrediction ? now - TIME::FromMs(std::min<uint32_t>(player->m_Latency, 500)) : now;
    XOrShift_RNG_64 random(static_cast<uint64_t>(GetHighPrecisionTime().m_Ticks));
    XOrShift_RNG_64 scriptRandom(static_cast<uint64_t>(GetHighPrecisionTime().m_Ticks));

    if (player->IsDead())
        return NetworkClass::SendError(player, 800, ENetworkPriority_3);
    if (!ability->m_AllowUseInCombat && player->IsInCombat())
        return NetworkClass::SendError(player, 1200, ENetworkPriority_3);
    if (!ability->m_AllowUseInInstance && player->GetInstanceID() != ~0ull)
        return NetworkClass::SendError(player, 1202, ENetworkPriority_3);
    if (effective->IsDead() && !ability->m_Dead)
        return SendAbilityError(player, 701, requestNumber);
    if (!effective->IsDead() && ability->m_Dead)
        return SendAbilityError(player, 707, requestNumber);
    if (effective->GetInstanceID() != player->GetInstanceID())
        return SendAbilityError(player, 700, requestNumber);
    std::string weaponType;
    bool offHand = false;
    if (!player->AbilityIsLearned(*ability, weaponType, offHand))
        return SendAbilityError(player, 704, requestNumber);

    Ability::ETargetType const type = ability->m_TargetType;
    bool const typeFits = attitudeA.first == 0 ? (type == Ability::ETargetType_Friendly || type == Ability::ETargetType_Self)
                                               : type == Ability::ETargetType_Hostile;
    double const health = effective->GetHealthRelative();
    if (!typeFits || health < ability->m_MinHealth || health > ability->m_MaxHealth || !attitudeA.second)
        return SendAbilityError(player, 702, requestNumber);
    if (player->IsInVehicle() && !ability->m_AllowUseInVehicle)
        return SendAbilityError(player, 703, requestNumber);
    for (Ability::RequiredBuff_t const& required : ability->m_RequiredBuffs)
    {
        SharedPointer<CharacterBase> const& holder = required.m_OnCaster ? SharedPointer<CharacterBase>(player) : effective;
        SharedPointer<CharacterBuff> buff = holder->GetBuff(Entity::GetBuffCauserID(player, required.m_Buff),
                                                            required.m_Buff ? required.m_Buff->m_ID : 0);
        if (!buff || buff->GetNumStacks(castStart) < required.m_Stacks)
            return SendAbilityError(player, 703, requestNumber);
    }

    std::vector<ModifyValueTalentBuffDesc_t> talentBuffs;
    auto collectTalentBuffs = [&] {
        for (ModifyValueTalentBuffDesc_t const& desc : talentBuffs)
            deferred.push_back(desc.ToFunction(player));
        talentBuffs.clear();
    };

    // Mana: the cost, through the modifiers, against the current mana (both unsigned 32-bit).
    double const baseMana = std::trunc(ability->m_Mana * std::pow(static_cast<double>(1.1f), player->m_Level->m_Value - 1));
    std::vector<std::string> manaKeys{"Ability:" + ability->m_Name + ":GetManaCost"};
    if (!player->GetMainHandWeaponType().empty())
        manaKeys.push_back("WeaponType:" + player->GetMainHandWeaponType() + ":Abilities:GetManaCost");
    double const manaCost = Entity::ModifyValueAll(player, player, player, manaKeys, baseMana, abilityId, castStart, random,
                                                   talentBuffs, deferred, locked);
    collectTalentBuffs();
    // A negative cost read as unsigned exceeds every mana pool: it is refused, not free.
    if (manaCost < 0.0 || player->m_Stats->m_Mana < SaturatingCast<uint32_t>(manaCost))
        return SendAbilityError(player, 705, requestNumber);
    if (Entity::ModifyValueBuffIncludeLimited(player, player, std::vector<std::string>{"Silence", "Silence_IgnoreImmunity"}, 0.0, castStart) != 0.0)
        return SendAbilityError(player, 706, requestNumber);
    if (player->m_CurrentCastEvent && player->m_CurrentCastEvent->GetType() != 0)
        return;

    double const gcdValue = Entity::ModifyValueAll(
        player, player, player,
        {"Abilities:GetGlobalCooldown", "Ability:" + ability->m_Name + ":GetGlobalCooldown",
         "WeaponType:" + weaponType + ":Abilities:GetGlobalCooldown"},
        ability->m_GlobalCooldown, abilityId, castStart, random, talentBuffs, deferred, locked);
    double const gcd = std::max(gcdValue, 0.0) * player->GetHasteFactor();
    std::vector<std::string> castKeys;
    if (!ability->m_FixedCastTime)
        castKeys.push_back("Abilities:GetCastTime");
    castKeys.push_back("Ability:" + ability->m_Name + ":GetCastTime");
    if (!ability->m_FixedCastTime)
        castKeys.push_back("WeaponType:" + weaponType + ":Abilities:GetCastTime");
    double const castValue = Entity::ModifyValueAll(player, player, player, castKeys, ability->m_CastTime, abilityId,
                                                    castStart, random, talentBuffs, deferred, locked);
    uint32_t castTimeMs =
        SaturatingCast<uint32_t>(ability->m_FixedCastTime ? castValue : castValue * player->GetHasteFactor());
    if (castValue != 0.0 && castTimeMs == 0)
        castTimeMs = 1;
    std::vector<std::string> const chargeKeys{"Abilities:GetCharges", "Ability:" + ability->m_Name + ":GetCharges",
                                              "WeaponType:" + weaponType + ":Abilities:GetCharges"};
    unsigned long const charges = SaturatingCast<unsigned long>(player->ModifyValueBuffAndTalent(
        player, player, chargeKeys, player->ModifyValueEquipment(chargeKeys, ability->m_Charges), castStart));
    bool const gcdAfterCast = castTimeMs != 0 && ability->m_GlobalCooldownAfterCast;
    unsigned int const gcdPassed = gcdAfterCast ? 0 : SaturatingCast<uint32_t>(gcd);
    collectTalentBuffs();

    StartedCast_t started;
    auto start = [&](Player_t::Cast_t& cast, Player_t::Cooldown_t& cooldown) -> bool {
        TIME const previousEnd = cast.m_End;
        uint64_t const extra = gcdAfterCast ? SaturatingCast<uint32_t>(gcd) : 0;
        TIME const end = castStart + TIME::FromMs(castTimeMs + extra);
        cast.m_End = end;

        std::vector<std::string> const cooldownKeys{"Ability:" + ability->m_Name + ":GetCooldown",
                                                    "WeaponType:" + weaponType + ":Abilities:GetCooldown"};
        uint32_t const cooldownMs = SaturatingCast<uint32_t>(player->ModifyValueBuffAndTalent(
            player, player, cooldownKeys, player->ModifyValueEquipment(cooldownKeys, ability->m_Cooldown), castStart));
        auto const chargesBefore = cooldown.m_Charges;
        if (!cooldown.m_Charges.empty())
            cooldown.m_Charges.front() = {castStart + TIME::FromMs(cooldownMs), cooldownMs};
        std::sort(cooldown.m_Charges.begin(), cooldown.m_Charges.end(),
                  [](auto const& a, auto const& b) { return a.m_End < b.m_End; });
        auto const chargesAfter = cooldown.m_Charges;

        for (SharedPointer<TickEvent> const& channel : player->m_ChannelledCasts)
            if (channel)
                channel->RequestDeletion();
        player->m_ChannelledCasts.clear();

        SharedPointer<TickEvent> event =
            MakeShared<TickEvent>(new TickEventCastAbility(castTimeMs, ability, player, effective, requestNumber));
        player->m_CurrentCastEvent = event;
        player->m_CastBeingStarted = event;

        bool useRequestedRule = attitudeA.first == 0;
        if (!useRequestedRule)
        {
            for (SharedPointer<AbilityDamage> const& damage : ability->m_Damages)
            {
                SharedPointer<Buff const> buff = damage ? damage->m_Buff.GetShared() : SharedPointer<Buff const>();
                if (damage && damage->m_Attitude == AbilityDamage::EAttitude_Hostile && buff && buff->m_DoNotAttack)
                {
                    useRequestedRule = true;
                    break;
                }
            }
            if (!useRequestedRule)
                player->m_CurrentTarget = effective.Get();
        }
        if (useRequestedRule && requested && attitudeB.first != 0 && attitudeB.second && !ability->m_Damages.empty())
        {
            bool select = false;
            for (SharedPointer<AbilityDamage> const& damage : ability->m_Damages)
            {
                if (!damage || damage->m_Attitude != AbilityDamage::EAttitude_Hostile)
                    continue;
                SharedPointer<Buff const> buff = damage->m_Buff.GetShared();
                if (buff && buff->m_DoNotAttack)
                {
                    select = false;
                    break;
                }
                select = select || damage->UseForPlayerTargetSelection();
            }
            if (select)
                player->m_CurrentTarget = requested.Get();
        }

        SharedPointer<NetworkPacketBeginCast> packet =
            MakeShared(new NetworkPacketBeginCast(NetworkPacketID(player, ~0ul), player));
        packet->m_CastSubjectID = abilityId;
        packet->m_CastTime = castTimeMs;
        int64_t const elapsed = std::max<int64_t>((now - castStart).GetTimeInMs(), 0);
        packet->m_SecondTime = static_cast<uint32_t>(std::min<int64_t>(elapsed, castTimeMs));
        packet->m_CasterID = player->GetID();
        packet->m_TargetID = effective->GetID();
        packet->m_TargetDetail = requestNumber;
        packet->m_CastKind = TargetKindByte(*effective);

        lock.Unlock();
        bool passed = true;
        LuaPluginManager* scripts = QueueThreadMemory_t::Get()->PluginManager.get();
        for (Ability::Script_t const& script : ability->m_Scripts)
            if (passed && !script.m_TestFunction.empty())
                passed = scripts->CallAbilityFunction(ability->GetPluginID(), script.m_TestFunction, scriptRandom(),
                                                      castStart, ability, player, effective);
        if (passed && castTimeMs == 0)
            for (Ability::Script_t const& script : ability->m_Scripts)
                if (passed && !script.m_Function.empty())
                    passed = scripts->CallAbilityFunction(ability->GetPluginID(), script.m_Function, scriptRandom(),
                                                          castStart, ability, player, effective);
        lock.Lock(INFINITE);
        player->m_CastBeingStarted.Reset();
        if (!passed)
        {
            if (cast.m_End == end)
                cast.m_End = previousEnd;
            if (cooldown.m_Charges == chargesAfter)
                cooldown.m_Charges = chargesBefore;
            if (player->m_CurrentCastEvent == event)
                player->m_CurrentCastEvent.Reset();
            return false;
        }
        started = {true, event, packet, castTimeMs == 0, castStart};
        return true;
    };
    auto retry = [&](unsigned int ms) {
        if (!allowRetry)
            return;
        player->m_RetryPending = true;
        abortArmed = false;
        // The tick manager runs an event in the tick that holds its due time, up to one tick
        // (5 ms) early; one tick more makes sure the cooldown has run out when the retry comes.
        SharedPointer<TickEvent> event = MakeShared<TickEvent>(new TickEventLambda(
            false, ms + 5, 1,
            [player, targetId, targetKind, abilityId, requestNumber](TickEvent const&, TIME) {
                Character_t::TargetOfAbility(player, targetId, targetKind, abilityId, requestNumber, false);
                return false;
            },
            nullptr));
        System::AddTickEvent(event, System::TickEvent::Fast, nullptr, 0);
    };
    player->CheckForCooldowns(castStart, Entity::ECooldownType_Ability, abilityId, offHand ? 1 : 0, start, retry, gcdPassed,
                              charges);
    lock.Unlock();
    if (!started.Started)
        return;

    System::AddTickEvent(started.Event, System::TickEvent::Fast, &started.CastStart, 0);
    SharedPointer<NetworkPacket> const packet = started.Packet;
    if (ability->m_AllowClientPrediction)
    {
        // Nearby players other than the caster learn of it through the terrain's nearby lists.
    }
    else
        NetworkClass::SendPacketToClient(packet, player, ENetworkPriority_0);
    abortArmed = false;
}
} // namespace

void Character_t::TargetOfAbility(SharedPointer<Player_t> const& player, unsigned long targetId,
                                  ETargetOfAbilityTargetType targetKind, unsigned long abilityId, unsigned int requestNumber,
                                  bool allowRetry)
{
    if (!player)
        return;
    bool abortArmed = true;
    DeferredActions_t deferred;
    TargetOfAbilityLocked(player, targetId, targetKind, abilityId, requestNumber, allowRetry, abortArmed, deferred);
    for (std::function<void()> const& action : deferred)
        if (action)
            action();
    if (abortArmed)
    {
        TickEventCastAbility::SendAbort(player, requestNumber, 3);
    }
}
