// What the columns of a terrain hold and how it is reached: block look-ups with their models, the
// players on a terrain or in its cache with their column subscriptions, the things standing in
// the columns, and all of it from several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/npcspecies.h"
#include "characters/character_fixture.h"
#include "characters/droppeditem.h"
#include "characters/npc.h"
#include "characters/vehicles.h"
#include "network/networkpackets_catalogue.h"
#include "characters/player.h"
#include "column_fixture.h"
#include "server/tick.h"
#include "terrain/terrain_streaming.h"

using CharacterTest::MakePlayer;
using CharacterTest::TestPlayer;

namespace
{
using ContentsKey = std::pair<VECTOR2<long, long>, uint64_t>;

class Contents : public ColumnTest::World
{
protected:
    void SetUp() override
    {
        ColumnTest::World::SetUp();
        if (System::TickManagers[System::TickEvent::Slow].load() == nullptr)
        {
            m_Ticks = new TickManager(100, 0, nullptr);
            System::TickManagers[System::TickEvent::Slow] = m_Ticks;
        }
    }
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
        if (m_Ticks != nullptr)
            delete System::TickManagers[System::TickEvent::Slow].exchange(nullptr);
        ColumnTest::World::TearDown();
    }
    TestPlayer& AddPlayer(unsigned long id, Terrain* standsOn)
    {
        m_Players.push_back(MakePlayer(id));
        TestPlayer& p = m_Players.back();
        if (standsOn != nullptr)
            p.Player->m_Position->m_Terrain = m_Terrain.Get() == standsOn ? SharedPointer<Terrain>(m_Terrain)
                                                                            : SharedPointer<Terrain>(m_Other);
        return p;
    }
    std::deque<TestPlayer> m_Players;
    SharedPointer<FlatTerrain> m_Other;
    TickManager* m_Ticks = nullptr;
};

TEST_F(Contents, GetBlockOutsideTheWorldAndUnderModels)
{
    SharedPointer<FlatTerrain> const ship = Made(MakeShared(new FlatTerrain(0, 64, false)));
    Terrain::GetBlockRepeat_t repeat;
    struct Case
    {
        Terrain* terrain;
        int32_t y;
        uint32_t expected;
    };
    for (Case const c : {Case{m_Terrain.Get(), -1, Terrain::gSolid}, Case{ship.Get(), -1, Terrain::gAir},
                         Case{m_Terrain.Get(), 4096, Terrain::gAir}, Case{ship.Get(), 4096, Terrain::gAir}})
    {
        Terrain::BlockDataType out(0x12345);
        unsigned count = 5;
        EXPECT_EQ(c.terrain->GetBlock(TerrainModelPosition_t{3, 3, c.y, ~0u}, out, nullptr, count, nullptr,
                                      ColumnTest::Lock::None, repeat),
                  0u);
        EXPECT_EQ(out.m_Value, c.expected) << c.y;
        EXPECT_EQ(count, 0u);
    }

    // A cell covered by two models (layers 0 and 1).
    ColumnTest::Column* column = Load({0, 0});
    ASSERT_NE(column, nullptr);
    Terrain::Chunk_t& chunk = column->m_PhaseContainers.at(0).m_Chunks[0];
    Terrain::Cell_t const cell(5, 70, 6);
    unsigned char const slot = Terrain::GetHorizontalChunkPosition(cell);
    if (!chunk.IsExpanded(slot))
        chunk.ExpandSlot(slot);
    *Terrain::GetBlock(chunk, cell).first = Terrain::BlockDataType(Terrain::MODEL_BIT);
    Terrain::ModelDataType first, second;
    first.m_Layer = 0;
    second.m_Layer = 1;
    chunk.m_ModelCells.emplace(cell, first);
    chunk.m_ModelCells.emplace(cell, second);

    std::set<uint64_t> const phases;
    struct ModelCase
    {
        uint32_t layer;
        unsigned capacity;
        uint32_t result;
        unsigned count;
    };
    for (ModelCase const c : {ModelCase{~0u, 1, 1, 2}, ModelCase{~0u, 2, 1, 2}, ModelCase{1, 2, 1, 1},
                              ModelCase{7, 2, 0, 0}})
    {
        Terrain::GetBlockRepeat_t run;
        run.m_Phases = &phases;
        Terrain::ModelInfo_t infos[2];
        unsigned count = c.capacity;
        Terrain::BlockDataType out;
        std::unique_ptr<Lockable> lock;
        EXPECT_EQ(m_Terrain->GetBlock(TerrainModelPosition_t{5, 6, 70, c.layer}, out, infos, count, &lock,
                                      ColumnTest::Lock::BlocksShared, run),
                  c.result)
            << c.layer << " " << c.capacity;
        EXPECT_EQ(count, c.count);
        EXPECT_NE(lock, nullptr);
        if (c.layer == 1)
        {
            EXPECT_EQ(infos[0].m_Cell.m_Layer, 1u);
        }
        EXPECT_EQ(out.m_Value, Terrain::MODEL_BIT);
    }
    // A run in one column reads again without the column map or a lock; a missing column is 2.
    Terrain::GetBlockRepeat_t run;
    Terrain::BlockDataType out;
    unsigned count = 0;
    EXPECT_EQ(m_Terrain->GetBlock(TerrainModelPosition_t{5, 6, 10, ~0u}, out, nullptr, count, nullptr, ColumnTest::Lock::None, run),
              0u);
    EXPECT_EQ(out.m_Value, Terrain::SOLID | 1);
    EXPECT_NE(run.m_Chunk, nullptr);
    EXPECT_EQ(m_Terrain->GetBlock(TerrainModelPosition_t{9000, 6, 10, ~0u}, out, nullptr, count, nullptr, ColumnTest::Lock::None,
                                  run),
              2u);
}

