#include "characters/chat.h"

#include <cstring>

void Chat::AddPlayer(SharedPointer<Player_t> const&)
{
    // Channels keep their members once chat lands.
}

std::string Chat::EscapeCharacters(std::string const& text)
{
    static constexpr char Escaped[] = "%=?|<>";
    std::string result;
    result.reserve(text.size());
    for (char const c : text)
    {
        char const* const found = c != '\0' ? std::strchr(Escaped, c) : nullptr;
        if (found == nullptr)
        {
            result.push_back(c);
            continue;
        }
        result.push_back('%');
        result.push_back(char('0' + (found - Escaped)));
    }
    return result;
}

void Chat::RemovePlayer(SharedPointer<Player_t> const&)
{
    // Channels keep their members once chat lands; until then no player is in one.
}

void Chat::BroadcastMessage(EMessageType, uint32_t, std::string const&)
{
    // No player can be connected before the client connections exist.
}
