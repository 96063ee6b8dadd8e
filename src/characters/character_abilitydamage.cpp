// Applying damage components, buff amounts and terrain effects to characters: the checks, the
// lock phases, delayed hits and travelling damage as tick events, the damage animation packet,
// then `CharacterBase::ApplyDamage`.
#include <algorithm>
#include <cmath>
#include <optional>

#include "characters/character_damage.h"
#include "characters/npc.h"
#include "characters/player.h"
#include "content/abilityloader.h"
#include "content/buffmanager.h"
#include "network/networkpackets_catalogue.h"
#include "server/system.h"
#include "server/tickevents.h"
#include "terrain/terrain.h"
#include "terrain/terraineffect.h"

namespace
{
using Vec3 = VECTOR3<double, double, double>;
using Players_t = std::map<uint64_t, SharedPointer<Player_t>>;
using Characters_t = std::vector<SharedPointer<CharacterBase>>;
using DamageList_t = AbilityDamage::DamageList_t;

constexpr double NearbyRadius = 50.0;
constexpr uint16_t SourceAbility = 4;
constexpr uint16_t SourceSpaceAbility = 10;
constexpr uint16_t SourceBuff = 5;
constexpr uint16_t SourceTerrainEffect = 9;
constexpr uint16_t SourceNoLockChosen = 0x8000;
constexpr uint16_t SourceStatusPacket = 0x200;
constexpr uint16_t AnimationTravelEnd = 0x40;
constexpr uint16_t AnimationTerrainEffect = 0xB;

// Everything one application locks and hands to ApplyDamage.
struct Gathered_t
{
    std::vector<MutexBase*> Mutexes;
    Players_t Players;
    Characters_t Locked;

    // The online players in combat with `character` (its default mutex held).
    void AddPlayersInCombat(CharacterBase const& character)
    {
        for (auto const& [key, record] : character.m_InCombatWith)
        {
            if (!record.Character || record.Character->GetType() != ECharacterType_Player)
                continue;
            SharedPointer<Player_t> player = Player_t::GetPlayer(record.Character->GetID());
            if (!player || !player->IsOnline())
                continue;
            Mutexes.push_back(player->GetDefaultMutex());
            Players[player->GetID()] = player;
            Locked.push_back(player);
        }
    }
    void Add(SharedPointer<CharacterBase> const& character)
    {
        if (!character)
            return;
        Mutexes.push_back(character->GetDefaultMutex());
        Locked.push_back(character);
    }
    void AddPlayer(SharedPointer<CharacterBase> const& character)
    {
        if (character && character->GetEntityType() == EBuffCauser_Player)
            if (SharedPointer<Player_t> player = character.DynamicCast<Player_t>())
                Players[player->GetID()] = player;
    }
    std::unique_ptr<MULTILOCK> LockAll()
    {
        std::sort(Mutexes.begin(), Mutexes.end());
        Mutexes.erase(std::unique(Mutexes.begin(), Mutexes.end()), Mutexes.end());
        return std::make_unique<MULTILOCK>(Mutexes, INFINITE);
    }
};

Vec3 Facing(Vec3 const& rotation)
{
    return Vec3(std::cos(rotation.x) * std::sin(rotation.y), -std::sin(rotation.x),
                std::cos(rotation.x) * std::cos(rotation.y));
}

void Queue(SharedPointer<TickEvent> const& event, TIME time) { System::AddTickEvent(event, System::TickEvent::Fast, &time, 0); }

void Send(SharedPointer<NetworkPacketDamageAnimation> const& packet, SharedPointer<Terrain> const& terrain,
          Vec3 const& position, uint64_t instance)
{
    packet->Write();
    SharedPointer<NetworkPacket> const p = packet;
    terrain->SendPacketsToNearbyPlayers(position, instance, &p, 1, ENetworkPriority_0, {});
}

// Clears the scaling steps that the options turn off.
void ClearScaling(DamageList_t& hits, bool ignoreStats, bool interactionCast)
{
    uint64_t clear = 0;
    if (ignoreStats)
        clear |= AbilityDamage_DamageDesc_t::EDamageScaling_CauserStats;
    if (interactionCast)
        clear |= AbilityDamage_DamageDesc_t::EDamageScaling_Causer;
    for (AbilityDamage_DamageDesc_t& h : hits)
        h.m_Scaling &= ~clear;
}

// Where a hit on one target happens and who stands around it.
struct TargetSite_t
{
    SharedPointer<Terrain> TerrainRef;
    uint64_t Instance = 0;
    Characters_t Nearby;
};

// Under the target's lock alone: refuses a missing or dead target and one on no terrain, and
// notes the players in combat with it; then the characters around it, the target and the
// causer join the gathering (not yet locked).
bool GatherAroundTarget(SharedPointer<CharacterBase> const& target, SharedPointer<CharacterBase> const& causer,
                        Gathered_t& g, TargetSite_t& site)
{
    if (!target)
        return false;
    Vec3 position;
    {
        LOCK lock(*target->GetDefaultMutex());
        if (target->IsDead())
            return false;
        site.TerrainRef = target->GetTerrain();
        position = target->GetPositionDouble();
        site.Instance = target->GetInstanceID();
        if (!site.TerrainRef)
            return false;
        g.AddPlayersInCombat(*target);
    }
    site.TerrainRef->GetNearbyCharacters(position, NearbyRadius, {}, &site.Nearby, &g.Mutexes, site.Instance);
    g.Locked.insert(g.Locked.end(), site.Nearby.begin(), site.Nearby.end());
    g.Add(target);
    g.Add(causer);
    return true;
}

// A hostile ability never touches a friendly target, and nobody touches one it may not act on.
bool AttitudeAllows(SharedPointer<CharacterBase> const& target, SharedPointer<CharacterBase> const& caster,
                    Ability const& ability)
{
    auto const [attitude, attackable] = target->GetAttitude(caster.Get());
    return attackable && !(attitude == 0 && ability.m_TargetType == Ability::ETargetType_Hostile);
}

bool IsNPCOnPlayerSide(CharacterBase const* c)
{
    NPC_t const* npc = dynamic_cast<NPC_t const*>(c);
    return npc && (npc->m_Flags & 0x30000) != 0;
}
} // namespace

