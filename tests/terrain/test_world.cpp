// Tree special blocks and growth, occupied cells of a phase container, quest information of
// spawns and generated models, and the order of spawn candidates.
#include <random>

#include "characters/character.h"
#include "characters/characterbuff.h"
#include "flat_terrain.h"

using Pos = Terrain::BlockPosition_t;
using Blocks = std::vector<std::unique_ptr<Terrain::SpecialBlock_t>>;

namespace
{
std::unique_ptr<Terrain::SpecialBlockTreeLeaves> Leaves(std::vector<Pos> logs, uint32_t value = Terrain::SOLID | 40)
{
    auto leaves = std::make_unique<Terrain::SpecialBlockTreeLeaves>();
    leaves->m_LogPositions = std::move(logs);
    leaves->m_Value = value;
    return leaves;
}
std::unique_ptr<Terrain::SpecialBlockTreeLog> Log(std::vector<Pos> leaves, uint32_t value = Terrain::SOLID | 41)
{
    auto log = std::make_unique<Terrain::SpecialBlockTreeLog>();
    log->m_LeavesPositions = std::move(leaves);
    log->m_Value = value;
    return log;
}
std::unique_ptr<Terrain::SpecialBlockTreeLeavesRemoveLog> RemoveLog(Pos log)
{
    auto remove = std::make_unique<Terrain::SpecialBlockTreeLeavesRemoveLog>();
    remove->m_LogPosition = log;
    return remove;
}
} // namespace

TEST(TerrainSpecialBlocks, LeavesAndLogsKeepTrackOfEachOther)
{
    Pos const here(5, 70, 5), logA(5, 66, 5), logB(6, 66, 5);
    {
        // Leaves arriving where leaves are: their logs are appended, the newcomer is not stored.
        Blocks existing;
        existing.push_back(Leaves({logA}));
        auto result = Leaves({logB})->OnAdd(here, existing);
        EXPECT_FALSE(result.m_Store);
        EXPECT_EQ(static_cast<Terrain::SpecialBlockTreeLeaves&>(*existing[0]).m_LogPositions, (std::vector<Pos>{logA, logB}));
    }
    {
        // A remove-log that arrives first waits; the leaves then take the log out and it goes.
        Blocks existing;
        auto first = RemoveLog(logA)->OnAdd(here, existing);
        EXPECT_TRUE(first.m_Store);
        existing.push_back(RemoveLog(logA));
        existing.push_back(RemoveLog(Pos(9, 9, 9))); // after a match, other remove-logs go too
        auto leaves = Leaves({logA, logB});
        auto result = leaves->OnAdd(here, existing);
        EXPECT_TRUE(result.m_Store);
        EXPECT_TRUE(existing.empty());
        EXPECT_EQ(leaves->m_LogPositions, (std::vector<Pos>{logB}));
        // A remove-log meeting stored leaves is consumed.
        existing.push_back(std::move(leaves));
        EXPECT_FALSE(RemoveLog(logB)->OnAdd(here, existing).m_Store);
        EXPECT_TRUE(static_cast<Terrain::SpecialBlockTreeLeaves&>(*existing[0]).m_LogPositions.empty());
    }
    {
        // A new log replaces an old one at its place and tells the old one's leaves.
        Blocks existing;
        existing.push_back(Log({Pos(1, 2, 3), Pos(4, 5, 6)}));
        existing.push_back(Leaves({}));
        auto result = Log({})->OnAdd(here, existing);
        EXPECT_TRUE(result.m_Store);
        ASSERT_EQ(result.m_Blocks.size(), 2u);
        EXPECT_EQ(result.m_Blocks[1].first, Pos(4, 5, 6));
        EXPECT_EQ(result.m_Blocks[1].second->GetType(), 1);
        EXPECT_EQ(static_cast<Terrain::SpecialBlockTreeLeavesRemoveLog&>(*result.m_Blocks[1].second).m_LogPosition, here);
        ASSERT_EQ(existing.size(), 1u);
        EXPECT_EQ(existing[0]->GetType(), 0);
    }
    FlatTerrain terrain;
    {
        // A log whose block is gone tells its leaves and goes; one still in place stays.
        auto log = Log({Pos(1, 1, 1)});
        Terrain::BlockDataType value = Terrain::SOLID | 41;
        EXPECT_EQ(log->OnChangeBlock(terrain, here, 1, 2, 0, value).m_Action, 0);
        value = 0;
        auto result = log->OnChangeBlock(terrain, here, 1, 2, 0, value);
        EXPECT_EQ(result.m_Action, 2);
        ASSERT_EQ(result.m_Blocks.size(), 1u);
        EXPECT_EQ(result.m_Blocks[0].first, Pos(1, 1, 1));
    }
    {
        // Leaves whose block was mined go without touching the block.
        Terrain::BlockDataType value = Terrain::SOLID | 1;
        EXPECT_EQ(Leaves({logA})->OnChangeBlock(terrain, here, 1, 2, 0, value).m_Action, 2);
        EXPECT_EQ(Leaves({})->OnChangeBlock(terrain, here, 1, 2, 0, value).m_Action, 2);
        EXPECT_EQ(value.m_Value, Terrain::SOLID | 1);
        value = Terrain::SOLID | 40;
        EXPECT_EQ(Leaves({logA})->OnChangeBlock(terrain, here, 1, 2, 0, value).m_Action, 0);
        // Without logs and 8 or more ticks later they surely decay, keeping only bits 27 and 28.
        terrain.SetWorldTick(100);
        value = Terrain::SOLID | 40 | Terrain::MODEL_BIT;
        EXPECT_EQ(Leaves({}, Terrain::SOLID | 40 | Terrain::MODEL_BIT)->OnChangeBlock(terrain, here, 1, 2, 92, value).m_Action, 2);
        EXPECT_EQ(value.m_Value, Terrain::MODEL_BIT);
    }
    {
        Terrain::SpecialBlockList_t left, right;
        left.emplace_back(Pos(1, 1, 1), Log({}));
        right.emplace_back(Pos(2, 2, 2), Leaves({}));
        right.emplace_back(Pos(3, 3, 3), RemoveLog(here));
        left += std::move(right);
        EXPECT_TRUE(right.empty());
        ASSERT_EQ(left.size(), 3u);
        EXPECT_EQ(left[2].second->GetType(), 1);
    }
}

