// Client connections and the sixteen client threads: reading headers and bodies, handing
// complete packets to the job system, writing the send queues, dropping failed and silent
// connections, and the connections of the waiting queue.
#include "network/network.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "characters/chat.h"
#include "characters/player.h"
#include "network/networkpackets.h"
#include "server/system.h"
#include "universe/universe.h"

std::array<SharedPointer<NetworkClass>, NetworkClass::NumClientThreads> NetworkClassArray;
std::atomic<int64_t> NetworkClass::ReceiveIdleLimitSeconds{NetworkLimits::ReceiveIdleLimitSeconds};
std::atomic<int64_t> NetworkClass::WaitListIdleLimitSeconds{NetworkLimits::WaitListIdleLimitSeconds};

namespace
{
// Reads what the connection has, early input first. 0 when nothing came; failures mark the
// connection (1 closed by the peer, 2 anything else).
uint64_t ReadFromConnection(Client_t& client, unsigned char* to, uint64_t want)
{
    if (want == 0) return 0;
    if (!client.m_EarlyInput.empty())
        return client.ReadDataFromWaitListVector(to, static_cast<uint16_t>(std::min<uint64_t>(want, 0xFFFF)));
    errno = 0;
    int const n = SSL_read(client.m_SSL, to, static_cast<int>(std::min<uint64_t>(want, 1u << 30)));
    if (n > 0) return static_cast<uint64_t>(n);
    int const error = SSL_get_error(client.m_SSL, n);
    ERR_clear_error();
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_NONE) return 0;
    client.Fail(error == SSL_ERROR_ZERO_RETURN ? 1 : 2);
    return 0;
}

void CloseConnection(Client_t& client)
{
    if (client.m_Socket == -1) return;
    if (client.m_SSL) SSL_free(client.m_SSL);
    client.m_SSL = nullptr;
    close(client.m_Socket);
    client.m_Socket = -1;
    ERR_clear_error();
}

// Whether a connection's waiting packets, or the server's, have reached their bounds; a
// connection over them is marked and not read until its packets have run.
bool OverReceiveBudget(Client_t& client, Player_t const& player)
{
    ReceiveBudget_t& budget = *client.m_ReceiveBudget;
    bool const beforeLogin = player.m_ConnectionState.load() == Player_t::ECS_Connected;
    uint64_t const packets = beforeLogin ? NetworkLimits::MaxPendingReceivedPacketsBeforeLogin
                                         : NetworkLimits::MaxPendingReceivedPackets;
    uint64_t const bytes = beforeLogin ? NetworkLimits::MaxPreLoginPayloadSize : NetworkLimits::MaxPendingReceivedBytes;
    if (budget.Packets.load() < packets && budget.Bytes.load() < bytes &&
        NetworkClass::PendingReceivedBytes.load() < NetworkLimits::MaxPendingReceivedBytesTotal)
        return false;
    budget.Throttled = true;
    // Its packets may have run meanwhile: look again, so that no wake-up is missed.
    if (budget.Packets.load() < packets && budget.Bytes.load() < bytes &&
        NetworkClass::PendingReceivedBytes.load() < NetworkLimits::MaxPendingReceivedBytesTotal)
    {
        budget.Throttled = false;
        return false;
    }
    return true;
}

// Set while some connection waits for the server-wide budget.
std::atomic<bool> ServerBudgetWaiters{false};
} // namespace

// Called when a waiting received packet has run or is dropped.
void NetworkClassReceiveBudgetReleased(ReceiveBudget_t& budget)
{
    bool const connection = budget.Throttled.exchange(false);
    bool server = false;
    if (ServerBudgetWaiters.load() &&
        NetworkClass::PendingReceivedBytes.load() < NetworkLimits::MaxPendingReceivedBytesTotal / 2)
        server = ServerBudgetWaiters.exchange(false);
    if (connection || server) NetworkClass::WakeAll();
}

