// Packets of characters, positions and movement.
#include "network/networkpackets_wire.h"

using PacketWire::Counted;
using PacketWire::Each;
using PacketWire::Trailing;

NetworkPacketPlayerPositionReceive::NetworkPacketPlayerPositionReceive(SharedPointer<Player_t> const& player,
                                                                       NetworkPacketHeader const& header)
	: CharacterNetworkSinglePacket(player, header), m_ArrivalTime(GetHighPrecisionTime())
{
}

template<class Self, class IO>
void NetworkPacketPlayerPositionReceive::Layout(Self& p, IO& io)
{
	io(p.m_Position)(p.m_Velocity)(p.m_Rotation)(p.m_MovementSequence)(p.m_MovementFlags)(p.m_ExtraValue);
}
VS_SINGLE_PACKET_WIRE_IMPL(NetworkPacketPlayerPositionReceive)

template<class Self, class IO>
void NetworkPacketPlayerUniversePositionReceive::Layout(Self& p, IO& io)
{
	io(p.m_FirstPosition)(p.m_SecondPosition)(p.m_Rotation)(p.m_MovementSequence)(p.m_MovementFlags)(p.m_ExtraValue);
}
VS_SINGLE_PACKET_WIRE_IMPL(NetworkPacketPlayerUniversePositionReceive)

template<class Self, class IO>
void NetworkPacketPlayerUniversePositionSend::Layout(Self& p, IO& io)
{
	io(p.m_Terrain)(p.m_Position)(p.m_Rotation)(p.m_Sequence)(p.m_Flags)(p.m_Velocity);
}
VS_SINGLE_PACKET_WIRE_IMPL(NetworkPacketPlayerUniversePositionSend)

template<class Self, class IO>
void NetworkPacketPlayerMovement::LayoutStatic(Self& p, IO& io)
{
	io(p.m_Terrain)(p.m_Position)(p.m_Rotation)(p.m_ValueA)(p.m_ValueB)(p.m_MovementSequence)(p.m_MovementFlags);
	io(p.m_Velocity)(p.m_InstanceID);
}
template<class Self, class IO>
void NetworkPacketPlayerMovement::LayoutElement(Self& e, IO& io)
{
	io(e.RecordID)(e.RecordKind)(e.VectorA)(e.VectorB);
}
VS_MULTI_PACKET_WIRE_IMPL(NetworkPacketPlayerMovement)

template<class Self, class IO>
void NetworkPacketCharacterPositionEx::LayoutStatic(Self& p, IO& io)
{
	io(p.m_Terrain)(p.m_TerrainDetail);
}
template<class Self, class IO>
void NetworkPacketCharacterPositionEx::LayoutElement(Self& e, IO& io)
{
	io(e.EntityID)(e.Position)(e.Rotation)(e.Velocity)(e.StateWord)(e.MovementSequence)(e.VectorC)(e.ValueD)(e.ValueE);
}
VS_MULTI_PACKET_WIRE_IMPL(NetworkPacketCharacterPositionEx)

template<class Self, class IO>
void NetworkPacketCharacterUniversePositionEx::Layout(Self& p, IO& io)
{
	io(p.m_Terrain)(p.m_Position)(p.m_EntityID)(p.m_VectorA)(p.m_VectorB)(p.m_VectorC)(p.m_StateWord)(p.m_Extra);
}
VS_SINGLE_PACKET_WIRE_IMPL(NetworkPacketCharacterUniversePositionEx)

NetworkPacketCharacterEvent::NetworkPacketCharacterEvent(SharedPointer<Player_t> const& player, uint8_t kind,
                                                         uint32_t count)
	: NetworkMultiPacket(NetworkPacketID(player, ~0ul), player, 43, count, 0xFFFFFFFFu, nullptr), m_Kind(kind)
{
}
template<class Self, class IO>
void NetworkPacketCharacterEvent::LayoutStatic(Self& p, IO& io)
{
	io(p.m_Kind);
}
template<class Self, class IO>
void NetworkPacketCharacterEvent::LayoutElement(Self& e, IO& io)
{
	io(e);
}
VS_MULTI_PACKET_WIRE_IMPL(NetworkPacketCharacterEvent)

template<class Self, class IO>
void NetworkPacketInteract::Layout(Self& p, IO& io)
{
	io(p.m_TargetID)(p.m_Action)(p.m_QuestWord1)(p.m_QuestWord2)(p.m_QuestChoice);
}
VS_SINGLE_PACKET_WIRE_IMPL(NetworkPacketInteract)

template<class Self, class IO>
void NetworkPacketInteractModel::Layout(Self& p, IO& io)
{
	io(p.m_Model);
}
VS_SINGLE_PACKET_WIRE_IMPL(NetworkPacketInteractModel)

NetworkPacketCharacterInteractModel::NetworkPacketCharacterInteractModel(bool starts, bool characterIsNPC,
                                                                         uint64_t characterID, uint8_t spot,
                                                                         TerrainModelPosition_t const& model)
	: NetworkSinglePacketSendOnly(NetworkPacketID(0xFFFFFFFFu, ~0ull), SharedPointer<Player_t>(), 72, 0xFFFFFFFFu,
	                              nullptr),
	  m_Flags(uint8_t((characterIsNPC ? 1 : 0) | (starts ? 2 : 0))), m_Spot(spot), m_CharacterID(characterID),
	  m_Model(model)
{
}

template<class Self, class IO>
void NetworkPacketCharacterInteractModel::Layout(Self& p, IO& io)
{
	io(p.m_Flags)(p.m_Spot)(p.m_CharacterID)(p.m_Model);
}
VS_SINGLE_PACKET_WIRE_IMPL(NetworkPacketCharacterInteractModel)

