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

// ---- Payloads and answers of the login road ----
// A zero-terminated text as the packets carry it.
void PutText(std::vector<uint8_t>& out, std::string const& text);
using Hash64 = std::vector<uint8_t>; // 64 bytes
// Type 0: password hash, user name, salt.
std::vector<uint8_t> LoginPayload(Hash64 const& hash, std::string const& user, std::string const& salt);
// Type 1: current hash, new hash, user name, new salt.
std::vector<uint8_t> PasswordChangePayload(Hash64 const& hash, Hash64 const& newHash, std::string const& user,
                                           std::string const& newSalt);
// Type 18: name, species, the two appearance values, ship name.
std::vector<uint8_t> CreateCharacterPayload(std::string const& name, uint64_t species, uint64_t appearanceA,
                                            uint64_t appearanceB, std::string const& shipName);
// Type 16: character id, language.
std::vector<uint8_t> EnterWorldPayload(uint64_t character, std::string const& language);
// Type 25: event codes.
std::vector<uint8_t> EventsPayload(std::vector<uint32_t> const& codes);
// The code of an error-code packet (type 13), or nothing for another packet.
std::optional<uint32_t> ErrorCodeOf(Packet const& packet);
// The character ids of a character list (type 17, 204 bytes per entry).
std::vector<uint64_t> CharacterIdsOf(Packet const& packet);
inline constexpr size_t CharacterEntrySize = 204;
// What a world information packet (type 15) tells of the character: its id and the key of the
// status query (its 64-byte global id, then the server pool's 16-byte id).
struct WorldIdentity_t
{
    uint64_t CharacterID = 0;
    std::vector<uint8_t> QueryKey;
};
std::optional<WorldIdentity_t> WorldIdentityOf(Packet const& packet);
// Where a type-80 packet puts the player: the terrain (sector and object; a ship's object is
// its identifier, 2^32 and above) and the position on it.
struct Placement_t
{
    int64_t SectorX = 0, SectorY = 0, SectorZ = 0;
    uint64_t ObjectID = 0;
    double X = 0, Y = 0, Z = 0;
    // The movement state the client continues from: fall speed, carried speed, the sequence
    // its reports must carry, flags (bit 0 on the ground, bit 1 in a liquid), the velocity.
    float VerticalSpeed = 0, CarriedSpeed = 0;
    uint32_t MovementSequence = 0;
    uint8_t Flags = 0;
    float VelocityX = 0, VelocityY = 0, VelocityZ = 0;
    uint64_t InstanceID = 0;
};
std::optional<Placement_t> PlacementOf(Packet const& packet);
// Type 9: one 1/64 s step of the player on its terrain: the position it reached, the
// movement of the step, the rotation, the movement sequence, the flags and the speed limit
// the client applied.
std::vector<uint8_t> PositionReportPayload(double x, double y, double z, float moveX, float moveY, float moveZ,
                                           float yaw, uint32_t sequence, uint8_t flags, float speed);
// The play time (seconds) of a character event packet of the play-time kind (type 43,
// kind 15), or nothing for another packet.
std::optional<uint64_t> PlayTimeOf(Packet const& packet);
// The item identifier of an inventory slot packet (type 20), or nothing for another packet.
std::optional<uint64_t> ItemIdOf(Packet const& packet);
// The UDP status query of an account on 127.0.0.1:port (kind 8 with a character's query key,
// else kind 7): the answer's flags word (top bit: that character is online here) and the
// account's character count; nothing when no answer came in time.
struct StatusAnswer_t
{
    uint16_t Flags = 0;
    uint8_t CharacterCount = 0;
};
std::optional<StatusAnswer_t> QueryStatus(uint16_t port, std::string const& user,
                                          std::vector<uint8_t> const& queryKey = {}, int timeoutMs = 2000);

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
    // Sends a packet of `type` with a fresh packet id and no header extras.
    bool Send(uint32_t type, std::vector<uint8_t> const& payload, int timeoutMs = 10000);
    // Reads packets until one of `type` arrives (others are dropped); nothing on time-out.
    std::optional<Packet> ReadUntil(uint32_t type, int timeoutMs = 10000);

    int GetSocket() const { return m_Socket; }

private:
    bool ReadExactly(uint8_t* to, size_t size, int timeoutMs);
    bool WaitFor(bool writing, int timeoutMs);

    int m_Socket = -1;
    ssl_ctx_st* m_Context = nullptr;
    ssl_st* m_SSL = nullptr;
    bool m_Closed = false;
    uint32_t m_NextPacketID = 1;
};
} // namespace testclient
