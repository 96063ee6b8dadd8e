// Chat: channels, slash commands and server-wide messages.
#pragma once

#include <cstdint>
#include <string>

#include "common/crossplatform.h"

class Player_t;

class Chat
{
public:
    enum EMessageType : uint32_t
    {
    };

    // Sends one chat message (sender 0) with `text` to every connected player.
    static void BroadcastMessage(EMessageType type, uint32_t parameter, std::string const& text);
    // Takes the player out of every channel it is in (a leaving or disconnected player).
    static void RemovePlayer(SharedPointer<Player_t> const& player);
};