SharedPointer<NetworkPacketDamageAnimation> BuildDamageAnimationPacket(uint64_t targetID, uint64_t sourceID, uint16_t flags,
                                                                       UniversePositionHighPrecision_t const& position,
                                                                       Vec3 const& angles, double radius, uint64_t damageID)
{
    SharedPointer<NetworkPacketDamageAnimation> packet =
        MakeShared(new NetworkPacketDamageAnimation(SharedPointer<Player_t>(), 1));
    NetworkPacketDamageAnimation::Element_t& e = packet->m_Element;
    e.CharacterID = targetID;
    e.SourceID = sourceID;
    e.AnimationFlags = flags;
    e.Origin = position.GetLowPrecision();
    e.Direction = PacketWire::Vec3f{static_cast<float>(angles.x), static_cast<float>(angles.y), static_cast<float>(angles.z)};
    e.Value = static_cast<float>(radius);
    e.AnimationID = damageID;
    return packet;
}

bool CharacterBase::ApplyAbilityDamage(SharedPointer<CharacterBase> const& target, SharedPointer<CharacterBase> const& caster,
                                       SharedPointer<Ability const> const& ability, uint16_t damageIndex,
                                       std::vector<AbilityDamage_DamageDesc_t> const& descs, TIME time,
                                       bool allowStartCombat, bool checkAI, int16_t levelOffset, bool ignoreStats,
                                       bool allowDeadCauser, bool allowDeadTarget, ApplyDamageNoLock_t* noLock,
                                       bool interactionCast)
{
    if (!ability || damageIndex >= ability->m_Damages.size() || !target || !caster)
        return false;
    AbilityDamage const& component = *ability->m_Damages[damageIndex];

    std::unique_ptr<MULTILOCK> lock;
    if (!noLock)
        lock = std::make_unique<MULTILOCK>(std::vector<MutexBase*>{caster->GetDefaultMutex(), target->GetDefaultMutex()},
                                           INFINITE);
    auto deadStatesAllow = [&] {
        if (!allowDeadCauser && caster->IsDead())
            return false;
        if (target->IsDead() != ability->m_Dead && (ability->m_Dead || !allowDeadTarget))
            return false;
        return true;
    };
    if (!deadStatesAllow())
        return false;
    if (!interactionCast)
        for (char const* key : {"Silence", "Silence_IgnoreImmunity"})
            if (Entity::ModifyValueBuffIncludeLimited(caster, caster, std::string(key), 0.0, time) != 0.0)
                return false;
    SharedPointer<Terrain> const terrain = target->GetTerrain();
    if (!terrain)
        return false;
    Vec3 const targetPosition = target->GetPositionDouble();
    uint64_t const instance = caster->GetInstanceID();
    if (!AttitudeAllows(target, caster, *ability))
        return false;

    XOrShift_RNG_64 rng = GetGoodFastRandomNumberGenerator();
    Vec3 const angles = target->GetRotation();
    AbilityDamage::Context_t context(caster, target, terrain, time, UniversePositionHighPrecision_t(caster->GetPositionDouble()),
                                     UniversePositionHighPrecision_t(targetPosition), Facing(angles));
    uint16_t const kindCode = ability->m_Kind == Ability::EKind_SpaceShip ? SourceSpaceAbility : SourceAbility;
    uint16_t source = kindCode | SourceStatusPacket;

    Gathered_t g;
    if (!noLock)
    {
        g.AddPlayersInCombat(*target);
        lock.reset();
    }
    LockedEntities_t locked;
    locked.ScriptCallsAllowed = noLock == nullptr;
    Characters_t nearby;
    if (!noLock)
    {
        terrain->GetNearbyCharacters(targetPosition, NearbyRadius, {}, &nearby, &g.Mutexes, instance);
        g.Locked.insert(g.Locked.end(), nearby.begin(), nearby.end());
        g.Mutexes.push_back(target->GetDefaultMutex());
        g.Mutexes.push_back(caster->GetDefaultMutex());
        for (SharedPointer<CharacterBase> const& c : g.Locked)
            locked.Entities.insert(c);
    }
    g.Locked.push_back(target);
    g.Locked.push_back(caster);
    if (!noLock)
        lock = g.LockAll();
    g.AddPlayer(caster);
    if (!deadStatesAllow())
        return false;
    if (!allowStartCombat)
        std::erase_if(nearby, [&](SharedPointer<CharacterBase> const& c) { return WillStartCombat(caster, c); });
    if (checkAI && (ability->m_TargetType == Ability::ETargetType_Hostile || ability->m_TargetType == Ability::ETargetType_Friendly))
    {
        bool const hostile = ability->m_TargetType == Ability::ETargetType_Hostile;
        for (auto const& [key, group] : target->GetBuffs())
            for (auto const& [id, active] : group)
                if (SharedPointer<Buff const> definition = Buff::GetBuff(id))
                    if (hostile ? definition->m_DoNotAttack : definition->m_DoNotHeal)
                        return false;
    }

    bool const chosenNow = descs.empty();
    uint32_t step = 0;
    uint32_t second = 0;
    AbilityDamage::HitSet_t hitSet;
    DeferredActions_t deferred;
    std::optional<DamageList_t> hits;
    if (!chosenNow)
        hits = descs;
    else
        hits = component.GetDamage(context, rng, caster, target, nearby, 0, step, hitSet, deferred, locked, second,
                                   lock.get(), noLock ? &noLock->ScriptCallSkipped : nullptr);
    if (noLock)
    {
        if (locked.ScriptCallRequested)
            noLock->ScriptCallSkipped = true;
        if (noLock->ScriptCallSkipped && !noLock->AcceptSkippedScripts)
            return false;
    }
    if (hits)
        ClearScaling(*hits, ignoreStats, interactionCast);
    if (lock)
        lock->Lock(INFINITE);
    if (hits && chosenNow)
        for (AbilityDamage_DamageDesc_t& h : *hits)
        {
            uint32_t const delay = component.GetDelay(context, h.m_Target);
            if (delay == 0)
                continue;
            Queue(MakeShared<TickEvent>(new TickEventDelayedDamage(delay, target, caster, ability, damageIndex, {h},
                                                                   levelOffset, allowDeadCauser, allowDeadTarget,
                                                                   interactionCast)),
                  time);
            h.m_Deferred = true;
            h.m_Amount = 0;
        }
    uint64_t const damageID = NetworkPacketDamageAnimation::NextAnimationID();
    if (step != 0)
        Queue(MakeShared<TickEvent>(new TickEventMovingDamage(step, step, caster, target, ability, damageIndex,
                                                              context.Position1, context.Position2, context.Direction1,
                                                              hitSet, damageID, allowStartCombat, levelOffset,
                                                              ignoreStats, interactionCast)),
              time);
    else if (chosenNow)
        source |= SourceNoLockChosen;
    if (hits)
        for (AbilityDamage_DamageDesc_t const& h : *hits)
            if (h.m_Target)
                g.AddPlayersInCombat(*h.m_Target);
    if (lock)
        lock->Unlock();

    if (step != 0)
    {
        uint16_t const kindBit = target->GetType() == ECharacterType_NPC      ? 0x10
                                 : target->GetType() == ECharacterType_Player ? 0
                                                                               : 0x20;
        SharedPointer<NetworkPacketDamageAnimation> packet =
            BuildDamageAnimationPacket(target->GetID(), ability->m_ID, static_cast<uint16_t>(damageIndex * 4096u | kindCode | kindBit),
                                       context.Position2, angles, 0.0, damageID);
        SharedPointer<AbilityDamage const> const held = ability->m_Damages[damageIndex];
        auto start = [packet, terrain, held, context, targetPosition, instance, ability]() mutable {
            DeferredActions_t more;
            packet->m_Element.Value = static_cast<float>(held->GetRadius(context, more, LockedEntities_t::None()));
            Send(packet, terrain, targetPosition, instance);
            for (std::function<void()>& f : more)
                if (f)
                    f();
        };
        if (noLock)
            noLock->Functions.push_back(std::move(start));
        else
            start();
    }
    std::unique_ptr<MULTILOCK> last;
    if (noLock)
        noLock->Functions.insert(noLock->Functions.end(), deferred.begin(), deferred.end());
    else
    {
        for (std::function<void()>& f : deferred)
            if (f)
                f();
        last = g.LockAll();
        if (!deadStatesAllow())
            return false;
    }
    if (hits)
        ApplyDamage(*hits, nearby, g.Locked, g.Players, caster, target, last.get(), ability->m_ID, source, terrain, time,
                    component.m_Buff.GetShared(), component.m_BuffStacks, component.m_SelfBuff.GetShared(),
                    component.m_SelfBuffStacks, damageIndex, instance, levelOffset, SharedPointer<CharacterBase>(), noLock,
                    allowDeadTarget);
    return true;
}

