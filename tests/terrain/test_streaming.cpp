// Terrain packets, columns streamed to players, block and model edit requests, and the model flags
// a player sees: in-process on a flat terrain in a temporary world folder.
#include <cstring>
#include <thread>

#include "characters/character_fixture.h"
#include "characters/droppeditem.h"
#include "characters/vehicles.h"
#include "column_fixture.h"
#include "content/model.h"
#include "content/model_writer.h"
#include "content/species.h"
#include "content/items.h"
#include "network/networkpackets_wire.h"
#include "server/tick.h"
#include "terrain/terrain_streaming.h"
#include "terrain/terrainnetworkpackets.h"

using namespace ColumnTest;
using CharacterTest::MakePlayer;
using CharacterTest::Sent_t;
using CharacterTest::TestPlayer;

namespace
{
// A flat terrain whose kind sends one cave hint per column, as planets do.
class StreamingTerrain : public FlatTerrain
{
public:
    void SendChunkInfo(PhaseChunkContainer_t&, SharedPointer<Player_t> const& player) override
    {
        SharedPointer<NetworkPacketGenerateCave> cave =
            MakeShared(new NetworkPacketGenerateCave(NetworkPacketID(player, ~0ul), player, 1));
        cave->m_Element.Point = 0x1234;
        cave->Write();
        NetworkClass::SendPacketToClient(SharedPointer<NetworkPacket>(cave), player, ENetworkPriority_5);
    }
    using Terrain::SendChunkInfo;
    void MoveTo(VECTOR3<long, long, long> const& sector) { m_Sector = sector; }
};

// A received packet of `type` carrying `payload`, bound to `player`.
template<class P>
SharedPointer<P> Received(SharedPointer<Player_t> const& player, NP_Type type, std::vector<uint8_t> const& payload)
{
    NetworkPacketHeader header;
    header.m_Type = type;
    header.m_PayloadSize = payload.size();
    header.Serialize(true, nullptr);
    SharedPointer<P> packet = MakeShared(new P(player, header));
    if (!payload.empty())
        std::memcpy(packet->GetReceivePacketBuffer(payload.size()), payload.data(), payload.size());
    packet->m_Self = SharedPointer<NetworkPacket>(packet);
    return packet;
}

std::vector<uint8_t> Address(Terrain const& t)
{
    std::vector<uint8_t> b;
    U64(b, uint64_t(t.GetSector().x));
    U64(b, uint64_t(t.GetSector().y));
    U64(b, uint64_t(t.GetSector().z));
    U64(b, t.GetObjectID());
    return b;
}

std::vector<uint8_t> ColumnRequest(Terrain const& t, long x, long z)
{
    std::vector<uint8_t> b;
    U64(b, uint64_t(x));
    U64(b, uint64_t(z));
    std::vector<uint8_t> const a = Address(t);
    b.insert(b.end(), a.begin(), a.end());
    return b;
}

std::vector<uint8_t> EditRequest(Terrain const& t, uint8_t slot, uint64_t options,
                                 std::vector<VECTOR3<long, long, long>> const& blocks)
{
    std::vector<uint8_t> b = Address(t);
    U8(b, slot);
    U64(b, options);
    for (auto const& p : blocks)
    {
        U64(b, uint64_t(p.x));
        U32(b, 0xFFFFFFFFu);
        U32(b, uint32_t(p.y));
        U64(b, uint64_t(p.z));
    }
    return b;
}

std::vector<uint32_t> Types(std::vector<Sent_t> const& sent)
{
    std::vector<uint32_t> types;
    for (Sent_t const& s : sent)
        types.push_back(s.Type);
    return types;
}

Sent_t const* Find(std::vector<Sent_t> const& sent, uint32_t type)
{
    for (Sent_t const& s : sent)
        if (s.Type == type)
            return &s;
    return nullptr;
}

uint64_t Big64(std::vector<uint8_t> const& b, std::size_t at)
{
    return CharacterTest::LoadBig64(b, at);
}

// Waits (bounded at three minutes) until `done` holds, letting the job workers run.
template<class F>
bool WaitFor(F done)
{
    for (int i = 0; i < 36000 && !done(); ++i)
        usleep(5000);
    return done();
}

class Streaming : public World
{
protected:
    void SetUp() override
    {
        World::SetUp();
        // Removal events go to a real tick manager (they would fire long after the test).
        if (System::TickManagers[System::TickEvent::Slow].load() == nullptr)
        {
            m_Ticks = new TickManager(100, 0, nullptr);
            System::TickManagers[System::TickEvent::Slow] = m_Ticks;
        }
        m_Terrain = SharedPointer<FlatTerrain>();
        m_Streaming = MakeShared(new StreamingTerrain());
        m_Streaming->SetSelf(m_Streaming);
        m_Rock = MakeShared(new ItemBlockSolid());
        m_Rock->m_ID = 9001;
        m_Rock->m_BlockType = ItemBlock::BLOCK_SOLID;
        m_Rock->m_BlockID = 1;
        ItemManager::SolidBlocks[1] = m_Rock;
        m_Water = MakeShared(new ItemBlockLiquid());
        m_Water->m_ID = 9002;
        m_Water->m_BlockType = ItemBlock::BLOCK_LIQUID;
        m_Water->m_BlockID = 2;
        ItemManager::Liquids[2] = m_Water;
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
        ItemManager::SolidBlocks[1] = nullptr;
        ItemManager::Liquids[2] = nullptr;
        m_Streaming = SharedPointer<StreamingTerrain>();
        m_Other = SharedPointer<StreamingTerrain>();
        if (m_Ticks != nullptr)
            delete System::TickManagers[System::TickEvent::Slow].exchange(nullptr);
        World::TearDown();
    }
    // A player in the world on the streaming terrain at (x, y, z) world units.
    TestPlayer& AddPlayer(unsigned long id, VECTOR3<double, double, double> const& at = {10, 40, 10}, int32_t mode = 0)
    {
        m_Players.push_back(MakePlayer(id));
        TestPlayer& p = m_Players.back();
        p.Player->m_Position->m_Terrain = SharedPointer<Terrain>(m_Streaming);
        p.Player->m_Position->m_Position = at;
        p.Player->m_GameMode = mode;
        p.Player->m_Inventory->m_Bags[7].m_SlotCount = 8;
        for (uint8_t bag = 0; bag < 6; ++bag)
            p.Player->m_Inventory->m_Bags[bag].m_SlotCount = 8;
        return p;
    }
    void Request(TestPlayer& p, long x, long z, NP_Type type = 8)
    {
        Received<NetworkPacketGetChunk>(p.Player, type, ColumnRequest(*m_Streaming, x, z))->DoJob();
    }
    void Edit(TestPlayer& p, uint8_t slot, uint64_t options, std::vector<VECTOR3<long, long, long>> const& blocks)
    {
        Received<NetworkPacketUpdateBlockReceive>(p.Player, 19, EditRequest(*m_Streaming, slot, options, blocks))
            ->DoJob();
    }
    uint32_t Block(long x, long y, long z)
    {
        auto v = m_Streaming->GetBlockValue({x, y, z}, cOpenWorld);
        return v ? v->m_Value : 0xDEADBEEF;
    }
    Column* Complete(long x, long z)
    {
        return m_Streaming->GetChunkContainer({x, z}, true, true, nullptr, Lock::None, cOpenWorld);
    }
    InventoryItem_t& Slot(TestPlayer& p, uint8_t bag, uint16_t slot) { return *p.Player->GetItemPointer(bag, slot); }

