// What every entity answers: the defaults of the interface, NPC levels, value modifier queries,
// attitude between characters and threat.
#include <cmath>
#include <limits>
#include <memory>

#include "character_fixture.h"
#include "content/factions.h"
#include "content/talentmanager.h"

using namespace CharacterTest;

namespace
{
class QueryTest : public CharacterTestBase
{
protected:
    SharedPointer<CharacterBuff> Apply(SharedPointer<Entity> const& owner, SharedPointer<Buff const> const& definition,
                                       double stored = 0.0)
    {
        SharedPointer<CharacterBuff> buff =
            Buff::CreateBuff(owner, SharedPointer<Entity>(), definition, TIME(0), stored, 1.0, 0, NO_QUEST_ID, 2);
        Entity::AddBuff(owner, SharedPointer<Entity>(), buff);
        return buff;
    }
    unsigned long m_NextBuffID = 500;
};
} // namespace

TEST_F(QueryTest, APlanetKeepsTheEntityDefaults)
{
    PlainEntity planet(7);
    EXPECT_EQ(planet.GetEntityType(), EBuffCauser_Other);
    EXPECT_EQ(planet.GetLevelAsCauser(nullptr), 1);
    EXPECT_EQ(planet.GetLevelAsTarget(&planet), 1);
    EXPECT_EQ(planet.GetMasterOrSelf(), &planet);
    EXPECT_EQ(planet.GetDefaultMutex(), &Entity::Mutexes[640]);
    for (Entity::CastProgress_t const& cast : {planet.GetCastProgress(12, 1, TIME(0)), planet.GetCurrentCast(TIME(0))})
    {
        EXPECT_EQ(cast.AbilityID, 0u);
        EXPECT_EQ(cast.Kind, 0u);
        EXPECT_EQ(cast.RemainingMs, 0);
        EXPECT_TRUE(std::isnan(cast.Progress));
    }
    EXPECT_EQ(planet.GetCooldown(12, Entity::ECooldownType_Ability, TIME(0)), 0u);
    EXPECT_FALSE(planet.SetCooldownInternal({}, 12, Entity::ECooldownType_Ability, TIME(0), 1000, 0));
    EXPECT_EQ(planet.ModifyValueEquipment("Damage", 3.5), 3.5);
    EXPECT_FALSE(planet.GetAIDoNotAttack());
}

TEST_F(QueryTest, NpcLevelFollowsTheOtherSideWithinItsRange)
{
    TestPlayer player = MakePlayer(4001);
    player.Player->m_Level->m_Value = 30;
    struct Case
    {
        char const* name;
        uint8_t min, max;
        int8_t offset;
        bool askPlayer;   // else no other side
        bool follower;    // the player is its master
        uint8_t expected;
    };
    Case const cases[] = {
        {"no other side: 50, clamped, then offset", 60, 70, -3, false, false, 57},
        {"offset drives it below 1", 1, 255, -60, false, false, 1},
        {"offset drives it above 254", 250, 255, 5, false, false, 255},
        {"254 stays", 250, 255, 4, false, false, 254},
        {"minimum above maximum wins", 80, 20, 0, false, false, 80},
        {"the other side's level", 1, 255, 0, true, false, 30},
        {"the other side's level, clamped", 35, 40, 1, true, false, 36},
        {"a follower shows its master's", 1, 255, 2, false, true, 32},
    };
    unsigned long id = 4100;
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.name);
        SharedPointer<NPC_t> npc = MakeNPC(id++);
        npc->m_MinLevel = c.min;
        npc->m_MaxLevel = c.max;
        npc->m_LevelOffset = c.offset;
        if (c.follower)
            npc->SetMaster(player.Player);
        Entity const* other = c.askPlayer ? player.Player.Get() : nullptr;
        EXPECT_EQ(npc->GetLevelAsTarget(other), c.expected);
        EXPECT_EQ(npc->GetLevelAsCauser(other), c.expected);
    }
    // An NPC asks the master of a follower that acts on it.
    SharedPointer<NPC_t> pet = MakeNPC(4200), target = MakeNPC(4201);
    pet->SetMaster(player.Player);
    EXPECT_EQ(target->GetLevelAsTarget(pet.Get()), 30);
}