template<class Self, class IO>
void NetworkPacketBeamTo::Layout(Self& p, IO& io)
{
	io(p.m_Terrain)(p.m_Position)(p.m_MarkerID);
}
VS_SINGLE_PACKET_WIRE_IMPL(NetworkPacketBeamTo)

template<class Self, class IO>
void NetworkPacketFlyToSpaceObject::Layout(Self& p, IO& io)
{
	io(p.m_Terrain)(p.m_QuestID);
}
VS_SINGLE_PACKET_WIRE_IMPL(NetworkPacketFlyToSpaceObject)

template<class Self, class IO>
void NetworkPacketVehicleInfo::Layout(Self& p, IO& io)
{
	io(p.m_Terrain)(p.m_VehicleID)(p.m_OccupantID)(p.m_UniversePosition)(p.m_VehicleType)(p.m_StateFlags);
	io(p.m_RemainingSeconds)(p.m_InstanceID);
	uint16_t occupants = uint16_t(std::min<size_t>(p.m_Occupants.size(), UINT16_MAX));
	io(occupants);
	Each(io, p.m_Occupants, occupants, 9, [](auto& io, auto& o) { io(o.CharacterID)(o.Seat); });
}
VS_SINGLE_PACKET_WIRE_IMPL(NetworkPacketVehicleInfo)

template<class Self, class IO>
void NetworkPacketNPCInfo::Layout(Self& p, IO& io)
{
	io(p.m_Terrain)(p.m_NPCID)(p.m_Health)(p.m_SecondValue)(p.m_CreationValue)(p.m_NPCFlags)(p.m_MinLevel);
	io(p.m_MaxLevel)(p.m_LevelOffset)(p.m_SpeciesID)(p.m_AIID)(p.m_FactionID)(p.m_MasterID)(p.m_Variation);
	io(p.m_Model)(p.m_ModelSpot)(p.m_InstanceID);
	uint16_t entries = uint16_t(std::min<size_t>(p.m_Entries.size(), UINT16_MAX));
	io(entries);
	Each(io, p.m_Entries, entries, 13, [](auto& io, auto& e) {
		io(e.ID)(e.Value)(e.Flags)(e.Text);
		if (e.Flags > 0x3FFF)
			io(e.Extra);
	});
	io(Trailing{p.m_Name});
}
VS_SINGLE_PACKET_WIRE_IMPL(NetworkPacketNPCInfo)

template<class Self, class IO>
void NetworkPacketNPCInfoChange::Layout(Self& p, IO& io)
{
	io(p.m_NPCID)(p.m_NPCFlags)(p.m_SpeciesID)(p.m_AIID)(p.m_Variation)(Trailing{p.m_Name});
}
VS_SINGLE_PACKET_WIRE_IMPL(NetworkPacketNPCInfoChange)

template<class Self, class IO>
void NetworkPacketPlayerInfo::Layout(Self& p, IO& io)
{
	io(p.m_Terrain)(p.m_CharacterID)(p.m_AllianceID)(p.m_Health)(p.m_FullHealth)(p.m_StatWords)(p.m_StatHalves);
	io(p.m_Name)(p.m_SecondName)(p.m_SpeciesID)(p.m_SpeciesWord)(p.m_Level)(p.m_PlayerFlags)(p.m_StateByte);
	for (auto& item : p.m_Equipment)
		io(item.ItemID)(item.Count)(Counted{item.Data});
	io(p.m_Variation)(p.m_Model)(p.m_ModelSpot)(p.m_InstanceID);
	uint64_t entries = p.m_AbilityEntries.size();
	io(entries);
	Each(io, p.m_AbilityEntries, entries, 9, [](auto& io, auto& e) { io(e.ID)(e.Value); });
}
VS_SINGLE_PACKET_WIRE_IMPL(NetworkPacketPlayerInfo)

template<class Self, class IO>
void NetworkPacketSpaceShip::Layout(Self& p, IO& io)
{
	io(p.m_ShipID)(p.m_OwnerID)(p.m_ShipFlags)(p.m_ShipValue)(p.m_StateCount)(p.m_CurrentObjectID);
	io(p.m_OriginObjectID)(p.m_CurrentSector)(p.m_OriginSector)(p.m_PositionSectors)(p.m_PositionOffsets);
	io(p.m_CourseValue)(p.m_SpeedFactor)(p.m_Vectors)(Counted{p.m_Name});
	uint64_t modules = p.m_Modules.size();
	io(modules);
	Each(io, p.m_Modules, modules, 34, [](auto& io, auto& m) {
		io(Counted{m.SlotName})(m.Index)(m.ItemID)(Counted{m.Data})(m.Count);
	});
}
VS_SINGLE_PACKET_WIRE_IMPL(NetworkPacketSpaceShip)

std::vector<NetworkPacketSpaceShip::ModuleRecord_t> NetworkPacketSpaceShip::SelectModuleRecords(
	ModuleAssignment const& ship, ModuleAssignment const& typeDefault)
{
	std::vector<ModuleRecord_t> records;
	for (auto const& [slot, items] : ship)
	{
		if (items.empty())
			continue;
		auto const found = typeDefault.find(slot);
		std::vector<PacketWire::ItemStack> const* defaults = found == typeDefault.end() ? nullptr : &found->second;
		for (size_t i = 0; i < items.size(); ++i)
		{
			PacketWire::ItemStack const& item = items[i];
			bool const differs = defaults == nullptr || i >= defaults->size() || (*defaults)[i].ItemID != item.ItemID ||
			                     !item.Data.empty() || item.Count != 0;
			if (differs)
				records.push_back({slot, i, item.ItemID, item.Data, item.Count});
		}
	}
	return records;
}
