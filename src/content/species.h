// Species ("data/characters.xml") and loot tables ("data/loottables.xml"). The registries are
// filled on the start-up thread and only read afterwards (no lock); species are constant once
// registered and shared as `SharedPointer<Species const>`.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/crossplatform.h"
#include "content/modelvariation.h"

namespace pugi {
class xml_node;
}

class CharacterBase;
class InventoryItem_t;
class Item;
class XOrShift_RNG_64;

// A loot table: weighted item entries. Least form: the tables are built in code until
// "data/loottables.xml" is read; read-only once built (any thread may roll).
class LootTable
{
public:
    struct Entry_t
    {
        SharedPointer<Item const> m_Item;
        double m_Weight = 1.0;
        // Rolled from a table entry marked so, the item is personal even inside a loot group.
        bool m_ForcePersonalLoot = false;
    };

    // Loads "data/loottables.xml"; the result is not examined.
    static void Initialize();

    // Rolls at most one item. `counts` are (count, probability) alternatives drawn with one
    // uniform value (nothing when the draw passes their sum; an empty list is one item); the
    // entry is picked by weight. Equipment gets its data word from `equipmentData`.
    bool GetItem(XOrShift_RNG_64& rng, std::vector<std::pair<unsigned short, double>> const& counts,
                 InventoryItem_t& item, SharedPointer<Item const>& definition, uint8_t minLevel, uint8_t maxLevel,
                 std::function<uint16_t()> const& equipmentData, bool& forcePersonal) const;

    std::vector<Entry_t> m_Entries;
};

class Species
{
public:
    // (count, probability) alternatives of one loot entry.
    using LootCounts_t = std::vector<std::pair<unsigned short, double>>;
    using PossibleLoot_t = std::vector<std::pair<SharedPointer<LootTable const>, LootCounts_t>>;

    // Effects the species shrugs off.
    struct Immunity_t
    {
        static constexpr uint32_t STUN = 1;
        static constexpr uint32_t SILENCE = 2;
        static constexpr uint32_t FEAR = 4;
        static constexpr uint32_t MOVEMENT = 8;
        static constexpr uint32_t ALL = 0xFFFFFFFFu;
        uint32_t m_Flags = 0;
    };

    virtual ~Species();

    // 0 playable, 1 NPC.
    virtual uint32_t GetType() const = 0;
    virtual uint32_t GetAttitudeFlagsForNPCGeneration() const = 0;
    // Movement bits (1 walking, 2 swimming, 4 flying) and spawn bits (0x10 ground, 0x20 liquid,
    // 0x40 air).
    virtual uint8_t GetPermittedMovement() const = 0;
    virtual uint8_t GetPermittedSpawn() const = 0;

    // Loads the species of `path` and fills `deferred` with steps the caller runs, in order, once
    // the terrain-object generator exists. False when the file cannot be read or a playable
    // species can start on no planet type; the species loaded before that stay registered.
    static bool Initialize(std::vector<std::function<void()>>& deferred,
                           std::string const& path = "data/characters.xml");
    // The registered species; empty when none has the identifier.
    static SharedPointer<Species const> Get(uint64_t id);

    // The loot descriptions among an element's children ("lootTable", "item"); none while loot
    // tables are not loaded.
    static PossibleLoot_t LoadPossibleLoot(pugi::xml_node const& element);

    // A random look: each slot that lists values and has no formula draws one of them.
    ModelVariationSlot::Variation_t GetRandomVariation(XOrShift_RNG_64& generator) const;

    unsigned long m_ID = 0;
    uint64_t m_AI = 0; // behaviour definition, 0 none
    std::string m_Name;
    std::string m_FileName; // the species' animated model file
    std::vector<ModelVariationSlot> m_VariationSlots;
    std::string m_PhaseFunction; // "GetPhase" of "npcAbilities"
    std::unordered_set<uint64_t> m_Buffs;
    std::map<std::string, unsigned long> m_FollowerLimits;
    Immunity_t m_Immunity;
    float m_Scale = 1.0f;
    std::unordered_map<std::string, std::string> m_LuaAttributes;

    // Both kinds by identifier.
    static std::unordered_map<unsigned long, SharedPointer<Species const>> IdMap;
    // The playable species of each faction in load order.
    static std::unordered_map<uint64_t, std::vector<SharedPointer<Species const>>> PlayableSpeciesByFaction;
};

