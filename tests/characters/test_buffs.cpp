// Active buffs: records, packets, stacks, bookkeeping on entities, triggers and value modifiers.
#include <cmath>

#include "character_fixture.h"

using namespace CharacterTest;

namespace
{
class BuffTest : public CharacterTestBase
{
protected:
    SharedPointer<CharacterBuff> Apply(SharedPointer<Entity> const& owner, SharedPointer<Entity> const& causer,
                                       SharedPointer<Buff const> const& definition, TIME now = TIME(0))
    {
        SharedPointer<CharacterBuff> buff =
            Buff::CreateBuff(owner, causer, definition, now, 0.0, 1.0, 0, NO_QUEST_ID, 1);
        Entity::AddBuff(owner, causer, buff);
        return buff;
    }
    static TickEventBuffBase& Event(SharedPointer<CharacterBuff> const& buff)
    {
        return *static_cast<CharacterBuffWithEvent&>(*buff).event;
    }
};
} // namespace

TEST_F(BuffTest, StoredRecordsOfVersions7And8)
{
    TestPlayer owner = MakePlayer(3001);
    SharedPointer<Buff> definition = MakeBuff(77);
    definition->m_MaxStoredValue = 100.0;
    Buff::Register(definition);
    TIME const t(123456789);
    SharedPointer<CharacterBuff> buff =
        Buff::CreateBuff(owner.Player, SharedPointer<Entity>(), definition, t - TIME::FromMs(400), 12.5, 100.0, 9,
                         QuestID_t{5, 6}, 3);
    buff->AddStack(t - TIME::FromMs(400), 0, QuestID_t{2, 1});
    std::vector<uint8_t> bytes(buff->GetSerializedSize());
    ASSERT_EQ(bytes.size(), 21u + 2 * 16 + 26);
    buff->Serialize(Network::Buffer_t(bytes.data(), bytes.size()), t);

    Network::CBuffer_t in(bytes);
    SharedPointer<CharacterBuff> back =
        Buff::CreateBuff(owner.Player, Entity::INVALID_BUFF_CAUSER_ID, definition, t, in, 8);
    EXPECT_EQ(in.m_Size, 0u);
    EXPECT_EQ(back->NumStacks, 2u);
    EXPECT_EQ(back->SourceID, 9u);
    EXPECT_EQ(back->Quests, (std::set<QuestID_t>{{2, 1}, {5, 6}}));
    EXPECT_EQ(back->GetStoredValue(), std::make_pair(12.5, uint8_t(3)));
    EXPECT_EQ(back->GetProgressMs(t), 400u);
    EXPECT_EQ(back->GetDurationMs(t), 10000u);

    // Version 7 has no quest list: the has-event byte follows the ability.
    std::vector<uint8_t> v7 = {0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 8, 0};
    Network::CBuffer_t in7(v7);
    SharedPointer<CharacterBuff> old =
        Buff::CreateBuff(owner.Player, Entity::INVALID_BUFF_CAUSER_ID, definition, t, in7, 7);
    EXPECT_EQ(old->NumStacks, 4u);
    EXPECT_EQ(old->SourceID, 8u);
    EXPECT_TRUE(old->Quests.empty());
    EXPECT_EQ(old->GetDurationMs(t), 0xFFFFFFFFu); // no event: unlimited

    // A record cut after the stacks keeps the defaults for the rest.
    std::vector<uint8_t> cut = {0, 0, 0, 3, 0, 0};
    Network::CBuffer_t inCut(cut);
    SharedPointer<CharacterBuff> partial =
        Buff::CreateBuff(owner.Player, Entity::INVALID_BUFF_CAUSER_ID, definition, t, inCut, 8);
    EXPECT_EQ(partial->NumStacks, 3u);
    EXPECT_EQ(partial->SourceID, 0u);
}

