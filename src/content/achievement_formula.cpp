// The formula of achievement event handlers, compiled against their context.
#include "formula/compiled_formula_program.h"
#include "content/achievement.h"

VS_FORMULA_INSTANCE(unsigned long, const Achievement::EventHandler_t::Context_t, unsigned long, std::string)
