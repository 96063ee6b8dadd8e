// Atomic player actions: the part kinds with their wire forms, the batch packet (type 115)
// with its all-or-nothing application, and the self-sending batch.
#include "network/networkpackets_wire.h"

using PacketWire::Counted;
using PacketWire::Each;

#define VS_ATOMIC_PART_WIRE_IMPL(Class)                                                                                \
	uint64_t Class::GetSerializedSize() const                                                                          \
	{                                                                                                                  \
		return PacketWire::SizeOf(*this, [](auto& p, auto& io) { Layout(p, io); });                                    \
	}                                                                                                                  \
	Network::Buffer_t Class::Serialize(Network::Buffer_t const& out) const                                            \
	{                                                                                                                  \
		return PacketWire::WriteOf(*this, out, [](auto& p, auto& io) { Layout(p, io); });                              \
	}                                                                                                                  \
	Network::CBuffer_t Class::Deserialize(Network::CBuffer_t const& in)                                               \
	{                                                                                                                  \
		return PacketWire::ReadOf(*this, in, [](auto& p, auto& io) { Layout(p, io); });                                \
	}                                                                                                                  \
	bool Class::TryDeserialize(Network::CBuffer_t& in)                                                                 \
	{                                                                                                                  \
		PacketWire::Reader io{in};                                                                                     \
		Layout(*this, io);                                                                                             \
		in = io.m_In;                                                                                                  \
		return io.m_Failures == 0;                                                                                     \
	}

template<class Self, class IO>
void PlayerActionAddExperience::Layout(Self& p, IO& io)
{
	io(p.m_Experience);
}
VS_ATOMIC_PART_WIRE_IMPL(PlayerActionAddExperience)

template<class Self, class IO>
void PlayerActionSetItem::Layout(Self& p, IO& io)
{
	io(p.m_Bag)(p.m_Slot)(p.m_ItemID)(p.m_Flags)(Counted{p.m_ItemData})(p.m_Count);
}
VS_ATOMIC_PART_WIRE_IMPL(PlayerActionSetItem)

template<class Self, class IO>
void PlayerActionAddAchievementProgress::Layout(Self& p, IO& io)
{
	uint32_t outer = uint32_t(std::min<size_t>(p.m_Entries.size(), UINT32_MAX));
	io(p.m_AchievementID)(p.m_SecondValue)(outer);
	Each(io, p.m_Entries, outer, 12, [](auto& io, auto& o) {
		uint32_t inner = uint32_t(std::min<size_t>(o.Entries.size(), UINT32_MAX));
		io(o.Key)(inner);
		Each(io, o.Entries, inner, 16, [](auto& io, auto& e) { io(e.Key)(Counted{e.Progress}); });
	});
}
VS_ATOMIC_PART_WIRE_IMPL(PlayerActionAddAchievementProgress)

template<class Self, class IO>
void PlayerActionSetQuestProgress::Layout(Self& p, IO& io)
{
	io(p.m_Word1)(p.m_Word2)(p.m_State)(Counted{p.m_FirstBytes})(Counted{p.m_SecondBytes});
}
VS_ATOMIC_PART_WIRE_IMPL(PlayerActionSetQuestProgress)

template<class Self, class IO>
void PlayerActionChangeWeaponAbility::Layout(Self& p, IO& io)
{
	io(p.m_FirstName)(p.m_SecondName)(p.m_AbilityID)(p.m_Flag)(p.m_Slot);
}
VS_ATOMIC_PART_WIRE_IMPL(PlayerActionChangeWeaponAbility)

template<class Self, class IO>
void PlayerActionSetTalentPoints::Layout(Self& p, IO& io)
{
	uint32_t count = uint32_t(std::min<size_t>(p.m_Points.size(), UINT32_MAX));
	io(p.m_TalentSetName)(count);
	if constexpr (IO::IsReader)
	{
		std::vector<std::pair<uint64_t, uint8_t>> entries;
		Each(io, entries, count, 9, [](auto& io, auto& e) { io(e.first)(e.second); });
		p.m_Points.insert(entries.begin(), entries.end());
	}
	else
	{
		uint32_t n = 0;
		for (auto const& [talent, points] : p.m_Points)
			if (n++ < count)
				io(talent)(points);
	}
}
VS_ATOMIC_PART_WIRE_IMPL(PlayerActionSetTalentPoints)

