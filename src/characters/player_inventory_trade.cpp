// Completing a trade between two characters: confirmations, the money check, the exchange of the
// offered stacks (undone whole when one does not fit), then the money, the changed slots of both
// sides, and the end of the trade so that a confirmation cannot be played again. Nothing in the
// protocol opens a trade yet.
#include <array>

#include "characters/player.h"
#include "network/network.h"
#include "network/networkpackets_catalogue.h"

namespace
{
constexpr uint32_t TradeNoRoomForTheirs = 400;
constexpr uint32_t TradeOwnDoesNotFit = 401;
constexpr uint32_t TradeMoneyShort = 403;
constexpr uint32_t TradeConfirmedWaiting = 404;
constexpr uint32_t TradePartnerConfirmed = 405;
constexpr uint32_t TradeWithdrawn = 406;
constexpr uint32_t TradePartnerWithdrew = 407;

using TradeBags_t = std::array<Player_t::Inventory_t::Bag_t, Player_t::Inventory_t::BagCount>;

// The bag position of a slot of this inventory (the offers refer to bag slots only).
bool TradeFind(Player_t::Inventory_t& inventory, InventoryItem_t const* slot, Player_t::InventoryPosition_t& at)
{
    for (uint8_t bag = 0; bag < Player_t::Inventory_t::BagCount; ++bag)
        for (uint16_t s = 0; s < Player_t::Inventory_t::BagSlots; ++s)
            if (&inventory.m_Bags[bag].m_Slots[s] == slot)
            {
                at = Player_t::InventoryPosition_t(bag, s);
                return true;
            }
    return false;
}

void TradeRestore(Player_t::Inventory_t& inventory, TradeBags_t const& copy)
{
    for (uint8_t bag = 0; bag < Player_t::Inventory_t::BagCount; ++bag)
    {
        inventory.m_Bags[bag].m_SlotCount = copy[bag].m_SlotCount;
        for (uint16_t s = 0; s < Player_t::Inventory_t::BagSlots; ++s)
            inventory.m_Bags[bag].m_Slots[s] = copy[bag].m_Slots[s];
    }
}

void TradeEnd(Player_t::Inventory_t& inventory)
{
    inventory.m_TradePartner = 0;
    inventory.m_TradeOffer.fill(nullptr);
    inventory.m_OfferedMoney = 0;
    inventory.m_TradeConfirmed = 0;
}
} // namespace

void Player_t::ConfirmTrade(SharedPointer<Player_t> const& player)
{
    if (!player)
        return;
    uint64_t partnerId = 0;
    {
        LOCK lock(*player->GetDefaultMutex(), INFINITE);
        partnerId = player->m_Inventory->m_TradePartner;
    }
    SharedPointer<Player_t> const partner = GetPlayer(partnerId);
    if (!partner || partner == player)
        return;
    ChangedSlots_t ownChanged, partnerChanged;
    {
        MutexBase* const mutexes[] = {player->GetDefaultMutex(), partner->GetDefaultMutex()};
        MULTILOCK lock(mutexes, INFINITE);
        Inventory_t& own = *player->m_Inventory;
        Inventory_t& other = *partner->m_Inventory;
        if (own.m_TradePartner != partnerId || other.m_TradePartner != player->m_CharacterID)
            return;
        if (own.m_TradeConfirmed)
        {
            own.m_TradeConfirmed = 0;
            NetworkClass::SendError(player, TradeWithdrawn, ENetworkPriority_2);
            return NetworkClass::SendError(partner, TradePartnerWithdrew, ENetworkPriority_2);
        }
        if (own.m_Currencies[""] < own.m_OfferedMoney)
            return NetworkClass::SendError(player, TradeMoneyShort, ENetworkPriority_2);
        own.m_TradeConfirmed = 1;
        if (!other.m_TradeConfirmed)
        {
            NetworkClass::SendError(player, TradeConfirmedWaiting, ENetworkPriority_2);
            return NetworkClass::SendError(partner, TradePartnerConfirmed, ENetworkPriority_2);
        }
        if (other.m_Currencies[""] < other.m_OfferedMoney)
        {
            other.m_TradeConfirmed = 0;
            return NetworkClass::SendError(partner, TradeMoneyShort, ENetworkPriority_2);
        }
        TradeBags_t ownCopy, otherCopy;
        for (uint8_t bag = 0; bag < Inventory_t::BagCount; ++bag)
        {
            ownCopy[bag].m_SlotCount = own.m_Bags[bag].m_SlotCount;
            otherCopy[bag].m_SlotCount = other.m_Bags[bag].m_SlotCount;
            for (uint16_t s = 0; s < Inventory_t::BagSlots; ++s)
            {
                ownCopy[bag].m_Slots[s] = own.m_Bags[bag].m_Slots[s];
                otherCopy[bag].m_Slots[s] = other.m_Bags[bag].m_Slots[s];
            }
        }
        auto take = [](Inventory_t& inventory, uint8_t k, ChangedSlots_t& changed) {
            InventoryItem_t* slot = inventory.m_TradeOffer[k];
            if (!slot)
                return InventoryItem_t();
            InventoryItem_t offered = *slot;
            *slot = InventoryItem_t();
            InventoryPosition_t at;
            if (TradeFind(inventory, slot, at))
                changed.insert(at);
            return offered;
        };
        for (uint8_t k = 0; k < Inventory_t::TradeOfferSlots; ++k)
        {
            InventoryItem_t ownItem = take(own, k, ownChanged);
            InventoryItem_t otherItem = take(other, k, partnerChanged);
            uint32_t ownCode = 0, otherCode = 0;
            partner->StoreItem(ownItem, partnerChanged);
            if (ownItem.GetCount() > 0)
                ownCode = TradeOwnDoesNotFit, otherCode = TradeNoRoomForTheirs;
            else
            {
                player->StoreItem(otherItem, ownChanged);
                if (otherItem.GetCount() > 0)
                    ownCode = TradeNoRoomForTheirs, otherCode = TradeOwnDoesNotFit;
            }
            if (ownCode != 0)
            {
                TradeRestore(own, ownCopy);
                TradeRestore(other, otherCopy);
                NetworkClass::SendError(player, ownCode, ENetworkPriority_2);
                return NetworkClass::SendError(partner, otherCode, ENetworkPriority_2);
            }
        }
        // The money changes hands, and the trade is over on both sides.
        uint64_t const ownMoney = own.m_OfferedMoney, otherMoney = other.m_OfferedMoney;
        AtomicParts_t ownParts, otherParts;
        TakeCurrency(player, "", ownMoney, ownParts);
        TakeCurrency(partner, "", otherMoney, otherParts);
        AddCurrency(partner, "", ownMoney, otherParts);
        AddCurrency(player, "", otherMoney, ownParts);
        TradeEnd(own);
        TradeEnd(other);
        MirrorInventoryChanges(player, ownChanged, std::move(ownParts));
        MirrorInventoryChanges(partner, partnerChanged, std::move(otherParts));
    }
    SendInventoryChanges(player, ownChanged, true);
    SendInventoryChanges(partner, partnerChanged, true);
}
