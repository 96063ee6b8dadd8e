// Block edits: the value an item places, the check rules, the level merge, and whole edits on a
// loaded column with viewers (broadcast, correction, temporary changes, border copies, the
// neighbourhood pass, compaction of the edit lists).
#include <gtest/gtest.h>

#include "characters/character_fixture.h"
#include "characters/player.h"
#include "column_fixture.h"
#include "content/items.h"
#include "content/model.h"
#include "terrain/terrainnetworkpackets.h"

using CharacterTest::TestPlayer;

namespace
{
constexpr uint64_t F32 = Terrain::UpdateBlock_FlagOnlyIntoFreeCell;
constexpr uint64_t F33 = Terrain::UpdateBlock_FlagKeepLiquid;
constexpr uint64_t F34 = Terrain::UpdateBlock_FlagNoOverwrite;
constexpr uint64_t F35 = Terrain::UpdateBlock_FlagLiquidCoverOnlyIntoOpen;
constexpr uint64_t F36 = Terrain::UpdateBlock_FlagAllowProtected;
constexpr uint64_t F37 = Terrain::UpdateBlock_FlagCheckCharacters;
constexpr uint64_t BE_PERMANENT = Terrain::INVALID_TEMPORARY_CHANGE_ID;
constexpr uint32_t BE_ROCK = Terrain::SOLID | 1;
constexpr uint32_t BE_GLASS = Terrain::TRANSPARENT | 4;
constexpr uint32_t BeWater(uint32_t levels)
{
    return Terrain::LIQUID | 0x1400 | 2 | ((levels - 1) << 5);
}
constexpr uint32_t BeCover(uint32_t levels, uint32_t type = 7)
{
    return Terrain::COVER | type | ((levels - 1) << 5);
}

SharedPointer<ItemBlockSolid> BeBlockItem(ItemBlock::EBlockType type, unsigned short id, bool ore = false,
                                          bool rotation = false)
{
    auto item = MakeShared(new ItemBlockSolid());
    item->m_BlockType = type;
    item->m_BlockID = id;
    item->m_CanContainOre = ore;
    item->m_AllowRotation = rotation;
    return item;
}
} // namespace

TEST(BlockEditRules, ItemValues)
{
    auto const oreRock = BeBlockItem(ItemBlock::BLOCK_SOLID, 5, true, true);
    auto const plainRock = BeBlockItem(ItemBlock::BLOCK_SOLID, 6);
    auto const glass = BeBlockItem(ItemBlock::BLOCK_TRANSPARENT, 4);
    auto const leaves = BeBlockItem(ItemBlock::BLOCK_SEMI_TRANSPARENT, 3);
    auto const water = BeBlockItem(ItemBlock::BLOCK_LIQUID, 2);
    auto const snow = BeBlockItem(ItemBlock::BLOCK_COVER, 7);
    auto const nothing = BeBlockItem(ItemBlock::BLOCK_NONE, 1);
    auto const ore = MakeShared(new ItemOre());
    struct Case
    {
        char const* what;
        Item const* item;
        uint64_t flags;
        bool placed;
        uint32_t value;
        uint32_t amount;
    };
    std::vector<Case> const cases = {
        {"ore index from the amount bits", oreRock.Get(), 0x5A, true, Terrain::SOLID | 5 | (0x5Au << 13), 1},
        {"orientation 1 sets bit 10", oreRock.Get(), uint64_t(1) << 17, true, Terrain::SOLID | 5 | (1u << 10), 1},
        {"orientation 2 sets bit 11", oreRock.Get(), uint64_t(2) << 17, true, Terrain::SOLID | 5 | (1u << 11), 1},
        {"no ore, no rotation", plainRock.Get(), 0x5A | (uint64_t(1) << 17), true, Terrain::SOLID | 6, 1},
        {"transparent", glass.Get(), 3, true, 0x60000204u, 1},
        {"semi-transparent", leaves.Get(), 3, true, 0x80000203u, 1},
        {"liquid with levels", water.Get(), 10, true, BeWater(10), 10},
        {"liquid amount 0", water.Get(), 0, false, 0x1234, 99},
        {"liquid amount 17 places 16", water.Get(), 17, true, BeWater(16), 16},
        {"liquid amount 255 places 16", water.Get(), 255, true, BeWater(16), 16},
        {"cover", snow.Get(), 3, true, BeCover(3), 3},
        {"cover amount 0", snow.Get(), 0, false, 0x1234, 99},
        {"ore item keeps the value", ore.Get(), 3, true, 0x1234, 99},
        {"other category", nothing.Get(), 1, false, 0x1234, 99},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.what);
        uint32_t value = 0x1234, amount = 99;
        EXPECT_EQ(Terrain::GetBlockValueForItem(*c.item, c.flags, value, amount), c.placed);
        if (c.placed)
        {
            EXPECT_EQ(value, c.value) << std::hex << value;
            EXPECT_EQ(amount, c.amount);
        }
    }
}

