// Packet header framing in both forms, payload signing, and the packet buffers.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "network/network.h"
#include "network/networkpackets.h"
#include "support/testclient.h"

namespace
{
std::vector<uint8_t> HeaderBytes(NetworkPacketHeader& header, bool compact = true)
{
    header.Serialize(compact, nullptr);
    uint64_t const size = header.GetSerializedSize(header.m_HeaderBytes.data(), compact);
    return {header.m_HeaderBytes.begin(), header.m_HeaderBytes.begin() + static_cast<long>(size)};
}

NetworkPacketHeader HeaderOf(NP_Type type, uint64_t payload, uint32_t packetID = 0xFFFFFFFFu,
                               uint32_t answered = 0xFFFFFFFFu)
{
    NetworkPacketHeader header;
    header.m_Type = type;
    header.m_PayloadSize = payload;
    header.m_PacketID = packetID;
    header.m_AnsweredPacketID = answered;
    return header;
}

// A key made once for the whole test program (RSA-2048 generation is slow under sanitizers).
struct ServerKey
{
    x509_st* Certificate = nullptr;
    evp_pkey_st* Key = nullptr;
    ServerKey() { EXPECT_TRUE(CreateSSLCertificate(Certificate, Key)); }
    ~ServerKey()
    {
        X509_free(Certificate);
        EVP_PKEY_free(Key);
    }
};

ServerKey& Key()
{
    static ServerKey key;
    return key;
}

// A multi packet with a 4-byte common part and 3-byte elements, recording what its run saw.
class TestMultiPacket : public NetworkMultiPacketReceiveOnly
{
public:
    TestMultiPacket(NetworkPacketHeader const& header, uint64_t elementSize)
        : NetworkMultiPacketReceiveOnly(SharedPointer<Player_t>(), header), m_ElementSize(elementSize)
    {
    }
    uint64_t GetSerializedSizeStatic() const override { return 4; }
    uint64_t GetSerializedSizePerElement() const override { return m_ElementSize; }
    Network::CBuffer_t Deserialize(Network::CBuffer_t const& in) override
    {
        m_Element = 0;
        return Network::Deserialize(in, m_Element);
    }
    Network::CBuffer_t DeserializeStatic(Network::CBuffer_t const& in) override { return Network::Deserialize(in, m_Common); }
    bool DoJobStaticBefore() override
    {
        m_Log += "B";
        return m_ContinueAfterStatic;
    }
    void DoJobStaticAfter() override { m_Log += "A"; }
    void DoJobPerPacket() override { m_Log += "E" + std::to_string(m_Element); }

    uint64_t m_ElementSize;
    bool m_ContinueAfterStatic = true;
    uint32_t m_Common = 0;
    uint8_t m_Element = 0;
    std::string m_Log;
};

std::shared_ptr<TestMultiPacket> ReceivedMulti(std::vector<uint8_t> const& payload, uint64_t elementSize)
{
    NetworkPacketHeader header = HeaderOf(200, payload.size());
    header.Serialize(true, nullptr);
    auto packet = std::make_shared<TestMultiPacket>(header, elementSize);
    std::copy(payload.begin(), payload.end(), packet->GetReceivePacketBuffer());
    return packet;
}

std::string RunCommand(std::string const& command)
{
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return output;
    char buffer[256];
    while (fgets(buffer, sizeof(buffer), pipe)) output += buffer;
    pclose(pipe);
    return output;
}
} // namespace

TEST(PacketHeader, CompactGoldenBytes)
{
    NetworkPacketHeader chat = HeaderOf(21, 300, 5);
    EXPECT_EQ(HeaderBytes(chat), (std::vector<uint8_t>{0x89, 0x15, 0x00, 0x00, 0x00, 0x05, 0x01, 0x2C}));

    NetworkPacketHeader wide = HeaderOf(300, 10);
    EXPECT_EQ(HeaderBytes(wide), (std::vector<uint8_t>{0x84, 0x01, 0x2C, 0x0A}));
}

