// Edit lists (list and column forms of OptimizeEditedBlocks), the block-value rule and the
// refusal reply.
#include <random>

#include "content/items.h"
#include "flat_terrain.h"
#include "network/networkpackets.h"
#include "terrain/terrainnetworkpackets.h"

using EditBlock = Terrain::EditedBlock_t;
using EditList = Terrain::EditList_t;
using CellMap = std::map<std::array<unsigned, 3>, uint32_t>;

namespace
{
EditBlock EditBox(uint32_t value, unsigned x, unsigned y, unsigned z, unsigned ex = 1, unsigned ey = 1, unsigned ez = 1)
{
    EditBlock e;
    e.m_Value = value;
    e.m_Start[0] = uint8_t(x);
    e.m_Start[1] = uint8_t(y);
    e.m_Start[2] = uint8_t(z);
    e.m_Extent[0] = uint8_t(ex);
    e.m_Extent[1] = uint8_t(ey);
    e.m_Extent[2] = uint8_t(ez);
    return e;
}

// The reference meaning of a list: the value of every cell 0..129 it sets, the last box winning.
CellMap Cells(EditList const& list)
{
    CellMap cells;
    for (EditBlock const& e : list)
        for (unsigned x = e.m_Start[0]; x < unsigned(e.m_Start[0]) + e.m_Extent[0] && x <= 129; ++x)
            for (unsigned y = e.m_Start[1]; y < unsigned(e.m_Start[1]) + e.m_Extent[1] && y <= 129; ++y)
                for (unsigned z = e.m_Start[2]; z < unsigned(e.m_Start[2]) + e.m_Extent[2] && z <= 129; ++z)
                    cells[{x, y, z}] = e.m_Value;
    return cells;
}

// Sorted by start, boxes disjoint, extents powers of two up to 128, nothing beyond cell 129.
void ExpectWellFormed(EditList const& list)
{
    std::set<std::array<unsigned, 3>> seen;
    for (std::size_t i = 0; i < list.size(); ++i)
    {
        EditBlock const& e = list[i];
        if (i > 0)
        {
            EditBlock const& p = list[i - 1];
            EXPECT_TRUE(std::lexicographical_compare(p.m_Start, p.m_Start + 3, e.m_Start, e.m_Start + 3));
        }
        for (unsigned a = 0; a < 3; ++a)
        {
            ASSERT_TRUE(e.m_Extent[a] != 0 && (e.m_Extent[a] & (e.m_Extent[a] - 1)) == 0 && e.m_Extent[a] <= 128);
            ASSERT_LE(e.m_Start[a] + e.m_Extent[a] - 1, 129);
        }
        for (auto const& [cell, value] : Cells({e}))
            ASSERT_TRUE(seen.insert(cell).second) << "boxes overlap";
    }
}

EditList RandomList(std::mt19937& random, unsigned count)
{
    EditList list;
    for (unsigned i = 0; i < count; ++i)
    {
        // Mostly unit edits in a small region (as players make them), some larger boxes.
        if (random() % 4 == 0)
            list.push_back(EditBox(random() % 3, random() % 130, random() % 130, random() % 130, 1 + random() % 24,
                               1 + random() % 6, 1 + random() % 24));
        else
            list.push_back(EditBox(random() % 3, 60 + random() % 10, 60 + random() % 6, 60 + random() % 10));
    }
    return list;
}
} // namespace

