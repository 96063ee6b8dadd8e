// Edit lists (boxes of edited cells) and the block-value rule of a single edit.
#include "terrain/terrain.h"

#include <algorithm>

#include "content/items.h"

namespace
{
// Edit cells run from 0 to 129 on each axis.
constexpr unsigned MAX_EDIT_CELL = 129;

using Key_t = std::array<uint16_t, 3>; // x, y, z: std::array orders lexicographically

struct Box_t
{
    uint32_t m_Value = 0;
    std::array<uint16_t, 3> m_Extent{1, 1, 1};
    bool SameShape(Box_t const& o) const { return m_Value == o.m_Value && m_Extent == o.m_Extent; }
};

using Boxes_t = std::map<Key_t, Box_t>;

// Every cell of the list as a unit box; the last box covering a cell decides its value.
void Rasterise(Terrain::EditList_t const& list, Boxes_t& cells)
{
    for (Terrain::EditedBlock_t const& box : list)
    {
        if (box.m_Extent[0] == 0 || box.m_Extent[1] == 0 || box.m_Extent[2] == 0)
            continue;
        for (unsigned x = box.m_Start[0]; x < unsigned(box.m_Start[0]) + box.m_Extent[0] && x <= MAX_EDIT_CELL; ++x)
            for (unsigned y = box.m_Start[1]; y < unsigned(box.m_Start[1]) + box.m_Extent[1] && y <= MAX_EDIT_CELL; ++y)
                for (unsigned z = box.m_Start[2]; z < unsigned(box.m_Start[2]) + box.m_Extent[2] && z <= MAX_EDIT_CELL;
                     ++z)
                    cells[Key_t{uint16_t(x), uint16_t(y), uint16_t(z)}] = Box_t{box.m_Value, {1, 1, 1}};
    }
}

// One pass over the boxes on one axis; returns whether the working set shrank.
bool MergePass(Boxes_t& boxes, Boxes_t* parking, unsigned axis)
{
    std::size_t const before = boxes.size();
    for (auto n = boxes.begin(); n != boxes.end();)
    {
        uint16_t const s = n->first[axis];
        uint16_t const e = n->second.m_Extent[axis];
        if (parking != nullptr && s % (2 * e) != 0)
        {
            ++n;
            continue;
        }
        Key_t neighbourKey = n->first;
        neighbourKey[axis] = uint16_t(s + e);
        auto f = boxes.find(neighbourKey);
        if (f == boxes.end())
        {
            ++n;
            continue;
        }
        // An extent of 128 cannot meet an equal neighbour inside cells 0 to 129; the bound
        // keeps the doubled extent within a byte whatever the input.
        if (f->second.SameShape(n->second) && e < 128)
        {
            n->second.m_Extent[axis] = uint16_t(e * 2);
            boxes.erase(f);
            ++n;
            continue;
        }
        if (parking != nullptr)
        {
            parking->insert(*f);
            parking->insert(*n);
            boxes.erase(f);
            n = boxes.erase(n);
            continue;
        }
        ++n;
    }
    return boxes.size() < before;
}

void Optimize(Boxes_t& boxes, Terrain::EditList_t& out)
{
    for (unsigned axis = 0; axis < 3; ++axis)
    {
        Boxes_t parking;
        while (MergePass(boxes, &parking, axis))
        {
        }
        for (auto& parked : parking)
            boxes.insert(parked); // a start already present keeps its box
    }
    for (unsigned axis = 0; axis < 3; ++axis)
        while (MergePass(boxes, nullptr, axis))
        {
        }
    out.clear();
    out.reserve(boxes.size());
    for (auto const& [key, box] : boxes)
    {
        Terrain::EditedBlock_t edit;
        edit.m_Value = box.m_Value;
        for (unsigned a = 0; a < 3; ++a)
        {
            edit.m_Start[a] = uint8_t(key[a]);
            edit.m_Extent[a] = uint8_t(box.m_Extent[a]);
        }
        out.push_back(edit);
    }
}
} // namespace

void Terrain::OptimizeEditedBlocks(EditList_t& list)
{
    Boxes_t cells;
    Rasterise(list, cells);
    Optimize(cells, list);
}