    SharedPointer<StreamingTerrain> m_Streaming;
    SharedPointer<StreamingTerrain> m_Other;
    TickManager* m_Ticks = nullptr;
    SharedPointer<ItemBlockSolid> m_Rock;
    SharedPointer<ItemBlockLiquid> m_Water;
    std::deque<TestPlayer> m_Players;
};
} // namespace

// ---- Layouts and sizes -----------------------------------------------------------------------------

TEST_F(Streaming, PacketLayoutsAndSizes)
{
    TestPlayer& p = AddPlayer(7101);
    SharedPointer<Player_t> const& player = p.Player;
    NetworkPacketEditedBlocks::EditLists_t noEdits{};
    NetworkPacketEditedBlocks::ModelCellMaps_t noCells{};
    Terrain::PlacedModels_t models;
    auto edited = [&](Terrain::PlacedModels_t const& m) {
        return NetworkPacketEditedBlocks(player, {64, -128}, {1, -2, 3}, 7, noEdits, noCells, m, nullptr)
            .GetSerializedSize();
    };
    SharedPointer<ItemModel> itemModel = MakeShared(new ItemModel());
    Terrain::ModelDesc_t plain;
    plain.m_ItemModel = itemModel;
    Terrain::ModelDesc_t withData = plain;
    withData.m_AdditionalDataBytes = {1, 2, 3, 4, 5};
    Terrain::ModelDesc_t asGenerated = plain;
    asGenerated.m_Source = Terrain::ModelDesc_t::SOURCE_GENERATION;

    auto object = [&](std::vector<TerrainObjectGenerateInfo> const& objects) {
        return NetworkPacketGenerateObject(player, {1, -2, 3}, 7, {0, 0, 0}, objects, *m_Streaming).GetSerializedSize();
    };
    TerrainObjectGenerateInfo bare;
    bare.m_Flags = NetworkPacketGenerateObject::FLAG_EXTRA; // cleared on the wire: no extra bytes
    TerrainObjectGenerateInfo extra;
    extra.m_Extra = {9, 9, 9};

    NetworkPacketUpdateBlockSend send(NetworkPacketID(player, ~0ul), player, 19, 2);
    NetworkPacketGenerateCave cave(NetworkPacketID(player, ~0ul), player, 3);
    SharedPointer<NetworkPacketUpdateBlockReceive> receive =
        Received<NetworkPacketUpdateBlockReceive>(player, 19, std::vector<uint8_t>(41 + 24 * 3 + 23, 0));
    SharedPointer<NetworkPacketUpdateBlockReceive> none =
        Received<NetworkPacketUpdateBlockReceive>(player, 19, std::vector<uint8_t>(41, 0));

    struct Row
    {
        char const* what;
        uint64_t size;
        uint64_t expected;
    };
    Row const rows[] = {
        {"GetChunk", NetworkPacketGetChunk(NetworkPacketID(player, ~0ul), player, 8).GetSerializedSize(), 48},
        {"EditedBlocks, empty column", edited(models), 312},
        {"EditedBlocks, description without data (no length field)", edited({{TerrainModelPosition_t{}, plain}}),
         312 + 48},
        {"EditedBlocks, description with 5 data bytes", edited({{TerrainModelPosition_t{}, withData}}), 312 + 48 + 13},
        {"EditedBlocks, description still as generated is left out", edited({{TerrainModelPosition_t{}, asGenerated}}),
         312},
        {"UpdateBlockReceive static", receive->GetSerializedSizeStatic(), 41},
        {"UpdateBlockReceive element", receive->GetSerializedSizePerElement(), 24},
        {"UpdateBlockReceive elements of 41 + 3 x 24 + 23", receive->GetNumElementsReceived(), 3},
        {"UpdateBlockReceive elements of 41", none->GetNumElementsReceived(), 0},
        {"UpdateBlockSend 32 + 28n", send.GetSerializedSize(), 32 + 2 * 28},
        {"GenerateObject empty", object({}), 56},
        {"GenerateObject record", object({bare}), 56 + 32},
        {"GenerateObject record with extra bytes", object({extra}), 56 + 32 + 8 + 3},
        {"GenerateCave 57 + 7n", cave.GetSerializedSize(), 57 + 3 * 7},
        {"ChunkLoadingProgress", NetworkPacketChunkLoadingProgress(NetworkPacketID(player, ~0ul), player).GetSerializedSize(),
         4},
    };
    for (Row const& row : rows)
        EXPECT_EQ(row.size, row.expected) << row.what;

    // Bit 25 of a record's flags says whether extra bytes follow.
    NetworkPacketGenerateObject both(player, {1, -2, 3}, 7, {0, 0, 0}, {bare, extra}, *m_Streaming);
    EXPECT_EQ(CharacterTest::LoadBig32(both.m_Body, 56 + 28) & NetworkPacketGenerateObject::FLAG_EXTRA, 0u);
    EXPECT_NE(CharacterTest::LoadBig32(both.m_Body, 56 + 32 + 28) & NetworkPacketGenerateObject::FLAG_EXTRA, 0u);
}

