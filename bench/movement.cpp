// Player movement: terrain position reports handled per second per core (200 players reporting
// 64 times a second on a block floor, through the real handler) next to Bullet's kinematic
// character controller stepping 200 characters over a floor of the same extent; and one space
// step of a craft in 113-bit binary floating point (Boost's cpp_bin_float<113>, as the server
// computes it) next to the same step written with the compiler's __float128 (libquadmath). The
// ratios (ours / peer, time per step; below 1 is faster) are printed at the end.
//
//   bench_movement
#include <benchmark/benchmark.h>

#include <btBulletCollisionCommon.h>
#include <btBulletDynamicsCommon.h>
#include <BulletCollision/CollisionDispatch/btGhostObject.h>
#include <BulletDynamics/Character/btKinematicCharacterController.h>
#include <quadmath.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "characters/player.h"
#include "characters/player_space.h"
#include "network/network.h"
#include "network/networkpackets_catalogue.h"
#include "server/jobmanager.h"
#include "server/settings.h"
#include "server/system.h"
#include "terrain/terrainobjectgenerator.h"

#include "bench_terrain.h"
#include "bench_ratio.h"

namespace
{
using V3 = VECTOR3<double, double, double>;

constexpr int kPlayers = 200;
constexpr double kStep = 1.0 / 64;
// Players stand on a 20 x 10 grid, 5 units apart, on the floor at height 32.
constexpr double kSpacing = 5.0;
constexpr double kFloor = 32.0;

V3 GridPosition(int i) { return V3(-50.0 + kSpacing * (i % 20), kFloor, -25.0 + kSpacing * (i / 20)); }
// Each player walks a slow circle: the movement asked for on step `n`.
V3 Walk(int i, long n)
{
    double const angle = 0.05 * double(n) + i;
    return V3(std::cos(angle), 0.0, std::sin(angle)) * (3.0 / 64);
}

// ---- ours: the real position handler on the bench terrain ----

void Put32(std::vector<uint8_t>& b, uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8)
        b.push_back(uint8_t(v >> s));
}
void Put64(std::vector<uint8_t>& b, uint64_t v)
{
    for (int s = 56; s >= 0; s -= 8)
        b.push_back(uint8_t(v >> s));
}
void PutF32(std::vector<uint8_t>& b, float f)
{
    uint32_t v;
    std::memcpy(&v, &f, 4);
    Put32(b, v);
}
void PutF64(std::vector<uint8_t>& b, double d)
{
    uint64_t v;
    std::memcpy(&v, &d, 8);
    Put64(b, v);
}

struct Walker_t
{
    SharedPointer<Client_t> Client;
    SharedPointer<Player_t> Player;
};

// One type-9 report of the player's own position and the step's movement, handled in place.
void Report(Walker_t const& w, V3 const& movement)
{
    Player_t::Position_t const& record = *w.Player->m_Position;
    std::vector<uint8_t> b;
    for (double c : {record.m_Position.x, record.m_Position.y, record.m_Position.z})
        PutF64(b, c);
    for (double c : {movement.x, movement.y, movement.z})
        PutF32(b, float(c));
    for (int i = 0; i < 3; ++i)
        PutF32(b, 0.0f);
    Put32(b, w.Player->m_MovementSequence);
    b.push_back(0);
    PutF32(b, 100.0f);
    NetworkPacketHeader header;
    header.m_Type = 9;
    header.m_PayloadSize = b.size();
    header.Serialize(true, nullptr);
    SharedPointer<NetworkPacketPlayerPositionReceive> packet =
        MakeShared(new NetworkPacketPlayerPositionReceive(w.Player, header));
    std::memcpy(packet->GetReceivePacketBuffer(b.size()), b.data(), b.size());
    packet->m_Self = SharedPointer<NetworkPacket>(packet);
    packet->DoJob();
}