bool CharacterBase::ApplyAbilityDamage(SharedPointer<CharacterBase> const& target, SharedPointer<CharacterBase> const& caster,
                                       SharedPointer<Ability const> const& ability, uint16_t damageIndex, TIME time,
                                       uint32_t elapsedMs, UniversePositionHighPrecision_t const& casterPosition,
                                       UniversePositionHighPrecision_t const& targetPosition, Vec3 const& direction,
                                       std::set<CharacterBase*> const& hitCharacters, uint64_t damageID,
                                       bool allowStartCombat, int16_t levelOffset, bool ignoreStats, bool interactionCast)
{
    if (!ability || damageIndex >= ability->m_Damages.size() || !target || !caster)
        return false;
    AbilityDamage const& component = *ability->m_Damages[damageIndex];
    uint16_t const source = ability->m_Kind == Ability::EKind_SpaceShip ? SourceSpaceAbility : SourceAbility;
    auto lock = std::make_unique<MULTILOCK>(
        std::vector<MutexBase*>{caster->GetDefaultMutex(), target->GetDefaultMutex()}, INFINITE);
    SharedPointer<Terrain> const terrain = target->GetTerrain();
    if (!terrain)
        return false;
    Vec3 const position = target->GetPositionDouble();
    uint64_t const instance = caster->GetInstanceID();
    if (!AttitudeAllows(target, caster, *ability))
        return false;
    XOrShift_RNG_64 rng = GetGoodFastRandomNumberGenerator();
    AbilityDamage::Context_t context(caster, target, terrain, time, casterPosition, targetPosition, direction);

    Gathered_t g;
    g.AddPlayersInCombat(*target);
    lock.reset();
    Characters_t nearby;
    terrain->GetNearbyCharacters(position, NearbyRadius, {}, &nearby, &g.Mutexes, instance);
    LockedEntities_t locked;
    g.Locked.insert(g.Locked.end(), nearby.begin(), nearby.end());
    for (SharedPointer<CharacterBase> const& c : g.Locked)
        locked.Entities.insert(c);
    g.Add(target);
    g.Add(caster);
    lock = g.LockAll();
    g.AddPlayer(caster);
    if (!allowStartCombat)
        std::erase_if(nearby, [&](SharedPointer<CharacterBase> const& c) { return WillStartCombat(caster, c); });

    AbilityDamage::HitSet_t hitSet = hitCharacters;
    uint32_t next = 0;
    uint32_t second = 0;
    DeferredActions_t deferred;
    std::optional<DamageList_t> hits = component.GetDamage(context, rng, caster, target, nearby, elapsedMs, next, hitSet,
                                                           deferred, locked, second, lock.get(), nullptr);
    if (hits)
        ClearScaling(*hits, ignoreStats, interactionCast);
    lock->Lock(INFINITE);
    if (hits)
        for (AbilityDamage_DamageDesc_t& h : *hits)
        {
            uint32_t const delay = component.GetDelay(context, h.m_Target);
            if (delay <= elapsedMs)
                continue;
            Queue(MakeShared<TickEvent>(new TickEventDelayedDamage(delay - elapsedMs, target, caster, ability, damageIndex,
                                                                   {h}, levelOffset, false, false, interactionCast)),
                  time);
            h.m_Deferred = true;
            h.m_Amount = 0;
        }
    lock->Unlock();
    if (next != 0)
        Queue(MakeShared<TickEvent>(new TickEventMovingDamage(next, elapsedMs + next, caster, target, ability, damageIndex,
                                                              casterPosition, targetPosition, direction, hitSet, damageID,
                                                              allowStartCombat, levelOffset, ignoreStats, interactionCast)),
              time);
    else
    {
        DeferredActions_t more;
        double const radius = component.GetRadius(context, more, LockedEntities_t::None());
        Send(BuildDamageAnimationPacket(second, ability->m_ID,
                                        static_cast<uint16_t>(damageIndex * 4096u | source | AnimationTravelEnd),
                                        targetPosition, Vec3(0, 0, 0), radius, damageID),
             terrain, static_cast<Vec3>(targetPosition), instance);
        deferred.insert(deferred.end(), more.begin(), more.end());
    }
    lock->Lock(INFINITE);
    if (hits)
        for (AbilityDamage_DamageDesc_t const& h : *hits)
            if (h.m_Target)
                g.AddPlayersInCombat(*h.m_Target);
    lock->Unlock();
    for (std::function<void()>& f : deferred)
        if (f)
            f();
    std::unique_ptr<MULTILOCK> last = g.LockAll();
    DamageList_t const none;
    ApplyDamage(hits ? *hits : none, nearby, g.Locked, g.Players, caster, target, last.get(), ability->m_ID, source, terrain,
                time, component.m_Buff.GetShared(), component.m_BuffStacks, component.m_SelfBuff.GetShared(),
                component.m_SelfBuffStacks, damageIndex, instance, levelOffset, SharedPointer<CharacterBase>(), nullptr,
                false);
    return true;
}

