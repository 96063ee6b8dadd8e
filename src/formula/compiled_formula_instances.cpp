// The formula kind without a domain context: plain numeric expressions.
#include "formula/compiled_formula_program.h"

VS_FORMULA_INSTANCE(double, void)