// Drops what the handler queued for the clients (the broadcasts to the neighbours).
void Drain(std::vector<Walker_t> const& walkers)
{
    for (Walker_t const& w : walkers)
    {
        LOCK lock(w.Client->m_SendMutex);
        for (auto& queue : w.Client->m_SendQueues)
            queue.clear();
        w.Client->m_QueuedBytes = 0;
    }
}

SharedPointer<BenchTerrain> g_Terrain;

void Ours_TerrainReports(benchmark::State& state)
{
    std::vector<Walker_t> walkers;
    for (int i = 0; i < kPlayers; ++i)
    {
        Walker_t w;
        w.Client = MakeShared(new Client_t());
        w.Player = NetworkClass::CreatePlayer(w.Client);
        w.Player->m_ConnectionState = Player_t::ECS_InWorld;
        w.Player->m_CharacterID = 900000 + i;
        w.Player->m_Stats->m_MaxHealth = w.Player->m_Stats->m_Health = 1000;
        w.Player->m_Position->m_Terrain = SharedPointer<Terrain>(g_Terrain);
        w.Player->m_Position->m_Position = GridPosition(i);
        w.Player->m_Position->m_PhysicsState.onGround = true;
        w.Player->m_QuestData->m_CurrentPhases = {Terrain::DEFAULT_PHASE};
        walkers.push_back(w);
    }
    long n = 0;
    for (auto _ : state)
    {
        for (int i = 0; i < kPlayers; ++i)
            Report(walkers[i], Walk(i, n));
        ++n;
        state.PauseTiming();
        Drain(walkers);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kPlayers);
    for (Walker_t const& w : walkers)
    {
        Player_t::ClearCachedTerrains(w.Player, SharedPointer<Terrain>());
        LOCK lock(*w.Player->GetDefaultMutex());
        w.Player->m_Position->m_Terrain = SharedPointer<Terrain>();
        NetworkClass::ForgetPlayer(w.Player.Get());
    }
}

// ---- peer: Bullet's kinematic character controller over the same floor ----

void Bullet_KinematicCharacters(benchmark::State& state)
{
    btDefaultCollisionConfiguration configuration;
    btCollisionDispatcher dispatcher(&configuration);
    btDbvtBroadphase broadphase;
    btGhostPairCallback ghostPairs;
    broadphase.getOverlappingPairCache()->setInternalGhostPairCallback(&ghostPairs);
    btSequentialImpulseConstraintSolver solver;
    btDiscreteDynamicsWorld world(&dispatcher, &broadphase, &solver, &configuration);
    world.setGravity(btVector3(0, -10, 0));

    // The loaded floor: 5 x 5 columns of 32 units, solid up to height 32.
    btBoxShape floorShape(btVector3(80, 16, 80));
    btCollisionObject floor;
    floor.setCollisionShape(&floorShape);
    floor.setWorldTransform(btTransform(btQuaternion::getIdentity(), btVector3(0, kFloor - 16, 0)));
    world.addCollisionObject(&floor, btBroadphaseProxy::StaticFilter,
                             btBroadphaseProxy::AllFilter ^ btBroadphaseProxy::StaticFilter);

    // The player's box: 0.3 x 0.9 half widths, as a capsule of the same extent.
    btCapsuleShape body(0.3f, 1.2f);
    std::vector<std::unique_ptr<btPairCachingGhostObject>> ghosts;
    std::vector<std::unique_ptr<btKinematicCharacterController>> controllers;
    for (int i = 0; i < kPlayers; ++i)
    {
        auto ghost = std::make_unique<btPairCachingGhostObject>();
        V3 const p = GridPosition(i);
        ghost->setWorldTransform(btTransform(btQuaternion::getIdentity(), btVector3(p.x, p.y + 0.9, p.z)));
        ghost->setCollisionShape(&body);
        ghost->setCollisionFlags(btCollisionObject::CF_CHARACTER_OBJECT);
        auto controller = std::make_unique<btKinematicCharacterController>(ghost.get(), &body, btScalar(0.35));
        world.addCollisionObject(ghost.get(), btBroadphaseProxy::CharacterFilter,
                                 btBroadphaseProxy::StaticFilter | btBroadphaseProxy::DefaultFilter);
        world.addAction(controller.get());
        ghosts.push_back(std::move(ghost));
        controllers.push_back(std::move(controller));
    }
    long n = 0;
    for (auto _ : state)
    {
        for (int i = 0; i < kPlayers; ++i)
        {
            V3 const m = Walk(i, n);
            controllers[i]->setWalkDirection(btVector3(m.x, m.y, m.z));
        }
        world.stepSimulation(btScalar(kStep), 0, btScalar(kStep));
        ++n;
    }
    state.SetItemsProcessed(state.iterations() * kPlayers);
    for (int i = 0; i < kPlayers; ++i)
    {
        world.removeAction(controllers[i].get());
        world.removeCollisionObject(ghosts[i].get());
    }
    world.removeCollisionObject(&floor);
}