bool CharacterBase::ApplyBuffDamage(SharedPointer<CharacterBase> const& target, SharedPointer<CharacterBase> const& causer,
                                    double amount, uint64_t scaling, std::string const& damageType,
                                    SharedPointer<Buff const> const& buff, bool requireActiveBuff)
{
    Gathered_t g;
    TargetSite_t site;
    if (!GatherAroundTarget(target, causer, g, site))
        return false;
    SharedPointer<Terrain> const& terrain = site.TerrainRef;
    uint64_t const instance = site.Instance;
    Characters_t const& nearby = site.Nearby;
    std::unique_ptr<MULTILOCK> lock = g.LockAll();
    if (requireActiveBuff)
    {
        if (!buff)
            return false;
        BuffMap_t const& buffs = target->GetBuffs();
        auto const group = buffs.find(Entity::GetBuffCauserID(causer, buff));
        if (group == buffs.end() || group->second.count(buff->m_ID) == 0)
            return false;
    }
    g.AddPlayer(causer);
    AbilityDamage_DamageDesc_t hit(target, amount, damageType, scaling, 0.0, true, false, 0.0, 0, {}, false, false, 0.0,
                                   false, ~0ull);
    ApplyDamage({hit}, nearby, g.Locked, g.Players, causer, target, lock.get(), buff ? buff->m_ID : 0, SourceBuff, terrain,
                GetHighPrecisionTime(), SharedPointer<Buff const>(), 0, SharedPointer<Buff const>(), 0, 0, instance, 0,
                SharedPointer<CharacterBase>(), nullptr, false);
    return true;
}

