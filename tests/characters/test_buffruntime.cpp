// Active buffs made from definitions, their tick events on a hand-driven clock, their stored
// records, and the buff changes that value computations leave for later.
#include <cmath>

#include "character_fixture.h"

using namespace CharacterTest;

namespace
{
class BuffRuntimeTest : public CharacterTestBase
{
protected:
    static TickEventBuffBase& Event(SharedPointer<CharacterBuff> const& buff)
    {
        return *static_cast<CharacterBuffWithEvent&>(*buff).event;
    }
    static TickEventStackableBuff& Stackable(SharedPointer<CharacterBuff> const& buff)
    {
        return dynamic_cast<TickEventStackableBuff&>(Event(buff));
    }
    static TickEventCumulativeDamageBuff& Cumulative(SharedPointer<CharacterBuff> const& buff)
    {
        return dynamic_cast<TickEventCumulativeDamageBuff&>(Event(buff));
    }
    // One run of the event as the tick manager would make it at its due time.
    static void Tick(TickEvent& event)
    {
        event.m_DueTime += TIME::FromMs(event.m_Interval);
        event.DoTickAction();
    }
    static SharedPointer<CharacterBuff> Apply(SharedPointer<Entity> const& owner, SharedPointer<Entity> const& causer,
                                              SharedPointer<Buff const> const& definition, TIME now = TIME(0),
                                              double amount = 0.0, double factor = 1.0)
    {
        SharedPointer<CharacterBuff> buff =
            Buff::CreateBuff(owner, causer, definition, now, amount, factor, 0, NO_QUEST_ID, 1);
        Entity::AddBuff(owner, causer, buff);
        Event(buff).m_DueTime = now;
        return buff;
    }
    static SharedPointer<CumulativeDamageBuff> MakeCumulative(unsigned long id, uint32_t intervalMs,
                                                              std::vector<std::pair<uint32_t, char const*>> ticks)
    {
        SharedPointer<Buff> buff = MakeBuff(id, Buff::EBuffType_CumulativeDamage);
        auto& cumulative = static_cast<CumulativeDamageBuff&>(*buff);
        cumulative.m_TickIntervalMs = intervalMs;
        for (auto const& [tick, formula] : ticks)
        {
            std::unique_ptr<Buff::Formula_t> compiled = CompileFormula<double, Buff::Context_t, unsigned long, std::string>(
                formula, FormulaDataOffsets_t(), Buff::Formula_t::FunctionHandler_t(&GetBuffFunctionHandler));
            EXPECT_TRUE(compiled) << formula;
            cumulative.m_DamageEntries.push_back({MakeShared<Buff::Formula_t const>(compiled.release()), "Fire", tick});
        }
        return buff.DynamicCast<CumulativeDamageBuff>();
    }
    static std::vector<uint8_t> Save(SharedPointer<CharacterBuff> const& buff, TIME now)
    {
        std::vector<uint8_t> bytes(buff->GetSerializedSize());
        buff->Serialize(Network::Buffer_t(bytes.data(), bytes.size()), now);
        return bytes;
    }
};

using Batches = std::vector<std::map<std::string, int32_t>>;
Batches AsVector(Buff::DamageBatches_t const& batches) { return Batches(batches.begin(), batches.end()); }
} // namespace

TEST_F(BuffRuntimeTest, DurationsCausersAndStoredValues)
{
    TestPlayer player = MakePlayer(4001);
    SharedPointer<NPC_t> npc = MakeNPC(71), other = MakeNPC(72);
    SharedPointer<Buff> buff = MakeBuff(101, Buff::EBuffType_Stackable, 4000);
    buff->m_DurationPlayer = 9000;
    buff->m_MaxStoredValue = 8;
    TIME const start = TIME::FromMs(777);
    SharedPointer<CharacterBuff> onPlayer = Apply(player.Player, npc, buff, start, 5.0, 2.0);
    SharedPointer<CharacterBuff> onNpc = Apply(npc, player.Player, buff, start);
    EXPECT_EQ(Stackable(onPlayer).m_End, start + TIME::FromMs(9000));
    EXPECT_EQ(Stackable(onNpc).m_End, start + TIME::FromMs(4000));
    EXPECT_EQ(Stackable(onNpc).m_Interval, 50u);
    EXPECT_EQ(Stackable(onNpc).m_RemainingRuns, -1);

    // Stored value: 5, then raised by 20 under the cap 8 x 2.
    EXPECT_EQ(onPlayer->GetStoredValue(), std::make_pair(5.0, uint8_t(1)));
    buff->AddDamage(-20.0, 33, onPlayer, 2.0, 7);
    EXPECT_EQ(onPlayer->GetStoredValue(), std::make_pair(16.0, uint8_t(7)));
    EXPECT_EQ(onPlayer->SourceID, 33u);

    // Without a cap (+inf x 0 is no number) the sum stands; a NaN amount adds nothing.
    buff->m_MaxStoredValue = std::numeric_limits<double>::infinity();
    buff->AddDamage(4.0, 0, onPlayer, 0.0, 7);
    EXPECT_EQ(onPlayer->GetStoredValue().first, 20.0);
    buff->AddDamage(std::nan(""), 0, onPlayer, 1.0, 7);
    EXPECT_EQ(onPlayer->GetStoredValue().first, 20.0);

    // Without distinct causers two causers meet the same instance.
    EXPECT_EQ(Entity::GetBuffCauserID(npc, buff), Entity::GetBuffCauserID(other, buff));
    EXPECT_EQ(Stackable(onPlayer).m_CauserKey, Entity::INVALID_BUFF_CAUSER_ID);
    EXPECT_FALSE(Buff::CreateBuff(npc, npc, SharedPointer<Buff const>(), start, 0, 0, 0, NO_QUEST_ID, 1));
}