// ---- Streaming -------------------------------------------------------------------------------------

TEST_F(Streaming, ColumnArrivesWithHintsAndEndMarkerAndAddsDefaultPhasesOnce)
{
    m_Streaming->m_Phases = {Terrain::TerrainPhases_t{{{5, 6}, {7}}}};
    TestPlayer& p = AddPlayer(7201);
    Request(p, 0, 0);
    std::vector<Sent_t> sent = p.TakeSent();
    EXPECT_EQ(Types(sent), (std::vector<uint32_t>{28, 7, 8}));
    for (Sent_t const& s : sent)
        EXPECT_EQ(s.Priority, 5u);
    EXPECT_EQ(sent[0].Payload.size(), 312u);
    EXPECT_EQ(sent[2].Payload, ColumnRequest(*m_Streaming, 0, 0));
    EXPECT_EQ(p.Player->GetCurrentPhases(), (std::set<uint64_t>{5, 7}));

    // The second request sends the column again but adds no default phases.
    p.Player->m_QuestData->m_CurrentPhases.clear();
    Request(p, 0, 0);
    EXPECT_EQ(p.TakeTypes(), (std::vector<uint32_t>{28, 7, 8}));
    EXPECT_TRUE(p.Player->GetCurrentPhases().empty());

    // A position that is no column, one beyond 2^60, one outside the view radius, and one on a
    // terrain of a far sector produce nothing and load nothing.
    std::size_t const loaded = m_Streaming->GetNumChunkContainers();
    Request(p, 32, 0);
    Request(p, (long(1) << 60) + 64, 0);
    Request(p, 64 * (Terrain::ColumnViewRadius.load() + 2), 0);
    std::vector<uint8_t> far = ColumnRequest(*m_Streaming, 0, 0);
    far[16 + 7] = 100; // sector x 100
    Received<NetworkPacketGetChunk>(p.Player, 8, far)->DoJob();
    EXPECT_TRUE(p.TakeSent().empty());
    EXPECT_EQ(m_Streaming->GetNumChunkContainers(), loaded);
}

TEST_F(Streaming, EditsReachViewersAndTheNewestRemovalUnloadsAfterSaving)
{
    TestPlayer& viewer = AddPlayer(7301);
    TestPlayer& editor = AddPlayer(7302);
    viewer.Player->m_Inventory->m_Bags[7].m_Slots[0] = InventoryItem_t(9001, {}, 0, 5, m_Rock);
    editor.Player->m_Inventory->m_Bags[7].m_Slots[0] = InventoryItem_t(9001, {}, 0, 5, m_Rock);
    Request(viewer, 0, 0);
    viewer.TakeSent();
    Complete(0, 0);

    Edit(editor, 0, 0, {{20, 64, 20}});
    EXPECT_EQ(Block(20, 64, 20), Terrain::SOLID | 1);
    std::vector<Sent_t> sent = viewer.TakeSent();
    ASSERT_EQ(Types(sent), (std::vector<uint32_t>{19}));
    EXPECT_EQ(sent[0].Payload.size(), 32u + 28u);
    EXPECT_EQ(CharacterTest::LoadBig32(sent[0].Payload, 56), Terrain::SOLID | 1);

    // A request now carries the edit box.
    Request(viewer, 0, 0);
    sent = viewer.TakeSent();
    ASSERT_NE(Find(sent, 28), nullptr);
    EXPECT_EQ(Find(sent, 28)->Payload.size(), 322u);

    // Release: the column waits for its removal event; only the newest one unloads it.
    Request(viewer, 0, 0, 53);
    Column* column = Complete(0, 0);
    SharedPointer<TickEventRemoveChunk> first = column->m_PendingRemoval.GetShared();
    ASSERT_TRUE(first);
    {
        LOCK init(m_Streaming->GetChunkInitMutex({0, 0}));
        m_Streaming->ScheduleChunkRemoval(*column);
    }
    SharedPointer<TickEventRemoveChunk> second = column->m_PendingRemoval.GetShared();
    std::size_t const loaded = m_Streaming->GetNumChunkContainers();
    first->DoTickAction();
    EXPECT_EQ(m_Streaming->GetNumChunkContainers(), loaded);
    EXPECT_FALSE(std::filesystem::exists(TerrainFolder() + "x_0_z_0.chunk"));
    second->DoTickAction();
    EXPECT_EQ(m_Streaming->GetNumChunkContainers(), loaded - 1);
    EXPECT_TRUE(std::filesystem::exists(TerrainFolder() + "x_0_z_0.chunk"));

    // Loaded again from its file, the column still holds the edit.
    Complete(0, 0);
    EXPECT_EQ(Block(20, 64, 20), Terrain::SOLID | 1);
}