bool CharacterBase::TerrainEffectMayHit(SharedPointer<CharacterBase> const& target, SharedPointer<CharacterBase> const& causer,
                                        uint32_t attitude)
{
    ECharacterType const kind = target->GetType();
    if (kind != ECharacterType_NPC && kind != ECharacterType_Player)
        return false;
    NPC_t const* const npc = dynamic_cast<NPC_t const*>(target.Get());
    SharedPointer<CharacterBase> const master = npc ? npc->GetMaster() : SharedPointer<CharacterBase>();
    bool const masterOnPlayerSide =
        master && (master->GetType() == ECharacterType_Player || IsNPCOnPlayerSide(master.Get()));
    if (causer)
    {
        auto const [a, attackable] = target->GetAttitude(causer.Get());
        if ((a == 0) != (attitude == AbilityDamage::EAttitude_Friendly) || !attackable)
            return false;
        // A follower of the player side is spared by wild NPCs and by followers of the other side.
        if (masterOnPlayerSide && causer->GetType() == ECharacterType_NPC)
        {
            NPC_t const* const causerNPC = dynamic_cast<NPC_t const*>(causer.Get());
            SharedPointer<CharacterBase> const causerMaster = causerNPC ? causerNPC->GetMaster() : SharedPointer<CharacterBase>();
            if (!causerMaster)
                return false;
            if (causerMaster->GetType() == ECharacterType_NPC && !IsNPCOnPlayerSide(causerMaster.Get()))
                return false;
        }
        return true;
    }
    // Without an owner the effect takes the side against the players.
    bool hostileToEffect = true;
    if (npc && !masterOnPlayerSide)
        hostileToEffect = npc->m_BaseAttitude == 0;
    return hostileToEffect == (attitude == AbilityDamage::EAttitude_Hostile);
}

