// Terrain effects put into play and found around a player, crafting stations around a position,
// the NPCs a phase change shows and hides, vehicles unpacked onto a column and the NPC tick's
// column jobs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <thread>

#include "support/npcspecies.h"
#include "characters/character_fixture.h"
#include "characters/npc.h"
#include "characters/player.h"
#include "characters/vehicles.h"
#include "column_fixture.h"
#include "content/items.h"
#include "content/model.h"
#include "content/professions.h"
#include "network/networkpackets_catalogue.h"
#include "server/tick.h"
#include "terrain/terraineffect.h"

using CharacterTest::MakePlayer;
using CharacterTest::TestPlayer;

namespace
{
using EffectV3 = VECTOR3<double, double, double>;

// A 64-bit value as packets carry it (most significant byte first).
uint64_t EffectsReadID(std::vector<uint8_t> const& payload, std::size_t at)
{
    uint64_t value = 0;
    for (std::size_t i = 0; i < 8 && at + i < payload.size(); ++i)
        value = (value << 8) | payload[at + i];
    return value;
}

class EffectsWorld : public ColumnTest::World
{
protected:
    void TearDown() override
    {
        {
            LOCK lock(TerrainEffect::Mutex);
            for (uint64_t id : m_EffectIDs)
                TerrainEffect::TerrainEffects.erase(id);
            std::erase_if(TerrainEffect::TerrainEffectsByChunk, [&](auto const& entry) {
                return std::get<1>(entry.first) == m_Terrain->GetObjectID() &&
                       std::get<0>(entry.first) == m_Terrain->GetSector();
            });
        }
        for (TestPlayer& p : m_Players)
        {
            NetworkClass::ForgetPlayer(p.Player.Get());
            p.Player->RemovePlayer();
        }
        m_Players.clear();
        CharacterTest::MadeCharacters().clear();
        ColumnTest::World::TearDown();
    }
    TestPlayer& AddPlayer(unsigned long id)
    {
        m_Players.push_back(MakePlayer(id));
        TestPlayer& p = m_Players.back();
        p.Player->m_Position->m_Terrain = SharedPointer<Terrain>(m_Terrain);
        p.Player->m_Position->m_InstanceID = ColumnTest::cOpenWorld;
        return p;
    }
    SharedPointer<TerrainEffect> Effect(uint64_t id, SharedPointer<TerrainEffectType const> const& type,
                                        EffectV3 const& position, TIME created, std::set<uint64_t> const& phases = {5})
    {
        m_EffectIDs.push_back(id);
        return MakeShared(new TerrainEffect(id, type, position, EffectV3(2, 2, 2), EffectV3(0, 0, 1), phases,
                                            SharedPointer<CharacterBase>(), created, ColumnTest::cOpenWorld, ~0ull, {}));
    }
    static SharedPointer<TerrainEffectType const> EffectType(int64_t duration, bool timed)
    {
        SharedPointer<TerrainEffectType> type = MakeShared(new TerrainEffectType());
        type->m_ID = 77;
        type->m_Duration = duration;
        type->m_Timed = timed;
        return SharedPointer<TerrainEffectType const>(type);
    }
    static Terrain::PhaseChunkContainer_t& Part(ColumnTest::Column& column)
    {
        return *column.GetPhaseChunk(std::set<uint64_t>());
    }
    std::deque<TestPlayer> m_Players;
    std::vector<uint64_t> m_EffectIDs;
};

TEST_F(EffectsWorld, AddingAnEffectAttachesRegistersAndAnnouncesItOnce)
{
    ColumnTest::Column* column = Load({0, 0});
    ASSERT_NE(column, nullptr);
    TestPlayer& seenBefore = AddPlayer(301);
    TestPlayer& fresh = AddPlayer(302);
    for (TestPlayer* p : {&seenBefore, &fresh})
        column->m_NearPlayers.insert(WeakPointer<Player_t>(p->Player));
    TIME const now = GetHighPrecisionTime();
    uint64_t const liveID = 0x8000000000000101ull;
    Player_t::TimeSinceTerrainEffectFirstSeen_t earlier;
    earlier.m_FirstContact = TIME(12345);
    seenBefore.Player->m_TerrainEffectStates[liveID] = earlier;

    struct Case
    {
        char const* name;
        SharedPointer<TerrainEffect> effect;
        bool attached, registered;
        std::vector<uint32_t> announced;
    };
    Case const cases[] = {
        {"timed and running", Effect(liveID, EffectType(60000, true), EffectV3(10, 40, 10), now), true, true, {94}},
        {"column only", Effect(TerrainEffect::COLUMN_ONLY_ID, EffectType(-1, false), EffectV3(12, 40, 10), now), true,
         false, {94}},
        {"lifetime over", Effect(0x8000000000000102ull, EffectType(10, false), EffectV3(20, 40, 10), TIME()), false, false,
         {}},
    };
    for (Case const& c : cases)
    {
        m_Terrain->AddTerrainEffect(c.effect, ColumnTest::cOpenWorld);
        EXPECT_EQ(Part(*column).m_TerrainEffects.count(c.effect), c.attached ? 1u : 0u) << c.name;
        {
            LOCK lock(TerrainEffect::Mutex);
            EXPECT_EQ(TerrainEffect::TerrainEffects.count(c.effect->m_ID), c.registered ? 1u : 0u) << c.name;
            auto const key = TerrainEffect::ChunkKey_t(m_Terrain->GetSector(), m_Terrain->GetObjectID(),
                                                       VECTOR2<long, long>(0, 0), ColumnTest::cOpenWorld);
            auto const found = TerrainEffect::TerrainEffectsByChunk.find(key);
            EXPECT_EQ(found != TerrainEffect::TerrainEffectsByChunk.end() && found->second.count(c.effect->m_ID) != 0,
                      c.registered)
                << c.name;
        }
        for (TestPlayer* p : {&seenBefore, &fresh})
        {
            std::vector<CharacterTest::Sent_t> const sent = p->TakeSent();
            ASSERT_EQ(sent.size(), c.announced.size()) << c.name;
            for (std::size_t i = 0; i < sent.size(); ++i)
            {
                EXPECT_EQ(sent[i].Type, c.announced[i]) << c.name;
                EXPECT_EQ(sent[i].Priority, 0u) << c.name;
            }
        }
    }
    // A second addition announces nothing; the timed effect started only the fresh player's
    // clock, the earlier sighting stays.
    m_Terrain->AddTerrainEffect(cases[0].effect, ColumnTest::cOpenWorld);
    EXPECT_TRUE(fresh.TakeSent().empty());
    EXPECT_EQ(seenBefore.Player->m_TerrainEffectStates.at(liveID).m_FirstContact, TIME(12345));
    ASSERT_EQ(fresh.Player->m_TerrainEffectStates.count(liveID), 1u);
    EXPECT_GE(fresh.Player->m_TerrainEffectStates.at(liveID).m_FirstContact, now);
    EXPECT_EQ(fresh.Player->m_TerrainEffectStates.count(TerrainEffect::COLUMN_ONLY_ID), 0u) << "not timed";

    // An effect whose column is not loaded loads it, also when it has expired.
    m_Terrain->AddTerrainEffect(Effect(0x8000000000000103ull, EffectType(10, false), EffectV3(200, 40, 10), TIME()),
                                ColumnTest::cOpenWorld);
    EXPECT_NE(m_Terrain->GetChunkContainer({192, 0}, false, false, nullptr, ColumnTest::Lock::None,
                                           ColumnTest::cOpenWorld),
              nullptr);
}

TEST_F(EffectsWorld, AColumnComingBackAddsItsRegisteredEffectsAgain)
{
    // Registered while the column was away: completion puts the effect back into its column.
    SharedPointer<TerrainEffect> const effect =
        Effect(0x8000000000000201ull, EffectType(-1, false), EffectV3(70, 40, 10), GetHighPrecisionTime());
    {
        LOCK lock(TerrainEffect::Mutex);
        TerrainEffect::TerrainEffectsByChunk[TerrainEffect::ChunkKey_t(m_Terrain->GetSector(), m_Terrain->GetObjectID(),
                                                                       VECTOR2<long, long>(64, 0),
                                                                       ColumnTest::cOpenWorld)][effect->m_ID] = effect;
    }
    ColumnTest::Column* column = Load({64, 0});
    ASSERT_NE(column, nullptr);
    bool attached = false;
    for (int i = 0; i < 2000 && !attached; ++i)
    {
        {
            SHAREDLOCK stripe(m_Terrain->GetChunkCharacterMutex(VECTOR2<long, long>(64, 0)));
            attached = Part(*column).m_TerrainEffects.count(effect) != 0;
        }
        if (!attached)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(attached);
}

TEST_F(EffectsWorld, MovingPlayersCollectTheEffectsTheyStandIn)
{
    ColumnTest::Column* here = Load({0, 0});
    ColumnTest::Column* next = Load({64, 0});
    ASSERT_TRUE(here && next);
    // Just across the column border, 2 units wide.
    SharedPointer<TerrainEffect> const effect =
        Effect(0x8000000000000301ull, EffectType(-1, false), EffectV3(64.5, 40.5, 10), GetHighPrecisionTime(), {5});
    Part(*next).m_TerrainEffects.insert(effect);
    TestPlayer& p = AddPlayer(311);
    struct Case
    {
        EffectV3 position;
        std::set<uint64_t> phases;
        std::size_t found;
    };
    for (Case const& c : {Case{EffectV3(63.8, 40, 10), {5}, 1}, Case{EffectV3(63.8, 40, 10), {6}, 0},
                          Case{EffectV3(62.2, 40, 10), {5}, 0}, Case{EffectV3(63.8, 41.6, 10), {5}, 0}})
    {
        std::vector<SharedPointer<TerrainEffect>> effects;
        Terrain::MovePlayer(SharedPointer<Terrain>(m_Terrain), {0, 0}, ColumnTest::cOpenWorld, {0, 0},
                            ColumnTest::cOpenWorld, p.Player, SharedPointer<NetworkPacketCharacterPositionEx>(), false,
                            c.position, EffectV3(0.3, 0.9, 0.3), c.phases, c.phases, effects);
        EXPECT_EQ(effects.size(), c.found) << c.position.x << " " << c.position.y;
    }
}

TEST_F(EffectsWorld, CraftingStationsCountWithinFourBlocksOfAnyCell)
{
    ColumnTest::Column* column = Load({0, 0});
    ColumnTest::Column* instanced = m_Terrain->GetChunkContainer({0, 0}, true, true, nullptr, ColumnTest::Lock::None, 7);
    ASSERT_TRUE(column && instanced);
    auto station = [](ColumnTest::Column& c, char const* kind, VECTOR3<long, long, long> const& origin,
                      VECTOR3<long, long, long> const& cell) {
        SharedPointer<ItemModel> item = MakeShared(new ItemModel());
        item->m_ModelType = kind;
        Terrain::PhaseChunkContainer_t& part = *c.GetPhaseChunk(std::set<uint64_t>());
        part.m_Models.emplace(TerrainModelPosition_t{origin.x, origin.z, int32_t(origin.y), 0},
                              Terrain::ModelDesc_t(SharedPointer<AnimatedModel>(), SharedPointer<ItemModel const>(item),
                                                   0, Terrain::ModelDesc_t::SOURCE_EDIT, {}));
        Terrain::ModelDataType entry;
        entry.m_CellWord = uint32_t(((cell.x - origin.x) << 16) | ((cell.y - origin.y) << 8) | (cell.z - origin.z));
        part.m_Chunks[0].m_ModelCells.emplace(
            Terrain::Cell_t(uint8_t(cell.x), uint8_t(cell.y), uint8_t(cell.z)), entry);
    };
    // The crafter stands at block (20, 80, 20).
    station(*column, "Anvil", {26, 80, 20}, {24, 80, 20}); // origin 6 away, one cell 4 away
    station(*column, "Anvil", {20, 80, 16}, {20, 80, 16}); // a second anvil
    station(*column, "Forge", {25, 80, 20}, {25, 80, 20}); // 5 away
    station(*instanced, "Bench", {21, 80, 21}, {21, 80, 21});
    struct Case
    {
        std::set<std::string> tools;
        bool near;
    };
    for (Case const& c : {Case{{}, true}, Case{{"Anvil"}, true}, Case{{"Anvil", "Forge"}, false},
                          Case{{"Bench"}, false}, Case{{"Loom"}, false}})
    {
        SharedPointer<Recipe> recipe = MakeShared(new Recipe());
        recipe->m_Tools = c.tools;
        EXPECT_EQ(m_Terrain->IsNearCraftingStations(SharedPointer<Recipe const>(recipe), EffectV3(10.25, 40.25, 10.25),
                                                    {}, ColumnTest::cOpenWorld),
                  c.near)
            << c.tools.size();
    }
    // Near a column border the query reaches into the unloaded neighbour without loading it.
    SharedPointer<Recipe> loom = MakeShared(new Recipe());
    loom->m_Tools = {"Loom"};
    EXPECT_FALSE(m_Terrain->IsNearCraftingStations(SharedPointer<Recipe const>(loom), EffectV3(0.25, 40, 0.25), {},
                                                   ColumnTest::cOpenWorld));
    EXPECT_EQ(m_Terrain->GetChunkContainer({-64, 0}, false, false, nullptr, ColumnTest::Lock::None,
                                           ColumnTest::cOpenWorld),
              nullptr);
}
TEST_F(EffectsWorld, PhaseChangesShowAndHideTheNpcsAround)
{
    ColumnTest::Column* column = Load({0, 0});
    ASSERT_NE(column, nullptr);
    TestPlayer& p = AddPlayer(321);
    p.Player->m_Position->m_ChunkPosition = VECTOR2<long, long>(0, 0);
    p.Player->m_QuestData->m_CurrentPhases = {6, 9}; // 5 was just replaced by 6
    auto npcWith = [&](std::set<uint64_t> const& phases) {
        NpcTestSpecies::Register(3);
        SharedPointer<NPC_t> const npc =
            NPC_t::CreateNPC(m_Terrain, column, "Watcher", 3, {1, 2}, 0, 1.0, 1.0, 1000, EffectV3(10, 40, 10), 0, 4,
                             6, 0, 0, {}, {}, 9, ColumnTest::cOpenWorld, ~0ul);
        npc->m_Phases = phases;
        column->m_NPCs[npc.Get()] = npc;
        return npc;
    };
    SharedPointer<NPC_t> const leaving = npcWith({5});
    SharedPointer<NPC_t> const arriving = npcWith({6});
    npcWith({9});    // seen before and after
    npcWith({7});    // seen neither before nor after
    npcWith({});     // no phases: never seen
    SharedPointer<NPC_t> const follower = npcWith({5});
    follower->SetMaster(SharedPointer<CharacterBase>(arriving)); // judged by its master's phases

    Terrain::ChangePlayerPhase(p.Player, 5, 6, 0);
    std::vector<CharacterTest::Sent_t> const sent = p.TakeSent();
    std::vector<uint32_t> types;
    for (CharacterTest::Sent_t const& s : sent)
        types.push_back(s.Type);
    std::sort(types.begin(), types.end());
    EXPECT_EQ(types, (std::vector<uint32_t>{34, 43}));
    // Event 1 lists the NPC ids that vanish after its event byte; the position packet, after
    // the terrain address and instance (40 bytes), one element per NPC that appears.
    for (CharacterTest::Sent_t const& s : sent)
    {
        std::set<uint64_t> ids;
        std::size_t const first = s.Type == 43 ? 1 : 40;
        std::size_t const count = s.Type == 43 ? 1 : 2;
        std::size_t const step = (s.Payload.size() - first) / count;
        ASSERT_EQ((s.Payload.size() - first) % count, 0u);
        for (std::size_t i = 0; i < count; ++i)
            ids.insert(EffectsReadID(s.Payload, first + i * step));
        std::set<uint64_t> const expected = s.Type == 43 ? std::set<uint64_t>{leaving->GetID()}
                                                         : std::set<uint64_t>{arriving->GetID(), follower->GetID()};
        EXPECT_EQ(ids, expected) << s.Type;
    }

    // The delayed unloading drops what the player sees again and still sends its packet.
    p.Player->m_QuestData->m_CurrentPhases = {5};
    Terrain::PhaseCandidates_t candidates{{leaving.Get(), leaving}};
    auto run = Terrain::MakePhaseChangeTick(candidates, p.Player);
    TickEventLambda const event(false, 10, 1, run, nullptr);
    EXPECT_TRUE(run(event, TIME()));
    std::vector<CharacterTest::Sent_t> const empty = p.TakeSent();
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_EQ(empty[0].Type, 43u);
    EXPECT_EQ(empty[0].Payload.size(), 1u) << "the event byte and no element";

    // A player off any column gets nothing.
    p.Player->m_Position->m_ChunkPosition = VECTOR2<long, long>(-1, -1);
    Terrain::ChangePlayerPhase(p.Player, 6, 5, 0);
    EXPECT_TRUE(p.TakeSent().empty());
}

TEST_F(EffectsWorld, UnpackedVehiclesStandInTheirColumnAndAwayPlayersAreUnsubscribed)
{
    ColumnTest::Column* column = Load({0, 0});
    ASSERT_NE(column, nullptr);
    TestPlayer& watcher = AddPlayer(331);
    column->m_NearPlayers.insert(WeakPointer<Player_t>(watcher.Player));
    SharedPointer<VehicleType> type = MakeShared(new VehicleType());
    InventoryItem_t const item(4321, {}, 0, 1, SharedPointer<Item const>());
    SharedPointer<Vehicle> const none =
        Terrain::CreateVehicle(SharedPointer<Terrain>(m_Terrain), SharedPointer<VehicleType const>(), {}, 0,
                               EffectV3(10, 40, 10), EffectV3(), ColumnTest::cOpenWorld, TIME(), item, {}, {});
    EXPECT_FALSE(none);
    EXPECT_TRUE(watcher.TakeSent().empty());
    SharedPointer<Vehicle> vehicle =
        Terrain::CreateVehicle(SharedPointer<Terrain>(m_Terrain), SharedPointer<VehicleType const>(type), {}, 0,
                               EffectV3(10, 40, 10), EffectV3(0, 1, 0), ColumnTest::cOpenWorld, TIME(), item, {}, {});
    ASSERT_TRUE(vehicle);
    EXPECT_EQ(watcher.TakeTypes(), std::vector<uint32_t>{34});
    EXPECT_TRUE(vehicle->IsOnTerrain(*m_Terrain));
    EXPECT_EQ(vehicle->m_ItemID, 4321u);
    ASSERT_EQ(column->m_Vehicles.size(), 1u);
    EXPECT_EQ(column->m_Vehicles[0].GetUnsafe(), vehicle.Get());

    // Once the vehicle is gone its reference is forgotten.
    uint64_t const id = vehicle->m_ID;
    WeakPointer<Vehicle> const weak(vehicle);
    vehicle = SharedPointer<Vehicle>();
    Vehicle::RemoveFromRegistry(id);
    m_Terrain->ForgetVehicle({0, 0}, ColumnTest::cOpenWorld, weak);
    EXPECT_TRUE(column->m_Vehicles.empty());

    struct Case
    {
        char const* name;
        VECTOR2<long, long> own;
        uint64_t instance;
        uint32_t loadingScreens;
        bool stays;
    };
    for (Case const& c : {Case{"next column", {64, -64}, ColumnTest::cOpenWorld, 0, true},
                          Case{"in a loading screen", {256, 0}, ColumnTest::cOpenWorld, 1, true},
                          Case{"in an instance", {0, 0}, 7, 0, false},
                          Case{"two columns away", {128, 0}, ColumnTest::cOpenWorld, 0, false}})
    {
        column->m_NearPlayers.insert(WeakPointer<Player_t>(watcher.Player));
        watcher.Player->m_Position->m_ChunkPosition = c.own;
        watcher.Player->m_Position->m_InstanceID = c.instance;
        watcher.Player->m_LoadingScreenCount = c.loadingScreens;
        EXPECT_EQ(m_Terrain->IsNearPlayerAway({0, 0}, ColumnTest::cOpenWorld, *watcher.Player),
                  c.loadingScreens == 0 ? !c.stays : true)
            << c.name;
        m_Terrain->UnsubscribePlayer({0, 0}, ColumnTest::cOpenWorld, WeakPointer<Player_t>(watcher.Player));
        EXPECT_EQ(column->m_NearPlayers.count(WeakPointer<Player_t>(watcher.Player)), c.stays ? 1u : 0u) << c.name;
    }
    watcher.Player->m_LoadingScreenCount = 0;
}
} // namespace
