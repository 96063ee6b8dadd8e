#include "characters/chat.h"

void Chat::RemovePlayer(SharedPointer<Player_t> const&)
{
    // Channels keep their members once chat lands; until then no player is in one.
}

void Chat::BroadcastMessage(EMessageType, uint32_t, std::string const&)
{
    // No player can be connected before the client connections exist.
}
