// The formula of model variation slots, compiled against the slot context.
#include "formula/compiled_formula_program.h"
#include "content/modelvariation.h"

VS_FORMULA_INSTANCE(unsigned long, const ModelVariationSlot::Context_t, unsigned long, std::string, VECTOR2<long, long>, VECTOR2<long, long>)
