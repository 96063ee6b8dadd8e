// Biomes and planet types ("data/biomes.xml" and the planet-type files).
#pragma once

class Planet
{
public:
    // Loads the biomes and the planet-type files of every listed version; false on failure.
    static bool Initialize();
};