bool CharacterBase::ApplyTerrainEffectDamage(SharedPointer<CharacterBase> const& target,
                                             SharedPointer<CharacterBase> const& causer, double amount, uint64_t scaling,
                                             std::string const& damageType, uint64_t effectID, Vec3 const& position,
                                             Vec3 const& direction, uint32_t attitude, SharedPointer<Buff const> const& buff,
                                             uint32_t buffStacks, SharedPointer<Buff const> const& selfBuff,
                                             uint32_t selfBuffStacks, uint16_t damageIndex,
                                             std::function<bool()> const& condition)
{
    Gathered_t g;
    TargetSite_t site;
    if (!GatherAroundTarget(target, causer, g, site))
        return false;
    SharedPointer<Terrain> const& terrain = site.TerrainRef;
    uint64_t const instance = site.Instance;
    Characters_t const& nearby = site.Nearby;
    {
        std::unique_ptr<MULTILOCK> lock = g.LockAll();
        if (!TerrainEffectMayHit(target, causer, attitude))
            return false;
        if (condition && !condition())
            return false;
        g.AddPlayer(causer);
        AbilityDamage_DamageDesc_t hit(target, amount, damageType, scaling, 0.0, true, false, 0.0, 0, {}, false, false, 0.0,
                                       false, ~0ull);
        ApplyDamage({hit}, nearby, g.Locked, g.Players, causer, target, lock.get(), effectID, SourceTerrainEffect, terrain,
                    GetHighPrecisionTime(), buff, buffStacks, selfBuff, selfBuffStacks, damageIndex, instance, 0,
                    SharedPointer<CharacterBase>(), nullptr, false);
    }
    Vec3 const d = direction.NormalizeSafe();
    Send(BuildDamageAnimationPacket(~0ull, effectID, static_cast<uint16_t>(damageIndex * 4096u | AnimationTerrainEffect),
                                    UniversePositionHighPrecision_t(position),
                                    Vec3(std::atan2(d.x, d.z), -std::acos(std::clamp(d.y, -1.0, 1.0)), 0), 0.0,
                                    NetworkPacketDamageAnimation::NextAnimationID()),
         terrain, position, instance);
    return true;
}

