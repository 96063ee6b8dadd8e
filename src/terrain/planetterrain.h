// The planet kind of terrain.
#pragma once

class PlanetTerrain
{
public:
    // Loads or builds the static noise caches under "data/cache"; the result is not examined.
    static void InitializeStatic();
};
