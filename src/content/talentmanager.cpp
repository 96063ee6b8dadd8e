#include "content/talentmanager.h"

bool Talent_t::Initialize()
{
    return true;
}

void Talent_t::Initialize2() {}
