// The formulas of biomes (heights and densities in 3D and 2D), compiled against the biome contexts.
#include "formula/compiled_formula_program.h"
#include "terrain/biome.h"

VS_FORMULA_INSTANCE(double, Biome_t::Context_t, unsigned long)
VS_FORMULA_INSTANCE(double, Biome_t::Context2D_t, unsigned long)
