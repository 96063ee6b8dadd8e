#include "characters/chat.h"

void Chat::BroadcastMessage(EMessageType, uint32_t, std::string const&)
{
    // No player can be connected before the client connections exist.
}
