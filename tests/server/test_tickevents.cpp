// The core tick events: their type codes, crafting counts, player events ending with their
// player, terrain events ending once their terrain is gone, and the quest-interaction cast.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <utility>

#include "characters/npc.h"
#include "characters/player.h"
#include "content/abilityloader.h"
#include "content/buffmanager.h"
#include "content/professions.h"
#include "server/teleportoperation.h"
#include "server/tick.h"
#include "server/tickevents.h"
#include "terrain/terrain_streaming.h"
#include "universe/sector.h"

namespace
{
SharedPointer<Recipe const> MakeRecipe(uint32_t durationMs)
{
    auto* recipe = new Recipe();
    recipe->m_ID = 77;
    recipe->m_CraftingDuration = durationMs;
    return SharedPointer<Recipe const>(MakeShared(recipe));
}
} // namespace

TEST(TickEvents, TypeCodes)
{
    SharedPointer<Player_t> const player = MakeShared(new Player_t());
    std::pair<std::unique_ptr<TickEvent>, uint32_t> const cases[] = {
        {std::make_unique<TickEventNpcTick>(WeakPointer<Terrain>()), 6},
        {std::make_unique<TickEventSectorNpcTick>(SharedPointer<Sector>()), 7},
        {std::make_unique<TickEventHunger>(player), 8},
        {std::make_unique<TickEventRegeneration>(player), 9},
        {std::make_unique<TickEventCraft>(player, MakeRecipe(100), false, std::vector<TickEventCraft::Slot_t>{}, 1), 10},
        {std::make_unique<TickEventTeleportCast>(SharedPointer<TeleportOperation>(), player), 12},
        {std::make_unique<TickEventShutdown>(1, System::Stop), 13},
        {std::make_unique<TickEventRemoveChunk>(WeakPointer<Terrain>(), VECTOR2<long, long>(0, 0), 0, 15000), 14},
        {std::make_unique<TickEventSaveTerrain>(SharedPointer<Terrain>()), 15},
        {std::make_unique<TickEventUpdateTerrainBlocks>(WeakPointer<Terrain>()), 16},
    };
    for (auto const& [event, code] : cases)
        EXPECT_EQ(event->GetType(), code);
    EXPECT_EQ(TickEventNpcTick(WeakPointer<Terrain>()).GetComplexity(), 5u);
    EXPECT_EQ(TickEventUpdateTerrainBlocks(WeakPointer<Terrain>()).GetComplexity(), 5u);
    EXPECT_EQ(TickEventHunger(player).GetComplexity(), 1u);
}

// The client's item count is 32 bits unsigned; the run counter is signed and negative means
// "without end", so a count from 2^31 on must not turn into an endless craft.
TEST(TickEvents, CraftCountIsClampedToSignedRuns)
{
    SharedPointer<Player_t> const player = MakeShared(new Player_t());
    std::pair<uint32_t, int32_t> const counts[] = {
        {0, 0}, {1, 1}, {3, 3}, {0x7FFFFFFFu, 0x7FFFFFFF}, {0x80000000u, 0x7FFFFFFF}, {0xFFFFFFFFu, 0x7FFFFFFF},
    };
    for (auto const& [count, runs] : counts)
    {
        TickEventCraft event(player, MakeRecipe(2000), false, {{1, 2}}, count);
        EXPECT_EQ(event.m_RemainingRuns, runs) << count;
        EXPECT_EQ(event.m_Interval, 2000u);
        EXPECT_FALSE(event.m_StartAtOnce);
    }
}

TEST(TickEvents, FailedCraftStepEndsAndReleasesThePlayer)
{
    SharedPointer<Player_t> const player = MakeShared(new Player_t());
    auto* craft = new TickEventCraft(player, MakeRecipe(2000), false, {}, 0x80000000u);
    SharedPointer<TickEvent> const event = MakeShared<TickEvent>(craft);
    player->m_CurrentCastEvent = event;
    craft->DoTickAction();
    EXPECT_TRUE(craft->IsDeletionRequested());
    craft->OnCompleted();
    EXPECT_TRUE(player->m_CurrentCastEvent.IsEmpty());
    EXPECT_TRUE(craft->m_Player.IsEmpty());
}

TEST(TickEvents, HungerAndRegenerationEndWithThePlayer)
{
    SharedPointer<Player_t> const player = MakeShared(new Player_t());
    auto* hunger = new TickEventHunger(player);
    auto* regeneration = new TickEventRegeneration(player);
    player->m_HungerEvent = MakeShared<TickEvent>(hunger);
    player->m_RegenerationEvent = MakeShared<TickEvent>(regeneration);
    EXPECT_EQ(hunger->m_RemainingRuns, -1);
    EXPECT_EQ(hunger->m_Interval, 1000u);

    hunger->DoTickAction();
    regeneration->DoTickAction();
    EXPECT_FALSE(hunger->IsDeletionRequested());
    EXPECT_FALSE(regeneration->IsDeletionRequested());

    player->m_ConnectionState.exchange(Player_t::ECS_Disconnected);
    hunger->DoTickAction();
    regeneration->DoTickAction();
    EXPECT_TRUE(hunger->IsDeletionRequested());
    EXPECT_TRUE(regeneration->IsDeletionRequested());
    SharedPointer<TickEvent> const keepHunger = player->m_HungerEvent;
    SharedPointer<TickEvent> const keepRegeneration = player->m_RegenerationEvent;
    hunger->OnCompleted();
    regeneration->OnCompleted();
    EXPECT_TRUE(player->m_HungerEvent.IsEmpty());
    EXPECT_TRUE(player->m_RegenerationEvent.IsEmpty());
}

TEST(TickEvents, TerrainEventsEndOnceTheTerrainIsGone)
{
    TickEventNpcTick npc{WeakPointer<Terrain>()};
    TickEventUpdateTerrainBlocks blocks{WeakPointer<Terrain>()};
    TickEventSaveTerrain save{SharedPointer<Terrain>()};
    EXPECT_TRUE(npc.m_StartAtOnce);
    EXPECT_EQ(npc.m_Interval, 50u);
    EXPECT_EQ(blocks.m_Interval, 300u);
    EXPECT_EQ(save.m_Interval, 120000u);
    for (TickEvent* event : std::initializer_list<TickEvent*>{&npc, &blocks, &save})
    {
        EXPECT_EQ(event->m_RemainingRuns, -1);
        event->DoTickAction();
        EXPECT_TRUE(event->IsDeletionRequested()) << event->GetType();
    }
}

TEST(TickEvents, QuestInteractionIsASingleCastOfTheGivenTime)
{
    SharedPointer<Player_t> const player = MakeShared(new Player_t());
    QuestID_t quest{};
    for (bool const atOnce : {false, true})
    {
        TickEventQuestInteraction event(atOnce, 2500, player, SharedPointer<NPC_t>(), SharedPointer<Ability const>(),
                                        quest, 7);
        EXPECT_EQ(event.GetType(), 21u);
        EXPECT_EQ(event.m_RemainingRuns, 1);
        EXPECT_EQ(event.m_Interval, 2500u);
        EXPECT_EQ(event.m_StartAtOnce, atOnce);
        EXPECT_EQ(event.m_RunCount, 0u);
        EXPECT_EQ(event.m_ObjectiveValue, 7);
        EXPECT_EQ(event.m_RequestNumber, ~0u);
        EXPECT_FALSE(event.m_Finished.load());
    }
}
