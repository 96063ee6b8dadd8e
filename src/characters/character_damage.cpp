// Damage resolution: the key grammar, the formulas, the immunity notice, the credit predicates
// and the least player and NPC services the resolution calls.
#include "characters/character_damage.h"

#include <algorithm>
#include <cmath>

#include "characters/player.h"
#include "common/saturating.h"
#include "content/buffmanager.h"
#include "network/network.h"
#include "network/networkpackets_catalogue.h"
#include "quests/quest.h"
#include "terrain/specialterrains.h"
#include "terrain/terrain.h"

namespace
{
char const* HitResult(bool critical)
{
    return critical ? "CriticalHit" : "NormalHit";
}
} // namespace

void BuildCriticalChanceKeys(DamageKeySource_t const& source, std::vector<std::string>& keys)
{
    std::string const i = std::to_string(source.DamageIndex);
    if (source.SourceKind == DamageResolution::ESourceKind_Ability && source.AbilityDef)
    {
        std::string const& n = source.AbilityDef->m_Name;
        keys.push_back("Ability:" + n + ":CriticalHitChance");
        keys.push_back("Ability:" + n + ":Damage[" + i + "]:CriticalHitChance");
        if (source.CauserIsPlayer)
            keys.push_back("WeaponType:" + source.WeaponType + ":Abilities:CriticalHitChance");
    }
    if (source.SourceKind == DamageResolution::ESourceKind_BuffAbility && source.BuffDef)
    {
        std::string const& b = source.BuffDef->m_Name;
        keys.push_back("Buff:" + b + ":Ability:CriticalHitChance");
        keys.push_back("Buff:" + b + ":Ability:Damage[" + i + "]:CriticalHitChance");
    }
    keys.push_back("DamageOut.Type:" + source.DamageType + ":CriticalHitChance");
    keys.push_back("DamageOut:CriticalHitChance");
}

void BuildOutgoingAndThreatKeys(DamageKeySource_t const& source, bool critical, double baseAmount,
                                std::vector<std::string>& outgoing, std::vector<std::string>& threat)
{
    std::string const i = std::to_string(source.DamageIndex);
    std::string const r = HitResult(critical);
    std::string const& y = source.DamageType;
    // Each row: the outgoing pair, then the threat pair with the "Threat:" prefix.
    auto row = [&](std::string const& a, std::string const& b) {
        outgoing.push_back(a);
        outgoing.push_back(b);
        threat.push_back("Threat:" + a);
        threat.push_back("Threat:" + b);
    };
    if (source.SourceKind == DamageResolution::ESourceKind_Ability && source.AbilityDef)
    {
        std::string const& n = source.AbilityDef->m_Name;
        row("Ability:" + n + ":Hit", "Ability:" + n + ":Damage[" + i + "]:Hit");
        row("Ability:" + n + ":" + r, "Ability:" + n + ":Damage[" + i + "]:" + r);
        if (source.CauserIsPlayer)
        {
            std::string const w = "WeaponType:" + source.WeaponType + ":Abilities:";
            row(w + "Hit", w + "DamageType:" + y + ":Hit");
            row(w + r, w + "DamageType:" + y + ":" + r);
        }
    }
    if (source.SourceKind == DamageResolution::ESourceKind_BuffAbility && source.BuffDef)
    {
        std::string const b = "Buff:" + source.BuffDef->m_Name + ":Ability:";
        row(b + "Hit", b + "Damage[" + i + "]:Hit");
        row(b + r, b + "Damage[" + i + "]:" + r);
    }
    if (source.SourceKind == DamageResolution::ESourceKind_Buff && source.BuffDef)
    {
        outgoing.push_back("Buff:" + source.BuffDef->m_Name + ":Hit");
        threat.push_back("Threat:Buff:" + source.BuffDef->m_Name + ":Hit");
    }
    outgoing.push_back("DamageOut.Type:" + y + ":Hit");
    threat.push_back("Threat:DamageOut.Type:" + y + ":Hit");
    outgoing.push_back("DamageOut.Type:" + y + ":" + r);
    threat.push_back("Threat:DamageOut.Type:" + y + ":" + r);
    bool const healing = baseAmount < 0;
    outgoing.push_back(healing ? "HealingOut:Hit" : "DamageOut:Hit");
    if (baseAmount > 0)
        threat.push_back("Threat:Hit");
    outgoing.push_back((healing ? "HealingOut:" : "DamageOut:") + r);
    if (baseAmount > 0)
        threat.push_back("Threat:" + r);
}