namespace
{
// The locked part of a terrain effect's component damage, shared by the first application and
// its steps: nearby characters, the component's choice, delayed hits split off.
struct EffectRun_t
{
    SharedPointer<Terrain> TerrainRef;
    uint64_t Instance = 0;
    Gathered_t G;
    Characters_t Nearby;
    DeferredActions_t Deferred;
    std::optional<DamageList_t> Hits;
    uint32_t Next = 0;
    uint32_t Second = 0;
    AbilityDamage::HitSet_t HitSet;
    Vec3 CauserPosition;
};

using DelayedHit_t = std::function<void(AbilityDamage_DamageDesc_t const&, uint32_t)>;

bool RunEffectComponent(EffectRun_t& run, Vec3 const& position, Vec3 const& direction,
                        SharedPointer<CharacterBase> const& causer, AbilityDamage const& component, TIME time,
                        UniversePositionHighPrecision_t const* origin, uint32_t elapsed,
                        std::vector<AbilityDamage_DamageDesc_t> const* descs, DelayedHit_t const& delayed, bool checkDead)
{
    std::optional<AbilityDamage::Context_t> context;
    {
        LOCK lock(*causer->GetDefaultMutex());
        if (checkDead && causer->IsDead())
            return false;
        run.TerrainRef = causer->GetTerrain();
        if (!run.TerrainRef)
            return false;
        run.Instance = causer->GetInstanceID();
        run.CauserPosition = causer->GetPositionDouble();
        context.emplace(causer, SharedPointer<CharacterBase>(), run.TerrainRef, time,
                        origin ? *origin : UniversePositionHighPrecision_t(run.CauserPosition),
                        UniversePositionHighPrecision_t(position), direction);
    }
    XOrShift_RNG_64 rng = GetGoodFastRandomNumberGenerator();
    run.TerrainRef->GetNearbyCharacters(position, NearbyRadius, {}, &run.Nearby, &run.G.Mutexes, run.Instance);
    LockedEntities_t locked;
    run.G.Locked.insert(run.G.Locked.end(), run.Nearby.begin(), run.Nearby.end());
    for (SharedPointer<CharacterBase> const& c : run.G.Locked)
        locked.Entities.insert(c);
    run.G.Add(causer);
    std::unique_ptr<MULTILOCK> lock = run.G.LockAll();
    run.G.AddPlayer(causer);
    if (checkDead && causer->IsDead())
        return false;
    if (descs && !descs->empty())
        run.Hits = *descs;
    else
        run.Hits = component.GetDamage(*context, rng, causer, SharedPointer<CharacterBase>(), run.Nearby, elapsed, run.Next,
                                       run.HitSet, run.Deferred, locked, run.Second, lock.get(), nullptr);
    lock->Lock(INFINITE);
    if (run.Hits && !(descs && !descs->empty()))
        for (AbilityDamage_DamageDesc_t& h : *run.Hits)
        {
            uint32_t const d = component.GetDelay(*context, h.m_Target);
            if (d <= elapsed)
                continue;
            delayed(h, d - elapsed);
            h.m_Deferred = true;
            h.m_Amount = 0;
        }
    if (run.Hits)
        for (AbilityDamage_DamageDesc_t const& h : *run.Hits)
            if (h.m_Target)
                run.G.AddPlayersInCombat(*h.m_Target);
    return true;
}

void FinishEffectComponent(EffectRun_t& run, SharedPointer<CharacterBase> const& causer, AbilityDamage const& component,
                           uint64_t effectID, uint16_t source, TIME time, bool checkDead)
{
    for (std::function<void()>& f : run.Deferred)
        if (f)
            f();
    std::unique_ptr<MULTILOCK> lock = run.G.LockAll();
    if (checkDead && causer->IsDead())
        return;
    if (run.Hits)
        CharacterBase::ApplyDamage(*run.Hits, run.Nearby, run.G.Locked, run.G.Players, causer,
                                   SharedPointer<CharacterBase>(), lock.get(), effectID, source, run.TerrainRef, time,
                                   component.m_Buff.GetShared(), component.m_BuffStacks, component.m_SelfBuff.GetShared(),
                                   component.m_SelfBuffStacks, static_cast<uint16_t>(component.m_Index), run.Instance, 0,
                                   SharedPointer<CharacterBase>(), nullptr, false);
}

// The tick event of one later step of a terrain effect's travelling component.
SharedPointer<TickEvent> MakeEffectStep(SharedPointer<TerrainEffectType const> const& type, uint64_t effectID,
                                        Vec3 const& position, Vec3 const& direction,
                                        SharedPointer<CharacterBase> const& causer, AbilityDamage const* component,
                                        uint32_t step, UniversePositionHighPrecision_t const& origin,
                                        std::set<CharacterBase*> const& hit, uint32_t elapsedBefore, uint64_t damageID)
{
    return MakeShared<TickEvent>(new TickEventLambda(
        false, step, 1,
        [=](TickEvent const&, TIME due) {
            return CharacterBase::ApplyTerrainEffectDamage(type, effectID, position, direction, causer, component, due,
                                                           elapsedBefore + step, origin, hit, damageID);
        },
        TickEventLambda::CompletionFunction()));
}

DelayedHit_t QueueEffectHit(SharedPointer<TerrainEffectType const> const& type, uint64_t effectID, Vec3 const& position,
                            Vec3 const& direction, SharedPointer<CharacterBase> const& causer,
                            AbilityDamage const* component, TIME time)
{
    return [=](AbilityDamage_DamageDesc_t const& hit, uint32_t delay) {
        Queue(MakeShared<TickEvent>(new TickEventLambda(
                  false, delay, 1,
                  [=](TickEvent const&, TIME due) {
                      return CharacterBase::ApplyTerrainEffectDamage(type, effectID, position, direction, causer,
                                                                     component, {hit}, due);
                  },
                  TickEventLambda::CompletionFunction())),
              time);
    };
}
} // namespace

