// Packets of items, crafting and currency.
#include "network/networkpackets_wire.h"

using PacketWire::Counted;
using PacketWire::Trailing;

NetworkPacketItem::NetworkPacketItem(SharedPointer<Player_t> const& player, uint64_t itemID,
                                     std::vector<uint8_t> itemData, uint16_t flags, uint16_t count, uint16_t slot,
                                     uint8_t bag, uint32_t requestID)
	: NetworkSinglePacketSendOnly(NetworkPacketID(player, ~0ul), player, 20, requestID, nullptr), m_ItemID(itemID),
	  m_ItemData(std::move(itemData)), m_Flags(flags), m_Count(count), m_Slot(slot), m_Bag(bag)
{
}

template<class Self, class IO>
void NetworkPacketItem::Layout(Self& p, IO& io)
{
	io(p.m_ItemID)(Counted{p.m_ItemData})(p.m_Flags)(p.m_Count)(p.m_Slot)(p.m_Bag);
}
VS_SINGLE_PACKET_WIRE_IMPL(NetworkPacketItem)

template<class Self, class IO>
void NetworkPacketItemPosition::Layout(Self& p, IO& io)
{
	io(p.m_Slot)(p.m_Bag);
}
VS_SINGLE_PACKET_WIRE_IMPL(NetworkPacketItemPosition)

template<class Self, class IO>
void NetworkPacketUseItemInfo::Layout(Self& p, IO& io)
{
	io(p.m_ItemID)(p.m_CharacterID)(Counted{p.m_ItemData})(p.m_Count)(p.m_ResultFlag);
}
VS_SINGLE_PACKET_WIRE_IMPL(NetworkPacketUseItemInfo)

template<class Self, class IO>
void NetworkPacketMoveItem::Layout(Self& p, IO& io)
{
	io(p.m_SourceSlot)(p.m_SourceBag)(p.m_TargetSlot)(p.m_TargetBag)(p.m_Count)(p.m_ID)(p.m_ThirdBag)(p.m_ThirdSlot);
}
VS_SINGLE_PACKET_WIRE_IMPL(NetworkPacketMoveItem)

template<class Self, class IO>
void NetworkPacketStartCrafting::LayoutStatic(Self& p, IO& io)
{
	io(p.m_RecipeID)(p.m_Count)(p.m_Flag);
}
template<class Self, class IO>
void NetworkPacketStartCrafting::LayoutElement(Self& e, IO& io)
{
	io(e.Bag)(e.Slot);
}
VS_MULTI_PACKET_WIRE_IMPL(NetworkPacketStartCrafting)

template<class Self, class IO>
void NetworkPacketProfessionSkill::LayoutStatic(Self& p, IO& io)
{
	io(p.m_CharacterID);
}
template<class Self, class IO>
void NetworkPacketProfessionSkill::LayoutElement(Self& e, IO& io)
{
	io(e.ProfessionID)(e.Skill)(e.SecondSkill);
}
VS_MULTI_PACKET_WIRE_IMPL(NetworkPacketProfessionSkill)

NetworkPacketRecipeLearned::NetworkPacketRecipeLearned(NetworkPacketID const& id, SharedPointer<Player_t> const& player,
                                                       uint32_t count, uint32_t answeredPacketID)
	: NetworkPacketAbilityLearned(id, player, 62, count, answeredPacketID)
{
}

NetworkPacketCurrency::NetworkPacketCurrency(SharedPointer<Player_t> const& player, std::string const& currency,
                                             uint64_t amount)
	: NetworkSinglePacketSendOnly(NetworkPacketID(player, ~0ul), player, 75, 0xFFFFFFFFu, nullptr), m_Amount(amount),
	  m_Currency(currency)
{
}

template<class Self, class IO>
void NetworkPacketCurrency::Layout(Self& p, IO& io)
{
	io(p.m_Amount)(Trailing{p.m_Currency});
}
VS_SINGLE_PACKET_WIRE_IMPL(NetworkPacketCurrency)
