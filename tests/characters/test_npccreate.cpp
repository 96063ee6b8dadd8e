// Building NPCs: the constructor's defaults, the spawn and temporary creation paths, and the
// identifier registry.
#include <thread>

#include "character_fixture.h"
#include "characters/ai.h"
#include "support/npcspecies.h"

using namespace CharacterTest;

namespace
{
constexpr uint64_t NcSpecies = 7401;

class NpcCreate : public CharacterTestBase
{
protected:
    void SetUp() override
    {
        CharacterTestBase::SetUp();
        NpcTestSpecies::Register(NcSpecies);
    }
    void TearDown() override
    {
        for (SharedPointer<NPC_t> const& npc : m_Made)
            npc->RemoveFromIdMap();
        m_Made.clear();
        CharacterTestBase::TearDown();
    }
    SharedPointer<NPC_t> Spawn(unsigned long flags = 0, std::set<unsigned long> const& phases = {},
                               uint64_t species = NcSpecies, unsigned long aiId = 0)
    {
        SharedPointer<NPC_t> npc =
            NPC_t::CreateNPC(SharedPointer<Terrain>(), nullptr, "N", species, {1, 2}, 3, 1.0, 1.0, 1000,
                             {1, 2, 3}, 0.5, 1, 60, 0, flags, {}, phases, aiId, ~0ul, ~0ul);
        if (npc)
            m_Made.push_back(npc);
        return npc;
    }
    SharedPointer<NPC_t> Temporary(unsigned long despawnMs, bool onDeath = false, bool onOutOfCombat = false,
                                   NPC_t::ENPCMasterDependency dependency = NPC_t::ENPCMasterDependency_None)
    {
        SharedPointer<NPC_t> npc = NPC_t::CreateTemporaryNPC(
            SharedPointer<Terrain>(), nullptr, "T", NcSpecies, {0, 0}, 0, 1.0, 1.0, 1000, {0, 0, 0}, 0.0,
            SharedPointer<Character_t>(), onDeath, 0x10, {}, 0, ~0ul, ~0ul, onOutOfCombat, despawnMs, dependency,
            {}, {});
        if (npc)
            m_Made.push_back(npc);
        return npc;
    }
    std::vector<SharedPointer<NPC_t>> m_Made;
};
} // namespace

TEST_F(NpcCreate, ConstructorDefaults)
{
    AnimatedModel model("m");
    model.m_Size = {0.3, 0.9, 0.3};
    struct Row
    {
        int elapsed;
        unsigned despawn;
        unsigned long lastTick;
        std::optional<int32_t> wantElapsed;
        uint32_t wantDespawn;
        std::optional<uint64_t> wantLastTick;
    };
    for (Row const& row : {Row{NPC_t::NO_ELAPSED_COUNTER, 0xFFFFFFFFu, 0, std::nullopt, 0x7FFFFFFFu, std::nullopt},
                           Row{0, 1200, 5, 0, 1200, 5}})
    {
        NPC_t npc(1, SharedPointer<Terrain>(), nullptr, "n", 2, model, {3, 4}, 5, 1.0, 1.0, 1000, {0, 0, 0},
                  {0, 0, 0}, 1.0, SharedPointer<Character_t>(), 0, 1, 2, 0, 0x2000001, {}, {}, {}, {}, {}, {},
                  row.elapsed, row.despawn, 2400, {}, {}, 0, ~0ul, ~0ul, {}, 1.0, row.lastTick);
        EXPECT_EQ(npc.m_SizeInBlocks, (VECTOR3<long, long, long>(2, 4, 2)));
        EXPECT_EQ(npc.m_ElapsedCounter, row.wantElapsed);
        EXPECT_EQ(npc.m_DespawnDelay, row.wantDespawn);
        EXPECT_EQ(npc.m_LastTickNumber, row.wantLastTick);
        EXPECT_EQ(npc.m_Flags, 1u); // the temporary-change bit never survives construction
        EXPECT_EQ(npc.m_DefaultVariation, (std::pair<uint64_t, uint64_t>(3, 4)));
    }
}

