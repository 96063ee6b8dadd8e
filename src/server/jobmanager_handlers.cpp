// Handlers of the small character requests: client events (type 25) and the client's own
// settings (type 121). Both run under the requesting player's default (edit) stripe.
#include <algorithm>
#include <cstdint>

#include "characters/chat.h"
#include "characters/party.h"
#include "characters/player.h"
#include "network/network.h"
#include "network/networkpackets.h"
#include "network/networkpackets_catalogue.h"
#include "server/system.h"

namespace
{
// Client event codes this server knows. Codes whose subsystem has not landed yet are still
// taken as the packet's one event (nothing happens for them), as a client expects.
enum EClientEvent : uint32_t
{
    EClientEvent_Logout = 0,
    EClientEvent_Disconnect = 1,
    EClientEvent_LoadingScreenLeft = 2,
    EClientEvent_StopInteractingWithModel = 500,
    EClientEvent_CloseStorage = 501,
};

constexpr uint32_t KnownEvents[] = {0, 1, 2, 20, 150, 151, 152, 300, 301, 400, 401, 500, 501, 502, 600, 602, 604, 800, 900};

bool IsKnownEvent(uint32_t code)
{
    return std::find(std::begin(KnownEvents), std::end(KnownEvents), code) != std::end(KnownEvents);
}

// The first arrival in the world after a login: the server's welcome message for the player's
// language, then the notice that the player is online, to the player and its party.
void Greet(SharedPointer<Player_t> const& player, std::string const& displayName, std::string const& language,
           SharedPointer<Party> const& party)
{
    constexpr uint8_t SystemMessage = 3;
    NetworkClass::SendPacketToClient(MakeShared<NetworkPacket>(new NetworkPacketChatMessage(
                                         System::GetServerWelcomeMessage(language), 1, 0, SystemMessage)),
                                     player, ENetworkPriority_2);
    SharedPointer<NetworkPacket> const online = MakeShared<NetworkPacket>(
        new NetworkPacketChatMessage("IS_ONLINE|name=" + Chat::EscapeCharacters(displayName), 0, 0, SystemMessage));
    NetworkClass::SendPacketToClient(online, player, ENetworkPriority_2);
    Party::SendPacketToMembers(party, online, ENetworkPriority_3, player.Get());
}

void CarryOut(SharedPointer<Player_t> const& player, uint32_t code)
{
    LOCK lock(*player->GetDefaultMutex(), INFINITE);
    switch (code)
    {
    case EClientEvent_Logout:
    case EClientEvent_Disconnect:
        // A player hosted here for another server is left to that server.
        if (player->m_LinkPlayerID != ~0ull)
            return;
        if (code == EClientEvent_Logout)
            Player_t::LogoutCharacter(player, lock);
        else
            Player_t::Disconnect(player, lock);
        return;
    case EClientEvent_LoadingScreenLeft:
    {
        Player_t::LeaveLoadingScreen(player);
        bool const firstTime = player->m_HasEnteredWorld == 0;
        player->m_HasEnteredWorld = 1;
        // Account levels arrive with the administration; until then the name stands alone.
        std::string const displayName = player->m_Name->m_Text;
        std::string const language = player->m_Language;
        SharedPointer<Party> const party = player->m_Party;
        lock.Unlock();
        if (firstTime)
            Greet(player, displayName, language, party);
        return;
    }
    case EClientEvent_StopInteractingWithModel:
        if (player->IsInteractingWithObject())
            player->SetNotInteractingWithObject();
        return;
    case EClientEvent_CloseStorage:
        player->m_OpenStoragePosition = Player_t::INVALID_INTERACTED_MODEL_POSITION;
        return;
    default:
        return;
    }
}
} // namespace

void NetworkPacketEventReceive::DoJobStaticAfter()
{
    SharedPointer<Player_t> const player = GetClient();
    if (!player || m_Elements.empty())
        return;
    bool forwarded = false;
    if (std::any_of(m_Elements.begin(), m_Elements.end(), [](uint32_t code) { return code > 1; }))
        forwarded = Player_t::SendPacketToOtherServer(player, m_Self.GetShared());
    // One packet carries out at most one event: the first one handled here.
    for (uint32_t const code : m_Elements)
    {
        if (code > EClientEvent_Disconnect && (forwarded || !IsKnownEvent(code)))
            continue;
        CarryOut(player, code);
        return;
    }
}

void NetworkPacketSettings::DoNetworkJob()
{
    SharedPointer<Player_t> const player = GetClient();
    if (!player || m_Settings.size() > MaxStoredSize)
        return;
    LOCK lock(*player->GetEditMutex(Player_t::EPlayerMutex_Edit), INFINITE);
    player->m_ClientSettings = m_Settings;
}