TEST_F(QueryTest, ModifiersCombineAddedAmountsThenPercentages)
{
    unsigned char const P = Entity::MODIFIER_IS_PERCENT;
    struct Case
    {
        char const* name;
        std::vector<std::pair<unsigned char, float>> mods; // one buff each, key "Damage"
        std::vector<std::string> keys;
        double value;
        double expected;
    };
    std::vector<Case> const cases = {
        {"no buffs", {}, {"Damage"}, 100.0, 100.0},
        {"+50 % and -50 % multiply", {{P, 50}, {P, -50}}, {"Damage"}, 100.0, 75.0},
        {"added before percentages", {{0, 20}, {P, 50}}, {"Damage"}, 100.0, 180.0},
        {"a negative factor counts as 0", {{P, -150}}, {"Damage"}, 100.0, 0.0},
        {"two negative factors multiply", {{P, -150}, {P, -150}}, {"Damage"}, 100.0, 25.0},
        {"a key listed twice applies twice", {{P, 10}}, {"Damage", "Damage"}, 100.0, 121.0},
        {"other keys are ignored", {{P, 10}}, {"Healing"}, 100.0, 100.0},
    };
    unsigned long npcID = 4300;
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.name);
        SharedPointer<NPC_t> npc = MakeNPC(npcID++);
        for (auto const& [flags, amount] : c.mods)
        {
            SharedPointer<Buff> definition = MakeBuff(m_NextBuffID++, Buff::EBuffType_Default, 10000, 1);
            definition->m_Modifiers["Damage"] = {flags, amount};
            Apply(npc, definition);
        }
        XOrShift_RNG_64 random;
        std::vector<ModifyValueTalentBuffDesc_t> talentBuffs;
        DeferredActions_t deferred;
        EXPECT_NEAR(Entity::ModifyValueAll(npc, npc, npc, c.keys, c.value, 0, TIME(0), random, talentBuffs, deferred,
                                           LockedEntities_t::None()),
                    c.expected, 1e-9);
        EXPECT_NEAR(npc->ModifyValueBuffAndTalent(npc, npc, c.keys, c.value, TIME(0)), c.expected, 1e-9);
        EXPECT_NEAR(Entity::ModifyValueBuffIncludeLimited(npc, npc, c.keys, c.value, TIME(0)), c.expected, 1e-9);
    }
}

TEST_F(QueryTest, APlayersTalentsComeBeforeItsBuffs)
{
    unsigned char const P = Entity::MODIFIER_IS_PERCENT, S = Entity::MODIFIER_IS_STACKABLE;
    auto talent = MakeShared(new Talent_t());
    talent->m_ID = 77;
    talent->m_Modifiers["Damage"] = {0, 20.0f};
    talent->m_Modifiers["Healing"] = {P | S, 10.0f};
    Talent_t::TalentMap[77] = talent;
    struct Unregister
    {
        ~Unregister() { Talent_t::TalentMap.erase(77); }
    } const unregister;

    TestPlayer hero = MakePlayer(4450);
    SharedPointer<Entity> const self = hero.Player;
    SharedPointer<Buff> rage = MakeBuff(m_NextBuffID++, Buff::EBuffType_Default, 10000, 1);
    rage->m_Modifiers["Damage"] = {P, 50};
    Apply(self, rage);

    // Not learned yet: the buff alone.
    EXPECT_NEAR(hero.Player->ModifyValueBuffAndTalent(self, self, "Damage", 100.0, TIME(0)), 150.0, 1e-9);
    // Learned (highest points over the weapon types count): +20 first, then +50 % gives 180,
    // where buffs first would give 170.
    hero.Player->m_AbilitiesAndTalents->m_TalentPoints["Sword"][77] = 1;
    hero.Player->m_AbilitiesAndTalents->m_TalentPoints["Bow"][77] = 3;
    EXPECT_NEAR(hero.Player->ModifyValueBuffAndTalent(self, self, "Damage", 100.0, TIME(0)), 180.0, 1e-9);
    EXPECT_NEAR(hero.Player->ModifyValueBuffAndTalent(self, self, std::vector<std::string>{"Damage", "Damage"}, 100.0,
                                                      TIME(0)),
                (100.0 + 40.0) * 1.5 * 1.5, 1e-9); // a key listed twice counts twice on both sides
    // The full query and the full-context form take the same road.
    XOrShift_RNG_64 random;
    std::vector<ModifyValueTalentBuffDesc_t> talentBuffs;
    DeferredActions_t deferred;
    EXPECT_NEAR(Entity::ModifyValueAll(self, self, self, {"Damage"}, 100.0, 0, TIME(0), random, talentBuffs, deferred,
                                       LockedEntities_t::None()),
                180.0, 1e-9);
    // A stackable percentage counts once per point: 3 points of +10 % give +30 %.
    EXPECT_NEAR(hero.Player->ModifyValueTalent("Healing", 100.0), 130.0, 1e-9);
}