TEST_F(Contents, CachedPlayerKeepsItsViewedColumnsAndLeavesTheNearbySets)
{
    m_Other = Made(MakeShared(new FlatTerrain()));
    TestPlayer& p = AddPlayer(71, m_Terrain.Get());
    Terrain::AddPlayerOnTerrain(SharedPointer<Terrain>(m_Terrain), p.Player);
    ColumnTest::Column* column = Load({0, 0});
    column->m_Viewers.insert(WeakPointer<Player_t>(p.Player));
    column->m_NearPlayers.insert(WeakPointer<Player_t>(p.Player));
    EXPECT_FALSE(m_Terrain->IsSafeForShutdown());

    // Still on the terrain: caching changes nothing.
    Terrain::AddPlayerCached(SharedPointer<Terrain>(m_Terrain), p.Player);
    EXPECT_EQ(column->m_NearPlayers.size(), 1u);

    // The player moved to the other terrain.
    p.Player->m_Position->m_Terrain = SharedPointer<Terrain>(m_Other);
    Terrain::AddPlayerCached(SharedPointer<Terrain>(m_Terrain), p.Player);
    {
        LOCK lock(m_Terrain->GetPlayersMutex());
        EXPECT_EQ(m_Terrain->GetPlayerStatus(WeakPointer<Player_t>(p.Player)), 1u);
    }
    EXPECT_TRUE(column->m_NearPlayers.empty());
    EXPECT_EQ(column->m_Viewers.size(), 1u);
    EXPECT_FALSE(column->m_PendingRemoval.GetShared()) << "a viewer is left";

    // Back on the terrain: a late removal from the columns stops at once.
    p.Player->m_Position->m_Terrain = SharedPointer<Terrain>(m_Terrain);
    Terrain::AddPlayerOnTerrain(SharedPointer<Terrain>(m_Terrain), p.Player);
    column->m_NearPlayers.insert(WeakPointer<Player_t>(p.Player));
    Terrain::RemovePlayerFromChunks(*m_Terrain, WeakPointer<Player_t>(p.Player));
    EXPECT_EQ(column->m_NearPlayers.size(), 1u);

    // Gone from the terrain: both sets lose it and the column is scheduled for removal.
    p.Player->m_Position->m_Terrain = SharedPointer<Terrain>(m_Other);
    Terrain::RemovePlayer(SharedPointer<Terrain>(m_Terrain), p.Player);
    EXPECT_TRUE(column->m_NearPlayers.empty());
    EXPECT_TRUE(column->m_Viewers.empty());
    EXPECT_TRUE(column->m_PendingRemoval.GetShared());
    {
        LOCK lock(m_Terrain->GetPlayersMutex());
        EXPECT_EQ(m_Terrain->GetPlayerStatus(WeakPointer<Player_t>(p.Player)), 2u);
    }
    EXPECT_FALSE(m_Terrain->IsSafeForShutdown()) << "the column is still loaded";
}

