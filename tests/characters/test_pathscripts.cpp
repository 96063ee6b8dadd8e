// The path search for scripts ("GetShortestPath" and its path objects) and the reachability
// check of encounters, on hand-made terrains: the nil answers, the rise and drop limits of each
// caller, and when the check marks an encounter.
#include <lua.hpp>
#include <thread>

#include "../terrain/path_terrain.h"
#include "character_fixture.h"
#include "scripting/luafunctions_path.h"
#include "terrain/specialterrains.h"

using namespace CharacterTest;

namespace
{
using SVec3 = VECTOR3<double, double, double>;

class PathScripts : public CharacterTestBase
{
protected:
    void SetUp() override
    {
        CharacterTestBase::SetUp();
        FreshTerrain();
        for (long x = -10; x < 60; ++x)
            for (long z = -20; z < 30; ++z)
                m_Terrain->SetFloor(x, z, 160);
        m_State = luaL_newstate();
        Lua::RegisterPathFunctions(m_State);
        LuaContext::Attach(m_State, &m_Context);
    }
    void TearDown() override
    {
        lua_close(m_State);
        m_Terrain = SharedPointer<PathTerrain>();
        CharacterTestBase::TearDown();
    }

    // Loaded columns without floors: the tests lay out small walkable regions.
    void FreshTerrain(uint64_t instance = Terrain::INVALID_INSTANCE_ID)
    {
        m_Terrain = MakeShared(new PathTerrain(0, instance));
        m_Terrain->AddColumns({-64, -64}, {128, 64}, -1);
    }
    SharedPointer<NPC_t> Npc(unsigned long id, SVec3 const& at)
    {
        SharedPointer<NPC_t> npc = MakeNPC(id);
        npc->m_Position = at;
        npc->m_HalfWidths = SVec3(0.25, 0.25, 0.25);
        npc->m_Terrain = SharedPointer<Terrain>(m_Terrain);
        return npc;
    }
    // Runs `return GetShortestPath(<arguments>)` with `h` bound to the handle.
    int Call(void* handle, std::string const& arguments)
    {
        lua_pushlightuserdata(m_State, handle);
        lua_setglobal(m_State, "h");
        lua_settop(m_State, 0);
        EXPECT_EQ(luaL_dostring(m_State, ("return GetShortestPath(" + arguments + ")").c_str()), 0);
        return lua_type(m_State, -1);
    }
    // A ledge across the world at block x 20: floor `before` for x < 20, `after` from there on;
    // with `wall`, solid blocks at x 24 hide the far side from anything before it.
    void Ledge(long before, long after, bool wall, uint64_t instance)
    {
        FreshTerrain(instance);
        for (long x = -10; x < 60; ++x)
            for (long z = -20; z < 30; ++z)
                m_Terrain->SetFloor(x, z, x < 20 ? before : after);
        if (wall)
            for (long z = -20; z < 30; ++z)
                for (long y = 0; y < 40; ++y)
                    m_Terrain->SetBlock(VECTOR3<long, long, long>(24, y, z), Terrain::SOLID | 1);
    }

    SharedPointer<PathTerrain> m_Terrain;
    lua_State* m_State = nullptr;
    LuaContext m_Context{TIME(0)};
};
} // namespace

