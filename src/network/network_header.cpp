// Packet header framing (both wire forms) and payload signing.
#include "network/network.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstring>

#include "common/serialization.h"

namespace
{
constexpr uint8_t FlagCompact = 0x80;
constexpr uint8_t FlagSigned = 0x40;
constexpr uint8_t FlagLocalID = 0x20;
constexpr uint8_t FlagSizeMask = 0x18;
constexpr uint8_t FlagWideType = 0x04;
constexpr uint8_t FlagAnswered = 0x02;
constexpr uint8_t FlagPacketID = 0x01;
constexpr uint32_t NoPacketID = 0xFFFFFFFFu;

uint8_t SizeWidthFlag(uint64_t payloadSize)
{
    if (payloadSize < 256) return 0x00;
    if (payloadSize < 65536) return 0x08;
    if (payloadSize <= 0xFFFFFFFFull) return 0x10;
    return 0x18;
}

uint64_t SizeWidthBytes(uint8_t flags)
{
    static constexpr uint64_t Widths[4] = {1, 2, 4, 8};
    return Widths[(flags & FlagSizeMask) >> 3];
}
} // namespace

uint64_t NetworkPacketHeader::GetSerializedSizeFromFlags(uint8_t flags)
{
    if (!(flags & FlagCompact)) return FixedHeaderSize;
    uint64_t size = 1;
    size += (flags & FlagWideType) ? 2 : 1;
    if (flags & FlagPacketID) size += 4;
    if (flags & FlagAnswered) size += 4;
    size += SizeWidthBytes(flags);
    if (flags & FlagLocalID) size += 8;
    if (flags & FlagSigned) size += 2;
    return size;
}

NetworkPacketHeader::NetworkPacketHeader() = default;

NetworkPacketHeader::NetworkPacketHeader(NetworkPacketHeader const& other)
{
    *this = other;
}

NetworkPacketHeader& NetworkPacketHeader::operator=(NetworkPacketHeader const& other)
{
    if (this == &other) return *this;
    m_Type = other.m_Type;
    m_PayloadSize.store(other.m_PayloadSize.load());
    m_PacketID = other.m_PacketID;
    m_AnsweredPacketID = other.m_AnsweredPacketID;
    m_HeaderBytes = other.m_HeaderBytes;
    m_LocalID = other.m_LocalID;
    m_UseLocalID = other.m_UseLocalID;
    m_Signed = other.m_Signed;
    SetKey(other.m_Key);
    m_SignatureLength = other.m_SignatureLength;
    m_Signature = other.m_Signature;
    return *this;
}

NetworkPacketHeader::~NetworkPacketHeader()
{
    SetKey(nullptr);
}

void NetworkPacketHeader::SetKey(evp_pkey_st* key)
{
    if (key == m_Key) return;
    if (key) EVP_PKEY_up_ref(key);
    if (m_Key) EVP_PKEY_free(m_Key);
    m_Key = key;
}

void NetworkPacketHeader::Reset()
{
    m_Type = 255;
    m_PayloadSize = ~0ull;
    m_PacketID = NoPacketID;
    m_AnsweredPacketID = NoPacketID;
    m_HeaderBytes.fill(0);
    m_LocalID = ~0ull;
    m_UseLocalID = false;
    m_Signed = false;
    SetKey(nullptr);
    m_SignatureLength = 0;
    m_Signature.clear();
}

uint8_t NetworkPacketHeader::BuildFlags() const
{
    uint8_t flags = FlagCompact;
    if (m_Type > 255) flags |= FlagWideType;
    if (m_PacketID != NoPacketID) flags |= FlagPacketID;
    if (m_AnsweredPacketID != NoPacketID) flags |= FlagAnswered;
    flags |= SizeWidthFlag(m_PayloadSize.load());
    if (m_UseLocalID) flags |= FlagLocalID;
    if (m_Signed) flags |= FlagSigned;
    return flags;
}