TEST(PacketHeader, SizeWidthFollowsPayload)
{
    struct Case
    {
        uint64_t Payload;
        uint8_t WidthBits;
        uint64_t HeaderSize;
    };
    for (Case const& c : {Case{255, 0x00, 3}, Case{256, 0x08, 4}, Case{65535, 0x08, 4}, Case{65536, 0x10, 6},
                          Case{0xFFFFFFFFull, 0x10, 6}, Case{0x100000000ull, 0x18, 10}})
    {
        NetworkPacketHeader header = HeaderOf(7, c.Payload);
        std::vector<uint8_t> bytes = HeaderBytes(header);
        EXPECT_EQ(bytes[0] & 0x18, c.WidthBits) << c.Payload;
        EXPECT_EQ(bytes.size(), c.HeaderSize) << c.Payload;
        EXPECT_EQ(NetworkPacketHeader::GetSerializedSizeFromFlags(bytes[0]), c.HeaderSize);
        NetworkPacketHeader read;
        read.m_HeaderBytes = header.m_HeaderBytes;
        read.Deserialize();
        EXPECT_EQ(read.m_PayloadSize.load(), c.Payload);
    }
}

TEST(PacketHeader, RoundTripOfEveryOptionalField)
{
    NetworkPacketHeader header = HeaderOf(301, 70000, 17, 42);
    header.m_UseLocalID = true;
    header.m_LocalID = 0x0102030405060708ull;
    header.m_Signed = true;
    header.m_SignatureLength = 256;
    std::vector<uint8_t> bytes = HeaderBytes(header);
    EXPECT_EQ(bytes.size(), 25u); // 1 + 2 + 4 + 4 + 4 + 8 + 2
    EXPECT_EQ(bytes[0], 0x80 | 0x40 | 0x20 | 0x10 | 0x04 | 0x02 | 0x01);

    NetworkPacketHeader read;
    read.m_HeaderBytes = header.m_HeaderBytes;
    read.Deserialize();
    EXPECT_EQ(read.m_Type, 301u);
    EXPECT_EQ(read.m_PacketID, 17u);
    EXPECT_EQ(read.m_AnsweredPacketID, 42u);
    EXPECT_EQ(read.m_PayloadSize.load(), 70000u);
    EXPECT_TRUE(read.m_UseLocalID);
    EXPECT_EQ(read.m_LocalID, 0x0102030405060708ull);
    EXPECT_TRUE(read.m_Signed);
    EXPECT_EQ(read.m_SignatureLength, 256);

    // The test client's encoder writes the same bytes.
    testclient::Header h;
    h.Type = 301;
    h.PayloadSize = 70000;
    h.PacketID = 17;
    h.AnsweredPacketID = 42;
    h.HasLocalID = true;
    h.LocalID = 0x0102030405060708ull;
    h.SignatureLength = 256;
    EXPECT_EQ(testclient::EncodeHeader(h), bytes);
}

TEST(PacketHeader, FixedForm)
{
    NetworkPacketHeader header = HeaderOf(21, 300, 5);
    std::vector<uint8_t> bytes = HeaderBytes(header, false);
    EXPECT_EQ(bytes, (std::vector<uint8_t>{21, 0, 0, 1, 0x2C, 0, 0, 0, 5, 0xFF, 0xFF, 0xFF, 0xFF}));

    NetworkPacketHeader read;
    read.m_UseLocalID = true;
    read.m_Signed = true;
    read.m_HeaderBytes = header.m_HeaderBytes;
    read.Deserialize();
    EXPECT_EQ(read.m_Type, 21u);
    EXPECT_EQ(read.m_PayloadSize.load(), 300u);
    EXPECT_EQ(read.m_PacketID, 5u);
    EXPECT_FALSE(read.m_UseLocalID);
    EXPECT_EQ(read.m_LocalID, ~0ull);
    EXPECT_FALSE(read.m_Signed);
    EXPECT_EQ(read.GetSerializedSize(read.m_HeaderBytes.data(), true), 13u);
}

TEST(PacketHeader, LocalIDRule)
{
    uint64_t const none = ~0ull;
    EXPECT_TRUE(NetworkClass::UseLocalIDInHeader(none, 6));
    EXPECT_FALSE(NetworkClass::UseLocalIDInHeader(none, 60));
    EXPECT_FALSE(NetworkClass::UseLocalIDInHeader(none, 21));
    EXPECT_TRUE(NetworkClass::UseLocalIDInHeader(7, 21));
    NetworkClass::NumConnectedOtherServers = 1;
    EXPECT_TRUE(NetworkClass::UseLocalIDInHeader(none, 21));
    EXPECT_FALSE(NetworkClass::UseLocalIDInHeader(none, 60));
    NetworkClass::NumConnectedOtherServers = 0;
}