class NpcSpecies : public Species
{
public:
    static constexpr uint8_t MOVEMENT_WALKING = 1;
    static constexpr uint8_t MOVEMENT_SWIMMING = 2;
    static constexpr uint8_t MOVEMENT_FLYING = 4;
    static constexpr uint8_t SPAWN_GROUND = 0x10;
    static constexpr uint8_t SPAWN_LIQUID = 0x20;
    static constexpr uint8_t SPAWN_AIR = 0x40;

    uint32_t GetType() const override { return 1; }
    uint32_t GetAttitudeFlagsForNPCGeneration() const override { return m_Attitude <= 2 ? m_Attitude : 2; }
    uint8_t GetPermittedMovement() const override { return m_MovementAndSpawn & 0x0F; }
    uint8_t GetPermittedSpawn() const override { return m_MovementAndSpawn & 0xF0; }

    uint32_t m_Attitude = 1; // 0 friendly, 1 neutral, 2 hostile
    // The loot a killed NPC of this species gives.
    PossibleLoot_t m_PossibleLoot;
    uint8_t m_MovementAndSpawn = MOVEMENT_WALKING | MOVEMENT_SWIMMING | SPAWN_GROUND;
};

// A species that players can play. The start search accepts a planet only when the planet's
// type identifier is one of `StartPlanetTypes`. Filled with the species, read-only afterwards.
class PlayableSpecies : public Species
{
public:
    struct Ability_t
    {
        uint64_t m_AbilityID = 0;
        uint8_t m_MinLevel = 0;
        bool m_AutoFill = false;
        bool m_AutoLearn = true;
    };

    uint32_t GetType() const override { return 0; }
    uint32_t GetAttitudeFlagsForNPCGeneration() const override { return 0; }
    uint8_t GetPermittedMovement() const override { return 3; }
    uint8_t GetPermittedSpawn() const override { return 0x10; }

    // True when a player of this species may start on planets of the type.
    bool CanStartOn(uint64_t planetTypeId) const { return StartPlanetTypes.count(planetTypeId) != 0; }

    std::unordered_set<uint64_t> StartPlanetTypes;
    std::unordered_set<uint64_t> m_ShipTypes;
    std::vector<Ability_t> m_Abilities;
    // Spawn point name -> vehicle type.
    std::unordered_map<std::string, uint64_t> m_StartVehicles;
    uint64_t m_FactionID = 0;
};

// Reads an "immunity" element's flags into `immunity` (true values only add bits); any other
// element changes nothing.
void LoadImmunity(pugi::xml_node const& element, Species::Immunity_t& immunity);

// Reads a "followerLimit" element (Name, Count default 1) into the map; a later entry of a name
// replaces the value; any other element changes nothing.
void LoadFollowerLimits(pugi::xml_node const& element, std::map<std::string, unsigned long>& limits);

// The look of an NPC that an element's "variation" children describe, as model-variation data and
// mask of the species (32 bytes); all zero when the species is unknown or has no variation slots.
std::array<unsigned char, 32> LoadNpcVariation(pugi::xml_node const& element, unsigned long species);

// How an area component filters and orders its victims ("SelectTargetsBy" and the filter
// children of a damage element). A plain value, read-only after loading.
struct TargetFilter_t
{
    enum ESelectionMode : uint32_t
    {
        ESelectionMode_MinHealth = 0,
        ESelectionMode_MaxHealth = 1,
        ESelectionMode_ClosestDistance = 2,
        ESelectionMode_FarthestDistance = 3,
        ESelectionMode_Random = 4,
        ESelectionMode_Threat = 5,
    };

    // Reads the order from the attribute `attribute` and the filter children of `node`.
    void Load(pugi::xml_node const& node, char const* attribute);
    // Whether the victim passes the filter's rules (do-not flag as the resolution recorded it).
    bool FilterDamageCharacter(SharedPointer<CharacterBase> const& caster, SharedPointer<CharacterBase> const& victim,
                               bool doNotFlag, TIME const& time) const;
    // 0 to 2: how strongly the filter prefers the character (weapon or AI kind, role names).
    uint32_t GetPreferredOrder(SharedPointer<CharacterBase> const& character) const;

    uint32_t m_SelectionMode = ESelectionMode_ClosestDistance;
    bool m_SortByDoNot = false;
    bool m_FilterDoNot = false;
    bool m_PreferMelee = false;
    bool m_PreferRanged = false;
    bool m_ExcludeMelee = false;
    bool m_ExcludeRanged = false;
    std::vector<std::string> m_PreferRoles;
    std::vector<std::string> m_ExcludeRoles;
};