TEST_F(NpcCreate, SpawnPath)
{
    NPC_t::IdCounter = 41;
    SharedPointer<NPC_t> npc = Spawn(0x100010);
    ASSERT_TRUE(npc);
    EXPECT_EQ(npc->GetID(), 42u);
    EXPECT_EQ(NPC_t::IdCounter.load(), 42u);
    EXPECT_EQ(npc->m_Flags, 0x10u);
    EXPECT_EQ(npc->m_Phases, (std::set<uint64_t>{~0ull}));
    EXPECT_EQ(npc->m_DefaultPhases, (std::set<uint64_t>{~0ull}));
    EXPECT_EQ(npc->m_DespawnDelay, 1200u);
    EXPECT_EQ(npc->m_ElapsedCounter, std::optional<int32_t>(0));
    EXPECT_EQ(NPC_t::GetNpcByID(42), npc);

    // A species that is not there draws no identifier.
    EXPECT_FALSE(Spawn(0, {}, 999999));
    EXPECT_EQ(NPC_t::IdCounter.load(), 42u);
    EXPECT_EQ(Spawn(0, {7})->m_Phases, (std::set<uint64_t>{7}));
}

TEST_F(NpcCreate, TemporaryPath)
{
    NPC_t::TemporaryIdCounter = 0;
    struct Row
    {
        unsigned long despawnMs;
        uint32_t delay;
        bool timed;
    };
    for (Row const& row : {Row{49, 1200, false}, Row{50, 1, true}, Row{60000, 1200, true}})
    {
        SharedPointer<NPC_t> npc = Temporary(row.despawnMs);
        ASSERT_TRUE(npc);
        EXPECT_EQ(npc->m_DespawnDelay, row.delay) << row.despawnMs;
        EXPECT_EQ((npc->m_Flags & NPC_t::FLAG_DESPAWN_AFTER_TIME) != 0, row.timed) << row.despawnMs;
    }
    EXPECT_EQ(m_Made[0]->GetID(), 0x8000000000000001ull);
    EXPECT_EQ(m_Made[0]->GetLevelAsCauser(nullptr), 50);

    struct Flags
    {
        bool onDeath, onOutOfCombat;
        NPC_t::ENPCMasterDependency dependency;
        uint8_t want;
    };
    for (Flags const& row : {Flags{true, false, NPC_t::ENPCMasterDependency_State, 5},
                             Flags{true, true, NPC_t::ENPCMasterDependency_Full, 15},
                             Flags{false, false, NPC_t::ENPCMasterDependency_None, 0}})
        EXPECT_EQ(Temporary(0, row.onDeath, row.onOutOfCombat, row.dependency)->m_MasterFlags, row.want);
}

TEST_F(NpcCreate, BehaviourCanDisableSpeciesBuffs)
{
    Buff::Register(MakeBuff(7411));
    Buff::Register(MakeBuff(7412));
    NpcTestSpecies::Register(7402, {0.5, 1, 0.5}, {7411, 7499}); // 7499 names no buff
    AI_Base::Elements[7421] = MakeShared<AI_Base const>(
        new AI_Base(7421, nullptr, {}, {}, {}, {}, {7412}, {}, "", false, {}, false, true, {}, 1.0, 0.0, {}, "",
                    std::nullopt));
    struct Row
    {
        unsigned long ai;
        unsigned long wantBuff;
    };
    for (Row const& row : {Row{0, 7411}, Row{7421, 7412}})
    {
        SharedPointer<NPC_t> npc = Spawn(0, {}, 7402, row.ai);
        ASSERT_TRUE(npc);
        std::set<unsigned long> ids;
        for (auto const& [key, buffs] : npc->GetBuffs())
            for (auto const& [id, buff] : buffs)
                ids.insert(id);
        EXPECT_EQ(ids, (std::set<unsigned long>{row.wantBuff})) << row.ai;
    }
    AI_Base::Elements.erase(7421);
}

