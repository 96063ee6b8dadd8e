// Packets of combat, abilities, buffs and terrain effects.
#include "network/networkpackets_wire.h"

using PacketWire::Each;

NetworkPacketDamage::NetworkPacketDamage(SharedPointer<Player_t> const& player, uint32_t count)
	: NetworkMultiPacket(NetworkPacketID(player, ~0ul), player, 24, count, 0xFFFFFFFFu, nullptr)
{
}
template<class Self, class IO>
void NetworkPacketDamage::LayoutStatic(Self&, IO&)
{
}
template<class Self, class IO>
void NetworkPacketDamage::LayoutElement(Self& e, IO& io)
{
	io(e.TargetID)(e.SourceID)(e.SourceDetail)(e.Health)(e.Amount)(e.StatB)(e.StatC)(e.StatD)(e.KindWord);
	io(e.DamageSequence)(e.SecondSourceID)(e.Extra);
}
VS_MULTI_PACKET_WIRE_IMPL(NetworkPacketDamage)

std::atomic<uint64_t> NetworkPacketDamageAnimation::Counter{0};

NetworkPacketDamageAnimation::NetworkPacketDamageAnimation(SharedPointer<Player_t> const& player, uint32_t count)
	: NetworkMultiPacketSendOnly(NetworkPacketID(player, ~0ul), player, 91, count, 0xFFFFFFFFu, nullptr)
{
}
template<class Self, class IO>
void NetworkPacketDamageAnimation::LayoutStatic(Self&, IO&)
{
}
template<class Self, class IO>
void NetworkPacketDamageAnimation::LayoutElement(Self& e, IO& io)
{
	io(e.CharacterID)(e.SourceID)(e.AnimationFlags)(e.Origin)(e.Terrain)(e.Direction)(e.Value)(e.AnimationID);
}
VS_MULTI_PACKET_WIRE_IMPL(NetworkPacketDamageAnimation)

template<class Self, class IO>
void NetworkPacketBeginCast::Layout(Self& p, IO& io)
{
	io(p.m_CastSubjectID)(p.m_CastTime)(p.m_SecondTime)(p.m_CasterID)(p.m_TargetID)(p.m_TargetDetail)(p.m_CastKind);
}
VS_SINGLE_PACKET_WIRE_IMPL(NetworkPacketBeginCast)

template<class Self, class IO>
void NetworkPacketAbortCast::Layout(Self& p, IO& io)
{
	io(p.m_CastValue)(p.m_Reason);
}
VS_SINGLE_PACKET_WIRE_IMPL(NetworkPacketAbortCast)

template<class Self, class IO>
void NetworkPacketUseAbility::Layout(Self& p, IO& io)
{
	io(p.m_TargetID)(p.m_AbilityID)(p.m_TargetByte);
}
VS_SINGLE_PACKET_WIRE_IMPL(NetworkPacketUseAbility)

template<class Self, class IO>
void NetworkPacketAbilityCooldown::LayoutStatic(Self&, IO&)
{
}
template<class Self, class IO>
void NetworkPacketAbilityCooldown::LayoutElement(Self& e, IO& io)
{
	io(e.CooldownID)(e.Total)(e.Remaining)(e.CooldownType);
}
VS_MULTI_PACKET_WIRE_IMPL(NetworkPacketAbilityCooldown)

template<class Self, class IO>
void NetworkPacketAbilityLearned::LayoutStatic(Self& p, IO& io)
{
	io(p.m_CharacterID);
}
template<class Self, class IO>
void NetworkPacketAbilityLearned::LayoutElement(Self& e, IO& io)
{
	io(e);
}
VS_MULTI_PACKET_WIRE_IMPL(NetworkPacketAbilityLearned)

uint8_t NetworkPacketBuff::GetFlags(uint32_t causerKind, uint32_t holderKind)
{
	// Buff causer kinds: NPC 0, player 1, space ship 2, vehicle 3.
	auto const causerCode = [](uint32_t kind) -> uint8_t {
		switch (kind)
		{
		case 1: return 0;
		case 0: return 1;
		case 3: return 2;
		case 2: return 3;
		default: return 4;
		}
	};
	auto const holderCode = [](uint32_t kind) -> uint8_t {
		switch (kind)
		{
		case 1: return 0;
		case 0: return 1;
		case 3: return 2;
		default: return 3;
		}
	};
	return uint8_t(8 * causerCode(causerKind) + holderCode(holderKind));
}

