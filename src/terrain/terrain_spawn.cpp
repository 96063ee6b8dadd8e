// NPC spawning of a completed column's phase part: free places that fit a spawn entry's box are
// collected from the column grid, a share of them (the description's density, clamped to its
// minimum and maximum) is picked with MT19937-64 seeded with 1, so a column loaded again gets
// its NPCs at the same places.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "characters/character.h"
#include "characters/npc.h"
#include "terrain/terrain.h"

namespace {

struct Candidate_t
{
    uint16_t m_X = 0, m_Y = 0, m_Z = 0;
    uint16_t m_Upper = 0;
    Terrain::NPCSpawnDesc::Spawn_t const* m_Spawn = nullptr;
    uint8_t m_Flags = 0; // area flags, rotation in bits 3 and 4
    std::set<uint64_t> m_Phases;
};

constexpr uint16_t BLOCKING = Terrain::PATHCODE_BLOCKING;

unsigned KindOf(uint16_t code) { return code & 0x1C; }

// Collects the candidates of one area (non-fixed movement kinds) for one entry.
void ScanArea(uint16_t const* grid, Terrain::NPCSpawnDesc::Area_t const& area,
              Terrain::NPCSpawnDesc::Spawn_t const& spawn, uint8_t flags, std::set<uint64_t> const& phases,
              std::vector<Candidate_t>& out)
{
    long const bx = spawn.m_Size.x, by = spawn.m_Size.y, bz = spawn.m_Size.z;
    if (bx > 128 || by > 128 || bz > 128 || bx == 0 || by == 0 || bz == 0)
        return;
    unsigned const kind = area.m_Flags & 7;
    bool const wantLiquid = kind == 1 || kind == 4;
    auto code = [grid](long x, long z, long y) { return grid[Terrain::ColumnGridIndex(unsigned(x), unsigned(z), unsigned(y))]; };
    auto freeFor = [&](uint16_t c) { return (c & BLOCKING) == 0 && (KindOf(c) == 8) == wantLiquid; };

    long const xEnd = std::min<long>(long(area.m_Position.x) + area.m_Size.x - bx, 128 - bx);
    long const zEnd = std::min<long>(long(area.m_Position.z) + area.m_Size.z - bz, 128 - bz);
    long const yEnd = std::min<long>(long(area.m_Position.y) + area.m_Size.y - by, 4096 - by);
    long const top = std::min<long>(long(area.m_Position.y) + area.m_Size.y, 4096);
    for (long x = area.m_Position.x; x <= xEnd; ++x)
        for (long z = area.m_Position.z; z <= zEnd; ++z)
            for (long y = std::max<long>(area.m_Position.y, 1); y <= yEnd;)
            {
                // 1. Bottom layer: support below, liquid, nothing blocking.
                long support = 0;
                bool liquid = false, rejected = false;
                for (long i = 0; i < bx && !rejected; ++i)
                    for (long k = 0; k < bz; ++k)
                    {
                        uint16_t const c = code(x + i, z + k, y);
                        if ((c & BLOCKING) != 0)
                        {
                            rejected = true;
                            break;
                        }
                        unsigned const below = KindOf(code(x + i, z + k, y - 1));
                        if (below == 4 || below == 12 || below == 16 || below == 20)
                            ++support;
                        liquid = liquid || KindOf(c) == 8;
                    }
                if (rejected)
                {
                    ++y;
                    continue;
                }
                // 2. The layer's kind must be the area's.
                unsigned const layer = liquid ? (kind == 1 ? 1u : 4u)
                                              : (double(support) >= 0.75 * double(bx * bz) && kind != 2 ? 0u : 2u);
                if (layer != kind)
                {
                    ++y;
                    continue;
                }
                // 3. The whole box free; resume above the first cell that is not.
                long failed = -1;
                for (long i = 0; i < bx && failed < 0; ++i)
                    for (long k = 0; k < bz && failed < 0; ++k)
                        for (long h = y; h < y + by; ++h)
                            if (!freeFor(code(x + i, z + k, h)))
                            {
                                failed = h;
                                break;
                            }
                if (failed >= 0)
                {
                    y = failed + 1;
                    continue;
                }
                // 4. Obstruction height above the box.
                long obstruction = top;
                for (long h = y + by; h < top && obstruction == top; ++h)
                    for (long i = 0; i < bx && obstruction == top; ++i)
                        for (long k = 0; k < bz; ++k)
                            if (!freeFor(code(x + i, z + k, h)))
                            {
                                obstruction = h;
                                break;
                            }
                // 5. Hovering NPCs of kind 2 over ground keep a gap below them.
                long height = y;
                bool keep = true;
                if (kind == 2 && support > 0)
                {
                    long const need = std::max<long>(1, 3 - (by - 1) / 2);
                    keep = obstruction - (y + by) >= need;
                    height = y + need;
                }
                if (keep)
                {
                    Candidate_t candidate;
                    candidate.m_X = uint16_t(x);
                    candidate.m_Y = uint16_t(height);
                    candidate.m_Z = uint16_t(z);
                    candidate.m_Upper = uint16_t(obstruction - by);
                    candidate.m_Spawn = &spawn;
                    candidate.m_Flags = flags;
                    candidate.m_Phases = phases;
                    out.push_back(std::move(candidate));
                }
                y = obstruction + 1;
            }
}

uint64_t ClampCount(double count)
{
    if (!(count > 0))
        return 0;
    if (count >= 18446744073709549568.0)
        return ~0ull;
    return uint64_t(count);
}

} // namespace

