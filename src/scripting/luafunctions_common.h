// The Lua plug-in runtime: a plug-in manager loads every plug-in folder under
// "plugins/server" into interpreter states it owns. Every thread that runs scripts owns
// its own manager (see `QueueThreadMemory_t`), so a manager is used by one thread only.
#pragma once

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
    // Calls "OnInitialization" of every plug-in of this manager, once.
    void OnInitialization();
};
