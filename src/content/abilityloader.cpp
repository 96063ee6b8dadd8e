#include "content/abilityloader.h"

void AbilityLoader::Initialize() {}
