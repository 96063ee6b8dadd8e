// The formula of instance encounters (their conditions), compiled against the encounter's context.
#include "formula/compiled_formula_program.h"
#include "terrain/specialterrains.h"

VS_FORMULA_INSTANCE(unsigned long, TerrainInstance::Encounter_t::ConditionFormulaContext_t, unsigned long, std::string)
