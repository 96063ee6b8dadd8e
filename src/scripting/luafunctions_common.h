// The Lua plug-in runtime: a plug-in manager loads every plug-in folder under
// "plugins/server" into interpreter states it owns. Every thread that runs scripts owns
// its own manager (see `QueueThreadMemory_t`), so a manager is used by one thread only.
//
// Until plug-in loading lands, ability functions are native handlers registered by plug-in
// and function name (shared by every manager; register before scripts run). A function that
// no plug-in provides fails the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/crossplatform.h"
#include "common/math.h"
#include "common/mutex.h"

class Ability;
class CharacterBase;
class SpaceShip;

// A script value stored on an entity (its named script data): a type byte and the value's
// serialized bytes, kept as they were stored.
class LuaVariableStored
{
public:
    LuaVariableStored() = default;
    LuaVariableStored(uint8_t type, std::vector<uint8_t> value) : m_Type(type), m_Value(std::move(value)) {}
    virtual ~LuaVariableStored() = default;

    uint8_t GetType() const { return m_Type; }
    std::vector<uint8_t> const& GetSerialized() const { return m_Value; }
    // Rebuilds a variable from its stored form (type byte, then the value); empty when there
    // are no bytes at all.
    static SharedPointer<LuaVariableStored> GetVariable(uint8_t const* data, std::size_t size)
    {
        if (size == 0)
            return SharedPointer<LuaVariableStored>();
        return MakeShared(new LuaVariableStored(data[0], std::vector<uint8_t>(data + 1, data + size)));
    }

private:
    uint8_t m_Type = 0;
    std::vector<uint8_t> m_Value;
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
