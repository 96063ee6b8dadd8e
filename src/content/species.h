// Species ("data/characters.xml") and loot tables ("data/loottables.xml"). So far the registries
// are the least that the item loader's second pass reads: species by identifier with their model
// file names. They are filled on the start-up thread and only read afterwards (no lock).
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

    virtual ~Species() = default;

    // Loads the species and fills `deferred` with steps the caller runs, in order, once the
    // terrain-object generator exists. False when the species cannot be loaded.
    static bool Initialize(std::vector<std::function<void()>>& deferred);

    // The loot descriptions among an element's children ("lootTable", "item"); none while loot
    // tables are not loaded.
    static PossibleLoot_t LoadPossibleLoot(pugi::xml_node const& element);

    unsigned long m_ID = 0;
    std::string m_FileName;  // the species' animated model file
    // The loot a killed NPC of this species gives (NPC species only).
    PossibleLoot_t m_PossibleLoot;
    bool m_IsNpcSpecies = true;

    static std::unordered_map<unsigned long, SharedPointer<Species>> IdMap;
};

// A species that players can play. The start search accepts a planet only when the planet's
// type identifier is one of `StartPlanetTypes`; a new character starts aboard a ship of the
// first of `StartShipTypes` (in id order). Filled with the species, read-only afterwards.
class PlayableSpecies : public Species
{
public:
    PlayableSpecies();
    ~PlayableSpecies() override;
    std::unordered_set<uint64_t> StartPlanetTypes;
    std::unordered_set<uint64_t> StartShipTypes;

    // True when a player of this species may start on planets of the type.
    bool CanStartOn(uint64_t planetTypeId) const { return StartPlanetTypes.count(planetTypeId) != 0; }
};

// Reads a "followerLimit" element (Name, Count default 1) into the map; the first entry of a name
// stays; any other element changes nothing.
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
