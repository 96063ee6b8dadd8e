// Places of used models and players at open storages.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "../characters/character_fixture.h"
#include "flat_terrain.h"
#include "server/teleportoperation.h"
#include "terrain/specialterrains.h"
#include "terrain/terrain_jobs.h"

using namespace CharacterTest;

namespace
{
TerrainModelPosition_t Chest(long x)
{
    TerrainModelPosition_t p;
    p.x = x;
    p.y = 70;
    p.z = 4;
    p.layer = 0;
    return p;
}
constexpr uint64_t cWorld = Terrain::INVALID_INSTANCE_ID;
constexpr uint64_t cNone = Terrain::NO_PLACE;
} // namespace

class InteractionTest : public CharacterTestBase
{
protected:
    void SetUp() override
    {
        CharacterTestBase::SetUp();
        m_Terrain = MakeShared(new FlatTerrain());
        m_Terrain->SetSelf(m_Terrain);
    }
    void TearDown() override
    {
        m_Terrain = SharedPointer<FlatTerrain>();
        CharacterTestBase::TearDown();
    }
    // Subscribes the player as nearby to the column it stands in, in its instance, as streaming
    // leaves it.
    void NearOwnColumn(TestPlayer& p)
    {
        VECTOR3<double, double, double> const at = p.Player->m_Position->m_Position;
        m_Terrain
            ->RegisterColumn(m_Terrain->GetChunkPositionByPlayerPosition(VECTOR2<double, double>(at.x, at.z)),
                             p.Player->m_Position->m_InstanceID)
            .m_NearPlayers.insert(WeakPointer<Player_t>(p.Player));
    }
    SharedPointer<FlatTerrain> m_Terrain;
};

