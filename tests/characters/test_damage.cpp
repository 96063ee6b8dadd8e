// Damage resolution: the formula tables, the modifier key grammar, the damage packet and the
// immunity notices, and whole resolutions on players and NPCs.
#include <cmath>
#include <limits>

#include "character_fixture.h"
#include "characters/character_damage.h"
#include "content/items.h"
#include "content/species.h"
#include "characters/vehicles.h"
#include "server/system.h"
#include "terrain/specialterrains.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <thread>
#include "quests/quest.h"
#include "terrain/flat_terrain.h"

using namespace CharacterTest;

namespace
{
using Keys = std::vector<std::string>;

// One element of a type-24 packet as it goes out.
struct DamageElement_t
{
    uint64_t Target, Causer, Source;
    double Health;
    int64_t Amount;
    uint32_t Further;
    uint16_t Food, Breath;
    uint32_t Flags;
    uint64_t Sequence, Subject;
    uint16_t Index;
};

DamageElement_t ReadDamage(std::vector<uint8_t> const& p)
{
    DamageElement_t e{};
    e.Target = LoadBig64(p, 0);
    e.Causer = LoadBig64(p, 8);
    e.Source = LoadBig64(p, 16);
    uint64_t h = LoadBig64(p, 24);
    std::memcpy(&e.Health, &h, 8);
    e.Amount = static_cast<int64_t>(LoadBig64(p, 32));
    e.Further = LoadBig32(p, 40);
    e.Food = static_cast<uint16_t>(p[44] << 8 | p[45]);
    e.Breath = static_cast<uint16_t>(p[46] << 8 | p[47]);
    e.Flags = LoadBig32(p, 48);
    e.Sequence = LoadBig64(p, 52);
    e.Subject = LoadBig64(p, 60);
    e.Index = static_cast<uint16_t>(p[68] << 8 | p[69]);
    return e;
}

std::vector<DamageElement_t> DamagePackets(TestPlayer& p)
{
    std::vector<DamageElement_t> out;
    for (Sent_t const& s : p.TakeSent())
        if (s.Type == 24)
            out.push_back(ReadDamage(s.Payload));
    return out;
}

class DamageTest : public CharacterTestBase
{
protected:
    void TearDown() override
    {
        Quest::ClearRegistry();
        TerrainEffectType::ClearRegistry();
        CharacterTestBase::TearDown();
    }

    static AbilityDamage_DamageDesc_t Desc(SharedPointer<CharacterBase> const& target, double amount,
                                           uint32_t scaling = AbilityDamage_DamageDesc_t::EDamageScaling_None)
    {
        AbilityDamage_DamageDesc_t d;
        d.m_Target = target;
        d.m_DamageType = "Fire";
        d.m_Amount = amount;
        d.m_Scaling = scaling;
        return d;
    }