TEST_F(Contents, OfflinePlayerIsNeitherPutOnNorCached)
{
    TestPlayer& p = AddPlayer(72, nullptr);
    p.Player->m_ConnectionState = Player_t::ECS_LoggingOut;
    Terrain::AddPlayerOnTerrain(SharedPointer<Terrain>(m_Terrain), p.Player);
    Terrain::AddPlayerCached(SharedPointer<Terrain>(m_Terrain), p.Player);
    EXPECT_FALSE(m_Terrain->HasPlayers());
    p.Player->m_ConnectionState = Player_t::ECS_AddingCharacter;
    Terrain::AddPlayerOnTerrain(SharedPointer<Terrain>(m_Terrain), p.Player);
    EXPECT_TRUE(m_Terrain->HasPlayers());
}

// A position packet for a thing, built once and queued to many.
SharedPointer<NetworkPacketCharacterPositionEx> ContentsPosition(uint64_t id)
{
    SharedPointer<NetworkPacketCharacterPositionEx> packet =
        MakeShared(new NetworkPacketCharacterPositionEx(NetworkPacketID(SharedPointer<Player_t>(), ~0ul),
                                                        SharedPointer<Player_t>(), 1));
    packet->m_Element.EntityID = id;
    packet->Write();
    return packet;
}