TEST_F(BuffRuntimeTest, CumulativeDamageBatches)
{
    SharedPointer<CumulativeDamageBuff> sparse = MakeCumulative(102, 1000, {{1, "5"}, {3, "7"}});
    EXPECT_EQ(AsVector(sparse->GetDamageBatches(0)), (Batches{{}, {{"Fire", 5}}, {}, {{"Fire", 7}}}));

    SharedPointer<CumulativeDamageBuff> quarter = MakeCumulative(103, 1000, {{0, "{Input:GetDamage()} * 0.25"}});
    EXPECT_EQ(AsVector(quarter->GetDamageBatches(10)), (Batches{{{"Fire", 2}}}));
    EXPECT_EQ(AsVector(quarter->GetDamageBatches(-10)), (Batches{{{"Fire", -2}}}));
    EXPECT_EQ(AsVector(quarter->GetDamageBatches(1e300)), (Batches{{{"Fire", INT32_MAX}}}));

    // New damage merges into what is pending, position by position.
    SharedPointer<NPC_t> holder = MakeNPC(73);
    SharedPointer<CumulativeDamageBuff> merge = MakeCumulative(104, 1000, {});
    SharedPointer<CharacterBuff> buff = Apply(holder, SharedPointer<Entity>(), merge, TIME::FromMs(100));
    TickEventCumulativeDamageBuff& event = Cumulative(buff);
    event.AddDamage({{{"fire", 10}}, {{"fire", 10}}});
    event.m_LastTick = TIME::FromMs(2000);
    event.AddDamage({{{"fire", 5}, {"frost", 3}}, {{"fire", 1}}, {{"fire", 2}}});
    EXPECT_EQ(AsVector(event.m_Batches), (Batches{{{"fire", 15}, {"frost", 3}}, {{"fire", 11}}, {{"fire", 2}}}));
    EXPECT_EQ(event.m_End, TIME::FromMs(5000));
    EXPECT_EQ(buff->GetRemainingDamage(), 31.0);
    event.RequestDeletion();
    EXPECT_EQ(buff->GetRemainingDamage(), 0.0);
}

TEST_F(BuffRuntimeTest, StackableEventCountsDownAndRemovesTheBuff)
{
    SharedPointer<NPC_t> holder = MakeNPC(74);
    SharedPointer<Buff> timed = MakeBuff(105, Buff::EBuffType_Default, 120);
    SharedPointer<CharacterBuff> buff = Apply(holder, SharedPointer<Entity>(), timed);
    TickEventStackableBuff& event = Stackable(buff);
    std::vector<uint32_t> remaining;
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_TRUE(holder->GetBuff(Entity::INVALID_BUFF_CAUSER_ID, 105)) << i;
        Tick(event);
        remaining.push_back(event.m_RemainingDuration);
    }
    EXPECT_EQ(remaining, (std::vector<uint32_t>{70, 20, 0}));
    EXPECT_FALSE(holder->GetBuff(Entity::INVALID_BUFF_CAUSER_ID, 105));
    EXPECT_TRUE(event.IsDeletionRequested());

    // A base duration of 0 never runs out.
    SharedPointer<CharacterBuff> endless = Apply(holder, SharedPointer<Entity>(), MakeBuff(106, Buff::EBuffType_Default, 0));
    for (int i = 0; i < 5; ++i)
        Tick(Event(endless));
    EXPECT_FALSE(Event(endless).IsDeletionRequested());
    EXPECT_TRUE(holder->GetBuff(Entity::INVALID_BUFF_CAUSER_ID, 106));

    // A holder that is gone ends the event.
    SharedPointer<TickEventStackableBuff> orphan;
    {
        SharedPointer<NPC_t> gone = MakeShared(new NPC_t(75));
        orphan = MakeShared(new TickEventStackableBuff(gone, SharedPointer<Entity>(), Entity::INVALID_BUFF_CAUSER_ID,
                                                       timed, TIME(0), 1000, 1));
    }
    orphan->DoTickAction();
    EXPECT_TRUE(orphan->IsDeletionRequested());
}

