// The formula of buff values, compiled against the buff context.
#include "formula/compiled_formula_program.h"
#include "content/buffmanager.h"

VS_FORMULA_INSTANCE(double, Buff::Context_t, unsigned long, std::string)