TEST_F(Contents, NpcMovesTellOnlyTheWatchersThatShareAPhase)
{
    ColumnTest::Column* a = Load({0, 0});
    ColumnTest::Column* b = Load({64, 0});
    ASSERT_TRUE(a && b);
    NpcTestSpecies::Register(3);
    SharedPointer<NPC_t> const npc = NPC_t::CreateNPC(m_Terrain, a, "Walker", 3, {1, 2}, 0, 1.0, 1.0, 1000,
                                                      VECTOR3<double, double, double>(60, 40, 10), 0, 4, 6, 0, 0, {},
                                                      {}, 9, ColumnTest::cOpenWorld, ~0ul);
    ASSERT_TRUE(npc);
    npc->m_Phases = {5};
    a->m_NPCs[npc.Get()] = npc;
    struct Watcher
    {
        unsigned long id;
        bool watchesA, watchesB;
        uint64_t phase;
        std::vector<uint32_t> expected;
    };
    Watcher const watchers[] = {
        {81, true, true, 5, {34}},  // sees it move on
        {82, true, false, 5, {43}}, // sees it leave
        {83, false, true, 5, {34}}, // sees it arrive
        {84, true, true, 6, {}},    // no common phase
        {85, true, false, 6, {}},
    };
    std::vector<TestPlayer*> players;
    for (Watcher const& w : watchers)
    {
        TestPlayer& p = AddPlayer(w.id, m_Terrain.Get());
        p.Player->m_QuestData->m_CurrentPhases = {w.phase};
        if (w.watchesA)
            a->m_NearPlayers.insert(WeakPointer<Player_t>(p.Player));
        if (w.watchesB)
            b->m_NearPlayers.insert(WeakPointer<Player_t>(p.Player));
        players.push_back(&p);
    }
    // Within one column: no registration change, the packet to the phase-sharing watchers of A.
    Terrain::MoveNpc(SharedPointer<Terrain>(m_Terrain), {0, 0}, ColumnTest::cOpenWorld, {0, 0},
                     ColumnTest::cOpenWorld, npc, ContentsPosition(npc->GetID()), true);
    for (std::size_t i = 0; i < players.size(); ++i)
        EXPECT_EQ(players[i]->TakeTypes(), (watchers[i].watchesA && watchers[i].phase == 5
                                                ? std::vector<uint32_t>{34}
                                                : std::vector<uint32_t>{}))
            << watchers[i].id;
    EXPECT_EQ(npc->m_Column, a);

    npc->m_Position = VECTOR3<double, double, double>(66, 40, 10);
    Terrain::MoveNpc(SharedPointer<Terrain>(m_Terrain), {0, 0}, ColumnTest::cOpenWorld, {64, 0},
                     ColumnTest::cOpenWorld, npc, ContentsPosition(npc->GetID()), true);
    for (std::size_t i = 0; i < players.size(); ++i)
        EXPECT_EQ(players[i]->TakeTypes(), watchers[i].expected) << watchers[i].id;
    EXPECT_EQ(npc->m_Column, b);
    EXPECT_EQ(a->m_NPCs.count(npc.Get()), 0u);
    EXPECT_EQ(b->m_NPCs.count(npc.Get()), 1u);

    // An NPC that left the terrain is not moved again.
    npc->m_Column = nullptr;
    Terrain::MoveNpc(SharedPointer<Terrain>(m_Terrain), {64, 0}, ColumnTest::cOpenWorld, {0, 0},
                     ColumnTest::cOpenWorld, npc, ContentsPosition(npc->GetID()), true);
    EXPECT_EQ(b->m_NPCs.count(npc.Get()), 1u);
    EXPECT_EQ(players[0]->TakeTypes(), std::vector<uint32_t>{});
    // The standing NPC took its occupied cell along; the test lets go of it and its terrain.
    for (auto& [id, part] : b->m_PhaseContainers)
        part.RemoveOccupied(npc.Get());
    b->m_NPCs.clear();
    npc->RemoveFromIdMap();
    npc->m_Terrain = SharedPointer<Terrain>();
}

