// The script function "GetShortestPath" and the path object it hands to scripts.
//
// The function runs the path search on the script's thread: it holds the character's script lock
// only while it reads the character, and gives up every entity lock of the call before the search
// takes its shared chunk locks.
#pragma once

#include <list>

#include "common/math.h"
#include "scripting/luacontext.h"

struct lua_State;

namespace Lua
{
// A found route: where the character stood when it asked, and the waypoints (a copy).
struct PathObject : LuaContext::Object_t
{
    PathObject() : Object_t(LuaContext::OBJECT_PATH) {}
    VECTOR3<double, double, double> m_Start{0, 0, 0};
    std::list<VECTOR3<double, double, double>> m_Waypoints;
};

// GetShortestPath(character, {x, y, z}) -> path handle or nil.
int GetShortestPath(lua_State* state);
// Binds the script global "GetShortestPath".
void RegisterPathFunctions(lua_State* state);
} // namespace Lua