    // One resolution as the entry points run it: every involved default mutex under one MULTILOCK.
    static void Hit(std::vector<AbilityDamage_DamageDesc_t> const& descriptions, SharedPointer<CharacterBase> const& causer,
                    std::vector<SharedPointer<CharacterBase>> const& others = {}, unsigned short flags = 0,
                    unsigned long source = 0, SharedPointer<Terrain> const& terrain = SharedPointer<Terrain>(),
                    unsigned long instance = ~0ul, bool alsoDead = false)
    {
        std::vector<SharedPointer<CharacterBase>> locked = others;
        if (causer)
            locked.push_back(causer);
        for (AbilityDamage_DamageDesc_t const& d : descriptions)
            locked.push_back(d.m_Target);
        std::set<MutexBase*> mutexes;
        std::map<uint64_t, SharedPointer<Player_t>> players;
        for (SharedPointer<CharacterBase> const& c : locked)
        {
            mutexes.insert(c->GetDefaultMutex());
            if (SharedPointer<Player_t> p = c.DynamicCast<Player_t>())
                players[p->GetID()] = p;
        }
        MULTILOCK lock(std::vector<MutexBase*>(mutexes.begin(), mutexes.end()));
        CharacterBase::ApplyDamage(descriptions, locked, locked, players, causer, SharedPointer<CharacterBase>(), &lock,
                                   source, flags, terrain, TIME(0), SharedPointer<Buff const>(), 0,
                                   SharedPointer<Buff const>(), 0, 1, instance, 0, SharedPointer<CharacterBase>(), nullptr,
                                   alsoDead);
    }
};

TEST_F(DamageTest, LevelDifferenceFactorTable)
{
    EXPECT_DOUBLE_EQ(GetLevelDifferenceFactor(0), 1.0);
    EXPECT_DOUBLE_EQ(GetLevelDifferenceFactor(1), 0.9);
    EXPECT_DOUBLE_EQ(GetLevelDifferenceFactor(3), 0.729);
    EXPECT_DOUBLE_EQ(GetLevelDifferenceFactor(4), 0.54675);
    EXPECT_DOUBLE_EQ(GetLevelDifferenceFactor(-3), 1.371742112482853);
    EXPECT_DOUBLE_EQ(GetLevelDifferenceFactor(-4), 1.371742112482853 / 0.75);
    // Falls with growing d and has no step at the band edges.
    for (int d = -20; d < 20; ++d)
        EXPECT_GT(GetLevelDifferenceFactor(d), GetLevelDifferenceFactor(d + 1)) << d;
}

TEST_F(DamageTest, KillExperienceTable)
{
    struct Row
    {
        int npc, player;
        NPC_t::EStrength strength;
        uint64_t expected;
    };
    double const base10 = 250.0 * std::pow(1.05, 9);
    Row const rows[] = {
        {10, 10, NPC_t::EStrength_Normal, 387},
        {10, 10, NPC_t::EStrength_Elite, 775},
        {10, 10, NPC_t::EStrength_Boss, 1551},
        {10, 10, NPC_t::EStrength_Weak, 193},
        {10, 19, NPC_t::EStrength_Normal, uint64_t(base10 * std::pow(1.2, -9))},
        {10, 20, NPC_t::EStrength_Normal, 0},  // more than nine levels below: nothing
        {10, 7, NPC_t::EStrength_Normal, uint64_t(base10 * std::pow(1.05, 3))},
        {30, 1, NPC_t::EStrength_Normal, uint64_t(250.0 * std::pow(1.05, 29) * std::pow(1.05, 10))}, // capped at +10
        {1, 1, NPC_t::EStrength_Normal, 250},
    };
    for (Row const& r : rows)
        EXPECT_EQ(GetKillExperience(uint8_t(r.npc), uint8_t(r.player), r.strength), r.expected)
            << r.npc << " vs " << r.player << " strength " << r.strength;
    // Level 0 counts as 1; level 255 stays finite.
    EXPECT_EQ(GetKillExperience(0, 1, NPC_t::EStrength_Normal), 250u);
    EXPECT_EQ(GetKillExperience(255, 255, NPC_t::EStrength_Normal), 60259007u);
}

TEST_F(DamageTest, NpcMaximumHealthTable)
{
    EXPECT_EQ(NPC_t::GetBaseMaxHealth(1), 250.0);
    EXPECT_EQ(NPC_t::GetBaseMaxHealth(5), 512.0);
    EXPECT_EQ(NPC_t::GetBaseMaxHealth(10), std::floor(500 * std::pow(1.1, 9) * 0.95));
    EXPECT_EQ(NPC_t::GetBaseMaxHealth(11), std::floor(500 * std::pow(1.1, 10)));

    // Multipliers: health multiplier and strength; the level is the NPC's level against the causer.
    SharedPointer<NPC_t> npc = MakeNPC(9100);
    npc->m_MinLevel = npc->m_MaxLevel = 5;
    struct Row
    {
        uint64_t flags;
        double multiplier, expected;
    };
    Row const rows[] = {{0, 1, 512}, {1 << 2, 1, 2048}, {2 << 2, 1, 512 * 24}, {3 << 2, 2, 512}};
    for (Row const& r : rows)
    {
        npc->m_Flags = r.flags;
        npc->m_HealthMultiplier = r.multiplier;
        EXPECT_EQ(NPC_t::GetMaxHealth(npc, SharedPointer<CharacterBase>(), TIME(0)), r.expected) << r.flags;
    }
}

TEST_F(DamageTest, EquipmentWearTable)
{
    // 25 % of maximum health: 2.5 points, rounded up when the draw is at most the fraction.
    EXPECT_EQ(GetEquipmentWearLoss(250, 1000, 0.4), 3u);
    EXPECT_EQ(GetEquipmentWearLoss(250, 1000, 0.5), 3u);
    EXPECT_EQ(GetEquipmentWearLoss(250, 1000, 0.6), 2u);
    EXPECT_EQ(GetEquipmentWearLoss(5000, 1000, 0.9), 10u); // capped at the whole health
    EXPECT_EQ(GetEquipmentWearLoss(0, 1000, 0.0), 0u);
    EXPECT_EQ(GetEquipmentWearLoss(std::nan(""), 1000, 0.0), 0u);
}

TEST_F(DamageTest, IncomingKeysOfACriticalAbilityHit)
{
    SharedPointer<Ability> ability = MakeShared(new Ability());
    ability->m_ID = 7;
    ability->m_Name = "Fireball";
    AbilityLoader::Register(ability);
    AbilityDamage_DamageDesc_t d = Desc(SharedPointer<CharacterBase>(), 10);

    Keys keys;
    AddIncomingDamageKeys(10, 7, 0, 0, d, true, 1, keys);
    Keys const expected = {
        "DamageIn.Type:Fire:Hit",
        "DamageIn:Hit",
        "DamageIn.Type:Fire:CriticalHit",
        "DamageIn:CriticalHit",
        "DamageIn.Ability:Hit",
        "DamageIn.Ability:Fireball:Hit",
        "DamageIn.Ability:Fireball:Damage[1]:Hit",
        "DamageIn.Ability:CriticalHit",
        "DamageIn.Ability:Fireball:CriticalHit",
        "DamageIn.Ability:Fireball:Damage[1]:CriticalHit",
    };
    EXPECT_EQ(keys, expected);
}

TEST_F(DamageTest, IncomingKeysForHealingZeroBuffsAndDeferred)
{
    SharedPointer<Buff> burn = MakeBuff(31);
    burn->m_Name = "Burn";
    Buff::Register(burn);
    AbilityDamage_DamageDesc_t d = Desc(SharedPointer<CharacterBase>(), -5);

    Keys heal;
    AddIncomingDamageKeys(-5, 0, 31, 0, d, false, 2, heal);
    Keys const healExpected = {
        "HealingIn.Type:Fire:Hit",
        "HealingIn:Hit",
        "HealingIn.Type:Fire:NormalHit",
        "HealingIn:NormalHit",
        "HealingIn.Buff:Ability:Hit",
        "HealingIn.Buff:Burn:Ability:Hit",
        "HealingIn.Buff:Burn:Ability:Damage[2]:Hit",
        "HealingIn.Buff:Ability:NormalHit",
        "HealingIn.Buff:Burn:Ability:NormalHit",
        "HealingIn.Buff:Burn:Ability:Damage[2]:NormalHit",
    };
    EXPECT_EQ(heal, healExpected);

    // An amount of exactly 0: both sets, healing first; a damage buff adds its two keys.
    Keys zero;
    AddIncomingDamageKeys(0, 0, 0, 31, d, false, 0, zero);
    Keys const zeroExpected = {
        "HealingIn.Type:Fire:Hit", "HealingIn:Hit", "HealingIn.Type:Fire:NormalHit", "HealingIn:NormalHit",
        "HealingIn.Buff:Hit",      "HealingIn.Buff:Burn:Hit",
        "DamageIn.Type:Fire:Hit",  "DamageIn:Hit",  "DamageIn.Type:Fire:NormalHit",  "DamageIn:NormalHit",
        "DamageIn.Buff:Hit",       "DamageIn.Buff:Burn:Hit",
    };
    EXPECT_EQ(zero, zeroExpected);

    // Unknown identifiers add nothing; a deferred description builds no keys at all.
    Keys unknown;
    AddIncomingDamageKeys(3, 999, 998, 997, d, false, 0, unknown);
    EXPECT_EQ(unknown.size(), 4u);
    d.m_Deferred = true;
    Keys deferred;
    AddIncomingDamageKeys(3, 0, 31, 0, d, true, 0, deferred);
    EXPECT_TRUE(deferred.empty());
}

TEST_F(DamageTest, OutgoingThreatAndCriticalChanceKeys)
{
    Ability fireball;
    fireball.m_Name = "Fireball";
    DamageKeySource_t source;
    source.SourceKind = DamageResolution::ESourceKind_Ability;
    source.AbilityDef = &fireball;
    source.CauserIsPlayer = true;
    source.WeaponType = "Staff";
    source.DamageType = "Fire";
    source.DamageIndex = 0;

    Keys out, threat;
    BuildOutgoingAndThreatKeys(source, true, 10, out, threat);
    Keys const outExpected = {
        "Ability:Fireball:Hit",
        "Ability:Fireball:Damage[0]:Hit",
        "Ability:Fireball:CriticalHit",
        "Ability:Fireball:Damage[0]:CriticalHit",
        "WeaponType:Staff:Abilities:Hit",
        "WeaponType:Staff:Abilities:DamageType:Fire:Hit",
        "WeaponType:Staff:Abilities:CriticalHit",
        "WeaponType:Staff:Abilities:DamageType:Fire:CriticalHit",
        "DamageOut.Type:Fire:Hit",
        "DamageOut.Type:Fire:CriticalHit",
        "DamageOut:Hit",
        "DamageOut:CriticalHit",
    };
    EXPECT_EQ(out, outExpected);
    Keys threatExpected;
    for (std::string const& k : outExpected)
        threatExpected.push_back("Threat:" + k);
    threatExpected[10] = "Threat:Hit";
    threatExpected[11] = "Threat:CriticalHit";
    EXPECT_EQ(threat, threatExpected);

    // Healing switches only the last two outgoing keys and earns no general threat keys; an
    // amount of 0 counts as damage but earns no "Threat:Hit" either.
    for (double amount : {-10.0, 0.0})
    {
        Keys o, t;
        BuildOutgoingAndThreatKeys(source, false, amount, o, t);
        ASSERT_EQ(o.size(), 12u);
        EXPECT_EQ(o[9], "DamageOut.Type:Fire:NormalHit");
        EXPECT_EQ(o[10], amount < 0 ? "HealingOut:Hit" : "DamageOut:Hit");
        EXPECT_EQ(o[11], amount < 0 ? "HealingOut:NormalHit" : "DamageOut:NormalHit");
        EXPECT_EQ(t.size(), 10u);
    }

    Keys chance;
    BuildCriticalChanceKeys(source, chance);
    EXPECT_EQ(chance, (Keys{"Ability:Fireball:CriticalHitChance", "Ability:Fireball:Damage[0]:CriticalHitChance",
                            "WeaponType:Staff:Abilities:CriticalHitChance", "DamageOut.Type:Fire:CriticalHitChance",
                            "DamageOut:CriticalHitChance"}));

    // Buff damage (kind 5) and buff-ability damage (kind 10).
    DefaultBuff burn;
    burn.m_Name = "Burn";
    DamageKeySource_t buffSource;
    buffSource.SourceKind = DamageResolution::ESourceKind_Buff;
    buffSource.BuffDef = &burn;
    buffSource.DamageType = "Fire";
    Keys bo, bt;
    BuildOutgoingAndThreatKeys(buffSource, false, 1, bo, bt);
    EXPECT_EQ(bo, (Keys{"Buff:Burn:Hit", "DamageOut.Type:Fire:Hit", "DamageOut.Type:Fire:NormalHit", "DamageOut:Hit",
                        "DamageOut:NormalHit"}));
    buffSource.SourceKind = DamageResolution::ESourceKind_BuffAbility;
    Keys bc;
    BuildCriticalChanceKeys(buffSource, bc);
    EXPECT_EQ(bc, (Keys{"Buff:Burn:Ability:CriticalHitChance", "Buff:Burn:Ability:Damage[0]:CriticalHitChance",
                        "DamageOut.Type:Fire:CriticalHitChance", "DamageOut:CriticalHitChance"}));
}

TEST_F(DamageTest, ImmunityNoticesGoToPlayerCausersOnly)
{
    TestPlayer causer = MakePlayer(9200);
    TestPlayer other = MakePlayer(9201);
    SharedPointer<NPC_t> npc = MakeNPC(9202);
    struct Row
    {
        SharedPointer<CharacterBase> target;
        uint32_t flags;
    };
    SharedPointer<Vehicle> const vehicle = MakeShared(new Vehicle(9203, SharedPointer<VehicleType const>()));
    for (Row const& r : {Row{other.Player, 0x4006}, Row{npc, 0x4046}, Row{vehicle, 0x4086}})
    {
        uint64_t const sequence = r.target->m_DamagePacketCounter;
        SendImmuneDamagePacket(causer.Player, r.target);
        std::vector<DamageElement_t> sent = DamagePackets(causer);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].Target, r.target->GetEntityID());
        EXPECT_EQ(sent[0].Causer, 0u);
        EXPECT_EQ(sent[0].Source, 0u);
        EXPECT_EQ(sent[0].Health, -1.0);
        EXPECT_EQ(sent[0].Amount, 0);
        EXPECT_EQ(sent[0].Further, 0u);
        EXPECT_EQ(sent[0].Flags, r.flags);
        EXPECT_EQ(sent[0].Sequence, sequence);
        EXPECT_EQ(r.target->m_DamagePacketCounter, sequence + 1);
    }
    // An NPC causer hears nothing.
    EXPECT_FALSE(BuildImmuneDamagePacket(npc, other.Player));
}

