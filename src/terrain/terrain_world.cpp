// Tree special blocks, growth over world ticks, quest information of spawns and generated models,
// the order of spawn candidates, and the occupied cells of a phase container.
#include <algorithm>
#include <cmath>
#include <random>

#include "characters/character.h"
#include "terrain/terrain.h"
#include "terrain/terraineffect.h"

// ---- Special blocks -----------------------------------------------------------------------------

Terrain::SpecialBlockList_t& operator+=(Terrain::SpecialBlockList_t& left, Terrain::SpecialBlockList_t&& right)
{
    left.reserve(left.size() + right.size());
    for (auto& pair : right)
        left.push_back(std::move(pair));
    right.clear();
    return left;
}

Terrain::SpecialBlockAddResult_t Terrain::SpecialBlock_t::OnAdd(BlockPosition_t const&,
                                                                std::vector<std::unique_ptr<SpecialBlock_t>>&)
{
    return {};
}

Terrain::SpecialBlockChangeResult_t Terrain::SpecialBlock_t::OnChangeBlock(Terrain const&, BlockPosition_t const&,
                                                                           uint64_t, uint64_t, uint64_t,
                                                                           BlockDataType&)
{
    return {};
}

Terrain::SpecialBlockAddResult_t Terrain::SpecialBlockTreeLog::OnAdd(BlockPosition_t const& position,
                                                                     std::vector<std::unique_ptr<SpecialBlock_t>>& existing)
{
    SpecialBlockAddResult_t result;
    for (auto it = existing.begin(); it != existing.end();)
    {
        if ((*it)->GetType() != 2)
        {
            ++it;
            continue;
        }
        for (BlockPosition_t const& leaves : static_cast<SpecialBlockTreeLog&>(**it).m_LeavesPositions)
        {
            auto remove = std::make_unique<SpecialBlockTreeLeavesRemoveLog>();
            remove->m_LogPosition = position;
            result.m_Blocks.emplace_back(leaves, std::move(remove));
        }
        it = existing.erase(it);
    }
    return result;
}

Terrain::SpecialBlockChangeResult_t Terrain::SpecialBlockTreeLog::OnChangeBlock(Terrain const&,
                                                                                BlockPosition_t const& position,
                                                                                uint64_t, uint64_t, uint64_t,
                                                                                BlockDataType& value)
{
    SpecialBlockChangeResult_t result;
    if (value == m_Value)
        return result;
    for (BlockPosition_t const& leaves : m_LeavesPositions)
    {
        auto remove = std::make_unique<SpecialBlockTreeLeavesRemoveLog>();
        remove->m_LogPosition = position;
        result.m_Blocks.emplace_back(leaves, std::move(remove));
    }
    result.m_Action = 2;
    return result;
}

Terrain::SpecialBlockAddResult_t Terrain::SpecialBlockTreeLeaves::OnAdd(BlockPosition_t const&,
                                                                        std::vector<std::unique_ptr<SpecialBlock_t>>& existing)
{
    bool matched = false;
    for (auto it = existing.begin(); it != existing.end();)
    {
        switch ((*it)->GetType())
        {
        case 1:
        {
            auto const& log = static_cast<SpecialBlockTreeLeavesRemoveLog&>(**it).m_LogPosition;
            auto found = std::find(m_LogPositions.begin(), m_LogPositions.end(), log);
            if (found != m_LogPositions.end())
            {
                m_LogPositions.erase(found);
                it = existing.erase(it);
                matched = true;
            }
            else if (matched)
                it = existing.erase(it);
            else
                ++it;
            break;
        }
        case 0:
        {
            auto& leaves = static_cast<SpecialBlockTreeLeaves&>(**it);
            leaves.m_LogPositions.insert(leaves.m_LogPositions.end(), m_LogPositions.begin(), m_LogPositions.end());
            SpecialBlockAddResult_t absorbed;
            absorbed.m_Store = false;
            return absorbed;
        }
        default:
            ++it;
            break;
        }
    }
    return {};
}