TEST(TerrainSpecialBlocks, GenerationBufferKeysAbsolutePositions)
{
    FlatTerrain terrain(1024);
    Terrain::FullChunk_t chunk;
    chunk.m_Terrain = &terrain;
    chunk.m_Position = VECTOR3<long, long, long>(448, 64, 0);
    chunk.AddSpecialBlock(Pos(127, 3, 4), Log({}));
    chunk.AddSpecialBlock(Pos(128, 3, 4), Leaves({}));
    chunk.AddSpecialBlock(Pos(128, 3, 4), Leaves({}));
    ASSERT_EQ(chunk.m_SpecialBlocks.size(), 2u);
    EXPECT_EQ(chunk.m_SpecialBlocks.at(Pos(1023, 131, 4)).size(), 1u);
    EXPECT_EQ(chunk.m_SpecialBlocks.at(Pos(0, 131, 4)).size(), 2u); // wrapped, both kept
}

namespace
{
// The oracle: the standard seed sequence into the standard 64-bit Mersenne Twister.
double OracleDraw(Pos const& p, uint64_t a, uint64_t b)
{
    std::vector<uint32_t> words;
    for (int i = 0; i < 5; ++i)
        words.insert(words.end(), {uint32_t(a >> 32), uint32_t(a)});
    for (int i = 0; i < 2; ++i)
        words.insert(words.end(), {uint32_t(b >> 32), uint32_t(b)});
    for (long v : {p.x, p.y, p.z})
        words.insert(words.end(), {uint32_t(uint64_t(v) >> 32), uint32_t(uint64_t(v))});
    std::seed_seq seeds(words.begin(), words.end());
    std::mt19937_64 generator(seeds);
    generator.discard(5);
    return std::min(double(generator()) / 18446744073709551616.0, 0.9999999999999999);
}
} // namespace