// A kill objective of any NPC of one species: one progress byte counts the kills.
class SpeciesObjective : public QuestObjective
{
public:
    explicit SpeciesObjective(uint64_t species) : m_Species(species) {}
    bool SpeciesKilled(std::vector<uint8_t>& progress, NPC_t const& npc) const override
    {
        if (npc.m_SpeciesID != m_Species)
            return false;
        progress.resize(1);
        ++progress[0];
        return true;
    }
    uint64_t m_Species;
};

void AcceptQuest(SharedPointer<Player_t> const& player, uint64_t questID, uint64_t species)
{
    SharedPointer<Quest> quest = MakeShared(new Quest());
    quest->m_ID = questID;
    quest->m_Objectives.push_back(MakeShared<QuestObjective const>(new SpeciesObjective(species)));
    Quest::Register(quest);
    QuestID_t id;
    id.m_QuestID = questID;
    player->m_QuestData->m_AcceptedQuests[id];
}

uint8_t Progress(SharedPointer<Player_t> const& player, uint64_t questID)
{
    QuestID_t id;
    id.m_QuestID = questID;
    auto const& progress = player->m_QuestData->m_AcceptedQuests[id].m_Progress;
    return progress.empty() ? 0 : progress[0];
}

// An NPC of level 1 with 1,000 maximum health that a viewer player sees.
SharedPointer<NPC_t> MakeTarget(unsigned long id, TestPlayer& viewer)
{
    SharedPointer<NPC_t> npc = MakeNPC(id);
    npc->m_MinLevel = npc->m_MaxLevel = 1;
    npc->m_HealthMultiplier = 4;
    npc->m_Viewers.push_back(viewer.Player);
    return npc;
}

TEST_F(DamageTest, HitsOnAnNpcChangeHealthAndThreatAndSendPacket24)
{
    SharedPointer<Terrain> terrain = MakeShared<Terrain>(new FlatTerrain());
    TestPlayer causer = MakePlayer(9300), viewer = MakePlayer(9301);
    SharedPointer<NPC_t> npc = MakeTarget(9302, viewer);
    npc->m_DamagePacketValue = 77;

    Hit({Desc(npc, 100)}, causer.Player, {}, 9, 0, terrain);
    EXPECT_DOUBLE_EQ(npc->m_HealthRelative, 0.9);
    EXPECT_EQ(npc->GetThreat(causer.Player.Get()), 100u); // level 1: threat equals the amount
    std::vector<DamageElement_t> sent = DamagePackets(viewer);
    ASSERT_EQ(sent.size(), 1u);
    DamageElement_t const& e = sent[0];
    EXPECT_EQ(e.Target, 9302u);
    EXPECT_EQ(e.Causer, 9300u);
    EXPECT_EQ(e.Source, 0u);
    EXPECT_DOUBLE_EQ(e.Health, 0.9);
    EXPECT_EQ(e.Amount, 100);
    EXPECT_EQ(e.Further, 77u);
    EXPECT_EQ(e.Flags, 9u | 0x10000 | 0x40 | 1u << 24);
    EXPECT_EQ(e.Sequence, 0u);
    EXPECT_EQ(e.Subject, ~0ull);
    EXPECT_EQ(e.Index, 1u);

    // A certain critical hit doubles the amount and marks the packet; the sequence counts on.
    AbilityDamage_DamageDesc_t critical = Desc(npc, 100);
    critical.m_CriticalChance = 1.0;
    critical.m_DirectTarget = true;
    Hit({critical}, causer.Player, {}, 9, 0, terrain);
    EXPECT_DOUBLE_EQ(npc->m_HealthRelative, 0.7);
    EXPECT_EQ(npc->GetThreat(causer.Player.Get()), 300u);
    sent = DamagePackets(viewer);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Amount, 200);
    EXPECT_EQ(sent[0].Flags, 9u | 0x10000 | 0x400 | 0x800 | 0x40 | 1u << 24);
    EXPECT_EQ(sent[0].Sequence, 1u);

    // A deferred hit still makes its packet, without the non-deferred bit, and changes nothing.
    AbilityDamage_DamageDesc_t deferred = Desc(npc, 0);
    deferred.m_Deferred = true;
    deferred.m_CriticalChance = 1.0;
    Hit({deferred}, causer.Player, {}, 9, 0, terrain);
    sent = DamagePackets(viewer);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Flags, 9u | 0x40 | 1u << 24);
    EXPECT_DOUBLE_EQ(npc->m_HealthRelative, 0.7);
}

TEST_F(DamageTest, PlayerHealthHealingFloorsAndDeath)
{
    SharedPointer<Terrain> terrain = MakeShared<Terrain>(new FlatTerrain());
    TestPlayer healer = MakePlayer(9400), target = MakePlayer(9401);
    Player_t::Stats_t& stats = *target.Player->m_Stats;
    stats.m_Health = 500;
    stats.m_Mana = 70;
    stats.m_Hunger = 0x12345;
    stats.m_Breath = 9;

    Hit({Desc(target.Player, -300)}, healer.Player, {}, 0, 0, terrain);
    EXPECT_EQ(stats.m_Health, 800u);
    std::vector<DamageElement_t> sent = DamagePackets(target);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Health, 800.0);
    EXPECT_EQ(sent[0].Amount, -300);
    EXPECT_EQ(sent[0].Further, 70u);
    EXPECT_EQ(sent[0].Food, 0x2345u); // the low 16 bits
    EXPECT_EQ(sent[0].Breath, 9u);
    EXPECT_EQ(sent[0].Flags, 0x10000u | 1u << 24);
    EXPECT_TRUE(healer.Player->m_InCombatWith.empty()); // healing a player in no fight starts none

    // Healing stops at the maximum; a hit below 1 truncates to nothing.
    Hit({Desc(target.Player, -5000)}, healer.Player);
    EXPECT_EQ(stats.m_Health, 1000u);
    stats.m_Health = 1;
    Hit({Desc(target.Player, 0.9)}, SharedPointer<CharacterBase>());
    EXPECT_EQ(stats.m_Health, 1u);

    // An immortal player keeps 1 health even against an infinite amount; a mortal one dies and
    // loses the buffs that do not persist through death.
    SharedPointer<Buff> immortal = MakeBuff(41, Buff::EBuffType_Default);
    immortal->m_Modifiers["Immortality"] = {0, 1.0f};
    SharedPointer<Buff> keep = MakeBuff(42, Buff::EBuffType_Default);
    keep->m_PersistsThroughDeath = true;
    stats.m_Health = 600;
    SharedPointer<CharacterBuff> shield =
        Buff::CreateBuff(target.Player, SharedPointer<Entity>(), immortal, TIME(0), 0, 1, 0, NO_QUEST_ID, 1);
    Entity::AddBuff(target.Player, SharedPointer<Entity>(), shield);
    Entity::AddBuff(target.Player, SharedPointer<Entity>(),
                    Buff::CreateBuff(target.Player, SharedPointer<Entity>(), keep, TIME(0), 0, 1, 0, NO_QUEST_ID, 1));
    double const inf = std::numeric_limits<double>::infinity();
    Hit({Desc(target.Player, inf)}, SharedPointer<CharacterBase>());
    EXPECT_EQ(stats.m_Health, 1u);
    target.Player->RemoveBuff(Entity::GetBuffCauserID(SharedPointer<Entity>(), immortal), 41);
    Hit({Desc(target.Player, inf)}, SharedPointer<CharacterBase>());
    EXPECT_EQ(stats.m_Health, 0u);
    EXPECT_TRUE(target.Player->IsDead());
    EXPECT_TRUE(target.Player->HasBuff(keep));

    // The dead are skipped by plain hits unless asked for, revived by revive descriptions only.
    Hit({Desc(target.Player, -100)}, healer.Player);
    EXPECT_EQ(stats.m_Health, 0u);
    Hit({Desc(target.Player, -100)}, healer.Player, {}, 0, 0, SharedPointer<Terrain>(), ~0ul, true);
    EXPECT_EQ(stats.m_Health, 100u);
    AbilityDamage_DamageDesc_t revive = Desc(target.Player, 0);
    revive.m_ReviveFraction = 0.3;
    Hit({revive}, healer.Player);
    EXPECT_EQ(stats.m_Health, 100u); // alive: not revived
    stats.m_Health = 0;
    Hit({revive}, healer.Player);
    EXPECT_EQ(stats.m_Health, 300u);
}

