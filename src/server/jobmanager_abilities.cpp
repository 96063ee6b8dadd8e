// Handler of a client's ability use (type 36). It decodes the request and hands it to
// `Character_t::TargetOfAbility`, or for abilities of the player's ship to
// `SpaceShip::TargetOfAbility`; these hold every rule of casting and answer refusals themselves.
// The handler takes no lock; it runs on the requesting player's serial queue.
#include <cstdint>

#include "characters/character.h"
#include "characters/player.h"
#include "network/network.h"
#include "network/networkpackets.h"
#include "network/networkpackets_catalogue.h"
#include "universe/spaceobject.h"

namespace
{
// The two low bits of the target byte.
enum EUseAbilityTargetCode : uint8_t
{
    EUseAbilityTarget_Player = 0,
    EUseAbilityTarget_NPC = 1,
    EUseAbilityTarget_SpaceShip = 2,
    EUseAbilityTarget_None = 3,
};
} // namespace

void NetworkPacketUseAbility::DoNetworkJob()
{
    SharedPointer<Player_t> const player = GetClient();
    if (!player)
        return;
    // The request has one size; anything else is a broken or hostile client.
    if (GetReceivePayloadSize() != PayloadSize)
    {
        NetworkClass::CloseForBadPacket(m_Player);
        return;
    }
    if (Player_t::SendPacketToOtherServer(player, m_Self.GetShared()))
        return;
    Character_t::ETargetOfAbilityTargetType kind;
    switch (m_TargetByte & 3)
    {
    case EUseAbilityTarget_Player:
        kind = Character_t::ETargetOfAbilityTargetType_Player;
        break;
    case EUseAbilityTarget_NPC:
        kind = Character_t::ETargetOfAbilityTargetType_NPC;
        break;
    case EUseAbilityTarget_None:
        kind = Character_t::ETargetOfAbilityTargetType_None;
        break;
    default:
        // An ability of the ship the player is aboard; the upper six bits choose the camera
        // point a ship aiming at itself shoots from. The request's id is also the cast's tag.
        SpaceShip::TargetOfAbility(player, m_TargetID, m_AbilityID, m_Header.m_PacketID, m_TargetByte >> 2,
                                   m_Header.m_PacketID);
        return;
    }
    Character_t::TargetOfAbility(player, m_TargetID, kind, m_AbilityID, m_Header.m_PacketID, true);
}
