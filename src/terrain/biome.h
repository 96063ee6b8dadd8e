// Biomes ("data/biomes.xml") and the selectors that planet types use to name them. The planet
// types themselves (and `Planet::Initialize`, which loads both) are with the planets in
// universe/spaceobject.h. Definitions are filled on the start-up thread and only read afterwards.
#pragma once

struct Biome_t
{
    // Contexts of the three- and two-dimensional height formulas; the formula only hands the
    // pointer on.
    struct Context_t;
    struct Context2D_t;
};

// Chooses a biome; a selector that stands for exactly one biome returns it from
// `GetSingleBiome`, any other returns null.
class BiomeIdentifier
{
public:
    virtual ~BiomeIdentifier() = default;
    virtual Biome_t const* GetSingleBiome() const = 0;
};

#include <string>
#include <utility>

// A biome selector under its registered name (the biome registry `Planet::Biomes` holds one per
// name). Terrain globals refer to biomes by this name in files.
class BiomeIdentifierWithVersions : public BiomeIdentifier
{
public:
    explicit BiomeIdentifierWithVersions(std::string name) : m_Name(std::move(name)) {}
    Biome_t const* GetSingleBiome() const override { return nullptr; }
    std::string m_Name;
};