TEST_F(NpcCreate, IdMapKeepsTheEntryOfItsOwnNpc)
{
    // After a crash the saved counter may lie below saved NPCs: a new NPC with a loaded id keeps
    // the loaded NPC's entry, and removing the newcomer does not take the loaded one out.
    NPC_t::IdCounter = 49;
    SharedPointer<NPC_t> loaded = MakeShared(new NPC_t(50));
    ASSERT_TRUE(NPC_t::AddToIdMap(loaded));
    m_Made.push_back(loaded);
    SharedPointer<NPC_t> newcomer = Spawn();
    ASSERT_TRUE(newcomer);
    EXPECT_EQ(newcomer->GetID(), 50u);
    EXPECT_EQ(NPC_t::GetNpcByID(50), loaded);
    newcomer->RemoveFromIdMap();
    EXPECT_EQ(NPC_t::GetNpcByID(50), loaded);
    loaded->RemoveFromIdMap();
    EXPECT_FALSE(NPC_t::GetNpcByID(50));

    // Raising the counter never lowers it.
    NPC_t::RaiseIdCounter(70);
    NPC_t::RaiseIdCounter(60);
    EXPECT_EQ(NPC_t::IdCounter.load(), 70u);
}

TEST_F(NpcCreate, ConcurrentCreationAndLookUp)
{
    NPC_t::IdCounter = 1000;
    std::vector<std::thread> threads;
    std::vector<std::vector<SharedPointer<NPC_t>>> made(4);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i)
            {
                SharedPointer<NPC_t> npc =
                    NPC_t::CreateNPC(SharedPointer<Terrain>(), nullptr, "C", NcSpecies, {0, 0}, 0, 1.0, 1.0, 1000,
                                     {0, 0, 0}, 0.0, 1, 1, 0, 0, {}, {}, 0, ~0ul, ~0ul);
                EXPECT_EQ(NPC_t::GetNpcByID(npc->GetID()), npc);
                if (i % 2 == 0)
                    npc->RemoveFromIdMap();
                else
                    made[t].push_back(npc);
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    std::set<uint64_t> ids;
    for (auto const& list : made)
        for (SharedPointer<NPC_t> const& npc : list)
        {
            ids.insert(npc->GetID());
            EXPECT_EQ(NPC_t::GetNpcByID(npc->GetID()), npc);
            m_Made.push_back(npc);
        }
    EXPECT_EQ(ids.size(), 100u);
    EXPECT_EQ(NPC_t::IdCounter.load(), 1200u);
}

TEST_F(NpcCreate, LootAccessorsDoNothingAfterTheLootWasCleared)
{
    SharedPointer<NPC_t> npc = Spawn();
    ASSERT_TRUE(npc);
    TestPlayer looter = MakePlayer(7431);
    uint64_t const player = looter.Player->GetID();
    npc->m_PersonalLoot[player].push_back(InventoryItem_t(20, {}, 0, 3, SharedPointer<Item const>()));
    npc->m_GroupLoot[9].push_back({InventoryItem_t(21, {}, 0, 4, SharedPointer<Item const>()), player});
    auto const personal = NPC_t::GetPersonalLootAccessorFactory(npc)(0);
    auto const grouped = NPC_t::GetGroupLootAccessorFactory(npc)(9, 0);
    auto const outOfRange = NPC_t::GetGroupLootAccessorFactory(npc)(9, 1);
    std::vector<unsigned long> seen;
    auto const note = [&seen](InventoryItem_t& item) { seen.push_back(item.GetID()); };
    personal(looter.Player, note);
    grouped(looter.Player, note);
    outOfRange(looter.Player, note);
    EXPECT_EQ(seen, (std::vector<unsigned long>{20, 21}));
    ++npc->m_LootCounter; // an evade or reset cleared the loot
    personal(looter.Player, note);
    grouped(looter.Player, note);
    EXPECT_EQ(seen.size(), 2u);
}

TEST_F(NpcCreate, FollowerLimitOfBehaviourOverSpecies)
{
    NpcTestSpecies::Register(7403, {0.5, 1, 0.5}, {}, 1.0f, 0, {{"pets", 2}, {"guards", 1}});
    auto* ai = new AI_Base(7422, nullptr, {}, {}, {}, {}, {}, {{"pets", 5}}, "", false, {}, false, false, {}, 1.0,
                           0.0, {}, "", std::nullopt);
    AI_Base::Elements[7422] = MakeShared<AI_Base const>(ai);
    SharedPointer<NPC_t> npc = Spawn(0, {}, 7403, 7422);
    ASSERT_TRUE(npc);
    EXPECT_EQ(npc->GetMaxNumFollowers("pets"), 5u);
    EXPECT_EQ(npc->GetMaxNumFollowers("guards"), 1u);
    EXPECT_EQ(npc->GetMaxNumFollowers("none"), 0u);
    AI_Base::Elements.erase(7422);
}
