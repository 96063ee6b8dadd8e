#include "scripting/luafunctions_common.h"

LuaPluginManagerBase::LuaPluginManagerBase() {}

LuaPluginManagerBase::~LuaPluginManagerBase() = default;

void LuaPluginManager::OnInitialization() {}
