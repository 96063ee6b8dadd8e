// "GetShortestPath": a route from a character to a position for a script.
#include "scripting/luafunctions_path.h"

#include <lua.hpp>

#include "characters/character.h"
#include "characters/player.h"
#include "terrain/terrain.h"

namespace {
constexpr unsigned short LuaPathMaxStepUp = 16;
constexpr unsigned short LuaPathMaxStepDown = 64;

int LuaPathNil(lua_State* state)
{
    lua_pushnil(state);
    return 1;
}
} // namespace

int Lua::GetShortestPath(lua_State* state)
{
    if (lua_gettop(state) != 2 || !lua_islightuserdata(state, 1) || !lua_istable(state, 2))
        return LuaPathNil(state);
    LuaContext* const context = LuaContext::Get(state);
    if (context == nullptr)
        return LuaPathNil(state);
    SharedPointer<LuaContext::Object_t> const object = context->GetObject(lua_touserdata(state, 1));
    std::vector<double> const target = LuaCommon::ReadArrayFromLua<double>(state, 2);
    if (!object || object->m_Kind != LuaContext::OBJECT_CHARACTER || target.size() != 3)
        return LuaPathNil(state);
    SharedPointer<CharacterBase> const character = static_cast<LuaContext::CharacterObject_t&>(*object).m_Character;
    if (!character || !context->AcquireLock(ELuaLockType_Entity, LuaAdditionalFunctions::GetLockID(*character),
                                            *character->GetDefaultMutex()))
        return LuaPathNil(state);

    SharedPointer<Terrain> const terrain = character->GetTerrain();
    VECTOR3<double, double, double> const start = character->GetPositionDouble();
    VECTOR3<double, double, double> const halfSize = character->GetHalfWidthsInternal();
    std::set<unsigned long> const phases(character->GetCurrentPhases().begin(), character->GetCurrentPhases().end());
    unsigned long const instance = character->GetInstanceID();
    if (!terrain)
        return LuaPathNil(state);
    context->UnlockConflictingMutexes(ELuaLockType_None);

    VECTOR3<double, double, double> const end(target[0], target[1], target[2]);
    std::list<VECTOR3<double, double, double>> route = terrain->GetShortestPath<bool, bool>(
        start, end, end.y, halfSize, character.DynamicCast<Player_t>(), context->GetTime(), phases, instance, false,
        false, 0, &Terrain::GetShortestPathDefaultEndTestFunction<bool, bool>, {}, LuaPathMaxStepUp,
        LuaPathMaxStepDown, -1, &Terrain::GetShortestPathLiquidFlagsDefaultFunction);
    if (route.empty())
        return LuaPathNil(state);
    SharedPointer<PathObject> path = MakeShared(new PathObject());
    path->m_Start = start;
    path->m_Waypoints = std::move(route);
    lua_pushlightuserdata(state, context->AddObject(SharedPointer<LuaContext::Object_t>(path)));
    return 1;
}

void Lua::RegisterPathFunctions(lua_State* state)
{
    lua_register(state, "GetShortestPath", &Lua::GetShortestPath);
}
