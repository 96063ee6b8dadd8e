#include "characters/npc.h"

std::atomic<uint64_t> NPC_t::IdCounter{0};
