// The characters found around a point of a terrain, and the packets sent to the players near a
// column.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "support/npcspecies.h"
#include "characters/character_fixture.h"
#include "characters/npc.h"
#include "characters/player.h"
#include "column_fixture.h"
#include "network/networkpackets_catalogue.h"

using CharacterTest::MakePlayer;
using CharacterTest::TestPlayer;

namespace
{
constexpr uint64_t NearbyOtherInstance = 7;

class Nearby : public ColumnTest::World
{
protected:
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
        ColumnTest::World::TearDown();
    }
    TestPlayer& AddPlayer(unsigned long id, VECTOR3<double, double, double> const& at)
    {
        m_Players.push_back(MakePlayer(id));
        TestPlayer& p = m_Players.back();
        p.Player->m_Position->m_Terrain = SharedPointer<Terrain>(m_Terrain);
        p.Player->m_Position->m_Position = at;
        return p;
    }
    ColumnTest::Column* LoadIn(VECTOR2<long, long> const& position, uint64_t instance)
    {
        return m_Terrain->GetChunkContainer(position, true, true, nullptr, ColumnTest::Lock::None, instance);
    }
    SharedPointer<NPC_t> AddNpc(ColumnTest::Column* column, VECTOR3<double, double, double> const& at)
    {
        NpcTestSpecies::Register(3);
        SharedPointer<NPC_t> npc = NPC_t::CreateNPC(m_Terrain, column, "Idler", 3, {1, 2}, 0, 1.0, 1.0, 1000, at, 0,
                                                    4, 6, 0, 0, {}, {}, 9, column->m_Instance, ~0ul);
        if (npc)
            column->m_NPCs[npc.Get()] = npc;
        return npc;
    }
    std::deque<TestPlayer> m_Players;
};

std::vector<unsigned long> NearbyIds(std::vector<SharedPointer<Player_t>> const& players)
{
    std::vector<unsigned long> ids;
    for (SharedPointer<Player_t> const& p : players)
        ids.push_back(p->m_CharacterID);
    std::sort(ids.begin(), ids.end());
    return ids;
}

SharedPointer<NetworkPacket> NearbyPacket(uint64_t id)
{
    SharedPointer<NetworkPacketCharacterPositionEx> packet =
        MakeShared(new NetworkPacketCharacterPositionEx(NetworkPacketID(SharedPointer<Player_t>(), ~0ul),
                                                        SharedPointer<Player_t>(), 1));
    packet->m_Element.EntityID = id;
    packet->Write();
    return SharedPointer<NetworkPacket>(packet);
}