TEST(BlockEditRules, CheckTable)
{
    using R = Terrain::EBlockEditCheck;
    constexpr uint32_t OTHER_WATER = Terrain::LIQUID | 3;
    struct Case
    {
        char const* what;
        uint32_t oldValue;
        uint32_t newValue;
        uint64_t flags;
        bool item;
        R expect;
    };
    std::vector<Case> const cases = {
        {"protected", BE_ROCK | Terrain::PROTECTED_BIT, 0, 0, false, R::Refuse},
        {"protected with F36", BE_ROCK | Terrain::PROTECTED_BIT, 0, F36, false, R::Allow},
        {"model cell with F34", Terrain::MODEL_BIT, BE_ROCK, F34, true, R::Refuse},
        {"model cell without F34", Terrain::MODEL_BIT, BE_ROCK, 0, true, R::Allow},
        {"F34 block onto block", BE_ROCK, BE_GLASS, F34, true, R::Refuse},
        {"F34 breaking a block", BE_ROCK, 0, F34, false, R::Allow},
        {"F34 block onto a cover", BeCover(2), BE_ROCK, F34, true, R::Refuse},
        {"block onto block", BE_ROCK, BE_GLASS, 0, true, R::Allow},
        {"same liquid from an item merges", BeWater(10), BeWater(10), 0, true, R::Merge},
        {"same liquid by value", BeWater(10), BeWater(3), 0, false, R::Allow},
        {"other liquid replaces", BeWater(3), OTHER_WATER, 0, true, R::Allow},
        {"F34 other liquid", BeWater(3), OTHER_WATER, F34, true, R::Refuse},
        {"F35 other liquid", BeWater(3), OTHER_WATER, F35, true, R::Allow},
        {"F34 liquid onto air", 0, BeWater(3), F34, true, R::Allow},
        {"F35 liquid onto a block", BE_ROCK, BeWater(3), F35, true, R::Refuse},
        {"F34 liquid onto a cover", BeCover(2), BeWater(3), F34, true, R::Refuse},
        {"F35 liquid onto a cover", BeCover(2), BeWater(3), F35, true, R::Allow},
        {"liquid onto a block without flags", BE_ROCK, BeWater(3), 0, true, R::Allow},
        {"same cover from an item merges", BeCover(4), BeCover(3), F34, true, R::Merge},
        {"same cover by value", BeCover(4), BeCover(3), 0, false, R::Allow},
        {"F34 other cover", BeCover(4), BeCover(3, 8), F34, true, R::Refuse},
        {"F35 other cover", BeCover(4), BeCover(3, 8), F35, true, R::Allow},
        {"F34 cover onto a liquid", BeWater(3), BeCover(3), F34, true, R::Refuse},
        {"F35 cover onto a liquid", BeWater(3), BeCover(3), F35, true, R::Allow},
        {"F35 cover onto a block", BE_ROCK, BeCover(3), F35, true, R::Refuse},
        {"F34 cover onto air", 0, BeCover(3), F34, true, R::Allow},
        {"F32 onto a block", BE_ROCK, BE_GLASS, F32, true, R::Refuse},
        {"F32 onto a full cover", BeCover(16), BE_GLASS, F32, true, R::Refuse},
        {"F32 onto a cover of 15", BeCover(15), BE_GLASS, F32, true, R::Allow},
        {"F32 onto air", 0, BE_GLASS, F32, true, R::Allow},
        {"F33 onto a liquid", BeWater(3), BE_ROCK, F33, true, R::Refuse},
        {"F33 removing a liquid", BeWater(3), 0, F33, false, R::Refuse},
        {"F33 merge refused", BeWater(3), BeWater(3), F33, true, R::Refuse},
    };
    for (Case const& c : cases)
        EXPECT_EQ(Terrain::CheckBlockEdit(c.oldValue, c.newValue, c.flags, c.item), c.expect) << c.what;

    struct Merge
    {
        uint32_t oldValue;
        uint32_t newValue;
        bool ok;
        uint32_t amount;
        unsigned height;
    };
    for (Merge const& m : {Merge{BeWater(10), BeWater(10), true, 6, 16}, Merge{BeWater(2), BeWater(3), true, 3, 16},
                           Merge{BeWater(16), BeWater(1), false, 0, 16},
                           Merge{BeWater(15) | (1u << 11), BeWater(1), false, 0, 16},
                           Merge{BeCover(2), BeCover(3), true, 3, 16}})
    {
        uint32_t value = m.newValue, amount = 0;
        unsigned height = 16;
        ASSERT_EQ(Terrain::MergeBlockLevels(m.oldValue, value, amount, height), m.ok) << std::hex << m.oldValue;
        if (!m.ok)
            continue;
        EXPECT_EQ(amount, m.amount);
        EXPECT_EQ((value >> 5) & 15, m.amount - 1);
        EXPECT_EQ(height, m.height);
    }
}

