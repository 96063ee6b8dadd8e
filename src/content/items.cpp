#include "content/items.h"

void ItemManager::Initialize1() {}

void ItemManager::Initialize2() {}