TEST_F(DamageTest, ImmortalNpcAndDoubleAmountsThatAreNotNumbers)
{
    TestPlayer viewer = MakePlayer(9500);
    SharedPointer<NPC_t> npc = MakeTarget(9501, viewer);
    SharedPointer<Buff> immortal = MakeBuff(51, Buff::EBuffType_Default);
    immortal->m_Modifiers["Immortality"] = {0, 1.0f};
    Entity::AddBuff(npc, SharedPointer<Entity>(),
                    Buff::CreateBuff(npc, SharedPointer<Entity>(), immortal, TIME(0), 0, 1, 0, NO_QUEST_ID, 1));
    Hit({Desc(npc, std::numeric_limits<double>::infinity())}, SharedPointer<CharacterBase>());
    EXPECT_DOUBLE_EQ(npc->m_HealthRelative, 0.001);
    EXPECT_FALSE(npc->IsDead());

    // A NaN amount changes no health and goes out as 0; a huge one saturates in the packet.
    SharedPointer<Terrain> terrain = MakeShared<Terrain>(new FlatTerrain());
    TestPlayer target = MakePlayer(9502);
    Hit({Desc(target.Player, std::nan(""))}, SharedPointer<CharacterBase>(), {}, 0, 0, terrain);
    EXPECT_EQ(target.Player->m_Stats->m_Health, 1000u);
    std::vector<DamageElement_t> sent = DamagePackets(target);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Amount, 0);
    Hit({Desc(target.Player, -1e300)}, SharedPointer<CharacterBase>(), {}, 0, 0, terrain);
    sent = DamagePackets(target);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Amount, std::numeric_limits<int64_t>::min());
    EXPECT_EQ(target.Player->m_Stats->m_Health, 1000u);
}

TEST_F(DamageTest, KillGivesCreditExperienceAndTheLootEvent)
{
    SharedPointer<Terrain> terrain = MakeShared<Terrain>(new FlatTerrain());
    TestPlayer killer = MakePlayer(9600);
    SharedPointer<NPC_t> npc = MakeTarget(9601, killer);
    npc->m_SpeciesID = 12;
    // Two quests want the species: one kill advances only the first.
    AcceptQuest(killer.Player, 500, 12);
    AcceptQuest(killer.Player, 501, 12);

    Hit({Desc(npc, 400)}, killer.Player, {}, 9, 0, terrain);
    EXPECT_EQ(npc->m_Taggers.count(9600), 1u);
    killer.TakeSent();
    Hit({Desc(npc, std::numeric_limits<double>::infinity())}, killer.Player, {}, 9, 0, terrain);
    EXPECT_TRUE(npc->IsDead());
    EXPECT_EQ(npc->m_HealthRelative, 0.0);
    EXPECT_EQ(Progress(killer.Player, 500) + Progress(killer.Player, 501), 1);
    EXPECT_EQ(killer.Player->m_Level->m_Experience, 250u);
    EXPECT_TRUE(killer.Player->m_InCombatWith.empty()); // the after-effects ended the fight
    EXPECT_TRUE(npc->m_InCombatWith.empty());

    // The killer hears: nothing to loot (43, kind 27, the NPC), the death position, the damage
    // and the end of its fight (25).
    std::vector<uint32_t> types;
    for (Sent_t const& s : killer.TakeSent())
    {
        types.push_back(s.Type);
        if (s.Type == 43)
        {
            EXPECT_EQ(s.Payload[0], 27u);
            EXPECT_EQ(LoadBig64(s.Payload, 1), 9601u);
        }
        if (s.Type == 24)
        {
            EXPECT_EQ(ReadDamage(s.Payload).Amount, 1000); // an infinite amount is the whole maximum
        }
    }
    std::sort(types.begin(), types.end());
    EXPECT_EQ(types, (std::vector<uint32_t>{24, 25, 34, 43}));

    // A second kill of the dead NPC (asked to hit the dead) gives nothing again.
    Hit({Desc(npc, std::numeric_limits<double>::infinity())}, killer.Player, {}, 9, 0, terrain, ~0ul, true);
    EXPECT_EQ(Progress(killer.Player, 500) + Progress(killer.Player, 501), 1);
    EXPECT_EQ(killer.Player->m_Level->m_Experience, 250u);
}

TEST_F(DamageTest, APetFightsAndEarnsForItsMaster)
{
    TestPlayer master = MakePlayer(9650), viewer = MakePlayer(9651);
    SharedPointer<NPC_t> pet = MakeNPC(9652, 0);
    pet->SetMaster(master.Player);
    SharedPointer<NPC_t> npc = MakeTarget(9653, viewer);
    npc->m_SpeciesID = 13;
    AcceptQuest(master.Player, 700, 13);

    Hit({Desc(npc, 50)}, pet, {master.Player});
    EXPECT_EQ(master.Player->m_InCombatWith.count(npc.Get()), 1u);
    EXPECT_EQ(npc->m_Taggers.count(9650), 1u);
    EXPECT_EQ(npc->m_Taggers.count(9652), 0u);
    Hit({Desc(npc, std::numeric_limits<double>::infinity())}, pet, {master.Player});
    EXPECT_EQ(Progress(master.Player, 700), 1);
    EXPECT_EQ(master.Player->m_Level->m_Experience, 250u);
}

TEST_F(DamageTest, CollectorRunsTheAfterEffectsOnlyWhenTheCallerDoes)
{
    SharedPointer<Terrain> terrain = MakeShared<Terrain>(new FlatTerrain());
    TestPlayer causer = MakePlayer(9700), viewer = MakePlayer(9701);
    SharedPointer<NPC_t> npc = MakeTarget(9702, viewer);
    CharacterBase::ApplyDamageNoLock_t collector;
    {
        std::vector<MutexBase*> mutexes{causer.Player->GetDefaultMutex()};
        if (npc->GetDefaultMutex() != mutexes[0])
            mutexes.push_back(npc->GetDefaultMutex());
        MULTILOCK lock(mutexes);
        std::vector<SharedPointer<CharacterBase>> locked{causer.Player, npc};
        CharacterBase::ApplyDamage({Desc(npc, 10)}, locked, locked, {{9700, causer.Player}}, causer.Player,
                                   SharedPointer<CharacterBase>(), nullptr, 0, 9, terrain, TIME(0),
                                   SharedPointer<Buff const>(), 0, SharedPointer<Buff const>(), 0, 0, ~0ul, 0,
                                   SharedPointer<CharacterBase>(), &collector, false);
    }
    EXPECT_DOUBLE_EQ(npc->m_HealthRelative, 0.99); // the change itself is immediate
    EXPECT_TRUE(DamagePackets(viewer).empty());
    ASSERT_FALSE(collector.Functions.empty());
    collector.Run();
    EXPECT_EQ(DamagePackets(viewer).size(), 1u);
}

