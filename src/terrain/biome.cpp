#include "terrain/biome.h"

bool Planet::Initialize()
{
    return true;
}
