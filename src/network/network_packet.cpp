// Packet base classes: header filling, the shared send buffers, the receive buffer and the
// runs of received packets as jobs.
#include "network/network.h"

#include <algorithm>
#include <cstring>

#include "characters/player.h"

void NetworkClassReceiveBudgetReleased(ReceiveBudget_t& budget); // network_client.cpp

namespace
{
// Guards every packet's per-destination buffers.
MUTEX SendBufferMapMutex;

// Gives a received packet's budget back when its handler is done, however it ends.
struct BudgetRelease
{
    NetworkPacket& Packet;
    ~BudgetRelease() { Packet.ReleaseReceiveBudget(); }
};
} // namespace

NetworkPacketID::NetworkPacketID(SharedPointer<Player_t> const& player, unsigned long localID)
    : m_LocalID(localID)
{
    if (!player) return;
    SharedPointer<Client_t> const client = NetworkClass::GetClient(player);
    if (client)
    {
        m_PacketID = client->GetNextPacketID();
        if (localID == ~0ul) m_LocalID = client->m_IdentifierOnLink;
    }
}

NetworkPacket::NetworkPacket(SharedPointer<Player_t> const& player, NetworkPacketHeader const& header)
    : m_Header(header), m_Player(player)
{
}

NetworkPacket::NetworkPacket(NetworkPacketID const& id, SharedPointer<Player_t> const& player, NP_Type type,
                             uint32_t answeredPacketID, evp_pkey_st* key)
    : m_Player(player)
{
    m_Header.m_Type = type;
    m_Header.m_PayloadSize = ~0ull;
    m_Header.m_PacketID = id.m_PacketID;
    m_Header.m_LocalID = id.m_LocalID;
    m_Header.m_AnsweredPacketID = answeredPacketID;
    m_Header.m_UseLocalID = NetworkClass::UseLocalIDInHeader(id.m_LocalID, type);
    m_Header.m_Signed = key != nullptr;
    m_Header.SetKey(key);
    m_Header.m_SignatureLength = 0;
}

NetworkPacket::~NetworkPacket()
{
    ReleaseReceiveBudget();
    delete[] m_SignedSendBuffer.load();
    delete[] m_SendBuffer.load();
    delete[] m_ReceiveBuffer.load();
}

uint64_t NetworkPacket::EnsurePayloadSize()
{
    uint64_t size = m_Header.m_PayloadSize.load();
    if (size != ~0ull) return size;
    uint64_t const computed = GetSerializedSize();
    uint64_t expected = ~0ull;
    if (m_Header.m_PayloadSize.compare_exchange_strong(expected, computed)) return computed;
    return expected;
}

uint64_t NetworkPacket::HeaderSizeForSend() const
{
    return m_Header.GetSerializedSize(nullptr, m_CompactHeader);
}

void NetworkPacket::BuildSendBuffer(bool fromReceived)
{
    if (m_SendBuffer.load()) return;
    uint64_t const payloadSize = EnsurePayloadSize();
    // The signature length belongs to the signed buffer only; an unsigned copy of a signed
    // packet carries the same flag byte, so the length field is written as it stands.
    m_Header.Serialize(m_CompactHeader, nullptr);
    uint64_t const headerSize = m_Header.GetSerializedSize(m_Header.m_HeaderBytes.data(), m_CompactHeader);
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[headerSize + payloadSize]());
    std::memcpy(buffer.get(), m_Header.m_HeaderBytes.data(), headerSize);
    unsigned char* received = m_ReceiveBuffer.load();
    if (fromReceived && received)
        std::memcpy(buffer.get() + headerSize, received + m_ReceiveHeaderSize,
                    std::min<uint64_t>(payloadSize, m_Header.m_PayloadSize.load()));
    else
    {
        // `Serialize(unsigned char*)` finds the payload right after the header.
        m_SendHeaderSize = headerSize;
        Serialize(buffer.get() + headerSize);
    }
    m_SendHeaderSize = headerSize;
    m_SendBuffer.store(buffer.release());
}