namespace
{

SharedPointer<Player_t> MakePlayer(int socket, ssl_st* ssl, bool administration)
{
    SharedPointer<Client_t> client = MakeShared(new Client_t());
    client->m_Socket = socket;
    client->m_SSL = ssl;
    client->m_Administration = administration;
    client->m_LastReceiveTime = GetHighPrecisionTime();
    client->m_WaitListSince = client->m_LastReceiveTime;
    return NetworkClass::CreatePlayer(client);
}

// Registry of the connections of the players the accept road made (the player object keeps
// its connection to itself).
SharedMutex ClientRegistryMutex;
std::unordered_map<Player_t const*, SharedPointer<Client_t>> ClientRegistry; // guarded by ClientRegistryMutex
} // namespace

// ---------------------------------------------------------------------------------------

Client_t::Client_t()
{
    m_HeaderBeingRead.Reset();
    m_LastReceiveTime = GetHighPrecisionTime();
}

uint32_t Client_t::GetNextPacketID()
{
    uint32_t id = m_NextPacketID.fetch_add(1);
    if (id == 0xFFFFFFFFu) id = m_NextPacketID.fetch_add(1);
    return id;
}

evp_pkey_st* Client_t::GetServerPrivateKey() const
{
    return ::GetServerPrivateKey();
}

uint16_t Client_t::ReadDataFromWaitListVector(void* destination, uint16_t count)
{
    uint16_t const n = static_cast<uint16_t>(std::min<size_t>(count, m_EarlyInput.size()));
    if (n == 0) return 0;
    std::memcpy(destination, m_EarlyInput.data(), n);
    m_EarlyInput.erase(m_EarlyInput.begin(), m_EarlyInput.begin() + n);
    return n;
}

void Client_t::ClearReceiveState()
{
    m_BodyBytesMissing = 0;
    m_BodyBytesRead = 0;
    m_PacketBeingRead = SharedPointer<NetworkPacket>();
    m_HeaderBeingRead.Reset();
    m_HeaderBytesRead = 0;
}

void Client_t::Fail(int32_t state)
{
    int32_t current = m_FailureState.load();
    while (current < state && !m_FailureState.compare_exchange_weak(current, state))
    {
    }
}

SharedPointer<Client_t> NetworkClass::GetClient(Player_t const* player)
{
    if (!player) return SharedPointer<Client_t>();
    SHAREDLOCK lock(ClientRegistryMutex);
    auto found = ClientRegistry.find(player);
    return found == ClientRegistry.end() ? SharedPointer<Client_t>() : found->second;
}

SharedPointer<Player_t> NetworkClass::CreatePlayer(SharedPointer<Client_t> const& client)
{
    SharedPointer<Player_t> player = MakeShared(new Player_t(client, ~0ull, ~0ull, SharedPointer<Player_t>()));
    LOCK lock(ClientRegistryMutex);
    ClientRegistry[player.Get()] = client;
    return player;
}

void NetworkClass::ForgetPlayer(Player_t const* player)
{
    SharedPointer<Client_t> client;
    {
        LOCK lock(ClientRegistryMutex);
        auto found = ClientRegistry.find(player);
        if (found == ClientRegistry.end()) return;
        client = std::move(found->second);
        ClientRegistry.erase(found);
    }
    // A queued packet holds its player, which holds this client: drop what is still queued so
    // that the pair is not kept alive by its own send queues.
    LOCK send(client->m_SendMutex);
    for (auto& queue : client->m_SendQueues)
        queue.clear();
    client->m_CurrentSendItem = SharedPointer<SendList_t>();
    client->m_QueuedBytes = 0;
}

// ---------------------------------------------------------------------------------------