namespace
{
class BlockEdits : public ColumnTest::World
{
protected:
    void TearDown() override
    {
        CharacterTest::RunQueuedJobs();
        for (TestPlayer& p : m_Players)
        {
            NetworkClass::ForgetPlayer(p.Player.Get());
            p.Player->RemovePlayer();
        }
        m_Players.clear();
        CharacterTest::MadeCharacters().clear();
        ColumnTest::World::TearDown();
    }
    TestPlayer& Viewer(unsigned long id, ColumnTest::Column& column, VECTOR3<double, double, double> const& at)
    {
        m_Players.push_back(CharacterTest::MakePlayer(id));
        TestPlayer& p = m_Players.back();
        p.Player->SetPosition(at);
        LOCK lock(m_Terrain->GetChunkCharacterMutex(column.m_Position));
        column.m_Viewers.insert(WeakPointer<Player_t>(p.Player));
        return p;
    }
    bool Edit(SharedPointer<Player_t> const& player, VECTOR3<long, long, long> const& at,
              SharedPointer<Item const> const& item, uint64_t flags, int64_t value, uint32_t* amountOut = nullptr,
              uint64_t change = BE_PERMANENT, Terrain::BlockDataType* previous = nullptr)
    {
        uint32_t amount = 1;
        bool const done = m_Terrain->UpdateBlock(player, at, item, flags, nullptr, value, ColumnTest::cOpenWorld,
                                                 amount, change, previous);
        if (amountOut != nullptr)
            *amountOut = amount;
        return done;
    }
    uint32_t Value(ColumnTest::Column& column, uint64_t part, VECTOR3<long, long, long> const& at)
    {
        Terrain::Chunk_t const& chunk = column.m_PhaseContainers.at(part).m_Chunks[std::size_t(at.y >> 7)];
        Terrain::Cell_t const cell(uint8_t(at.x & 127), uint8_t(at.y & 127), uint8_t(at.z & 127));
        return Terrain::GetBlock(chunk, cell).first->m_Value;
    }
    // (type, priority, value of the one element) of every packet queued for the player.
    static std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> Received(TestPlayer& p)
    {
        std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> out;
        for (CharacterTest::Sent_t const& s : p.TakeSent())
        {
            uint32_t value = 0;
            for (std::size_t i = s.Payload.size() - 4; i < s.Payload.size(); ++i)
                value = (value << 8) | s.Payload[i];
            out.emplace_back(s.Type, s.Priority, value);
        }
        return out;
    }
    std::deque<TestPlayer> m_Players;
};
using Got = std::vector<std::tuple<uint32_t, uint32_t, uint32_t>>;
} // namespace

