// Path-finding grids of a phase part: per block column the free level intervals and the special
// runs (liquid, model walls and switching models), built from the column grid at completion and
// kept current one block at a time.
#include <algorithm>
#include <cmath>

#include "content/items.h"
#include "terrain/terrain.h"

using PCC = Terrain::PhaseChunkContainer_t;

namespace {

constexpr uint32_t BIT9_AND_BIT12 = (1u << 9) | (1u << 12);

bool IsLiquid(uint32_t v) { return (v & Terrain::CATEGORY_MASK) == Terrain::LIQUID; }

std::size_t ColumnIndex(VECTOR2<unsigned char, unsigned char> const& c) { return std::size_t(c.x) * 128 + c.z; }

// Strict overlap of two boxes given as centre and half-extents.
bool Overlap(VECTOR3<double, double, double> const& c1, VECTOR3<double, double, double> const& h1,
             VECTOR3<double, double, double> const& c2, VECTOR3<double, double, double> const& h2)
{
    return std::fabs(c1.x - c2.x) < h1.x + h2.x && std::fabs(c1.y - c2.y) < h1.y + h2.y &&
           std::fabs(c1.z - c2.z) < h1.z + h2.z;
}

} // namespace

uint16_t Terrain::GetPathFindingCode(BlockDataType value)
{
    uint32_t const v = value.m_Value;
    uint32_t const category = v >> 29;
    uint32_t code = ((v >> 27) & 1) | (category << 2) | (((v >> 5) & 0xF) << 5) | ((v & 0x1F) << 9);
    if ((category == 0 && (v & (1u << 12)) != 0) || (category == 2 && (v & BIT9_AND_BIT12) == BIT9_AND_BIT12))
        code |= 0x8000;
    return static_cast<uint16_t>(code);
}

// ---- Runs -----------------------------------------------------------------------------------------

void PCC::SpecialPathFindingGrid_t::SetMin(unsigned int minLevel)
{
    unsigned const shift = (minLevel >> 4) - (m_MinLevel >> 4);
    for (SpecialEntry_t& entry : m_Entries)
        std::get<1>(entry).y = static_cast<unsigned char>(std::get<1>(entry).y + shift);
    m_MinLevel = minLevel;
}

bool PCC::SpecialPathFindingGrid_t::SameContent(unsigned int liquidValue, std::vector<SpecialEntry_t> const& entries) const
{
    return m_LiquidValue == liquidValue && m_Entries == entries;
}

// ---- One level ------------------------------------------------------------------------------------

void PCC::UpdatePathFindingGrid(VECTOR2<unsigned char, unsigned char> const& column, unsigned int level,
                                BlockDataType const& value, bool modelFlag)
{
    uint32_t const v = value.m_Value;
    bool const free =
        !modelFlag && (IsLiquid(v) ? (v & BIT9_AND_BIT12) != BIT9_AND_BIT12 : (v & 0xE0001000u) == 0);
    std::vector<Interval_t>& list = m_PathFindingGrid[ColumnIndex(column)];
    // First interval ending at or above the level.
    auto it = std::lower_bound(list.begin(), list.end(), level,
                               [](Interval_t const& i, unsigned int l) { return i.second < l; });
    bool const inside = it != list.end() && it->first <= level;
    if (inside == free)
        return;
    if (inside)
    {
        if (it->first == it->second)
            list.erase(it);
        else if (level == it->first)
            ++it->first;
        else if (level == it->second)
            --it->second;
        else
        {
            unsigned const last = it->second;
            it->second = level - 1;
            list.insert(it + 1, Interval_t(level + 1, last));
        }
        return;
    }
    // `it` is the first interval starting above the level.
    bool const joinsBelow = it != list.begin() && (it - 1)->second + 1 == level;
    bool const joinsAbove = it != list.end() && it->first == level + 1;
    if (joinsBelow && joinsAbove)
    {
        (it - 1)->second = it->second;
        list.erase(it);
    }
    else if (joinsBelow)
        (it - 1)->second = level;
    else if (joinsAbove)
        it->first = level;
    else
        list.insert(it, Interval_t(level, level));
}