void NetworkPacketHeader::Serialize(bool compact, unsigned char* payload)
{
    m_HeaderBytes.fill(0);
    Network::Buffer_t out(m_HeaderBytes.data(), m_HeaderBytes.size());
    uint64_t const payloadSize = m_PayloadSize.load();
    if (!compact)
    {
        out = Network::Serialize(out, static_cast<uint8_t>(m_Type & 0xFF));
        out = Network::Serialize(out, static_cast<uint32_t>(payloadSize));
        out = Network::Serialize(out, m_PacketID);
        out = Network::Serialize(out, m_AnsweredPacketID);
        return;
    }
    uint8_t const flags = BuildFlags();
    out = Network::Serialize(out, flags);
    if (flags & FlagWideType)
        out = Network::Serialize(out, static_cast<uint16_t>(m_Type));
    else
        out = Network::Serialize(out, static_cast<uint8_t>(m_Type));
    if (flags & FlagPacketID) out = Network::Serialize(out, m_PacketID);
    if (flags & FlagAnswered) out = Network::Serialize(out, m_AnsweredPacketID);
    switch (SizeWidthBytes(flags))
    {
    case 1: out = Network::Serialize(out, static_cast<uint8_t>(payloadSize)); break;
    case 2: out = Network::Serialize(out, static_cast<uint16_t>(payloadSize)); break;
    case 4: out = Network::Serialize(out, static_cast<uint32_t>(payloadSize)); break;
    default: out = Network::Serialize(out, static_cast<uint64_t>(payloadSize)); break;
    }
    if (flags & FlagLocalID) out = Network::Serialize(out, static_cast<uint64_t>(m_LocalID));
    if (flags & FlagSigned)
    {
        // Signed once: a rewritten header (another local ID) keeps the signature.
        if (payload && m_SignatureLength == 0)
        {
            RSASign(m_Key, payload, payloadSize, m_Signature);
            m_SignatureLength = static_cast<uint16_t>(m_Signature.size());
        }
        out = Network::Serialize(out, m_SignatureLength);
    }
}

void NetworkPacketHeader::Deserialize()
{
    Network::CBuffer_t in(m_HeaderBytes.data(), m_HeaderBytes.size());
    uint8_t first = 0;
    in = Network::Deserialize(in, first);
    if (!(first & FlagCompact))
    {
        uint32_t size = 0;
        m_Type = first;
        in = Network::Deserialize(in, size);
        in = Network::Deserialize(in, m_PacketID);
        in = Network::Deserialize(in, m_AnsweredPacketID);
        m_PayloadSize = size;
        m_LocalID = ~0ull;
        m_UseLocalID = false;
        m_Signed = false;
        m_SignatureLength = 0;
        return;
    }
    if (first & FlagWideType)
    {
        uint16_t type = 0;
        in = Network::Deserialize(in, type);
        m_Type = type;
    }
    else
    {
        uint8_t type = 0;
        in = Network::Deserialize(in, type);
        m_Type = type;
    }
    m_PacketID = NoPacketID;
    m_AnsweredPacketID = NoPacketID;
    if (first & FlagPacketID) in = Network::Deserialize(in, m_PacketID);
    if (first & FlagAnswered) in = Network::Deserialize(in, m_AnsweredPacketID);
    switch (SizeWidthBytes(first))
    {
    case 1: { uint8_t v = 0; in = Network::Deserialize(in, v); m_PayloadSize = v; break; }
    case 2: { uint16_t v = 0; in = Network::Deserialize(in, v); m_PayloadSize = v; break; }
    case 4: { uint32_t v = 0; in = Network::Deserialize(in, v); m_PayloadSize = v; break; }
    default: { uint64_t v = 0; in = Network::Deserialize(in, v); m_PayloadSize = v; break; }
    }
    m_UseLocalID = (first & FlagLocalID) != 0;
    m_LocalID = ~0ull;
    if (m_UseLocalID)
    {
        uint64_t id = 0;
        in = Network::Deserialize(in, id);
        m_LocalID = id;
    }
    m_Signed = (first & FlagSigned) != 0;
    m_SignatureLength = 0;
    if (m_Signed) in = Network::Deserialize(in, m_SignatureLength);
}

uint64_t NetworkPacketHeader::GetSerializedSize(unsigned char const* bytes, bool compact) const
{
    if (!compact) return FixedHeaderSize;
    if (!bytes) return GetSerializedSizeFromFlags(BuildFlags());
    return GetSerializedSizeFromFlags(bytes[0]);
}

void NetworkPacketHeader::InitializeSignature(unsigned char const* packet)
{
    if (!packet || m_SignatureLength == 0) return;
    uint64_t const offset = GetSerializedSize(m_HeaderBytes.data(), true) + m_PayloadSize.load();
    m_Signature.assign(packet + offset, packet + offset + m_SignatureLength);
}

bool RSASign(evp_pkey_st* key, void const* data, unsigned long length, std::vector<unsigned char>& signature)
{
    if (!key) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx) return false;
    bool ok = false;
    size_t size = 0;
    if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
        EVP_DigestSignUpdate(ctx, data, length) == 1 && EVP_DigestSignFinal(ctx, nullptr, &size) == 1)
    {
        signature.resize(size);
        if (EVP_DigestSignFinal(ctx, signature.data(), &size) == 1)
        {
            signature.resize(size);
            ok = true;
        }
    }
    EVP_MD_CTX_free(ctx);
    ERR_clear_error();
    // A half-made signature must not travel as if it were one: the header then says 0.
    if (!ok) signature.clear();
    return ok;
}
