// Parties as the world database loads and saves them: identifier, loot settings and the member
// list. Party mutexes: Party::GetMutex(id) is taken before Database::OfflinePlayerEditMutex and
// before any database transaction; it guards the party's members and settings.
#pragma once

#include "common/crossplatform.h"
#include "common/mutex.h"
#include "content/items.h"

#include <cstdint>
#include <map>
#include <vector>

#include "network/networkpriority.h"

class NetworkPacket;
class Player_t;

class Party
{
public:
    enum ELootMethod : uint32_t
    {
        LOOT_FREE_FOR_ALL = 0,
        LOOT_GROUP = 1,
    };
    enum ERank : uint32_t
    {
        RANK_NONE = 0,
        RANK_MEMBER = 1,
        RANK_LEADER = 2,
    };
    struct MemberDesc_t
    {
        ERank m_Rank = RANK_MEMBER;
        bool m_Online = false;
        // Decides the loot under loot method 0.
        bool m_LootMaster = false;
    };
    // A member: the player while online (empty otherwise) and its description. Built and
    // destroyed out of line, where the player type is complete.
    struct Member_t
    {
        Member_t();
        Member_t(Member_t const& other);
        Member_t& operator=(Member_t const& other);
        ~Member_t();
        SharedPointer<Player_t> m_Player;
        MemberDesc_t m_Desc;
    };

    explicit Party(uint64_t id) : m_ID(id) {}

    uint64_t const m_ID;
    ELootMethod m_LootMethod = LOOT_GROUP;
    // Item quality threshold of the loot rules; stored as one byte.
    Item::EQuality m_LootQuality = Item::QUALITY_COMMON;
    std::map<uint64_t, Member_t> m_Members;  // character identifier -> member

    static constexpr unsigned int MUTEX_COUNT = 64;
    static MUTEX Mutexes[MUTEX_COUNT];
    static MUTEX& GetMutex(uint64_t party) { return Mutexes[party & (MUTEX_COUNT - 1)]; }

    // The online members of `party` but `except`, read under the party's mutex (taken here: the
    // caller holds no party mutex). Empty without a party.
    static std::vector<SharedPointer<Player_t>> GetOnlineMembers(SharedPointer<Party> const& party,
                                                                 Player_t const* except);
    // Sends `packet` to every online member of `party` but `except`.
    static void SendPacketToMembers(SharedPointer<Party> const& party, SharedPointer<NetworkPacket> const& packet,
                                    ENetworkPriority priority, Player_t const* except);
};

// An alliance of parties; so far only its identity (the social features complete it).
class Alliance
{
public:
    explicit Alliance(uint64_t id) : m_ID(id) {}
    uint64_t const m_ID;
};