NetworkClass::NetworkClass() : m_WakeDescriptor(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

NetworkClass::~NetworkClass()
{
    if (m_WakeDescriptor >= 0) close(m_WakeDescriptor);
}

void NetworkClass::Wake()
{
    // The thread clears the flag before a pass and looks at it again before it sleeps, so only
    // the first wake-up after a pass needs the descriptor.
    if (m_Wake.exchange(true)) return;
    if (m_WakeDescriptor >= 0)
    {
        uint64_t const one = 1;
        ssize_t const written = write(m_WakeDescriptor, &one, sizeof one);
        (void)written; // a full counter already wakes the thread
    }
}

void NetworkClass::WakeAll()
{
    // During shutdown the entries are being released; the threads stop by themselves.
    if (System::ForceShutdown.load()) return;
    for (SharedPointer<NetworkClass> const& entry : NetworkClassArray)
    {
        SharedPointer<NetworkClass> instance = entry;
        if (instance) instance->Wake();
    }
}

void NetworkClass::StartClientThreads()
{
    for (SharedPointer<NetworkClass>& entry : NetworkClassArray)
    {
        entry = MakeShared(new NetworkClass());
        entry->m_Self = entry;
        if (CreateThread(entry->m_Thread, &NetworkClass::NetworkThread, &entry))
            SetThreadPriority(entry->m_Thread, THREAD_PRIORITY_REALTIME);
    }
}

void NetworkClass::Shutdown()
{
    m_Stop = true;
    Wake();
    while (m_Thread.m_Valid && WaitForSingleObject(m_Thread, INFINITE) == 1)
    {
    }
}

SharedPointer<NetworkClass> NetworkClass::GetLeastLoaded()
{
    SharedPointer<NetworkClass> best;
    for (SharedPointer<NetworkClass> const& entry : NetworkClassArray)
    {
        SharedPointer<NetworkClass> candidate = entry;
        if (!candidate) continue;
        if (!best || candidate->GetClientCount() < best->GetClientCount()) best = candidate;
    }
    return best;
}

void* NetworkClass::NetworkThread(void* argument)
{
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_REALTIME);
    pthread_setname_np(pthread_self(), "vs-client"); // for operators' tools and the idle test
    SharedPointer<NetworkClass> self = *static_cast<SharedPointer<NetworkClass>*>(argument);
    std::vector<pollfd> pollList;
    while (!System::ForceShutdown.load() && !self->m_Stop.load())
    {
        pollList.clear();
        bool expected = true;
        self->m_Wake.compare_exchange_strong(expected, false);
        if (self->ReceiveDataFromClients(pollList)) continue;
        // Sleep until a socket is ready or the thread is woken (a packet queued, a client
        // added, a budget drained); at least once a second for the time limits and shutdown.
        pollList.push_back(pollfd{self->m_WakeDescriptor, POLLIN, 0});
        if (self->m_Wake.load()) continue;
        if (poll(pollList.data(), pollList.size(), 1000) > 0 && (pollList.back().revents & POLLIN))
        {
            uint64_t count = 0;
            ssize_t const got = read(self->m_WakeDescriptor, &count, sizeof count);
            (void)got;
        }
    }
    return nullptr;
}

