// The send road: queueing a packet for a player, writing a connection's queues in priority
// order on its client thread, and the local-ID rule of headers.
#include "network/network.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>

#include "characters/player.h"
#include "network/networkpackets.h"

namespace
{
bool IsNeverLocalID(NP_Type type)
{
    return type == 60 || type == 64;
}

bool IsAlwaysLocalID(NP_Type type)
{
    return type == 6 || type == 7 || type == 28 || type == 65 || type == 66 || type == 67;
}
} // namespace

bool NetworkClass::UseLocalIDInHeader(uint64_t localID, NP_Type type)
{
    if (localID != ~0ull) return true;
    if (NumConnectedOtherServers.load() != 0 && !IsNeverLocalID(type)) return true;
    return IsAlwaysLocalID(type);
}

void NetworkClass::SendPacketToClient(SharedPointer<NetworkPacket> const& packet, SharedPointer<Player_t> const& player,
                                      ENetworkPriority priority)
{
    if (!packet || !player) return;
    SharedPointer<Client_t> const client = NetworkClass::GetClient(player);
    if (!client || player->IsBeingRemoved()) return;
    // Players behind an outgoing server link are reached through that link, which lands
    // with the online services; until then nothing is queued for them.
    if (client->m_IdentifierOnLink != ~0ull) return;
    if (priority >= NumNetworkPriorities) priority = ENetworkPriority_5;

    SharedPointer<SendList_t> item = MakeShared(new SendList_t(packet, player));
    item->m_TotalBytes = packet->GetSendBufferSize(true);
    LOCK lock(client->m_SendMutex);
    // A client that stops reading must not make the server hold unbounded memory for it.
    if (client->m_QueuedBytes + item->m_TotalBytes > NetworkLimits::MaxQueuedSendBytes)
    {
        client->Fail(2);
        return;
    }
    client->m_QueuedBytes += item->m_TotalBytes;
    client->m_SendQueues[priority].push_back(std::move(item));
    if (SharedPointer<NetworkClass> owner = client->m_Owner.GetShared()) owner->Wake();
}

void NetworkClass::SendPacket(SharedPointer<NetworkPacket> const& packet, ENetworkPriority priority)
{
    if (!packet) return;
    SendPacketToClient(packet, packet->GetPlayer(), priority);
}

void NetworkClass::SendError(SharedPointer<Player_t> const& player, uint32_t code, ENetworkPriority priority)
{
    SharedPointer<NetworkPacket> packet = MakeShared<NetworkPacket>(
        new NetworkPacketErrorCode(NetworkPacketID(0xFFFFFFFFu, ~0ull), player, code, 0xFFFFFFFFu, nullptr));
    SendPacketToClient(packet, player, priority);
}

void NetworkClass::CloseForBadPacket(SharedPointer<Player_t> const& player)
{
    SharedPointer<Client_t> const client = GetClient(player);
    if (!client) return;
    client->Fail(2);
    if (SharedPointer<NetworkClass> owner = client->m_Owner.GetShared()) owner->Wake();
}

namespace
{
// The next item to write: the current one, else the front of the most urgent queue.
SharedPointer<SendList_t> NextItem(Client_t& client)
{
    LOCK lock(client.m_SendMutex);
    if (!client.m_CurrentSendItem)
        for (auto& queue : client.m_SendQueues)
            if (!queue.empty())
            {
                client.m_CurrentSendItem = std::move(queue.front());
                queue.pop_front();
                break;
            }
    return client.m_CurrentSendItem;
}

void FinishItem(Client_t& client, SendList_t const& item)
{
    LOCK lock(client.m_SendMutex);
    client.m_QueuedBytes -= std::min(client.m_QueuedBytes, item.m_TotalBytes);
    client.m_CurrentSendItem = SharedPointer<SendList_t>();
}
} // namespace

bool NetworkClass::SendData(SharedPointer<Player_t> const& player)
{
    SharedPointer<Client_t> const client = NetworkClass::GetClient(player);
    bool completedOne = false;
    for (;;)
    {
        SharedPointer<SendList_t> item = NextItem(*client);
        if (!item) return completedOne;
        // A blocked write waits for the socket to take bytes (the pass polls it for POLLOUT).
        if (!SendData(item)) return completedOne;
        FinishItem(*client, *item);
        completedOne = true;
    }
}

bool NetworkClass::SendData(SharedPointer<SendList_t> const& item)
{
    SharedPointer<Client_t> const client = NetworkClass::GetClient(item->m_Player);
    if (!client) return false;
    NetworkPacket& packet = *item->m_Packet;
    uint64_t const total = packet.GetSendBufferSize(true);
    uint64_t const localID = client->m_IdentifierOnLink;
    unsigned char const* buffer = packet.GetSendBuffer(localID, true);
    if (item->m_BytesWritten < total)
        item->m_BytesWritten += SendData(client, reinterpret_cast<char const*>(buffer) + item->m_BytesWritten,
                                         total - item->m_BytesWritten);
    if (item->m_BytesWritten < total) return false;
    if (localID != packet.m_Header.m_LocalID && packet.m_Header.m_UseLocalID) packet.ReleaseSendBuffer(localID);
    return true;
}

uint64_t NetworkClass::SendData(SharedPointer<Client_t> const& client, char const* data, uint64_t length)
{
    uint64_t written = 0;
    while (written < length)
    {
        errno = 0;
        int const piece = static_cast<int>(std::min<uint64_t>(length - written, 32768));
        int const n = SSL_write(client->m_SSL, data + written, piece);
        if (n <= 0)
        {
            int const error = SSL_get_error(client->m_SSL, n);
            ERR_clear_error();
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_NONE)
                client->Fail(error == SSL_ERROR_ZERO_RETURN ? 1 : 2);
            break;
        }
        written += static_cast<uint64_t>(n);
    }
    return written;
}

void NetworkClass::DeleteSendDataList(SharedPointer<Player_t> const& player)
{
    SharedPointer<Client_t> const client = NetworkClass::GetClient(player);
    LOCK lock(client->m_SendMutex);
    for (auto& queue : client->m_SendQueues)
    {
        for (SharedPointer<SendList_t> const& item : queue)
            client->m_QueuedBytes -= std::min(client->m_QueuedBytes, item->m_TotalBytes);
        queue.clear();
    }
}