TEST_F(QueryTest, LimitedModifiersApplyAndConsumeOnlyWhenIncluded)
{
    SharedPointer<NPC_t> npc = MakeNPC(4400);
    npc->m_MaxLevel = 1; // level 1: the stored value is not scaled up
    SharedPointer<Buff> shield = MakeBuff(m_NextBuffID++, Buff::EBuffType_Default, 10000, 1);
    shield->m_Modifiers["DamageIn"] = {Entity::MODIFIER_IS_PERCENT | Entity::MODIFIER_LIMIT_TO_STORED_VALUE, -100.0f};
    shield->m_MaxStoredValue = 1000.0;
    SharedPointer<CharacterBuff> buff = Apply(npc, shield, 10.0);
    double const stored = buff->GetStoredValue().first;

    auto key = [](Entity::ModifierMap_t const& modifiers, unsigned long, double) {
        Entity::ModifierList_t list;
        if (auto found = modifiers.find("DamageIn"); found != modifiers.end())
            list.push_back(found->second);
        return list;
    };
    EXPECT_EQ(Entity::ModifyValueBuffOnlyUnlimited(npc, npc, key, 50.0, TIME(0)), 50.0);
    EXPECT_EQ(buff->GetStoredValue().first, stored);

    // The default buff-and-talent query includes them: part of the hit is absorbed and paid for.
    double const absorbed = npc->ModifyValueBuffAndTalent(npc, npc, "DamageIn", 50.0, TIME(0));
    EXPECT_LT(absorbed, 50.0);
    EXPECT_GT(absorbed, 0.0);
    EXPECT_NEAR(buff->GetStoredValue().first, stored - (50.0 - absorbed), 1e-9);
    RunQueuedJobs();
}

TEST_F(QueryTest, ImmortalityAndTheCauserKey)
{
    SharedPointer<NPC_t> npc = MakeNPC(4500);
    EXPECT_FALSE(Entity::IsImmortal(npc, TIME(0)));
    EXPECT_FALSE(Entity::IsImmortal(SharedPointer<Entity>(), TIME(0)));
    SharedPointer<Buff> odd = MakeBuff(m_NextBuffID++, Buff::EBuffType_Default, 10000, 1);
    odd->m_Modifiers["Immortality"] = {0, -1.0f}; // any non-zero amount, negative too
    Apply(npc, odd);
    EXPECT_TRUE(Entity::IsImmortal(npc, TIME(0)));

    // Empty definitions and buffs are no-ops.
    EXPECT_FALSE(npc->GetBuff(npc, SharedPointer<Buff const>()));
    size_t const before = npc->GetBuffs().size();
    Entity::AddBuff(npc, npc, SharedPointer<CharacterBuff>());
    EXPECT_EQ(npc->GetBuffs().size(), before);
    EXPECT_EQ(Entity::GetBuffCauserID(npc, odd), Entity::INVALID_BUFF_CAUSER_ID);
    odd->m_DistinctCausers = true;
    EXPECT_EQ(Entity::GetBuffCauserID(npc, odd), (BuffCauserID_t{EBuffCauser_NPC, 4500}));
    EXPECT_EQ(Entity::GetBuffCauserID(SharedPointer<Entity>(), odd), (BuffCauserID_t{EBuffCauser_NPC, ~0ul}));
}

