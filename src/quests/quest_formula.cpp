// The formula of quest NPC changes, compiled against their context.
#include "formula/compiled_formula_program.h"
#include "quests/quest.h"

VS_FORMULA_INSTANCE(unsigned long, QuestNpcChange_t::Context_t, unsigned long)
