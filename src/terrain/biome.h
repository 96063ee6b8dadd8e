// Biomes ("data/biomes.xml") and the selectors that planet types use to name them. The planet
// types themselves (and `Planet::Initialize`, which loads both) are with the planets in
// universe/spaceobject.h. Definitions are filled on the start-up thread (the species loader then
// appends its species entries) and only read afterwards; no lock guards them.
//
// So far a biome keeps what the catalogue, the planet types and the species need: its bounds,
// its default and liquid materials, its height formula text and its species lists.
#pragma once

#include <climits>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace pugi {
class xml_node;
}

// Height and gradient bounds of a species habitat; the caller sets the defaults.
struct BiomeAreaRestriction_t
{
    int32_t MinHeight = INT32_MIN;
    int32_t MaxHeight = INT32_MAX;
    uint32_t MaxGradient = UINT32_MAX;

    // "MinHeight", "MaxHeight", "MaxGradient"; a missing attribute keeps the field.
    void Load(pugi::xml_node const& node);
};

// A list of (block value, probability).
using LayerMaterial_t = std::vector<std::pair<uint32_t, double>>;

struct BiomeBase_t
{
    // What a species hands to a biome it lives in.
    struct PossibleSpecies_t
    {
        uint64_t SpeciesID = 0;
        uint64_t Flags = 0; // bits 2 and 3: 0 normal, 1 elite, 2 boss, 3 weak
        double Density = 1.0;
        double Health = 1.0;
        BiomeAreaRestriction_t AreaRestriction;
    };
    // (record, probability) in the order the species were loaded.
    using SpeciesList_t = std::vector<std::pair<PossibleSpecies_t, double>>;

    // Reads the base children of a biome element; `valid` is false when no default material
    // entry is usable (the element then makes no biome).
    static BiomeBase_t LoadFromXML(pugi::xml_node const& element, bool& valid);

    virtual ~BiomeBase_t() = default;

    LayerMaterial_t m_DefaultMaterial;
    uint32_t m_LiquidMaterial = 0;
    SpeciesList_t m_SingleNPCs;
    SpeciesList_t m_Herds;
};

struct Biome_t : BiomeBase_t
{
    // Contexts of the three- and two-dimensional height formulas; the formula only hands the
    // pointer on.
    struct Context_t;
    struct Context2D_t;

    // Reads a whole "biome" element; false (and `biome` untouched) when it makes no biome.
    static bool Load(pugi::xml_node const& element, Biome_t& biome);

    std::string m_Name;
    uint32_t m_Version = 0;
    int16_t m_MinHeight = -32768;
    int16_t m_MaxHeight = 32767;
    uint32_t m_MinGradient = 0;
    uint32_t m_MaxGradient = UINT32_MAX;
    uint32_t m_MinTemperature = 0;
    uint32_t m_MaxTemperature = UINT32_MAX;
    uint32_t m_TypicalTemperature = 0;
    bool m_PlayerSpawningAllowed = true;
    std::string m_HeightFormula;
    SpeciesList_t m_UndergroundSingleNPCs;
    SpeciesList_t m_UndergroundHerds;
};

// Chooses a biome; a selector that stands for exactly one biome returns it from
// `GetSingleBiome`, any other returns null.
class BiomeIdentifier
{
public:
    virtual ~BiomeIdentifier() = default;
    virtual BiomeBase_t const* GetSingleBiome() const = 0;
};

// A biome of the catalogue under its name with all its versions (the registry `Planet::Biomes`
// holds one per name; its address is stable for the run). Terrain globals refer to biomes by
// this name in files.
class BiomeIdentifierWithVersions : public BiomeIdentifier
{
public:
    explicit BiomeIdentifierWithVersions(std::string name) : m_Name(std::move(name)) {}
    BiomeBase_t const* GetSingleBiome() const override { return nullptr; }
    // The biome of a version; null when the name has none of it.
    Biome_t const* GetVersion(uint64_t version) const
    {
        auto const found = m_Versions.find(version);
        return found == m_Versions.end() ? nullptr : &found->second;
    }

    std::string m_Name;
    std::map<uint64_t, Biome_t> m_Versions;
};