TEST_F(Streaming, MovingKeepsTheNeighbourhoodAndSendsThePositionsOfItsObjects)
{
    TestPlayer& mover = AddPlayer(7401);
    TestPlayer& keeper = AddPlayer(7402);
    // The columns of both neighbourhoods are complete, so the subscriptions happen at once.
    for (long x = -64; x <= 128; x += 64)
        for (long z = -64; z <= 64; z += 64)
            Complete(x, z);
    Column* column = Complete(0, 0);
    SharedPointer<NPC_t> npc = MakeShared(new NPC_t(88001));
    npc->m_Phases = {Terrain::DEFAULT_PHASE};
    // A flying species shows its NPCs with 0x0C02; an unknown species with 0x0C03.
    SharedPointer<NpcSpecies> bird = MakeShared(new NpcSpecies());
    bird->m_MovementAndSpawn = NpcSpecies::MOVEMENT_FLYING | NpcSpecies::SPAWN_AIR;
    Species::IdMap[88100] = bird;
    SharedPointer<NPC_t> flyer = MakeShared(new NPC_t(88005));
    flyer->m_Phases = {Terrain::DEFAULT_PHASE};
    flyer->m_SpeciesID = 88100;
    SharedPointer<Vehicle> ground = MakeShared(new Vehicle(88002, SharedPointer<VehicleType const>()));
    // Only a vehicle whose type flies is ever in flight.
    SharedPointer<VehicleType> wings = MakeShared(new VehicleType());
    wings->m_CanFly = true;
    SharedPointer<Vehicle> flying = MakeShared(new Vehicle(88003, SharedPointer<VehicleType const>(wings)));
    flying->m_OnGround = false;
    SharedPointer<DroppedItem_t> item =
        MakeShared(new DroppedItem_t(88004, SharedPointer<Terrain>(m_Streaming), column));
    {
        LOCK lock(m_Streaming->GetChunkCharacterMutex({0, 0}));
        column->m_NPCs.emplace(npc.Get(), npc);
        column->m_NPCs.emplace(flyer.Get(), flyer);
        column->m_Vehicles = {ground, flying};
        column->m_DroppedItems.emplace(item.Get(), item);
        column->m_NearPlayers.insert(WeakPointer<Player_t>(keeper.Player));
    }
    std::set<uint64_t> const phases{Terrain::DEFAULT_PHASE};
    std::vector<SharedPointer<TerrainEffect>> effects;
    SharedPointer<NetworkPacketCharacterPositionEx> position =
        MakeShared(new NetworkPacketCharacterPositionEx(NetworkPacketID(mover.Player, ~0ul), mover.Player, 0));
    Terrain::MovePlayer(SharedPointer<Terrain>(m_Streaming), {-1, -1}, cOpenWorld, {0, 0}, cOpenWorld, mover.Player,
                        position, true, {10, 40, 10}, {0.5, 1, 0.5}, phases, phases, effects);

    auto near = [&](long x, long z) {
        std::unique_ptr<Lockable> lock;
        Column* c = m_Streaming->GetChunkContainer({x, z}, false, true, &lock, Lock::CharactersShared, cOpenWorld);
        return c != nullptr && c->m_NearPlayers.count(WeakPointer<Player_t>(mover.Player)) != 0;
    };
    auto neighbourhood = [&](long cx) {
        int n = 0;
        for (long x = cx - 64; x <= cx + 64; x += 64)
            for (long z = -64; z <= 64; z += 64)
                n += near(x, z);
        return n;
    };
    EXPECT_EQ(neighbourhood(0), 9);

    std::vector<Sent_t> sent = mover.TakeSent();
    Sent_t const* positions = nullptr;
    for (Sent_t const& s : sent)
        if (s.Type == 34 && s.Payload.size() > 40 && Big64(s.Payload, 32) == cOpenWorld && positions == nullptr &&
            s.Payload.size() > 41)
            positions = &s;
    ASSERT_NE(positions, nullptr);
    std::set<uint16_t> words;
    std::set<uint64_t> ids;
    uint64_t const elementSize = NetworkPacketCharacterPositionEx(NetworkPacketID(mover.Player, ~0ul), mover.Player, 0)
                                     .GetSerializedSizePerElement();
    uint64_t const staticSize = positions->Payload.size() - 5 * elementSize;
    ASSERT_EQ((positions->Payload.size() - staticSize) / elementSize, 5u);
    for (int i = 0; i < 5; ++i)
    {
        std::size_t const at = staticSize + std::size_t(i) * elementSize;
        ids.insert(Big64(positions->Payload, at));
        words.insert(uint16_t(positions->Payload[at + 56] << 8 | positions->Payload[at + 57]));
    }
    EXPECT_EQ(ids, (std::set<uint64_t>{88001, 88002, 88003, 88004, 88005}));
    EXPECT_EQ(words, (std::set<uint16_t>{0x0C02, 0x0C03, 0x0C04, 0x0C05, 0x0C07}));
    Species::IdMap.erase(88100);
    // The keeper near the column got the mover's position.
    EXPECT_EQ(keeper.TakeTypes(), (std::vector<uint32_t>{34}));

    // One column east: the three western columns drop the player, three eastern ones take it.
    Terrain::MovePlayer(SharedPointer<Terrain>(m_Streaming), {0, 0}, cOpenWorld, {64, 0}, cOpenWorld, mover.Player,
                        SharedPointer<NetworkPacketCharacterPositionEx>(), false, {40, 40, 10}, {0.5, 1, 0.5}, phases,
                        phases, effects);
    EXPECT_EQ(neighbourhood(64), 9);
    EXPECT_FALSE(near(-64, 0));
    {
        LOCK lock(m_Streaming->GetChunkCharacterMutex({0, 0}));
        column->m_NPCs.clear();
        column->m_DroppedItems.clear();
        column->m_Vehicles.clear();
    }
}

TEST_F(Streaming, MovingOntoColumnsNotLoadedCompletesThemInJobs)
{
    TestPlayer& mover = AddPlayer(7403);
    std::set<uint64_t> const phases{Terrain::DEFAULT_PHASE};
    std::vector<SharedPointer<TerrainEffect>> effects;
    Terrain::MovePlayer(SharedPointer<Terrain>(m_Streaming), {-1, -1}, cOpenWorld, {0, 0}, cOpenWorld, mover.Player,
                        SharedPointer<NetworkPacketCharacterPositionEx>(), true, {10, 40, 10}, {0.5, 1, 0.5}, phases,
                        phases, effects);
    auto near = [&](long x, long z) {
        std::unique_ptr<Lockable> lock;
        Column* c = m_Streaming->GetChunkContainer({x, z}, false, true, &lock, Lock::CharactersShared, cOpenWorld);
        return c != nullptr && c->m_NearPlayers.count(WeakPointer<Player_t>(mover.Player)) != 0;
    };
    int n = 0;
    for (int wait = 0; wait < 1200 && n != 9; ++wait)
    {
        Sleep(100);
        n = 0;
        for (long x = -64; x <= 64; x += 64)
            for (long z = -64; z <= 64; z += 64)
                n += near(x, z);
    }
    EXPECT_EQ(n, 9);
}