TEST(PacketSigning, SignatureVerifiesWithTheCertificateThroughOpenSSLTool)
{
    // A signed error-code packet: the signature covers the payload only.
    auto packet = std::make_shared<NetworkPacketErrorCode>(NetworkPacketID(3, ~0ull), SharedPointer<Player_t>(), 500,
                                                           0xFFFFFFFFu, Key().Key);
    uint64_t const size = packet->GetSendBufferSize(true);
    unsigned char const* bytes = packet->GetSendBuffer(~0ull, true);
    ASSERT_EQ(packet->m_Header.m_SignatureLength, 256);
    EXPECT_EQ(bytes[0] & 0x40, 0x40);
    uint64_t const headerSize = NetworkPacketHeader::GetSerializedSizeFromFlags(bytes[0]);
    ASSERT_EQ(size, headerSize + 4 + 256);
    EXPECT_EQ(testclient::GetBE(bytes + headerSize - 2, 2), 256u);
    EXPECT_EQ(testclient::GetBE(bytes + headerSize, 4), 500u);

    std::filesystem::path const dir = std::filesystem::temp_directory_path() /
                                      ("vs_sign_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        std::ofstream(dir / "payload.bin", std::ios::binary).write(reinterpret_cast<char const*>(bytes + headerSize), 4);
        std::ofstream(dir / "sig.bin", std::ios::binary)
            .write(reinterpret_cast<char const*>(bytes + headerSize + 4), 256);
        FILE* pem = fopen((dir / "cert.pem").c_str(), "w");
        ASSERT_NE(pem, nullptr);
        PEM_write_X509(pem, Key().Certificate);
        fclose(pem);
    }
    std::string const d = dir.string();
    RunCommand("openssl x509 -in " + d + "/cert.pem -pubkey -noout > " + d + "/pub.pem");
    std::string const verified = RunCommand("openssl dgst -sha256 -verify " + d + "/pub.pem -signature " + d +
                                            "/sig.bin " + d + "/payload.bin 2>&1");
    EXPECT_NE(verified.find("Verified OK"), std::string::npos) << verified;
    // A changed payload no longer verifies.
    std::ofstream(dir / "payload.bin", std::ios::binary).write("\0\0\1\xF5", 4);
    std::string const refused = RunCommand("openssl dgst -sha256 -verify " + d + "/pub.pem -signature " + d +
                                           "/sig.bin " + d + "/payload.bin 2>&1");
    EXPECT_EQ(refused.find("Verified OK"), std::string::npos) << refused;
    std::filesystem::remove_all(dir);
}

TEST(PacketSigning, CertificateFieldsAndDigest)
{
    X509* certificate = Key().Certificate;
    EXPECT_EQ(X509_get_version(certificate), 2);
    char name[256] = {};
    X509_NAME_oneline(X509_get_subject_name(certificate), name, sizeof(name));
    EXPECT_STREQ(name, "/C=UK/CN=OpenSSL Group");
    EXPECT_EQ(X509_get_signature_nid(certificate), NID_sha256WithRSAEncryption);
    EXPECT_EQ(EVP_PKEY_get_bits(Key().Key), 2048);
    EXPECT_GE(X509_get_ext_by_NID(certificate, NID_netscape_comment, -1), 0);
}

TEST(PacketSigning, OneSignatureServesEveryLocalID)
{
    auto packet = std::make_shared<NetworkPacketErrorCode>(NetworkPacketID(3, 9), SharedPointer<Player_t>(), 77,
                                                           0xFFFFFFFFu, Key().Key);
    ASSERT_TRUE(packet->m_Header.m_UseLocalID);
    uint64_t const size = packet->GetSendBufferSize(true);
    std::vector<uint8_t> own(packet->GetSendBuffer(9, true), packet->GetSendBuffer(9, true) + size);
    std::vector<uint8_t> other(packet->GetSendBuffer(12, true), packet->GetSendBuffer(12, true) + size);
    uint64_t const headerSize = NetworkPacketHeader::GetSerializedSizeFromFlags(own[0]);
    // Same payload and signature; only the local ID in the header differs.
    EXPECT_TRUE(std::equal(own.begin() + headerSize, own.end(), other.begin() + headerSize));
    testclient::Header a, b;
    testclient::DecodeHeader(own.data(), own.size(), a);
    testclient::DecodeHeader(other.data(), other.size(), b);
    EXPECT_EQ(a.LocalID, 9u);
    EXPECT_EQ(b.LocalID, 12u);
    packet->ReleaseSendBuffer(12);
}