void NetworkPacket::InitializeBuffer(bool send, bool withSignature, bool fromReceived)
{
    if (!send)
    {
        if (m_ReceiveBuffer.load()) return;
        LOCK lock(m_BufferMutex);
        if (m_ReceiveBuffer.load()) return;
        m_ReceiveHeaderSize = m_Header.GetSerializedSize(m_Header.m_HeaderBytes.data(), true);
        uint64_t const size = m_ReceiveHeaderSize + m_Header.m_PayloadSize.load() + m_Header.m_SignatureLength;
        unsigned char* buffer = new unsigned char[size]();
        std::memcpy(buffer, m_Header.m_HeaderBytes.data(), m_ReceiveHeaderSize);
        m_ReceiveCapacity = size - m_ReceiveHeaderSize;
        m_ReceiveBuffer.store(buffer);
        return;
    }
    bool const signedBuffer = withSignature && m_Header.m_Signed;
    if (signedBuffer ? m_SignedSendBuffer.load() != nullptr : m_SendBuffer.load() != nullptr) return;
    LOCK lock(m_BufferMutex);
    BuildSendBuffer(fromReceived);
    if (!signedBuffer || m_SignedSendBuffer.load()) return;
    uint64_t const payloadSize = m_Header.m_PayloadSize.load();
    unsigned char* payload = m_SendBuffer.load() + m_SendHeaderSize;
    m_Header.Serialize(m_CompactHeader, payload);
    uint64_t const headerSize = m_Header.GetSerializedSize(m_Header.m_HeaderBytes.data(), m_CompactHeader);
    uint64_t const signatureLength = m_Header.m_SignatureLength;
    unsigned char* buffer = new unsigned char[headerSize + payloadSize + signatureLength];
    std::memcpy(buffer, m_Header.m_HeaderBytes.data(), headerSize);
    std::memcpy(buffer + headerSize, payload, payloadSize);
    if (signatureLength) std::memcpy(buffer + headerSize + payloadSize, m_Header.m_Signature.data(), signatureLength);
    m_SignedSendBuffer.store(buffer);
}

unsigned char* NetworkPacket::GetReceivePacketBuffer(uint64_t bytes)
{
    uint64_t const total = m_Header.m_PayloadSize.load() + m_Header.m_SignatureLength;
    bytes = std::min(bytes, total);
    unsigned char* buffer = m_ReceiveBuffer.load();
    if (buffer && bytes <= m_ReceiveCapacity) return buffer + m_ReceiveHeaderSize;
    // Only the client thread that reads the body gets here, before the packet is queued; the
    // buffer doubles, so the bytes copied stay within twice the bytes that arrived.
    LOCK lock(m_BufferMutex);
    uint64_t const headerSize = m_Header.GetSerializedSize(m_Header.m_HeaderBytes.data(), true);
    uint64_t capacity = std::max<uint64_t>(std::min(total, NetworkLimits::InitialReceiveBufferSize), 1);
    if (buffer) capacity = std::min(total, std::max(m_ReceiveCapacity * 2, capacity));
    capacity = std::max(capacity, bytes);
    unsigned char* grown = new unsigned char[headerSize + capacity]();
    if (buffer)
        std::memcpy(grown, buffer, headerSize + m_ReceiveCapacity);
    else
        std::memcpy(grown, m_Header.m_HeaderBytes.data(), headerSize);
    m_ReceiveHeaderSize = headerSize;
    m_ReceiveCapacity = capacity;
    m_ReceiveBuffer.store(grown);
    delete[] buffer;
    return grown + headerSize;
}

void NetworkPacket::HoldReceiveBudget(std::shared_ptr<ReceiveBudget_t> const& budget)
{
    uint64_t const bytes = GetReceiveBufferSize();
    m_Budget = budget;
    m_BudgetBytes = bytes;
    ++budget->Packets;
    budget->Bytes += bytes;
    NetworkClass::PendingReceivedBytes += bytes;
    m_BudgetHeld = true;
}

void NetworkPacket::ReleaseReceiveBudget()
{
    if (!m_BudgetHeld.exchange(false)) return;
    uint64_t const bytes = m_BudgetBytes.load();
    --m_Budget->Packets;
    m_Budget->Bytes -= bytes;
    NetworkClass::PendingReceivedBytes -= bytes;
    NetworkClassReceiveBudgetReleased(*m_Budget);
}

unsigned char* NetworkPacket::GetReceiveBuffer()
{
    InitializeBuffer(false, false, false);
    return m_ReceiveBuffer.load();
}

unsigned char* NetworkPacket::GetReceivePacketBuffer()
{
    return GetReceiveBuffer() + m_ReceiveHeaderSize;
}