// ---- one space step: ours (cpp_bin_float<113>) and the same step in __float128 ----

struct Craft_t
{
    UniversePositionHighPrecision_t Position;
    UniversePositionHighPrecision_t Target;
    V3 Rotation;
    V3 Velocity;
};

std::vector<Craft_t> const& Crafts()
{
    static std::vector<Craft_t> const crafts = [] {
        std::vector<Craft_t> c;
        for (int i = 0; i < 256; ++i)
        {
            double const a = 0.1 * i;
            V3 const p(1e12 + 1000.0 * i, -3e11 + 7.0 * i, 5e11 - 13.0 * i);
            c.push_back({UniversePositionHighPrecision_t(p),
                         UniversePositionHighPrecision_t(p + V3(std::cos(a), 0.1, std::sin(a)) * 0.7),
                         V3(0.0, a, 0.0), V3(20.0 * std::cos(a), 1.0, 20.0 * std::sin(a))});
        }
        return c;
    }();
    return crafts;
}

SpaceStep::Limits_t Limits()
{
    SpaceStep::Limits_t limits;
    limits.nearSpeed = 50.0;
    limits.spaceSpeed = 40000000.0;
    return limits;
}

void Ours_SpaceStep(benchmark::State& state)
{
    std::vector<Craft_t> const& crafts = Crafts();
    SpaceStep::Limits_t const limits = Limits();
    std::size_t i = 0;
    for (auto _ : state)
    {
        Craft_t const& c = crafts[i++ & 255];
        SpaceStep::Result_t r = SpaceStep::Advance(c.Position, c.Target, c.Rotation, 0, c.Velocity, limits);
        benchmark::DoNotOptimize(r);
    }
}

