// Trading with the vendor the player talks to through item moves: buying an entry of the goods
// (money and barter items, with refund records), selling a stack (a full refund while its record
// holds, else onto the buyback list) and buying a sold stack back. The vendor must stand within
// the edit reach on the player's terrain.
#include <algorithm>

#include "characters/ai.h"
#include "characters/npc.h"
#include "characters/player.h"
#include "characters/player_inventory_move.h"
#include "content/items.h"
#include "network/network.h"
#include "network/networkpackets_catalogue.h"
#include "terrain/terrain.h"

namespace
{
constexpr uint32_t VendorMoneyShort = 450;
constexpr uint32_t VendorBarterShort = 451;
constexpr uint32_t VendorNoRoom = 1100;
constexpr uint64_t VendorRefundSeconds = 7200;
constexpr uint16_t VendorBuybackSlots = 32;

// The vendor the player talks to, when it stands within reach on the player's terrain.
SharedPointer<NPC_t> VendorInReach(Player_t const& player)
{
    if (player.m_TalkingToNpcID == ~0ul)
        return SharedPointer<NPC_t>();
    SharedPointer<NPC_t> npc = NPC_t::GetNpcByID(player.m_TalkingToNpcID);
    if (!npc || !player.m_Position->m_Terrain || npc->GetTerrain() != player.m_Position->m_Terrain)
        return SharedPointer<NPC_t>();
    VECTOR3<double, double, double> const a = npc->GetPositionDouble();
    VECTOR3<double, double, double> const b = player.GetPositionDouble();
    double const dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
    double const reach = static_cast<double>(Terrain::EditReach.load());
    if (dx * dx + dy * dy + dz * dz > reach * reach)
        return SharedPointer<NPC_t>();
    return npc;
}

uint64_t VendorMoney(Player_t& player)
{
    return player.m_Inventory->m_Currencies[""];
}

uint64_t VendorTimes(uint64_t a, uint64_t b)
{
    return b != 0 && a > std::numeric_limits<uint64_t>::max() / b ? std::numeric_limits<uint64_t>::max() : a * b;
}
} // namespace

bool InventoryVendorBuy(InventoryMove_t& move)
{
    SharedPointer<Player_t> const& player = move.Player;
    SharedPointer<NPC_t> npc;
    {
        LOCK lock(*player->GetDefaultMutex(), INFINITE);
        npc = VendorInReach(*player);
    }
    if (!npc)
        return false;
    MutexBase* const mutexes[] = {player->GetDefaultMutex(), npc->GetMutex()};
    move.Lock = std::make_unique<MULTILOCK>(mutexes, INFINITE);
    SharedPointer<AI_Base const> const ai = AI_Base::Get(npc->m_AIID);
    uint64_t const entry = uint64_t(move.FromSlot) | uint64_t(move.EffBag) << 8 | uint64_t(move.EffSlot) << 16;
    if (!ai || entry >= ai->m_SoldItems.size())
        return false;
    AI_Base::SoldItem_t const& goods = ai->m_SoldItems[entry];
    InventoryItem_t const& offered = goods.m_OfferedItem;
    if (!offered.GetItem())
        return false;
    Item const& definition = *offered.GetItem();
    uint16_t const count = move.Count;
    XOrShift_RNG_64 random = GetGoodFastRandomNumberGenerator();
    auto makeStack = [&](uint16_t n) {
        InventoryItem_t stack(offered.GetID(), offered.GetData(), offered.GetFlags(), n, offered.GetItem());
        definition.GetUpgradeSlots(stack, random);
        return stack;
    };
    uint64_t const price = VendorTimes(VendorTimes(definition.GetSellPrice(offered.GetFlags()), count), 2);
    if (VendorMoney(*player) < price)
    {
        NetworkClass::SendError(player, VendorMoneyShort, ENetworkPriority_2);
        return false;
    }
    std::vector<std::vector<InventoryItem_t>> barter(count);
    for (auto const& [id, cost] : goods.m_Requires)
        for (uint16_t i = 0; i < count; ++i)
        {
            std::vector<InventoryItem_t> taken = player->RemoveItem(id, cost, move.Changed, &move.Undo);
            uint64_t got = 0;
            for (InventoryItem_t& stack : taken)
                if (stack.GetCount() > 0)
                {
                    got += stack.GetCount();
                    barter[i].push_back(std::move(stack));
                }
            if (got != cost)
            {
                player->UndoInventoryChanges(move.Undo);
                NetworkClass::SendError(player, VendorBarterShort, ENetworkPriority_2);
                return false;
            }
        }
    std::vector<InventoryItem_t> stacks;
    if (definition.ForceFullVendorRefund() || !goods.m_Requires.empty())
        for (uint16_t i = 0; i < count; ++i)
        {
            InventoryItem_t single = makeStack(1);
            InventoryItem_t::DataList_t records = single.ParseData();
            auto refund = std::make_unique<InventoryItemVendorRefund>();
            refund->m_RefundLimit = player->GetPlayTime() + VendorRefundSeconds;
            refund->m_Buyer = player->m_CharacterID;
            refund->m_Items = barter[i];
            refund->m_Currencies[""] = price / count;
            records.push_back(std::move(refund));
            single.SetData(InventoryItem_t::SerializeData(records));
            stacks.push_back(std::move(single));
        }
    else
        stacks.push_back(makeStack(count));
    for (InventoryItem_t& stack : stacks)
    {
        player->StoreItem(stack, move.Changed, &move.Undo, nullptr);
        if (stack.GetCount() > 0)
        {
            player->UndoInventoryChanges(move.Undo);
            NetworkClass::SendError(player, VendorNoRoom, ENetworkPriority_2);
            return false;
        }
    }
    Player_t::TakeCurrency(player, "", price, move.Actions);
    return true;
}

