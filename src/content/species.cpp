#include "content/species.h"

bool Species::Initialize(std::vector<std::function<void()>>&)
{
    return true;
}

void LootTable::Initialize() {}