Terrain::SpecialBlockChangeResult_t Terrain::SpecialBlockTreeLeaves::OnChangeBlock(Terrain const& terrain,
                                                                                   BlockPosition_t const& position,
                                                                                   uint64_t a, uint64_t b, uint64_t since,
                                                                                   BlockDataType& value)
{
    SpecialBlockChangeResult_t result;
    if (!m_LogPositions.empty())
    {
        result.m_Action = value == m_Value ? 0 : 2;
        return result;
    }
    if (value != m_Value)
    {
        result.m_Action = 2;
        return result;
    }
    if (terrain.ComputeGrowth(position, 0, 2, 0.125, a, b, since) == 1)
    {
        value = value.m_Value & (MODEL_BIT | PROTECTED_BIT);
        result.m_Action = 2;
    }
    else
        result.m_Action = 1;
    return result;
}

Terrain::SpecialBlockAddResult_t Terrain::SpecialBlockTreeLeavesRemoveLog::OnAdd(
    BlockPosition_t const&, std::vector<std::unique_ptr<SpecialBlock_t>>& existing)
{
    for (auto& entry : existing)
    {
        if (entry->GetType() != 0)
            continue;
        auto& logs = static_cast<SpecialBlockTreeLeaves&>(*entry).m_LogPositions;
        auto found = std::find(logs.begin(), logs.end(), m_LogPosition);
        if (found != logs.end())
        {
            logs.erase(found);
            SpecialBlockAddResult_t consumed;
            consumed.m_Store = false;
            return consumed;
        }
    }
    return {};
}

// ---- Growth -------------------------------------------------------------------------------------

uint8_t Terrain::ComputeGrowth(BlockPosition_t const& position, uint8_t stage, uint8_t stages, double p, uint64_t a,
                               uint64_t b, uint64_t since) const
{
    std::vector<uint32_t> words;
    words.reserve(20);
    for (int i = 0; i < 5; ++i)
    {
        words.push_back(uint32_t(a >> 32));
        words.push_back(uint32_t(a));
    }
    for (int i = 0; i < 2; ++i)
    {
        words.push_back(uint32_t(b >> 32));
        words.push_back(uint32_t(b));
    }
    for (long v : {position.x, position.y, position.z})
    {
        words.push_back(uint32_t(uint64_t(v) >> 32));
        words.push_back(uint32_t(uint64_t(v)));
    }
    std::seed_seq seeds(words.begin(), words.end());
    std::mt19937_64 generator(seeds);
    generator.discard(5);

    uint64_t const n = m_WorldTick - since;
    if (n == 0)
        return stage;
    uint64_t g = n;
    if (p != 0)
    {
        double const ticks = (1 - p) / p + 1;
        uint64_t const t = ticks >= 1.8e19 ? ~0ull : static_cast<uint64_t>(ticks);
        g = t == 0 ? 0 : n / t;
    }
    long const last = long(stages) - 1;
    if (long(stage) >= last || g >= uint64_t(last - long(stage)))
        return static_cast<uint8_t>(std::max(last, 0L));
    double u = double(generator()) * 5.421010862427522e-20; // 2^-64
    if (u >= 1.0)
        u = 0.9999999999999999;
    double const q = 1 - std::pow(1 - p, double(n));
    long const grown = long(stage) + long(g) + (q >= u ? 1 : 0);
    return static_cast<uint8_t>(std::min(last, grown));
}

// ---- Quest information --------------------------------------------------------------------------

void TerrainQuestSpawnInfo::SetQuestInfo(uint64_t questId, QuestInfo_t&& info, bool primary)
{
    if (primary)
    {
        m_PrimaryQuestID = questId;
        m_PrimaryQuestWord = (uint32_t(info.m_Index) << 16) | info.m_Flags;
        m_PrimaryText = info.m_Text;
    }
    auto found = m_QuestInfo.find({questId, info.m_Index});
    if (found != m_QuestInfo.end())
    {
        found->second.m_Flags |= info.m_Flags;
        if (found->second.m_Text.empty())
            found->second.m_Text = std::move(info.m_Text);
        return;
    }
    uint16_t const index = info.m_Index;
    m_QuestInfo.emplace(std::make_pair(questId, index), std::move(info));
}

void TerrainQuestSpawnInfo::UpdateQuestInfo(NpcQuestInfoMap_t& map, uint64_t questId, uint16_t index,
                                            NpcQuestInfo_t const& info)
{
    auto& perIndex = map[questId];
    auto found = perIndex.find(index);
    if (found == perIndex.end())
    {
        perIndex.emplace(index, info);
        return;
    }
    found->second.m_Flags |= info.m_Flags;
    if (found->second.m_Entries.empty())
        found->second.m_Entries = info.m_Entries;
    if (found->second.m_Text.empty())
        found->second.m_Text = info.m_Text;
}

