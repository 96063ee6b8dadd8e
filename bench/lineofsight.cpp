// Line-of-sight tests per second: the 15-ray test of area damage through a block grid with walls,
// next to Bullet's ray tests against the same solid blocks as boxes, in the same run. Both sides
// cast the same 15 rays per test in the same order and stop at the first free one.
#include <benchmark/benchmark.h>

#include <btBulletCollisionCommon.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "../tests/characters/block_terrain.h"
#include "server/settings.h"
#include "content/abilityloader.h"
#include "server/jobmanager.h"
#include "server/system.h"
#include "terrain/terrainobjectgenerator.h"

namespace
{
using Vec3 = VECTOR3<double, double, double>;
using Block = BlockTerrain::Block;
constexpr long Ground = 10;     // the floor's top at y 5.0
constexpr long Area = 96;       // blocks per side of the tested square (48 units)
constexpr int Pairs = 512;      // (from, to) pairs, walked round-robin
const Vec3 Half(0.5, 1.0, 0.5); // an NPC's box

// Short walls of three heights every 8 blocks, with gaps, so that some rays are free at once,
// some only above a low wall and some never.
std::map<Block, uint32_t> Walls()
{
    std::map<Block, uint32_t> blocks;
    for (long x = 8; x < Area; x += 8)
        for (long z = 0; z < Area; ++z)
        {
            if ((z / 6 + x / 8) % 3 == 0)
                continue; // a gap
            long const height = 1 + (x / 8 + z / 12) % 3 * 3;
            for (long y = Ground; y < Ground + height; ++y)
                blocks[Block(x, y, z)] = Terrain::SOLID | 1;
        }
    return blocks;
}

struct Pair_t
{
    Vec3 From, To;
};

std::vector<Pair_t> MakePairs()
{
    XOrShift_RNG_64 rng(12345);
    std::vector<Pair_t> pairs;
    auto const coordinate = [&] { return 1.0 + rng.GetDouble() * (Area * 0.5 - 2.0); };
    for (int i = 0; i < Pairs; ++i)
        pairs.push_back({Vec3(coordinate(), 5.0, coordinate()), Vec3(coordinate(), 5.0, coordinate())});
    return pairs;
}

// The same 15 rays as the ability code (five heights, three columns), as Bullet ray tests.
class BulletWorld
{
public:
    explicit BulletWorld(std::map<Block, uint32_t> const& blocks)
        : m_Dispatcher(&m_Configuration), m_World(&m_Dispatcher, &m_Broadphase, &m_Configuration),
          m_Box(btVector3(0.25, 0.25, 0.25))
    {
        auto const add = [&](Block const& b) {
            auto object = std::make_unique<btCollisionObject>();
            object->setCollisionShape(&m_Box);
            btTransform t;
            t.setIdentity();
            t.setOrigin(btVector3(b.x * 0.5 + 0.25, b.y * 0.5 + 0.25, b.z * 0.5 + 0.25));
            object->setWorldTransform(t);
            m_World.addCollisionObject(object.get());
            m_Objects.push_back(std::move(object));
        };
        for (auto const& [block, value] : blocks)
            add(block);
        for (long x = 0; x < Area; ++x) // the floor's top layer
            for (long z = 0; z < Area; ++z)
                add(Block(x, Ground - 1, z));
        m_World.updateAabbs();
    }
    ~BulletWorld()
    {
        for (auto& object : m_Objects)
            m_World.removeCollisionObject(object.get());
    }