void PCC::UpdateSpecialPathFindingGrid(VECTOR2<unsigned char, unsigned char> const& column, unsigned int level,
                                       unsigned int liquidValue, std::vector<SpecialEntry_t> const& entries)
{
    bool wanted = liquidValue != 0;
    for (SpecialEntry_t const& e : entries)
        wanted = wanted || std::get<2>(e) != 0;
    std::vector<SpecialPathFindingGrid_t>& list = m_SpecialPathFindingGrid[ColumnIndex(column)];
    auto it = std::lower_bound(list.begin(), list.end(), level,
                               [](SpecialPathFindingGrid_t const& r, unsigned int l) { return r.m_MaxLevel < l; });
    auto single = [&] {
        SpecialPathFindingGrid_t run;
        run.m_MinLevel = run.m_MaxLevel = level;
        run.m_LiquidValue = liquidValue;
        run.m_Entries = entries;
        return run;
    };
    if (it != list.end() && it->m_MinLevel <= level)
    {
        SpecialPathFindingGrid_t& q = *it;
        if (wanted && q.SameContent(liquidValue, entries))
            return;
        if (q.m_MinLevel == q.m_MaxLevel)
        {
            if (wanted)
                q = single();
            else
                list.erase(it);
        }
        else if (level == q.m_MinLevel)
        {
            q.SetMin(level + 1);
            if (wanted)
                list.insert(it, single());
        }
        else if (level == q.m_MaxLevel)
        {
            --q.m_MaxLevel;
            if (wanted)
                list.insert(it + 1, single());
        }
        else
        {
            SpecialPathFindingGrid_t upper = q;
            upper.SetMin(level + 1);
            q.m_MaxLevel = level - 1;
            std::size_t const at = std::size_t(it - list.begin()) + 1;
            list.insert(list.begin() + at, std::move(upper));
            if (wanted)
                list.insert(list.begin() + at, single());
        }
        return;
    }
    if (!wanted)
        return;
    // `it` is the first run above the level.
    bool const belowTouches = it != list.begin() && (it - 1)->m_MaxLevel + 1 == level;
    bool const aboveTouches = it != list.end() && it->m_MinLevel == level + 1;
    bool const belowEqual = belowTouches && (it - 1)->SameContent(liquidValue, entries);
    bool const aboveEqual = aboveTouches && it->SameContent(liquidValue, entries);
    if (belowEqual && aboveEqual)
    {
        (it - 1)->m_MaxLevel = it->m_MaxLevel;
        list.erase(it);
    }
    else if (belowEqual)
        (it - 1)->m_MaxLevel = level;
    else if (aboveEqual)
        it->SetMin(level);
    else
        list.insert(it, single());
}

// ---- Look-ups -------------------------------------------------------------------------------------

std::vector<PCC::Interval_t> PCC::FindInPathfindingGrid(VECTOR2<unsigned char, unsigned char> const& column,
                                                        unsigned int minLevel, unsigned int maxLevel) const
{
    std::vector<Interval_t> result;
    if (maxLevel < minLevel || column.x >= 128 || column.z >= 128)
        return result;
    std::vector<Interval_t> const& list = m_PathFindingGrid[ColumnIndex(column)];
    auto it = std::lower_bound(list.begin(), list.end(), minLevel,
                               [](Interval_t const& i, unsigned int l) { return i.second < l; });
    for (; it != list.end() && it->first <= maxLevel; ++it)
        result.push_back(*it);
    return result;
}

std::vector<PCC::SpecialPathFindingGrid_t> PCC::FindInSpecialPathfindingGrid(
    VECTOR2<unsigned char, unsigned char> const& column, unsigned int minLevel, unsigned int maxLevel) const
{
    std::vector<SpecialPathFindingGrid_t> result;
    if (maxLevel < minLevel || column.x >= 128 || column.z >= 128)
        return result;
    std::vector<SpecialPathFindingGrid_t> const& list = m_SpecialPathFindingGrid[ColumnIndex(column)];
    auto it = std::lower_bound(list.begin(), list.end(), minLevel,
                               [](SpecialPathFindingGrid_t const& r, unsigned int l) { return r.m_MaxLevel < l; });
    for (; it != list.end() && it->m_MinLevel <= maxLevel; ++it)
        result.push_back(*it);
    return result;
}

std::optional<PCC::Interval_t> PCC::FindInPathfindingGridInternal(VECTOR2<unsigned char, unsigned char> const& column,
                                                                   unsigned int level) const
{
    std::vector<Interval_t> const found = FindInPathfindingGrid(column, level, level);
    if (found.empty())
        return std::nullopt;
    return found.front();
}

