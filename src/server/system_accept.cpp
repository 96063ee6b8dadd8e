// The accept loop's pass and the waiting queue: new TCP connections from the game and
// administrator ports get their TLS handshake on a short-lived thread of their own and are
// then placed on the least-loaded client thread, or wait in a first-in, first-out queue while
// the server is full.
//
// Handshake threads are counted and capped per port (`NetworkLimits::MaxConcurrentHandshakes`,
// `MaxConcurrentAdminHandshakes`): while a cap is reached, connections stay in the listen
// backlog. One source address may hold only a few handshakes and unlogged connections; past
// them its connections are closed as soon as they are accepted. They end by themselves within
// about 21 seconds, give up once `System::ForceShutdown` is set, and shutdown waits for them
// (`NetworkClass::ShutdownStatic`). `WaitListMutex` guards `WaitList`; the accept loop holds it
// for a whole pass.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <deque>
#include <string>

#include "characters/player.h"
#include "network/network.h"
#include "network/networkpackets.h"
#include "server/settings.h"
#include "server/system.h"

namespace
{
MUTEX WaitListMutex;
std::deque<SharedPointer<Player_t>> WaitList; // guarded by WaitListMutex

constexpr int64_t HandshakeGiveUpSeconds = 20;

struct Handshake_t
{
    int Socket;
    ssl_st* SSL;
    bool Administration;
    std::string Address; // raw source address bytes (IPv4 in its IPv6-mapped form)
};

std::string AddressKey(sockaddr_storage const& address)
{
    if (address.ss_family == AF_INET6)
    {
        auto const& v6 = reinterpret_cast<sockaddr_in6 const&>(address);
        return std::string(reinterpret_cast<char const*>(&v6.sin6_addr), sizeof v6.sin6_addr);
    }
    if (address.ss_family == AF_INET)
    {
        auto const& v4 = reinterpret_cast<sockaddr_in const&>(address);
        std::string key(10, '\0');
        key += "\xff\xff";
        key.append(reinterpret_cast<char const*>(&v4.sin_addr), sizeof v4.sin_addr);
        return key;
    }
    return {};
}

void CloseHandshake(Handshake_t const& handshake)
{
    SSL_free(handshake.SSL);
    close(handshake.Socket);
    ERR_clear_error();
}

// Completes the TLS handshake; false when it failed or took too long.
bool CompleteHandshake(Handshake_t const& handshake)
{
    SSL_set_fd(handshake.SSL, handshake.Socket);
    ERR_clear_error();
    TIME const start = GetHighPrecisionTime();
    for (;;)
    {
        int const result = SSL_accept(handshake.SSL);
        if (result == 1)
        {
            ERR_clear_error();
            return true;
        }
        int const error = SSL_get_error(handshake.SSL, result);
        ERR_clear_error();
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return false;
        if ((GetHighPrecisionTime() - start).GetTimeInSeconds() > HandshakeGiveUpSeconds) return false;
        if (System::ForceShutdown.load()) return false;
        // Wait for the peer at most 100 ms, but go on at once when its bytes arrive.
        NetworkClass::WaitForSocket(handshake.Socket, error == SSL_ERROR_WANT_WRITE, 100);
    }
}

void* HandshakeThread(void* argument)
{
    Handshake_t const handshake = *static_cast<Handshake_t*>(argument);
    delete static_cast<Handshake_t*>(argument);

    bool admitted = false;
    bool keepsAddressSlot = false;
    bool const completed = CompleteHandshake(handshake);
    NetworkClass::HandshakeAddressDone(handshake.Address);
    if (completed && !System::ForceShutdown.load())
    {
        if (handshake.Administration)
        {
            // Administrator connections do not count against the player limit, so they have
            // their own cap.
            if (NetworkClass::NumAdminConnections.fetch_add(1) < NetworkLimits::MaxAdminConnections)
            {
                if (SharedPointer<NetworkClass> target = NetworkClass::GetLeastLoaded())
                {
                    target->ClientListAdd(handshake.Socket, handshake.SSL, true, handshake.Address);
                    admitted = keepsAddressSlot = true;
                }
            }
            if (!admitted) --NetworkClass::NumAdminConnections;
        }
        else if (NetworkClass::OverallClientCount.load() < Settings::GetMaxNumPlayers())
        {
            if (SharedPointer<NetworkClass> target = NetworkClass::GetLeastLoaded())
            {
                target->ClientListAdd(handshake.Socket, handshake.SSL, false, handshake.Address);
                admitted = keepsAddressSlot = true;
            }
        }
        else
        {
            // The waiting queue keeps its own limits; a connection there holds no slot of its
            // address until it is admitted.
            SharedPointer<Player_t> waiting = NetworkClass::GetWaitListClient(handshake.Socket, handshake.SSL);
            if (SharedPointer<Client_t> client = NetworkClass::GetClient(waiting)) client->m_Address = handshake.Address;
            System::WaitListAdd(waiting);
            admitted = true;
        }
    }
    if (!keepsAddressSlot) NetworkClass::ReleaseAddressSlot(handshake.Address, handshake.Administration);
    if (!admitted) CloseHandshake(handshake);
    NetworkClass::HandshakeFinished(handshake.Administration);
    return nullptr;
}

// Accepts one pending connection of a listening socket and starts its handshake thread. True
// when a connection was taken from the backlog (also one closed at once for its address).
bool AcceptOne(int listeningSocket, bool administration)
{
    if (listeningSocket < 0 || !NetworkClass::TryStartHandshake(administration)) return false;
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    int const socket = accept(listeningSocket, reinterpret_cast<sockaddr*>(&peer), &peerLength);
    if (socket < 0)
    {
        NetworkClass::HandshakeFinished(administration);
        return false;
    }
    linger noLinger{1, 0};
    setsockopt(socket, SOL_SOCKET, SO_LINGER, &noLinger, sizeof(noLinger));
    std::string const address = AddressKey(peer);
    if (!NetworkClass::TakeAddressSlots(address, administration))
    {
        // One source may not hold more unfinished handshakes or unlogged connections.
        close(socket);
        NetworkClass::HandshakeFinished(administration);
        return true;
    }
    int one = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    SetSocketBlocking(socket, false);
    ssl_st* ssl = SSL_new(NetworkClass::ctx);
    ERR_clear_error();
    auto const giveUp = [&] {
        NetworkClass::HandshakeAddressDone(address);
        NetworkClass::ReleaseAddressSlot(address, administration);
        NetworkClass::HandshakeFinished(administration);
    };
    if (!ssl)
    {
        close(socket);
        giveUp();
        return false;
    }
    THREAD thread;
    auto* argument = new Handshake_t{socket, ssl, administration, address};
    if (!CreateThread(thread, &HandshakeThread, argument))
    {
        delete argument;
        CloseHandshake({socket, ssl, administration, address});
        giveUp();
        return false;
    }
    pthread_detach(thread.m_Handle);
    return true;
}

void SendPosition(SharedPointer<Player_t> const& player, uint64_t position)
{
    NetworkClass::SendPacket(MakeShared<NetworkPacket>(new NetworkPacketWaitListPosition(player, position)),
                             ENetworkPriority_2);
}
} // namespace