bool NetworkClass::ReceiveDataFromClients(std::vector<pollfd>& pollList)
{
    bool result = false;
    std::vector<std::pair<SharedPointer<Player_t>, SharedPointer<Client_t>>> newPlayers;
    std::vector<SharedPointer<Player_t>> handedOver;
    std::vector<SharedPointer<Player_t>> gone;
    LOCK lock(m_ClientListMutex);
    TIME const now = GetHighPrecisionTime();
    for (auto const& [player, client] : m_Clients)
    {
        if (!player->IsBeingRemoved() && client->m_FailureState.load() == 0) result |= ReceiveData(player);
        if (!player->IsBeingRemoved() && client->m_FailureState.load() == 0) result |= SendData(player);
        if (player->m_ConnectionState.load() == Player_t::ECS_LoggingOut)
        {
            newPlayers.push_back(HandOverConnection(player, client, pollList));
            handedOver.push_back(player);
            continue;
        }
        bool const silent = (now - client->m_LastReceiveTime).GetTimeInSeconds() > ReceiveIdleLimitSeconds.load();
        int32_t const state = player->m_ConnectionState.load();
        if (state != 0) ReleaseAddressSlot(*client);
        // A connection that neither logs in nor waits in the queue is closed soon; one that
        // stands for another server (reached over a link) is not a client of this limit.
        bool const unlogged = state == 0 && client->m_IdentifierOnLink == ~0ull &&
                              (now - client->m_AdmittedAt).GetTimeInSeconds() > PreLoginLimitSeconds.load();
        if (!player->IsBeingRemoved() && client->m_FailureState.load() == 0 && !silent && !unlogged)
        {
            short events = 0;
            if (!client->m_ReceiveBudget->Throttled.load())
            {
                events |= POLLIN;
                // Bytes TLS has already taken from the socket are not seen by poll.
                if (client->m_SSL && SSL_pending(client->m_SSL) > 0) result = true;
            }
            {
                LOCK sendLock(client->m_SendMutex);
                if (client->m_CurrentSendItem) events |= POLLOUT;
            }
            if (events) pollList.push_back(pollfd{client->m_Socket, events, 0});
            continue;
        }
        gone.push_back(player);
    }
    for (SharedPointer<Player_t> const& player : handedOver)
    {
        m_Clients.erase(player); // the new player object keeps the connection
        ForgetPlayer(player.Get());
    }
    for (SharedPointer<Player_t> const& player : gone)
    {
        auto found = m_Clients.find(player);
        SharedPointer<Client_t> client = found->second;
        player->m_ConnectionState.exchange(Player_t::ECS_Disconnected);
        {
            LOCK edit(*player->GetDefaultMutex());
            Player_t::Disconnect(player, edit);
        }
        Chat::RemovePlayer(player);
        m_Clients.erase(found);
        ClientListRemove(player, client);
    }
    for (auto& entry : newPlayers) m_Clients.insert(std::move(entry));
    return result;
}

std::pair<SharedPointer<Player_t>, SharedPointer<Client_t>> NetworkClass::HandOverConnection(
    SharedPointer<Player_t> const& old, SharedPointer<Client_t> const& from, std::vector<pollfd>& pollList)
{
    SharedPointer<Client_t> to = MakeShared(new Client_t());
    to->m_Administration = from->m_Administration;
    to->m_EarlyInput = std::move(from->m_EarlyInput);
    to->m_Socket = from->m_Socket;
    from->m_Socket = -1;
    to->m_SSL = from->m_SSL;
    from->m_SSL = nullptr;
    to->m_BodyBytesMissing = from->m_BodyBytesMissing;
    to->m_BodyBytesRead = from->m_BodyBytesRead;
    to->m_PriorityBeingRead = from->m_PriorityBeingRead;
    to->m_HeaderBytesRead = from->m_HeaderBytesRead;
    to->m_HeaderBeingRead = from->m_HeaderBeingRead;
    to->m_LastReceiveTime = from->m_LastReceiveTime;
    to->m_Owner = m_Self;
    to->m_ReceiveBudget = from->m_ReceiveBudget;
    to->m_Address = from->m_Address;
    to->m_AdmittedAt = from->m_AdmittedAt;
    ReleaseAddressSlot(*from);
    to->m_NextPacketID = from->m_NextPacketID.load();
    to->m_FailureState = from->m_FailureState.load();
    SharedPointer<Player_t> player = CreatePlayer(to);
    {
        // The fresh object stands at character selection with the old one's account.
        LOCK edit(*old->GetDefaultMutex());
        player->m_AccountID = old->m_AccountID;
        player->m_SocialClientID = old->m_SocialClientID;
        player->m_AccountName = old->m_AccountName;
        player->m_AccountType = old->m_AccountType;
        player->m_ConnectionState.exchange(Player_t::ECS_AccountLoggedIn);
        old->m_ConnectionState.exchange(Player_t::ECS_Disconnected);
        // The character's time played so far reaches the play-time records the new object
        // takes over.
        old->UpdatePlayTime();
        player->m_AccountPlayTimes = old->m_AccountPlayTimes;
        Player_t::EndPlaying(old);
    }
    Chat::RemovePlayer(old);
    if (from->m_PacketBeingRead)
    {
        // The half-read packet belongs to the new player from now on.
        to->m_PacketBeingRead = std::move(from->m_PacketBeingRead);
        to->m_PacketBeingRead->SetPlayer(player);
    }
    {
        LOCK sendLock(from->m_SendMutex);
        to->m_CurrentSendItem = std::move(from->m_CurrentSendItem);
        to->m_SendQueues = std::move(from->m_SendQueues);
        to->m_QueuedBytes = from->m_QueuedBytes;
        from->m_QueuedBytes = 0;
        for (auto& queue : to->m_SendQueues)
            for (SharedPointer<SendList_t>& item : queue) item->m_Player = player;
        if (to->m_CurrentSendItem) to->m_CurrentSendItem->m_Player = player;
    }
    Universe::RemovePlayer(old.Get());
    pollList.push_back(pollfd{to->m_Socket, POLLIN, 0});
    SendError(player, 500, ENetworkPriority_0);
    return {player, to};
}