template<class Self, class IO>
void PlayerActionSetProfessionSkill::Layout(Self& p, IO& io)
{
	io(p.m_ProfessionID)(p.m_Skill)(p.m_SecondSkill);
}
VS_ATOMIC_PART_WIRE_IMPL(PlayerActionSetProfessionSkill)

template<class Self, class IO>
void PlayerActionSetCurrencyAmount::Layout(Self& p, IO& io)
{
	io(p.m_Currency)(p.m_Amount);
}
VS_ATOMIC_PART_WIRE_IMPL(PlayerActionSetCurrencyAmount)

template<class Self, class IO>
void PlayerActionAddLearnedRecipe::Layout(Self& p, IO& io)
{
	io(p.m_ID);
}
VS_ATOMIC_PART_WIRE_IMPL(PlayerActionAddLearnedRecipe)

template<class Self, class IO>
void PlayerActionAddLearnedAbility::Layout(Self& p, IO& io)
{
	io(p.m_ID);
}
VS_ATOMIC_PART_WIRE_IMPL(PlayerActionAddLearnedAbility)

template<class Self, class IO>
void PlayerActionUpdateSpaceship::Layout(Self& p, IO& io)
{
	io(p.m_ShipID)(p.m_Name)(Counted{p.m_ShipData});
}
VS_ATOMIC_PART_WIRE_IMPL(PlayerActionUpdateSpaceship)

template<class Self, class IO>
void PlayerActionUpdateBuff::Layout(Self& p, IO& io)
{
	io(p.m_CauserKind)(p.m_CauserID)(p.m_BuffID)(Counted{p.m_BuffData});
}
VS_ATOMIC_PART_WIRE_IMPL(PlayerActionUpdateBuff)

template<class Self, class IO>
void PlayerActionFriend::Layout(Self& p, IO& io)
{
	io(p.m_GlobalID)(p.m_Name)(p.m_Note)(p.m_FriendAction);
}
VS_ATOMIC_PART_WIRE_IMPL(PlayerActionFriend)

std::unique_ptr<AtomicPlayerActionPart> AtomicPlayerActionPart::Create(uint8_t kind,
                                                                       NetworkPacketAtomicPlayerAction* packet)
{
	std::unique_ptr<AtomicPlayerActionPart> part;
	switch (kind)
	{
	case AddExperience: part = std::make_unique<PlayerActionAddExperience>(); break;
	case SetItem: part = std::make_unique<PlayerActionSetItem>(); break;
	case AddAchievementProgress: part = std::make_unique<PlayerActionAddAchievementProgress>(); break;
	case SetQuestProgress: part = std::make_unique<PlayerActionSetQuestProgress>(); break;
	case ChangeWeaponAbility: part = std::make_unique<PlayerActionChangeWeaponAbility>(); break;
	case SetTalentPoints: part = std::make_unique<PlayerActionSetTalentPoints>(); break;
	case SetProfessionSkill: part = std::make_unique<PlayerActionSetProfessionSkill>(); break;
	case SetCurrencyAmount: part = std::make_unique<PlayerActionSetCurrencyAmount>(); break;
	case AddLearnedRecipe: part = std::make_unique<PlayerActionAddLearnedRecipe>(); break;
	case AddLearnedAbility: part = std::make_unique<PlayerActionAddLearnedAbility>(); break;
	case UpdateSpaceship: part = std::make_unique<PlayerActionUpdateSpaceship>(); break;
	case UpdateBuff: part = std::make_unique<PlayerActionUpdateBuff>(); break;
	case Friend: part = std::make_unique<PlayerActionFriend>(); break;
	default: return nullptr;
	}
	part->m_Packet = packet;
	return part;
}

// ---- The batch packet ---------------------------------------------------------------------------