PCC::SpecialPathFindingGrid_t const* PCC::FindInSpecialPathFindingGridInternal(
    VECTOR2<unsigned char, unsigned char> const& column, unsigned int level) const
{
    if (column.x >= 128 || column.z >= 128)
        return nullptr;
    std::vector<SpecialPathFindingGrid_t> const& list = m_SpecialPathFindingGrid[ColumnIndex(column)];
    auto it = std::lower_bound(list.begin(), list.end(), level,
                               [](SpecialPathFindingGrid_t const& r, unsigned int l) { return r.m_MaxLevel < l; });
    return it != list.end() && it->m_MinLevel <= level ? &*it : nullptr;
}

// ---- Whole column from the column grid -----------------------------------------------------------

void PCC::BuildPathFindingGrids(uint16_t const* columnGrid)
{
    for (unsigned x = 0; x < 128; ++x)
        for (unsigned z = 0; z < 128; ++z)
        {
            std::vector<Interval_t>& intervals = m_PathFindingGrid[x * 128 + z];
            std::vector<SpecialPathFindingGrid_t>& runs = m_SpecialPathFindingGrid[x * 128 + z];
            intervals.clear();
            runs.clear();
            uint16_t const* codes = columnGrid + Terrain::ColumnGridIndex(x, z, 0);
            bool open = false, liquidOpen = false;
            unsigned start = 0, liquidType = 0;
            for (unsigned h = 0; h < 4096; ++h)
            {
                unsigned const code = codes[h];
                unsigned const kind = code & 0x1C, fill = (code >> 5) & 0xF;
                long const p = long(h) * 16 - 1; // last level below this cell
                bool const blocking = (code & 0x8002) != 0 || (kind != 0 && kind != 8 && kind != 20) ||
                                      (kind == 20 && fill == 15);
                if (blocking)
                {
                    if (open)
                        intervals.emplace_back(start, unsigned(p));
                    open = false;
                }
                else if (!open)
                {
                    open = true;
                    start = unsigned(kind == 20 ? p + 2 + long(fill) : p + 1);
                }
                if (kind == 8)
                {
                    unsigned const type = (code >> 9) & 0x1F;
                    if (liquidOpen && type != liquidType)
                        runs.back().m_MaxLevel = unsigned(p);
                    if (!liquidOpen || type != liquidType)
                    {
                        SpecialPathFindingGrid_t run;
                        run.m_MinLevel = unsigned(p + 1);
                        run.m_LiquidValue = type * 4096 + 1;
                        runs.push_back(std::move(run));
                        liquidOpen = true;
                        liquidType = type;
                    }
                }
                else if (liquidOpen)
                {
                    runs.back().m_MaxLevel = unsigned(p);
                    liquidOpen = false;
                }
            }
            if (open)
                intervals.emplace_back(start, TOP_LEVEL);
            if (liquidOpen)
                runs.back().m_MaxLevel = TOP_LEVEL;
        }
}

// ---- One block with its models -------------------------------------------------------------------

void PCC::UpdatePathFindingGrid(Terrain const& terrain, ColumnCell_t const& position, BlockDataType const& block,
                                ModelDataType const* cells, unsigned long count)
{
    std::vector<std::pair<ModelDesc_t, TerrainModelPosition_t>> models;
    if (cells != nullptr && m_Chunks[0].m_Column != nullptr)
    {
        VECTOR2<long, long> const columnPosition = m_Chunks[0].m_Column->m_Position;
        VECTOR3<long, long, long> const absolute(columnPosition.x * 2 + position.x, position.y,
                                                 columnPosition.z * 2 + position.z);
        for (unsigned long i = 0; i < count; ++i)
            models.emplace_back(cells[i].GetModel(&terrain, this, absolute), cells[i].GetModelPosition(&terrain, absolute));
    }
    UpdatePathFindingGrid(terrain, position, block, models.data(), models.size());
}