TEST_F(DamageTest, KillThatDefeatsAnInstanceEncounter)
{
    SharedPointer<Terrain> terrain = MakeShared<Terrain>(new FlatTerrain());
    TestPlayer fighter = MakePlayer(9800), helper = MakePlayer(9801);
    constexpr uint64_t instanceID = 7700;
    std::vector<std::string> events;
    Achievement::EventObserver = [&events](std::string const& name) {
        if (name.rfind("DefeatEncounter:", 0) == 0)
            events.push_back(name);
    };

    // A one-encounter instance whose boss and minion must both fall.
    SharedPointer<TerrainInstance> instance = MakeShared(new TerrainInstance());
    instance->m_ID = instanceID;
    instance->m_Name = "Crypt";
    instance->m_Grade = 3;
    instance->m_Size = 12;
    instance->m_Encounters.resize(1);
    auto definition = MakeShared(new TerrainInstance::Encounter_t());
    definition->m_Name = "Hall";
    instance->m_Encounters[0].m_Encounter = definition;
    for (TestPlayer* p : {&fighter, &helper})
    {
        auto inside = MakeShared(new TerrainInstance::EncounterData_t::PlayerInEncounter_t());
        inside->m_Player = p->Player;
        instance->m_Encounters[0].m_Players[p->Player.Get()] = inside;
        p->Player->m_Position->m_InstanceID = instanceID;
    }
    TerrainInstance::Add(instance);

    auto item = new ItemDefault();
    item->m_ID = 4242;
    SharedPointer<Item const> sword = SharedPointer<Item const>(MakeShared<Item>(item));
    ItemManager::Items[4242] = sword;
    auto table = new LootTable();
    table->m_Items.push_back({});
    table->m_Items.back().m_ItemID = 4242;
    Character_t::LootTables_t loot{{SharedPointer<LootTable const>(MakeShared<LootTable>(table)), {{1, 1.0}}}};

    SharedPointer<NPC_t> boss = MakeTarget(9802, fighter), minion = MakeTarget(9803, fighter);
    for (SharedPointer<NPC_t> const& npc : {boss, minion})
    {
        npc->m_InstanceID = instanceID;
        npc->m_Flags = NPC_t::FLAG_ENCOUNTER_MEMBER;
        npc->m_EncounterIndex = 0;
        npc->m_SpeciesID = 21;
        npc->m_HasEncounterLoot = true;
        npc->m_EncounterLoot = loot;
        instance->m_Encounters[0].m_NPCs[npc->m_ID] = npc;
    }
    AcceptQuest(fighter.Player, 600, 21);
    AcceptQuest(helper.Player, 601, 21);

    // The helper tags the boss with a hit; a heal of the fighter by the helper follows.
    Hit({Desc(boss, 10)}, helper.Player, {fighter.Player}, 9, 0, terrain, instanceID);
    fighter.Player->m_Stats->m_Health = 400;
    Hit({Desc(fighter.Player, -100)}, helper.Player, {boss}, 9, 0, terrain, instanceID);
    EXPECT_EQ(fighter.Player->m_Stats->m_Health, 500u);

    // The minion falls first: the encounter stands, so no credit, no loot, no experience.
    double const inf = std::numeric_limits<double>::infinity();
    Hit({Desc(minion, inf)}, fighter.Player, {helper.Player}, 9, 0, terrain, instanceID);
    EXPECT_TRUE(minion->IsDead());
    EXPECT_FALSE(instance->m_Encounters[0].m_Defeated);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(Progress(fighter.Player, 600), 0);
    EXPECT_TRUE(minion->m_PersonalLoot.empty());
    fighter.TakeSent();
    helper.TakeSent();

    // The boss, hit critically to death: the encounter falls and every tagger is credited.
    AbilityDamage_DamageDesc_t finish = Desc(boss, inf);
    finish.m_CriticalChance = 1.0;
    std::vector<MutexBase*> mutexes;
    for (SharedPointer<CharacterBase> c : {SharedPointer<CharacterBase>(fighter.Player), SharedPointer<CharacterBase>(helper.Player),
                                           SharedPointer<CharacterBase>(boss)})
        if (std::find(mutexes.begin(), mutexes.end(), c->GetDefaultMutex()) == mutexes.end())
            mutexes.push_back(c->GetDefaultMutex());
    {
        MULTILOCK lock(mutexes);
        std::vector<SharedPointer<CharacterBase>> locked{fighter.Player, helper.Player, boss};
        bool afterUnlock = false;
        CharacterBase::ApplyDamage({finish}, locked, locked, {{9800, fighter.Player}, {9801, helper.Player}},
                                   fighter.Player, SharedPointer<CharacterBase>(), &lock, 0, 9, terrain, TIME(0),
                                   SharedPointer<Buff const>(), 0, SharedPointer<Buff const>(), 0, 0, instanceID, 0,
                                   SharedPointer<CharacterBase>(), nullptr, false);
        afterUnlock = !lock.IsHeld();
        EXPECT_TRUE(afterUnlock);
    }
    EXPECT_TRUE(instance->m_Encounters[0].m_Defeated);
    EXPECT_EQ(events, (std::vector<std::string>{"DefeatEncounter:Hall", "DefeatEncounter:Hall"}));
    EXPECT_EQ(Progress(fighter.Player, 600), 1);
    EXPECT_EQ(Progress(helper.Player, 601), 1);
    // Loot for both taggers, rolled with the instance's grade; encounter kills give no experience.
    EXPECT_EQ(boss->m_PersonalLoot.size() + boss->m_GroupLoot.size(), 2u);
    EXPECT_EQ(fighter.Player->m_Level->m_Experience, 0u);
    for (TestPlayer* p : {&fighter, &helper})
    {
        int lootEvents = 0;
        for (Sent_t const& sent : p->TakeSent())
            if (sent.Type == 43 && sent.Payload[0] == 0 && LoadBig64(sent.Payload, 1) == 9802)
                ++lootEvents;
        EXPECT_EQ(lootEvents, 1) << p->Player->GetID();
    }
    EXPECT_TRUE(fighter.Player->m_InCombatWith.empty());
    EXPECT_TRUE(helper.Player->m_InCombatWith.empty());

    Achievement::EventObserver = nullptr;
    TerrainInstance::Remove(instanceID);
    for (SharedPointer<NPC_t> const& npc : {boss, minion})
        npc->m_CachedInstance = SharedPointer<TerrainInstance>();
    ItemManager::Items.erase(4242);
}

