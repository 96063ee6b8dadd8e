// Escaping of player-supplied text placed in message-key parameters.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "characters/chat.h"

TEST(ChatEscape, EachSpecialSignHasItsCodeAndNothingElseChanges)
{
    std::pair<std::string, std::string> const cases[] = {
        {"a=b|c%", "a%1b%3c%0"},
        {"%=?|<>", "%0%1%2%3%4%5"},
        {"%0", "%00"}, // an escaped text escapes again, never back
        {"Pioneer", "Pioneer"},
        {"", ""},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
        {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
    };
    for (auto const& [text, escaped] : cases)
        EXPECT_EQ(Chat::EscapeCharacters(text), escaped) << text;
}
