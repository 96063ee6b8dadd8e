// Handlers of the small character requests: client events (type 25) and the client's own
// settings (type 121). Both run under the requesting player's default (edit) stripe.
#include <algorithm>
#include <cstdint>

#include "characters/player.h"
#include "network/network.h"
#include "network/networkpackets.h"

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
        Player_t::LeaveLoadingScreen(player);
        player->m_HasEnteredWorld = 1;
        return;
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