TEST_F(BlockEdits, PlayersSeeEditsAndOnlyTheActorGetsCorrections)
{
    ColumnTest::Column* column = Load({0, 0});
    ASSERT_NE(column, nullptr);
    TestPlayer& a = Viewer(8101, *column, {25, 32, 25});
    TestPlayer& b = Viewer(8102, *column, {5.25, 32, 5.25}); // stands on block (10, 64, 10)
    SharedPointer<Item const> const rock = BeBlockItem(ItemBlock::BLOCK_SOLID, 1);
    SharedPointer<Item const> const water = BeBlockItem(ItemBlock::BLOCK_LIQUID, 2);
    uint64_t const player = F34 | F37;

    Terrain::BlockDataType previous;
    ASSERT_TRUE(Edit(a.Player, {3, 63, 3}, nullptr, player, -1, nullptr, BE_PERMANENT, &previous));
    EXPECT_EQ(previous.m_Value, BE_ROCK);
    EXPECT_EQ(Received(a), (Got{{19, 5, 0}}));
    EXPECT_EQ(Received(b), (Got{{19, 5, 0}}));
    ASSERT_TRUE(Edit(a.Player, {3, 64, 3}, rock, player, -1));
    EXPECT_EQ(Received(b), (Got{{19, 5, BE_ROCK}}));
    a.TakeSent();

    // Where B stands: refused; A alone gets the cell back at priority 3.
    EXPECT_FALSE(Edit(a.Player, {10, 64, 10}, rock, player, -1));
    EXPECT_EQ(Received(a), (Got{{19, 3, 0}}));
    EXPECT_TRUE(Received(b).empty());
    EXPECT_EQ(Value(*column, 0, {10, 64, 10}), 0u);
    // Without the character check the block goes in; a liquid is never checked.
    EXPECT_TRUE(Edit(a.Player, {10, 65, 10}, water, player | 2, -1));
    EXPECT_TRUE(Edit(a.Player, {10, 64, 10}, rock, F34, -1));

    // 10 levels onto 10: 6 placed, 16 reached; then the full cell refuses and is sent back.
    uint32_t amount = 0;
    ASSERT_TRUE(Edit(a.Player, {20, 64, 20}, water, player | 10, -1, &amount));
    EXPECT_EQ(amount, 10u);
    ASSERT_TRUE(Edit(a.Player, {20, 64, 20}, water, player | 10, -1, &amount));
    EXPECT_EQ(amount, 6u);
    EXPECT_EQ(Value(*column, 0, {20, 64, 20}), BeWater(16));
    a.TakeSent();
    b.TakeSent();
    EXPECT_FALSE(Edit(a.Player, {20, 64, 20}, water, player | 10, -1, &amount));
    EXPECT_EQ(Received(a), (Got{{19, 3, BeWater(16)}}));
    EXPECT_TRUE(Received(b).empty());

    // An edit to the current value: applied, no packet, no record; the neighbourhood pass runs.
    Terrain::Chunk_t& chunk = column->m_PhaseContainers.at(0).m_Chunks[0];
    std::size_t const records = chunk.m_CombinedEdits.size();
    std::size_t const saved = chunk.m_OwnEdits.size();
    chunk.m_BlockUpdateQueue.clear();
    EXPECT_TRUE(Edit(a.Player, {3, 63, 3}, nullptr, 0, 0));
    EXPECT_TRUE(Received(a).empty());
    EXPECT_TRUE(Received(b).empty());
    EXPECT_EQ(chunk.m_CombinedEdits.size(), records);
    EXPECT_EQ(chunk.m_OwnEdits.size(), saved);
    EXPECT_EQ(chunk.m_BlockUpdateQueue, (std::set<Terrain::Cell_t>{{2, 63, 3}, {3, 62, 3}, {3, 63, 2}, {3, 63, 4},
                                                                    {3, 64, 3}, {4, 63, 3}}));
}