TEST_F(BuffTest, PacketElementIs49BytesWithFlags)
{
    TestPlayer owner = MakePlayer(3002);
    SharedPointer<NPC_t> causer = MakeNPC(61);
    SharedPointer<Buff> definition = MakeBuff(78);
    definition->m_DistinctCausers = true;
    definition->m_MaxStoredValue = 100.0;
    SharedPointer<CharacterBuff> buff =
        Buff::CreateBuff(owner.Player, causer, definition, TIME(0), -12.9, 1.0, 44, NO_QUEST_ID, 1);
    AtomicParts_t parts;
    SharedPointer<NetworkPacketBuff> packet = buff->GetNetworkPacket(TIME::FromMs(250), causer, owner.Player, parts);
    std::vector<uint8_t> const payload = Payload(*packet);
    ASSERT_EQ(payload.size(), 49u);
    EXPECT_EQ(LoadBig64(payload, 0), 3002u); // holder
    EXPECT_EQ(LoadBig64(payload, 8), 61u);   // causer
    EXPECT_EQ(LoadBig64(payload, 16), 78u);  // buff
    EXPECT_EQ(LoadBig64(payload, 24), 44u);  // ability
    EXPECT_EQ(LoadBig32(payload, 32), 10000u);
    EXPECT_EQ(LoadBig32(payload, 36), 250u);
    EXPECT_EQ(LoadBig32(payload, 40), 1u);
    EXPECT_EQ(static_cast<int32_t>(LoadBig32(payload, 44)), 12); // |amount| stored, truncated
    EXPECT_EQ(payload[48], 8u);                                   // NPC causer (1) x 8 + player holder (0)
    EXPECT_TRUE(parts.empty()); // a directly connected player has no link to report to

    // A damage that does not fit 32 bits saturates instead of being undefined.
    Event(buff).m_StoredValue = -1e12;
    EXPECT_EQ(static_cast<int32_t>(LoadBig32(Payload(*buff->GetNetworkPacket(TIME(0), causer, owner.Player, parts)), 44)),
              INT32_MIN);
    Event(buff).m_StoredValue = std::nan("");
    EXPECT_EQ(LoadBig32(Payload(*buff->GetNetworkPacket(TIME(0), causer, owner.Player, parts)), 44), 0u);
}

TEST_F(BuffTest, EffectiveStacks)
{
    TestPlayer owner = MakePlayer(3003);
    SharedPointer<Buff> decreasing = MakeBuff(79, Buff::EBuffType_Stackable, 10000, 10);
    decreasing->m_StacksDecrease = true;
    decreasing->m_OnAddStack = Buff::EOnAddStack_IncreaseDuration;
    SharedPointer<CharacterBuff> buff = Buff::CreateBuff(owner.Player, SharedPointer<Entity>(), decreasing, TIME(0), 0, 1, 0,
                                                         NO_QUEST_ID, 1);
    buff->NumStacks = 5;
    auto& event = static_cast<TickEventStackableBuff&>(Event(buff));
    TIME const now = TIME::FromMs(1000);
    event.m_End = now + TIME::FromMs(12500);
    EXPECT_EQ(buff->GetNumStacks(now), 2u);
    EXPECT_FALSE(buff->RemoveStacks(now, 2));
    EXPECT_EQ(buff->NumStacks, 5u);
    EXPECT_TRUE(buff->RemoveStacks(now, 1));
    EXPECT_EQ(buff->NumStacks, 4u);

    // A definition duration of 0 cannot decrease: the stored count stands (no division by 0).
    decreasing->m_Duration = decreasing->m_DurationPlayer = 0;
    EXPECT_EQ(buff->GetNumStacks(now), 4u);

    // "MaxStacks" 1: stacks stay, the ability and quest are still taken.
    SharedPointer<Buff> single = MakeBuff(80, Buff::EBuffType_Default, 5000, 1);
    SharedPointer<CharacterBuff> one =
        Buff::CreateBuff(owner.Player, SharedPointer<Entity>(), single, TIME(0), 0, 1, 0, NO_QUEST_ID, 1);
    one->AddStack(TIME::FromMs(100), 12, QuestID_t{3, 4});
    EXPECT_EQ(one->NumStacks, 1u);
    EXPECT_EQ(one->SourceID, 12u);
    EXPECT_EQ(one->Quests.size(), 1u);
    // The reset counts from the event's last tick (none yet: the start), so it runs until 5000.
    EXPECT_EQ(one->GetNumStacks(TIME::FromMs(4999)), 1u);
    EXPECT_EQ(one->GetNumStacks(TIME::FromMs(5000)), 0u);
}