bool NetworkClass::ReceivePacketType(SharedPointer<Player_t> const& player)
{
    SharedPointer<Client_t> const clientPointer = NetworkClass::GetClient(player);
    Client_t& client = *clientPointer;
    NetworkPacketHeader& header = client.m_HeaderBeingRead;
    for (;;)
    {
        uint64_t const needed =
            client.m_HeaderBytesRead == 0 ? 1 : NetworkPacketHeader::GetSerializedSizeFromFlags(header.m_HeaderBytes[0]);
        if (client.m_HeaderBytesRead >= needed) return false;
        uint64_t const n =
            ReadFromConnection(client, header.m_HeaderBytes.data() + client.m_HeaderBytesRead, needed - client.m_HeaderBytesRead);
        if (n == 0) return false;
        client.m_HeaderBytesRead = static_cast<uint16_t>(client.m_HeaderBytesRead + n);
        if (client.m_HeaderBytesRead < needed) return false;
        if (needed == 1) continue; // the first byte tells how many follow
        client.m_HeaderBytesRead = 0;
        header.Deserialize();
        return true;
    }
}

bool NetworkClass::ReceiveData(SharedPointer<Player_t> const& player)
{
    SharedPointer<Client_t> const client = NetworkClass::GetClient(player);
    bool result = false;
    for (;;)
    {
        if (client->m_BodyBytesMissing != 0 &&
            !NetworkPacketManager::ReceiveData(player, client->m_PriorityBeingRead, client->m_BodyBytesMissing,
                                               client->m_BodyBytesRead, client->m_PacketBeingRead))
            return result;
        if (client->m_FailureState.load() != 0) return result;
        // Packets that wait for their jobs beyond the bounds: read nothing more until they ran.
        if (client->m_HeaderBytesRead == 0 && OverReceiveBudget(*client, *player))
        {
            if (NetworkClass::PendingReceivedBytes.load() >= NetworkLimits::MaxPendingReceivedBytesTotal)
                ServerBudgetWaiters = true;
            return result;
        }
        if (!ReceivePacketType(player)) return result;
        result = true;
        NetworkPacketHeader const& header = client->m_HeaderBeingRead;
        // Bound what a peer may make us allocate before the factory or the buffer sees it;
        // before login only the largest packet admitted there.
        uint64_t const payload = header.m_PayloadSize.load();
        uint64_t const maxPayload = player->m_ConnectionState.load() == Player_t::ECS_Connected
                                        ? NetworkLimits::MaxPreLoginPayloadSize
                                                                          : NetworkLimits::MaxReceivePayloadSize;
        if (payload > maxPayload ||
            header.m_SignatureLength > NetworkLimits::MaxReceiveSignatureLength)
        {
            client->Fail(2);
            return result;
        }
        auto [packet, priority] = NetworkPacketManager::SwitchPacketTypes(player);
        if (!packet)
        {
            client->Fail(2);
            return result;
        }
        NetworkPacketManager::ReceiveData(player, priority, payload + header.m_SignatureLength, 0, packet);
        if (client->m_FailureState.load() != 0) return result;
    }
}

