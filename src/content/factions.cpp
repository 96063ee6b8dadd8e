#include "content/factions.h"

void Faction::Initialize() {}