// ---- Edit requests by game mode --------------------------------------------------------------------

TEST_F(Streaming, EditFlowsByGameMode)
{
    Complete(0, 0);
    Complete(64, 0);
    m_Other = MakeShared(new StreamingTerrain());
    m_Other->SetSelf(m_Other);
    uint64_t const height4 = uint64_t(3) << 20; // place height 4
    using Blocks = std::vector<VECTOR3<long, long, long>>;
    // Ground is solid up to block 63; blocks 64 and above are air.
    struct Case
    {
        char const* what;
        int32_t mode;
        std::function<void(Player_t&)> prepare;
        uint8_t slot;
        uint64_t options;
        Blocks blocks;
        SharedPointer<Item const> item; // in bag 7 slot 0
        uint16_t count;
        uint16_t slotAfter;                                  // count left in bag 7 slot 0
        std::vector<std::pair<VECTOR3<long, long, long>, uint32_t>> blocksAfter;
        uint64_t rocksHeld;                                  // rock items in all bags
    };
    auto rock = [&] { return SharedPointer<Item const>(m_Rock); };
    auto water = [&] { return SharedPointer<Item const>(m_Water); };
    uint32_t const R = Terrain::SOLID | 1;
    uint32_t const W4 = Terrain::LIQUID | 0x1400 | 2 | (3u << 5); // liquid items place kind bits 10 and 12
    std::vector<Case> const cases = {
        {"3 of 5 reserved, one refused on ground, 1 given back", 0, nullptr, 0, 0, {{1, 64, 1}, {2, 64, 1}, {3, 63, 1}},
         rock(), 5, 3, {{{1, 64, 1}, R}, {{2, 64, 1}, R}}, 3},
        {"liquid height 4 x 3 elements from 20", 0, nullptr, 0, height4, {{1, 64, 2}, {2, 64, 2}, {3, 64, 2}}, water(),
         20, 8, {{{1, 64, 2}, W4}, {{3, 64, 2}, W4}}, 0},
        {"liquid height 4 x 3 elements from 10: the last gets 2", 0, nullptr, 0, height4,
         {{1, 64, 3}, {2, 64, 3}, {3, 64, 3}}, water(), 10, 0,
         {{{1, 64, 3}, W4}, {{3, 64, 3}, Terrain::LIQUID | 0x1400 | 2 | (1u << 5)}}, 0},
        {"creative placement costs nothing", 2, nullptr, 0, 0, {{1, 64, 4}, {2, 64, 4}}, rock(), 1, 1,
         {{{1, 64, 4}, R}, {{2, 64, 4}, R}}, 1},
        {"adventure removal gives the rock", 0, nullptr, 255, 0, {{1, 63, 5}}, nullptr, 0, 1, {{{1, 63, 5}, 0}}, 1},
        {"creative removal gives one rock only when none is held", 2, nullptr, 255, 0, {{1, 63, 6}, {2, 63, 6}}, nullptr,
         0, 1, {{{1, 63, 6}, 0}, {{2, 63, 6}, 0}}, 1},
        {"in an instance", 0, [](Player_t& p) { p.m_Position->m_InstanceID = 5; }, 0, 0, {{1, 64, 7}}, rock(), 5, 5,
         {{{1, 64, 7}, 0}}, 5},
        {"in a vehicle", 0, [](Player_t& p) { p.m_Position->m_VehicleID = 5; }, 0, 0, {{1, 64, 8}}, rock(), 5, 5,
         {{{1, 64, 8}, 0}}, 5},
        {"dead", 0, [](Player_t& p) { p.m_Stats->m_Health = 0; }, 0, 0, {{1, 64, 9}}, rock(), 5, 5, {{{1, 64, 9}, 0}}, 5},
        {"spectator", 4, nullptr, 255, 0, {{1, 63, 10}}, nullptr, 0, 0, {{{1, 63, 10}, R}}, 0},
        {"on another terrain", 0,
         [this](Player_t& p) {
             m_Other->MoveTo({9, 9, 9});
             p.m_Position->m_Terrain = SharedPointer<Terrain>(m_Other);
         },
         0, 0, {{1, 64, 11}}, rock(), 5, 5, {{{1, 64, 11}, 0}}, 5},
        {"beyond reach", 0, nullptr, 0, 0, {{1, 64, 12}, {1 + 2 * 64, 64, 12}}, rock(), 5, 4,
         {{{1, 64, 12}, R}, {{1 + 2 * 64, 64, 12}, 0}}, 4},
    };
    unsigned long id = 7500;
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.what);
        TestPlayer& p = AddPlayer(++id, {10, 40, 10}, c.mode);
        if (c.item)
            Slot(p, 7, 0) = InventoryItem_t(c.item->GetID(), {}, 0, c.count, c.item);
        if (c.prepare)
            c.prepare(*p.Player);
        Edit(p, c.slot, c.options, c.blocks);
        EXPECT_EQ(Slot(p, 7, 0).GetCount(), c.slotAfter);
        for (auto const& [block, value] : c.blocksAfter)
            EXPECT_EQ(Block(block.x, block.y, block.z), value) << block.x << "," << block.y << "," << block.z;
        EXPECT_EQ(p.Player->GetNumItems([](InventoryItem_t const& i) { return i.GetID() == 9001; }), c.rocksHeld);
    }

    // Creative: removing again after dropping the rock gives one again.
    TestPlayer& creative = AddPlayer(7600, {10, 40, 10}, 2);
    Edit(creative, 255, 0, {{5, 63, 13}});
    Edit(creative, 255, 0, {{6, 63, 13}});
    EXPECT_EQ(creative.Player->GetNumItems([](InventoryItem_t const& i) { return i.GetID() == 9001; }), 1u);
    Player_t::ChangedSlots_t changed;
    for (uint8_t bag : {7, 0})
        for (uint16_t s = 0; s < 8; ++s)
            creative.Player->RemoveItem(bag, s, 0xFFFF, changed, nullptr);
    Edit(creative, 255, 0, {{7, 63, 13}});
    EXPECT_EQ(creative.Player->GetNumItems([](InventoryItem_t const& i) { return i.GetID() == 9001; }), 1u);

    // More elements than any client sends: refused whole, nothing reserved.
    TestPlayer& flood = AddPlayer(7601);
    Slot(flood, 7, 0) = InventoryItem_t(9001, {}, 0, 5, m_Rock);
    Blocks many(Terrain::MaxEditElements.load() + 1, VECTOR3<long, long, long>(1, 64, 14));
    Edit(flood, 0, 0, many);
    EXPECT_EQ(Slot(flood, 7, 0).GetCount(), 5u);
    EXPECT_EQ(Block(1, 64, 14), 0u);
}