NetworkPacketAtomicPlayerAction::NetworkPacketAtomicPlayerAction(NetworkPacketID const& id,
                                                                 SharedPointer<Player_t> const& player)
	: NetworkSinglePacket(id, player, 115, 0xFFFFFFFFu, nullptr)
{
}

NetworkPacketAtomicPlayerAction::~NetworkPacketAtomicPlayerAction()
{
	if (m_Completion)
		m_Completion();
}

uint64_t NetworkPacketAtomicPlayerAction::GetSerializedSize() const
{
	uint64_t size = 0;
	for (auto const& part : m_Parts)
		size += 1 + part->GetSerializedSize();
	return size;
}

Network::Buffer_t NetworkPacketAtomicPlayerAction::Serialize(Network::Buffer_t const& out)
{
	Network::Buffer_t cursor = out;
	for (auto const& part : m_Parts)
	{
		cursor = Network::Serialize(cursor, part->GetType());
		cursor = part->Serialize(cursor);
	}
	return cursor;
}

Network::CBuffer_t NetworkPacketAtomicPlayerAction::Deserialize(Network::CBuffer_t const& in)
{
	// The whole batch is decoded before anything is applied: a part that is cut short or of
	// an unknown kind makes the batch malformed, so a damaged batch changes nothing rather
	// than the parts that happen to precede the damage.
	Network::CBuffer_t cursor = in;
	while (cursor.m_Size > 0)
	{
		uint8_t kind = 0;
		Network::TryDeserialize(cursor, kind);
		std::unique_ptr<AtomicPlayerActionPart> part = AtomicPlayerActionPart::Create(kind, this);
		if (!part || !part->TryDeserialize(cursor))
		{
			m_Malformed = true;
			break;
		}
		m_Parts.push_back(std::move(part));
	}
	return cursor;
}

bool NetworkPacketAtomicPlayerAction::Apply(AtomicPlayerActionTarget& player)
{
	if (m_Malformed || !player.AcceptsAtomicPlayerActions())
		return false;
	bool applied = true;
	for (size_t i = 0; i < m_Parts.size(); ++i)
	{
		if (m_Parts[i]->Do(player))
			continue;
		applied = false;
		for (size_t j = i + 1; j-- > 0;)
			if (m_Parts[j]->m_Undo)
				m_Parts[j]->m_Undo(player);
		m_LockedShip.reset();
		player.OnAtomicPlayerActionFailed();
		break;
	}
	for (auto& part : m_Parts)
		if (part->m_After)
			part->m_After(player, *part);
	return applied;
}

// ---- The self-sending batch ---------------------------------------------------------------------

AutoAtomicPlayerAction::AutoAtomicPlayerAction(SharedPointer<AtomicPlayerActionHome> const& player)
	: m_Player(player)
{
}

AutoAtomicPlayerAction::~AutoAtomicPlayerAction()
{
	Send();
}

void AutoAtomicPlayerAction::Add(std::unique_ptr<AtomicPlayerActionPart> part)
{
	if (part)
		m_Parts.push_back(std::move(part));
}

void AutoAtomicPlayerAction::Send()
{
	if (!m_Player || m_Parts.empty())
		return;
	uint64_t const homeLink = m_Player->GetHomeLinkID();
	if (homeLink == ~0ull)
		return;
	m_Player->AtomicPlayerActionsInFlight().fetch_add(1);
	SharedPointer<NetworkPacketAtomicPlayerAction> packet(MakeShared(new NetworkPacketAtomicPlayerAction(
		NetworkPacketID(m_Player->GetNextPacketID(), homeLink), SharedPointer<Player_t>())));
	for (auto& part : m_Parts)
	{
		part->m_Packet = packet.Get();
		packet->m_Parts.push_back(std::move(part));
	}
	m_Parts.clear();
	SharedPointer<AtomicPlayerActionHome> player = m_Player;
	packet->m_Completion = [player]() { player->AtomicPlayerActionsInFlight().fetch_sub(1); };
	m_Player->SendAtomicPlayerActionPacket(packet);
}
