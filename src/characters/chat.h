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
    // Registers a player that entered the world (least form: no channels yet).
    static void AddPlayer(SharedPointer<Player_t> const& player);
    // Takes the player out of every channel it is in (a leaving or disconnected player).
    static void RemovePlayer(SharedPointer<Player_t> const& player);
    // Escapes player-supplied text for a message-key parameter: "%", "=", "?", "|", "<" and ">"
    // become "%0" to "%5" ("a=b|c%" gives "a%1b%3c%0").
    static std::string EscapeCharacters(std::string const& text);
};