TEST_F(BlockEdits, TemporaryChangesAndTheirUndo)
{
    ColumnTest::Column* column = Load({0, 0});
    ASSERT_NE(column, nullptr);
    TestPlayer& a = Viewer(8201, *column, {60, 40, 60});
    VECTOR3<long, long, long> const at(30, 63, 30);
    Terrain::Chunk_t& chunk = column->m_PhaseContainers.at(0).m_Chunks[0];
    Terrain::Cell_t const cell(30, 63, 30);
    int64_t const undo = Terrain::REMOVE_TEMPORARY_VALUE;
    struct Step
    {
        char const* what;
        int64_t value;
        uint64_t change;
        uint32_t shows;
        std::size_t stack;
        Got packets;
    };
    std::vector<Step> const steps = {
        {"temporary A", BE_GLASS, 100, BE_GLASS, 2, {{114, 5, BE_GLASS}}},
        {"temporary B", Terrain::SOLID | 7, 200, Terrain::SOLID | 7, 3, {{114, 5, Terrain::SOLID | 7}}},
        {"undo A shows B", undo, 100, Terrain::SOLID | 7, 2, {}},
        {"undo B shows the base", undo, 200, BE_ROCK, 0, {{114, 5, BE_ROCK}}},
        {"temporary C", BE_GLASS, 300, BE_GLASS, 2, {{114, 5, BE_GLASS}}},
        {"a permanent edit ends the stack", 0, BE_PERMANENT, 0, 0, {{19, 5, 0}}},
        {"undo C changes nothing", undo, 300, 0, 0, {}},
        {"reset gives the first value back", int64_t(Terrain::RESTORE_VALUE), BE_PERMANENT, BE_ROCK, 0, {{19, 5, BE_ROCK}}},
    };
    std::size_t const savedBefore = chunk.m_OwnEdits.size();
    for (Step const& s : steps)
    {
        SCOPED_TRACE(s.what);
        ASSERT_TRUE(Edit(nullptr, at, nullptr, F36, s.value, nullptr, s.change));
        EXPECT_EQ(Value(*column, 0, at), s.shows);
        auto stack = chunk.m_TemporaryChanges.find(cell);
        EXPECT_EQ(stack == chunk.m_TemporaryChanges.end() ? 0 : stack->second.size(), s.stack);
        EXPECT_EQ(Received(a), s.packets);
    }
    // Only the two permanent edits are kept for the column file.
    EXPECT_EQ(chunk.m_OwnEdits.size(), savedBefore + 2);

    // A reset of a cell that never changed: success, nothing sent.
    EXPECT_TRUE(Edit(nullptr, {31, 63, 31}, nullptr, F36, int64_t(Terrain::RESTORE_VALUE)));
    EXPECT_EQ(Value(*column, 0, {31, 63, 31}), BE_ROCK);
    EXPECT_TRUE(Received(a).empty());
}

TEST_F(BlockEdits, BorderCopiesGoToNeighbouringChunks)
{
    ColumnTest::Column* west = Load({0, 0});
    ColumnTest::Column* east = Load({64, 0});
    ASSERT_NE(west, nullptr);
    ASSERT_NE(east, nullptr);
    // Local x 0 of the eastern column: the western chunk gets the edit at start x 129.
    ASSERT_TRUE(Edit(nullptr, {128, 63, 5}, nullptr, 0, BE_GLASS));
    auto const& westEdits = west->m_PhaseContainers.at(0).m_Chunks[0].m_CombinedEdits;
    ASSERT_EQ(westEdits.size(), 1u);
    EXPECT_EQ(westEdits[0].m_Value, BE_GLASS);
    EXPECT_EQ((std::array<unsigned, 3>{westEdits[0].m_Start[0], westEdits[0].m_Start[1], westEdits[0].m_Start[2]}),
              (std::array<unsigned, 3>{129, 64, 6}));
    EXPECT_EQ(west->m_PhaseContainers.at(0).m_Chunks[0].m_OwnEdits.size(), 1u);
    auto const& eastEdits = east->m_PhaseContainers.at(0).m_Chunks[0].m_CombinedEdits;
    ASSERT_EQ(eastEdits.size(), 1u);
    EXPECT_EQ(eastEdits[0].m_Start[0], 1u);
    // Top of chunk 0: chunk 1 of the same column gets start y 0.
    ASSERT_TRUE(Edit(nullptr, {140, 127, 5}, nullptr, 0, BE_GLASS));
    auto const& above = east->m_PhaseContainers.at(0).m_Chunks[1].m_CombinedEdits;
    ASSERT_EQ(above.size(), 1u);
    EXPECT_EQ(above[0].m_Start[1], 0u);
    // An interior block gives no border copies.
    std::size_t const westCount = westEdits.size();
    ASSERT_TRUE(Edit(nullptr, {150, 63, 50}, nullptr, 0, BE_GLASS));
    EXPECT_EQ(westEdits.size(), westCount);
}