TEST_F(PathScripts, GetShortestPathAnswersNilOrAPathObject)
{
    SharedPointer<NPC_t> npc = Npc(9501, SVec3(5.25, 5, 5.25));
    void* const handle = m_Context.AddObject(MakeShared(new LuaContext::CharacterObject_t(SharedPointer<CharacterBase>(npc))));
    void* const other = m_Context.AddObject(MakeShared(new Lua::PathObject()));
    struct
    {
        void* handle;
        char const* arguments;
    } const nils[] = {
        {handle, "h, {8.25, 5}"},
        {handle, "h, {8.25, 5, 5.25, 1}"},
        {handle, "h, {8.25, 'x', 5.25}"},
        {handle, "h"},
        {handle, "h, {8.25, 5, 5.25}, 1"},
        {other, "h, {8.25, 5, 5.25}"},
        {reinterpret_cast<void*>(uintptr_t(99)), "h, {8.25, 5, 5.25}"},
        {handle, "h, {133.26, 5, 5.25}"}, // 128.01 units away
    };
    for (auto const& c : nils)
        EXPECT_EQ(Call(c.handle, c.arguments), LUA_TNIL) << c.arguments;

    ASSERT_EQ(Call(handle, "h, {8.25, 5, 5.25}"), LUA_TLIGHTUSERDATA);
    SharedPointer<LuaContext::Object_t> const found = m_Context.GetObject(lua_touserdata(m_State, -1));
    ASSERT_TRUE(found);
    ASSERT_EQ(found->m_Kind, LuaContext::OBJECT_PATH);
    auto const& path = static_cast<Lua::PathObject const&>(*found);
    EXPECT_EQ(path.m_Start, SVec3(5.25, 5, 5.25));
    ASSERT_FALSE(path.m_Waypoints.empty());
    EXPECT_EQ(path.m_Waypoints.back(), SVec3(8.25, 5, 5.25));
    // The character's lock went before the search and is not held afterwards.
    EXPECT_FALSE(m_Context.HoldsLock(LuaAdditionalFunctions::GetLockID(*npc)));

    // A character whose lock another thread holds, and one without a terrain.
    {
        std::atomic<bool> held{false}, release{false};
        std::thread holder([&] {
            LOCK lock(*npc->GetDefaultMutex(), INFINITE);
            held = true;
            while (!release.load())
                std::this_thread::yield();
        });
        while (!held.load())
            std::this_thread::yield();
        EXPECT_EQ(Call(handle, "h, {8.25, 5, 5.25}"), LUA_TNIL);
        release = true;
        holder.join();
    }
    npc->m_Terrain = SharedPointer<Terrain>();
    EXPECT_EQ(Call(handle, "h, {8.25, 5, 5.25}"), LUA_TNIL);
}

TEST_F(PathScripts, RiseAndDropLimitsOfScriptsAndEncounterChecks)
{
    struct
    {
        char const* name;
        long before, after;
        bool scriptRoute;
    } const cases[] = {
        {"rise of 16", 160, 176, true},
        {"rise of 17", 160, 177, false},
        {"drop of 64", 224, 160, true},
        {"drop of 65", 225, 160, false},
    };
    TestPlayer player = MakePlayer(9602);
    auto instance = MakeShared(new TerrainInstance());
    instance->m_ID = 9600;
    instance->m_Encounters.resize(1);
    TerrainInstance::Add(instance);
    unsigned long nextId = 9610;
    for (auto const& c : cases)
    {
        Ledge(c.before, c.after, true, 9600);
        SharedPointer<NPC_t> npc = Npc(nextId++, SVec3(5.25, double(c.before) / 32.0, 5.25));
        npc->m_InstanceID = 9600;
        void* const handle =
            m_Context.AddObject(MakeShared(new LuaContext::CharacterObject_t(SharedPointer<CharacterBase>(npc))));
        std::string const target = "h, {15.25, " + std::to_string(double(c.after) / 32.0) + ", 5.25}";
        EXPECT_EQ(Call(handle, target), c.scriptRoute ? LUA_TLIGHTUSERDATA : LUA_TNIL) << c.name;

        // The encounter check climbs and drops any height: the player beyond the wall is reached.
        player.Player->m_Position->m_Position = SVec3(15.25, double(c.after) / 32.0, 5.25);
        {
            LOCK stripe(TerrainInstance::GetMutex(9600), INFINITE);
            auto& encounter = instance->m_Encounters[0];
            encounter = TerrainInstance::EncounterData_t();
            encounter.m_Engaged = true;
            encounter.m_EngagementCount = 1;
            encounter.m_NPCs[npc->m_ID] = npc;
            encounter.m_Players[player.Player.Get()] = MakeShared(new TerrainInstance::EncounterData_t::PlayerInEncounter_t());
            encounter.m_Players[player.Player.Get()]->m_Player = player.Player;
            encounter.m_ReachabilityCheckRunning->store(1);
        }
        TerrainInstance::CheckEncounterReachability(9600, 0, 1);
        EXPECT_FALSE(instance->m_Encounters[0].m_Unreachable) << c.name;
        EXPECT_EQ(instance->m_Encounters[0].m_ReachabilityCheckRunning->load(), 0) << c.name;
    }
    {
        LOCK stripe(TerrainInstance::GetMutex(9600), INFINITE);
        instance->m_Encounters.clear();
    }
    TerrainInstance::Remove(9600);
}

