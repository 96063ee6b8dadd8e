#include "characters/ai.h"

bool AI_Base::Initialize()
{
    return true;
}
