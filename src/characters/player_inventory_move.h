// The working state of one move request, shared by the move cases (own places, vendors). Only
// the inventory's own sources include this; the player's default mutex guards everything the
// cases touch, as the request holds it.
#pragma once

#include <memory>

#include "characters/player.h"
#include "common/mutex.h"
#include "network/networkpackets_catalogue.h"

struct InventoryMove_t
{
    SharedPointer<Player_t> Player;
    uint8_t FromBag = 0;
    uint16_t FromSlot = 0;
    uint8_t ToBag = 0;
    uint16_t ToSlot = 0;
    // The effective destination: the host position for an upgrade slot, else the destination.
    uint8_t EffBag = 0;
    uint16_t EffSlot = 0;
    uint16_t Count = 0;
    uint16_t Cap = 0xFFFF;
    Player_t::ChangedSlots_t& Changed;
    Player_t::InventoryUndo_t Undo;
    AtomicParts_t Actions;
    // The lock the request keeps until it ends (the player's, or the player's and another's).
    std::unique_ptr<Lockable> Lock;

    InventoryMove_t(Player_t::ChangedSlots_t& changed) : Changed(changed) {}
    Player_t::Inventory_t& Inventory() const { return *Player->m_Inventory; }
    bool IsBagSlot(uint8_t bag, uint16_t slot) const;
    bool IsContainerSlot(uint8_t bag, uint16_t slot) const;
    // The slot of a valid bag or container position, else null.
    InventoryItem_t* Slot(uint8_t bag, uint16_t slot) const;
    // The core move between two slots; `requested` is the destination as the request names it,
    // `reported` the position sent back.
    bool Core(InventoryItem_t& source, Player_t::InventoryPosition_t from, InventoryItem_t& destination,
              Player_t::InventoryPosition_t requested, Player_t::InventoryPosition_t reported);
};

// The vendor cases: buying (from bag 106), selling (to bag 106), buying back (from bag 8).
bool InventoryVendorBuy(InventoryMove_t& move);
bool InventoryVendorSell(InventoryMove_t& move);
bool InventoryVendorBuyBack(InventoryMove_t& move);
