#include "content/talentmanager.h"

std::unordered_map<std::string, SharedPointer<Talent_t const>> Talent_t::TalentNameMap;
std::map<unsigned long, SharedPointer<Talent_t const>> Talent_t::TalentMap;

bool Talent_t::Initialize()
{
    return true;
}

void Talent_t::Initialize2() {}
