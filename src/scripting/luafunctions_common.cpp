#include "scripting/luafunctions_common.h"

LuaPluginManagerBase::LuaPluginManagerBase() {}

LuaPluginManagerBase::~LuaPluginManagerBase() = default;

void LuaPluginManager::OnInitialization() {}

SharedMutex LuaPluginManager::AbilityFunctionsMutex;
std::map<std::pair<unsigned long, std::string>, LuaPluginManager::AbilityFunction_t> LuaPluginManager::AbilityFunctions;
std::map<std::pair<unsigned long, std::string>, LuaPluginManager::ProfessionAbilityFunction_t>
    LuaPluginManager::ProfessionAbilityFunctions;
std::map<std::pair<unsigned long, std::string>, LuaPluginManager::ShipAbilityFunction_t>
    LuaPluginManager::ShipAbilityFunctions;

namespace
{
// A copy of the handler registered for (plugin, function), taken under the registry's shared
// lock so that the call runs without it; empty when there is none.
template <class Handler>
Handler FindPluginHandler(SharedMutex& mutex, std::map<std::pair<unsigned long, std::string>, Handler> const& handlers,
                          unsigned long plugin, std::string const& function)
{
    SHAREDLOCK lock(mutex);
    auto found = handlers.find({plugin, function});
    return found == handlers.end() ? Handler() : found->second;
}
} // namespace

bool LuaPluginManager::CallAbilityFunction(unsigned long plugin, std::string const& function, unsigned long random,
                                           TIME const& start, SharedPointer<Ability const> const& ability,
                                           SharedPointer<CharacterBase> const& caster,
                                           SharedPointer<CharacterBase> const& target)
{
    AbilityFunction_t const handler = FindPluginHandler(AbilityFunctionsMutex, AbilityFunctions, plugin, function);
    return handler && handler(random, start, ability, caster, target);
}

bool LuaPluginManager::CallAbilityFunction(unsigned long plugin, std::string const& function, unsigned long random,
                                           TIME const& start, SharedPointer<Ability const> const& ability,
                                           SharedPointer<SpaceShip> const& casterShip,
                                           SharedPointer<SpaceShip> const& targetShip)
{
    ShipAbilityFunction_t const handler = FindPluginHandler(AbilityFunctionsMutex, ShipAbilityFunctions, plugin, function);
    return handler && handler(random, start, ability, casterShip, targetShip);
}

void LuaPluginManager::RegisterShipAbilityFunction(unsigned long plugin, std::string const& function,
                                                   ShipAbilityFunction_t handler)
{
    LOCK lock(AbilityFunctionsMutex);
    ShipAbilityFunctions[{plugin, function}] = std::move(handler);
}

bool LuaPluginManager::CallProfessionAbilityFunction(unsigned long plugin, std::string const& function,
                                                     unsigned long random, TIME const& start,
                                                     SharedPointer<Ability const> const& ability,
                                                     SharedPointer<CharacterBase> const& caster,
                                                     VECTOR2<unsigned char, unsigned short> const& itemPosition)
{
    ProfessionAbilityFunction_t const handler =
        FindPluginHandler(AbilityFunctionsMutex, ProfessionAbilityFunctions, plugin, function);
    return handler && handler(random, start, ability, caster, itemPosition);
}

void LuaPluginManager::RegisterProfessionAbilityFunction(unsigned long plugin, std::string const& function,
                                                         ProfessionAbilityFunction_t handler)
{
    LOCK lock(AbilityFunctionsMutex);
    ProfessionAbilityFunctions[{plugin, function}] = std::move(handler);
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
    ProfessionAbilityFunctions.clear();
    ShipAbilityFunctions.clear();
}