bool NetworkPacketManager::ReceiveData(SharedPointer<Player_t> const& player, EQueuePriority priority, uint64_t missing,
                                       uint64_t read, SharedPointer<NetworkPacket> packet)
{
    SharedPointer<Client_t> const clientPointer = NetworkClass::GetClient(player);
    Client_t& client = *clientPointer;
    if (missing != 0)
    {
        uint64_t const want = std::min(missing, NetworkLimits::ReceiveChunkSize);
        unsigned char* at = packet->GetReceivePacketBuffer(read + want) + read;
        uint64_t const n = ReadFromConnection(client, at, want);
        missing -= n;
        read += n;
        if (missing != 0)
        {
            client.m_BodyBytesMissing = missing;
            client.m_BodyBytesRead = read;
            client.m_PacketBeingRead = packet;
            client.m_PriorityBeingRead = priority;
            return false;
        }
    }
    client.m_PriorityBeingRead = priority;
    client.ClearReceiveState();

    packet->m_Self = packet;
    packet->HoldReceiveBudget(client.m_ReceiveBudget);
    if (SharedPointer<Player_t> const owner = packet->GetClient())
    {
        LOCK edit(*owner->GetDefaultMutex());
        if (owner->m_IsInWaitList)
        {
            owner->m_HeldPackets.emplace_back(packet, priority);
            return true;
        }
    }
    JobManager::AddNewJob(priority, packet, 0);
    return true;
}

// ---------------------------------------------------------------------------------------

void NetworkClass::ClientListAdd(int socket, ssl_st* ssl, bool administration, std::string const& address)
{
    SharedPointer<Player_t> player = MakePlayer(socket, ssl, administration);
    SharedPointer<Client_t> client = GetClient(player);
    if (!administration) ++OverallClientCount;
    client->m_Owner = m_Self;
    client->m_Address = address;
    client->m_HoldsAddressSlot = !address.empty();
    client->m_AdmittedAt = GetHighPrecisionTime();
    {
        LOCK lock(m_ClientListMutex);
        m_Clients.emplace(player, client);
        ++m_ClientCount;
    }
    Wake();
}

void NetworkClass::ClientListAdd(SharedPointer<Player_t> const& player)
{
    SharedPointer<Client_t> const client = GetClient(player);
    if (!client) return;
    bool held;
    {
        LOCK edit(*player->GetDefaultMutex());
        held = player->m_IsInWaitList != 0;
    }
    if (client->m_IdentifierOnLink != ~0ull || held)
    {
        // A remote or held player: it stays with the thread that already serves it; its
        // parked packets run now.
        LOCK edit(*player->GetDefaultMutex());
        for (auto& [job, priority] : player->m_HeldPackets) JobManager::AddNewJob(priority, job, 0);
        player->m_HeldPackets.clear();
        player->SetIsNotInWaitList();
        return;
    }
    client->m_Owner = m_Self;
    client->m_LastReceiveTime = GetHighPrecisionTime();
    client->m_AdmittedAt = client->m_LastReceiveTime;
    {
        LOCK lock(m_ClientListMutex);
        m_Clients.emplace(player, client);
        ++OverallClientCount;
        ++m_ClientCount;
    }
    Wake();
}

SharedPointer<Player_t> NetworkClass::GetWaitListClient(int socket, ssl_st* ssl)
{
    return MakePlayer(socket, ssl, false);
}