// Several causers hit shared targets on four threads while the targets' buffs change, each
// batch under one MULTILOCK; at the end health and threat add up to exactly the hits dealt.
TEST_F(DamageTest, DamageStressFourThreadsSharedTargets)
{
    constexpr int Threads = 4, Batches = 150;
    std::vector<TestPlayer> causers;
    for (int t = 0; t < Threads; ++t)
        causers.push_back(MakePlayer(9900 + t));
    TestPlayer viewer = MakePlayer(9950);
    std::vector<SharedPointer<NPC_t>> targets;
    for (int i = 0; i < 3; ++i)
    {
        targets.push_back(MakeTarget(9960 + i * 37, viewer));
        targets.back()->m_HealthMultiplier = 4000; // 1,000,000 health
    }
    SharedPointer<Buff> sting = MakeBuff(61, Buff::EBuffType_Stackable, 600000, 1000);
    sting->m_DistinctCausers = true;
    Buff::Register(sting);

    std::atomic<int> ready{0};
    auto work = [&](int t) {
        SharedPointer<CharacterBase> causer = causers[t].Player;
        ++ready;
        while (ready.load() < Threads)
            std::this_thread::yield();
        for (int b = 0; b < Batches; ++b)
        {
            std::vector<AbilityDamage_DamageDesc_t> descriptions;
            std::vector<SharedPointer<CharacterBase>> locked{causer};
            std::set<MutexBase*> mutexes{causer->GetDefaultMutex()};
            for (SharedPointer<NPC_t> const& npc : targets)
            {
                descriptions.push_back(Desc(npc, 1));
                locked.push_back(npc);
                mutexes.insert(npc->GetDefaultMutex());
            }
            {
                MULTILOCK lock(std::vector<MutexBase*>(mutexes.begin(), mutexes.end()));
                CharacterBase::ApplyDamage(descriptions, locked, locked, {{causer->GetID(), causers[t].Player}}, causer,
                                           SharedPointer<CharacterBase>(), &lock, 0, 9, SharedPointer<Terrain>(),
                                           TIME(0), sting, 1, SharedPointer<Buff const>(), 0, 0, ~0ul, 0,
                                           SharedPointer<CharacterBase>(), nullptr, false);
            }
            // A buff running out meanwhile: a stack of this causer's sting leaves one target.
            SharedPointer<NPC_t> const& npc = targets[(b + t) % targets.size()];
            LOCK lock(*npc->GetDefaultMutex());
            npc->RemoveBuffStacks(Entity::GetBuffCauserID(causer, sting), sting->m_ID, 1, TIME(0));
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back(work, t);
    for (std::thread& thread : threads)
        thread.join();

    for (SharedPointer<NPC_t> const& npc : targets)
    {
        LOCK lock(*npc->GetDefaultMutex());
        EXPECT_NEAR(npc->m_HealthRelative, 1.0 - Threads * Batches / 1e6, 1e-9);
        EXPECT_EQ(npc->m_DamagePacketCounter, uint64_t(Threads * Batches));
        for (TestPlayer& c : causers)
            EXPECT_EQ(npc->GetThreat(c.Player.Get()), uint64_t(Batches)) << npc->m_ID;
    }
}
} // namespace

namespace
{
// Buff definitions read from a data file as the server reads them.
void LoadBuffFile(std::string const& body)
{
    std::string const path = (std::filesystem::temp_directory_path() /
                              ("vs-damage-buffs-" + std::to_string(::getpid()) + ".xml")).string();
    {
        std::ofstream out(path, std::ios::trunc);
        out << "<buffs>" << body << "</buffs>";
    }
    std::string const previous = Buff::Path;
    Buff::Path = path;
    ASSERT_TRUE(Buff::Initialize());
    Buff::Path = previous;
    std::filesystem::remove(path);
}
} // namespace

TEST_F(DamageTest, BuffReactionsToHitsRunAsJobsAfterTheLocks)
{
    TickManager* manager = new TickManager(5, 0, [] {});
    System::TickManagers[0] = manager;
    SharedPointer<Terrain> terrain = MakeShared<Terrain>(new FlatTerrain());
    TestPlayer attacker = MakePlayer(9950), viewer = MakePlayer(9951), guard = MakePlayer(9953);
    SharedPointer<NPC_t> npc = MakeTarget(9952, viewer);
    npc->m_Terrain = terrain;
    attacker.Player->m_Position->m_Terrain = terrain;
    guard.Player->m_Position->m_Terrain = terrain;
    LoadBuffFile(R"X(
      <buff ID="61" Name="Thorns" Type="Default" Duration="100000">
        <damageOnHit Amount="{Input:GetDamage()} * 0.5" Target="Attacker" Type="Nature" TriggerMask="2"/>
        <damageOnHit Amount="9" Target="Attacker" Probability="0"/>
        <damageOnHeal Amount="7" Target="Attacker" Type="Holy"/>
      </buff>)X");
    SharedPointer<Buff const> thorns = Buff::GetBuff(61);
    // The buffs start now: the tick manager ends a buff whose time has run out.
    ASSERT_TRUE(thorns);
    {
        LOCK lock(*npc->GetDefaultMutex());
        Entity::AddBuff(npc, SharedPointer<Entity>(),
                        Buff::CreateBuff(npc, SharedPointer<Entity>(), thorns, GetHighPrecisionTime(), 0, 1, 0, NO_QUEST_ID, 1));
    }
    auto strike = [&](double amount, uint64_t triggerFlags, SharedPointer<CharacterBase> const& causer, bool deferred = false) {
        AbilityDamage_DamageDesc_t d = Desc(npc, amount);
        d.m_TriggerFlags = triggerFlags;
        d.m_Deferred = deferred;
        Hit({d}, causer, {}, 9, 0, terrain);
        return JobManager::GetQueuedCount(QUEUE_PRIORITY_0);
    };
    Player_t::Stats_t const& stats = *attacker.Player->m_Stats;

    // Struck for 100 with flags that only the first reaction listens to: one job strikes back;
    // nothing has happened to the attacker until the job runs.
    EXPECT_EQ(strike(100, 2, attacker.Player), 1u);
    EXPECT_EQ(stats.m_Health, 1000u);
    EXPECT_EQ(RunQueuedJobs(), 1);
    uint32_t const afterHit = stats.m_Health;
    EXPECT_LT(afterHit, 1000u);
    std::vector<DamageElement_t> sent = DamagePackets(attacker);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().Target, 9950u);
    EXPECT_EQ(sent.back().Causer, 9952u) << "a buff without causer key strikes in its holder's name";
    EXPECT_EQ(sent.back().Source, 61u);

    // Flags no reaction listens to, a deferred hit and a hit without causer (nobody to strike
    // back at) queue nothing.
    EXPECT_EQ(strike(10, 8, attacker.Player), 0u);
    EXPECT_EQ(strike(10, 2, attacker.Player, true), 0u);
    EXPECT_EQ(strike(10, 2, SharedPointer<CharacterBase>()), 0u);

    // A heal answers only with the healing reactions.
    EXPECT_EQ(strike(-50, ~0ull, attacker.Player), 1u);
    EXPECT_EQ(RunQueuedJobs(), 1);
    EXPECT_LT(stats.m_Health, afterHit);

    // A reaction limited to the buff's own causer ignores everybody else.
    SharedPointer<Buff> ward = MakeBuff(62, Buff::EBuffType_Default, 100000);
    Buff::DamageOnHit_t reaction;
    ward->m_DistinctCausers = true;
    reaction.m_MinAmount = std::make_unique<Buff::Formula_t>(*thorns->m_DamageOnHit[1].m_MinAmount);
    reaction.m_MaxAmount = std::make_unique<Buff::Formula_t>(*thorns->m_DamageOnHit[1].m_MaxAmount);
    reaction.m_Probability = 1.0;
    reaction.m_Target = 1;
    reaction.m_Flag2 = true;
    ward->m_DamageOnHit.push_back(std::move(reaction));
    Buff::Register(ward);
    {
        LOCK lock(*npc->GetDefaultMutex());
        Entity::AddBuff(npc, guard.Player, Buff::CreateBuff(npc, guard.Player, ward, GetHighPrecisionTime(), 0, 1, 0, NO_QUEST_ID, 1));
    }
    EXPECT_EQ(strike(10, 16, attacker.Player), 0u);
    EXPECT_EQ(strike(10, 16, guard.Player), 1u);
    EXPECT_EQ(RunQueuedJobs(), 1);
    EXPECT_LT(guard.Player->m_Stats->m_Health, 1000u);

    // Two holders of thorns: the struck one strikes back once, and the blow it deals sets off
    // nothing more (they would trade blows without end).
    {
        LOCK lock(*attacker.Player->GetDefaultMutex());
        Entity::AddBuff(attacker.Player, SharedPointer<Entity>(),
                        Buff::CreateBuff(attacker.Player, SharedPointer<Entity>(), thorns, GetHighPrecisionTime(), 0, 1, 0, NO_QUEST_ID, 1));
    }
    EXPECT_EQ(strike(100, 2, attacker.Player), 1u);
    EXPECT_EQ(RunQueuedJobs(), 1);
    EXPECT_EQ(JobManager::GetQueuedCount(QUEUE_PRIORITY_0), 0u);

    npc->m_Terrain = SharedPointer<Terrain>();
    attacker.Player->m_Position->m_Terrain = SharedPointer<Terrain>();
    guard.Player->m_Position->m_Terrain = SharedPointer<Terrain>();
    System::TickManagers[0] = nullptr;
    delete manager;
}