// ---- Models and plants placed by edits ----------------------------------------------------------

TEST_F(Streaming, ModelsAndPlantsArePlacedByEditsAndTakenBack)
{
    // A crate two blocks wide, two high and one deep, read from a model file as the server does.
    std::filesystem::path const previous = std::filesystem::current_path();
    std::filesystem::create_directories(m_Folder + "models");
    modeltest::Model crateFile;
    crateFile.m_Size = {0.5, 0.5, 0.25};
    modeltest::Mesh mesh;
    mesh.m_Name = "crate";
    crateFile.m_Meshes = {mesh};
    ColumnTest::WriteBytes(m_Folder + "models/streaming-crate.vmod", modeltest::Write(crateFile));
    std::filesystem::current_path(m_Folder);

    SharedPointer<ItemModel> crate = MakeShared(new ItemModel());
    crate->m_ID = 9200;
    crate->m_FileName = "models/streaming-crate.vmod";
    SharedPointer<ItemPlant> reed = MakeShared(new ItemPlant());
    reed->m_ID = 9300;
    reed->m_PlantID = 7;
    reed->m_HeightDistribution = {{1.0, 3}};
    ItemManager::Items[9200] = crate;
    ItemManager::Items[9300] = reed;
    ItemManager::Plants[7] = reed;

    Complete(0, 0);
    TestPlayer& viewer = AddPlayer(7801);
    Request(viewer, 0, 0);
    viewer.TakeSent();
    TestPlayer& builder = AddPlayer(7802);
    Slot(builder, 7, 0) = InventoryItem_t(9200, {}, 0, 3, crate);
    Slot(builder, 7, 1) = InventoryItem_t(9300, {}, 0, 2, reed);
    auto held = [&](unsigned long id) {
        return builder.Player->GetNumItems([id](InventoryItem_t const& i) { return i.GetID() == id; });
    };
    auto models = [&] {
        std::unique_ptr<Lockable> lock;
        Column* c = Complete(0, 0);
        LOCK blocks(m_Streaming->GetChunkBlockMutex({0, 0}));
        return std::make_pair(c->m_Models, c->m_PhaseContainers.begin()->second.m_Models);
    };
    uint64_t const forged = (uint64_t(1) << 34) | (uint64_t(1) << 17) | (uint64_t(1) << 19);
    uint32_t const M = Terrain::MODEL_BIT;

    // Rotation 2 is kept; the teleporter, storage and quest bits a client sends are not.
    Edit(builder, 0, 2 | forged, {{4, 64, 4}});
    auto [saved, shown] = models();
    ASSERT_EQ(saved.size(), 1u);
    ASSERT_EQ(shown.size(), 1u);
    Terrain::ModelDesc_t const& placed = saved.begin()->second;
    EXPECT_EQ(saved.begin()->first.x, 4);
    EXPECT_EQ(placed.m_Flags & 3, 2u);
    EXPECT_EQ(placed.m_Flags & forged, 0u);
    EXPECT_EQ(placed.m_Source, Terrain::ModelDesc_t::SOURCE_EDIT);
    for (auto const& [x, y] : std::vector<std::pair<long, long>>{{4, 64}, {5, 64}, {4, 65}, {5, 65}})
        EXPECT_EQ(Block(x, y, 4), M) << x << "," << y;
    EXPECT_EQ(Block(4, 64, 5), 0u);
    EXPECT_EQ(held(9200), 2u);
    std::vector<Sent_t> sent = viewer.TakeSent();
    ASSERT_EQ(Types(sent), (std::vector<uint32_t>{31}));
    EXPECT_EQ(Big64(sent[0].Payload, 56), 9200u);
    EXPECT_EQ(sent[0].Payload[72], 1u);

    // Occupied cells, a footprint leaving the column and a block on a model cell are refused.
    Edit(builder, 0, 0, {{5, 65, 4}, {127, 64, 20}});
    Slot(builder, 7, 2) = InventoryItem_t(9001, {}, 0, 1, m_Rock);
    Edit(builder, 2, 0, {{5, 65, 4}});
    EXPECT_EQ(models().first.size(), 1u);
    EXPECT_EQ(held(9200), 2u);
    EXPECT_EQ(held(9001), 1u);

    // The placed crate is saved with its column and comes back with its cells.
    Request(viewer, 0, 0, 53);
    SharedPointer<TickEventRemoveChunk> const removal = Complete(0, 0)->m_PendingRemoval.GetShared();
    ASSERT_TRUE(removal);
    removal->DoTickAction();
    ASSERT_EQ(m_Streaming->GetNumChunkContainers(), 0u);
    ASSERT_EQ(models().first.size(), 1u);
    EXPECT_EQ(models().second.size(), 1u);
    EXPECT_EQ(models().first.begin()->second.m_ItemModel.Get(), crate.Get());
    EXPECT_EQ(Block(5, 65, 4), M);
    Request(viewer, 0, 0);
    viewer.TakeSent();

    // A plant of height 3: three compact cells carrying the plant number and the height.
    Edit(builder, 1, 0, {{8, 64, 8}});
    EXPECT_EQ(held(9300), 1u);
    for (long y = 64; y < 67; ++y)
        EXPECT_EQ(Block(8, y, 8), M) << y;
    EXPECT_EQ(Block(8, 67, 8), 0u);
    sent = viewer.TakeSent();
    ASSERT_EQ(Types(sent), (std::vector<uint32_t>{31}));
    EXPECT_EQ(Big64(sent[0].Payload, 56), 9300u);
    uint64_t const plantFlags = Big64(sent[0].Payload, 64);
    EXPECT_EQ(plantFlags & 0x10FF0, 0x10070u);
    EXPECT_EQ(plantFlags >> 24 & 0xFF, 2u);

    // Taking both back returns their items and frees their cells for blocks.
    Edit(builder, 255, 0, {{4, 64, 4}, {8, 64, 8}});
    EXPECT_TRUE(models().first.empty());
    EXPECT_TRUE(models().second.empty());
    EXPECT_EQ(held(9200), 3u);
    EXPECT_EQ(held(9300), 2u);
    for (long y = 64; y < 67; ++y)
        EXPECT_EQ(Block(8, y, 8), 0u) << y;
    EXPECT_EQ(Types(viewer.TakeSent()), (std::vector<uint32_t>{31, 31}));
    Edit(builder, 2, 0, {{5, 65, 4}});
    EXPECT_EQ(Block(5, 65, 4), Terrain::SOLID | 1);

    // What is dropped at a block can be found by its identifier (for pickup).
    uint64_t const next = DroppedItem_t::IdCounter.load();
    EXPECT_TRUE(m_Streaming->DropItem(InventoryItem_t(9001, {}, 0, 2, m_Rock), {9, 64, 9}, {Terrain::DEFAULT_PHASE},
                                      cOpenWorld));
    SharedPointer<DroppedItem_t> const dropped = DroppedItem_t::GetDroppedItem(next);
    ASSERT_TRUE(dropped);
    EXPECT_EQ(dropped->m_Items.at(0).m_Count, 2u);
    {
        // The item holds its terrain: the column lets it go so that the terrain can go.
        LOCK lock(m_Streaming->GetChunkCharacterMutex({0, 0}));
        Complete(0, 0)->m_DroppedItems.clear();
    }

    std::filesystem::current_path(previous);
    ItemManager::Items.erase(9200);
    ItemManager::Items.erase(9300);
    ItemManager::Plants[7] = nullptr;
}