TEST(TerrainGrowth, StagesAgainstTheOracle)
{
    FlatTerrain terrain;
    terrain.SetWorldTick(1000);
    Pos const p(-3, 70, 123456789012);
    struct Case
    {
        uint8_t stage, stages;
        double prob;
        uint64_t n;
        int fixed; // expected result when no draw decides, else -1
    };
    for (Case const& c : {Case{2, 5, 0.5, 0, 2}, Case{0, 4, 0.0, 5, 3}, Case{3, 4, 0.3, 1, 3}, Case{1, 10, 0.0, 3, 4},
                          Case{0, 2, 0.125, 8, 1}, Case{0, 5, 0.125, 17, -1}, Case{0, 2, 0.125, 3, -1}, Case{4, 3, 0.5, 1, 2}})
    {
        for (uint64_t a : {0ull, 1ull, 0xDEADBEEFCAFEull})
        {
            uint8_t const got = terrain.ComputeGrowth(p, c.stage, c.stages, c.prob, a, 99, 1000 - c.n);
            if (c.fixed >= 0)
            {
                EXPECT_EQ(got, c.fixed) << int(c.stage) << "/" << int(c.stages) << " n " << c.n;
                continue;
            }
            uint64_t const t = uint64_t((1 - c.prob) / c.prob + 1);
            uint64_t const g = c.n / t;
            double const q = 1 - std::pow(1 - c.prob, double(c.n));
            int const expected = std::min<int>(c.stages - 1, c.stage + int(g) + (q >= OracleDraw(p, a, 99) ? 1 : 0));
            EXPECT_EQ(got, expected) << "n " << c.n << " a " << a;
        }
    }
    // Equal arguments give equal results; p = 0.125 over 3 ticks decays about 1 - 0.875^3 of the time.
    int grown = 0;
    for (uint64_t a = 0; a < 2000; ++a)
    {
        uint8_t const once = terrain.ComputeGrowth(p, 0, 2, 0.125, a, 7, 997);
        EXPECT_EQ(once, terrain.ComputeGrowth(p, 0, 2, 0.125, a, 7, 997));
        grown += once;
    }
    EXPECT_NEAR(grown / 2000.0, 1 - 0.875 * 0.875 * 0.875, 0.04);
}

// ---- Occupied cells ---------------------------------------------------------------------------------

namespace
{
class Walker : public CharacterBase
{
public:
    explicit Walker(unsigned long id) : CharacterBase(1.0, {}, {}, {}), m_ID(id) {}
    BuffMap_t const& GetBuffs() const override { return m_Buffs; }
    BuffMap_t& GetBuffs() override { return m_Buffs; }
    SharedPointer<Terrain> GetTerrain() const override { return {}; }
    AttitudeInfo_t GetAttitudeInfo() override { return {}; }
    bool IsDead() const override { return false; }
    VECTOR3<double, double, double> GetPositionDouble() const override { return {}; }
    VECTOR3<double, double, double> GetRotation() const override { return {}; }
    unsigned long const& GetID() const override { return m_ID; }
    uint64_t GetModel() const override { return 0; }
    VECTOR3<double, double, double> GetModelSizeInBlocks() const override { return {}; }
    std::set<uint64_t> const& GetCurrentPhases() const override { return m_Phases; }
    bool ExistsInAllPhases() const override { return true; }
    double GetDamageFactor(bool, unsigned long) override { return 1; }
    double GetDamageReductionFactor() const override { return 1; }
    double GetCriticalHitChance() const override { return 0; }
    double GetDamageGrowthFactor() const override { return 1; }
    double GetHealthRelative() const override { return 1; }
    ECharacterType GetType() const override { return ECharacterType{}; }
    double GetNpcHealthScalingByNumPlayersAttacking() override { return 1; }
    bool IsBeingRemoved() const override { return m_Removed; }
    SharedPointer<CharacterBase> GetCurrentTarget() const override { return {}; }
    bool IsInVehicle() const override { return false; }
    unsigned long GetVehicleID() const override { return 0; }
    uint64_t GetInstanceID() const override { return ~0ull; }
    bool IsInCombat() const override { return false; }
    void SetRotation(VECTOR3<double, double, double> const&, uint32_t) override {}
    bool CanBeInCombat() const override { return false; }
    VECTOR3<double, double, double> GetHalfWidthsInternal() const override { return {}; }
    void InterruptCast(SharedPointer<CharacterBase> const&, TIME const&) override {}

    unsigned long m_ID;
    bool m_Removed = false;
    BuffMap_t m_Buffs;
    std::set<uint64_t> m_Phases;
};
} // namespace

TEST(TerrainOccupiedCells, ReservationsPerCell)
{
    Terrain::PhaseChunkContainer_t container;
    SharedPointer<Walker> a = MakeShared(new Walker(1)), b = MakeShared(new Walker(2));
    Terrain::ColumnCell_t const here(2, 100, 4), there(4, 100, 4);

    EXPECT_FALSE(container.CheckOccupied(here, a.Get()));
    EXPECT_TRUE(container.AddOccupied(here, a, false));
    EXPECT_TRUE(container.AddOccupied(here, a, false)); // the same character again: one occupant
    EXPECT_FALSE(container.CheckOccupied(here, a.Get()));
    EXPECT_TRUE(container.CheckOccupied(here, b.Get()));
    EXPECT_FALSE(container.AddOccupied(here, b, false));

    EXPECT_TRUE(container.AddOccupied(here, b, true)); // forced: two occupants
    EXPECT_TRUE(container.CheckOccupied(here, a.Get()));
    EXPECT_TRUE(container.CheckOccupied(here, b.Get()));
    EXPECT_FALSE(container.AddOccupied(here, a, false));

    // Moving releases the old cell; it stays taken while the other one is there.
    EXPECT_TRUE(container.AddOccupied(there, a, false));
    EXPECT_FALSE(container.CheckOccupied(here, b.Get()));
    EXPECT_TRUE(container.CheckOccupied(here, a.Get()));
    container.RemoveOccupied(b.Get());
    EXPECT_FALSE(container.CheckOccupied(here, a.Get()));
    container.RemoveOccupied(b.Get()); // no reservation: nothing happens
    EXPECT_TRUE(container.CheckOccupied(there, b.Get()));

    // The sweep drops characters that are being removed and keeps the others; the container
    // held them alive until then.
    EXPECT_TRUE(container.AddOccupied(here, b, false));
    b->m_Removed = true;
    WeakPointer<Walker> weak(b);
    b.Reset();
    container.RemoveOccupied();
    EXPECT_TRUE(weak.IsExpired());
    EXPECT_FALSE(container.CheckOccupied(here, a.Get()));
    EXPECT_TRUE(container.CheckOccupied(there, nullptr));
}