uint64_t Terrain::PickIndex(std::mt19937_64& rng, uint64_t count)
{
    uint64_t const threshold = (0 - count) % count; // 2^64 mod count
    for (;;)
    {
        unsigned __int128 const product = static_cast<unsigned __int128>(rng()) * count;
        if (static_cast<uint64_t>(product) >= threshold)
            return static_cast<uint64_t>(product >> 64);
    }
}

std::vector<Terrain::NPCSpawnRequest_t> Terrain::PlanNPCSpawns(ChunkContainer_t const& column,
                                                               std::set<uint64_t> const& npcPhases,
                                                               uint16_t const* columnGrid,
                                                               std::vector<NPCSpawnDesc> const& descs,
                                                               XOrShift_RNG_64& fast) const
{
    std::vector<NPCSpawnRequest_t> requests;
    std::mt19937_64 rng(1);
    bool const openWorld = column.m_Instance == INVALID_INSTANCE_ID;
    for (NPCSpawnDesc const& desc : descs)
    {
        // Instanced columns need the instance's record to match; open-world columns take
        // descriptions without instance entries or with the entry "".
        NPCSpawnDesc::InstanceData_t const* instanceEntry = nullptr;
        if (openWorld)
        {
            auto const found = desc.m_Instances.find("");
            if (!desc.m_Instances.empty() && found == desc.m_Instances.end())
                continue;
            instanceEntry = found == desc.m_Instances.end() ? nullptr : &found->second;
        }
        else
            continue; // instance records are matched once instanced terrains exist

        std::vector<Candidate_t> candidates;
        for (NPCSpawnDesc::Area_t const& area : desc.m_Areas)
        {
            std::set<uint64_t> shared;
            std::set_intersection(area.m_Phases.begin(), area.m_Phases.end(), npcPhases.begin(), npcPhases.end(),
                                  std::inserter(shared, shared.end()));
            if (shared.empty())
                continue;
            for (NPCSpawnDesc::Spawn_t const& spawn : area.m_Spawns)
            {
                if ((area.m_Flags & 7) == 3)
                {
                    Candidate_t candidate;
                    candidate.m_X = area.m_Position.x;
                    candidate.m_Y = area.m_Position.y;
                    candidate.m_Z = area.m_Position.z;
                    candidate.m_Upper = uint16_t(area.m_Position.y + spawn.m_Size.y);
                    candidate.m_Spawn = &spawn;
                    candidate.m_Flags = area.m_Flags;
                    candidate.m_Phases = shared;
                    candidates.push_back(std::move(candidate));
                    continue;
                }
                uint64_t const draw = rng();
                unsigned const rotation = spawn.m_Size.x == spawn.m_Size.z ? unsigned(draw >> 62) : unsigned(draw >> 63) * 2;
                uint8_t const flags = static_cast<uint8_t>((area.m_Flags & ~0x18u) | (rotation << 3));
                ScanArea(columnGrid, area, spawn, flags, shared, candidates);
            }
        }

        uint64_t n = ClampCount(double(candidates.size()) * desc.m_Density);
        n = std::max(std::min(n, desc.m_Maximum), desc.m_Minimum);
        std::set<NPCSpawnDesc::Spawn_t const*> usedOnce;
        for (uint64_t attempts = 0; attempts < n && !candidates.empty();)
        {
            uint64_t const index = PickIndex(rng, candidates.size());
            Candidate_t const candidate = std::move(candidates[index]);
            candidates[index] = std::move(candidates.back());
            candidates.pop_back();
            if (candidate.m_Spawn->m_OnceOnly && !usedOnce.insert(candidate.m_Spawn).second)
                continue;
            ++attempts;
            NPCSpawnDesc::Spawn_t const& spawn = *candidate.m_Spawn;
            NPCSpawnRequest_t request;
            request.m_Spawn = &spawn;
            double y = double(candidate.m_Y) * 0.5;
            if ((candidate.m_Flags & 7) == 4 && candidate.m_Upper >= candidate.m_Y)
            {
                uint64_t const span = uint64_t(candidate.m_Upper - candidate.m_Y) + 1;
                uint64_t const offset = uint64_t((static_cast<unsigned __int128>(fast()) * span) >> 64);
                y = double(candidate.m_Y + offset) * 0.5;
            }
            request.m_Position = VECTOR3<double, double, double>(
                (double(candidate.m_X) + double(column.m_Position.x) * 2) * 0.5 + double(spawn.m_Size.x) * 0.25, y,
                (double(candidate.m_Z) + double(column.m_Position.z) * 2) * 0.5 + double(spawn.m_Size.z) * 0.25);
            unsigned char level = 1, range = 0;
            GetNpcLevel(column,
                        VECTOR3<long, long, long>(long(std::floor(request.m_Position.x)), long(std::floor(y)),
                                                  long(std::floor(request.m_Position.z))),
                        level, range);
            if (instanceEntry != nullptr && (instanceEntry->m_Flags & 0x80) != 0)
            {
                level = std::max<uint8_t>(instanceEntry->m_Level, 1);
                range = 50;
            }
            request.m_Level = level;
            request.m_LevelRange = range;
            request.m_MovementFlags = candidate.m_Flags;
            request.m_Flags = spawn.m_Flags & spawn.m_FlagsMask;
            request.m_QuestInfo = spawn.m_QuestInfo;
            request.m_Facing = double((candidate.m_Flags >> 3) & 3) * (std::numbers::pi / 2);
            request.m_Phases = candidate.m_Phases;
            request.m_Instance = column.m_Instance;
            requests.push_back(std::move(request));
        }
    }
    return requests;
}

