// Model variation slots: the parts of a placed model that change with its surroundings. So far
// only the evaluation context of the slots' "Value" formulas is declared here; the formula
// receives a pointer to it as const and only hands it on to the slot's domain functions.
#pragma once

class ModelVariationSlot {
 public:
  struct Context_t;
};
