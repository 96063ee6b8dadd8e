#include "terrain/biome.h"