// ---- Model data and the flags a player sees --------------------------------------------------------

namespace
{
TerrainModelPosition_t ModelAt(long x, int y, long z)
{
    TerrainModelPosition_t p;
    p.x = x;
    p.y = y;
    p.z = z;
    p.layer = 0;
    return p;
}

std::vector<uint8_t> Record(uint8_t type, std::vector<uint8_t> const& payload)
{
    std::vector<uint8_t> b;
    U8(b, type);
    U64(b, payload.size());
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}
} // namespace

TEST_F(Streaming, ModelDataFromClientsIsTextOnlyAndFlagsArePerPlayer)
{
    Column* column = Complete(0, 0);
    SharedPointer<ItemModel> sign = MakeShared(new ItemModel());
    sign->m_ID = 9100;
    auto loot = MakeShared(new AdditionalModelDataLoot_t());
    loot->m_PersonalLoot[7701].push_back(InventoryItem_t(9001, {}, 0, 1, m_Rock));
    loot->m_GroupMembership[7701] = 1; // tagged: only a player with a loot group has loot here
    Terrain::ModelDesc_t desc;
    desc.m_ItemModel = sign;
    desc.m_AdditionalData.push_back(SharedPointer<AdditionalModelData_t>(loot));
    desc.SerializeAdditionalData();
    desc.UpdateAdditionalDataFlag();
    Terrain::ModelDesc_t teleporter;
    teleporter.m_ItemModel = sign;
    teleporter.m_Flags = (uint64_t(1) << 34) | (uint64_t(1) << 19);
    {
        LOCK lock(m_Streaming->GetChunkBlockMutex({0, 0}));
        for (auto& [id, part] : column->m_PhaseContainers)
        {
            part.m_Models.emplace(ModelAt(4, 64, 4), desc);
            part.m_Models.emplace(ModelAt(8, 64, 8), teleporter);
        }
    }
    TestPlayer& a = AddPlayer(7701);
    TestPlayer& b = AddPlayer(7702);
    a.Player->m_KnownTeleporters.insert(
        std::make_tuple(m_Streaming->GetSector(), m_Streaming->GetObjectID(), VECTOR3<long, long, long>(8, 64, 8)));

    // Column packets: description records follow the 312 - 4 - 4 bytes of chunks; flags at +32.
    auto flagsSeen = [&](TestPlayer& p) {
        Request(p, 0, 0);
        std::vector<Sent_t> sent = p.TakeSent();
        std::vector<uint8_t> const& body = Find(sent, 28)->Payload;
        std::map<long, uint64_t> flags;
        std::size_t at = 48 + 32 * 8;
        uint32_t const count = CharacterTest::LoadBig32(body, at);
        at += 4;
        for (uint32_t i = 0; i < count; ++i)
        {
            long const x = long(Big64(body, at));
            uint64_t const f = Big64(body, at + 32);
            flags[x] = f;
            at += 40;
            if ((f & Terrain::ModelDesc_t::FLAG_ADDITIONAL_DATA) != 0)
                at += 8 + Big64(body, at);
            at += 8; // no quest entries
        }
        return flags;
    };
    std::map<long, uint64_t> const seenA = flagsSeen(a);
    std::map<long, uint64_t> const seenB = flagsSeen(b);
    uint64_t const bit2 = 4, bit19 = uint64_t(1) << 19, bit32 = uint64_t(1) << 32;
    EXPECT_EQ(seenA.at(4) & bit32, bit32); // loot waiting for a
    EXPECT_EQ(seenB.at(4) & bit32, 0u);
    EXPECT_EQ(seenA.at(8) & bit2, bit2); // a knows the teleporter
    EXPECT_EQ(seenB.at(8) & bit2, 0u);
    EXPECT_EQ(seenA.at(8) & bit19, bit19); // a stored quest mark stays for everybody
    EXPECT_EQ(seenB.at(8) & bit19, bit19);

    auto change = [&](TestPlayer& p, std::vector<uint8_t> const& data) {
        std::vector<uint8_t> payload;
        U64(payload, 4);
        U32(payload, 0);
        U32(payload, 64);
        U64(payload, 4);
        payload.insert(payload.end(), data.begin(), data.end());
        Received<NetworkPacketUpdateModelReceive>(p.Player, 31, payload)->DoJob();
    };
    auto current = [&] {
        std::unique_ptr<Lockable> lock;
        Column* c = m_Streaming->GetChunkContainer({0, 0}, false, true, &lock, Lock::BlocksShared, cOpenWorld);
        return c->m_PhaseContainers.begin()->second.m_Models.at(ModelAt(4, 64, 4));
    };
    // A forged loot record and an oversized text are refused; a text is added beside the loot.
    change(b, Record(1, std::vector<uint8_t>(40, 0)));
    change(b, Record(0, std::vector<uint8_t>(Terrain::MaxClientModelData, 'x')));
    EXPECT_EQ(current().m_AdditionalDataBytes, desc.m_AdditionalDataBytes);
    std::vector<uint8_t> const text = Record(0, {0, 'h', 'i', 0});
    change(b, text);
    Terrain::ModelDesc_t after = current();
    ASSERT_EQ(after.m_AdditionalData.size(), 2u);
    EXPECT_EQ(after.m_AdditionalData[0]->m_Type, AdditionalModelData_t::TYPE_LOOT);
    EXPECT_EQ(after.m_AdditionalData[1]->m_Type, AdditionalModelData_t::TYPE_TEXT);
    // The viewers got the change, each with its own flags.
    std::vector<Sent_t> sentA = a.TakeSent();
    ASSERT_NE(Find(sentA, 31), nullptr);
    EXPECT_EQ(Big64(Find(sentA, 31)->Payload, 64) & bit32, bit32);
    // An empty change clears the text and keeps the loot; a spectator changes nothing.
    change(b, {});
    EXPECT_EQ(current().m_AdditionalData.size(), 1u);
    b.Player->m_GameMode = 4;
    change(b, text);
    EXPECT_EQ(current().m_AdditionalData.size(), 1u);
}