TEST_F(Contents, VehiclesAreAnnouncedOnceAndItemsMoveBetweenColumnsThatShareAStripe)
{
    ColumnTest::Column* a = Load({0, 0});
    TestPlayer& watcher = AddPlayer(91, m_Terrain.Get());
    a->m_NearPlayers.insert(WeakPointer<Player_t>(watcher.Player));
    SharedPointer<Vehicle> const vehicle = MakeShared(new Vehicle(4242, SharedPointer<VehicleType const>()));
    vehicle->m_LocationKind = Vehicle::LOCATION_TERRAIN;
    vehicle->m_TerrainAddress = Vehicle::TerrainAddress_t(m_Terrain->GetSector(), m_Terrain->GetObjectID());
    vehicle->m_Terrain = SharedPointer<Terrain>(m_Terrain);
    SharedPointer<NetworkPacket> const shown(ContentsPosition(4242));
    m_Terrain->AddVehicle({0, 0}, ColumnTest::cOpenWorld, vehicle, shown);
    m_Terrain->AddVehicle({0, 0}, ColumnTest::cOpenWorld, vehicle, shown);
    EXPECT_EQ(watcher.TakeTypes(), std::vector<uint32_t>{34});
    EXPECT_EQ(a->m_Vehicles.size(), 1u);
    m_Terrain->RemoveVehicle({0, 0}, ColumnTest::cOpenWorld, vehicle);
    m_Terrain->RemoveVehicle({0, 0}, ColumnTest::cOpenWorld, vehicle); // never registered: told all the same
    EXPECT_EQ(watcher.TakeTypes(), (std::vector<uint32_t>{43, 43}));
    EXPECT_TRUE(a->m_Vehicles.empty());

    // A dropped item rests at the block's centre on its bottom face.
    uint64_t const next = DroppedItem_t::IdCounter.load();
    ASSERT_TRUE(m_Terrain->DropItem(InventoryItem_t(9001, {}, 0, 2, SharedPointer<Item const>()),
                                    VECTOR3<long, long, long>(3, 10, -2), {}, ColumnTest::cOpenWorld));
    SharedPointer<DroppedItem_t> const item = DroppedItem_t::GetDroppedItem(next);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->m_Position, (VECTOR3<double, double, double>(1.75, 5.0, -0.75)));
    EXPECT_EQ(item->m_Velocity, (VECTOR3<float, float, float>(0, 0, 0)));
    EXPECT_EQ(item->m_RotationY, 0.0f);
    ColumnTest::Column* low = item->m_Column;
    ASSERT_NE(low, nullptr);
    EXPECT_EQ(low->m_Position, (VECTOR2<long, long>(0, -64)));

    // Columns 2048 apart share their stripe: it is taken once and the move completes; the
    // missing target column is made first.
    Terrain::MoveDroppedItem(SharedPointer<Terrain>(m_Terrain), {0, -64}, ColumnTest::cOpenWorld, {2048, -64},
                             ColumnTest::cOpenWorld, item.Get(), ContentsPosition(item->m_ID), true);
    ASSERT_NE(item->m_Column, low);
    EXPECT_EQ(item->m_Column->m_Position, (VECTOR2<long, long>(2048, -64)));
    EXPECT_EQ(item->m_Column->m_DroppedItems.count(item.Get()), 1u);
    EXPECT_EQ(low->m_DroppedItems.count(item.Get()), 0u);
    item->RemoveFromIdMap();
}
} // namespace