TEST(TerrainEdits, ListCases)
{
    struct Case
    {
        char const* name;
        EditList in;
        EditList out;
    };
    std::vector<Case> const cases = {
        {"empty", {}, {}},
        {"zero extents", {EditBox(1, 0, 0, 0, 0, 1, 1), EditBox(2, 5, 5, 5, 3, 0, 1)}, {}},
        {"later box wins", {EditBox(1, 3, 3, 3), EditBox(2, 3, 3, 3)}, {EditBox(2, 3, 3, 3)}},
        {"cells 1 and 2 join freely", {EditBox(7, 1, 0, 0), EditBox(7, 2, 0, 0)}, {EditBox(7, 1, 0, 0, 2)}},
        {"aligned square", {EditBox(7, 0, 0, 0), EditBox(7, 1, 0, 0), EditBox(7, 0, 1, 0), EditBox(7, 1, 1, 0)}, {EditBox(7, 0, 0, 0, 2, 2)}},
        {"parked pair comes back", {EditBox(1, 0, 0, 0), EditBox(2, 1, 0, 0)}, {EditBox(1, 0, 0, 0), EditBox(2, 1, 0, 0)}},
        {"cut at 129", {EditBox(4, 128, 0, 0, 8)}, {EditBox(4, 128, 0, 0, 2)}},
        {"sorted", {EditBox(1, 9, 0, 0), EditBox(1, 0, 9, 0), EditBox(1, 0, 0, 9)}, {EditBox(1, 0, 0, 9), EditBox(1, 0, 9, 0), EditBox(1, 9, 0, 0)}},
        {"whole layer", {EditBox(3, 0, 0, 0, 130, 4, 130)}, {}}, // checked by meaning below
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.name);
        EditList list = c.in;
        Terrain::OptimizeEditedBlocks(list);
        if (std::string(c.name) != "whole layer")
        {
            EXPECT_EQ(list, c.out);
        }
        EXPECT_EQ(Cells(list), Cells(c.in));
        ExpectWellFormed(list);
    }
    // A whole layer of the chunk with its borders collapses to a handful of boxes.
    EditList whole = {EditBox(3, 0, 0, 0, 130, 4, 130)};
    Terrain::OptimizeEditedBlocks(whole);
    EXPECT_EQ(whole.size(), 4u);
}

// Random lists: the result sets exactly the same cells to the same values, sorted and disjoint.
TEST(TerrainEdits, OptimisedListsKeepTheirMeaning)
{
    std::mt19937 random(5);
    for (int round = 0; round < 40; ++round)
    {
        EditList const in = RandomList(random, 1 + random() % 60);
        EditList out = in;
        Terrain::OptimizeEditedBlocks(out);
        ASSERT_EQ(Cells(out), Cells(in)) << round;
        ExpectWellFormed(out);
        EditList again = out;
        Terrain::OptimizeEditedBlocks(again);
        EXPECT_EQ(Cells(again), Cells(in));
    }
}

namespace
{
Terrain::PhaseChunkContainer_t& Phase(Terrain::ChunkContainer_t& column, uint64_t id)
{
    return column.m_PhaseContainers.at(id);
}
} // namespace

TEST(TerrainEdits, ColumnFormSharesCommonEdits)
{
    {
        // One phase: every own edit moves into the base list.
        Terrain::ChunkContainer_t column;
        column.AddPhase(Terrain::TerrainPhases_t{{{Terrain::DEFAULT_PHASE}}});
        Phase(column, 0).m_Chunks[3].m_OwnEdits = {EditBox(1, 5, 5, 5), EditBox(1, 6, 5, 5)};
        Terrain::OptimizeEditedBlocks(column);
        EXPECT_TRUE(Phase(column, 0).m_Chunks[3].m_OwnEdits.empty());
        EXPECT_EQ(column.m_ChunkParts[3].m_BaseEdits, (EditList{EditBox(1, 5, 5, 5, 2)}));
    }
    {
        // Two phases, only one edited a cell: the edit stays its own; a shared one moves.
        Terrain::ChunkContainer_t column;
        column.AddPhase(Terrain::TerrainPhases_t{{{1}}});
        column.AddPhase(Terrain::TerrainPhases_t{{{2}}});
        column.m_ChunkParts[0].m_BaseEdits = {EditBox(9, 0, 0, 0)};
        Phase(column, 0).m_Chunks[0].m_OwnEdits = {EditBox(4, 1, 1, 1), EditBox(5, 2, 2, 2)};
        Phase(column, 1).m_Chunks[0].m_OwnEdits = {EditBox(5, 2, 2, 2), EditBox(6, 0, 0, 0)};
        Phase(column, 1).m_Chunks[0].m_CombinedEdits = {EditBox(6, 0, 0, 0), EditBox(6, 1, 0, 0)};
        Terrain::OptimizeEditedBlocks(column);
        EXPECT_EQ(column.m_ChunkParts[0].m_BaseEdits, (EditList{EditBox(5, 2, 2, 2)}));
        EXPECT_EQ(Phase(column, 0).m_Chunks[0].m_OwnEdits, (EditList{EditBox(9, 0, 0, 0), EditBox(4, 1, 1, 1)}));
        EXPECT_EQ(Phase(column, 1).m_Chunks[0].m_OwnEdits, (EditList{EditBox(6, 0, 0, 0)}));
        EXPECT_EQ(Phase(column, 1).m_Chunks[0].m_CombinedEdits, (EditList{EditBox(6, 0, 0, 0, 2)}));
    }
}