void PCC::UpdatePathFindingGrid(Terrain const& terrain, ColumnCell_t const& position, BlockDataType const& block,
                                std::pair<ModelDesc_t, TerrainModelPosition_t> const* models, unsigned long count)
{
    if (position.x >= 128 || position.z >= 128 || position.y >= 4096)
        return;
    std::vector<std::pair<ModelDesc_t, TerrainModelPosition_t> const*> considered;
    for (unsigned long i = 0; models != nullptr && i < count; ++i)
        if ((models[i].first.m_Flags & ModelDesc_t::FLAG_COMPACT) == 0 && models[i].first.m_ItemModel)
            considered.push_back(&models[i]);

    uint32_t const v = block.m_Value;
    unsigned const filled = (v & CATEGORY_MASK) == COVER ? ((v >> 5) & 0xF) + ((v >> 11) & 1) + 2 : 16;
    VECTOR2<unsigned char, unsigned char> const column(static_cast<unsigned char>(position.x),
                                                       static_cast<unsigned char>(position.z));
    VECTOR2<long, long> const columnPosition =
        m_Chunks[0].m_Column != nullptr ? m_Chunks[0].m_Column->m_Position : VECTOR2<long, long>(0, 0);
    VECTOR2<long, long> const blockXZ(columnPosition.x * 2 + position.x, columnPosition.z * 2 + position.z);

    for (unsigned j = 0; j < 16; ++j)
    {
        uint32_t const value = j < filled ? v : uint32_t(gAir);
        unsigned const level = unsigned(position.y) * 16 + j;
        unsigned const liquid = IsLiquid(value) ? ((value & 0x1F) << 12) | 1 : 0;
        if (considered.empty())
        {
            UpdatePathFindingGrid(column, level, value, false);
            UpdateSpecialPathFindingGrid(column, level, liquid, {});
            continue;
        }
        bool centreBlocked = false;
        std::vector<SpecialEntry_t> entries;
        for (auto const* model : considered)
        {
            ModelDesc_t const& desc = model->first;
            TerrainModelPosition_t const& origin = model->second;
            VECTOR2<long, long> const dxz =
                terrain.GetVectorBetweenBlockPositions(VECTOR2<long, long>(origin.x, origin.z), blockXZ);
            long const dy = long(position.y) - long(origin.y);
            double const ly = double(j) * 0.03125 + 0.015625 + double(dy) * 0.5;
            double const bx = double(dxz.x) * 0.5, bz = double(dxz.z) * 0.5;
            using V = VECTOR3<double, double, double>;
            V const centre(bx + 0.25, ly, bz + 0.25), centreHalf(0.24, 0.015625, 0.24);
            V const faces[4] = {V(bx, ly, bz + 0.25), V(bx + 0.5, ly, bz + 0.25), V(bx + 0.25, ly, bz),
                                V(bx + 0.25, ly, bz + 0.5)};
            V const faceHalf[4] = {V(0.01, 0.015625, 0.25), V(0.01, 0.015625, 0.25), V(0.25, 0.015625, 0.01),
                                   V(0.25, 0.015625, 0.01)};
            // Centre blocked in one collision state, and the wall bits of that state.
            auto test = [&](unsigned context, unsigned shift, unsigned& flags) {
                if (desc.m_VariationMarks[context] == 0)
                    return true;
                bool blocked = false;
                for (auto const& [lo, hi, name] : desc.m_VariationBoxes[context])
                {
                    if (!name.empty())
                        continue;
                    V const c((double(lo.x) + hi.x) * 0.5, (double(lo.y) + hi.y) * 0.5, (double(lo.z) + hi.z) * 0.5);
                    V const h((double(hi.x) - lo.x) * 0.5, (double(hi.y) - lo.y) * 0.5, (double(hi.z) - lo.z) * 0.5);
                    if (Overlap(c, h, centre, centreHalf))
                    {
                        blocked = true;
                        continue;
                    }
                    for (unsigned f = 0; f < 4; ++f)
                        if (Overlap(c, h, faces[f], faceHalf[f]))
                            flags |= 0x10u << (f + shift);
                }
                return blocked;
            };
            unsigned flags = 0;
            bool const first = test(0, 0, flags);
            centreBlocked = centreBlocked || first;
            if ((desc.m_ItemModel->GetActivationFlags() & ItemModel::ACTIVATION_PLAYER) != 0)
            {
                bool const second = test(1, 4, flags);
                if (second != first)
                    flags |= CELL_CENTRE_BLOCKED_TOGGLES;
                flags |= CELL_ACTIVATABLE;
            }
            else
                flags |= (flags & 0xF0u) << 4;
            VECTOR3<long, long, long> const size = desc.GetModelSizeInBlocks();
            entries.emplace_back(GridCell_t(static_cast<unsigned char>(size.x), static_cast<unsigned char>(size.y),
                                            static_cast<unsigned char>(size.z)),
                                 GridCell_t(static_cast<unsigned char>(dxz.x), static_cast<unsigned char>(dy),
                                            static_cast<unsigned char>(dxz.z)),
                                 flags);
        }
        UpdatePathFindingGrid(column, level, value, centreBlocked);
        UpdateSpecialPathFindingGrid(column, level, liquid, entries);
    }
}

unsigned char Terrain::GetShortestPathLiquidFlagsDefaultFunction(SharedPointer<ItemBlockLiquid const> const& liquid)
{
    if (!liquid)
        return 3;
    return liquid->GetDamageAmount() > 0 ? 0 : 3;
}