TEST_F(QueryTest, AttitudeMatrix)
{
    constexpr uint64_t B16 = 1ull << 16, B17 = 1ull << 17, B18 = 1ull << 18, B24 = 1ull << 24, B27 = 1ull << 27,
                       B28 = 1ull << 28;
    unsigned long nextID = 4600;
    // Factions 5 and 6 exist; 7 names none.
    for (uint64_t id : {5u, 6u})
    {
        auto faction = std::make_unique<Faction>();
        faction->m_ID = id;
        Faction::IdMap.try_emplace(id, std::move(faction));
    }
    struct Unregister
    {
        ~Unregister() { Faction::IdMap.clear(); }
    } const unregister;
    auto player = [&](uint64_t faction, int32_t mode) -> SharedPointer<CharacterBase> {
        TestPlayer p = MakePlayer(nextID++, faction);
        p.Player->m_GameMode = mode;
        return p.Player;
    };
    auto npc = [&](uint64_t faction, uint64_t flags, uint32_t base) -> SharedPointer<CharacterBase> {
        SharedPointer<NPC_t> n = MakeNPC(nextID++, base);
        n->m_FactionID = faction;
        n->m_Flags = flags;
        return n;
    };
    struct Case
    {
        char const* name;
        SharedPointer<CharacterBase> a, b;
        uint32_t attitude;
        bool attackable;
    };
    std::vector<Case> const cases = {
        {"players, one faction, one mode", player(1, 0), player(1, 0), 0, true},
        {"players, two factions", player(1, 0), player(2, 0), 2, true},
        {"players in modes 0 and 1", player(1, 0), player(2, 1), 2, false},
        {"two spectators", player(1, 4), player(1, 4), 0, false},
        {"creative player vs hostile NPC", player(1, 2), npc(0, 0, 2), 1, true},
        {"hostile NPC vs adventure player", npc(0, 0, 2), player(1, 0), 2, true},
        {"spectator vs hostile NPC", player(1, 4), npc(0, 0, 2), 1, false},
        {"stored setting 3 is hostile", player(1, 0), npc(0, 0, 3), 2, true},
        {"neutral NPC", player(1, 0), npc(0, 0, 1), 1, true},
        {"not attackable by players", player(1, 0), npc(0, B27, 2), 2, false},
        {"not attackable by players, by an NPC", npc(0, 0, 2), npc(0, B27, 2), 0, true},
        {"not attackable at all", npc(0, B18, 2), npc(0, 0, 2), 0, false},
        {"player and NPC of one faction", player(5, 0), npc(5, 0, 2), 0, true},
        {"player and NPC of two factions", player(5, 0), npc(6, 0, 0), 2, true},
        {"factions and bit 27", npc(6, B27, 0), player(5, 0), 2, false},
        {"player and NPC, one faction unknown", player(5, 0), npc(7, 0, 2), 0, true},
        {"NPCs of one faction", npc(5, 0, 2), npc(5, 0, 2), 0, true},
        {"NPCs, one faction unknown", npc(7, 0, 2), npc(6, 0, 2), 0, true},
        {"NPCs of two factions, one untouchable", npc(5, 0, 2), npc(6, B18, 2), 2, false},
        {"two hostile NPCs without faction", npc(0, 0, 2), npc(0, 0, 2), 0, true},
        {"hostile vs friendly that NPCs may fight", npc(0, 0, 2), npc(0, B24, 0), 2, true},
        {"hostile vs friendly", npc(0, 0, 2), npc(0, 0, 0), 0, true},
        {"bit 28 on both", npc(0, B28, 0), npc(0, B28, 0), 2, true},
        {"bit 28 against bit 24", npc(0, B24, 0), npc(0, B28, 0), 2, true},
        {"helper vs hostile NPC: the NPC's view", npc(0, B17, 0), npc(0, 0, 2), 2, true},
        {"NPC vs helper: the same, either order", npc(0, 0, 2), npc(0, B16, 0), 2, true},
        {"helper vs NPC untouchable by players", npc(0, B16, 0), npc(0, B27, 2), 2, false},
        {"untouchable helper", npc(0, B17 | B18, 0), npc(0, 0, 2), 2, false},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.a->GetAttitude(c.b.Get()), (std::pair<uint32_t, bool>{c.attitude, c.attackable}));
    }

    // Anything that is neither a player nor an NPC (a driverless vehicle) is friendly and may be hit.
    CharacterBase::AttitudeInfo_t vehicle;
    for (auto const& other : {player(1, 4), npc(0, B18 | B27, 2)})
    {
        CharacterBase::AttitudeInfo_t const info = other->GetAttitudeInfo();
        EXPECT_EQ(CharacterBase::GetAttitude(vehicle, info), (std::pair<uint32_t, bool>{0, true}));
        EXPECT_EQ(CharacterBase::GetAttitude(info, vehicle), (std::pair<uint32_t, bool>{0, true}));
        EXPECT_EQ(other->GetAttitude(nullptr), (std::pair<uint32_t, bool>{0, true}));
    }

    // A follower is judged as its master: player rules against another player.
    SharedPointer<CharacterBase> master = player(1, 0), stranger = player(2, 1);
    SharedPointer<NPC_t> pet = MakeNPC(nextID++, 0);
    pet->SetMaster(master);
    EXPECT_EQ(pet->GetAttitude(stranger.Get()), (std::pair<uint32_t, bool>{2, false}));

    // Instance encounters make an NPC one that NPCs may fight.
    SharedPointer<NPC_t> boss = MakeNPC(nextID++, 0);
    boss->m_EncounterIndex = 0;
    EXPECT_EQ(npc(0, 0, 2)->GetAttitude(boss.Get()), (std::pair<uint32_t, bool>{2, true}));

    // A behaviour rule with a health threshold shields the NPC while its health is at or above it.
    SharedPointer<CharacterBase> hero = player(1, 0);
    boss->m_BehaviourHealthThreshold = 0.5;
    for (auto [health, attackable] : {std::pair{1.0, false}, std::pair{0.5, false}, std::pair{0.49, true}})
    {
        boss->m_HealthRelative = health;
        EXPECT_EQ(hero->GetAttitude(boss.Get()).second, attackable) << health;
    }
}