void Terrain::SpawnNPCs(ChunkContainer_t& column, PhaseChunkContainer_t&, std::set<uint64_t> const& npcPhases,
                        uint16_t const* columnGrid, std::vector<NPCSpawnDesc> const& descs, XOrShift_RNG_64& fast)
{
    std::vector<NPCSpawnRequest_t> const requests = PlanNPCSpawns(column, npcPhases, columnGrid, descs, fast);
    SharedPointer<Terrain> const self = m_Self.GetShared();
    if (!self)
        return;
    // Every request counts as an attempt; only NPCs that came back join the column.
    for (NPCSpawnRequest_t const& request : requests)
    {
        NPCSpawnDesc::Spawn_t const& spawn = *request.m_Spawn;
        unsigned const maxLevel = std::min(255u, unsigned(request.m_Level) + request.m_LevelRange);
        SharedPointer<NPC_t> const npc = NPC_t::CreateNPC(
            self, &column, spawn.m_Name.empty() ? std::string("<Error>") : spawn.m_Name, spawn.m_Species, {0, 0}, 0,
            1.0, 1.0, 1000, request.m_Position, request.m_Facing, request.m_Level, static_cast<unsigned char>(maxLevel),
            0, request.m_Flags, request.m_QuestInfo, request.m_Phases, spawn.m_AI, request.m_Instance, ~0ul);
        if (npc)
        {
            npc->m_MovementKind = request.m_MovementFlags;
            column.m_NPCs[npc.Get()] = npc;
        }
    }
}

void Terrain::SpawnModelNPCs(ChunkContainer_t&, PhaseChunkContainer_t& part, XOrShift_RNG_64&)
{
    // Models marked for a fresh spawn lose the mark and their active bit before the pass.
    for (auto& [position, model] : part.m_Models)
        if ((model.m_Flags & (1ull << 36)) != 0)
            model.m_Flags &= ~((1ull << 36) | (1ull << 2));
}
