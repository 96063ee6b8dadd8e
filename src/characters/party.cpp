#include "characters/party.h"

#include "characters/player.h"
#include "network/network.h"

MUTEX Party::Mutexes[Party::MUTEX_COUNT];

Party::Member_t::Member_t() = default;
Party::Member_t::Member_t(Member_t const& other) = default;
Party::Member_t& Party::Member_t::operator=(Member_t const& other) = default;
Party::Member_t::~Member_t() = default;

std::vector<SharedPointer<Player_t>> Party::GetOnlineMembers(SharedPointer<Party> const& party, Player_t const* except)
{
    std::vector<SharedPointer<Player_t>> members;
    if (!party)
        return members;
    LOCK lock(GetMutex(party->m_ID));
    for (auto const& [id, member] : party->m_Members)
        if (member.m_Player && member.m_Player.Get() != except)
            members.push_back(member.m_Player);
    return members;
}

void Party::SendPacketToMembers(SharedPointer<Party> const& party, SharedPointer<NetworkPacket> const& packet,
                                ENetworkPriority priority, Player_t const* except)
{
    for (SharedPointer<Player_t> const& member : GetOnlineMembers(party, except))
        NetworkClass::SendPacketToClient(packet, member, priority);
}