TEST_F(BuffTest, CauserKeysShareOrSeparate)
{
    TestPlayer owner = MakePlayer(3004);
    SharedPointer<NPC_t> a = MakeNPC(62), b = MakeNPC(63);
    SharedPointer<Buff> shared = MakeBuff(81), distinct = MakeBuff(82);
    distinct->m_DistinctCausers = true;
    Apply(owner.Player, a, shared);
    Apply(owner.Player, b, shared);
    Apply(owner.Player, a, distinct);
    Apply(owner.Player, b, distinct);
    BuffMap_t const& map = owner.Player->GetBuffs();
    ASSERT_EQ(map.size(), 3u);
    EXPECT_EQ(map.at(Entity::INVALID_BUFF_CAUSER_ID).size(), 1u);
    EXPECT_TRUE(map.at({EBuffCauser_NPC, 62}).count(82));
    EXPECT_TRUE(map.at({EBuffCauser_NPC, 63}).count(82));
    EXPECT_TRUE(owner.Player->HasBuff(distinct));

    // RemoveBuffStacks: n equal to the effective stacks removes; one less leaves one.
    SharedPointer<CharacterBuff> stacked = owner.Player->GetBuff(Entity::INVALID_BUFF_CAUSER_ID, 81);
    stacked->AddStack(TIME(0), 0, NO_QUEST_ID);
    stacked->AddStack(TIME(0), 0, NO_QUEST_ID);
    EXPECT_EQ(owner.Player->RemoveBuffStacks(Entity::INVALID_BUFF_CAUSER_ID, 81, 2, TIME(0)), 1u);
    EXPECT_EQ(owner.Player->RemoveBuffStacks(Entity::INVALID_BUFF_CAUSER_ID, 81, 1, TIME(0)), 0u);
    EXPECT_EQ(map.count(Entity::INVALID_BUFF_CAUSER_ID), 0u); // an emptied causer key goes
    EXPECT_TRUE(Event(stacked).IsDeletionRequested());
}

TEST_F(BuffTest, ConflictGroupReplacesAndStopsTheOldBuff)
{
    TestPlayer owner = MakePlayer(3005);
    SharedPointer<NPC_t> c1 = MakeNPC(64), c2 = MakeNPC(65);
    SharedPointer<Buff> a = MakeBuff(83), b = MakeBuff(84);
    auto group = MakeShared(new std::set<unsigned long>{83, 84});
    a->m_ConflictGroup = b->m_ConflictGroup = group;
    a->m_DistinctCausers = b->m_DistinctCausers = true;
    b->m_MaxTargets = 3;
    b->m_MaxTargetsShareID = "dot";
    SharedPointer<CharacterBuff> oldB = Apply(owner.Player, c1, b);
    SharedPointer<CharacterBuff> otherB = Apply(owner.Player, c2, b);
    Apply(owner.Player, c1, a);

    BuffCauserID_t const k1{EBuffCauser_NPC, 64}, k2{EBuffCauser_NPC, 65};
    EXPECT_FALSE(owner.Player->GetBuff(k1, 84));
    EXPECT_TRUE(owner.Player->GetBuff(k1, 83));
    EXPECT_TRUE(owner.Player->GetBuff(k2, 84)); // another causer's B stays
    // The replaced buff stops ticking and gives up its target registration.
    EXPECT_TRUE(Event(oldB).IsDeletionRequested());
    EXPECT_FALSE(Event(otherB).IsDeletionRequested());
    EXPECT_EQ(Entity::BuffUniqueMap.count({k1, "dot"}), 0u);
    EXPECT_EQ(Entity::BuffUniqueMap.count({k2, "dot"}), 1u);

    // Adding a definition already present keeps the present buff and stops the new one.
    SharedPointer<CharacterBuff> present = owner.Player->GetBuff(k1, 83);
    SharedPointer<CharacterBuff> duplicate = Apply(owner.Player, c1, a);
    EXPECT_EQ(owner.Player->GetBuff(k1, 83), present);
    EXPECT_TRUE(Event(duplicate).IsDeletionRequested());
    EXPECT_FALSE(Event(present).IsDeletionRequested());
}

