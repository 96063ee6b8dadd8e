#include "characters/droppeditem.h"

std::atomic<uint64_t> DroppedItem_t::IdCounter{0};