TEST_F(BuffRuntimeTest, DurationActionsOfAnAddedStack)
{
    SharedPointer<NPC_t> holder = MakeNPC(76);
    struct Case_t
    {
        Buff::EOnAddStack action;
        uint32_t remaining;
        int64_t endMs;
    };
    // 200 ms left of 1000, last tick at 800 ms.
    for (Case_t const c : {Case_t{Buff::EOnAddStack_ResetDuration, 1000, 1800},
                           Case_t{Buff::EOnAddStack_IncreaseDuration, 1200, 2000},
                           Case_t{Buff::EOnAddStack_KeepDuration, 200, 1000}})
    {
        SharedPointer<Buff> buff = MakeBuff(107 + c.action, Buff::EBuffType_Stackable, 1000);
        buff->m_OnAddStack = c.action;
        SharedPointer<CharacterBuff> instance = Apply(holder, SharedPointer<Entity>(), buff);
        TickEventStackableBuff& event = Stackable(instance);
        for (int i = 0; i < 16; ++i)
            Tick(event);
        ASSERT_EQ(event.m_RemainingDuration, 200u);
        instance->AddStack(TIME::FromMs(810), 0, NO_QUEST_ID);
        EXPECT_EQ(event.m_RemainingDuration, c.remaining) << c.action;
        EXPECT_EQ(event.m_End, TIME::FromMs(c.endMs)) << c.action;
    }
}

TEST_F(BuffRuntimeTest, CumulativeEventDealsABatchPerTickThenEnds)
{
    TestPlayer holder = MakePlayer(4002);
    SharedPointer<CumulativeDamageBuff> burn = MakeCumulative(110, 500, {{0, "100"}, {1, "200"}});
    SharedPointer<CharacterBuff> buff = Apply(holder.Player, SharedPointer<Entity>(), burn);
    TickEventCumulativeDamageBuff& event = Cumulative(buff);
    ASSERT_EQ(event.m_Batches.size(), 2u);
    Tick(event);
    EXPECT_EQ(event.m_Batches.size(), 1u);
    EXPECT_FALSE(event.IsDeletionRequested());
    Tick(event);
    EXPECT_TRUE(event.IsDeletionRequested());
    EXPECT_FALSE(holder.Player->GetBuff(Entity::INVALID_BUFF_CAUSER_ID, 110));
}

TEST_F(BuffRuntimeTest, StoredRecordsKeepTimesAndBatches)
{
    TestPlayer player = MakePlayer(4003);
    SharedPointer<NPC_t> npc = MakeNPC(77);
    SharedPointer<Buff> timed = MakeBuff(111, Buff::EBuffType_Stackable, 60000);
    timed->m_DistinctCausers = true;
    SharedPointer<CumulativeDamageBuff> burn = MakeCumulative(112, 1000, {{0, "3"}, {2, "4"}});
    TIME const start = TIME::FromMs(1000);
    SharedPointer<CharacterBuff> stack = Apply(player.Player, npc, timed, start, 12.0);
    SharedPointer<CharacterBuff> dot = Apply(player.Player, npc, burn, start);
    TIME const saved = Stackable(stack).m_End - TIME::FromMs(300);
    std::vector<uint8_t> const stackBytes = Save(stack, saved), dotBytes = Save(dot, saved);

    TIME const later = saved + TIME::FromMs(600000);
    Network::CBuffer_t in(stackBytes);
    SharedPointer<CharacterBuff> back = Buff::CreateBuff(player.Player, {EBuffCauser_NPC, 77}, timed, later, in, 8);
    ASSERT_TRUE(back);
    EXPECT_EQ(in.m_Size, 0u);
    EXPECT_EQ(Stackable(back).m_End, later + TIME::FromMs(300));
    EXPECT_EQ(Stackable(back).m_RemainingDuration, 300u);
    EXPECT_EQ(back->GetStoredValue().first, 12.0);
    EXPECT_EQ(back->Causer.GetShared().Get(), npc.Get());

    Network::CBuffer_t dotIn(dotBytes);
    SharedPointer<CharacterBuff> dotBack = Buff::CreateBuff(player.Player, {EBuffCauser_NPC, 77}, burn, later, dotIn, 8);
    ASSERT_TRUE(dotBack);
    EXPECT_EQ(AsVector(Cumulative(dotBack).m_Batches), (Batches{{{"Fire", 3}}, {}, {{"Fire", 4}}}));
    EXPECT_EQ(Cumulative(dotBack).m_End, later + TIME::FromMs(3000));

    // Causer kind 254 is the holder itself; a causer that is gone leaves none but keeps the key.
    Network::CBuffer_t self(stackBytes);
    EXPECT_EQ(Buff::CreateBuff(player.Player, {static_cast<EBuffCauser>(254), 5}, timed, later, self, 8)
                  ->Causer.GetShared()
                  .Get(),
              player.Player.Get());
    Network::CBuffer_t missing(stackBytes);
    SharedPointer<CharacterBuff> orphan = Buff::CreateBuff(player.Player, {EBuffCauser_NPC, 999}, timed, later, missing, 8);
    EXPECT_FALSE(orphan->Causer.GetShared());
    EXPECT_EQ(Stackable(orphan).m_CauserKey, (BuffCauserID_t{EBuffCauser_NPC, 999}));
}

