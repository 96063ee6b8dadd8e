#include "scripting/luafunctions_common.h"

LuaPluginManagerBase::LuaPluginManagerBase() {}

LuaPluginManagerBase::~LuaPluginManagerBase() = default;

void LuaPluginManager::OnInitialization() {}

SharedMutex LuaPluginManager::AbilityFunctionsMutex;
std::map<std::pair<unsigned long, std::string>, LuaPluginManager::AbilityFunction_t> LuaPluginManager::AbilityFunctions;

bool LuaPluginManager::CallAbilityFunction(unsigned long plugin, std::string const& function, unsigned long random,
                                           TIME const& start, SharedPointer<Ability const> const& ability,
                                           SharedPointer<CharacterBase> const& caster,
                                           SharedPointer<CharacterBase> const& target)
{
    AbilityFunction_t handler;
    {
        SHAREDLOCK lock(AbilityFunctionsMutex);
        auto found = AbilityFunctions.find({plugin, function});
        if (found == AbilityFunctions.end())
            return false;
        handler = found->second;
    }
    return handler && handler(random, start, ability, caster, target);
}

void LuaPluginManager::RegisterAbilityFunction(unsigned long plugin, std::string const& function, AbilityFunction_t handler)
{
    LOCK lock(AbilityFunctionsMutex);
    AbilityFunctions[{plugin, function}] = std::move(handler);
}

void LuaPluginManager::ClearAbilityFunctions()
{
    LOCK lock(AbilityFunctionsMutex);
    AbilityFunctions.clear();
}