void AddIncomingDamageKeys(double amount, unsigned long abilityID, unsigned long abilityBuffID,
                           unsigned long damageBuffID, AbilityDamage_DamageDesc_t const& description, bool critical,
                           uint16_t damageIndex, std::vector<std::string>& keys)
{
    if (description.m_Deferred)
        return;
    SharedPointer<Ability const> const ability = abilityID ? AbilityLoader::GetAbility(abilityID) : SharedPointer<Ability const>();
    SharedPointer<Buff const> const abilityBuff = abilityBuffID ? Buff::GetBuff(abilityBuffID) : SharedPointer<Buff const>();
    SharedPointer<Buff const> const damageBuff = damageBuffID ? Buff::GetBuff(damageBuffID) : SharedPointer<Buff const>();
    std::string const i = std::to_string(damageIndex);
    std::string const r = HitResult(critical);
    std::string const& t = description.m_DamageType;
    auto add = [&](std::string const& p) {
        keys.push_back(p + ".Type:" + t + ":Hit");
        keys.push_back(p + ":Hit");
        keys.push_back(p + ".Type:" + t + ":" + r);
        keys.push_back(p + ":" + r);
        if (ability)
        {
            std::string const& n = ability->m_Name;
            keys.push_back(p + ".Ability:Hit");
            keys.push_back(p + ".Ability:" + n + ":Hit");
            keys.push_back(p + ".Ability:" + n + ":Damage[" + i + "]:Hit");
            keys.push_back(p + ".Ability:" + r);
            keys.push_back(p + ".Ability:" + n + ":" + r);
            keys.push_back(p + ".Ability:" + n + ":Damage[" + i + "]:" + r);
        }
        if (abilityBuff)
        {
            std::string const& b = abilityBuff->m_Name;
            keys.push_back(p + ".Buff:Ability:Hit");
            keys.push_back(p + ".Buff:" + b + ":Ability:Hit");
            keys.push_back(p + ".Buff:" + b + ":Ability:Damage[" + i + "]:Hit");
            keys.push_back(p + ".Buff:Ability:" + r);
            keys.push_back(p + ".Buff:" + b + ":Ability:" + r);
            keys.push_back(p + ".Buff:" + b + ":Ability:Damage[" + i + "]:" + r);
        }
        if (damageBuff)
        {
            keys.push_back(p + ".Buff:Hit");
            keys.push_back(p + ".Buff:" + damageBuff->m_Name + ":Hit");
        }
    };
    if (amount <= 0)
        add("HealingIn");
    if (amount >= 0)
        add("DamageIn");
}

double GetLevelDifferenceFactor(int32_t d)
{
    if (d == 0)
        return 1.0;
    if (d >= -3 && d <= 3)
        return std::pow(0.9, d);
    if (d > 3)
        return 0.729 * std::pow(0.75, d - 3);
    return 1.371742112482853 * std::pow(0.75, d + 3);
}

uint64_t GetKillExperience(uint8_t npcLevel, uint8_t playerLevel, NPC_t::EStrength strength)
{
    int const l = std::clamp<int>(npcLevel, 1, 255);
    double const base = 250.0 * std::pow(1.05, l - 1);
    int const d = l - static_cast<int>(playerLevel);
    double amount;
    if (d < -9)
        amount = 0.0;
    else if (d < 0)
        amount = base * std::pow(1.2, d);
    else if (d == 0)
        amount = base;
    else
        amount = base * std::pow(1.05, std::min(d, 10));
    switch (strength)
    {
    case NPC_t::EStrength_Elite: amount *= 2.0; break;
    case NPC_t::EStrength_Boss: amount *= 4.0; break;
    case NPC_t::EStrength_Weak: amount *= 0.5; break;
    default: break;
    }
    return SaturatingCast<uint64_t>(amount);
}

uint64_t GetEquipmentWearLoss(double amount, double maxHealth, double u)
{
    double const f = std::min(amount / maxHealth, 1.0) * 10.0;
    if (!(f > 0))
        return 0;
    uint64_t const n = SaturatingCast<uint64_t>(f);
    double const fraction = std::fmod(f, 1.0);
    return u <= fraction ? n + 1 : n;
}

SharedPointer<NetworkPacketDamage> BuildImmuneDamagePacket(SharedPointer<CharacterBase> const& causer,
                                                           SharedPointer<CharacterBase> const& target)
{
    SharedPointer<Player_t> const player = causer.DynamicCast<Player_t>();
    if (!player || !target)
        return SharedPointer<NetworkPacketDamage>();
    SharedPointer<NetworkPacketDamage> packet = MakeShared(new NetworkPacketDamage(player, 1));
    NetworkPacketDamage::Element_t& e = packet->m_Element;
    e.TargetID = target->GetEntityID();
    e.SourceID = 0;
    e.SourceDetail = 0;
    e.Health = -1.0;
    e.Amount = 0;
    e.StatB = 0;
    switch (target->GetType())
    {
    case ECharacterType_Player: e.KindWord = 0x4006; break;
    case ECharacterType_NPC: e.KindWord = 0x4046; break;
    default: e.KindWord = 0x4086; break;
    }
    e.DamageSequence = target->m_DamagePacketCounter++;
    packet->Write();
    return packet;
}

void SendImmuneDamagePacket(SharedPointer<CharacterBase> const& causer, SharedPointer<CharacterBase> const& target)
{
    if (SharedPointer<NetworkPacketDamage> packet = BuildImmuneDamagePacket(causer, target))
        NetworkClass::SendPacket(packet, ENetworkPriority_2);
}

QuestCredit_t MakeSpeciesKillCredit(SharedPointer<bool> const& credited, SharedPointer<NPC_t> const& npc)
{
    return [credited, npc](std::vector<uint8_t>& progress, uint64_t, Quest const&, QuestObjective const& objective) {
        if (*credited)
            return false;
        if (!objective.SpeciesKilled(progress, *npc))
            return false;
        *credited = true;
        return true;
    };
}

