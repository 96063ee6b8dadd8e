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
#include "common/math.h"
#include "common/mutex.h"

class Ability;
class CharacterBase;
class SpaceShip;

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
    using ProfessionAbilityFunction_t =
        std::function<bool(unsigned long random, TIME const& start, SharedPointer<Ability const> const&,
                           SharedPointer<CharacterBase> const& caster,
                           VECTOR2<unsigned char, unsigned short> const& itemPosition)>;

    using ShipAbilityFunction_t = std::function<bool(unsigned long random, TIME const& start,
                                                     SharedPointer<Ability const> const&,
                                                     SharedPointer<SpaceShip> const& casterShip,
                                                     SharedPointer<SpaceShip> const& targetShip)>;

    // Calls "OnInitialization" of every plug-in of this manager, once.
    void OnInitialization();

    // Calls a plug-in's ability function; its answer decides whether the cast may go on.
    // False when the plug-in has no such function.
    bool CallAbilityFunction(unsigned long plugin, std::string const& function, unsigned long random, TIME const& start,
                             SharedPointer<Ability const> const& ability, SharedPointer<CharacterBase> const& caster,
                             SharedPointer<CharacterBase> const& target);

    // The same for an ability of a ship used on a ship. False when the plug-in has no such function.
    bool CallAbilityFunction(unsigned long plugin, std::string const& function, unsigned long random, TIME const& start,
                             SharedPointer<Ability const> const& ability, SharedPointer<SpaceShip> const& casterShip,
                             SharedPointer<SpaceShip> const& targetShip);

    // Calls a plug-in's profession ability function with the bag and slot of the item the
    // ability works on. False ("not run") when the plug-in has no such function.
    bool CallProfessionAbilityFunction(unsigned long plugin, std::string const& function, unsigned long random,
                                       TIME const& start, SharedPointer<Ability const> const& ability,
                                       SharedPointer<CharacterBase> const& caster,
                                       VECTOR2<unsigned char, unsigned short> const& itemPosition);

    static void RegisterAbilityFunction(unsigned long plugin, std::string const& function, AbilityFunction_t handler);
    static void RegisterShipAbilityFunction(unsigned long plugin, std::string const& function,
                                            ShipAbilityFunction_t handler);
    static void RegisterProfessionAbilityFunction(unsigned long plugin, std::string const& function,
                                                  ProfessionAbilityFunction_t handler);
    // Forgets every registered ability, ship ability and profession ability function.
    static void ClearAbilityFunctions();

private:
    static SharedMutex AbilityFunctionsMutex; // guards the three maps
    static std::map<std::pair<unsigned long, std::string>, AbilityFunction_t> AbilityFunctions;
    static std::map<std::pair<unsigned long, std::string>, ProfessionAbilityFunction_t> ProfessionAbilityFunctions;
    static std::map<std::pair<unsigned long, std::string>, ShipAbilityFunction_t> ShipAbilityFunctions;
};