TEST_F(BuffTest, MaxTargetsEvictsTheOldestByAJob)
{
    TestPlayer t1 = MakePlayer(3011), t2 = MakePlayer(3012), t3 = MakePlayer(3013);
    SharedPointer<NPC_t> causer = MakeNPC(66);
    SharedPointer<Buff> mark = MakeBuff(85);
    mark->m_DistinctCausers = true;
    mark->m_MaxTargets = 2;
    mark->m_MaxTargetsShareID = "mark";
    BuffCauserID_t const key{EBuffCauser_NPC, 66};
    Apply(t1.Player, causer, mark);
    Apply(t2.Player, causer, mark);
    EXPECT_EQ(RunQueuedJobs(), 0);
    Apply(t3.Player, causer, mark);
    EXPECT_TRUE(t1.Player->GetBuff(key, 85)); // removed later, by the job
    EXPECT_EQ(RunQueuedJobs(), 1);
    EXPECT_FALSE(t1.Player->GetBuff(key, 85));
    std::vector<Sent_t> removal = t1.TakeSent();
    ASSERT_EQ(removal.size(), 1u);
    EXPECT_EQ(removal[0].Type, 76u);
    EXPECT_EQ(LoadBig32(removal[0].Payload, 40), 0u); // stacks 0: removed
    auto const& list = Entity::BuffUniqueMap.at({key, "mark"});
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].first.GetUnsafe(), t2.Player.Get());
    EXPECT_EQ(list[1].first.GetUnsafe(), t3.Player.Get());

    // Re-applying to T2, the oldest of a full list, takes it off without a job.
    t2.Player->RemoveBuff(key, 85);
    Apply(t2.Player, causer, mark);
    Apply(t2.Player, causer, mark); // present: kept, list unchanged
    EXPECT_EQ(RunQueuedJobs(), 0);

    // A shared budget with a smaller limit only appends while the list is longer than it.
    SharedPointer<Buff> small = MakeBuff(86);
    small->m_DistinctCausers = true;
    small->m_MaxTargets = 1;
    small->m_MaxTargetsShareID = "mark";
    Apply(t1.Player, causer, small);
    EXPECT_EQ(RunQueuedJobs(), 0);
    EXPECT_EQ(Entity::BuffUniqueMap.at({key, "mark"}).size(), 3u);
}

TEST_F(BuffTest, TriggersAddStacksAndRemoveRequiredBuffs)
{
    TestPlayer owner = MakePlayer(3020);
    SharedPointer<NPC_t> causer = MakeNPC(67);
    SharedPointer<Buff> rage = MakeBuff(90, Buff::EBuffType_Stackable, 10000, 10);
    SharedPointer<Buff> charge = MakeBuff(91, Buff::EBuffType_Stackable, 10000, 10);
    SharedPointer<Buff> fragile = MakeBuff(92);
    fragile->m_RemoveTriggers["Character.Hit"] = Buff::RemoveBuffTrigger_t{};
    Buff::Register(rage);
    Buff::Register(charge);
    Buff::Register(fragile);
    BuffTrigger three;
    three.m_Buff = rage;
    three.m_Stacks = 3;
    Buff::RegisterTrigger("Character.Hit", three);
    BuffTrigger zero;
    zero.m_Buff = charge;
    zero.m_Stacks = 0;
    Buff::RegisterTrigger("Character.Healed", zero);

    XOrShift_RNG_64 rng(5);
    AtomicParts_t parts;
    std::set<CharacterBuff const*> none;
    auto trigger = [&](std::string const& event, uint64_t mask) {
        return Entity::TriggerBuffs(causer, owner.Player, event, 10.0, 1.0, 1, 0, mask, TIME(0), rng, parts, none, {});
    };
    BuffCauserID_t const key = Entity::INVALID_BUFF_CAUSER_ID;

    // Mask 0: nothing fires and no number is drawn.
    uint64_t const before = rng.GetState();
    EXPECT_FALSE(trigger("Character.Hit", 0));
    EXPECT_EQ(rng.GetState(), before);

    Apply(owner.Player, causer, fragile);
    fragile->m_RemoveTriggers["Character.Hit"].m_Mask = 1;
    SharedPointer<NetworkPacketBuff> packet = trigger("Character.Hit", 1);
    ASSERT_TRUE(packet);
    EXPECT_EQ(owner.Player->GetBuff(key, 90)->NumStacks, 3u);
    EXPECT_FALSE(owner.Player->GetBuff(key, 92)); // removed whole
    trigger("Character.Hit", 1);
    EXPECT_EQ(owner.Player->GetBuff(key, 90)->NumStacks, 6u);

    trigger("Character.Healed", 1);
    EXPECT_EQ(owner.Player->GetBuff(key, 91)->NumStacks, 1u);
    trigger("Character.Healed", 1);
    EXPECT_EQ(owner.Player->GetBuff(key, 91)->NumStacks, 2u);

    // "RemoveStacks" "All": the required buff goes, and its removal element comes first.
    SharedPointer<Buff> burst = MakeBuff(93);
    Buff::Register(burst);
    BuffTrigger consume;
    consume.m_Buff = burst;
    consume.m_RequiredBuffs.push_back({90, 0, 3, 0xFFFFFFFFu, false, false});
    Buff::RegisterTrigger("Character.Crit", consume);
    Buff::RegisterTrigger("Character.Crit", consume); // the second cannot fire on the same stacks
    packet = trigger("Character.Crit", 1);
    ASSERT_TRUE(packet);
    std::vector<uint8_t> const payload = Payload(*packet);
    ASSERT_EQ(payload.size(), 2u * 49);
    EXPECT_EQ(LoadBig64(payload, 16), 90u);
    EXPECT_EQ(LoadBig32(payload, 40), 0u); // removal element
    EXPECT_EQ(LoadBig64(payload, 49 + 16), 93u);
    EXPECT_EQ(LoadBig32(payload, 49 + 40), 1u);
    EXPECT_FALSE(owner.Player->GetBuff(key, 90));
    EXPECT_FALSE(trigger("Character.Crit", 1)); // requirement missing now
}