bool InventoryVendorSell(InventoryMove_t& move)
{
    SharedPointer<Player_t> const& player = move.Player;
    if (!move.IsBagSlot(move.FromBag, move.FromSlot) || move.FromBag == Player_t::Inventory_t::BagBar ||
        !VendorInReach(*player))
        return true;
    Player_t::Inventory_t& inventory = move.Inventory();
    InventoryItem_t& source = inventory.m_Bags[move.FromBag].m_Slots[move.FromSlot];
    uint16_t const count = move.Count == 0xFFFF ? source.GetCount() : move.Count;
    if (source.IsEmpty() || count == 0 || count > source.GetCount() || !source.GetItem() || inventory.IsReferenced(&source))
        return false;
    Player_t::InventoryPosition_t const from(move.FromBag, move.FromSlot);
    InventoryItem_t::DataList_t const records = source.ParseData();
    InventoryItemVendorRefund const* refund = nullptr;
    for (auto const& record : records)
        if (record->GetType() == InventoryItem_t::DATA_VENDOR_REFUND)
            refund = static_cast<InventoryItemVendorRefund const*>(record.get());
    if (refund && refund->m_RefundLimit >= player->GetPlayTime() && refund->m_Buyer == player->m_CharacterID)
    {
        move.Changed.insert(from);
        move.Undo.emplace(from, source);
        source.RemoveItems(count);
        for (uint16_t i = 0; i < count; ++i)
            for (InventoryItem_t const& given : refund->m_Items)
            {
                InventoryItem_t copy = given;
                player->StoreItem(copy, move.Changed, &move.Undo, nullptr);
                if (copy.GetCount() > 0)
                {
                    player->UndoInventoryChanges(move.Undo);
                    return false;
                }
            }
        for (auto const& [name, amount] : refund->m_Currencies)
            Player_t::AddCurrency(player, name, VendorTimes(amount, count), move.Actions);
        return true;
    }
    uint64_t const value = VendorTimes(count, source.GetItem()->GetSellPrice(source.GetFlags()));
    if (value == 0)
        return true;
    move.Changed.insert(from);
    auto& buyback = inventory.m_Bags[Player_t::Inventory_t::Buyback];
    uint16_t const slots = std::min<uint16_t>(buyback.m_SlotCount, VendorBuybackSlots);
    for (uint16_t i = slots; i >= 1; --i)
    {
        buyback.m_Slots[i - 1] = i >= 2 ? buyback.m_Slots[i - 2] : InventoryItem_t();
        move.Changed.insert(Player_t::InventoryPosition_t(Player_t::Inventory_t::Buyback, static_cast<uint16_t>(i - 1)));
    }
    buyback.m_Slots[0].StackWith(source, count);
    Player_t::AddCurrency(player, "", value, move.Actions);
    return true;
}

bool InventoryVendorBuyBack(InventoryMove_t& move)
{
    SharedPointer<Player_t> const& player = move.Player;
    if (move.FromSlot >= VendorBuybackSlots || !VendorInReach(*player))
        return true;
    auto& buyback = move.Inventory().m_Bags[Player_t::Inventory_t::Buyback].m_Slots;
    InventoryItem_t& slot = buyback[move.FromSlot];
    if (slot.IsEmpty() || !slot.GetItem())
        return true;
    uint64_t const price = VendorTimes(slot.GetItem()->GetSellPrice(slot.GetFlags()), slot.GetCount());
    if (price > VendorMoney(*player))
        return true;
    Player_t::InventoryPosition_t const from(Player_t::Inventory_t::Buyback, move.FromSlot);
    move.Undo.emplace(from, slot);
    InventoryItem_t stack = slot;
    player->StoreItem(stack, move.Changed, &move.Undo, nullptr);
    if (stack.GetCount() > 0)
    {
        player->UndoInventoryChanges(move.Undo);
        return false;
    }
    // The list closes the gap and its last slot empties.
    for (uint16_t s = move.FromSlot; s + 1 < VendorBuybackSlots; ++s)
    {
        buyback[s] = buyback[s + 1];
        move.Changed.insert(Player_t::InventoryPosition_t(Player_t::Inventory_t::Buyback, s));
    }
    buyback[VendorBuybackSlots - 1] = InventoryItem_t();
    move.Changed.insert(Player_t::InventoryPosition_t(Player_t::Inventory_t::Buyback, VendorBuybackSlots - 1));
    Player_t::TakeCurrency(player, "", price, move.Actions);
    return true;
}