// Many threads on one terrain's columns at once: players subscribing, changing terrains and
// releasing columns while NPCs, vehicles and dropped items move both ways between columns and
// removal events run. Nothing may deadlock, and every thing ends registered in exactly one column.
namespace
{
class ContentsStress : public ColumnTest::World
{
protected:
    void SetUp() override
    {
        ColumnTest::World::SetUp();
        if (System::TickManagers[System::TickEvent::Slow].load() == nullptr)
        {
            m_Ticks = new TickManager(100, 0, nullptr);
            System::TickManagers[System::TickEvent::Slow] = m_Ticks;
        }
        m_Saved = Terrain::ChunkRemovalDelayMs.exchange(50);
    }
    void TearDown() override
    {
        Terrain::ChunkRemovalDelayMs = m_Saved;
        if (m_Ticks != nullptr)
            delete System::TickManagers[System::TickEvent::Slow].exchange(nullptr);
        CharacterTest::RunQueuedJobs();
        for (CharacterTest::TestPlayer& p : m_Players)
        {
            NetworkClass::ForgetPlayer(p.Player.Get());
            p.Player->RemovePlayer();
        }
        m_Players.clear();
        CharacterTest::MadeCharacters().clear();
        ColumnTest::World::TearDown();
    }
    TickManager* m_Ticks = nullptr;
    uint32_t m_Saved = 0;
    std::deque<CharacterTest::TestPlayer> m_Players;
};

// How many loaded columns hold the thing (by the predicate over a column).
template <class F>
int StressCountHolders(FlatTerrain& terrain, F&& holds)
{
    int count = 0;
    terrain.ForEachLoadedColumn([&](ColumnTest::Column& column) {
        if (holds(column))
            ++count;
    });
    return count;
}

TEST_F(ContentsStress, FourThreadsMoveThingsAndPlayersWithoutDeadlockOrDoubleRegistration)
{
    SharedPointer<FlatTerrain> const other = Made(MakeShared(new FlatTerrain()));
    VECTOR2<long, long> const columns[] = {{0, 0}, {64, 0}, {0, 64}, {2048, 0}};
    for (VECTOR2<long, long> const& c : columns)
        ASSERT_NE(Load(c), nullptr);
    ColumnTest::Column* home = Load({0, 0});

    constexpr int things = 6;
    std::vector<SharedPointer<NPC_t>> npcs;
    std::vector<SharedPointer<DroppedItem_t>> items;
    std::vector<SharedPointer<Vehicle>> vehicles;
    for (int i = 0; i < things; ++i)
    {
        NpcTestSpecies::Register(3);
        SharedPointer<NPC_t> npc = NPC_t::CreateNPC(m_Terrain, home, "Runner", 3, {1, 2}, 0, 1.0, 1.0, 1000,
                                                    VECTOR3<double, double, double>(10, 40, 10), 0, 4, 6, 0, 0, {},
                                                    {}, 9, ColumnTest::cOpenWorld, ~0ul);
        npc->m_PathRequested = true; // walking: no occupied cells
        home->m_NPCs[npc.Get()] = npc;
        npcs.push_back(npc);
        ASSERT_TRUE(m_Terrain->DropItem(InventoryItem_t(9001, {}, 0, 1, SharedPointer<Item const>()),
                                        VECTOR3<long, long, long>(5, 70, 5), {}, ColumnTest::cOpenWorld));
        SharedPointer<Vehicle> vehicle = MakeShared(new Vehicle(7000 + uint64_t(i), SharedPointer<VehicleType const>()));
        vehicle->m_LocationKind = Vehicle::LOCATION_TERRAIN;
        vehicle->m_TerrainAddress = Vehicle::TerrainAddress_t(m_Terrain->GetSector(), m_Terrain->GetObjectID());
        m_Terrain->AddVehicle({0, 0}, ColumnTest::cOpenWorld, vehicle, SharedPointer<NetworkPacket>());
        vehicles.push_back(vehicle);
    }
    for (auto const& [raw, item] : home->m_DroppedItems)
        items.push_back(item);
    ASSERT_EQ(items.size(), std::size_t(things));
    for (unsigned long id = 600; id < 604; ++id)
    {
        m_Players.push_back(CharacterTest::MakePlayer(id));
        m_Players.back().Player->m_Position->m_Terrain = SharedPointer<Terrain>(m_Terrain);
        Terrain::AddPlayerOnTerrain(SharedPointer<Terrain>(m_Terrain), m_Players.back().Player);
    }

    std::atomic<bool> failed{false};
    constexpr int rounds = 300;
    auto const where = [&](int thread, int round) { return columns[std::size_t((thread + round) % 4)]; };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            SharedPointer<Terrain> const terrain(m_Terrain);
            SharedPointer<Player_t> const player = m_Players[std::size_t(t)].Player;
            VECTOR2<long, long> vehicleAt(0, 0);
            for (int r = 0; r < rounds && !failed; ++r)
            {
                VECTOR2<long, long> const from = where(t, r), to = where(t, r + 1 + (t & 1));
                int const i = (t + r) % things;
                // Things in both directions: each thread moves them from where they are.
                {
                    ColumnTest::Column* at = nullptr;
                    {
                        SHAREDLOCK lock(*npcs[std::size_t(i)]->GetMutex(), INFINITE);
                        at = npcs[std::size_t(i)]->m_Column;
                    }
                    if (at != nullptr)
                        Terrain::MoveNpc(terrain, at->m_Position, ColumnTest::cOpenWorld, to, ColumnTest::cOpenWorld,
                                         npcs[std::size_t(i)], SharedPointer<NetworkPacketCharacterPositionEx>(), true);
                }
                {
                    ColumnTest::Column* at = nullptr;
                    {
                        LOCK lock(items[std::size_t(i)]->GetMutex(), INFINITE);
                        at = items[std::size_t(i)]->m_Column;
                    }
                    if (at != nullptr)
                        Terrain::MoveDroppedItem(terrain, at->m_Position, ColumnTest::cOpenWorld, from,
                                                 ColumnTest::cOpenWorld, items[std::size_t(i)].Get(),
                                                 SharedPointer<NetworkPacketCharacterPositionEx>(), true);
                }
                // Each thread drives its own vehicle (a vehicle's mover knows where it stands).
                Terrain::MoveVehicle(terrain, vehicleAt, ColumnTest::cOpenWorld, to, ColumnTest::cOpenWorld,
                                     vehicles[std::size_t(t)], SharedPointer<NetworkPacket>(), true);
                vehicleAt = to;
                // Players subscribe, release, and wander to the other terrain and back.
                {
                    std::unique_ptr<Lockable> lock;
                    ColumnTest::Column* column = terrain->GetChunkContainer(
                        from, false, false, &lock, ColumnTest::Lock::CharactersExclusive, ColumnTest::cOpenWorld);
                    if (column != nullptr)
                    {
                        column->m_Viewers.insert(WeakPointer<Player_t>(player));
                        column->m_NearPlayers.insert(WeakPointer<Player_t>(player));
                    }
                }
                Terrain::RemovePlayer(terrain, to, ColumnTest::cOpenWorld, player);
                if (r % 25 == 0)
                {
                    {
                        LOCK edit(*player->GetEditMutex(Player_t::EPlayerMutex_Edit), INFINITE);
                        player->m_Position->m_Terrain = SharedPointer<Terrain>(other);
                    }
                    Terrain::AddPlayerCached(terrain, player);
                    {
                        LOCK edit(*player->GetEditMutex(Player_t::EPlayerMutex_Edit), INFINITE);
                        player->m_Position->m_Terrain = terrain;
                    }
                    Terrain::AddPlayerOnTerrain(terrain, player);
                }
            }
        });
    for (std::thread& thread : threads)
        thread.join();

    // Every NPC and item stands in exactly the one column that its record names, or it went to
    // disk with a column that was unloaded (then no column holds it); a vehicle in at most one.
    int unloaded = 0;
    for (SharedPointer<NPC_t> const& npc : npcs)
    {
        int const holders =
            StressCountHolders(*m_Terrain, [&](ColumnTest::Column& c) { return c.m_NPCs.count(npc.Get()) != 0; });
        EXPECT_EQ(holders, npc->m_Column != nullptr ? 1 : 0);
        if (npc->m_Column != nullptr)
            EXPECT_EQ(npc->m_Column->m_NPCs.count(npc.Get()), 1u);
        else
            ++unloaded;
    }
    for (SharedPointer<DroppedItem_t> const& item : items)
    {
        int const holders = StressCountHolders(
            *m_Terrain, [&](ColumnTest::Column& c) { return c.m_DroppedItems.count(item.Get()) != 0; });
        EXPECT_EQ(holders, item->m_Column != nullptr ? 1 : 0);
        if (item->m_Column != nullptr)
            EXPECT_EQ(item->m_Column->m_DroppedItems.count(item.Get()), 1u);
        else
            ++unloaded;
        item->RemoveFromIdMap();
    }
    RecordProperty("UnloadedWithTheirColumn", unloaded);
    for (SharedPointer<Vehicle> const& vehicle : vehicles)
        EXPECT_LE(StressCountHolders(*m_Terrain,
                                     [&](ColumnTest::Column& c) {
                                         return std::any_of(c.m_Vehicles.begin(), c.m_Vehicles.end(),
                                                            [&](WeakPointer<Vehicle> const& w) {
                                                                return w.GetUnsafe() == vehicle.Get();
                                                            });
                                     }),
                  1);
    for (SharedPointer<NPC_t> const& npc : npcs)
        npc->RemoveFromIdMap();
}
} // namespace