// Random columns of several phases: what each phase sees (base, then its own edits) is unchanged.
TEST(TerrainEdits, ColumnFormKeepsWhatEveryPhaseSees)
{
    std::mt19937 random(9);
    for (int round = 0; round < 8; ++round)
    {
        Terrain::ChunkContainer_t column;
        unsigned const phases = 1 + random() % 3;
        for (unsigned p = 0; p < phases; ++p)
            column.AddPhase(Terrain::TerrainPhases_t{{{p}}});
        std::vector<std::map<unsigned, CellMap>> before(phases);
        for (unsigned chunk : {0u, 7u, 31u})
        {
            column.m_ChunkParts[chunk].m_BaseEdits = RandomList(random, random() % 20);
            EditList const shared = RandomList(random, 10);
            for (unsigned p = 0; p < phases; ++p)
            {
                EditList own = RandomList(random, random() % 20);
                if (random() % 2)
                    own.insert(own.end(), shared.begin(), shared.end());
                Phase(column, p).m_Chunks[chunk].m_OwnEdits = own;
                EditList seen = column.m_ChunkParts[chunk].m_BaseEdits;
                seen.insert(seen.end(), own.begin(), own.end());
                before[p][chunk] = Cells(seen);
            }
        }
        Terrain::OptimizeEditedBlocks(column);
        for (unsigned chunk : {0u, 7u, 31u})
        {
            ExpectWellFormed(column.m_ChunkParts[chunk].m_BaseEdits);
            for (unsigned p = 0; p < phases; ++p)
            {
                EditList const& own = Phase(column, p).m_Chunks[chunk].m_OwnEdits;
                ExpectWellFormed(own);
                CellMap seen = Cells(column.m_ChunkParts[chunk].m_BaseEdits);
                for (auto const& [cell, value] : Cells(own))
                {
                    EXPECT_EQ(seen.count(cell), 0u) << "an own edit repeats a base cell";
                    seen[cell] = value;
                }
                EXPECT_EQ(seen, before[p][chunk]) << round << " phase " << p << " chunk " << chunk;
            }
        }
    }
}

// ---- Block-value rule -----------------------------------------------------------------------------

namespace
{
struct Step
{
    char const* name;
    uint32_t newValue;
    uint64_t changeId; // all ones: permanent
    bool add;
    bool allowed;
    uint32_t expect;
    std::size_t stack; // entries of the cell's temporary stack afterwards (0: none)
};

constexpr uint64_t PERMANENT = Terrain::INVALID_TEMPORARY_CHANGE_ID;
constexpr uint32_t EDIT_ROCK = Terrain::SOLID | 1;
constexpr uint32_t EDIT_WATER = Terrain::LIQUID | 2;
constexpr uint32_t GLASS = Terrain::TRANSPARENT | 4;
} // namespace