TEST_F(PathScripts, EncounterCheckMarksOnlyWhenNoPairHasARoute)
{
    auto instance = MakeShared(new TerrainInstance());
    instance->m_ID = 9700;
    instance->m_Encounters.resize(1);
    TerrainInstance::Add(instance);
    FreshTerrain(9700);
    for (long x = -10; x < 60; ++x)
        for (long z = -20; z < 30; ++z)
            m_Terrain->SetFloor(x, z, 160);
    SVec3 const near(8.25, 5, 5.25), far(5.25 + 200, 5, 5.25);
    struct
    {
        char const* name;
        std::vector<bool> npcsDead;
        std::vector<std::pair<SVec3, bool>> players; // position, dead
        bool stillEngaged;
        bool marked;
    } const cases[] = {
        {"first player reachable", {false}, {{near, false}, {far, false}}, true, false},
        {"a later player reachable", {false}, {{far, false}, {near, false}}, true, false},
        {"every player out of reach", {false}, {{far, false}, {far, false}}, true, true},
        {"every player dead", {false}, {{near, true}, {near, true}}, true, true},
        {"every NPC dead", {true, true}, {{far, false}}, true, false},
        {"a dead NPC and a living one that cannot reach", {true, false}, {{far, false}}, true, true},
        {"engagement ended meanwhile", {false}, {{far, false}}, false, false},
    };
    unsigned long nextId = 9710;
    for (auto const& c : cases)
    {
        std::vector<SharedPointer<NPC_t>> npcs;
        std::vector<TestPlayer> players;
        {
            LOCK stripe(TerrainInstance::GetMutex(9700), INFINITE);
            auto& encounter = instance->m_Encounters[0];
            encounter = TerrainInstance::EncounterData_t();
            encounter.m_Engaged = true;
            encounter.m_EngagementCount = 4;
            for (bool dead : c.npcsDead)
            {
                SharedPointer<NPC_t> npc = Npc(nextId++, SVec3(5.25, 5, 5.25));
                npc->m_Dead = dead;
                npc->m_InstanceID = 9700;
                encounter.m_NPCs[npc->m_ID] = npc;
                npcs.push_back(npc);
            }
            for (auto const& [at, dead] : c.players)
            {
                TestPlayer p = MakePlayer(nextId++);
                p.Player->m_Position->m_Position = at;
                if (dead)
                    p.Player->m_Stats->m_Health = 0;
                auto entry = MakeShared(new TerrainInstance::EncounterData_t::PlayerInEncounter_t());
                entry->m_Player = p.Player;
                encounter.m_Players[p.Player.Get()] = entry;
                players.push_back(p);
            }
            encounter.m_ReachabilityCheckRunning->store(1);
            if (!c.stillEngaged)
                encounter.m_EngagementCount = 5;
        }
        TerrainInstance::CheckEncounterReachability(9700, 0, 4);
        EXPECT_EQ(instance->m_Encounters[0].m_Unreachable, c.marked) << c.name;
        EXPECT_EQ(instance->m_Encounters[0].m_ReachabilityCheckRunning->load(), 0) << c.name;
    }
    {
        LOCK stripe(TerrainInstance::GetMutex(9700), INFINITE);
        instance->m_Encounters.clear();
    }
    TerrainInstance::Remove(9700);
}