uint64_t NetworkPacket::GetReceiveBufferSize() const
{
    return m_Header.m_PayloadSize.load() + m_Header.m_SignatureLength +
           m_Header.GetSerializedSize(m_Header.m_HeaderBytes.data(), true);
}

uint64_t NetworkPacket::GetSendBufferSizeInternal(bool withSignature)
{
    uint64_t const payloadSize = EnsurePayloadSize();
    uint64_t size = payloadSize + HeaderSizeForSend();
    if (withSignature && m_Header.m_Signed) size += m_Header.m_SignatureLength;
    return size;
}

uint64_t NetworkPacket::GetSendBufferSize(bool withSignature)
{
    InitializeBuffer(true, withSignature, false);
    return GetSendBufferSizeInternal(withSignature);
}

unsigned char const* NetworkPacket::GetSendBuffer(uint64_t localID, bool withSignature)
{
    InitializeBuffer(true, withSignature, false);
    bool const signedBuffer = withSignature && m_Header.m_Signed;
    unsigned char const* own = signedBuffer ? m_SignedSendBuffer.load() : m_SendBuffer.load();
    if (localID == m_Header.m_LocalID || !m_Header.m_UseLocalID) return own;

    LOCK lock(SendBufferMapMutex);
    auto found = m_PerDestinationBuffers.find(localID);
    if (found != m_PerDestinationBuffers.end()) return found->second.get();
    uint64_t const size = GetSendBufferSizeInternal(withSignature);
    std::unique_ptr<unsigned char[]> copy(new unsigned char[size]);
    std::memcpy(copy.get(), own, size);
    // Only the payload is signed, so the same signature serves the rewritten header.
    NetworkPacketHeader header(m_Header);
    header.m_LocalID = localID;
    header.Serialize(m_CompactHeader, nullptr);
    std::memcpy(copy.get(), header.m_HeaderBytes.data(), HeaderSizeForSend());
    unsigned char const* result = copy.get();
    m_PerDestinationBuffers.emplace(localID, std::move(copy));
    return result;
}

unsigned char* NetworkPacket::GetSendPacketBuffer(bool withSignature)
{
    InitializeBuffer(true, withSignature, false);
    unsigned char* buffer = (withSignature && m_Header.m_Signed) ? m_SignedSendBuffer.load() : m_SendBuffer.load();
    return buffer + HeaderSizeForSend();
}

void NetworkPacket::ReleaseSendBuffer(uint64_t localID)
{
    if (localID == m_Header.m_LocalID || !m_Header.m_UseLocalID) return;
    LOCK lock(SendBufferMapMutex);
    m_PerDestinationBuffers.erase(localID);
}

bool NetworkPacket::ConfigureForForwarding(uint32_t packetID, uint32_t answeredPacketID, uint64_t localID,
                                           bool useLocalID)
{
    if (!CanConfigureForForwarding()) return false;
    m_Header.m_PacketID = packetID;
    m_Header.m_AnsweredPacketID = answeredPacketID;
    m_Header.m_LocalID = localID;
    m_Header.m_UseLocalID = localID != ~0ull || useLocalID;
    InitializeBuffer(true, true, true);
    return true;
}

bool NetworkPacket::ConfigureForForwarding(Player_t const& player)
{
    if (!CanConfigureForForwarding()) return false;
    SharedPointer<Client_t> const client = NetworkClass::GetClient(&player);
    m_Header.m_PacketID = client ? client->GetNextPacketID() : 0xFFFFFFFFu;
    m_Header.m_LocalID = ~0ull;
    m_Header.m_UseLocalID = false;
    InitializeBuffer(true, true, true);
    return true;
}

bool NetworkPacket::ConfigureForForwarding()
{
    if (!CanConfigureForForwarding()) return false;
    InitializeBuffer(true, true, true);
    return true;
}

SharedPointer<Player_t> NetworkPacket::GetClient() const
{
    if (!m_Player) return m_Player;
    SharedPointer<Client_t> const client = NetworkClass::GetClient(m_Player);
    if (!client || !client->m_StandsForOtherServer.load()) return m_Player;
    SHAREDLOCK lock(client->m_LinkPlayersMutex);
    auto found = client->m_LinkPlayers.find(m_Header.m_LocalID);
    return found == client->m_LinkPlayers.end() ? SharedPointer<Player_t>() : found->second;
}

// ---------------------------------------------------------------------------------------