// One cell through a sequence of edits: temporary changes and their removal, a permanent change
// ending the stack, restore, liquid amounts adding up, and the marks the edit keeps.
TEST(TerrainBlockRule, SequenceOnOneCell)
{
    std::vector<Step> const steps = {
        {"temporary A", GLASS, 100, false, true, GLASS, 2},
        {"temporary B", Terrain::SOLID | 7, 200, false, true, Terrain::SOLID | 7, 3},
        {"remove A", Terrain::REMOVE_TEMPORARY_VALUE, 100, false, true, Terrain::SOLID | 7, 2},
        {"remove B", Terrain::REMOVE_TEMPORARY_VALUE, 200, false, true, EDIT_ROCK, 0},
        {"remove again", Terrain::REMOVE_TEMPORARY_VALUE, 200, false, true, EDIT_ROCK, 0},
        {"temporary C", GLASS, 300, false, true, GLASS, 2},
        {"permanent ends the stack", EDIT_WATER | (14u << 5), PERMANENT, false, true, EDIT_WATER | (14u << 5), 0},
        {"removing C later changes nothing", Terrain::REMOVE_TEMPORARY_VALUE, 300, false, true, EDIT_WATER | (14u << 5), 0},
        {"liquid 3 + 15 gives 16", EDIT_WATER | (2u << 5) | (1u << 9) | (1u << 12), PERMANENT, true, true,
         EDIT_WATER | (15u << 5) | (1u << 9) | (1u << 12), 0},
        {"other liquid replaces", Terrain::LIQUID | 3 | (1u << 5), PERMANENT, true, true, Terrain::LIQUID | 3 | (1u << 5), 0},
        {"unnamed removal changes nothing", Terrain::REMOVE_TEMPORARY_VALUE, PERMANENT, false, true, Terrain::LIQUID | 3 | (1u << 5), 0},
        {"restore", Terrain::RESTORE_VALUE, PERMANENT, false, true, EDIT_ROCK, 0},
    };
    Terrain::Chunk_t chunk;
    Terrain::Cell_t const cell(1, 2, 3);
    // The cell carries a model and the protected mark; the edit keeps both.
    Terrain::BlockDataType stored = EDIT_ROCK | Terrain::MODEL_BIT | Terrain::PROTECTED_BIT;
    for (Step const& s : steps)
    {
        SCOPED_TRACE(s.name);
        Terrain::BlockRuleInput_t input;
        input.m_NewValue = s.newValue;
        input.m_Cell = cell;
        input.m_Temporary = s.changeId != PERMANENT;
        input.m_ChangeID = s.changeId;
        input.m_Add = s.add;
        Terrain::BlockDataType value = stored;
        bool const allowed = Terrain::ApplyBlockRule(chunk, input, value);
        ASSERT_EQ(allowed, s.allowed);
        if (allowed)
            stored = Terrain::KeepMarks(stored, value);
        EXPECT_EQ(stored.m_Value & ~(Terrain::MODEL_BIT | Terrain::PROTECTED_BIT), s.expect) << std::hex << stored.m_Value;
        EXPECT_EQ(stored.m_Value & (Terrain::MODEL_BIT | Terrain::PROTECTED_BIT), Terrain::MODEL_BIT | Terrain::PROTECTED_BIT);
        auto stack = chunk.m_TemporaryChanges.find(cell);
        EXPECT_EQ(stack == chunk.m_TemporaryChanges.end() ? 0 : stack->second.size(), s.stack);
        // The pre-edit value is recorded once and never overwritten.
        EXPECT_EQ(chunk.m_PreEditValues.at(cell).m_Value, EDIT_ROCK | Terrain::MODEL_BIT | Terrain::PROTECTED_BIT);
    }
}