TEST_F(BuffRuntimeTest, EventRecordsOfOldVersionsAndDamagedRecords)
{
    SharedPointer<NPC_t> holder = MakeNPC(78);
    SharedPointer<Buff> timed = MakeBuff(113, Buff::EBuffType_Stackable, 1000);
    // Version 3: no stored level byte.
    std::vector<uint8_t> v3 = {1, 0x40, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    Network::CBuffer_t in(v3);
    SharedPointer<TickEventBuffBase> event =
        TickEventBuffBase::Deserialize(in, 1000, 1, holder, SharedPointer<Entity>(), Entity::INVALID_BUFF_CAUSER_ID,
                                       timed, TIME(0), 3);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->m_StoredLevel, 50u);
    EXPECT_EQ(event->m_StoredValue, 5.0);
    EXPECT_EQ(in.m_Size, 0u);

    // Batch or entry counts beyond the bytes left refuse the record and leave the cursor.
    std::vector<std::vector<uint8_t>> damaged = {
        {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
        {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 'a', 0, 0, 0, 0, 1},
        {7, 0, 0, 0, 0, 0, 0, 0, 0, 1},
    };
    for (std::vector<uint8_t> const& bytes : damaged)
    {
        Network::CBuffer_t bad(bytes);
        EXPECT_FALSE(TickEventBuffBase::Deserialize(bad, 1000, 0, holder, SharedPointer<Entity>(),
                                                    Entity::INVALID_BUFF_CAUSER_ID, timed, TIME(0), 8));
        EXPECT_EQ(bad.m_Size, bytes.size());
    }
}

TEST_F(BuffRuntimeTest, DeferredBuffChanges)
{
    TestPlayer player = MakePlayer(4004);
    SharedPointer<Buff> rage = MakeBuff(114, Buff::EBuffType_Stackable, 10000, 10);
    rage->m_DistinctCausers = true;
    BuffCauserID_t const own = Entity::GetOwnCauserID(*player.Player);

    // Put on: made with the player as causer and target, then a stack more.
    ModifyValueTalentBuffDesc_t add{rage, 0};
    add.ToFunction(player.Player)();
    SharedPointer<CharacterBuff> buff = player.Player->GetBuff(own, 114);
    ASSERT_TRUE(buff);
    EXPECT_EQ(buff->NumStacks, 1u);
    EXPECT_EQ(player.TakeTypes(), (std::vector<uint32_t>{76}));
    for (int i = 0; i < 4; ++i)
        add.ToFunction(player.Player)();
    EXPECT_EQ(buff->NumStacks, 5u);
    player.TakeTypes();

    // Removing 3 of 5 leaves 2 and tells the client.
    ModifyValueTalentBuffDesc_t{rage, 3}.ToFunction(player.Player)();
    EXPECT_EQ(buff->NumStacks, 2u);
    EXPECT_EQ(player.TakeTypes(), (std::vector<uint32_t>{76}));
    // No definition: nothing at all.
    ModifyValueTalentBuffDesc_t{SharedPointer<Buff const>(), 3}.ToFunction(player.Player)();
    EXPECT_TRUE(player.TakeTypes().empty());

    // Finish carries out the buff changes before the callables.
    SharedPointer<Buff> calm = MakeBuff(115, Buff::EBuffType_Default, 10000, 1);
    ModifyValueHelper_t helper;
    bool sawBuff = false;
    helper.m_Callables.push_back([&] { sawBuff = bool(player.Player->GetBuff(Entity::INVALID_BUFF_CAUSER_ID, 115)); });
    helper.m_BuffChanges.push_back({calm, 0});
    helper.Finish(player.Player);
    EXPECT_TRUE(sawBuff);
}