// ---- Load: players walking, requesting and editing on one terrain ----------------------------------

class LoadTest : public Streaming
{
};

TEST_F(LoadTest, WalkingPlayersRequestColumnsWhileSomeEdit)
{
    if (!std::getenv("VS_LOAD_TESTS"))
        GTEST_SKIP() << "set VS_LOAD_TESTS=1 to run the load test";
    constexpr int Players = 50, Editors = 10, Steps = 12, Threads = 5;
    uint32_t const delay = Terrain::ChunkRemovalDelayMs.exchange(200);
    std::vector<TestPlayer*> players;
    for (int i = 0; i < Players; ++i)
    {
        // Rows of players 4 columns apart, walking east.
        TestPlayer& p = AddPlayer(8000 + i, {double(10 + (i % 10) * 32), 40.0, double(10 + (i / 10) * 256)});
        Slot(p, 7, 0) = InventoryItem_t(9001, {}, 0, 0xFFFF, m_Rock);
        players.push_back(&p);
    }
    std::atomic<uint64_t> requests{0}, contents{0}, ends{0}, edits{0}, editsSeen{0};
    std::atomic<std::size_t> mostLoaded{0};
    auto walk = [&](int first) {
        for (int i = first; i < Players; i += Threads)
        {
            TestPlayer& p = *players[std::size_t(i)];
            std::set<VECTOR2<long, long>> viewed;
            for (int step = 0; step < Steps; ++step)
            {
                VECTOR3<double, double, double> at = p.Player->GetPosition();
                at.x += 32; // one column (64 blocks) per step
                p.Player->m_Position->m_Position = at;
                VECTOR2<long, long> const here = m_Streaming->GetChunkPositionByPlayerPosition({at.x, at.z});
                std::set<VECTOR2<long, long>> wanted;
                for (long dx = -64; dx <= 64; dx += 64)
                    for (long dz = -64; dz <= 64; dz += 64)
                        wanted.insert({here.x + dx, here.z + dz});
                for (auto const& c : viewed)
                    if (wanted.count(c) == 0)
                        Request(p, c.x, c.z, 53);
                for (auto const& c : wanted)
                    if (viewed.count(c) == 0)
                    {
                        Request(p, c.x, c.z);
                        ++requests;
                    }
                viewed = wanted;
                if (i < Editors)
                {
                    // Standing in the column makes it complete (as the nearby subscription does).
                    Complete(here.x, here.z);
                    long const bx = long(at.x * 2), bz = long(at.z * 2);
                    Edit(p, 0, 0, {{bx, 64 + step, bz}});
                    ++edits;
                }
                for (Sent_t const& s : p.TakeSent())
                {
                    contents += s.Type == 28;
                    ends += s.Type == 8;
                    editsSeen += s.Type == 19 && i < Editors;
                }
                std::size_t const loaded = m_Streaming->GetNumChunkContainers();
                std::size_t seen = mostLoaded.load();
                while (loaded > seen && !mostLoaded.compare_exchange_weak(seen, loaded))
                {
                }
            }
            for (auto const& c : viewed)
                Request(p, c.x, c.z, 53);
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back(walk, t);
    for (std::thread& t : threads)
        t.join();

    EXPECT_EQ(contents.load(), requests.load());
    EXPECT_EQ(ends.load(), requests.load());
    // Every editor sees its own edits (it views the column it stands in) and those of others near it.
    EXPECT_GE(editsSeen.load(), edits.load());
    // Columns stay bounded by what the players view; idle ones go once their event fires.
    EXPECT_LE(mostLoaded.load(), std::size_t(Players) * 9 + 64);
    EXPECT_TRUE(WaitFor([&] { return m_Streaming->GetNumChunkContainers() == 0; }));
    Terrain::ChunkRemovalDelayMs = delay;
}