TEST_F(Nearby, PlayersWithinTheRadiusOfTheirInstanceAreFoundOnceEach)
{
    // The circle around (64, 40, 32) with radius 10 reaches into the columns (0, 0) and (64, 0).
    ColumnTest::Column* left = Load({0, 0});
    ColumnTest::Column* right = Load({64, 0});
    ColumnTest::Column* elsewhere = LoadIn({64, 0}, NearbyOtherInstance);
    ASSERT_TRUE(left && right && elsewhere);
    VECTOR3<double, double, double> const centre(64, 40, 32);
    struct Case
    {
        unsigned long id;
        VECTOR3<double, double, double> at;
        std::vector<ColumnTest::Column*> views;
        bool found;
    };
    Case const cases[] = {
        {1, {74, 40, 32}, {left, right}, true},         // exactly at the radius, seen from two columns
        {2, {53.99999, 40, 32}, {left}, false},         // a hair beyond
        {3, {64, 50, 32}, {right}, true},               // the height counts in the distance
        {4, {64, 50.00001, 32}, {right}, false},
        {5, {66, 40, 32}, {elsewhere}, false},          // another instance's column
        {6, {66, 40, 32}, {}, false},                   // subscribed to nothing
        {7, {66, 40, 32}, {right}, false},              // refused by the filter
        {8, {200, 40, 32}, {left, right}, false},       // far away, though subscribed
    };
    for (Case const& c : cases)
    {
        TestPlayer& p = AddPlayer(c.id, c.at);
        for (ColumnTest::Column* column : c.views)
            column->m_Viewers.insert(WeakPointer<Player_t>(p.Player));
    }
    std::vector<unsigned long> expected;
    for (Case const& c : cases)
        if (c.found)
            expected.push_back(c.id);

    bool heldDuringFilter = true;
    std::vector<SharedPointer<Player_t>> found;
    std::vector<MutexBase*> mutexes;
    m_Terrain->GetNearbyPlayers(
        centre, 10,
        [&](SharedPointer<Player_t> const& p, LOCK& lock) {
            heldDuringFilter = heldDuringFilter && lock.IsHeld();
            return p->m_CharacterID != 7;
        },
        &found, &mutexes, ColumnTest::cOpenWorld);
    EXPECT_EQ(NearbyIds(found), expected);
    EXPECT_TRUE(heldDuringFilter);
    std::vector<MutexBase*> own;
    for (SharedPointer<Player_t> const& p : found)
        own.push_back(p->GetEditMutex(Player_t::EPlayerMutex_Edit));
    std::sort(own.begin(), own.end(), std::less<MutexBase*>());
    own.erase(std::unique(own.begin(), own.end()), own.end());
    EXPECT_EQ(mutexes, own);

    // The characters query finds the same players; an empty filter accepts all of them.
    std::vector<SharedPointer<CharacterBase>> characters;
    m_Terrain->GetNearbyCharacters(centre, 10, {}, &characters, nullptr, ColumnTest::cOpenWorld);
    std::vector<unsigned long> ids;
    for (SharedPointer<CharacterBase> const& c : characters)
        ids.push_back(c->GetID());
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<unsigned long>{1, 3, 7}));

    // The other instance sees only its own column's subscriber; a column that is not loaded
    // gives nothing, and a radius that is no number finds nothing.
    found.clear();
    m_Terrain->GetNearbyPlayers(centre, 10, {}, &found, nullptr, NearbyOtherInstance);
    EXPECT_EQ(NearbyIds(found), std::vector<unsigned long>{5});
    found.clear();
    m_Terrain->GetNearbyPlayers({1000, 40, 1000}, 10, {}, &found, nullptr, ColumnTest::cOpenWorld);
    m_Terrain->GetNearbyPlayers(centre, std::nan(""), {}, &found, nullptr, ColumnTest::cOpenWorld);
    EXPECT_TRUE(found.empty());
}

TEST_F(Nearby, NpcsAndCharactersComeWithTheirMutexesSortedAndOnce)
{
    ColumnTest::Column* column = Load({0, 0});
    ASSERT_TRUE(column);
    SharedPointer<NPC_t> const master = AddNpc(column, {10, 40, 10});
    SharedPointer<NPC_t> const pet = AddNpc(column, {12, 40, 10});
    SharedPointer<NPC_t> const far = AddNpc(column, {50, 40, 50});
    ASSERT_TRUE(master && pet && far);
    pet->SetMaster(SharedPointer<CharacterBase>(master)); // the pet shares its master's mutex
    ASSERT_EQ(pet->GetMutex(), master->GetMutex());
    TestPlayer& player = AddPlayer(20, {11, 40, 11});
    column->m_Viewers.insert(WeakPointer<Player_t>(player.Player));

    // The output vectors are appended to, never cleared.
    SharedPointer<NPC_t> const marker = far;
    std::vector<SharedPointer<NPC_t>> npcs{marker};
    std::vector<MutexBase*> mutexes{nullptr};
    m_Terrain->GetNearbyNPCs({10, 40, 10}, 5, {}, &npcs, &mutexes, ColumnTest::cOpenWorld);
    ASSERT_EQ(npcs.size(), 3u);
    EXPECT_EQ(npcs[0], marker);
    EXPECT_EQ(std::count(npcs.begin(), npcs.end(), master) + std::count(npcs.begin(), npcs.end(), pet), 2);
    EXPECT_EQ(mutexes, (std::vector<MutexBase*>{nullptr, master->GetMutex()}));

    std::vector<SharedPointer<CharacterBase>> characters;
    mutexes.clear();
    m_Terrain->GetNearbyCharacters({10, 40, 10}, 5, {}, &characters, &mutexes, ColumnTest::cOpenWorld);
    ASSERT_EQ(characters.size(), 3u);
    EXPECT_EQ(characters[0].Get(), static_cast<CharacterBase*>(player.Player.Get())); // players before NPCs
    std::vector<MutexBase*> expected{master->GetMutex(), player.Player->GetEditMutex(Player_t::EPlayerMutex_Edit)};
    std::sort(expected.begin(), expected.end(), std::less<MutexBase*>());
    EXPECT_EQ(mutexes, expected);

    // Without output vectors the query still runs its filter, once per candidate in reach.
    int calls = 0;
    m_Terrain->GetNearbyCharacters(
        {10, 40, 10}, 5,
        [&](SharedPointer<CharacterBase> const&, LOCK&) {
            ++calls;
            return true;
        },
        nullptr, nullptr, ColumnTest::cOpenWorld);
    EXPECT_EQ(calls, 3);

    for (auto& [id, part] : column->m_PhaseContainers)
        for (SharedPointer<NPC_t> const& npc : {master, pet, far})
            part.RemoveOccupied(npc.Get());
}