TEST_F(DamageTest, AbilityDamageAnimationTakesItsRadiusWhenItRuns)
{
    SharedPointer<FlatTerrain> const flat = MakeShared(new FlatTerrain());
    SharedPointer<Terrain> terrain(flat);
    terrain->SetSelf(terrain);
    TestPlayer near = MakePlayer(9960), far = MakePlayer(9961);
    UniversePositionHighPrecision_t const at;
    VECTOR3<double, double, double> const spot = static_cast<VECTOR3<double, double, double>>(at);
    near.Player->m_Position->m_Position = spot;
    far.Player->m_Position->m_Position = VECTOR3<double, double, double>(spot.x + 1000, spot.y, spot.z);
    for (TestPlayer* p : {&near, &far})
    {
        p->Player->m_Position->m_Terrain = terrain;
        p->Player->m_Position->m_InstanceID = ~0ull;
        Terrain::AddPlayerOnTerrain(terrain, p->Player);
    }
    // The near player is subscribed to the column of the spot, as streaming leaves it.
    flat->RegisterColumn(terrain->GetChunkPositionByPlayerPosition(VECTOR2<double, double>(spot.x, spot.z)))
        .m_NearPlayers.insert(WeakPointer<Player_t>(near.Player));
    near.TakeSent();
    far.TakeSent();

    SendAbilityDamageAnimation job;
    job.Packet = BuildDamageAnimationPacket(9962, 42, 2 * 4096 | 4, at, VECTOR3<double, double, double>(0, 1, 0), 0, 77);
    job.TerrainRef = terrain;
    job.Damage = SharedPointer<AbilityDamage const>(
        MakeShared(LoadComponent(R"X(<d Type="Surrounding" Attitude="Hostile" Radius="7.5"/>)X").release()));
    job.InstanceID = ~0ull;
    job.Position = at;
    SharedPointer<NPC_t> stale = MakeNPC(9963);
    LockedEntities_t::Empty.Entities.insert(stale);
    job();
    EXPECT_TRUE(LockedEntities_t::Empty.Entities.empty()) << "the thread's locked-entity record is cleared first";

    std::vector<Sent_t> sent;
    for (Sent_t const& s : near.TakeSent())
        if (s.Type == 91)
            sent.push_back(s);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Priority, 0u);
    std::vector<uint8_t> const& p = sent[0].Payload;
    EXPECT_EQ(LoadBig64(p, 0), 9962u);
    EXPECT_EQ(LoadBig64(p, 8), 42u);
    EXPECT_EQ(LoadBig64(p, p.size() - 8), 77u);
    uint32_t const bits = LoadBig32(p, p.size() - 12);
    float radius;
    std::memcpy(&radius, &bits, 4);
    EXPECT_EQ(radius, 7.5f);
    for (Sent_t const& s : far.TakeSent())
        EXPECT_NE(s.Type, 91u) << "a player two columns away sees nothing";

    for (TestPlayer* p : {&near, &far})
        p->Player->m_Position->m_Terrain = SharedPointer<Terrain>();
}

TEST_F(DamageTest, KilledNpcDropsQuestItemsForActiveItemObjectives)
{
    SharedPointer<Terrain> terrain = MakeShared<Terrain>(new FlatTerrain());
    TestPlayer killer = MakePlayer(9970);
    SharedPointer<Quest> quest = MakeShared(new Quest());
    quest->m_ID = 880;
    quest->m_Objectives = {MakeShared<QuestObjective const>(new QuestObjective()),
                           MakeShared<QuestObjective const>(new QuestObjective())};
    Quest::Register(quest);
    QuestID_t accepted;
    accepted.m_QuestID = 880;
    accepted.m_ServerID = 3;
    struct Case_t
    {
        char const* name;
        uint64_t state;
        uint16_t objective;
        uint64_t questID;
        size_t items;
    };
    unsigned long next = 9972;
    for (Case_t const& c : {Case_t{"in progress", 0, 1, 880, 1}, Case_t{"state 9 still collects", 9, 1, 880, 1},
                            Case_t{"finished quest", 2, 1, 880, 0}, Case_t{"objective not in the quest", 0, 5, 880, 0},
                            Case_t{"quest not accepted", 0, 1, 881, 0}})
    {
        SCOPED_TRACE(c.name);
        killer.Player->m_QuestData->m_AcceptedQuests.clear();
        killer.Player->m_QuestData->m_AcceptedQuests[accepted].m_State = c.state;
        SharedPointer<NPC_t> npc = MakeTarget(next++, killer);
        TerrainQuestSpawnInfo::NpcQuestInfo_t info;
        info.m_Flags = 8;
        info.m_QuestItems = {{1.0, 5000, 2, 0}, {0.0, 5001, 1, 0}}; // a chance of 0 never wins
        npc->m_QuestInfo[c.questID][c.objective] = info;
        Hit({Desc(npc, std::numeric_limits<double>::infinity())}, killer.Player, {}, 9, 0, terrain);
        ASSERT_TRUE(npc->IsDead());
        auto it = npc->m_PersonalLoot.find(9970);
        ASSERT_EQ(it != npc->m_PersonalLoot.end(), c.items != 0);
        uint8_t kind = 0xFF;
        for (Sent_t const& s : killer.TakeSent())
            if (s.Type == 43)
                kind = s.Payload[0];
        EXPECT_EQ(kind, c.items ? 0 : 27);
        if (!c.items)
            continue;
        ASSERT_EQ(it->second.size(), 1u);
        InventoryItem_t const& item = it->second[0];
        EXPECT_EQ(item.GetID(), 5000u);
        EXPECT_EQ(item.GetCount(), 2u);
        InventoryItem_t::DataList_t data = item.ParseData();
        ASSERT_EQ(data.size(), 1u);
        ASSERT_EQ(data[0]->GetType(), InventoryItem_t::DATA_QUEST_ID_AND_OBJECTIVE);
        auto const& mark = static_cast<InventoryItemQuestIDAndObjective const&>(*data[0]);
        EXPECT_EQ(mark.m_Quest.m_QuestID, 880u);
        EXPECT_EQ(mark.m_Quest.m_ServerID, 3u);
        EXPECT_EQ(mark.m_Objective, 1u);
    }
}

TEST_F(DamageTest, HitsSpawnTheirTerrainEffectsAfterTheLocks)
{
    // A quarter turn: the offset (1, 0, 0) ends one unit towards -z, lifted by half the height.
    VECTOR3<double, double, double> const turned =
        GetSpawnedEffectPosition({10, 20, 30}, M_PI / 2, {1, 0, 0}, 4);
    EXPECT_EQ(turned.x, 10.0);
    EXPECT_EQ(turned.y, 22.0);
    EXPECT_EQ(turned.z, 29.0);
    VECTOR3<double, double, double> const straight = GetSpawnedEffectPosition({10, 20, 30}, 0, {1, 2, 3}, 0);
    EXPECT_EQ(straight.x, 11.0);
    EXPECT_EQ(straight.y, 22.0);
    EXPECT_EQ(straight.z, 33.0);

    SharedPointer<TerrainEffectType> type = MakeShared(new TerrainEffectType());
    type->m_ID = 31;
    type->m_Size = {2, 6, 2};
    type->m_SecondDefault = {0, 1, 0};
    TerrainEffectType::Register(type);
    SharedPointer<Terrain> terrain = MakeShared<Terrain>(new FlatTerrain());
    TestPlayer causer = MakePlayer(9990), viewer = MakePlayer(9991);
    SharedPointer<NPC_t> npc = MakeTarget(9992, viewer);
    npc->m_Position = {100, 40, 100};
    AbilityDamage_DamageDesc_t d = Desc(npc, 10);
    AbilityDamage_DamageDesc_t::TerrainEffect_t known, unknown;
    known.m_ID = 31;
    known.m_Offset = {0, 1, 0};
    unknown.m_ID = 32; // no such type: skipped
    d.m_TerrainEffects = {known, unknown};
    Hit({d}, causer.Player, {}, 9, 0, terrain, 6600);

    std::vector<SharedPointer<TerrainEffect>> spawned;
    {
        LOCK lock(TerrainEffect::Mutex);
        for (auto& [key, effects] : TerrainEffect::TerrainEffectsByChunk)
            if (std::get<3>(key) == 6600)
                for (auto const& [id, effect] : effects)
                {
                    spawned.push_back(effect);
                    TerrainEffect::TerrainEffects.erase(id);
                }
        std::erase_if(TerrainEffect::TerrainEffectsByChunk, [](auto const& entry) { return std::get<3>(entry.first) == 6600; });
    }
    ASSERT_EQ(spawned.size(), 1u);
    TerrainEffect const& e = *spawned[0];
    EXPECT_NE(e.m_ID & (uint64_t(1) << 63), 0u);
    EXPECT_EQ(e.m_Type.Get(), type.Get());
    EXPECT_EQ(e.m_Position.x, 100.0);
    EXPECT_EQ(e.m_Position.y, 44.0);
    EXPECT_EQ(e.m_Position.z, 100.0);
    EXPECT_EQ(e.m_SecondVector.y, 1.0);
    EXPECT_EQ(e.m_InstanceID, 6600u);
    EXPECT_EQ(e.m_Creator.GetShared().Get(), causer.Player.Get());
    ASSERT_EQ(causer.Player->m_CombatEffects[31].size(), 1u);
    EXPECT_EQ(causer.Player->m_CombatEffects[31][0].Get(), spawned[0].Get());
    causer.Player->m_CombatEffects.clear();

    // A deferred description spawns nothing.
    d.m_Deferred = true;
    Hit({d}, causer.Player, {}, 9, 0, terrain, 6600);
    {
        LOCK lock(TerrainEffect::Mutex);
        for (auto const& [key, effects] : TerrainEffect::TerrainEffectsByChunk)
            EXPECT_NE(std::get<3>(key), 6600u);
    }
    // Placing the effect made its column: its generation jobs run while the terrain still lives.
    CharacterTest::RunQueuedJobs();
}

