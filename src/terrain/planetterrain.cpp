#include "terrain/planetterrain.h"

void PlanetTerrain::InitializeStatic() {}