void Terrain::OptimizeEditedBlocks(ChunkContainer_t& column)
{
    for (unsigned i = 0; i < CHUNKS_PER_COLUMN; ++i)
    {
        // cell -> (phase container id -> unit box)
        std::map<Key_t, std::map<uint64_t, Box_t>> cells;
        for (auto const& [phases, id] : column.m_PhaseCombinations)
        {
            auto found = column.m_PhaseContainers.find(id);
            if (found == column.m_PhaseContainers.end())
                continue;
            Chunk_t& chunk = found->second.m_Chunks[i];
            Boxes_t phaseCells;
            Rasterise(column.m_ChunkParts[i].m_BaseEdits, phaseCells);
            Rasterise(chunk.m_OwnEdits, phaseCells);
            for (auto const& [key, box] : phaseCells)
                cells[key][id] = box;
            chunk.m_OwnEdits.clear();
        }
        EditList_t& base = column.m_ChunkParts[i].m_BaseEdits;
        base.clear();
        std::size_t const phaseCount = column.m_PhaseContainers.size();
        std::map<uint64_t, Boxes_t> own;
        Boxes_t shared;
        for (auto const& [key, perPhase] : cells)
        {
            bool common = perPhase.size() == phaseCount && phaseCount != 0;
            for (auto const& [id, box] : perPhase)
                if (!box.SameShape(perPhase.begin()->second))
                    common = false;
            if (common)
                shared.emplace(key, perPhase.begin()->second);
            else
                for (auto const& [id, box] : perPhase)
                    own[id].emplace(key, box);
        }
        Optimize(shared, base);
        for (auto& [id, container] : column.m_PhaseContainers)
        {
            Chunk_t& chunk = container.m_Chunks[i];
            auto mine = own.find(id);
            if (mine != own.end())
                Optimize(mine->second, chunk.m_OwnEdits);
            OptimizeEditedBlocks(chunk.m_CombinedEdits);
        }
    }
}

// ---- Block-value rule ---------------------------------------------------------------------------

bool Terrain::ApplyBlockRule(Chunk_t& chunk, BlockRuleInput_t const& input, BlockDataType& value)
{
    uint32_t c = input.m_NewValue;
    if (c == RESTORE_VALUE)
    {
        auto pre = chunk.m_PreEditValues.find(input.m_Cell);
        if (pre != chunk.m_PreEditValues.end())
        {
            value = pre->second;
            chunk.m_TemporaryChanges.erase(input.m_Cell);
        }
        return true;
    }
    chunk.m_PreEditValues.emplace(input.m_Cell, value);

    if (c == REMOVE_TEMPORARY_VALUE)
    {
        // Removing a change without naming it leaves the cell as it is.
        if (!input.m_Temporary)
            return true;
        auto stack = chunk.m_TemporaryChanges.find(input.m_Cell);
        if (stack == chunk.m_TemporaryChanges.end())
            return true;
        auto& entries = stack->second;
        auto entry = std::find_if(entries.begin(), entries.end(),
                                  [&](auto const& e) { return e.second == input.m_ChangeID; });
        if (entry != entries.end())
            entries.erase(entry);
        if (!entries.empty())
            value = entries.back().first;
        if (entries.size() <= 1)
            chunk.m_TemporaryChanges.erase(stack);
        return true;
    }

    if (input.m_Item && input.m_Item->GetType() == Item::TYPE_ORE)
    {
        if (!value.CanContainOre())
            return false;
        auto const* ore = static_cast<ItemOre const*>(input.m_Item.Get());
        c = (value.m_Value & ~(0xFFu << 13)) | (uint32_t(ore->GetOreID()) << 13);
    }

    if (input.m_Temporary)
    {
        auto& entries = chunk.m_TemporaryChanges[input.m_Cell];
        if (entries.empty())
            entries.emplace_back(value, INVALID_TEMPORARY_CHANGE_ID);
        entries.emplace_back(BlockDataType(c), input.m_ChangeID);
    }
    else
        chunk.m_TemporaryChanges.erase(input.m_Cell);

    uint32_t const category = c & CATEGORY_MASK;
    if (input.m_Add && (category == LIQUID || category == COVER) && (value.m_Value & CATEGORY_MASK) == category &&
        (value.m_Value & 0x1F) == (c & 0x1F))
    {
        uint32_t const amount = std::min<uint32_t>(((value.m_Value >> 5) & 0xF) + 1 + ((c >> 5) & 0xF) + 1, 16);
        c = (value.m_Value & ~(0x7E0u | 0x1000u)) | (c & 0x1600u) | ((amount - 1) << 5);
    }
    value = c;
    return true;
}