TEST_F(BuffTest, RequirementFromTriggerMatchesTheEventAbility)
{
    TestPlayer owner = MakePlayer(3021);
    SharedPointer<Buff> primed = MakeBuff(94), follow = MakeBuff(95);
    BuffTrigger trigger;
    trigger.m_Buff = follow;
    trigger.m_RequiredBuffs.push_back({94, 0, 1, 0, true, true});
    SharedPointer<CharacterBuff> buff =
        Buff::CreateBuff(owner.Player, SharedPointer<Entity>(), primed, TIME(0), 0, 1, 700, NO_QUEST_ID, 1);
    Entity::AddBuff(owner.Player, Entity::INVALID_BUFF_CAUSER_ID, buff);
    Entity::BuffRemovals_t removals;
    EXPECT_TRUE(owner.Player->CheckBuffRequirements(SharedPointer<Entity>(), follow, trigger, 700, TIME(0), removals));
    EXPECT_TRUE(owner.Player->CheckBuffRequirements(SharedPointer<Entity>(), follow, trigger, 0, TIME(0), removals));
    EXPECT_FALSE(owner.Player->CheckBuffRequirements(SharedPointer<Entity>(), follow, trigger, 701, TIME(0), removals));
}

// ---------------------------------------------------------------------------------------
// Value modifiers
// ---------------------------------------------------------------------------------------