TEST_F(InteractionTest, PlacesAreGivenOncePerCharacterAndFreedByStopOrDestruction)
{
    SharedPointer<CharacterBase> a = MakeShared<CharacterBase>(new NPC_t(901));
    SharedPointer<CharacterBase> b = MakeShared<CharacterBase>(new NPC_t(902));
    SharedPointer<CharacterBase> c = MakeShared<CharacterBase>(new NPC_t(903));
    SharedPointer<ItemModel const> const none;
    SharedPointer<ItemModel const> const bench = MakeShared<ItemModel const>(new ItemModel());
    FlatTerrain& t = *m_Terrain;

    EXPECT_EQ(t.StartInteractingWithModel(Chest(0), a, 0, none, false, cWorld), cNone) << "no places";
    EXPECT_EQ(t.StartInteractingWithModel(Chest(0), a, 2, none, false, cWorld), 0u);
    EXPECT_EQ(t.StartInteractingWithModel(Chest(0), b, 2, bench, false, cWorld), 1u);
    EXPECT_EQ(t.StartInteractingWithModel(Chest(0), c, 2, none, false, cWorld), cNone) << "full";
    EXPECT_EQ(t.StartInteractingWithModel(Chest(0), a, 2, none, false, cWorld), cNone) << "one place each";
    EXPECT_EQ(t.StartInteractingWithModel(Chest(0), SharedPointer<CharacterBase>(), 2, none, false, cWorld), cNone);
    // The same model in another instance is another model.
    EXPECT_EQ(t.StartInteractingWithModel(Chest(0), c, 2, none, false, 5), 0u);

    EXPECT_FALSE(t.StopInteractingWithModel(Chest(0), a, 2, false, cWorld)) << "place index out of range";
    EXPECT_FALSE(t.StopInteractingWithModel(Chest(0), b, 0, false, cWorld)) << "not the occupant";
    EXPECT_EQ(t.StopInteractingWithModel(Chest(0), b, 1, true, cWorld).Get(), bench.Get());
    EXPECT_FALSE(t.StopInteractingWithModel(Chest(0), b, 1, false, cWorld)) << "already stopped";
    EXPECT_EQ(t.StartInteractingWithModel(Chest(0), c, 2, none, false, cWorld), 1u);

    a = SharedPointer<CharacterBase>(); // destroyed without stopping: its place is free again
    EXPECT_EQ(t.StartInteractingWithModel(Chest(0), b, 2, none, false, cWorld), 0u);

    // Fewer places than before drop the places beyond: c held place 1.
    EXPECT_EQ(t.StartInteractingWithModel(Chest(0), c, 1, none, false, cWorld), cNone);
    EXPECT_FALSE(t.StopInteractingWithModel(Chest(0), c, 1, false, cWorld));

    // The notifying stop was told as a job (run here, or by a worker when workers run).
    RunQueuedJobs();
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (t.m_ModelInteractionNotices.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_EQ(t.m_ModelInteractionNotices.load(), 1u);
}

TEST_F(InteractionTest, StartsAndStopsAreToldToThePlayersNearTheModel)
{
    TestPlayer near = MakePlayer(921), far = MakePlayer(922), elsewhere = MakePlayer(923);
    near.Player->m_Position->m_Position = {1, 35, 2};
    far.Player->m_Position->m_Position = {1000, 35, 2};
    elsewhere.Player->m_Position->m_Position = {1, 35, 2};
    elsewhere.Player->m_Position->m_InstanceID = 5;
    for (TestPlayer* p : {&near, &far, &elsewhere})
    {
        Terrain::AddPlayerOnTerrain(SharedPointer<Terrain>(m_Terrain), p->Player);
        NearOwnColumn(*p);
    }
    SharedPointer<CharacterBase> npc = MakeShared<CharacterBase>(new NPC_t(931));
    FlatTerrain& t = *m_Terrain;
    auto told = [&](TestPlayer& p) {
        std::vector<Sent_t> sent = p.TakeSent();
        return sent.size() == 1 && sent[0].Type == 72 ? std::optional<std::vector<uint8_t>>(sent[0].Payload)
                                                      : std::optional<std::vector<uint8_t>>();
    };

    ASSERT_EQ(t.StartInteractingWithModel(Chest(0), npc, 2, SharedPointer<ItemModel const>(), false, cWorld), 0u);
    ASSERT_EQ(t.StartInteractingWithModel(Chest(0), near.Player, 2, SharedPointer<ItemModel const>(), false, cWorld), 1u);
    t.SendModelInteraction(Chest(0), npc, 0, cWorld);
    std::optional<std::vector<uint8_t>> packet = told(near);
    ASSERT_TRUE(packet);
    ASSERT_EQ(packet->size(), 34u);
    EXPECT_EQ((*packet)[0], 3u); // an NPC, starting
    EXPECT_EQ((*packet)[1], 0u);
    EXPECT_EQ(LoadBig64(*packet, 2), 931u);
    EXPECT_EQ(LoadBig64(*packet, 10), 0u); // model x
    EXPECT_FALSE(told(far));
    EXPECT_FALSE(told(elsewhere));

    t.StopInteractingWithModel(Chest(0), near.Player, 1, false, cWorld);
    t.SendModelInteraction(Chest(0), near.Player, 1, cWorld);
    packet = told(near);
    ASSERT_TRUE(packet);
    EXPECT_EQ((*packet)[0], 0u); // a player, stopping
    EXPECT_EQ((*packet)[1], 1u);
    EXPECT_EQ(LoadBig64(*packet, 2), 921u);
}

TEST_F(InteractionTest, StoragePacketsReachThePlayersThatHaveItOpen)
{
    TestPlayer one = MakePlayer(911), two = MakePlayer(912);
    FlatTerrain& t = *m_Terrain;
    auto const send = [&] {
        SharedPointer<NetworkPacketEventSend> packet =
            MakeShared(new NetworkPacketEventSend(SharedPointer<Player_t>(), 1, 0xFFFFFFFFu));
        packet->m_Element = 7;
        packet->Write();
        t.SendPacketToPlayersInteractingWithStorage(Chest(1), cWorld, {packet}, ENetworkPriority_3);
    };
    t.StartInteractingWithStorage(Chest(1), one.Player, cWorld);
    t.StartInteractingWithStorage(Chest(1), two.Player, cWorld);
    t.StartInteractingWithStorage(Chest(1), two.Player, 6); // another instance
    send();
    EXPECT_EQ(one.TakeTypes().size(), 1u);
    EXPECT_EQ(two.TakeTypes().size(), 1u);
    t.StopInteractingWithStorage(Chest(1), one.Player.Get(), cWorld);
    send();
    EXPECT_TRUE(one.TakeTypes().empty());
    EXPECT_EQ(two.TakeTypes().size(), 1u);
    t.StopInteractingWithStorage(Chest(1), two.Player.Get(), cWorld);
    send();
    EXPECT_TRUE(two.TakeTypes().empty());
    t.StopInteractingWithStorage(Chest(1), two.Player.Get(), cWorld); // no entry: nothing happens
}

TEST_F(InteractionTest, PlayerMapsAndStatus)
{
    TestPlayer on = MakePlayer(921), cached = MakePlayer(922);
    SharedPointer<Terrain> const terrain = m_Terrain;
    Terrain::AddPlayerOnTerrain(terrain, on.Player);
    Terrain::AddPlayerCached(terrain, cached.Player);
    EXPECT_TRUE(m_Terrain->HasPlayers());
    ASSERT_EQ(m_Terrain->GetPlayers().size(), 1u);
    EXPECT_EQ(m_Terrain->GetPlayers()[0].Get(), on.Player.Get());
    std::vector<Player_t*> visited;
    for (bool copyFirst : {true, false})
        m_Terrain->ForPlayersDo([&](SharedPointer<Player_t> const& p) { visited.push_back(p.Get()); }, copyFirst);
    EXPECT_EQ(visited, (std::vector<Player_t*>{on.Player.Get(), on.Player.Get()}));

    WeakPointer<Player_t> const gone = cached.Player;
    auto const status = [&](WeakPointer<Player_t> const& p) {
        LOCK lock(m_Terrain->GetPlayersMutex());
        return m_Terrain->GetPlayerStatus(p);
    };
    EXPECT_EQ(status(on.Player), 0);
    EXPECT_EQ(status(cached.Player), 1);
    Terrain::AddPlayerOnTerrain(terrain, cached.Player); // cached -> on
    EXPECT_EQ(status(cached.Player), 0);
    Terrain::AddPlayerCached(terrain, on.Player); // on -> cached
    EXPECT_EQ(status(on.Player), 1);
}

TEST_F(InteractionTest, TeleportStopsTheStorageAndSendsTheMovementLast)
{
    TestPlayer traveller = MakePlayer(931), neighbour = MakePlayer(932);
    SharedPointer<Terrain> const from = m_Terrain;
    SharedPointer<FlatTerrain> to = MakeShared(new FlatTerrain());
    to->SetSelf(to);
    for (TestPlayer* p : {&traveller, &neighbour})
    {
        p->Player->m_Position->m_Terrain = from;
        p->Player->m_Position->m_Position = VECTOR3<double, double, double>(10, 40, 10);
        Terrain::AddPlayerOnTerrain(from, p->Player);
        NearOwnColumn(*p);
    }
    traveller.Player->m_OpenStoragePosition = Chest(1);
    from->StartInteractingWithStorage(Chest(1), traveller.Player, cWorld);
    traveller.TakeSent();
    neighbour.TakeSent();

    SharedPointer<TeleportOperation> operation = MakeShared(new TeleportOperation());
    operation->m_TargetTerrain = to;
    operation->m_Player = traveller.Player;
    operation->m_Target.m_Position = VECTOR3<double, double, double>(500, 70, -20);
    operation->m_Target.m_Rotation = 1.5;
    uint32_t const counter = traveller.Player->m_PositionUpdateCounter;
    FinishTeleportationJob(to, traveller.Player, operation, cWorld).DoJob();

    // Queue order: the priority-2 event 501 was queued before the priority-0 movement packet,
    // which was built and queued last (packet identifiers count up per client).
    std::map<uint32_t, uint32_t> queued; // packet identifier -> type
    {
        LOCK lock(traveller.Client->m_SendMutex);
        for (auto const& queue : traveller.Client->m_SendQueues)
            for (SharedPointer<SendList_t> const& item : queue)
                queued.emplace(item->m_Packet->m_Header.m_PacketID, uint32_t(item->m_Packet->GetType()));
    }
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued.begin()->second, 25u);
    EXPECT_EQ(queued.rbegin()->second, 80u);
    std::vector<Sent_t> const sent = traveller.TakeSent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].Type, 80u);
    EXPECT_EQ(sent[0].Priority, 0u);
    EXPECT_EQ(sent[1].Type, 25u);
    EXPECT_EQ(sent[1].Priority, 2u);
    EXPECT_EQ(LoadBig32(sent[1].Payload, sent[1].Payload.size() - 4), 501u);
    EXPECT_EQ(traveller.Player->m_OpenStoragePosition, CharacterBase::INVALID_INTERACTED_MODEL_POSITION);

    // The neighbour on the old terrain sees the traveller leave (type 34, priority 1).
    std::vector<Sent_t> const seen = neighbour.TakeSent();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Type, 34u);

    EXPECT_EQ(traveller.Player->m_Position->m_Terrain.Get(), static_cast<Terrain*>(to.Get()));
    EXPECT_EQ(traveller.Player->m_PositionUpdateCounter, counter + 1);
    EXPECT_EQ(traveller.Player->m_Position->m_ChunkPosition, (VECTOR2<long, long>(-1, -1)));
    {
        LOCK lock(from->GetPlayersMutex());
        EXPECT_EQ(from->GetPlayerStatus(traveller.Player), 1) << "kept cached on the old terrain";
    }
    EXPECT_EQ(to->GetPlayers().size(), 1u);

    // In a vehicle nothing changes.
    traveller.Player->m_Position->m_VehicleID = 5;
    operation->m_Target.m_Position = VECTOR3<double, double, double>(1, 2, 3);
    FinishTeleportationJob(from, traveller.Player, operation, cWorld).DoJob();
    EXPECT_TRUE(traveller.TakeSent().empty());
    EXPECT_EQ(traveller.Player->m_Position->m_Terrain.Get(), static_cast<Terrain*>(to.Get()));
    traveller.Player->m_Position->m_VehicleID = ~0ul;
    for (TestPlayer* p : {&traveller, &neighbour})
        p->Player->m_Position->m_Terrain = SharedPointer<Terrain>();
}

