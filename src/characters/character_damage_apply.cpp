// Damage resolution: `CharacterBase::ApplyDamage` (entry, the per-description steps, kills,
// encounters, quest credit, loot) and the after-effects job.
#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "characters/character_damage.h"
#include "characters/characterbuff.h"
#include "characters/npc.h"
#include "characters/party.h"
#include "characters/player.h"
#include "characters/vehicles.h"
#include "common/saturating.h"
#include "content/buffmanager.h"
#include "content/inventory.h"
#include "content/items.h"
#include "content/species.h"
#include "network/network.h"
#include "network/networkpackets_catalogue.h"
#include "quests/quest.h"
#include "terrain/specialterrains.h"
#include "terrain/terrain.h"
#include "terrain/terraineffect.h"

namespace
{
using Keys_t = std::vector<std::string>;

// The three selectors of damage resolution: the buff's own ability entry (by sign for damage
// and healing, whatever the sign for threat) when the hit's ability is the buff's, then the keys.
Entity::ModifierSelector_t MakeSelector(char const* damage, char const* healing, unsigned long abilityID,
                                        Keys_t const& keys)
{
    return [damage, healing, abilityID, &keys](Entity::ModifierMap_t const& modifiers, unsigned long buffAbility,
                                               double value) {
        Entity::ModifierList_t list;
        if (abilityID != 0 && abilityID == buffAbility)
        {
            if (value >= 0 || healing == nullptr)
                if (auto it = modifiers.find(damage); it != modifiers.end())
                    list.push_back(it->second);
            if (healing && value <= 0)
                if (auto it = modifiers.find(healing); it != modifiers.end())
                    list.push_back(it->second);
        }
        for (std::string const& key : keys)
            if (auto it = modifiers.find(key); it != modifiers.end())
                list.push_back(it->second);
        return list;
    };
}

bool HostileAndAttackable(std::pair<uint32_t, bool> attitude)
{
    return attitude.first != 0 && attitude.second;
}

bool IsNpcWithPlayerMaster(CharacterBase const& c)
{
    if (c.GetType() != ECharacterType_NPC)
        return false;
    SharedPointer<CharacterBase> master = static_cast<NPC_t const&>(c).GetMaster();
    return master && master->GetType() == ECharacterType_Player;
}

// Squared distance of two positions, measured by the terrain when there is one (planets wrap).
double DistanceSquared(SharedPointer<Terrain> const& terrain, VECTOR3<double, double, double> const& a,
                       VECTOR3<double, double, double> const& b)
{
    // Planets wrap in x: the terrain measures the shorter way round.
    VECTOR3<double, double, double> const d =
        terrain ? terrain->GetVectorBetweenPositions(b, a) : VECTOR3<double, double, double>(a.x - b.x, a.y - b.y, a.z - b.z);
    return d.x * d.x + d.y * d.y + d.z * d.z;
}

uint64_t SaturatingAdd(uint64_t a, uint64_t b)
{
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Applies `stacks` stacks of a buff definition from `causer` to `owner` and returns the active buff.
SharedPointer<CharacterBuff> ApplyOnHitBuff(SharedPointer<CharacterBase> const& owner, SharedPointer<CharacterBase> const& causer,
                                            SharedPointer<Buff const> const& definition, unsigned int stacks, TIME time,
                                            double base, double factor, unsigned long abilityID, uint8_t level)
{
    SharedPointer<CharacterBuff> buff = owner->GetBuff(causer, definition);
    if (!buff)
    {
        buff = Buff::CreateBuff(owner, causer, definition, time, base, factor, abilityID, NO_QUEST_ID, level);
        Entity::AddBuff(owner, causer, buff);
        for (unsigned int i = 1; i < stacks; ++i)
            buff->AddStack(time, abilityID, NO_QUEST_ID);
    }
    else
    {
        definition->AddDamage(base, abilityID, buff, factor, level);
        for (unsigned int i = 0; i < stacks; ++i)
            buff->AddStack(time, abilityID, NO_QUEST_ID);
    }
    return buff;
}

VECTOR2<long, long> ColumnOf(VECTOR3<double, double, double> const& position)
{
    return VECTOR2<long, long>(static_cast<long>(std::floor(position.x / 64.0)) * 64,
                               static_cast<long>(std::floor(position.z / 64.0)) * 64);
}

// Everything one call carries from description to description.
struct Resolution_t
{
    std::vector<SharedPointer<CharacterBase>> const& Nearby;
    std::map<uint64_t, SharedPointer<Player_t>> const& LockedPlayers;
    SharedPointer<CharacterBase> const& Causer;
    SharedPointer<CharacterBase> const& Subject;
    unsigned long SourceID;
    unsigned short DamageFlags;
    SharedPointer<Terrain> const& TerrainRef;
    TIME Time;
    unsigned short DamageIndex;
    unsigned long InstanceID;
    short LevelOffset;
    SharedPointer<CharacterBase> const& DamageFactorCharacter;
    SharedPointer<Buff const> const& TargetBuff;
    unsigned int TargetBuffStacks;
    SharedPointer<Buff const> const& SelfBuff;
    unsigned int SelfBuffStacks;
    bool AlsoDead;

    uint32_t Kind = 0;
    unsigned long AbilityID = 0;
    SharedPointer<Ability const> AbilityDef;
    SharedPointer<Buff const> SourceBuff;
    std::string WeaponType;

    LockedEntities_t Locked;
    XOrShift_RNG_64 Random;
    AtomicParts_t CauserActions;
    std::vector<SharedPointer<NetworkPacket>> CauserPackets;
    DeferredActions_t Deferred;
    std::map<uint64_t, SharedPointer<Player_t>> Refresh;

    Resolution_t(std::vector<SharedPointer<CharacterBase>> const& nearby,
                 std::map<uint64_t, SharedPointer<Player_t>> const& lockedPlayers, SharedPointer<CharacterBase> const& causer,
                 SharedPointer<CharacterBase> const& subject, unsigned long sourceID, unsigned short damageFlags,
                 SharedPointer<Terrain> const& terrain, TIME time, unsigned short damageIndex, unsigned long instanceID,
                 short levelOffset, SharedPointer<CharacterBase> const& damageFactorCharacter,
                 SharedPointer<Buff const> const& targetBuff, unsigned int targetBuffStacks,
                 SharedPointer<Buff const> const& selfBuff, unsigned int selfBuffStacks, bool alsoDead)
        : Nearby(nearby), LockedPlayers(lockedPlayers), Causer(causer), Subject(subject), SourceID(sourceID),
          DamageFlags(damageFlags), TerrainRef(terrain), Time(time), DamageIndex(damageIndex), InstanceID(instanceID),
          LevelOffset(levelOffset), DamageFactorCharacter(damageFactorCharacter), TargetBuff(targetBuff),
          TargetBuffStacks(targetBuffStacks), SelfBuff(selfBuff), SelfBuffStacks(selfBuffStacks), AlsoDead(alsoDead),
          Random(GetGoodFastRandomNumberGenerator())
    {
    }

    bool InNearby(CharacterBase const* c, std::unordered_set<CharacterBase const*>& cache) const
    {
        if (cache.empty())
            for (SharedPointer<CharacterBase> const& n : Nearby)
                cache.insert(n.Get());
        return cache.count(c) != 0;
    }
};

// The taggers of an NPC that the caller holds locked, in ascending identifier order.
std::vector<std::pair<SharedPointer<Player_t>, uint64_t>> LockedTaggers(NPC_t const& npc, Resolution_t const& r)
{
    std::vector<std::pair<SharedPointer<Player_t>, uint64_t>> out;
    for (auto const& [id, group] : npc.m_Taggers)
        if (auto it = r.LockedPlayers.find(id); it != r.LockedPlayers.end() && it->second)
            out.emplace_back(it->second, group);
    return out;
}

// Quest credit for the generated-quest kill references of an NPC (relation flag 4).
void CreditNpcReferences(SharedPointer<NPC_t> const& npc, Resolution_t& r, bool confrontOnly)
{
    for (auto const& [questID, objectives] : npc->m_QuestInfo)
        for (auto const& [index, info] : objectives)
        {
            if ((info.m_Flags & 4) == 0)
                continue;
            bool known = Quest::GetGeneratedQuest(questID).has_value() || Quest::Get(questID);
            if (!known)
                continue;
            for (auto const& [player, group] : LockedTaggers(*npc, r))
            {
                AtomicParts_t parts;
                Player_t::AddQuestProgress(player, MakeNpcKillCredit(questID, index, npc, player, confrontOnly), parts);
                if (player->IsFirstServerLinkIDSet())
                    Player_t::SendAtomicPlayerAction(player, std::move(parts));
            }
        }
}

// What a killed NPC brings: encounter progress, defeat events, quest credit, loot.
void HandleNpcKill(SharedPointer<NPC_t> const& npc, CharacterBase::TargetDesc_t& record,
                   std::map<CharacterBase const*, CharacterBase::InCombatWith_t> const& moved, Resolution_t& r)
{
    std::string encounterName;
    if (npc->IsEncounterMemberOfInstance())
    {
        if (SharedPointer<TerrainInstance> instance = npc->GetCachedInstance())
        {
            LOCK stripe(TerrainInstance::GetMutex(npc->m_InstanceID));
            size_t const index = static_cast<size_t>(npc->m_EncounterIndex);
            if (npc->m_EncounterIndex >= 0 && index < instance->m_Encounters.size())
            {
                TerrainInstance::EncounterData_t& encounter = instance->m_Encounters[index];
                double const goal = npc->m_EncounterHealthGoal;
                if (goal >= 0 && goal <= 1)
                {
                    encounter.m_NPCs.erase(npc->m_ID);
                    if (encounter.m_RequiredCharacters.count(npc->m_ID))
                        encounter.m_Activated = true;
                    encounter.UpdateStatus();
                }
                else
                {
                    encounter.AddDefeatedNPC(npc);
                    if (encounter.m_Encounter)
                        encounterName = instance->m_Name + ":" + encounter.m_Encounter->m_Name;
                    if (!encounter.m_Defeated)
                        return;
                }
            }
        }
    }
    if (npc->GetMaster())
        return;
    for (auto const& [key, entry] : moved)
        entry.DefeatNPC(npc->m_SpeciesID);

    // Loot grade and item source.
    uint8_t grade = 0;
    uint32_t source = 0;
    if (npc->m_InstanceID == ~0ull || (npc->m_Flags & NPC_t::FLAG_ENCOUNTER_MEMBER) == 0)
        grade = npc->GetStrength() == NPC_t::EStrength_Elite ? 2 : npc->GetStrength() == NPC_t::EStrength_Boss ? 4 : 0;
    else if (SharedPointer<TerrainInstance> instance = npc->GetCachedInstance())
    {
        grade = instance->m_Grade;
        source = instance->m_Size > 9 ? 2 : 1;
    }
    else
        source = 1;
    Character_t::LootTables_t const* tables = nullptr;
    if (npc->m_HasEncounterLoot)
        tables = &npc->m_EncounterLoot;
    else if (auto const* species = dynamic_cast<NpcSpecies const*>(Species::Get(npc->m_SpeciesID).Get()))
        tables = &species->m_PossibleLoot;

    // Quest credit: generated-quest kills, then species kills (one objective per kill).
    CreditNpcReferences(npc, r, false);
    {
        std::vector<SharedPointer<Player_t>> players;
        for (auto const& [player, group] : LockedTaggers(*npc, r))
            players.push_back(player);
        RollNpcQuestItems(*npc, players, r.Random);
    }
    for (auto const& [player, group] : LockedTaggers(*npc, r))
    {
        // One species objective per kill and player: every tagger gets its own credit.
        SharedPointer<bool> credited = MakeShared(new bool(false));
        AtomicParts_t parts;
        Player_t::AddQuestProgress(player, MakeSpeciesKillCredit(credited, npc), parts);
        if (player->IsFirstServerLinkIDSet())
            Player_t::SendAtomicPlayerAction(player, std::move(parts));
    }

    // Loot, tagger by tagger in ascending identifier order.
    for (auto const& [player, group] : LockedTaggers(*npc, r))
    {
        uint64_t const id = player->GetID();
        uint8_t const level = std::min(npc->GetLevelAsTarget(player.Get()), player->m_Level->m_Value);
        LootGroupDesc_t const* lootGroup = nullptr;
        if (group != ~0ull)
            if (auto it = npc->m_LootGroups.find(group); it != npc->m_LootGroups.end())
                lootGroup = &it->second;
        std::vector<InventoryItem_t>& personal = npc->m_PersonalLoot[id];
        Character_t::GroupItems_t& groupItems = npc->m_GroupLoot[group];
        auto& named = npc->m_NamedValues[id];
        if (tables)
            Character_t::CreateLoot(*tables, player, level, grade, source, encounterName, lootGroup, r.Random, personal,
                                    groupItems);
        bool const any = !named.empty() || !personal.empty() || !groupItems.empty();
        SharedPointer<NetworkPacketCharacterEvent> event =
            MakeShared(new NetworkPacketCharacterEvent(player, any ? 0 : 27, 1));
        event->m_Element = npc->m_ID;
        event->Write();
        NetworkClass::SendPacketToClient(event, player, ENetworkPriority_2);
        if (named.empty())
            npc->m_NamedValues.erase(id);
        if (personal.empty())
            npc->m_PersonalLoot.erase(id);
        if (groupItems.empty())
            npc->m_GroupLoot.erase(group);
    }
    (void)record;
}

// Durability points of the worn items after a hit on a player (13 equipment slots).
void WearEquipment(SharedPointer<Player_t> const& player, double amount, double maxHealth, bool killedByNpc,
                   CharacterBase::TargetDesc_t& record, Resolution_t& r);

void ApplyOne(AbilityDamage_DamageDesc_t const& d, Resolution_t& r, TargetDescList_t& records)
{
    SharedPointer<CharacterBase> const& target = d.m_Target;
    SharedPointer<CharacterBase> const& causer = r.Causer;
    if (!target)
        return;
    bool const revive = d.m_ReviveFraction != 0;
    bool const wasDead = target->IsDead();
    // Plain hits reach the living (and the dead when the caller asked for it); revivals the dead.
    if (revive ? !wasDead : wasDead && !r.AlsoDead)
        return;
    if (!target->IsOnline())
        return;

    records.emplace_back();
    CharacterBase::TargetDesc_t& record = records.back();
    record.Target = target;
    record.Position = target->GetPositionDouble();
    record.Rotation = target->GetRotation().y;
    if (!d.m_Deferred)
        for (auto const& [type, offset] : d.m_TerrainEffects)
            record.TerrainEffects.emplace_back(type, offset.x, offset.y, offset.z);
    record.Phases = (causer ? causer : target)->GetCurrentPhases();

    // The effective causer: a player's pet acts for its master.
    SharedPointer<CharacterBase> effective = causer;
    if (causer && IsNpcWithPlayerMaster(*causer))
        effective = static_cast<NPC_t&>(*causer).GetMaster();

    std::unordered_set<CharacterBase const*> nearbySet;
    bool combatStarted = false;
    if (effective && d.m_Amount > 0 && HostileAndAttackable(effective->GetAttitude(target.Get())))
    {
        CharacterBase::AddInCombatWith(effective, target);
        combatStarted = true;
        if (r.InstanceID != ~0ul)
        {
            auto countsAsPlayer = [](CharacterBase const& c) {
                return c.GetType() == ECharacterType_NPC && !static_cast<NPC_t const&>(c).GetMaster() &&
                       (static_cast<NPC_t const&>(c).m_Flags & NPC_t::FLAG_COUNTS_AS_PLAYER) != 0;
            };
            for (SharedPointer<CharacterBase> const& p : r.Nearby)
            {
                if (!p || p->GetType() != ECharacterType_Player)
                    continue;
                if (countsAsPlayer(*effective) && HostileAndAttackable(p->GetAttitude(target.Get())) &&
                    DistanceSquared(r.TerrainRef, p->GetPositionDouble(), effective->GetPositionDouble()) <= 900.0)
                    CharacterBase::AddInCombatWith(p, target);
                if (countsAsPlayer(*target) && HostileAndAttackable(p->GetAttitude(effective.Get())) &&
                    DistanceSquared(r.TerrainRef, p->GetPositionDouble(), target->GetPositionDouble()) <= 900.0)
                    CharacterBase::AddInCombatWith(p, effective);
            }
        }
    }
    std::vector<SharedPointer<CharacterBase>> pulled;
    if (effective && d.m_Amount < 0)
    {
        for (auto const& [key, entry] : target->m_InCombatWith)
            if (entry.Character && r.InNearby(key, nearbySet) &&
                HostileAndAttackable(effective->GetAttitude(entry.Character.Get())))
                pulled.push_back(entry.Character);
        for (SharedPointer<CharacterBase> const& x : pulled)
            CharacterBase::AddInCombatWith(effective, x);
    }
    if (effective && effective->GetType() == ECharacterType_Player)
    {
        SharedPointer<Player_t> player = effective.DynamicCast<Player_t>();
        SharedPointer<Party> party = player->GetParty();
        uint64_t const group = party ? party->m_ID : ~0ull;
        if (combatStarted)
            CharacterBase::TagCharacterForLoot(target, player, group, r.Nearby);
        if (d.m_Amount < 0)
            for (SharedPointer<CharacterBase> const& x : pulled)
                CharacterBase::TagCharacterForLoot(x, player, group, r.Nearby);
    }

    // Critical roll and keys.
    bool const causerIsPlayer = causer && causer->GetType() == ECharacterType_Player;
    DamageKeySource_t source;
    source.SourceKind = r.Kind;
    source.AbilityDef = r.AbilityDef.Get();
    source.BuffDef = r.SourceBuff.Get();
    source.CauserIsPlayer = causerIsPlayer;
    source.WeaponType = r.WeaponType;
    source.DamageType = d.m_DamageType;
    source.DamageIndex = r.DamageIndex;
    Keys_t outgoing, threatKeys, incoming;
    std::vector<ModifyValueTalentBuffDesc_t> effects;
    double a0 = d.m_Amount;
    bool critical = false;
    SharedPointer<Player_t> const causerPlayer = causerIsPlayer ? causer.DynamicCast<Player_t>() : SharedPointer<Player_t>();
    if (!d.m_Deferred)
    {
        Keys_t chanceKeys;
        BuildCriticalChanceKeys(source, chanceKeys);
        double chance = d.m_CriticalChance * 100.0;
        std::vector<ModifyValueTalentBuffDesc_t> chanceEffects;
        if (causer)
        {
            chance = causer->ModifyValueEquipment(causer, causer, target, chanceKeys, chance, r.AbilityID, r.Time,
                                                  r.Random, chanceEffects, r.Deferred, r.Locked);
            if (causerPlayer)
                chance = Player_t::ModifyValueTalent(causerPlayer, causer, target, chanceKeys, chance, r.Time, r.AbilityID,
                                                     r.Random, chanceEffects, r.Deferred, r.Locked);
            chance = Entity::ModifyValueBuffIncludeLimited(causer, target, chanceKeys, chance, r.Time);
        }
        critical = r.Random.GetDouble() * 100.0 < chance;
        if (critical)
            a0 *= 2.0;
        if (causer)
            for (ModifyValueTalentBuffDesc_t const& e : chanceEffects)
                r.Deferred.push_back(e.ToFunction(causer));
        BuildOutgoingAndThreatKeys(source, critical, a0, outgoing, threatKeys);
    }
    if (causer)
        if (auto it = causer->m_InCombatWith.find(target.Get()); it != causer->m_InCombatWith.end())
            it->second.ThreatCleared = false;

    // Levels.
    ECharacterType const kind = target->GetType();
    int lc, lt, q;
    if (kind != ECharacterType_Player)
    {
        lc = causer ? causer->GetLevelAsCauser(target.Get()) : 1;
        lt = target->GetLevelAsTarget(causer.Get());
        bool const useCauser = causer && a0 >= 0 && (causerIsPlayer || IsNpcWithPlayerMaster(*causer));
        q = useCauser ? lc : lt;
    }
    else
    {
        lc = a0 >= 0 && causer ? causer->GetLevelAsCauser(target.Get()) : target->GetLevelAsCauser(nullptr);
        lt = static_cast<Player_t&>(*target).m_Level->m_Value;
        q = lc;
    }
    int const s = std::clamp(q + r.LevelOffset, 1, 255);
    double const growth = causer ? causer->GetDamageGrowthFactor() : 1.1;
    double const levelFactor = std::pow(growth, q - 1) * std::pow(1.04, s - q);
    int32_t const difference = lt - q;

    // Amount.
    bool const healing = a0 < 0;
    uint32_t const bits = d.m_Scaling;
    double scale = 1.0;
    if (bits & (0x01 | 0x02 | 0x10))
    {
        if (bits & 0x01)
            scale *= levelFactor * GetLevelDifferenceFactor(difference);
        if ((bits & 0x02) && causer)
            scale *= (r.DamageFactorCharacter ? r.DamageFactorCharacter : causer)->GetDamageFactor(healing, r.AbilityID);
        if ((bits & 0x10) && !healing)
            scale *= target->GetDamageReductionFactor();
    }
    double a1 = scale * a0;
    if (causer)
    {
        if (bits & 0x02)
            a1 = causer->ModifyValueEquipment(causer, causer, target, outgoing, a1, r.AbilityID, r.Time, r.Random, effects,
                                              r.Deferred, r.Locked);
        if ((bits & 0x08) && causerPlayer && a1 != 0)
            a1 = Player_t::ModifyValueTalent(causerPlayer, causer, target, outgoing, a1, r.Time, r.AbilityID, r.Random,
                                             effects, r.Deferred, r.Locked);
        if (bits & 0x04)
            a1 = Entity::ModifyValueBuffIncludeLimited(
                causer, target, MakeSelector("DamageOut.BuffAbility", "HealingOut.BuffAbility", r.AbilityID, outgoing), a1,
                r.Time);
    }
    AddIncomingDamageKeys(a1, r.AbilityID, r.Kind == DamageResolution::ESourceKind_BuffAbility ? r.SourceID : 0,
                          r.Kind == DamageResolution::ESourceKind_Buff ? r.SourceID : 0, d, critical, r.DamageIndex,
                          incoming);
    SharedPointer<Player_t> const targetPlayer = kind == ECharacterType_Player ? target.DynamicCast<Player_t>() : SharedPointer<Player_t>();
    if (bits & 0x10)
    {
        if (targetPlayer)
            a1 = target->ModifyValueEquipment(target, causer, target, incoming, a1, r.AbilityID, r.Time, r.Random, effects,
                                              r.Deferred, r.Locked);
        else
            a1 = target->ModifyValueEquipment(incoming, a1);
    }
    Entity::ModifierSelector_t const inSelector =
        MakeSelector("DamageIn.BuffAbility", "HealingIn.BuffAbility", r.AbilityID, incoming);
    double a2 = a1;
    if ((bits & 0x80) && (bits & 0x100))
        a2 = Entity::ModifyValueBuffIncludeLimited(target, causer, inSelector, a1, r.Time);
    else if (bits & 0x80)
        a2 = Entity::ModifyValueBuffOnlyUnlimited(target, causer, inSelector, a1, r.Time);
    else if (bits & 0x100)
        a2 = Entity::ModifyValueBuffOnlyLimited(target, causer, inSelector, a1, r.Time);
    double buffBase = a1;
    if (bits & 0x80)
        buffBase = Entity::ModifyValueBuffOnlyUnlimited(target, causer, inSelector, a1, r.Time);
    if (targetPlayer && (bits & 0x40) && a2 != 0)
        a2 = Player_t::ModifyValueTalent(targetPlayer, target, causer, incoming, a2, r.Time, r.AbilityID, r.Random, effects,
                                         r.Deferred, r.Locked);

    double maxHealth = 0.0;
    SharedPointer<NPC_t> const npc = kind == ECharacterType_NPC ? target.DynamicCast<NPC_t>() : SharedPointer<NPC_t>();
    if (npc)
        maxHealth = NPC_t::GetMaxHealth(npc, causer, r.Time);
    else if (targetPlayer)
        maxHealth = targetPlayer->m_Stats->m_MaxHealth;
    else if (kind == ECharacterType_Vehicle)
        maxHealth = Entity::ModifyValueBuffIncludeLimited(target, causer, "Health", double(Player_t::GetBaseHealth(lt)), r.Time);
    bool const kill = std::isinf(a0) && a0 > 0;
    double amount = kill ? maxHealth : revive ? -d.m_ReviveFraction * maxHealth : a2;

    // Threat, in level-1 units (NPCs and vehicles keep threat, players do not).
    if (causer && !d.m_BuffOnly && kind != ECharacterType_Player)
        if (auto it = target->m_InCombatWith.find(causer.Get()); it != target->m_InCombatWith.end())
        {
            double t = amount * std::pow(1.0 / growth, q - 1);
            if (t > 0)
            {
                t = causer->ModifyValueEquipment(causer, causer, target, threatKeys, t, r.AbilityID, r.Time, r.Random,
                                                 effects, r.Deferred, r.Locked);
                if (causerPlayer && t != 0)
                    t = Player_t::ModifyValueTalent(causerPlayer, causer, target, threatKeys, t, r.Time, r.AbilityID,
                                                    r.Random, effects, r.Deferred, r.Locked);
                t = Entity::ModifyValueBuffIncludeLimited(
                    causer, target, MakeSelector("Threat.BuffAbility", nullptr, r.AbilityID, threatKeys), t, r.Time);
                it->second.Threat = SaturatingAdd(it->second.Threat, SaturatingCast<uint64_t>(std::max(t, 0.0)));
            }
        }

    double const healthBefore = target->GetHealthRelative();

    // Health by kind.
    if (d.m_BuffOnly)
        amount = 0.0;
    else if (npc)
    {
        double const minimum = Entity::IsImmortal(target, r.Time) ? 0.001 : 0.0;
        double& health = npc->m_HealthRelative;
        double next = kill ? minimum : health - amount / maxHealth;
        if (next != next)
            next = health;
        health = std::clamp(next, minimum, 1.0);
        npc->m_Dead = health <= 0.0;
    }
    else if (kind == ECharacterType_Vehicle)
    {
        // Vehicles keep a relative health and are never immortal.
        double& health = static_cast<Vehicle&>(*target).m_HealthRelative;
        double next = kill ? 0.0 : maxHealth > 0 ? health - amount / maxHealth : health;
        if (next != next)
            next = health;
        health = std::clamp(next, 0.0, 1.0);
    }
    else if (targetPlayer)
    {
        Player_t::Stats_t& stats = *targetPlayer->m_Stats;
        int64_t const minimum = Entity::IsImmortal(target, r.Time) ? 1 : 0;
        int64_t const maximum = stats.m_MaxHealth;
        // Health is 32-bit: limiting the amount to +-2^40 keeps the difference exact and in range.
        int64_t const change = std::clamp<int64_t>(SaturatingCast<int64_t>(amount), -(int64_t(1) << 40), int64_t(1) << 40);
        int64_t const next = int64_t(stats.m_Health) - change;
        stats.m_Health = static_cast<uint32_t>(std::clamp(std::max(next, minimum), minimum, std::max(maximum, minimum)));
        if (stats.m_Health == 0 && !kill)
        {
            double v = target->ModifyValueEquipment(target, causer, target, std::string("Character.OnDeath"), 0.0, 0, r.Time,
                                                    r.Random, effects, r.Deferred, r.Locked);
            target->ModifyValueBuffAndTalent(target, causer, target, std::string("Character.OnDeath"), v, 0, r.Time,
                                             r.Random, effects, r.Deferred, r.Locked);
        }
    }

    // On-hit buffs, the self-buff and the collected effect records.
    uint8_t const level = static_cast<uint8_t>(q);
    std::set<CharacterBuff const*> changed;
    if (!d.m_Deferred)
    {
        double const base = buffBase * d.m_BuffDamageFactor;
        if (r.TargetBuff)
        {
            if (target->IsImmuneToBuff(r.TargetBuff))
                SendImmuneDamagePacket(causer, target);
            else
            {
                SharedPointer<CharacterBuff> buff = ApplyOnHitBuff(target, causer, r.TargetBuff, r.TargetBuffStacks, r.Time,
                                                                   base, levelFactor, r.AbilityID, level);
                if (SharedPointer<NetworkPacketBuff> packet = buff->GetNetworkPacket(r.Time, causer, target, record.AtomicActions))
                    record.FurtherPackets.push_back(packet);
                changed.insert(buff.Get());
            }
        }
        if (r.SelfBuff && causer)
        {
            SharedPointer<CharacterBuff> buff = ApplyOnHitBuff(causer, causer, r.SelfBuff, r.SelfBuffStacks, r.Time, base,
                                                               levelFactor, r.AbilityID, level);
            if (SharedPointer<NetworkPacketBuff> packet = buff->GetNetworkPacket(r.Time, causer, causer, r.CauserActions))
                r.CauserPackets.push_back(packet);
        }
    }
    if (causer)
        for (ModifyValueTalentBuffDesc_t const& e : effects)
        {
            if (!e.m_Buff)
                continue;
            if (e.m_Stacks != 0)
            {
                BuffCauserID_t const key = Entity::GetBuffCauserID(causer, e.m_Buff);
                causer->RemoveBuffStacks(key, e.m_Buff->m_ID, static_cast<uint32_t>(e.m_Stacks), r.Time);
                if (SharedPointer<NetworkPacketBuff> packet =
                        causer->GetRemoveBuffPacket(key, e.m_Buff->m_ID, r.Time, r.CauserActions))
                    r.CauserPackets.push_back(packet);
            }
            else
            {
                SharedPointer<CharacterBuff> buff =
                    ApplyOnHitBuff(causer, causer, e.m_Buff, 1, r.Time, buffBase, levelFactor, r.AbilityID, level);
                if (SharedPointer<NetworkPacketBuff> packet = buff->GetNetworkPacket(r.Time, causer, causer, r.CauserActions))
                    r.CauserPackets.push_back(packet);
            }
        }

    // Buff triggers of the hit: the damage form for amounts >= 0, the healing form below.
    if (!d.m_Deferred)
    {
        bool const hit = buffBase >= 0;
        std::string const x = std::to_string(r.SourceID);
        std::vector<std::pair<std::string, unsigned long>> events;
        events.emplace_back(hit ? "Character.Hit" : "Character.Healed", 0);
        if (r.Kind == DamageResolution::ESourceKind_Ability)
            events.emplace_back(hit ? "Character.HitByAbility" : "Character.HealedByAbility", r.AbilityID);
        if (r.Kind == DamageResolution::ESourceKind_BuffAbility)
        {
            events.emplace_back(hit ? "Character.HitByBuff" : "Character.HealedByBuff", 0);
            events.emplace_back((hit ? "Character.HitByBuff:" : "Character.HealedByBuff:") + x, 0);
            events.emplace_back((hit ? "Character.HitByBuffDamage:" : "Character.HealedByBuffDamage:") + x + ":" +
                                    std::to_string(r.DamageIndex),
                                0);
        }
        if (r.Kind == DamageResolution::ESourceKind_Buff)
        {
            events.emplace_back(hit ? "Character.HitByBuff" : "Character.HealedByBuff", 0);
            events.emplace_back((hit ? "Character.HitByBuff:" : "Character.HealedByBuff:") + x, 0);
        }
        for (auto const& [event, abilityID] : events)
            if (SharedPointer<NetworkPacketBuff> packet =
                    Entity::TriggerBuffs(causer, target, event, buffBase, levelFactor, level, abilityID, d.m_TriggerFlags,
                                         r.Time, r.Random, r.CauserActions, changed, {}))
                r.CauserPackets.push_back(packet);

        // Taunt and interruption (without a causer the attitude is friendly).
        bool const hostile = causer && HostileAndAttackable(target->GetAttitude(causer.Get()));
        if (npc && d.m_Taunt && hostile)
            npc->m_Taunter = causer;
        if (d.m_Interrupt && hostile)
            target->InterruptCast(target, r.Time);
    }

    // A reviver brings a revived player to itself.
    if (targetPlayer && !d.m_Deferred && revive && causer && r.TerrainRef && causer->GetTerrain() == target->GetTerrain() &&
        !causer->IsInVehicle() && !target->IsInVehicle() && causer->GetInstanceID() == target->GetInstanceID())
    {
        targetPlayer->SetPosition(causer->GetPositionDouble());
        targetPlayer->SetRotation(causer->GetRotation(), 0);
    }
    if (causer && revive && !d.m_Deferred)
    {
        std::vector<SharedPointer<CharacterBase>> fights;
        for (auto const& [key, entry] : causer->m_InCombatWith)
            if (entry.Character && r.InNearby(key, nearbySet) && HostileAndAttackable(causer->GetAttitude(entry.Character.Get())))
                fights.push_back(entry.Character);
        for (SharedPointer<CharacterBase> const& x : fights)
            CharacterBase::AddInCombatWith(target, x);
    }
    // Buffs of the target react to the hit; what they deal runs later as jobs.
    if (!d.m_Deferred)
        QueueBuffReactions(target, causer, a0, amount * std::pow(1.0 / growth, q - 1), d.m_TriggerFlags, r.Random);
    if (causer && !d.m_Deferred && r.Kind == DamageResolution::ESourceKind_Ability && r.AbilityDef)
        if (auto it = causer->m_InCombatWith.find(target.Get()); it != causer->m_InCombatWith.end())
            it->second.OnEvent("HitByAbility:" + r.AbilityDef->m_Name);

    // A character that was dead already is not killed again (no second credit or loot).
    record.Killed = target->IsDead() && !wasDead;
    if (targetPlayer && amount > 0)
        WearEquipment(targetPlayer, amount, maxHealth, record.Killed && causer && !causerIsPlayer, record, r);
    if (targetPlayer && targetPlayer->IsFirstServerLinkIDSet())
        Player_t::SendAtomicPlayerAction(targetPlayer, std::move(record.AtomicActions));

    if (npc)
    {
        // Healed up to its encounter health goal, an encounter NPC counts as defeated.
        double const goal = npc->m_EncounterHealthGoal;
        if (goal >= 0 && healthBefore < goal && npc->m_HealthRelative >= goal && npc->IsEncounterMemberOfInstance())
            if (SharedPointer<TerrainInstance> instance = npc->GetCachedInstance())
            {
                LOCK stripe(TerrainInstance::GetMutex(npc->m_InstanceID));
                if (static_cast<size_t>(npc->m_EncounterIndex) < instance->m_Encounters.size())
                    instance->m_Encounters[static_cast<size_t>(npc->m_EncounterIndex)].AddDefeatedNPC(npc);
            }
        if (!record.Killed)
            CreditNpcReferences(npc, r, true);
    }
    if (record.Killed)
    {
        std::map<CharacterBase const*, CharacterBase::InCombatWith_t> moved;
        moved.swap(target->m_InCombatWith);
        for (auto const& [key, entry] : moved)
            if (entry.Character)
                record.EndCombat[entry.Character->GetID()] = entry.Character;
        if (targetPlayer)
        {
            r.Refresh[targetPlayer->GetID()] = targetPlayer;
            std::vector<std::pair<BuffCauserID_t, unsigned long>> drop;
            for (auto const& [key, buffs] : target->GetBuffs())
                for (auto const& [id, buff] : buffs)
                    if (buff && buff->Definition && !buff->Definition->PersistsThroughDeath())
                        drop.emplace_back(key, id);
            for (auto const& [key, id] : drop)
                target->RemoveBuff(key, id);
        }
        else if (npc)
            HandleNpcKill(npc, record, moved, r);
    }

    // The damage packet of the record; the after-effects job sends it.
    SharedPointer<NetworkPacketDamage> packet = MakeShared(new NetworkPacketDamage(SharedPointer<Player_t>(), 1));
    NetworkPacketDamage::Element_t& e = packet->m_Element;
    e.TargetID = target->GetID();
    e.SecondSourceID = r.Subject ? r.Subject->GetID() : ~0ull;
    e.SourceID = causer ? causer->GetID() : ~0ull;
    e.SourceDetail = r.SourceID;
    e.DamageSequence = target->m_DamagePacketCounter++;
    if (npc)
    {
        e.Health = npc->m_HealthRelative;
        e.StatB = npc->m_DamagePacketValue;
        record.ColumnPosition = ColumnOf(npc->m_Position);
    }
    else if (targetPlayer)
    {
        Player_t::Stats_t const& stats = *targetPlayer->m_Stats;
        e.Health = stats.m_Health;
        e.StatB = stats.m_Mana;
        e.StatC = static_cast<uint16_t>(stats.m_Hunger);
        e.StatD = static_cast<uint16_t>(stats.m_Breath);
        record.ColumnPosition = targetPlayer->m_Position->m_ChunkPosition;
    }
    else
        e.Health = target->GetHealthRelative();
    e.Amount = d.m_BuffOnly ? 0 : SaturatingCast<int64_t>(amount);
    uint32_t flags = r.DamageFlags;
    if (!d.m_Deferred)
        flags |= DamageResolution::PACKET_FLAG_NOT_DEFERRED;
    if (critical)
        flags |= DamageResolution::PACKET_FLAG_CRITICAL;
    if (d.m_DirectTarget)
        flags |= DamageResolution::PACKET_FLAG_DIRECT;
    if (npc)
        flags |= DamageResolution::PACKET_FLAG_TARGET_NPC;
    if (causer && causer->GetType() == ECharacterType_NPC)
        flags |= DamageResolution::PACKET_FLAG_CAUSER_NPC;
    if (r.Subject && r.Subject->GetType() == ECharacterType_NPC)
        flags |= DamageResolution::PACKET_FLAG_SUBJECT_NPC;
    flags |= static_cast<uint32_t>(level) << 24;
    e.KindWord = flags;
    e.Extra = r.DamageIndex;
    packet->Write();
    record.MainPacket = packet;
}

void WearEquipment(SharedPointer<Player_t> const& player, double amount, double maxHealth, bool killedByNpc,
                   CharacterBase::TargetDesc_t& record, Resolution_t& r)
{
    Player_t::Inventory_t::Bag_t& bag = player->m_Inventory->m_Bags[Player_t::Inventory_t::EquipmentBag];
    for (uint16_t slot = 0; slot < 13 && slot < Player_t::Inventory_t::BagSlots; ++slot)
    {
        InventoryItem_t& item = bag.m_Slots[slot];
        if (item.IsEmpty() || !item.GetItem())
            continue;
        unsigned long const rating = item.GetItem()->GetDurability(item.GetFlags());
        if (rating == 0)
            continue;
        unsigned long const maximum = 50 * rating;
        InventoryItem_t::DataList_t records = item.ParseData();
        unsigned long current = maximum;
        InventoryItemDurability const* existing = nullptr;
        for (auto const& data : records)
            if (data && data->GetType() == InventoryItem_t::DATA_DURABILITY)
                existing = static_cast<InventoryItemDurability const*>(data.get());
        if (existing)
            current = existing->m_Durability;
        uint64_t loss = killedByNpc ? 5 * uint64_t(rating) : GetEquipmentWearLoss(amount, maxHealth, r.Random.GetDouble());
        loss = std::min<uint64_t>(loss, current);
        InventoryItem_t::DataList_t rebuilt;
        for (auto& data : records)
            if (data && data->GetType() != InventoryItem_t::DATA_DURABILITY)
                rebuilt.push_back(std::move(data));
        rebuilt.push_back(std::make_unique<InventoryItemDurability>(current - loss));
        item.SetData(InventoryItem_t::SerializeData(rebuilt));
        item.HandleItemChanged();
        record.ChangedSlots.insert(VECTOR2<uint8_t, uint16_t>(Player_t::Inventory_t::EquipmentBag, slot));
    }
}
} // namespace

void CharacterBase::ApplyDamage(std::vector<AbilityDamage_DamageDesc_t> const& descriptions,
                                std::vector<SharedPointer<CharacterBase>> const& nearby,
                                std::vector<SharedPointer<CharacterBase>> const& locked,
                                std::map<uint64_t, SharedPointer<Player_t>> const& lockedPlayers,
                                SharedPointer<CharacterBase> const& causer, SharedPointer<CharacterBase> const& subject,
                                MULTILOCK* lock, unsigned long sourceID, unsigned short damageFlags,
                                SharedPointer<Terrain> const& terrain, TIME time, SharedPointer<Buff const> const& targetBuff,
                                unsigned int targetBuffStacks, SharedPointer<Buff const> const& selfBuff,
                                unsigned int selfBuffStacks, unsigned short damageIndex, unsigned long instanceID,
                                short levelOffset, SharedPointer<CharacterBase> const& damageFactorCharacter,
                                ApplyDamageNoLock_t* collector, bool alsoDead)
{
    Resolution_t r(nearby, lockedPlayers, causer, subject, sourceID, damageFlags, terrain, time, damageIndex, instanceID,
                   levelOffset, damageFactorCharacter, targetBuff, targetBuffStacks, selfBuff, selfBuffStacks, alsoDead);
    for (SharedPointer<CharacterBase> const& c : locked)
        if (c)
            r.Locked.Entities.insert(c);
    r.Kind = damageFlags & 0xF;
    if (r.Kind == DamageResolution::ESourceKind_Ability)
    {
        r.AbilityID = sourceID;
        r.AbilityDef = AbilityLoader::GetAbility(sourceID);
    }
    else if (r.Kind == DamageResolution::ESourceKind_Buff || r.Kind == DamageResolution::ESourceKind_BuffAbility)
        r.SourceBuff = Buff::GetBuff(sourceID);
    if (r.AbilityDef && causer && causer->GetType() == ECharacterType_Player)
    {
        bool offHand = false;
        static_cast<Player_t&>(*causer).AbilityIsLearned(*r.AbilityDef, r.WeaponType, offHand);
    }

    SharedPointer<TargetDescList_t> records = MakeShared(new TargetDescList_t());
    bool directHit = false;
    for (AbilityDamage_DamageDesc_t const& d : descriptions)
        directHit = directHit || d.m_DirectTarget;
    for (AbilityDamage_DamageDesc_t const& d : descriptions)
        ApplyOne(d, r, *records);

    if (causer && causer->GetType() == ECharacterType_Player)
    {
        SharedPointer<Player_t> player = causer.DynamicCast<Player_t>();
        if (player && player->IsFirstServerLinkIDSet())
            Player_t::SendAtomicPlayerAction(player, std::move(r.CauserActions));
    }

    ApplyDamageAfterEffects job;
    job.Targets = records;
    job.TerrainRef = terrain;
    job.InstanceID = instanceID;
    job.Causer = causer;
    job.CauserPackets = std::move(r.CauserPackets);
    job.DirectHit = directHit;
    job.Subject = subject;
    job.DamageFlags = damageFlags;
    job.PlayersToRefresh = std::move(r.Refresh);
    job.Time = time;
    job.DamageIndex = damageIndex;
    job.SourceID = sourceID;

    if (lock)
    {
        lock->Unlock();
        job();
        for (std::function<void()>& f : r.Deferred)
            if (f)
                f();
    }
    else if (collector)
    {
        collector->Functions.push_back(std::move(job));
        for (std::function<void()>& f : r.Deferred)
            collector->Functions.push_back(std::move(f));
    }
}

namespace
{
// Sends packets about a character to its audience: an NPC's column subscribers, a player's
// party and nearby players. Takes the character's default mutex.
void SendToAudience(SharedPointer<CharacterBase> const& character, SharedPointer<NetworkPacket> const* packets, size_t count,
                    SharedPointer<Terrain> const& terrain)
{
    if (!character || count == 0)
        return;
    if (character->GetType() == ECharacterType_NPC)
    {
        NPC_t& npc = static_cast<NPC_t&>(*character);
        std::vector<SharedPointer<Player_t>> players;
        {
            LOCK lock(*character->GetDefaultMutex());
            players = npc.GetSubscribedPlayers();
        }
        for (SharedPointer<Player_t> const& player : players)
            for (size_t i = 0; i < count; ++i)
                NetworkClass::SendPacketToClient(packets[i], player, ENetworkPriority_2);
    }
    else if (character->GetType() == ECharacterType_Player)
    {
        SharedPointer<Player_t> player = character.DynamicCast<Player_t>();
        for (size_t i = 0; i < count; ++i)
        {
            LOCK lock(*character->GetDefaultMutex());
            Player_t::SendPacketsToGroupAndNearby(player, &packets[i], 1, &lock, terrain, ENetworkPriority_2);
        }
    }
}
} // namespace

void ApplyDamageAfterEffects::operator()()
{
    if (!Targets)
        return;
    for (CharacterBase::TargetDesc_t& record : *Targets)
    {
        SharedPointer<CharacterBase> const& target = record.Target;
        for (auto const& [id, other] : record.EndCombat)
        {
            std::vector<MutexBase*> mutexes{target->GetDefaultMutex()};
            if (other->GetDefaultMutex() != target->GetDefaultMutex())
                mutexes.push_back(other->GetDefaultMutex());
            MULTILOCK both(mutexes);
            CharacterBase::EndCombatWith(other, target);
        }
        if (TerrainRef)
        {
            SpawnHitTerrainEffects(record, TerrainRef, InstanceID, Causer, Time);
            std::vector<SharedPointer<NetworkPacket>> packets;
            if (target->GetType() == ECharacterType_NPC && record.Killed)
            {
                NPC_t& npc = static_cast<NPC_t&>(*target);
                SharedPointer<NetworkPacketCharacterPositionEx> position =
                    MakeShared(new NetworkPacketCharacterPositionEx(NetworkPacketID(SharedPointer<Player_t>(), ~0ul), SharedPointer<Player_t>(), 1));
                {
                    LOCK lock(*target->GetDefaultMutex());
                    position->m_TerrainDetail = InstanceID;
                    auto& e = position->m_Element;
                    e.EntityID = npc.m_ID;
                    e.Position = PacketWire::Vec3d{npc.m_Position.x, npc.m_Position.y, npc.m_Position.z};
                    e.Rotation = PacketWire::Vec3f{float(npc.m_Rotation.x), float(npc.m_Rotation.y), float(npc.m_Rotation.z)};
                    e.Velocity = PacketWire::Vec3f{npc.m_Movement.x, npc.m_Movement.y, npc.m_Movement.z};
                    e.MovementSequence = ++npc.m_PositionSequence;
                    e.StateWord = 0x403;
                }
                position->Write();
                std::vector<SharedPointer<Player_t>> players;
                {
                    LOCK lock(*target->GetDefaultMutex());
                    players = npc.GetSubscribedPlayers();
                }
                for (SharedPointer<Player_t> const& player : players)
                    NetworkClass::SendPacketToClient(position, player, ENetworkPriority_1);
            }
            if (record.MainPacket)
                packets.push_back(record.MainPacket);
            packets.insert(packets.end(), record.FurtherPackets.begin(), record.FurtherPackets.end());
            if (target->GetType() != ECharacterType_Vehicle)
                SendToAudience(target, packets.data(), packets.size(), TerrainRef);
            // Worn equipment: the client learns the new durability of the changed slots.
            if (target->GetType() == ECharacterType_Player && !record.ChangedSlots.empty())
                Player_t::SendInventoryChanges(target.DynamicCast<Player_t>(), record.ChangedSlots, false);
        }

        // Kill experience for the taggers of an NPC without master, unless an encounter takes it.
        if (!record.Killed || target->GetType() != ECharacterType_NPC)
            continue;
        SharedPointer<NPC_t> npc = target.DynamicCast<NPC_t>();
        std::map<unsigned long, unsigned long> taggers;
        NPC_t::EStrength strength;
        {
            LOCK lock(*npc->GetDefaultMutex());
            if (npc->GetMaster())
                continue;
            if (npc->IsEncounterMemberOfInstance())
                if (SharedPointer<TerrainInstance> instance = npc->GetCachedInstance())
                    if (static_cast<size_t>(npc->m_EncounterIndex) < instance->m_Encounters.size())
                        continue;
            taggers = npc->m_Taggers;
            strength = npc->GetStrength();
        }
        for (auto const& [id, group] : taggers)
        {
            SharedPointer<Player_t> player = Player_t::GetPlayer(id);
            if (!player)
                continue;
            uint8_t npcLevel;
            {
                LOCK npcLock(*npc->GetDefaultMutex());
                npcLevel = npc->GetLevelAsTarget(player.Get());
            }
            LOCK lock(*player->GetDefaultMutex());
            uint64_t const experience = GetKillExperience(npcLevel, player->m_Level->m_Value, strength);
            AtomicParts_t parts;
            Player_t::AddExperience(player, npc->m_ID, std::string(), experience, 0, parts);
        }
    }

    if (!CauserPackets.empty() && Causer)
        SendToAudience(Causer, CauserPackets.data(), CauserPackets.size(), TerrainRef);

    if (!DirectHit && Subject && (DamageFlags & DamageResolution::DAMAGE_FLAG_STATUS_PACKET))
    {
        SharedPointer<NetworkPacketDamage> packet = MakeShared(new NetworkPacketDamage(SharedPointer<Player_t>(), 1));
        {
            LOCK lock(*Subject->GetDefaultMutex());
            NetworkPacketDamage::Element_t& e = packet->m_Element;
            e.TargetID = Subject->GetID();
            e.SecondSourceID = Subject->GetID();
            e.SourceID = Causer ? Causer->GetID() : ~0ull;
            e.SourceDetail = SourceID;
            bool const npc = Subject->GetType() == ECharacterType_NPC;
            if (npc)
            {
                e.Health = Subject->GetHealthRelative();
                e.StatB = static_cast<NPC_t&>(*Subject).m_DamagePacketValue;
            }
            else if (Subject->GetType() == ECharacterType_Player)
            {
                Player_t::Stats_t const& stats = *static_cast<Player_t&>(*Subject).m_Stats;
                e.Health = stats.m_Health;
                e.StatB = stats.m_Mana;
                e.StatC = static_cast<uint16_t>(stats.m_Hunger);
                e.StatD = static_cast<uint16_t>(stats.m_Breath);
            }
            e.Amount = 0;
            uint32_t flags = DamageFlags | DamageResolution::PACKET_FLAG_DIRECT;
            if (npc)
                flags |= DamageResolution::PACKET_FLAG_TARGET_NPC | DamageResolution::PACKET_FLAG_SUBJECT_NPC;
            if (Causer && Causer->GetType() == ECharacterType_NPC)
                flags |= DamageResolution::PACKET_FLAG_CAUSER_NPC;
            e.KindWord = flags;
            e.Extra = DamageIndex;
            e.DamageSequence = Subject->m_DamagePacketCounter++;
        }
        packet->Write();
        if (TerrainRef)
        {
            SharedPointer<NetworkPacket> const generic = packet;
            SendToAudience(Subject, &generic, 1, TerrainRef);
        }
    }

    // Players killed by this resolution: their fights with other players are looked at again.
    for (auto const& [id, player] : PlayersToRefresh)
        Player_t::UpdateCombatWithOtherPlayers(player);
}
