// One item of loot offered to a player, kept in the player's list of open loot. A plain value:
// the owner of the list (under the player's default mutex) reads and drops it. Kept apart from
// character.h so that the wide header need not carry the inventory types.
#pragma once

#include <functional>
#include <utility>

#include "characters/character.h"
#include "content/inventory.h"

struct CharacterBase::CurrentLoot_t
{
    // Hands the item to the player through the given handler; supplied with the item by the
    // loot code.
    using Store_t = std::function<void(SharedPointer<Player_t> const&, InventoryItem_t::Handler_t const&)>;
    // Loot is always listed under this inventory position.
    static constexpr int32_t LootInventoryPosition = 101;

    CurrentLoot_t(Store_t store, InventoryItem_t item) : Store(std::move(store)), Item(std::move(item)) {}

    Store_t Store;
    InventoryItem_t Item;
    int32_t InventoryPosition = LootInventoryPosition;
};