bool System::AcceptClients()
{
    LOCK lock(WaitListMutex);
    uint64_t const count = NetworkClass::OverallClientCount.load();
    uint64_t const limit = Settings::GetMaxNumPlayers();
    bool changed = false;

    if (count < limit && !WaitList.empty())
    {
        for (uint64_t promoted = 0; promoted < limit - count && !WaitList.empty(); ++promoted)
        {
            SharedPointer<NetworkClass> target = NetworkClass::GetLeastLoaded();
            if (!target) break;
            target->ClientListAdd(WaitList.front());
            WaitList.pop_front();
            changed = true;
        }
    }

    for (auto it = WaitList.begin(); it != WaitList.end();)
    {
        if (NetworkClass::SendWaitListData(*it))
        {
            ++it;
            continue;
        }
        NetworkClass::DropWaitingPlayer(*it);
        it = WaitList.erase(it);
        changed = true;
    }

    if (changed)
    {
        uint64_t position = 0;
        for (SharedPointer<Player_t> const& player : WaitList) SendPosition(player, ++position);
    }

    bool const accepted = AcceptOne(NetworkClass::Socket, false);
    bool const acceptedAdmin = AcceptOne(NetworkClass::AdminSocket, true);
    ERR_clear_error();
    return accepted || acceptedAdmin;
}

void System::WaitListAdd(SharedPointer<Player_t> const& player)
{
    if (!player) return;
    LOCK lock(WaitListMutex);
    if (SharedPointer<Client_t> client = NetworkClass::GetClient(player)) client->m_WaitListSince = GetHighPrecisionTime();
    WaitList.push_back(player);
    SendPosition(player, WaitList.size());
}

size_t GetWaitListSize()
{
    LOCK lock(WaitListMutex);
    return WaitList.size();
}

void ClearWaitList()
{
    LOCK lock(WaitListMutex);
    for (SharedPointer<Player_t> const& player : WaitList) NetworkClass::DropWaitingPlayer(player);
    WaitList.clear();
}