TEST_F(BuffTest, ModifyValueBuffTable)
{
    SharedPointer<NPC_t> causer = MakeNPC(68), stranger = MakeNPC(69);
    struct Mod
    {
        char const* key;
        unsigned char flags;
        float value;
        uint32_t stacks; // stored stacks
        bool expired;
        bool distinct;
    };
    struct Case
    {
        char const* name;
        std::vector<Mod> mods;
        SharedPointer<Entity> other;
        double value;
        double expected;
    };
    unsigned char const P = Entity::MODIFIER_IS_PERCENT, S = Entity::MODIFIER_IS_STACKABLE,
                        C = Entity::MODIFIER_LIMIT_TO_CAUSER;
    std::vector<Case> const cases = {
        {"no buffs", {}, {}, 100.0, 100.0},
        {"additive before percentages", {{"Damage", P, 10, 1, false, false}, {"Damage", P, 10, 1, false, false}, {"Damage", 0, 5, 1, false, false}}, {}, 100.0, 127.05},
        {"-150 % gives 0", {{"Damage", P, -150, 1, false, false}}, {}, 100.0, 0.0},
        {"percent x effective stacks", {{"Damage", P | S, 3, 4, false, false}}, {}, 100.0, 112.0},
        {"expired stackable counts 0", {{"Damage", P | S, 3, 4, true, false}}, {}, 100.0, 100.0},
        {"other key ignored", {{"Healing", P, 50, 1, false, false}}, {}, 100.0, 100.0},
        {"LimitToCauser, other is the causer", {{"Damage", P | C, 50, 1, false, true}}, causer, 100.0, 150.0},
        {"LimitToCauser, another other", {{"Damage", P | C, 50, 1, false, true}}, stranger, 100.0, 100.0},
        {"LimitToCauser, no other", {{"Damage", P | C, 50, 1, false, true}}, {}, 100.0, 100.0},
        {"LimitToCauser without DistinctCausers", {{"Damage", P | C, 50, 1, false, false}}, stranger, 100.0, 150.0},
    };
    unsigned long id = 100;
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.name);
        TestPlayer owner = MakePlayer(3100 + id);
        for (Mod const& m : c.mods)
        {
            SharedPointer<Buff> definition = MakeBuff(id++, Buff::EBuffType_Stackable, 1000, 10);
            definition->m_Modifiers[m.key] = {m.flags, m.value};
            definition->m_DistinctCausers = m.distinct;
            SharedPointer<CharacterBuff> buff = Apply(owner.Player, causer, definition, m.expired ? TIME::FromMs(-5000) : TIME(0));
            buff->NumStacks = m.stacks;
        }
        Entity::LimitedFunction_t limited;
        double const result = Entity::ModifyValueBuff(owner.Player, c.other, "Damage", c.value, TIME(0), limited);
        EXPECT_NEAR(result, c.expected, 1e-9);
        EXPECT_FALSE(limited);
    }
    EXPECT_EQ(Entity::GetLevelScaling("2.5"), 2.5);
    EXPECT_EQ(Entity::GetLevelScaling("abc"), 0.0);
    EXPECT_EQ(Entity::GetLevelScaling("PlayerHealth"), static_cast<double>(1.1f));
}

TEST_F(BuffTest, AbsorbPaysFromTheStoredValue)
{
    TestPlayer owner = MakePlayer(3200);
    owner.Player->m_Level->m_Value = 2;
    SharedPointer<Buff> shield = MakeBuff(120, Buff::EBuffType_Default, 10000, 1);
    shield->m_Modifiers["DamageIn"] = {Entity::MODIFIER_IS_PERCENT | Entity::MODIFIER_LIMIT_TO_STORED_VALUE, -100.0f};
    shield->m_RemoveIfStoredValueIsZero = true;
    shield->m_MaxStoredValue = 1000.0;
    SharedPointer<CharacterBuff> buff =
        Buff::CreateBuff(owner.Player, SharedPointer<Entity>(), shield, TIME(0), 30.0, 1.0, 0, NO_QUEST_ID, 2);
    Entity::AddBuff(owner.Player, Entity::INVALID_BUFF_CAUSER_ID, buff);

    Entity::LimitedFunction_t limited;
    double const unlimited = Entity::ModifyValueBuff(owner.Player, SharedPointer<Entity>(), "DamageIn", 50.0, TIME(0), limited);
    EXPECT_EQ(unlimited, 50.0);
    ASSERT_TRUE(limited);
    double const cap = 1.1 * 30.0 * 1.1;
    EXPECT_NEAR(limited(50.0), 50.0 - cap, 1e-9);
    EXPECT_NEAR(buff->GetStoredValue().first, 30.0 - cap, 1e-9);
    EXPECT_TRUE(owner.Player->GetBuff(Entity::INVALID_BUFF_CAUSER_ID, 120));
    EXPECT_EQ(RunQueuedJobs(), 1); // used up: removed by a job, which tells the client
    EXPECT_FALSE(owner.Player->GetBuff(Entity::INVALID_BUFF_CAUSER_ID, 120));
    EXPECT_EQ(owner.TakeTypes(), std::vector<uint32_t>{76});
}