template<class Self, class IO>
void NetworkPacketBuff::LayoutStatic(Self&, IO&)
{
}
template<class Self, class IO>
void NetworkPacketBuff::LayoutElement(Self& e, IO& io)
{
	io(e.HolderID)(e.CauserID)(e.BuffID)(e.BuffInstance)(e.Duration)(e.Progress)(e.Stacks)(e.Damage)(e.CauserFlags);
}
VS_MULTI_PACKET_WIRE_IMPL(NetworkPacketBuff)

NetworkPacketWeaponAbilities::NetworkPacketWeaponAbilities(uint32_t count)
	: NetworkMultiPacket(NetworkPacketID(0xFFFFFFFFu, ~0ull), SharedPointer<Player_t>(), 69, count, 0xFFFFFFFFu,
	                     nullptr)
{
}
template<class Self, class IO>
void NetworkPacketWeaponAbilities::LayoutStatic(Self&, IO&)
{
}
template<class Self, class IO>
void NetworkPacketWeaponAbilities::LayoutElement(Self& e, IO& io)
{
	io(e.Slot)(e.AbilityID)(e.SlotFlag);
}
VS_MULTI_PACKET_WIRE_IMPL(NetworkPacketWeaponAbilities)

template<class Self, class IO>
void NetworkPacketWeaponExperience::LayoutStatic(Self&, IO&)
{
}
template<class Self, class IO>
void NetworkPacketWeaponExperience::LayoutElement(Self& e, IO& io)
{
	io(e.WeaponTypeID)(e.Experience)(e.Level)(e.ValueA)(e.ValueB);
}
VS_MULTI_PACKET_WIRE_IMPL(NetworkPacketWeaponExperience)

template<class Self, class IO>
void NetworkPacketTalentPoints::LayoutStatic(Self& p, IO& io)
{
	io(p.m_TalentSetID)(p.m_CharacterID);
}
template<class Self, class IO>
void NetworkPacketTalentPoints::LayoutElement(Self& e, IO& io)
{
	io(e.TalentID)(e.Points);
}
VS_MULTI_PACKET_WIRE_IMPL(NetworkPacketTalentPoints)

template<class Self, class IO>
void NetworkPacketExperience::Layout(Self& p, IO& io)
{
	io(p.m_Amount)(p.m_ValueA)(p.m_ValueB)(p.m_Flag)(p.m_Source);
}
VS_SINGLE_PACKET_WIRE_IMPL(NetworkPacketExperience)

template<class Self, class IO>
void NetworkPacketSeenTerrainEffect::Layout(Self& p, IO& io)
{
	io(p.m_EffectID);
}
VS_SINGLE_PACKET_WIRE_IMPL(NetworkPacketSeenTerrainEffect)

template<class Self, class IO>
void NetworkPacketTerrainEffectInfo::Layout(Self& p, IO& io)
{
	uint64_t areas = p.m_Areas.size();
	uint64_t points = p.m_Points.size();
	io(p.m_EffectID)(p.m_VectorA)(p.m_VectorB)(p.m_VectorC)(p.m_Values)(p.m_SignedValue)(areas)(points);
	Each(io, p.m_Areas, areas, 36, [](auto& io, auto& a) { io(a.Block)(a.Values); });
	Each(io, p.m_Points, points, 24, [](auto& io, auto& point) { io(point); });
}
VS_SINGLE_PACKET_WIRE_IMPL(NetworkPacketTerrainEffectInfo)

template<class Self, class IO>
void NetworkPacketTerrainEffectMovingDamage::LayoutStatic(Self& p, IO& io)
{
	io(p.m_Values)(p.m_EffectID);
}
template<class Self, class IO>
void NetworkPacketTerrainEffectMovingDamage::LayoutElement(Self& e, IO& io)
{
	io(e);
}
VS_MULTI_PACKET_WIRE_IMPL(NetworkPacketTerrainEffectMovingDamage)
