#include "content/achievement.h"

void Achievement::Initialize() {}
