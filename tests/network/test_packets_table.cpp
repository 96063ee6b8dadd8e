// The receive factory's type table builds the catalogue's class for every type a client
// may send, on the right job queue.
#include <typeindex>

#include "test_packets_examples.h"

namespace
{
struct Row
{
	NP_Type Type;
	std::type_index Class;
	EQueuePriority Priority;
	bool CharacterBound;
};

template<class P>
Row R(NP_Type type, EQueuePriority priority, bool characterBound = false)
{
	return {type, typeid(P), priority, characterBound};
}
} // namespace

TEST(PacketTypeTable, BuildsTheCatalogueClasses)
{
	std::vector<Row> const rows = {
		R<NetworkPacketLoginUserPW>(0, QUEUE_PRIORITY_1),
		R<NetworkPacketLoginUserPWUpdate>(1, QUEUE_PRIORITY_1),
		R<NetworkPacketLoginOtherServer>(4, QUEUE_PRIORITY_5),
		R<NetworkPacketPlayerPositionReceive>(9, QUEUE_PRIORITY_0, true),
		R<NetworkPacketLoginGameServerToken>(11, QUEUE_PRIORITY_5),
		R<NetworkPacketEnterWorld>(16, QUEUE_PRIORITY_1),
		R<NetworkPacketCreateCharacter>(18, QUEUE_PRIORITY_1),
		R<NetworkPacketChatMessage>(21, QUEUE_PRIORITY_1),
		R<NetworkPacketItemPosition>(23, QUEUE_PRIORITY_0, true),
		R<NetworkPacketEventReceive>(25, QUEUE_PRIORITY_0, true),
		R<NetworkPacketPartyChange>(29, QUEUE_PRIORITY_1),
		R<NetworkPacketMoveItem>(32, QUEUE_PRIORITY_0, true),
		R<NetworkPacketUseAbility>(36, QUEUE_PRIORITY_0, true),
		R<NetworkPacketInteract>(37, QUEUE_PRIORITY_0, true),
		R<NetworkPacketFlyToSpaceObject>(38, QUEUE_PRIORITY_1),
		R<NetworkPacketBeamTo>(39, QUEUE_PRIORITY_0, true),
		R<NetworkPacketCharacterEvent>(43, QUEUE_PRIORITY_1),
		R<NetworkPacketStartCrafting>(44, QUEUE_PRIORITY_0),
		R<NetworkPacketItemPosition>(47, QUEUE_PRIORITY_0, true),
		R<NetworkPacketQuestID>(49, QUEUE_PRIORITY_1),
		R<NetworkPacketQuestID>(50, QUEUE_PRIORITY_1),
		R<NetworkPacketCompleteQuest>(52, QUEUE_PRIORITY_1),
		R<NetworkPacketWeaponAbilities>(69, QUEUE_PRIORITY_1),
		R<NetworkPacketItemPosition>(70, QUEUE_PRIORITY_0, true),
		R<NetworkPacketMarkers>(71, QUEUE_PRIORITY_1),
		R<NetworkPacketInteractModel>(72, QUEUE_PRIORITY_0, true),
		R<NetworkPacketQuestID>(73, QUEUE_PRIORITY_1),
		R<NetworkPacketQuestID>(74, QUEUE_PRIORITY_1),
		R<NetworkPacketLua>(77, QUEUE_PRIORITY_1),
		R<NetworkPacketPlayerUniversePositionReceive>(82, QUEUE_PRIORITY_0, true),
		R<NetworkPacketTalentPoints>(83, QUEUE_PRIORITY_1),
		R<NetworkPacketFavoritePlanets>(87, QUEUE_PRIORITY_1),
		R<NetworkPacketItemPosition>(92, QUEUE_PRIORITY_0, true),
		R<NetworkPacketItemPosition>(93, QUEUE_PRIORITY_0, true),
		R<NetworkPacketSeenTerrainEffect>(94, QUEUE_PRIORITY_2, true),
		R<NetworkPacketStartScenario>(95, QUEUE_PRIORITY_2),
		R<NetworkPacketInteractModel>(96, QUEUE_PRIORITY_0, true),
		R<NetworkPacketQuestID>(98, QUEUE_PRIORITY_1),
		R<NetworkPacketAddTemporaryPlayer>(100, QUEUE_PRIORITY_5),
		R<NetworkPacketSocialServerLoginCharacter>(110, QUEUE_PRIORITY_2),
		R<NetworkPacketAIDialog>(111, QUEUE_PRIORITY_1),
		R<NetworkPacketQuestID>(112, QUEUE_PRIORITY_1),
		R<NetworkPacketSettings>(121, QUEUE_PRIORITY_1),
		R<NetworkPacketAddFriendByName>(125, QUEUE_PRIORITY_2),
		R<NetworkPacketAddFriendByName>(126, QUEUE_PRIORITY_2),
		R<NetworkPacketEditFriend>(127, QUEUE_PRIORITY_2),
		R<NetworkPacketEditFriend>(128, QUEUE_PRIORITY_2),
		R<NetworkPacketEditFriend>(129, QUEUE_PRIORITY_2),
		R<NetworkPacketEditFriend>(130, QUEUE_PRIORITY_2),
	};
	for (Row const& row : rows)
	{
		SCOPED_TRACE(row.Type);
		PacketTypeEntry_t const& entry = GetPacketTypeEntry(row.Type);
		ASSERT_NE(entry.Create, nullptr);
		SharedPointer<NetworkPacket> packet(
			MakeShared(entry.Create(SharedPointer<Player_t>(), PacketExamples::MakeHeader(row.Type, 0))));
		EXPECT_EQ(std::type_index(typeid(*packet)), row.Class);
		EXPECT_EQ(entry.Priority, row.Priority);
		EXPECT_EQ(entry.CharacterBound, row.CharacterBound);
	}
	// The batch of atomic actions travels between servers only: clients cannot send it.
	EXPECT_EQ(GetPacketTypeEntry(115).Create, nullptr);
}
