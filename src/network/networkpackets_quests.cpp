// Packets of quests, scenarios, dialogs and achievements.
#include "network/networkpackets_wire.h"

using PacketWire::Counted;
using PacketWire::Each;
using PacketWire::Trailing;

NetworkPacketQuestID::NetworkPacketQuestID(NetworkPacketID const& id, SharedPointer<Player_t> const& player,
                                           NP_Type type, uint64_t word1, uint64_t word2, uint32_t answeredPacketID)
	: NetworkSinglePacket(id, player, type, answeredPacketID, nullptr), m_Word1(word1), m_Word2(word2)
{
}

template<class Self, class IO>
void NetworkPacketQuestID::Layout(Self& p, IO& io)
{
	io(p.m_Word1)(p.m_Word2);
	if (p.m_Header.m_Type == 52)
		io(p.m_Word3);
}
VS_SINGLE_PACKET_WIRE_IMPL(NetworkPacketQuestID)

std::optional<uint64_t> NetworkPacketQuestID::ToggledMarkState(uint64_t state)
{
	switch (state)
	{
	case 0: return 4;
	case 4: return 0;
	case 6: return 7;
	case 7: return 6;
	default: return std::nullopt;
	}
}

bool NetworkPacketQuestID::AddMarkedQuest(MarkedQuests_t& marked, uint64_t word1, uint64_t word2)
{
	std::pair<uint64_t, uint64_t> const id(word1, word2);
	if (marked.size() >= MaxMarkedQuests)
		return marked.count(id) != 0;
	marked.insert(id);
	return true;
}

template<class Self, class IO>
void NetworkPacketQuestInfo::Layout(Self& p, IO& io)
{
	// The record is the quest model's own network form, written as it is.
	io(std::pair<uint8_t const*, uint64_t>(p.m_QuestRecord.data(), p.m_QuestRecord.size()))(p.m_Value);
}
template<>
void NetworkPacketQuestInfo::Layout(NetworkPacketQuestInfo& p, PacketWire::Reader& io)
{
	// Without the quest model the record's extent is known only from the end: all bytes but
	// the last eight.
	uint64_t const record = io.Remaining() >= 8 ? io.Remaining() - 8 : 0;
	std::string bytes;
	io(std::pair<std::string&, int64_t>(bytes, int64_t(record)));
	p.m_QuestRecord.assign(bytes.begin(), bytes.end());
	io(p.m_Value);
}
VS_SINGLE_PACKET_WIRE_IMPL(NetworkPacketQuestInfo)

template<class Self, class IO>
void NetworkPacketQuestProgress::Layout(Self& p, IO& io)
{
	io(p.m_Word1)(p.m_Word2)(p.m_State)(Trailing{p.m_Progress});
}
VS_SINGLE_PACKET_WIRE_IMPL(NetworkPacketQuestProgress)

template<class Self, class IO>
void NetworkPacketCompleteQuest::LayoutStatic(Self& p, IO& io)
{
	io(p.m_Word1)(p.m_Word2)(p.m_EndCharacterID);
}
template<class Self, class IO>
void NetworkPacketCompleteQuest::LayoutElement(Self& e, IO& io)
{
	io(e.First)(e.Second);
}
VS_MULTI_PACKET_WIRE_IMPL(NetworkPacketCompleteQuest)

template<class Self, class IO>
void NetworkPacketAchievementProgress::LayoutStatic(Self& p, IO& io)
{
	io(p.m_AchievementID)(p.m_SecondID)(p.m_State);
}
template<class Self, class IO>
void NetworkPacketAchievementProgress::LayoutElement(Self& e, IO& io)
{
	io(e.Column)(e.Progress);
}
VS_MULTI_PACKET_WIRE_IMPL(NetworkPacketAchievementProgress)

template<class Self, class IO>
void NetworkPacketStartScenario::Layout(Self& p, IO& io)
{
	io(p.m_ScenarioID)(p.m_Stage);
}
VS_SINGLE_PACKET_WIRE_IMPL(NetworkPacketStartScenario)

NetworkPacketScenarioProgress::NetworkPacketScenarioProgress(uint64_t scenarioID, uint64_t instanceID, uint16_t stage,
                                                             uint8_t stateFlags,
                                                             std::map<uint64_t, std::vector<uint8_t>> const& progress)
	: NetworkSinglePacketSendOnly(NetworkPacketID(0xFFFFFFFFu, ~0ull), SharedPointer<Player_t>(), 95, 0xFFFFFFFFu,
	                              nullptr),
	  m_ScenarioID(scenarioID), m_InstanceID(instanceID), m_Stage(stage), m_StateFlags(stateFlags)
{
	for (auto const& [key, bytes] : progress)
		m_Entries.push_back({key, bytes});
}

template<class Self, class IO>
void NetworkPacketScenarioProgress::Layout(Self& p, IO& io)
{
	uint64_t entries = p.m_Entries.size();
	io(p.m_ScenarioID)(p.m_InstanceID)(p.m_Stage)(p.m_StateFlags)(entries);
	Each(io, p.m_Entries, entries, 16, [](auto& io, auto& e) { io(e.Key)(Counted{e.Bytes}); });
}
VS_SINGLE_PACKET_WIRE_IMPL(NetworkPacketScenarioProgress)

template<class Self, class IO>
void NetworkPacketAIDialog::Layout(Self& p, IO& io)
{
	io(p.m_DialogName)(p.m_Option);
}
VS_SINGLE_PACKET_WIRE_IMPL(NetworkPacketAIDialog)

template<class Self, class IO>
void NetworkPacketShareQuest::Layout(Self& p, IO& io)
{
	io(p.m_Word1)(p.m_Word2)(p.m_SharerID);
}
VS_SINGLE_PACKET_WIRE_IMPL(NetworkPacketShareQuest)
