// The per-call script context: objects by handle, the call's entity locks, and table reading.
#include "scripting/luacontext.h"

#include <lua.hpp>

#include "characters/character.h"

namespace {
// The registry key under which a state keeps its running call's context.
char const LuaContextRegistryKey = 0;
} // namespace

LuaContext::~LuaContext() { UnlockConflictingMutexes(ELuaLockType_None); }

void* LuaContext::AddObject(SharedPointer<Object_t> const& object)
{
    m_Objects.push_back(object);
    return reinterpret_cast<void*>(static_cast<uintptr_t>(m_Objects.size()));
}

SharedPointer<LuaContext::Object_t> LuaContext::GetObject(void const* handle) const
{
    uintptr_t const index = reinterpret_cast<uintptr_t>(handle);
    if (index == 0 || index > m_Objects.size())
        return SharedPointer<Object_t>();
    return m_Objects[index - 1];
}

bool LuaContext::HoldsLock(uint64_t lockId) const
{
    for (Held_t const& held : m_Locks)
        if (held.m_ID == lockId)
            return true;
    return false;
}

bool LuaContext::AcquireLock(ELuaLockType type, uint64_t lockId, MutexBase& mutex)
{
    if (HoldsLock(lockId))
        return true;
    if (mutex.Lock(LOCK_TIMEOUT_MS) != 0)
        return false;
    m_Locks.push_back(Held_t{type, lockId, &mutex});
    return true;
}

void LuaContext::UnlockConflictingMutexes(ELuaLockType type)
{
    for (std::size_t i = m_Locks.size(); i-- > 0;)
        if (type == ELuaLockType_None || m_Locks[i].m_Type != type)
        {
            m_Locks[i].m_Mutex->Unlock();
            m_Locks.erase(m_Locks.begin() + std::ptrdiff_t(i));
        }
}

void LuaContext::Attach(lua_State* state, LuaContext* context)
{
    lua_pushlightuserdata(state, const_cast<char*>(&LuaContextRegistryKey));
    lua_pushlightuserdata(state, context);
    lua_rawset(state, LUA_REGISTRYINDEX);
}

LuaContext* LuaContext::Get(lua_State* state)
{
    lua_pushlightuserdata(state, const_cast<char*>(&LuaContextRegistryKey));
    lua_rawget(state, LUA_REGISTRYINDEX);
    LuaContext* const context = static_cast<LuaContext*>(lua_touserdata(state, -1));
    lua_pop(state, 1);
    return context;
}

uint64_t LuaAdditionalFunctions::GetLockID(CharacterBase const& character)
{
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(character.GetDefaultMutex()));
}

template <>
std::vector<double> LuaCommon::ReadArrayFromLua<double>(lua_State* state, int index)
{
    std::vector<double> values;
    if (!lua_istable(state, index))
        return values;
    int const table = lua_absindex(state, index);
    std::size_t const length = lua_rawlen(state, table);
    std::size_t entries = 0;
    lua_pushnil(state);
    while (lua_next(state, table) != 0)
    {
        ++entries;
        lua_pop(state, 1);
        if (entries > length)
        {
            lua_pop(state, 1);
            return {};
        }
    }
    for (std::size_t i = 1; i <= length; ++i)
    {
        lua_rawgeti(state, table, int(i));
        bool const number = lua_type(state, -1) == LUA_TNUMBER;
        double const value = number ? lua_tonumber(state, -1) : 0.0;
        lua_pop(state, 1);
        if (!number)
            return {};
        values.push_back(value);
    }
    return values;
}
