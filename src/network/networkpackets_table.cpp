// The packet type table and the receive factory.
#include "network/networkpackets.h"

#include <initializer_list>

#include "characters/player.h"
#include "terrain/terrainnetworkpackets.h"

namespace
{
template <class T> NetworkPacket* Create(SharedPointer<Player_t> const& player, NetworkPacketHeader const& header)
{
    return new T(player, header);
}

struct Row_t
{
    NP_Type Type;
    PacketTypeEntry_t Entry;
};

// Every type a client may send, with its received class, job priority and binding. A row
// without a creator names a class whose reader lands with its subsystem; until then the
// packet is read and dropped on the row's priority.
constexpr Row_t Rows[] = {
    {0, {Create<NetworkPacketLoginUserPW>, QUEUE_PRIORITY_1, false, "NetworkPacketLoginUserPW", true}},
    {1, {Create<NetworkPacketLoginUserPWUpdate>, QUEUE_PRIORITY_1, false, "NetworkPacketLoginUserPWUpdate", true}},
    {4, {Create<NetworkPacketLoginOtherServer>, QUEUE_PRIORITY_5, false, "NetworkPacketLoginOtherServer"}},
    {8, {Create<NetworkPacketGetChunk>, QUEUE_PRIORITY_3, false, "NetworkPacketGetChunk", true}},
    {9, {Create<NetworkPacketPlayerPositionReceive>, QUEUE_PRIORITY_0, true, "NetworkPacketPlayerPositionReceive", true}},
    {11, {Create<NetworkPacketLoginGameServerToken>, QUEUE_PRIORITY_5, false, "NetworkPacketLoginGameServerToken"}},
    {16, {Create<NetworkPacketEnterWorld>, QUEUE_PRIORITY_1, false, "NetworkPacketEnterWorld", true}},
    {18, {Create<NetworkPacketCreateCharacter>, QUEUE_PRIORITY_1, false, "NetworkPacketCreateCharacter", true}},
    {19, {Create<NetworkPacketUpdateBlockReceive>, QUEUE_PRIORITY_2, true, "NetworkPacketUpdateBlockReceive", true}},
    {21, {Create<NetworkPacketChatMessage>, QUEUE_PRIORITY_1, false, "NetworkPacketChatMessage"}},
    {23, {Create<NetworkPacketItemPosition>, QUEUE_PRIORITY_0, true, "NetworkPacketItemPosition"}},
    {25, {Create<NetworkPacketEventReceive>, QUEUE_PRIORITY_0, true, "NetworkPacketEventReceive", true}},
    {29, {Create<NetworkPacketPartyChange>, QUEUE_PRIORITY_1, false, "NetworkPacketPartyChange"}},
    {30, {Create<NetworkPacketObjectID>, QUEUE_PRIORITY_1, false, "NetworkPacketObjectID", true}},
    {31, {Create<NetworkPacketUpdateModelReceive>, QUEUE_PRIORITY_2, false, "NetworkPacketUpdateModelReceive", true}},
    {32, {Create<NetworkPacketMoveItem>, QUEUE_PRIORITY_0, true, "NetworkPacketMoveItem"}},
    {35, {Create<NetworkPacketObjectID>, QUEUE_PRIORITY_1, false, "NetworkPacketObjectID"}},
    {36, {Create<NetworkPacketUseAbility>, QUEUE_PRIORITY_0, true, "NetworkPacketUseAbility", true}},
    {37, {Create<NetworkPacketInteract>, QUEUE_PRIORITY_0, true, "NetworkPacketInteract"}},
    {38, {Create<NetworkPacketFlyToSpaceObject>, QUEUE_PRIORITY_1, false, "NetworkPacketFlyToSpaceObject"}},
    {39, {Create<NetworkPacketBeamTo>, QUEUE_PRIORITY_0, true, "NetworkPacketBeamTo"}},
    {43, {Create<NetworkPacketCharacterEvent>, QUEUE_PRIORITY_1, false, "NetworkPacketCharacterEvent"}},
    {44, {Create<NetworkPacketStartCrafting>, QUEUE_PRIORITY_0, false, "NetworkPacketStartCrafting"}},
    {47, {Create<NetworkPacketItemPosition>, QUEUE_PRIORITY_0, true, "NetworkPacketItemPosition"}},
    {49, {Create<NetworkPacketQuestID>, QUEUE_PRIORITY_1, false, "NetworkPacketQuestID"}},
    {50, {Create<NetworkPacketQuestID>, QUEUE_PRIORITY_1, false, "NetworkPacketQuestID"}},
    {52, {Create<NetworkPacketCompleteQuest>, QUEUE_PRIORITY_1, false, "NetworkPacketCompleteQuest"}},
    {53, {Create<NetworkPacketGetChunk>, QUEUE_PRIORITY_3, false, "NetworkPacketGetChunk", true}},
    {69, {Create<NetworkPacketWeaponAbilities>, QUEUE_PRIORITY_1, false, "NetworkPacketWeaponAbilities"}},
    {70, {Create<NetworkPacketItemPosition>, QUEUE_PRIORITY_0, true, "NetworkPacketItemPosition"}},
    {71, {Create<NetworkPacketMarkers>, QUEUE_PRIORITY_1, false, "NetworkPacketMarkers"}},
    {72, {Create<NetworkPacketInteractModel>, QUEUE_PRIORITY_0, true, "NetworkPacketInteractModel"}},
    {73, {Create<NetworkPacketQuestID>, QUEUE_PRIORITY_1, false, "NetworkPacketQuestID"}},
    {74, {Create<NetworkPacketQuestID>, QUEUE_PRIORITY_1, false, "NetworkPacketQuestID"}},
    {77, {Create<NetworkPacketLua>, QUEUE_PRIORITY_1, false, "NetworkPacketLua"}},
    {79, {Create<NetworkPacketObjectID>, QUEUE_PRIORITY_1, false, "NetworkPacketObjectID"}},
    {82, {Create<NetworkPacketPlayerUniversePositionReceive>, QUEUE_PRIORITY_0, true, "NetworkPacketPlayerUniversePositionReceive", true}},
    {83, {Create<NetworkPacketTalentPoints>, QUEUE_PRIORITY_1, false, "NetworkPacketTalentPoints"}},
    {87, {Create<NetworkPacketFavoritePlanets>, QUEUE_PRIORITY_1, false, "NetworkPacketFavoritePlanets"}},
    {88, {Create<NetworkPacketObjectID>, QUEUE_PRIORITY_1, false, "NetworkPacketObjectID"}},
    {89, {Create<NetworkPacketObjectID>, QUEUE_PRIORITY_1, false, "NetworkPacketObjectID"}},
    {90, {Create<NetworkPacketObjectID>, QUEUE_PRIORITY_1, false, "NetworkPacketObjectID"}},
    {92, {Create<NetworkPacketItemPosition>, QUEUE_PRIORITY_0, true, "NetworkPacketItemPosition"}},
    {93, {Create<NetworkPacketItemPosition>, QUEUE_PRIORITY_0, true, "NetworkPacketItemPosition"}},
    {94, {Create<NetworkPacketSeenTerrainEffect>, QUEUE_PRIORITY_2, true, "NetworkPacketSeenTerrainEffect"}},
    {95, {Create<NetworkPacketStartScenario>, QUEUE_PRIORITY_2, false, "NetworkPacketStartScenario"}},
    {96, {Create<NetworkPacketInteractModel>, QUEUE_PRIORITY_0, true, "NetworkPacketInteractModel"}},
    {98, {Create<NetworkPacketQuestID>, QUEUE_PRIORITY_1, false, "NetworkPacketQuestID"}},
    {100, {Create<NetworkPacketAddTemporaryPlayer>, QUEUE_PRIORITY_5, false, "NetworkPacketAddTemporaryPlayer"}},
    {101, {Create<NetworkPacketObjectID>, QUEUE_PRIORITY_1, false, "NetworkPacketObjectID"}},
    {110, {Create<NetworkPacketSocialServerLoginCharacter>, QUEUE_PRIORITY_2, false, "NetworkPacketSocialServerLoginCharacter"}},
    {111, {Create<NetworkPacketAIDialog>, QUEUE_PRIORITY_1, false, "NetworkPacketAIDialog"}},
    {112, {Create<NetworkPacketQuestID>, QUEUE_PRIORITY_1, false, "NetworkPacketQuestID"}},
    {121, {Create<NetworkPacketSettings>, QUEUE_PRIORITY_1, false, "NetworkPacketSettings", true}},
    {125, {Create<NetworkPacketAddFriendByName>, QUEUE_PRIORITY_2, false, "NetworkPacketAddFriendByName"}},
    {126, {Create<NetworkPacketAddFriendByName>, QUEUE_PRIORITY_2, false, "NetworkPacketAddFriendByName"}},
    {127, {Create<NetworkPacketEditFriend>, QUEUE_PRIORITY_2, false, "NetworkPacketEditFriend"}},
    {128, {Create<NetworkPacketEditFriend>, QUEUE_PRIORITY_2, false, "NetworkPacketEditFriend"}},
    {129, {Create<NetworkPacketEditFriend>, QUEUE_PRIORITY_2, false, "NetworkPacketEditFriend"}},
    {130, {Create<NetworkPacketEditFriend>, QUEUE_PRIORITY_2, false, "NetworkPacketEditFriend"}},
};

std::array<PacketTypeEntry_t, NP_HighestKnownType + 1> BuildTable()
{
    std::array<PacketTypeEntry_t, NP_HighestKnownType + 1> table{};
    for (PacketTypeEntry_t& entry : table) entry.Name = "";
    for (Row_t const& row : Rows) table[row.Type] = row.Entry;
    return table;
}

PacketTypeEntry_t const UnknownEntry{nullptr, QUEUE_PRIORITY_2, false, ""};
} // namespace

std::array<PacketTypeEntry_t, NP_HighestKnownType + 1> const PacketTypeTable = BuildTable();

PacketTypeEntry_t const& GetPacketTypeEntry(NP_Type type)
{
    if (type > NP_HighestKnownType || PacketTypeTable[type].Name[0] == 0) return UnknownEntry;
    return PacketTypeTable[type];
}

std::pair<SharedPointer<NetworkPacket>, EQueuePriority> NetworkPacketManager::SwitchPacketTypes(
    SharedPointer<Player_t> const& player)
{
    SharedPointer<Client_t> const client = NetworkClass::GetClient(player);
    NetworkPacketHeader const& header = client->m_HeaderBeingRead;
    if (!player->IsValidPacketTypeForCurrentState(header.m_Type))
        return {SharedPointer<NetworkPacket>(), QUEUE_PRIORITY_NONE};

    PacketTypeEntry_t const& entry = GetPacketTypeEntry(header.m_Type);
    NetworkPacket* packet = entry.Create ? entry.Create(player, header) : new NetworkPacketUnknown(player, header);
    client->m_LastReceiveTime = GetHighPrecisionTime();
    return {MakeShared(packet), entry.Priority};
}