TEST_F(QueryTest, PerPlayerOverridesOnlyTheLastEntryCounts)
{
    TestPlayer hero = MakePlayer(4700, 0), other = MakePlayer(4701, 0);
    SharedPointer<NPC_t> guard = MakeNPC(4702, 2);
    using Override = CharacterBase::AttitudeTowardsIndividual_t;
    auto attitude = [&](TestPlayer const& p) { return guard->GetAttitude(p.Player.Get()); };
    using R = std::pair<uint32_t, bool>;

    EXPECT_FALSE(guard->GetAttitudeInfo().IndividualAttitudes);
    guard->ReplaceForPlayer(hero.Player, "quest", Override{0, true, 1, 0});
    EXPECT_EQ(attitude(hero), (R{0, true}));
    EXPECT_EQ(attitude(other), (R{2, true}));
    // The later entry sets only attackability: the attitude falls back to the NPC's own.
    guard->ReplaceForPlayer(hero.Player, "escort", Override{0, false, 0, 1});
    EXPECT_EQ(attitude(hero), (R{2, false}));
    guard->UndoReplaceForPlayer(hero.Player.Get(), "escort");
    EXPECT_EQ(attitude(hero), (R{0, true}));
    guard->UndoReplaceForPlayer(hero.Player.Get(), "quest");
    EXPECT_EQ(attitude(hero), (R{2, true}));
    EXPECT_FALSE(guard->GetAttitudeInfo().IndividualAttitudes);
}

TEST_F(QueryTest, ThreatFromCombatEntriesAndTaunts)
{
    TestPlayer a = MakePlayer(4800), b = MakePlayer(4801), c = MakePlayer(4802);
    SharedPointer<NPC_t> npc = MakeNPC(4803);
    CharacterBase::InCombatWith_t entry;
    entry.Character = a.Player;
    entry.Threat = 70;
    npc->m_InCombatWith.emplace(a.Player.Get(), entry);
    entry.Character = npc;
    entry.Threat = 9;
    b.Player->m_InCombatWith.emplace(npc.Get(), entry);
    EXPECT_EQ(npc->GetThreat(a.Player.Get()), 70u);
    EXPECT_EQ(npc->GetThreat(b.Player.Get()), 0u);
    EXPECT_EQ(b.Player->GetThreat(npc.Get()), 9u);
    npc->m_Taunter = c.Player;
    EXPECT_EQ(npc->GetThreat(c.Player.Get()), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(npc->GetThreat(a.Player.Get()), 70u);
}
