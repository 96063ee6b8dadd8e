// Biomes and planet types ("data/biomes.xml" and the planet-type files).
#pragma once

class Planet
{
public:
    // Loads the biomes and the planet-type files of every listed version; false on failure.
    static bool Initialize();
};

struct Biome_t
{
    // Contexts of the three- and two-dimensional height formulas; the formula only hands the
    // pointer on.
    struct Context_t;
    struct Context2D_t;
};