TEST_F(InteractionTest, TeleportOutOfAnInstanceLeavesItsListAndTheSpaceLists)
{
    TestPlayer traveller = MakePlayer(941);
    SharedPointer<Terrain> const from = m_Terrain;
    SharedPointer<FlatTerrain> to = MakeShared(new FlatTerrain());
    to->SetSelf(to);
    SharedPointer<TerrainInstance> instance = MakeShared(new TerrainInstance());
    instance->m_ID = 9410;
    instance->m_Players[traveller.Player->GetID()] = traveller.Player;
    TerrainInstance::Add(instance);
    Player_t::Position_t& record = *traveller.Player->m_Position;
    record.m_Terrain = from;
    record.m_InstanceID = instance->m_ID;
    record.m_PlaceKind = 2; // kept in the space lists until now
    Terrain::AddPlayerOnTerrain(from, traveller.Player);

    SharedPointer<TeleportOperation> operation = MakeShared(new TeleportOperation());
    operation->m_TargetTerrain = to;
    operation->m_Player = traveller.Player;
    operation->m_InstanceID = cWorld;
    operation->m_Target.m_Position = VECTOR3<double, double, double>(20, 70, 20);
    operation->m_Target.m_Rotation = 0;
    FinishTeleportationJob(to, traveller.Player, operation, instance->m_ID).DoJob();
    EXPECT_TRUE(instance->m_Players.empty());
    EXPECT_EQ(record.m_InstanceID, cWorld);
    EXPECT_EQ(record.m_PlaceKind, 0) << "at the planet's object, no longer in space";
    EXPECT_FALSE(record.m_Ship);

    // Within the same instance the instance keeps the player.
    instance->m_Players[traveller.Player->GetID()] = traveller.Player;
    operation->m_InstanceID = instance->m_ID;
    FinishTeleportationJob(to, traveller.Player, operation, instance->m_ID).DoJob();
    EXPECT_EQ(instance->m_Players.size(), 1u);

    instance->m_Players.clear();
    TerrainInstance::Remove(instance->m_ID);
    record.m_Terrain = SharedPointer<Terrain>();
}
