// Species ("data/characters.xml"), loot tables ("data/loottables.xml") with the loot roll, NPC
// ability rules and target filters. The registries are filled on the start-up thread and only
// read afterwards (no lock); species, tables and rules are constant once loaded and shared as
// `SharedPointer<... const>`. Rolls and variations touch only the caller's generator.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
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

class Ability;
class CharacterBase;
class InventoryItem_t;
class Item;
class XOrShift_RNG_64;

// Uniform draws over the caller's generator, as every content roll takes them. The real draw is
// one step times 2^-64 (0.9999999999999999 when that rounds to 1); the integer draw in [a, b] is
// the 128-bit multiply-and-reject (a + the step when [a, b] is the whole 64-bit range).
double UniformRealDraw(XOrShift_RNG_64& generator);
uint64_t UniformIntegerDraw(XOrShift_RNG_64& generator, uint64_t a, uint64_t b);

// A named loot table of "data/loottables.xml". Tables are registered on the start-up thread and
// never change afterwards; any thread may roll one with its own generator.
class LootTable
{
public:
    struct Item_t
    {
        uint64_t m_ItemID = 0;
        uint16_t m_Flags = 0;
        uint32_t m_MinLevel = 0;
        uint32_t m_MaxLevel = 0xFFFFFFFFu;
        double m_ProbabilityFactor = 1.0;
        uint16_t m_AmountFactor = 1;
        std::vector<std::string> m_Data;
        // Handed back with the rolled stack: the item stays personal even inside a loot group.
        bool m_ForcePersonalLoot = false;
    };
    // (Num, Probability) choices of one reference; the probabilities are absolute.
    using Numbers_t = std::vector<std::pair<unsigned short, double>>;

    // Loads the tables; false only when the file cannot be read or parsed. The first table of a
    // name wins.
    static bool Initialize(std::string const& path = "data/loottables.xml");
    static SharedPointer<LootTable const> GetLootTable(std::string const& name);
    // An entry's "Data" text as its list of words (the text itself, unsplit).
    static std::vector<std::string> DecodeData(std::string const& text);

    // Rolls at most one stack for a level range: one draw picks the Num, a second the entry by
    // weight among those eligible. Armour and weapons take their flags from `flagsSource`.
    // False when nothing drops (the item and definition may still have been written).
    bool GetItem(XOrShift_RNG_64& generator, Numbers_t const& numbers, InventoryItem_t& item,
                 SharedPointer<Item const>& definition, uint32_t lowLevel, uint32_t highLevel,
                 std::function<uint16_t()> const& flagsSource, bool& forcePersonalLoot) const;

    std::vector<Item_t> m_Items;
    // Stored with the table; the roll treats tables with and without it alike.
    bool m_DropByWeaponType = false;

    static std::unordered_map<std::string, SharedPointer<LootTable const>> LootTables;
};

// The loot a definition may give: per table reference its (Num, Probability) choices. A loaded
// list holds only references with at least one choice, and only choices with Num != 0 and
// Probability > 0.
using PossibleLoot_t = std::vector<std::pair<SharedPointer<LootTable const>, LootTable::Numbers_t>>;