TEST_F(DamageTest, VehiclesKeepARelativeHealthAndHearNothing)
{
    SharedPointer<Terrain> terrain = MakeShared<Terrain>(new FlatTerrain());
    TestPlayer causer = MakePlayer(9995);
    SharedPointer<Vehicle> const vehicle = MakeShared(new Vehicle(9996, SharedPointer<VehicleType const>()));
    double const maximum = Player_t::GetBaseHealth(vehicle->GetLevelAsTarget(causer.Player.Get()));
    Hit({Desc(vehicle, maximum / 4)}, causer.Player, {}, 9, 0, terrain);
    EXPECT_DOUBLE_EQ(vehicle->m_HealthRelative, 0.75);
    Hit({Desc(vehicle, -maximum)}, causer.Player, {}, 9, 0, terrain);
    EXPECT_DOUBLE_EQ(vehicle->m_HealthRelative, 1.0);
    Hit({Desc(vehicle, std::numeric_limits<double>::quiet_NaN())}, causer.Player, {}, 9, 0, terrain);
    EXPECT_DOUBLE_EQ(vehicle->m_HealthRelative, 1.0);
    Hit({Desc(vehicle, std::numeric_limits<double>::infinity())}, causer.Player, {}, 9, 0, terrain);
    EXPECT_EQ(vehicle->m_HealthRelative, 0.0);
    for (Sent_t const& s : causer.TakeSent())
        EXPECT_NE(s.Type, 24u) << "a vehicle's damage packets reach nobody";
    causer.Player->m_InCombatWith.clear();
    vehicle->m_InCombatWith.clear();
}

TEST_F(DamageTest, RefreshEndsFightsWithPlayersThatNoLongerQualify)
{
    SharedPointer<Terrain> terrain = MakeShared<Terrain>(new FlatTerrain());
    TestPlayer a = MakePlayer(9980, 1);
    struct Case_t
    {
        char const* name;
        std::function<void(Player_t&)> change;
        bool kept;
    };
    unsigned long next = 9981;
    for (Case_t const& c : {Case_t{"near", [](Player_t&) {}, true},
                            Case_t{"exactly 50 away", [](Player_t& b) { b.m_Position->m_Position.x = 60; }, true},
                            Case_t{"beyond 50", [](Player_t& b) { b.m_Position->m_Position.x = 60.5; }, false},
                            Case_t{"another instance", [](Player_t& b) { b.m_Position->m_InstanceID = 4; }, false},
                            Case_t{"left the terrain", [](Player_t& b) { b.m_Position->m_Terrain = SharedPointer<Terrain>(); }, false},
                            Case_t{"dead", [](Player_t& b) { b.m_Stats->m_Health = 0; }, false}})
    {
        SCOPED_TRACE(c.name);
        TestPlayer b = MakePlayer(next++, 2);
        for (TestPlayer* p : {&a, &b})
        {
            p->Player->m_Position->m_Terrain = terrain;
            p->Player->m_Position->m_Position = {10, 40, 10};
        }
        ASSERT_NE(a.Player->GetAttitude(b.Player.Get()).first, 0u);
        CharacterBase::AddInCombatWith(a.Player, b.Player);
        ASSERT_EQ(a.Player->m_InCombatWith.count(b.Player.Get()), 1u);
        c.change(*b.Player);
        EXPECT_TRUE(Player_t::UpdateCombatWithOtherPlayers(a.Player));
        EXPECT_EQ(a.Player->m_InCombatWith.count(b.Player.Get()), c.kept ? 1u : 0u);
        EXPECT_EQ(b.Player->m_InCombatWith.count(a.Player.Get()), c.kept ? 1u : 0u);
        a.Player->m_InCombatWith.clear();
        b.Player->m_Position->m_Terrain = SharedPointer<Terrain>();
    }
    a.Player->m_Position->m_Terrain = SharedPointer<Terrain>();
}

TEST_F(DamageTest, WornEquipmentLosesDurabilityAndTheClientHearsOfIt)
{
    SharedPointer<Terrain> terrain = MakeShared<Terrain>(new FlatTerrain());
    TestPlayer attacker = MakePlayer(9930, 2), target = MakePlayer(9931);
    SharedPointer<NPC_t> wolf = MakeNPC(9932);
    auto* definition = new ItemDefault();
    definition->m_ID = 7100;
    definition->m_Durability = 3; // a maximum of 150 points
    SharedPointer<Item const> const helmet(MakeShared<Item>(definition));
    Player_t::Inventory_t::Bag_t& equipment = target.Player->m_Inventory->m_Bags[Player_t::Inventory_t::EquipmentBag];
    equipment.m_SlotCount = 13;
    auto durability = [&]() -> uint64_t {
        for (auto const& data : equipment.m_Slots[4].ParseData())
            if (data && data->GetType() == InventoryItem_t::DATA_DURABILITY)
                return static_cast<InventoryItemDurability const&>(*data).m_Durability;
        return 150;
    };
    struct Case_t
    {
        char const* name;
        SharedPointer<CharacterBase> causer;
        double amount;
        uint64_t lossLow, lossHigh;
    };
    for (Case_t const& c : {Case_t{"a quarter of the health", attacker.Player, 250, 2, 3},
                            Case_t{"killed by a player: ordinary wear", attacker.Player,
                                   std::numeric_limits<double>::infinity(), 10, 10},
                            Case_t{"killed by an NPC: a tenth", wolf, std::numeric_limits<double>::infinity(), 15, 15},
                            Case_t{"a heal", attacker.Player, -100, 0, 0}})
    {
        SCOPED_TRACE(c.name);
        target.Player->m_Stats->m_Health = 1000;
        equipment.m_Slots[4] = InventoryItem_t(7100, {}, 0, 1, helmet);
        target.TakeSent();
        Hit({Desc(target.Player, c.amount)}, c.causer, {}, 9, 0, terrain);
        uint64_t const loss = 150 - durability();
        EXPECT_GE(loss, c.lossLow);
        EXPECT_LE(loss, c.lossHigh);
        // The changed slot reaches the client after the damage packets.
        std::vector<Sent_t> items;
        for (Sent_t const& s : target.TakeSent())
            if (s.Type == 20)
                items.push_back(s);
        EXPECT_EQ(items.size(), c.lossHigh ? 1u : 0u);
        target.Player->m_InCombatWith.clear();
        attacker.Player->m_InCombatWith.clear();
        wolf->m_InCombatWith.clear();
    }
}