bool CharacterBase::ApplyTerrainEffectDamage(SharedPointer<TerrainEffectType const> const& effectType, uint64_t effectID,
                                             Vec3 const& position, Vec3 const& direction,
                                             SharedPointer<CharacterBase> const& causer, AbilityDamage const* component,
                                             std::vector<AbilityDamage_DamageDesc_t> const& descs, TIME time)
{
    if (!causer || !component)
        return false;
    EffectRun_t run;
    if (!RunEffectComponent(run, position, direction, causer, *component, time, nullptr, 0, &descs,
                            QueueEffectHit(effectType, effectID, position, direction, causer, component, time), true))
        return false;
    uint64_t const damageID = NetworkPacketDamageAnimation::NextAnimationID();
    if (run.Next != 0)
        Queue(MakeEffectStep(effectType, effectID, position, direction, causer, component, run.Next,
                             UniversePositionHighPrecision_t(run.CauserPosition), run.HitSet, 0, damageID),
              time);
    if (run.Next != 0)
    {
        Vec3 const d = direction.NormalizeSafe();
        DeferredActions_t more;
        AbilityDamage::Context_t context;
        double const radius = component->GetRadius(context, more, LockedEntities_t::None());
        Send(BuildDamageAnimationPacket(~0ull, effectID,
                                        static_cast<uint16_t>(component->m_Index * 4096u | AnimationTerrainEffect),
                                        UniversePositionHighPrecision_t(position),
                                        Vec3(std::atan2(d.x, d.z), -std::acos(std::clamp(d.y, -1.0, 1.0)), 0), radius,
                                        damageID),
             run.TerrainRef, position, run.Instance);
        run.Deferred.insert(run.Deferred.end(), more.begin(), more.end());
    }
    FinishEffectComponent(run, causer, *component, effectID, 0x200 | AnimationTerrainEffect, time, true);
    return true;
}

bool CharacterBase::ApplyTerrainEffectDamage(SharedPointer<TerrainEffectType const> const& effectType, uint64_t effectID,
                                             Vec3 const& position, Vec3 const& direction,
                                             SharedPointer<CharacterBase> const& causer, AbilityDamage const* component,
                                             TIME time, uint32_t elapsedMs, UniversePositionHighPrecision_t const& origin,
                                             std::set<CharacterBase*> const& hitCharacters, uint64_t damageID)
{
    if (!causer || !component)
        return false;
    EffectRun_t run;
    run.HitSet = hitCharacters;
    if (!RunEffectComponent(run, position, direction, causer, *component, time, &origin, elapsedMs, nullptr,
                            QueueEffectHit(effectType, effectID, position, direction, causer, component, time), false))
        return false;
    if (run.Next != 0)
        Queue(MakeEffectStep(effectType, effectID, position, direction, causer, component, run.Next, origin, run.HitSet,
                             elapsedMs, damageID),
              time);
    else
    {
        DeferredActions_t more;
        AbilityDamage::Context_t context;
        double const radius = component->GetRadius(context, more, LockedEntities_t::None());
        Send(BuildDamageAnimationPacket(run.Second, effectID,
                                        static_cast<uint16_t>(component->m_Index * 4096u | 0x4B),
                                        UniversePositionHighPrecision_t(position), Vec3(0, 0, 0), radius, damageID),
             run.TerrainRef, position, run.Instance);
        run.Deferred.insert(run.Deferred.end(), more.begin(), more.end());
    }
    FinishEffectComponent(run, causer, *component, effectID, AnimationTerrainEffect, time, false);
    return true;
}
