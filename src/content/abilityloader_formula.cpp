// The formula of ability damage, compiled against its context.
#include "formula/compiled_formula_program.h"
#include "content/abilityloader.h"

VS_FORMULA_INSTANCE(double, AbilityDamage::Context_t, unsigned long, std::string)