bool TerrainQuestSpawnInfo::Equal(NpcQuestInfoMap_t const& a, NpcQuestInfoMap_t const& b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](auto const& x, auto const& y) {
        return x.first == y.first &&
               std::equal(x.second.begin(), x.second.end(), y.second.begin(), y.second.end(),
                          [](auto const& i, auto const& j) {
                              return i.first == j.first && i.second.m_Flags == j.second.m_Flags &&
                                     i.second.m_Entries == j.second.m_Entries;
                          });
    });
}

void Terrain::NPCSpawnDesc::Spawn_t::UpdateQuestInfo(uint64_t questId, uint16_t index,
                                                     TerrainQuestSpawnInfo::NpcQuestInfo_t const& info)
{
    TerrainQuestSpawnInfo::UpdateQuestInfo(m_QuestInfo, questId, index, info);
}

void Terrain::GeneratedModel_t::UpdateQuestInfo(uint64_t questId, uint16_t index,
                                                TerrainQuestSpawnInfo::NpcQuestInfo_t const& info)
{
    TerrainQuestSpawnInfo::UpdateQuestInfo(m_QuestInfo, questId, index, info);
}

void Terrain::SortSpawnCandidates(std::vector<SpawnCandidate_t>& candidates,
                                  VECTOR3<double, double, double> const& requested) const
{
    auto distance = [&](SpawnCandidate_t const& c) {
        VECTOR3<double, double, double> const v = GetVectorBetweenPositions(requested, c.first);
        return v.x * v.x + v.y * v.y + v.z * v.z;
    };
    std::stable_sort(candidates.begin(), candidates.end(),
                     [&](SpawnCandidate_t const& a, SpawnCandidate_t const& b) { return distance(a) < distance(b); });
}

// ---- Phase containers and their occupied cells --------------------------------------------------

Terrain::PhaseChunkContainer_t::PhaseChunkContainer_t() = default;
Terrain::PhaseChunkContainer_t::~PhaseChunkContainer_t() = default;

bool Terrain::PhaseChunkContainer_t::AddOccupied(ColumnCell_t const& cell, SharedPointer<CharacterBase> const& character,
                                                 bool force)
{
    LOCK lock(m_OccupancyMutex);
    CharacterBase const* const key = character.Get();
    auto occupants = m_OccupiedCells.find(cell);
    if (!force && occupants != m_OccupiedCells.end() &&
        (occupants->second.size() >= 2 || occupants->second.begin()->first != key))
        return false;
    auto held = m_CharacterCells.find(key);
    if (held != m_CharacterCells.end() && !(held->second == cell))
        RemoveOccupiedLocked(key);
    m_OccupiedCells[cell].emplace(key, character);
    m_CharacterCells[key] = cell;
    return true;
}

bool Terrain::PhaseChunkContainer_t::CheckOccupied(ColumnCell_t const& cell, CharacterBase const* character)
{
    LOCK lock(m_OccupancyMutex);
    auto occupants = m_OccupiedCells.find(cell);
    if (occupants == m_OccupiedCells.end())
        return false;
    if (occupants->second.size() >= 2)
        return true;
    return occupants->second.begin()->first != character;
}

void Terrain::PhaseChunkContainer_t::RemoveOccupiedLocked(CharacterBase const* character)
{
    auto held = m_CharacterCells.find(character);
    if (held == m_CharacterCells.end())
        return;
    auto occupants = m_OccupiedCells.find(held->second);
    if (occupants != m_OccupiedCells.end())
    {
        occupants->second.erase(character);
        if (occupants->second.empty())
            m_OccupiedCells.erase(occupants);
    }
    m_CharacterCells.erase(held);
}

void Terrain::PhaseChunkContainer_t::RemoveOccupied(CharacterBase const* character)
{
    LOCK lock(m_OccupancyMutex);
    RemoveOccupiedLocked(character);
}

void Terrain::PhaseChunkContainer_t::RemoveOccupied()
{
    LOCK lock(m_OccupancyMutex);
    for (auto it = m_CharacterCells.begin(); it != m_CharacterCells.end();)
    {
        CharacterBase const* const character = it->first;
        ++it;
        if (!character->IsOnline())
            RemoveOccupiedLocked(character);
    }
}