QuestCredit_t MakeNpcKillCredit(uint64_t reference, uint16_t objectiveIndex, SharedPointer<NPC_t> const& npc,
                                SharedPointer<Player_t> const& player, bool confrontOnly)
{
    return [reference, objectiveIndex, npc, player, confrontOnly](std::vector<uint8_t>& progress, uint64_t questID,
                                                                  Quest const& quest, QuestObjective const& objective) {
        if (questID != reference || objective.m_Index != objectiveIndex)
            return false;
        if (!confrontOnly && objective.NpcKilled(progress, *npc))
            return true;
        if (!objective.NpcConfronted(progress, *player, *npc, questID))
            return false;
        std::vector<bool> const finished = Quest::GetObjectivesFinished(quest, progress);
        bool accepted = false;
        auto const& quests = player->m_QuestData->m_AcceptedQuests;
        for (auto const& [id, data] : quests)
            if (id.m_QuestID == questID)
                accepted = data.m_State == 1;
        objective.ApplyNpcChange(progress, finished, accepted, *player, *npc);
        return true;
    };
}

// ---- least services of players and NPCs --------------------------------------------------------

bool Player_t::AddQuestProgress(SharedPointer<Player_t> const& player,
                                std::function<bool(std::vector<uint8_t>&, uint64_t, Quest const&, QuestObjective const&)> const& credit,
                                AtomicParts_t&)
{
    bool advanced = false;
    for (auto& [id, accepted] : player->m_QuestData->m_AcceptedQuests)
    {
        SharedPointer<Quest const> const quest = Quest::Get(id.m_QuestID);
        if (!quest)
            continue;
        std::vector<bool> const finished = Quest::GetObjectivesFinished(*quest, accepted.m_Progress);
        for (SharedPointer<QuestObjective const> const& objective : quest->m_Objectives)
            if (objective && objective->IsActive(finished) && credit(accepted.m_Progress, id.m_QuestID, *quest, *objective))
                advanced = true;
    }
    return advanced;
}

void Player_t::AddExperience(SharedPointer<Player_t> const& player, uint64_t, std::string const&, uint64_t amount, uint8_t,
                             AtomicParts_t&)
{
    uint64_t const sum = uint64_t(player->m_Level->m_Experience) + amount;
    player->m_Level->m_Experience = static_cast<uint32_t>(std::min<uint64_t>(sum, UINT32_MAX));
}

double Player_t::ModifyValueTalent(SharedPointer<Player_t> const&, SharedPointer<Entity> const&, SharedPointer<Entity> const&,
                                   std::vector<std::string> const&, double value, TIME, uint64_t, XOrShift_RNG_64&,
                                   std::vector<ModifyValueTalentBuffDesc_t>&, DeferredActions_t&, LockedEntities_t&)
{
    return value;
}

SharedPointer<TerrainInstance> NPC_t::GetCachedInstance()
{
    if (!m_CachedInstance && m_InstanceID != ~0ull)
        m_CachedInstance = TerrainInstance::Get(m_InstanceID);
    return m_CachedInstance;
}

double NPC_t::GetBaseMaxHealth(uint8_t level)
{
    int const l = level;
    double const k = l <= 10 ? (l + 9) * 0.05 : 1.0;
    return std::floor(500.0 * std::pow(1.1, l - 1) * k);
}

double NPC_t::GetMaxHealth(SharedPointer<NPC_t> const& npc, SharedPointer<CharacterBase> const& causer, TIME time)
{
    double strength = 1.0;
    switch (npc->GetStrength())
    {
    case EStrength_Elite: strength = 4.0; break;
    case EStrength_Boss: strength = 24.0; break;
    case EStrength_Weak: strength = 0.5; break;
    default: break;
    }
    double const h = GetBaseMaxHealth(npc->GetLevelAsTarget(causer.Get())) * npc->m_HealthMultiplier * strength *
                     npc->GetNpcHealthScalingByNumPlayersAttacking();
    return Entity::ModifyValueBuffIncludeLimited(npc, causer, "Health", h, time);
}

void SendAbilityDamageAnimation::operator()()
{
    if (!Packet || !Damage)
        return;
    LockedEntities_t& locked = LockedEntities_t::None();
    DeferredActions_t deferred;
    Packet->m_Element.Value = static_cast<float>(Damage->GetRadius(Context, deferred, locked));
    Packet->Write();
    if (TerrainRef)
    {
        SharedPointer<NetworkPacket> const packet = Packet;
        TerrainRef->SendPacketsToNearbyPlayers(static_cast<VECTOR3<double, double, double>>(Position), InstanceID, &packet,
                                               1, ENetworkPriority_0, {});
    }
    for (std::function<void()>& f : deferred)
        if (f)
            f();
}

void CharacterBase::ApplyDamageNoLock_t::Run()
{
    DeferredActions_t functions;
    functions.swap(Functions);
    for (std::function<void()>& f : functions)
        if (f)
            f();
}
