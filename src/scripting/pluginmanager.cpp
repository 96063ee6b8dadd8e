#include "scripting/pluginmanager.h"

#include <map>

#include "common/algorithms.h"
#include "common/mutex.h"

namespace
{
SharedMutex PluginIDsMutex;
std::map<CaseInsensitiveString, unsigned long> PluginIDs;  // guarded by PluginIDsMutex
} // namespace

unsigned long PluginManager::GetPluginID(std::string const& name)
{
    SHAREDLOCK lock(PluginIDsMutex);
    auto const found = PluginIDs.find(CaseInsensitiveString(name));
    return found != PluginIDs.end() ? found->second : 0;
}

void PluginManager::RegisterPluginID(std::string const& name, unsigned long id)
{
    LOCK lock(PluginIDsMutex);
    PluginIDs[CaseInsensitiveString(name)] = id;
}

void PluginManager::ClearPluginIDs()
{
    LOCK lock(PluginIDsMutex);
    PluginIDs.clear();
}
