// The lock stripes of entities, the calling thread's locked set, the active-buff and loot
// records and the random engine.
#include <concepts>
#include <random>
#include <thread>

#include "character_fixture.h"
#include "characters/currentloot.h"

using namespace CharacterTest;

namespace
{
class RecordTest : public CharacterTestBase
{
};

// Whether another thread can take the lock at once (it is free).
bool FreeForOthers(SharedMutex* mutex)
{
    bool held = false;
    std::thread([&] { held = LOCK(*mutex, 0).IsHeld(); }).join();
    return held;
}
} // namespace

TEST_F(RecordTest, StripesFollowTheLowSevenBits)
{
    using P = Player_t;
    EXPECT_EQ(P::GetEditMutex(P::EPlayerMutex_Edit, 5), &Entity::Mutexes[133]);
    EXPECT_EQ(P::GetEditMutex(P::EPlayerMutex_Edit, 133), &Entity::Mutexes[133]);
    EXPECT_EQ(P::GetEditMutex(P::EPlayerMutex_JobQueue, 133), &Entity::Mutexes[5]);
    EXPECT_EQ(P::GetEditMutexIndex(133), 5u);
    EXPECT_NE(P::GetEditMutex(P::EPlayerMutex_Edit, 6), P::GetEditMutex(P::EPlayerMutex_Edit, 5));
    TestPlayer player = MakePlayer(5100);
    EXPECT_EQ(player.Player->GetEditMutexIndex(), player.Player->m_ClientID & 127);
    EXPECT_EQ(player.Player->GetDefaultMutex(), P::GetEditMutex(P::EPlayerMutex_Edit, player.Player->m_ClientID));

    // Entities sharing a stripe are locked together: the stripe is taken twice and released twice.
    SharedPointer<NPC_t> follower = MakeNPC(5101);
    follower->SetMaster(player.Player);
    PlainEntity vehicle(3), planet(4);
    {
        MULTILOCK both({follower->GetDefaultMutex(), player.Player->GetDefaultMutex(), vehicle.GetDefaultMutex(),
                        planet.GetDefaultMutex()},
                       INFINITE);
        EXPECT_TRUE(both.IsHeld());
        EXPECT_FALSE(FreeForOthers(player.Player->GetDefaultMutex()));
        EXPECT_FALSE(FreeForOthers(planet.GetDefaultMutex()));
    }
    EXPECT_TRUE(FreeForOthers(player.Player->GetDefaultMutex()));
    EXPECT_TRUE(FreeForOthers(&Entity::Mutexes[640]));
}

TEST_F(RecordTest, TheThreadsEmptyLockedSetIsResetOnEveryCall)
{
    WeakPointer<Entity> held;
    LockedEntities_t& first = LockedEntities_t::None();
    {
        SharedPointer<Entity> planet = MakeShared<Entity>(new PlainEntity(9));
        held = planet;
        first.Entities.insert(planet);
    }
    first.ScriptCallsAllowed = false;
    first.ScriptCallRequested = true;
    LockedEntities_t& second = LockedEntities_t::None();
    EXPECT_EQ(&first, &second);
    EXPECT_EQ(&second, &LockedEntities_t::Empty);
    EXPECT_TRUE(second.Entities.empty());
    EXPECT_TRUE(second.ScriptCallsAllowed);
    EXPECT_FALSE(second.ScriptCallRequested);
    EXPECT_FALSE(held.GetShared()); // the reference it held is released
    // Another thread has its own.
    LockedEntities_t* other = nullptr;
    std::thread([&] { other = &LockedEntities_t::None(); }).join();
    EXPECT_NE(other, &second);
}

TEST_F(RecordTest, BuffRecordFields)
{
    TestPlayer target = MakePlayer(5300);
    SharedPointer<NPC_t> causer = MakeNPC(5301);
    SharedPointer<Buff> definition = MakeBuff(530);
    QuestID_t quest;
    quest.m_QuestID = 5; // (5, no server): one entry
    CharacterBuffWithEvent first(definition, causer, 77, quest, true);
    CharacterBuffWithEvent second(definition, SharedPointer<Entity>(), 0, NO_QUEST_ID, false);
    EXPECT_EQ(second.UniqueCastID, first.UniqueCastID + 1);
    EXPECT_EQ(first.NumStacks, 1u);
    EXPECT_TRUE(first.TargetCountsAsPlayer);
    EXPECT_EQ(first.Definition.Get(), definition.Get());
    EXPECT_EQ(first.Causer.GetShared().Get(), causer.Get());
    EXPECT_EQ(first.SourceID, 77u);
    EXPECT_EQ(first.Quests, std::set<QuestID_t>{quest});
    EXPECT_TRUE(second.Quests.empty());
    EXPECT_FALSE(second.Causer.GetShared());
}

TEST_F(RecordTest, LootRecordHoldsWhatItWasGiven)
{
    int stored = 0;
    CharacterBase::CurrentLoot_t loot([&](SharedPointer<Player_t> const&, InventoryItem_t::Handler_t const&) { ++stored; },
                                      InventoryItem_t());
    EXPECT_EQ(loot.InventoryPosition, 101);
    loot.Store(SharedPointer<Player_t>(), InventoryItem_t::Handler_t());
    EXPECT_EQ(stored, 1);
}

TEST(RandomEngineTest, IsAStandardBitGeneratorWithRealsBelowOne)
{
    static_assert(std::uniform_random_bit_generator<XOrShift_RNG_64>);
    XOrShift_RNG_64 a(42), b(42);
    std::uniform_int_distribution<int> dice(1, 6);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(dice(a), dice(b));
    // Reals are the one draw scaled by 2^-64: the next raw draw of an equal generator gives it.
    XOrShift_RNG_64 raw(7), real(7);
    for (int i = 0; i < 50; ++i)
    {
        double const expected = static_cast<double>(raw()) * 0x1p-64;
        EXPECT_EQ(real.GetDouble(), expected < 1.0 ? expected : 0.9999999999999999);
    }
    XOrShift_RNG_64 fresh = GetGoodFastRandomNumberGenerator();
    EXPECT_NE(fresh.GetState(), 0u);
}