NetworkSinglePacket::NetworkSinglePacket(NetworkPacketID const& id, SharedPointer<Player_t> const& player,
                                         NP_Type type, uint32_t answeredPacketID, evp_pkey_st* key)
    : NetworkPacket(id, player, type, answeredPacketID, key)
{
}

void NetworkSinglePacket::Serialize(unsigned char* payload)
{
    uint64_t const size = EnsurePayloadSize();
    Serialize(Network::Buffer_t(payload, size));
}

void NetworkSinglePacket::DoJob()
{
    BudgetRelease const release{*this};
    unsigned char* buffer = GetReceiveBuffer();
    // Fields the payload does not hold keep their start values; the handler runs anyway.
    Deserialize(Network::CBuffer_t(GetReceivePacketBuffer(), GetReceivePayloadSize()));
    m_Header.InitializeSignature(buffer);
    DoNetworkJob();
}

void CharacterNetworkSinglePacket::AddToJobQueue(SharedPointer<QueueJob> const& self)
{
    SharedPointer<Player_t> player = GetClient();
    if (player) Player_t::AddJobToQueue(player, self);
}

// ---------------------------------------------------------------------------------------

NetworkMultiPacket::NetworkMultiPacket(NetworkPacketID const& id, SharedPointer<Player_t> const& player,
                                       NP_Type type, uint32_t elementCount, uint32_t answeredPacketID,
                                       evp_pkey_st* key)
    : NetworkPacket(id, player, type, answeredPacketID, key), m_ElementCount(elementCount)
{
}

uint64_t NetworkMultiPacket::GetSerializedSize() const
{
    return uint64_t(m_ElementCount) * GetSerializedSizePerElement() + GetSerializedSizeStatic();
}

void NetworkMultiPacket::Serialize(unsigned char* payload)
{
    SerializeStatic(Network::Buffer_t(payload, GetSerializedSizeStatic()));
}

bool NetworkMultiPacket::Write()
{
    if (m_ElementIndex >= m_ElementCount) return false;
    uint64_t const elementSize = GetSerializedSizePerElement();
    unsigned char* at = GetSendPacketBuffer(false) + GetSerializedSizeStatic() + uint64_t(m_ElementIndex) * elementSize;
    Serialize(Network::Buffer_t(at, elementSize));
    ++m_ElementIndex;
    return true;
}

uint64_t NetworkMultiPacket::GetReceivedElementCount() const
{
    uint64_t const payload = GetReceivePayloadSize();
    uint64_t const common = GetSerializedSizeStatic();
    uint64_t const elementSize = GetSerializedSizePerElement();
    // A payload shorter than the common part holds no element; a class without element
    // bytes has none either.
    if (elementSize == 0 || payload <= common) return 0;
    return (payload - common) / elementSize;
}

bool NetworkMultiPacket::Read()
{
    if (m_ElementIndex >= GetReceivedElementCount()) return false;
    uint64_t const elementSize = GetSerializedSizePerElement();
    unsigned char* at = GetReceivePacketBuffer() + GetSerializedSizeStatic() + uint64_t(m_ElementIndex) * elementSize;
    Deserialize(Network::CBuffer_t(at, elementSize));
    ++m_ElementIndex;
    return true;
}

void NetworkMultiPacket::DoJob()
{
    BudgetRelease const release{*this};
    unsigned char* buffer = GetReceiveBuffer();
    Network::CBuffer_t in(GetReceivePacketBuffer(), GetReceivePayloadSize());
    m_Header.InitializeSignature(buffer);
    uint64_t const common = GetSerializedSizeStatic();
    DeserializeStatic(in);
    if (!DoJobStaticBefore()) return;
    uint64_t const count = GetReceivedElementCount();
    uint64_t const elementSize = GetSerializedSizePerElement();
    for (uint64_t i = 0; i < count; ++i)
    {
        // Each element is read from its own slot, so a short read cannot shift the next.
        Deserialize(Network::CBuffer_t(GetReceivePacketBuffer() + common + i * elementSize, elementSize));
        DoJobPerPacket();
        ++m_ElementIndex;
    }
    DoJobStaticAfter();
}

void CharacterNetworkMultiPacket::AddToJobQueue(SharedPointer<QueueJob> const& self)
{
    SharedPointer<Player_t> player = GetClient();
    if (player) Player_t::AddJobToQueue(player, self);
}
