// A player's friend and ignore lists as the world database fills them at login. The lists are
// keyed by the listed player's 512-bit global identifier. A list is filled once, on a new list
// that no other thread sees yet; afterwards its owner's mutex guards it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

class DatabaseWriteTransaction;

// One change of a friend or ignore list waiting to be sent to a temporary player's home server
// (as the atomic action part `PlayerActionFriend`). Kind: 0 add friend, 1 ignore player,
// 2 update friend, 3 update ignored player, 4 remove friend, 5 remove ignored player.
struct PendingFriendAction_t
{
    std::array<uint64_t, 8> m_GlobalID{};
    std::string m_Name;
    std::string m_Note;
    uint8_t m_Kind = 0;
};

class FriendList
{
public:
    struct Friend_t
    {
        std::string m_Name;
        std::string m_Note;
        int64_t m_CharacterID = -1;  // -1 while not resolved
        uint64_t m_SpeciesID = 0;
        uint8_t m_Level = 0;
    };

    // temporary: the owner is a player another game server handed over; its list comes with the
    // transfer record (m_TransferredFriends) instead of from this world's tables.
    FriendList(uint64_t characterId, bool temporary) : m_CharacterID(characterId), m_Temporary(temporary) {}

    uint64_t const m_CharacterID;
    bool const m_Temporary;
    std::map<std::array<uint64_t, 8>, Friend_t> m_Friends;
    std::map<std::array<uint64_t, 8>, Friend_t> m_TransferredFriends;
    // Name corrections the load found for a temporary player: the caller sends them to the home
    // server in one atomic player action.
    std::vector<PendingFriendAction_t> m_PendingActions;
};

class IgnoreList
{
public:
    struct Ignore_t
    {
        std::string m_Name;
        std::string m_Note;
    };

    IgnoreList(uint64_t characterId, bool temporary) : m_CharacterID(characterId), m_Temporary(temporary) {}

    // Fills the list inside the player load's transaction.
    void Load(DatabaseWriteTransaction& transaction);

    uint64_t const m_CharacterID;
    bool const m_Temporary;
    // For a temporary player the transfer record's entries are put here before the load.
    std::map<std::array<uint64_t, 8>, Ignore_t> m_Ignored;
    std::vector<PendingFriendAction_t> m_PendingActions;
};