// The same step (coasting, the step limit, acceleration, turning and braking, the snap onto the
// step) with every quantity a __float128, from the same positions converted once.
using F = __float128;
struct F3
{
    F x, y, z;
};
F3 operator+(F3 a, F3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
F3 operator-(F3 a, F3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
F3 operator*(F3 a, F s) { return {a.x * s, a.y * s, a.z * s}; }
F Dot(F3 a, F3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
F Length(F3 a) { return sqrtq(Dot(a, a)); }
F3 Normalize(F3 a)
{
    F const l = Length(a);
    return l == 0 ? a : a * (F(1) / l);
}
F3 ToF3(V3 const& v) { return {F(v.x), F(v.y), F(v.z)}; }

struct QuadCraft_t
{
    F3 Position, Target, Velocity;
};

F3 QuadAdvance(QuadCraft_t const& c, SpaceStep::Limits_t const& limits)
{
    F const step = F(SpaceStep::STEP);
    F3 const D = c.Target - c.Position;
    F const speed = Length(c.Velocity);
    F const L = F(limits.nearSpeed);
    F3 requested = D;
    if (Length(requested) > L * step * F(SpaceStep::STEP_TOLERANCE))
        requested = Normalize(requested) * (L * step);
    F const N = F(limits.nearSpeed);
    F const acceleration = speed > 2 * N || L > N ? F(limits.spaceSpeed / 2) : N / 2;
    F const a = acceleration * step;
    F3 const d = Normalize(requested);
    F3 const u = Normalize(c.Velocity);
    F const cosine = Dot(u, d);
    F const gain = fminq(fmaxq(L - speed * cosine, F(0)), a);
    F3 next = c.Velocity + d * gain + (d - u * cosine) * a - (u - d * cosine) * fminq(speed, a);
    F nextSpeed = Length(next);
    if (nextSpeed > L)
    {
        next = next - next * (fminq(nextSpeed - L, a) / nextSpeed);
        nextSpeed = Length(next);
    }
    if (nextSpeed > 0 && Length(d) > 0)
    {
        double const angle = std::acos(std::fmax(-1.0, std::fmin(1.0, double(Dot(next * (F(1) / nextSpeed), d)))));
        if (angle <= SpaceStep::VELOCITY_SNAP)
            next = d * nextSpeed;
    }
    return c.Position + next * step;
}

void Quad_SpaceStep(benchmark::State& state)
{
    std::vector<QuadCraft_t> crafts;
    for (Craft_t const& c : Crafts())
        crafts.push_back({ToF3(static_cast<V3>(c.Position)), ToF3(static_cast<V3>(c.Target)), ToF3(c.Velocity)});
    SpaceStep::Limits_t const limits = Limits();
    std::size_t i = 0;
    for (auto _ : state)
    {
        F3 r = QuadAdvance(crafts[i++ & 255], limits);
        benchmark::DoNotOptimize(r);
    }
}

} // namespace

BENCHMARK(Ours_TerrainReports)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(Bullet_KinematicCharacters)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(Ours_SpaceStep);
BENCHMARK(Quad_SpaceStep);

int main(int argc, char** argv)
{
    std::string const world = std::filesystem::absolute("bench_movement_data").string() + "/";
    std::filesystem::remove_all(world);
    std::filesystem::create_directories(world + "Bench_1");
    Settings::WorldFolder = world;
    System::CanSave = false;
    JobManager::StartWorkers(1, SharedPointer<TerrainObjectGenerator>());
    g_Terrain = MakeShared(new BenchTerrain());
    g_Terrain->SetSelf(g_Terrain);
    for (long x = -128; x <= 128; x += 64)
        for (long z = -128; z <= 128; z += 64)
            g_Terrain->GetChunkContainer(VECTOR2<long, long>(x, z), true, true, nullptr,
                                         Terrain::EChunkContainerLock::None, Terrain::INVALID_INSTANCE_ID);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto const time = [&](char const* name) {
        auto const found = reporter.Times.find(name);
        return found == reporter.Times.end() ? 0.0 : found->second;
    };
    double const ours = time("Ours_TerrainReports/real_time");
    double const bullet = time("Bullet_KinematicCharacters/real_time");
    if (ours > 0 && bullet > 0)
    {
        std::printf("\nTerrain reports handled per second per core: %.0f (Bullet character steps: %.0f)\n",
                    kPlayers / ours, kPlayers / bullet);
        std::printf("  ours / Bullet (time per step)                %7.2f\n", ours / bullet);
        std::printf("  players carried per core at 64 reports a second: %.0f\n", kPlayers / ours / 64);
    }
    if (time("Quad_SpaceStep") > 0)
        std::printf("  space step cpp_bin_float<113> / __float128   %7.2f\n",
                    time("Ours_SpaceStep") / time("Quad_SpaceStep"));
    benchmark::Shutdown();
    g_Terrain = SharedPointer<BenchTerrain>();
    System::ForceShutdown = true;
    JobManager::JoinWorkers();
    System::ForceShutdown = false;
    std::filesystem::remove_all(world);
    return 0;
}