TEST(PacketBuffers, ErrorCodeOnReturnToCharacterSelection)
{
    // The bytes of error code 500 as SendError builds it: no packet number, no key.
    auto packet = std::make_shared<NetworkPacketErrorCode>(NetworkPacketID(0xFFFFFFFFu, ~0ull),
                                                           SharedPointer<Player_t>(), 500);
    uint64_t const size = packet->GetSendBufferSize(true);
    std::vector<uint8_t> bytes(packet->GetSendBuffer(~0ull, true), packet->GetSendBuffer(~0ull, true) + size);
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0x80, 0x0D, 0x04, 0x00, 0x00, 0x01, 0xF4}));
}

TEST(PacketBuffers, ForwardingNeedsReceivedBytes)
{
    auto sent = std::make_shared<NetworkPacketObjectID>(NetworkPacketID(1, ~0ull), SharedPointer<Player_t>(), 37, 5);
    EXPECT_FALSE(sent->CanConfigureForForwarding());
    EXPECT_FALSE(sent->ConfigureForForwarding(2, 3, ~0ull, false));
    EXPECT_EQ(sent->m_Header.m_PacketID, 1u);

    // A received packet is sent on with new IDs and its payload unchanged.
    NetworkPacketHeader header = HeaderOf(101, 8, 4);
    header.Serialize(true, nullptr);
    auto received = std::make_shared<NetworkPacketObjectID>(SharedPointer<Player_t>(), header);
    uint8_t const payload[8] = {0, 0, 0, 0, 0, 0, 0x12, 0x34};
    std::copy(payload, payload + 8, received->GetReceivePacketBuffer());
    ASSERT_TRUE(received->ConfigureForForwarding(9, 4, ~0ull, false));
    uint64_t const size = received->GetSendBufferSize(true);
    std::vector<uint8_t> bytes(received->GetSendBuffer(~0ull, true), received->GetSendBuffer(~0ull, true) + size);
    testclient::Header h;
    ASSERT_TRUE(testclient::DecodeHeader(bytes.data(), bytes.size(), h));
    EXPECT_EQ(h.PacketID, 9u);
    EXPECT_EQ(h.AnsweredPacketID, 4u);
    EXPECT_TRUE(std::equal(payload, payload + 8, bytes.end() - 8));
}

TEST(MultiPacket, ElementCountFromPayload)
{
    struct Case
    {
        std::vector<uint8_t> Payload;
        uint64_t ElementSize;
        std::string Log;
    };
    std::vector<Case> const cases = {
        {{0, 0, 0, 1, 7, 0, 0, 8, 0, 0}, 3, "BE7E8A"},  // two whole elements
        {{0, 0, 0, 1, 7, 0, 0, 8}, 3, "BE7A"},          // a partial element is not read
        {{0, 0, 0, 1}, 3, "BA"},                        // payload equals the common part
        {{0, 0}, 3, "BA"},                              // payload shorter than the common part
        {{0, 0, 0, 1, 7, 7, 7}, 0, "BA"},               // no element bytes: no elements
    };
    for (Case const& c : cases)
    {
        auto packet = ReceivedMulti(c.Payload, c.ElementSize);
        packet->DoJob();
        EXPECT_EQ(packet->m_Log, c.Log) << c.Payload.size() << " bytes, element " << c.ElementSize;
    }

    auto stopped = ReceivedMulti({0, 0, 0, 1, 7, 0, 0}, 3);
    stopped->m_ContinueAfterStatic = false;
    stopped->DoJob();
    EXPECT_EQ(stopped->m_Log, "B");

    auto reader = ReceivedMulti({0, 0, 0, 1, 7, 0, 0, 8, 0, 0, 9}, 3);
    int reads = 0;
    while (reader->Read()) ++reads;
    EXPECT_EQ(reads, 2);
}