TEST(TerrainBlockRule, RestoreOfAnUntouchedCellKeepsIt)
{
    Terrain::Chunk_t chunk;
    Terrain::BlockRuleInput_t input;
    input.m_NewValue = Terrain::RESTORE_VALUE;
    Terrain::BlockDataType value = GLASS;
    EXPECT_TRUE(Terrain::ApplyBlockRule(chunk, input, value));
    EXPECT_EQ(value.m_Value, GLASS);
    EXPECT_TRUE(chunk.m_PreEditValues.empty());
}

TEST(TerrainBlockRule, OresGoOnlyIntoSolidsThatAllowThem)
{
    auto oreRock = MakeShared(new ItemBlockSolid());
    oreRock->m_CanContainOre = true;
    ItemManager::SolidBlocks[1] = oreRock;
    ItemManager::SolidBlocks[2] = MakeShared(new ItemBlockSolid());
    auto ore = MakeShared(new ItemOre());
    ore->m_OreID = 0x5A;

    struct Case
    {
        uint32_t current;
        bool allowed;
        uint32_t expect;
    };
    for (Case const& c : {Case{EDIT_ROCK | (3u << 13), true, EDIT_ROCK | (0x5Au << 13)}, Case{Terrain::SOLID | 2, false, 0},
                          Case{Terrain::SOLID | 9, false, 0}, Case{EDIT_WATER, false, 0}, Case{0, false, 0}})
    {
        Terrain::Chunk_t chunk;
        Terrain::BlockRuleInput_t input;
        input.m_NewValue = 0x12345; // whatever the item would place; the ore decides
        input.m_Cell = Terrain::Cell_t(0, 0, 0);
        input.m_Item = ore;
        Terrain::BlockDataType value = c.current;
        EXPECT_EQ(Terrain::ApplyBlockRule(chunk, input, value), c.allowed) << std::hex << c.current;
        if (c.allowed)
            EXPECT_EQ(value.m_Value, c.expect);
        else
            EXPECT_EQ(value.m_Value, c.current);
        EXPECT_EQ(chunk.m_PreEditValues.size(), 1u); // recorded even when refused
    }
    ItemManager::SolidBlocks[1] = nullptr;
    ItemManager::SolidBlocks[2] = nullptr;
}

TEST(TerrainBlockRule, RefusalReplyBytes)
{
    FlatTerrain terrain; // sector (1, -2, 3), object 7
    for (bool temporary : {false, true})
    {
        SharedPointer<NetworkPacketUpdateBlockSend> packet = UpdateBlockRefusal_t::MakePacket(
            terrain, temporary, VECTOR3<long, long, long>(-5, 4095, 130), 0x20000001u, SharedPointer<Player_t>());
        EXPECT_EQ(packet->GetType(), temporary ? 114 : 19);
        uint64_t const total = packet->GetSendBufferSize(false);
        uint64_t const payload = packet->EnsurePayloadSize();
        ASSERT_EQ(payload, 32u + 28u);
        unsigned char const* bytes = packet->GetSendBuffer(packet->m_Header.m_LocalID, false);
        std::vector<uint8_t> const got(bytes + (total - payload), bytes + total);
        std::vector<uint8_t> const expected = {
            0, 0, 0, 0, 0, 0, 0, 1,                         // sector x
            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, // sector y
            0, 0, 0, 0, 0, 0, 0, 3,                         // sector z
            0, 0, 0, 0, 0, 0, 0, 7,                         // object
            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFB, // x
            0, 0, 0, 0, 0, 0, 0x0F, 0xFF,                   // y
            0, 0, 0, 0, 0, 0, 0, 0x82,                      // z
            0x20, 0, 0, 1,                                  // value
        };
        EXPECT_EQ(got, expected);
    }
    // Without a player or without a value read nothing is sent (and nothing breaks).
    UpdateBlockRefusal_t refusal;
    refusal.m_Terrain = &terrain;
    refusal.m_HasReadValue = true;
    refusal.Send();
}