// Which characters an ability rule or an area damage component may pick and how it ranks them.
// Read with its owner (which sets the start sort key first) and constant afterwards.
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
    enum EFollowers : uint32_t
    {
        EFollowers_Any = 0,
        EFollowers_Exclude = 1,
        EFollowers_Only = 2,
    };

    // Reads the sort key from the attribute `sortAttributeName` (an unlisted word keeps the start
    // value) and the filter children of `node`; unknown buff names are skipped.
    void Load(pugi::xml_node const& node, char const* sortAttributeName);
    // Whether the target passes. `doNotMark` is the caller's do-not-attack or do-not-heal mark of
    // this target; `now` counts buff stacks. The caller keeps the target stable meanwhile.
    bool FilterDamageCharacter(SharedPointer<CharacterBase> const& source, SharedPointer<CharacterBase> const& target,
                               bool doNotMark, TIME const& now) const;
    // 0 to 2: how strongly the filter prefers the candidate (its weapon style and role).
    uint32_t GetPreferredOrder(SharedPointer<CharacterBase> const& candidate) const;

    uint32_t m_SelectionMode = ESelectionMode_ClosestDistance;
    std::set<std::string> m_AllowedRoles;
    std::set<std::string> m_PreferredRoles;
    std::set<std::string> m_ExcludedRoles;
    bool m_AllowRanged = true;
    bool m_PreferRanged = false;
    bool m_AllowMelee = true;
    bool m_PreferMelee = false;
    bool m_SortByDoNot = false;
    bool m_FilterDoNot = false;
    bool m_FilterMaster = false;
    uint32_t m_Followers = EFollowers_Any;
    std::set<uint64_t> m_ConflictingBuffs;
    std::map<uint64_t, uint32_t> m_RequiredBuffs; // buff -> least number of stacks
};

// When and on whom an NPC may use one ability. Read from the "npcAbilities" of species and
// behaviour definitions; a rule whose ability did not resolve is never kept by a loader.
// Constant after start-up.
class NPCAbilityInfo
{
public:
    NPCAbilityInfo();
    NPCAbilityInfo(NPCAbilityInfo const&);
    NPCAbilityInfo(NPCAbilityInfo&&) noexcept;
    NPCAbilityInfo& operator=(NPCAbilityInfo const&);
    NPCAbilityInfo& operator=(NPCAbilityInfo&&) noexcept;
    ~NPCAbilityInfo();

    // Reads one "ability" element; `context` prefixes the warnings (for example "Species ID=7").
    static NPCAbilityInfo Load(pugi::xml_node const& element, std::string const& context);
    // Reads a "sequence" element: its resolved rules in order, numbered with one new sequence
    // id; an empty sequence takes no id.
    static std::vector<NPCAbilityInfo> LoadSequence(pugi::xml_node const& element, std::string const& context);

    SharedPointer<Ability const> m_Ability;
    double m_MinHealth = 0.0;
    double m_MaxHealth = 1.0;
    uint32_t m_MinTargets = 0;
    uint32_t m_InitialCooldown = 0;
    uint32_t m_Priority = 0;
    bool m_CheckFollowerLimits = false;
    bool m_MoveToTargetAlways = false;
    bool m_InterruptOnly = false;
    double m_TargetMinHealth = 0.0;
    double m_TargetMaxHealth = 1.0;
    uint64_t m_SharedCooldownAbilityID = 0;
    uint64_t m_SequenceID = ~0ull; // all bits: not in a sequence
    uint64_t m_SequencePosition = 0;
    uint64_t m_SequenceLength = 0;
    std::string m_Lua;
    std::set<uint32_t> m_Phases;
    TargetFilter_t m_TargetFilter;
};

// The next sequence id (0 at start); every non-empty sequence takes one.
extern std::atomic<uint64_t> NPCAbilityInfo_CurrentSequenceID;

// Appends a sequence's rules, in order, to a rule list.
std::vector<NPCAbilityInfo>& operator+=(std::vector<NPCAbilityInfo>& rules, std::vector<NPCAbilityInfo>&& sequence);

class Species
{
public:
    using LootCounts_t = LootTable::Numbers_t;
    using PossibleLoot_t = ::PossibleLoot_t;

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

    // The possible loot among an element's children: "lootTable" references to registered tables
    // and inline "item" entries, each with its (Num, Probability) choices.
    static PossibleLoot_t LoadPossibleLoot(pugi::xml_node const& element);

    // A random look: each slot that lists values and has no formula draws one of them.
    ModelVariationSlot::Variation_t GetRandomVariation(XOrShift_RNG_64& generator) const;

    unsigned long m_ID = 0;
    uint64_t m_AI = 0; // behaviour definition, 0 none
    std::string m_Name;
    std::string m_FileName; // the species' animated model file
    std::vector<ModelVariationSlot> m_VariationSlots;
    std::vector<NPCAbilityInfo> m_NPCAbilities;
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