TEST_F(BlockEdits, OreIsTestedBeforeAnyContainerChanges)
{
    Terrain::TerrainPhases_t quest;
    quest.m_Phases = {{5}};
    m_Terrain->m_Phases = {Terrain::TerrainPhases_t{}, quest};
    ColumnTest::Column* column = Load({0, 0});
    ASSERT_NE(column, nullptr);
    ASSERT_EQ(column->m_PhaseContainers.size(), 2u);
    ItemManager::SolidBlocks[1] = BeBlockItem(ItemBlock::BLOCK_SOLID, 1, true);
    ItemManager::SolidBlocks[2] = BeBlockItem(ItemBlock::BLOCK_SOLID, 2);
    // The second container holds a rock that takes no ore.
    Terrain::Chunk_t& second = column->m_PhaseContainers.at(1).m_Chunks[0];
    Terrain::Cell_t const cell(7, 63, 7);
    unsigned char const slot = Terrain::GetHorizontalChunkPosition(cell);
    if (!second.IsExpanded(slot))
        second.ExpandSlot(slot);
    Terrain::GetBlock(second, cell).first->m_Value = Terrain::SOLID | 2;
    auto ore = MakeShared(new ItemOre());
    ore->m_OreID = 9;
    EXPECT_FALSE(Edit(nullptr, {7, 63, 7}, SharedPointer<Item const>(ore), 0, -1));
    EXPECT_EQ(Value(*column, 0, {7, 63, 7}), BE_ROCK);
    EXPECT_TRUE(column->m_PhaseContainers.at(0).m_Chunks[0].m_CombinedEdits.empty());
    // Where both take it, both get it.
    EXPECT_TRUE(Edit(nullptr, {8, 63, 8}, SharedPointer<Item const>(ore), 0, -1));
    EXPECT_EQ(Value(*column, 0, {8, 63, 8}), BE_ROCK | (9u << 13));
    EXPECT_EQ(Value(*column, 1, {8, 63, 8}), BE_ROCK | (9u << 13));
    ItemManager::SolidBlocks[1] = nullptr;
    ItemManager::SolidBlocks[2] = nullptr;
}

TEST_F(BlockEdits, RepeatedEditsKeepTheListsCompact)
{
    ColumnTest::Column* column = Load({0, 0});
    ASSERT_NE(column, nullptr);
    uint32_t const bound = Terrain::EditListCompactionSize.exchange(8);
    Terrain::Chunk_t& chunk = column->m_PhaseContainers.at(0).m_Chunks[0];
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(Edit(nullptr, {50, 63, 50}, nullptr, 0, i % 2 ? BE_GLASS : Terrain::SOLID | 3,
                         nullptr, i % 3 == 0 ? 500 + uint64_t(i) : BE_PERMANENT));
    Terrain::EditListCompactionSize.store(bound);
    EXPECT_LE(chunk.m_CombinedEdits.size(), 9u);
    EXPECT_LE(chunk.m_OwnEdits.size() + column->m_ChunkParts[0].m_BaseEdits.size(), 9u);
    // What the sent list says about the cell is still the last edit (i = 39, glass).
    uint32_t seen = 0;
    for (Terrain::EditedBlock_t const& e : chunk.m_CombinedEdits)
        if (e.m_Start[0] <= 51 && 51 < e.m_Start[0] + e.m_Extent[0] && e.m_Start[1] <= 64 &&
            64 < e.m_Start[1] + e.m_Extent[1] && e.m_Start[2] <= 51 && 51 < e.m_Start[2] + e.m_Extent[2])
            seen = e.m_Value;
    EXPECT_EQ(seen, BE_GLASS);
}

