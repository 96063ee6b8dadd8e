// The fuzz entry over the packet readers, shared by the libFuzzer target
// (tests/network/fuzz/packets_fuzzer.cpp) and the corpus replay of the unit tests.
//
// Input: one selector byte, then the payload. Selectors 0 to 130 go through the receive
// factory's type table (a type without a received class becomes NetworkPacketUnknown);
// larger selectors pick one catalogue class directly (also the classes this server only
// sends, and those of the server links), so every reader is reached.
#pragma once

#include <cstring>
#include <vector>

#include "network/networkpackets.h"
#include "network/networkpackets_catalogue.h"

namespace PacketFuzz
{
using Maker = NetworkPacket* (*)(SharedPointer<Player_t> const&, NetworkPacketHeader const&);

template<class P>
NetworkPacket* Make(SharedPointer<Player_t> const& player, NetworkPacketHeader const& header)
{
	return new P(player, header);
}

struct Target
{
	NP_Type Type;
	Maker Create;
};

inline std::vector<Target> const& DirectTargets()
{
	static std::vector<Target> const targets = {
		{2, &Make<NetworkPacketWrongSalt>},
		{17, &Make<NetworkPacketPlayerSelection>},
		{48, &Make<NetworkPacketPlayerList>},
		{56, &Make<NetworkPacketSocialServerLoginID>},
		{63, &Make<NetworkPacketGameServerLoginInfo>},
		{64, &Make<NetworkPacketGameServerLoginEx>},
		{100, &Make<NetworkPacketAddTemporaryPlayerResponse>},
		{104, &Make<NetworkPacketServerInfoOnline>},
		{105, &Make<NetworkPacketServerInfoOnlineUpdate>},
		{111, &Make<NetworkPacketSocialServerLogoutCharacter>},
		{117, &Make<NetworkPacketRelay>},
		{119, &Make<NetworkPacketRelayServerInfo>},
		{122, &Make<NetworkPacketCheckGameServerTokenForOtherServer>},
		{15, &Make<NetworkPacketWorldInfo>},
		{25, &Make<NetworkPacketEventSend>},
		{65, &Make<NetworkPacketPlanetType>},
		{66, &Make<NetworkPacketSectorVersion>},
		{67, &Make<NetworkPacketSectorVersionInfo>},
		{85, &Make<NetworkPacketAddUniverseTime>},
		{99, &Make<NetworkPacketDungeonInfo>},
		{116, &Make<NetworkPacketGeneratedPoIData>},
		{30, &Make<NetworkPacketPlayerInfo>},
		{34, &Make<NetworkPacketCharacterPositionEx>},
		{35, &Make<NetworkPacketNPCInfo>},
		{45, &Make<NetworkPacketSpaceShip>},
		{72, &Make<NetworkPacketCharacterInteractModel>},
		{78, &Make<NetworkPacketNPCInfoChange>},
		{79, &Make<NetworkPacketVehicleInfo>},
		{80, &Make<NetworkPacketPlayerMovement>},
		{81, &Make<NetworkPacketCharacterUniversePositionEx>},
		{82, &Make<NetworkPacketPlayerUniversePositionSend>},
		{24, &Make<NetworkPacketDamage>},
		{40, &Make<NetworkPacketBeginCast>},
		{42, &Make<NetworkPacketExperience>},
		{68, &Make<NetworkPacketWeaponExperience>},
		{76, &Make<NetworkPacketBuff>},
		{86, &Make<NetworkPacketAbilityCooldown>},
		{91, &Make<NetworkPacketDamageAnimation>},
		{94, &Make<NetworkPacketTerrainEffectInfo>},
		{97, &Make<NetworkPacketTerrainEffectMovingDamage>},
		{113, &Make<NetworkPacketAbilityLearned>},
		{123, &Make<NetworkPacketAbortCast>},
		{20, &Make<NetworkPacketItem>},
		{23, &Make<NetworkPacketUseItemInfo>},
		{61, &Make<NetworkPacketProfessionSkill>},
		{62, &Make<NetworkPacketRecipeLearned>},
		{75, &Make<NetworkPacketCurrency>},
		{49, &Make<NetworkPacketQuestInfo>},
		{51, &Make<NetworkPacketQuestProgress>},
		{52, &Make<NetworkPacketQuestID>},
		{84, &Make<NetworkPacketAchievementProgress>},
		{95, &Make<NetworkPacketScenarioProgress>},
		{112, &Make<NetworkPacketShareQuest>},
		{125, &Make<NetworkPacketFriendData>},
		{115, &Make<NetworkPacketAtomicPlayerAction>},
		{4, &Make<NetworkPacketForward>},
	};
	return targets;
}

inline constexpr unsigned TableSelectors = NP_HighestKnownType + 1;

// Reads the payload as a received packet of the selected class and runs its job.
inline void ReadPacket(uint8_t const* data, size_t size)
{
	if (size == 0)
		return;
	unsigned const selector = data[0];
	NP_Type type = 0;
	Maker create = nullptr;
	if (selector < TableSelectors)
	{
		type = selector;
		create = GetPacketTypeEntry(type).Create;
		if (!create)
			create = &Make<NetworkPacketUnknown>;
	}
	else
	{
		auto const& targets = DirectTargets();
		Target const& target = targets[(selector - TableSelectors) % targets.size()];
		type = target.Type;
		create = target.Create;
	}
	NetworkPacketHeader header;
	header.m_Type = type;
	header.m_PayloadSize = size - 1;
	header.Serialize(true, nullptr);
	SharedPointer<NetworkPacket> packet(MakeShared(create(SharedPointer<Player_t>(), header)));
	if (size > 1)
		std::memcpy(packet->GetReceivePacketBuffer(), data + 1, size - 1);
	packet->DoJob();
	if (auto* relay = dynamic_cast<NetworkPacketRelay*>(packet.Get()))
		NetworkPacketRelay::ParseCarried(relay->m_Carried.data(), relay->m_Carried.size());
	if (auto* markers = dynamic_cast<NetworkPacketMarkers*>(packet.Get()))
		markers->GetRequest();
}
} // namespace PacketFuzz
