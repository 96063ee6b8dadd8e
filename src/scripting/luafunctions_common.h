// The Lua plug-in runtime: a plug-in manager loads every plug-in folder under
// "plugins/server" into interpreter states it owns. Every thread that runs scripts owns
// its own manager (see `QueueThreadMemory_t`), so a manager is used by one thread only.
//
// Until plug-in loading lands, ability functions are native handlers registered by plug-in
// and function name (shared by every manager; register before scripts run). A function that
// no plug-in provides fails the call.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "common/crossplatform.h"
#include "common/mutex.h"

class Ability;
class CharacterBase;

// A script value stored on an entity (its named script data).
class LuaVariableStored
{
public:
    virtual ~LuaVariableStored() = default;
};

class LuaPluginManagerBase
{
public:
    // Scans "plugins/server" and loads every plug-in folder into its own state.
    LuaPluginManagerBase();
    virtual ~LuaPluginManagerBase();
};

class LuaPluginManager : public LuaPluginManagerBase
{
public:
    using AbilityFunction_t = std::function<bool(unsigned long random, TIME const& start, SharedPointer<Ability const> const&,
                                                 SharedPointer<CharacterBase> const& caster,
                                                 SharedPointer<CharacterBase> const& target)>;

    // Calls "OnInitialization" of every plug-in of this manager, once.
    void OnInitialization();

    // Calls a plug-in's ability function; its answer decides whether the cast may go on.
    // False when the plug-in has no such function.
    bool CallAbilityFunction(unsigned long plugin, std::string const& function, unsigned long random, TIME const& start,
                             SharedPointer<Ability const> const& ability, SharedPointer<CharacterBase> const& caster,
                             SharedPointer<CharacterBase> const& target);

    static void RegisterAbilityFunction(unsigned long plugin, std::string const& function, AbilityFunction_t handler);
    static void ClearAbilityFunctions();

private:
    static SharedMutex AbilityFunctionsMutex;
    static std::map<std::pair<unsigned long, std::string>, AbilityFunction_t> AbilityFunctions;
};
