// Chat: channels, slash commands and server-wide messages.
#pragma once

#include <cstdint>
#include <string>

class Chat
{
public:
    enum EMessageType : uint32_t
    {
    };

    // Sends one chat message (sender 0) with `text` to every connected player.
    static void BroadcastMessage(EMessageType type, uint32_t parameter, std::string const& text);
};