TEST_F(Nearby, FanOutReachesTheNearbyPlayersOfTheColumnExceptTheOnesNamed)
{
    ColumnTest::Column* column = Load({64, 0});
    ColumnTest::Column* elsewhere = LoadIn({64, 0}, NearbyOtherInstance);
    ASSERT_TRUE(column && elsewhere);
    TestPlayer& sender = AddPlayer(31, {70, 40, 10});
    TestPlayer& near = AddPlayer(32, {10, 40, 10}); // stands elsewhere, subscribed as nearby
    TestPlayer& viewer = AddPlayer(33, {70, 40, 10}); // views the blocks only
    TestPlayer& other = AddPlayer(34, {70, 40, 10});
    column->m_NearPlayers.insert(WeakPointer<Player_t>(sender.Player));
    column->m_NearPlayers.insert(WeakPointer<Player_t>(near.Player));
    column->m_Viewers.insert(WeakPointer<Player_t>(viewer.Player));
    elsewhere->m_NearPlayers.insert(WeakPointer<Player_t>(other.Player));
    SharedPointer<NetworkPacket> const packets[2] = {NearbyPacket(1), NearbyPacket(2)};
    std::vector<uint32_t> const both{34, 34};
    std::vector<uint32_t> const none;

    struct Case
    {
        char const* what;
        std::function<void()> send;
        std::vector<uint32_t> sender, near, other;
    };
    Terrain& t = *m_Terrain;
    Case const cases[] = {
        {"block position, sender left out",
         [&] { t.SendPacketsToNearbyPlayers(VECTOR2<long, long>(130, 20), ColumnTest::cOpenWorld, packets, 2,
                                            ENetworkPriority_1, sender.Player.Get()); },
         none, both, none},
        {"block position, nobody left out",
         [&] { t.SendPacketsToNearbyPlayers(VECTOR2<long, long>(255, 0), ColumnTest::cOpenWorld, packets, 2,
                                            ENetworkPriority_1, static_cast<Player_t*>(nullptr)); },
         both, both, none},
        {"world position at any height, a set left out",
         [&] { t.SendPacketsToNearbyPlayers(VECTOR3<double, double, double>(127.9, -500, 63.9), ColumnTest::cOpenWorld,
                                            packets, 1, ENetworkPriority_1,
                                            std::unordered_set<Player_t*>{near.Player.Get(), other.Player.Get()}); },
         {34}, none, none},
        {"world position, other instance",
         [&] { t.SendPacketsToNearbyPlayers(VECTOR3<double, double, double>(64, 9000, 0), NearbyOtherInstance,
                                            packets, 2, ENetworkPriority_1, nullptr); },
         none, none, both},
        {"column next door is not loaded",
         [&] { t.SendPacketsToNearbyPlayers(VECTOR3<double, double, double>(128, 40, 10), ColumnTest::cOpenWorld,
                                            packets, 2, ENetworkPriority_1, nullptr); },
         none, none, none},
    };
    for (Case const& c : cases)
    {
        c.send();
        EXPECT_EQ(sender.TakeTypes(), c.sender) << c.what;
        EXPECT_EQ(near.TakeTypes(), c.near) << c.what;
        EXPECT_EQ(other.TakeTypes(), c.other) << c.what;
        EXPECT_EQ(viewer.TakeTypes(), none) << c.what;
    }
}
} // namespace
