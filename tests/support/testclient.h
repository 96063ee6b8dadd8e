// A small TLS game client for tests and load tests: connects to a server port on loopback,
// writes packet headers in both wire forms, sends packets and raw bytes, and reads whole
// packets (header, payload, signature) back. Every wait is bounded by a time-out.
//
// One TestClient is used by one thread at a time. It does not check the server's
// certificate (the server makes a fresh self-signed one at each start).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct ssl_st;
struct ssl_ctx_st;

namespace testclient
{
// A header as the test client writes or reads it.
struct Header
{
    uint32_t Type = 0;
    uint64_t PayloadSize = 0;
    uint32_t PacketID = 0xFFFFFFFFu;
    uint32_t AnsweredPacketID = 0xFFFFFFFFu;
    bool HasLocalID = false;
    uint64_t LocalID = ~0ull;
    uint16_t SignatureLength = 0; // signed when not 0 (compact form only)
};

// Serialises a header: the compact form (flag byte first) or the fixed 13-byte form.
std::vector<uint8_t> EncodeHeader(Header const& header, bool compact = true);
// Size of a header from its first byte (13 for the fixed form).
size_t HeaderSizeFromFirstByte(uint8_t first);
// Reads a header from its bytes; false when too few bytes are given.
bool DecodeHeader(uint8_t const* bytes, size_t size, Header& header);

struct Packet
{
    Header Head;
    std::vector<uint8_t> HeaderBytes;
    std::vector<uint8_t> Payload;
    std::vector<uint8_t> Signature;
};

// Big-endian helpers for payloads.
void PutU16(std::vector<uint8_t>& out, uint16_t value);
void PutU32(std::vector<uint8_t>& out, uint32_t value);
void PutU64(std::vector<uint8_t>& out, uint64_t value);
uint64_t GetBE(uint8_t const* bytes, size_t width);

class TestClient
{
public:
    TestClient();
    ~TestClient();
    TestClient(TestClient const&) = delete;
    TestClient& operator=(TestClient const&) = delete;

    // TCP connect to host:port; with `handshake` also completes the TLS handshake. `source`
    // binds the local end to that IPv4 address first (loopback offers 127.0.0.0/8).
    bool Connect(std::string const& host, uint16_t port, int timeoutMs = 10000, bool handshake = true,
                 std::string const& source = {});
    // Completes the TLS handshake of a connection made with `handshake` false.
    bool Handshake(int timeoutMs = 10000);
    void Close();
    bool IsConnected() const { return m_Socket >= 0; }

    bool SendRaw(std::vector<uint8_t> const& bytes, int timeoutMs = 10000);
    bool SendPacket(Header header, std::vector<uint8_t> const& payload, bool compact = true, int timeoutMs = 10000);
    // The next whole packet, or nothing on time-out, error or close.
    std::optional<Packet> ReadPacket(int timeoutMs = 10000);
    // True when the server closes the connection within the time-out (data that arrives
    // meanwhile is read and dropped).
    bool WaitForClose(int timeoutMs = 10000);
    // True when the connection is still open after `ms` of silence from the server.
    bool StaysOpen(int ms);

    int GetSocket() const { return m_Socket; }

private:
    bool ReadExactly(uint8_t* to, size_t size, int timeoutMs);
    bool WaitFor(bool writing, int timeoutMs);

    int m_Socket = -1;
    ssl_ctx_st* m_Context = nullptr;
    ssl_st* m_SSL = nullptr;
    bool m_Closed = false;
};
} // namespace testclient