    bool Test(Vec3 const& victim, Vec3 const& from0) const
    {
        for (int j = 0; j < 5; ++j)
            for (int i = -1; i <= 1; ++i)
            {
                Vec3 const from = from0 + Vec3(i * Half.x, 0.5 * j * Half.y, 0);
                Vec3 const to = victim + Vec3(0, 0.5 * j * Half.y, 0);
                btVector3 const a(from.x, from.y, from.z), b(to.x, to.y, to.z);
                btCollisionWorld::ClosestRayResultCallback hit(a, b);
                m_World.rayTest(a, b, hit);
                if (!hit.hasHit())
                    return true;
            }
        return false;
    }

private:
    btDefaultCollisionConfiguration m_Configuration;
    btCollisionDispatcher m_Dispatcher;
    btDbvtBroadphase m_Broadphase;
    mutable btCollisionWorld m_World;
    btBoxShape m_Box;
    std::vector<std::unique_ptr<btCollisionObject>> m_Objects;
};

SharedPointer<BlockTerrain> g_Terrain;
std::unique_ptr<BulletWorld> g_Bullet;
std::vector<Pair_t> g_Pairs;
std::map<std::string, double> g_PerSecond;
int g_SeenOurs = 0, g_SeenBullet = 0;

void Ours(benchmark::State& state)
{
    std::set<uint64_t> const phases{Terrain::DEFAULT_PHASE};
    SharedPointer<Terrain> const terrain(g_Terrain);
    size_t i = 0;
    int seen = 0;
    auto const start = std::chrono::steady_clock::now();
    for (auto _ : state)
    {
        Pair_t const& p = g_Pairs[i++ % g_Pairs.size()];
        bool const free = AbilityDamageMultiTarget::TestLineOfSight(terrain, SharedPointer<CharacterBase>(), p.To, Half,
                                                                    p.From, Half, TIME(0), phases,
                                                                    Terrain::INVALID_INSTANCE_ID, true);
        seen += free;
        benchmark::DoNotOptimize(free);
    }
    double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    g_PerSecond["ours"] = double(state.iterations()) / seconds;
    g_SeenOurs = int(double(seen) * Pairs / double(state.iterations()));
}

void Bullet(benchmark::State& state)
{
    size_t i = 0;
    int seen = 0;
    auto const start = std::chrono::steady_clock::now();
    for (auto _ : state)
    {
        Pair_t const& p = g_Pairs[i++ % g_Pairs.size()];
        bool const free = g_Bullet->Test(p.To, p.From);
        seen += free;
        benchmark::DoNotOptimize(free);
    }
    double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    g_PerSecond["bullet"] = double(state.iterations()) / seconds;
    g_SeenBullet = int(double(seen) * Pairs / double(state.iterations()));
}
} // namespace

BENCHMARK(Ours)->Iterations(Pairs * 40);
BENCHMARK(Bullet)->Iterations(Pairs * 40);

int main(int argc, char** argv)
{
    std::string const world = std::filesystem::absolute("bench_lineofsight_data").string() + "/";
    std::filesystem::remove_all(world);
    std::filesystem::create_directories(world + "Flat_1");
    Settings::WorldFolder = world;
    System::CanSave = false;
    JobManager::StartWorkers(2, SharedPointer<TerrainObjectGenerator>());

    std::map<Block, uint32_t> const walls = Walls();
    g_Terrain = MakeShared(new BlockTerrain(walls, Ground));
    g_Terrain->SetSelf(g_Terrain);
    g_Bullet = std::make_unique<BulletWorld>(walls);
    g_Pairs = MakePairs();
    // Load the one column of the area first: rays pass through columns that are not loaded, and
    // neither side should pay for generation.
    g_Terrain->GetChunkContainer(VECTOR2<long, long>(0, 0), true, true, nullptr, Terrain::EChunkContainerLock::None,
                                 Terrain::INVALID_INSTANCE_ID);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\nline-of-sight tests per second (15 rays each, higher is better; a shared machine: rough):\n");
    for (auto const& [name, value] : g_PerSecond)
        std::printf("  %-8s %12.0f\n", name.c_str(), value);
    std::printf("pairs seen of %d: ours %d, bullet %d\n", Pairs, g_SeenOurs, g_SeenBullet);
    if (g_PerSecond["bullet"] > 0)
        std::printf("ratio ours/bullet: %.2f\n", g_PerSecond["ours"] / g_PerSecond["bullet"]);

    g_Bullet.reset();
    g_Terrain = SharedPointer<BlockTerrain>();
    System::ForceShutdown = true;
    JobManager::JoinWorkers();
    System::ForceShutdown = false;
    std::filesystem::remove_all(world);
    return 0;
}
