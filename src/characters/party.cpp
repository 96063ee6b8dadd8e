#include "characters/party.h"

#include "characters/player.h"

MUTEX Party::Mutexes[Party::MUTEX_COUNT];

Party::Member_t::Member_t() = default;
Party::Member_t::Member_t(Member_t const& other) = default;
Party::Member_t& Party::Member_t::operator=(Member_t const& other) = default;
Party::Member_t::~Member_t() = default;