TEST_F(BlockEdits, ModelAcrossAColumnBorder)
{
    ColumnTest::Column* west = Load({0, 0});
    ColumnTest::Column* east = Load({64, 0});
    ASSERT_NE(west, nullptr);
    ASSERT_NE(east, nullptr);
    TestPlayer& both = Viewer(8301, *west, {10, 40, 10});
    {
        LOCK lock(m_Terrain->GetChunkCharacterMutex(east->m_Position));
        east->m_Viewers.insert(WeakPointer<Player_t>(both.Player));
    }
    TestPlayer& eastOnly = Viewer(8302, *east, {100, 40, 10});
    auto model = MakeShared(new AnimatedModel("test.model"));
    model->m_Size = VECTOR3<double, double, double>(0.5, 0.75, 0.5); // 2 x 3 x 2 blocks
    SharedPointer<ItemModel const> const item = MakeShared(new ItemModel());
    // x 127 and 128: half the footprint in each column.
    TerrainModelPosition_t const unset{127, 5, 64, 0xFFFFFFFFu};
    ASSERT_TRUE(m_Terrain->UpdateModel(unset, model, item, 0, 0, false, nullptr, ColumnTest::cOpenWorld, true, false,
                                       false, nullptr));
    TerrainModelPosition_t const key{127, 5, 64, 0};
    for (ColumnTest::Column* column : {west, east})
    {
        EXPECT_EQ(column->m_Models.count(key), 1u);
        Terrain::PhaseChunkContainer_t& part = column->m_PhaseContainers.at(0);
        EXPECT_EQ(part.m_Models.count(key), 1u);
        EXPECT_EQ(part.m_Models2.count(key), 1u);
        Terrain::Chunk_t& chunk = part.m_Chunks[0];
        EXPECT_EQ(chunk.m_ModelCells.size(), 6u);
        EXPECT_EQ(chunk.m_CombinedEdits.size(), 6u);
        for (auto const& [cell, entry] : chunk.m_ModelCells)
            EXPECT_NE(Terrain::GetBlock(chunk, cell).first->m_Value & Terrain::MODEL_BIT, 0u);
    }
    EXPECT_EQ(both.TakeTypes(), std::vector<uint32_t>{31});
    EXPECT_EQ(eastOnly.TakeTypes(), std::vector<uint32_t>{31});

    // Another model over one of its cells, with an explicit index of its own: refused, so that
    // no model keeps a partly overwritten footprint.
    EXPECT_FALSE(m_Terrain->UpdateModel(TerrainModelPosition_t{128, 6, 65, 1}, model, item, 0, 0, true, nullptr,
                                        ColumnTest::cOpenWorld, true, false, false, nullptr));
    EXPECT_FALSE(m_Terrain->UpdateModel(TerrainModelPosition_t{128, 6, 65, 0}, model, item, 0, 0, true, nullptr,
                                        ColumnTest::cOpenWorld, true, false, false, nullptr));
    EXPECT_EQ(east->m_PhaseContainers.at(0).m_Chunks[0].m_ModelCells.size(), 6u);
    EXPECT_TRUE(eastOnly.TakeTypes().empty());

    // Removed through a cell of the eastern half: both halves go, each viewer hears it once.
    uint64_t removedItem = 99;
    ASSERT_TRUE(m_Terrain->UpdateModel(TerrainModelPosition_t{128, 6, 66, 0}, SharedPointer<AnimatedModel>(),
                                       SharedPointer<ItemModel const>(), 0, 0, false, nullptr,
                                       ColumnTest::cOpenWorld, true, false, false, nullptr, &removedItem));
    EXPECT_EQ(removedItem, item->GetID());
    for (ColumnTest::Column* column : {west, east})
    {
        EXPECT_EQ(column->m_Models.count(key), 0u);
        Terrain::PhaseChunkContainer_t& part = column->m_PhaseContainers.at(0);
        EXPECT_EQ(part.m_Models.count(key), 0u);
        EXPECT_EQ(part.m_Models2.count(key), 0u);
        EXPECT_TRUE(part.m_Chunks[0].m_ModelCells.empty());
        EXPECT_TRUE(column->m_ChunkParts[0].m_ModelCells.empty());
    }
    EXPECT_EQ(Value(*west, 0, {127, 65, 5}), 0u);
    EXPECT_EQ(Value(*east, 0, {128, 66, 6}), 0u);
    EXPECT_EQ(both.TakeTypes(), std::vector<uint32_t>{31});
    EXPECT_EQ(eastOnly.TakeTypes(), std::vector<uint32_t>{31});
}