// ---- Quest information and spawn candidates -----------------------------------------------------------

TEST(TerrainQuestInfo, MergingRules)
{
    TerrainQuestSpawnInfo info;
    info.SetQuestInfo(5, {0x1, 2, ""}, false);
    info.SetQuestInfo(5, {0x4, 2, "first"}, false);
    info.SetQuestInfo(5, {0x8, 2, "second"}, false);
    EXPECT_EQ(info.m_QuestInfo.at({5, 2}).m_Flags, 0xD);
    EXPECT_EQ(info.m_QuestInfo.at({5, 2}).m_Text, "first");
    EXPECT_EQ(info.m_PrimaryQuestID, 0u); // non-primary calls never set it
    info.SetQuestInfo(5, {0x2, 2, "primary"}, true);
    EXPECT_EQ(info.m_PrimaryQuestID, 5u);
    EXPECT_EQ(info.m_PrimaryQuestWord, (2u << 16) | 2u);
    EXPECT_EQ(info.m_PrimaryText, "primary");
    EXPECT_EQ(info.m_QuestInfo.size(), 1u);

    using Npc = TerrainQuestSpawnInfo::NpcQuestInfo_t;
    Terrain::GeneratedModel_t model;
    model.UpdateQuestInfo(9, 1, Npc{0x1, {}, ""});
    model.UpdateQuestInfo(9, 1, Npc{0x2, {{9, 1, 1}}, "text"});
    model.UpdateQuestInfo(9, 1, Npc{0x4, {{9, 2, 2}}, "other"});
    Npc const& merged = model.m_QuestInfo.at(9).at(1);
    EXPECT_EQ(merged.m_Flags, 0x7);
    EXPECT_EQ(merged.m_Entries, (std::vector<TerrainQuestSpawnInfo::QuestEntry_t>{{9, 1, 1}}));
    EXPECT_EQ(merged.m_Text, "text");
    Terrain::NPCSpawnDesc::Spawn_t spawn;
    spawn.UpdateQuestInfo(3, 0, Npc{0x1, {}, "a"});
    EXPECT_EQ(spawn.m_QuestInfo.at(3).at(0).m_Text, "a");

    // Maps that differ only in their texts are equal; flags or entries make them differ.
    auto other = model.m_QuestInfo;
    other[9][1].m_Text = "changed";
    EXPECT_TRUE(TerrainQuestSpawnInfo::Equal(model.m_QuestInfo, other));
    other[9][1].m_Flags = 0x1;
    EXPECT_FALSE(TerrainQuestSpawnInfo::Equal(model.m_QuestInfo, other));
    other = model.m_QuestInfo;
    other[9][2];
    EXPECT_FALSE(TerrainQuestSpawnInfo::Equal(model.m_QuestInfo, other));
}

TEST(TerrainQuestInfo, SpawnCandidatesNearestFirstAcrossTheWrap)
{
    using V = VECTOR3<double, double, double>;
    FlatTerrain planet(1024); // 512 world units round
    std::vector<Terrain::SpawnCandidate_t> candidates = {
        {V(100, 0, 0), 1}, {V(505, 0, 0), 50}, {V(10, 0, 3), 2}, {V(250, 0, 0), 0}, {V(0, 0, 9), 9}};
    planet.SortSpawnCandidates(candidates, V(2, 0, 0));
    std::vector<double> radii;
    for (auto const& c : candidates)
        radii.push_back(c.second);
    EXPECT_EQ(radii, (std::vector<double>{2, 50, 9, 1, 0})); // 505 is 9 away across the wrap
}