bool NetworkClass::SendWaitListData(SharedPointer<Player_t> const& player)
{
    SharedPointer<Client_t> const client = GetClient(player);
    if (!client) return false;
    if (client->m_IdentifierOnLink != ~0ull)
    {
        LOCK edit(*player->GetDefaultMutex());
        return player->m_ConnectionState.load() == Player_t::ECS_Connected;
    }
    SendData(player);
    if (client->m_FailureState.load() != 0) return false;
    // A waiting client that never gets in is dropped after the idle limit.
    if ((GetHighPrecisionTime() - client->m_WaitListSince).GetTimeInSeconds() > WaitListIdleLimitSeconds.load())
        return false;
    unsigned char bytes[64];
    errno = 0;
    int const n = SSL_read(client->m_SSL, bytes, sizeof(bytes));
    if (n <= 0)
    {
        int const error = SSL_get_error(client->m_SSL, n);
        ERR_clear_error();
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_NONE) return true;
        client->Fail(error == SSL_ERROR_ZERO_RETURN ? 1 : 2);
        return false;
    }
    if (client->m_EarlyInput.size() + static_cast<size_t>(n) > NetworkLimits::MaxEarlyInput) return false;
    client->m_EarlyInput.insert(client->m_EarlyInput.end(), bytes, bytes + n);
    return client->m_FailureState.load() == 0;
}

void NetworkClass::DropWaitingPlayer(SharedPointer<Player_t> const& player)
{
    SharedPointer<Client_t> const client = GetClient(player);
    if (!client) return;
    player->m_ConnectionState.exchange(Player_t::ECS_Disconnected);
    CloseConnection(*client);
    ReleaseAddressSlot(*client);
    DeleteSendDataList(player);
    {
        LOCK sendLock(client->m_SendMutex);
        client->m_CurrentSendItem = SharedPointer<SendList_t>();
    }
    player->ClearJobQueue();
    {
        LOCK edit(*player->GetDefaultMutex());
        player->m_HeldPackets.clear();
    }
    ForgetPlayer(player.Get());
}

void NetworkClass::ClientListRemove(SharedPointer<Player_t> const& player)
{
    SharedPointer<Client_t> const client = GetClient(player);
    if (client) ClientListRemove(player, client);
}

void NetworkClass::ClientListRemove(SharedPointer<Player_t> const& player, SharedPointer<Client_t> const& client)
{
    CloseConnection(*client);
    ReleaseAddressSlot(*client);
    DeleteSendDataList(player);
    {
        // The current item holds the player; release it so that nothing keeps the pair alive.
        LOCK sendLock(client->m_SendMutex);
        client->m_CurrentSendItem = SharedPointer<SendList_t>();
        client->m_QueuedBytes = 0;
    }
    player->ClearJobQueue();
    {
        LOCK edit(*player->GetDefaultMutex());
        player->m_HeldPackets.clear();
        player->RemoveAllNpcReferences();
    }
    client->ClearReceiveState();
    Universe::RemovePlayer(player.Get());
    ForgetPlayer(player.Get());
    if (client->m_StandsForOtherServer.load()) --NumConnectedOtherServers;
    --m_ClientCount;
    if (client->m_Administration) --NumAdminConnections;
    else if (!client->m_StandsForOtherServer.load()) --OverallClientCount;
}

void NetworkClass::CloseAll()
{
    LOCK lock(m_ClientListMutex);
    for (auto const& [player, client] : m_Clients)
    {
        player->m_ConnectionState.exchange(Player_t::ECS_Disconnected);
        ClientListRemove(player, client);
    }
    m_Clients.clear();
}

void NetworkClass::ShutdownStatic()
{
    // Client threads first, so that nothing reads or writes a connection being closed.
    for (SharedPointer<NetworkClass>& entry : NetworkClassArray)
    {
        if (!entry) continue;
        entry->Shutdown();
        entry->CloseAll();
        entry = SharedPointer<NetworkClass>();
    }
    // Handshake threads see the stop flag within 100 ms and end by themselves.
    while (GetHandshakeCount() != 0) Sleep(1);
    ClearWaitList();
    if (UDPThreadHandle.m_Valid)
        while (WaitForSingleObject(UDPThreadHandle, INFINITE) == 1)
        {
        }
    for (int* s : {&Socket, &AdminSocket, &UDPSocket})
        if (*s >= 0)
        {
            close(*s);
            *s = -1;
        }
}
