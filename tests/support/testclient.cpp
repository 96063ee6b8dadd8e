#include "support/testclient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstring>

namespace testclient
{
namespace
{
using Clock = std::chrono::steady_clock;

int Remaining(Clock::time_point deadline)
{
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

void PutBE(std::vector<uint8_t>& out, uint64_t value, size_t width)
{
    for (size_t i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * (width - 1 - i))));
}
} // namespace

void PutU16(std::vector<uint8_t>& out, uint16_t value) { PutBE(out, value, 2); }
void PutU32(std::vector<uint8_t>& out, uint32_t value) { PutBE(out, value, 4); }
void PutU64(std::vector<uint8_t>& out, uint64_t value) { PutBE(out, value, 8); }

uint64_t GetBE(uint8_t const* bytes, size_t width)
{
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) value = (value << 8) | bytes[i];
    return value;
}

void PutText(std::vector<uint8_t>& out, std::string const& text)
{
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
}

std::vector<uint8_t> LoginPayload(Hash64 const& hash, std::string const& user, std::string const& salt)
{
    std::vector<uint8_t> out(hash);
    out.resize(64);
    PutText(out, user);
    PutText(out, salt);
    return out;
}

std::vector<uint8_t> PasswordChangePayload(Hash64 const& hash, Hash64 const& newHash, std::string const& user,
                                           std::string const& newSalt)
{
    std::vector<uint8_t> out(hash);
    out.resize(64);
    out.insert(out.end(), newHash.begin(), newHash.end());
    out.resize(128);
    PutText(out, user);
    PutText(out, newSalt);
    return out;
}

std::vector<uint8_t> CreateCharacterPayload(std::string const& name, uint64_t species, uint64_t appearanceA,
                                            uint64_t appearanceB, std::string const& shipName)
{
    std::vector<uint8_t> out;
    PutText(out, name);
    PutU64(out, species);
    PutU64(out, appearanceA);
    PutU64(out, appearanceB);
    PutText(out, shipName);
    return out;
}

std::vector<uint8_t> EnterWorldPayload(uint64_t character, std::string const& language)
{
    std::vector<uint8_t> out;
    PutU64(out, character);
    PutText(out, language);
    return out;
}

std::vector<uint8_t> EventsPayload(std::vector<uint32_t> const& codes)
{
    std::vector<uint8_t> out;
    for (uint32_t const code : codes) PutU32(out, code);
    return out;
}

std::optional<uint32_t> ErrorCodeOf(Packet const& packet)
{
    if (packet.Head.Type != 13 || packet.Payload.size() < 4) return std::nullopt;
    return static_cast<uint32_t>(GetBE(packet.Payload.data(), 4));
}

std::vector<uint64_t> CharacterIdsOf(Packet const& packet)
{
    std::vector<uint64_t> ids;
    if (packet.Head.Type != 17) return ids;
    for (size_t at = 0; at + CharacterEntrySize <= packet.Payload.size(); at += CharacterEntrySize)
        ids.push_back(GetBE(packet.Payload.data() + at, 8));
    return ids;
}

std::optional<Placement_t> PlacementOf(Packet const& packet)
{
    // Terrain (three 64-bit sector words and the object), position (three doubles), rotation
    // (three floats), two floats, then the movement sequence: 101 bytes before any record.
    constexpr size_t FixedPart = 101;
    std::vector<uint8_t> const& p = packet.Payload;
    if (packet.Head.Type != 80 || p.size() < FixedPart) return std::nullopt;
    auto const real = [&p](size_t at) {
        uint64_t const bits = GetBE(p.data() + at, 8);
        double value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    };
    auto const single = [&p](size_t at) {
        uint32_t const bits = static_cast<uint32_t>(GetBE(p.data() + at, 4));
        float value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    };
    Placement_t placement;
    placement.SectorX = static_cast<int64_t>(GetBE(p.data(), 8));
    placement.SectorY = static_cast<int64_t>(GetBE(p.data() + 8, 8));
    placement.SectorZ = static_cast<int64_t>(GetBE(p.data() + 16, 8));
    placement.ObjectID = GetBE(p.data() + 24, 8);
    placement.X = real(32);
    placement.Y = real(40);
    placement.Z = real(48);
    placement.VerticalSpeed = single(68);
    placement.CarriedSpeed = single(72);
    placement.MovementSequence = static_cast<uint32_t>(GetBE(p.data() + 76, 4));
    placement.Flags = p[80];
    placement.VelocityX = single(81);
    placement.VelocityY = single(85);
    placement.VelocityZ = single(89);
    placement.InstanceID = GetBE(p.data() + 93, 8);
    return placement;
}

std::vector<uint8_t> PositionReportPayload(double x, double y, double z, float moveX, float moveY, float moveZ,
                                           float yaw, uint32_t sequence, uint8_t flags, float speed)
{
    std::vector<uint8_t> out;
    auto const real = [&out](double value) {
        uint64_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        PutU64(out, bits);
    };
    auto const single = [&out](float value) {
        uint32_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        PutU32(out, bits);
    };
    real(x);
    real(y);
    real(z);
    single(moveX);
    single(moveY);
    single(moveZ);
    single(0.0f);
    single(yaw);
    single(0.0f);
    PutU32(out, sequence);
    out.push_back(flags);
    single(speed);
    return out;
}

std::optional<uint64_t> PlayTimeOf(Packet const& packet)
{
    constexpr uint8_t PlayTimeKind = 15;
    if (packet.Head.Type != 43 || packet.Payload.size() < 9 || packet.Payload[0] != PlayTimeKind)
        return std::nullopt;
    return GetBE(packet.Payload.data() + 1, 8);
}

std::optional<uint64_t> ItemIdOf(Packet const& packet)
{
    if (packet.Head.Type != 20 || packet.Payload.size() < 8) return std::nullopt;
    return GetBE(packet.Payload.data(), 8);
}

std::optional<WorldIdentity_t> WorldIdentityOf(Packet const& packet)
{
    // Sectors, positions, the flags, the seed, the ship type and the instance come first (242
    // bytes), then the character id, the global id, the home-server id and the settings.
    constexpr size_t CharacterAt = 242;
    constexpr size_t SettingsAt = CharacterAt + 8 + 64 + 8;
    std::vector<uint8_t> const& p = packet.Payload;
    if (packet.Head.Type != 15 || p.size() < SettingsAt + 4) return std::nullopt;
    uint64_t const settings = GetBE(p.data() + SettingsAt, 4);
    size_t const poolAt = SettingsAt + 4 + settings + 4;
    if (p.size() < poolAt + 16) return std::nullopt;
    WorldIdentity_t identity;
    identity.CharacterID = GetBE(p.data() + CharacterAt, 8);
    identity.QueryKey.assign(p.begin() + CharacterAt + 8, p.begin() + CharacterAt + 8 + 64);
    identity.QueryKey.insert(identity.QueryKey.end(), p.begin() + poolAt, p.begin() + poolAt + 16);
    return identity;
}

std::optional<StatusAnswer_t> QueryStatus(uint16_t port, std::string const& user, std::vector<uint8_t> const& queryKey,
                                          int timeoutMs)
{
    if (user.size() > 255) return std::nullopt;
    std::vector<uint8_t> query{static_cast<uint8_t>(queryKey.empty() ? 7 : 8), static_cast<uint8_t>(user.size())};
    query.insert(query.end(), user.begin(), user.end());
    query.insert(query.end(), queryKey.begin(), queryKey.end());
    int const s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return std::nullopt;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::optional<StatusAnswer_t> result;
    uint8_t answer[2048];
    if (sendto(s, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof(address)) ==
        static_cast<ssize_t>(query.size()))
    {
        pollfd entry{s, POLLIN, 0};
        ssize_t const n = poll(&entry, 1, timeoutMs) == 1 ? recv(s, answer, sizeof(answer), 0) : -1;
        Header header;
        // Server name, reserved 2, flags 2, two versions, the limit and the client count (4
        // each), the character count, 8 reserved: 29 bytes besides the name.
        if (n > 0 && DecodeHeader(answer, static_cast<size_t>(n), header) && header.Type == 14 &&
            header.PayloadSize >= 29)
        {
            size_t const name = HeaderSizeFromFirstByte(answer[0]) + (header.PayloadSize - 29);
            if (name + 21 <= static_cast<size_t>(n))
                result = StatusAnswer_t{static_cast<uint16_t>(GetBE(answer + name + 2, 2)), answer[name + 20]};
        }
    }
    close(s);
    return result;
}

std::vector<uint8_t> EncodeHeader(Header const& h, bool compact)
{
    std::vector<uint8_t> out;
    if (!compact)
    {
        out.push_back(static_cast<uint8_t>(h.Type));
        PutU32(out, static_cast<uint32_t>(h.PayloadSize));
        PutU32(out, h.PacketID);
        PutU32(out, h.AnsweredPacketID);
        return out;
    }
    uint8_t flags = 0x80;
    if (h.Type > 255) flags |= 0x04;
    if (h.PacketID != 0xFFFFFFFFu) flags |= 0x01;
    if (h.AnsweredPacketID != 0xFFFFFFFFu) flags |= 0x02;
    size_t width = 1;
    if (h.PayloadSize >= 256) { flags |= 0x08; width = 2; }
    if (h.PayloadSize >= 65536) { flags = (flags & ~0x18) | 0x10; width = 4; }
    if (h.PayloadSize > 0xFFFFFFFFull) { flags |= 0x18; width = 8; }
    if (h.HasLocalID) flags |= 0x20;
    if (h.SignatureLength) flags |= 0x40;
    out.push_back(flags);
    PutBE(out, h.Type, h.Type > 255 ? 2 : 1);
    if (flags & 0x01) PutU32(out, h.PacketID);
    if (flags & 0x02) PutU32(out, h.AnsweredPacketID);
    PutBE(out, h.PayloadSize, width);
    if (h.HasLocalID) PutU64(out, h.LocalID);
    if (h.SignatureLength) PutU16(out, h.SignatureLength);
    return out;
}

size_t HeaderSizeFromFirstByte(uint8_t f)
{
    if (!(f & 0x80)) return 13;
    static constexpr size_t Widths[4] = {1, 2, 4, 8};
    return 1 + ((f & 0x04) ? 2 : 1) + ((f & 0x01) ? 4 : 0) + ((f & 0x02) ? 4 : 0) + Widths[(f >> 3) & 3] +
           ((f & 0x20) ? 8 : 0) + ((f & 0x40) ? 2 : 0);
}

bool DecodeHeader(uint8_t const* b, size_t size, Header& h)
{
    if (size == 0 || size < HeaderSizeFromFirstByte(b[0])) return false;
    uint8_t const f = b[0];
    if (!(f & 0x80))
    {
        h = Header{};
        h.Type = f;
        h.PayloadSize = GetBE(b + 1, 4);
        h.PacketID = static_cast<uint32_t>(GetBE(b + 5, 4));
        h.AnsweredPacketID = static_cast<uint32_t>(GetBE(b + 9, 4));
        return true;
    }
    size_t at = 1;
    size_t const typeWidth = (f & 0x04) ? 2 : 1;
    h.Type = static_cast<uint32_t>(GetBE(b + at, typeWidth));
    at += typeWidth;
    h.PacketID = 0xFFFFFFFFu;
    h.AnsweredPacketID = 0xFFFFFFFFu;
    if (f & 0x01) { h.PacketID = static_cast<uint32_t>(GetBE(b + at, 4)); at += 4; }
    if (f & 0x02) { h.AnsweredPacketID = static_cast<uint32_t>(GetBE(b + at, 4)); at += 4; }
    static constexpr size_t Widths[4] = {1, 2, 4, 8};
    size_t const width = Widths[(f >> 3) & 3];
    h.PayloadSize = GetBE(b + at, width);
    at += width;
    h.HasLocalID = (f & 0x20) != 0;
    h.LocalID = ~0ull;
    if (h.HasLocalID) { h.LocalID = GetBE(b + at, 8); at += 8; }
    h.SignatureLength = 0;
    if (f & 0x40) h.SignatureLength = static_cast<uint16_t>(GetBE(b + at, 2));
    return true;
}

TestClient::TestClient() = default;

TestClient::~TestClient()
{
    Close();
}

void TestClient::Close()
{
    if (m_SSL) SSL_free(m_SSL);
    m_SSL = nullptr;
    if (m_Context) SSL_CTX_free(m_Context);
    m_Context = nullptr;
    if (m_Socket >= 0) close(m_Socket);
    m_Socket = -1;
    ERR_clear_error();
}

bool TestClient::WaitFor(bool writing, int timeoutMs)
{
    pollfd entry{m_Socket, static_cast<short>(writing ? POLLOUT : POLLIN), 0};
    return poll(&entry, 1, timeoutMs) > 0;
}

bool TestClient::Connect(std::string const& host, uint16_t port, int timeoutMs, bool handshake,
                         std::string const& source)
{
    Close();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &result) != 0 || !result) return false;
    m_Socket = socket(result->ai_family, SOCK_STREAM, 0);
    if (m_Socket < 0)
    {
        freeaddrinfo(result);
        return false;
    }
    fcntl(m_Socket, F_SETFL, fcntl(m_Socket, F_GETFL) | O_NONBLOCK);
    int one = 1;
    setsockopt(m_Socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (!source.empty() && result->ai_family == AF_INET)
    {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1 ||
            bind(m_Socket, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        {
            freeaddrinfo(result);
            Close();
            return false;
        }
    }
    int const rc = connect(m_Socket, result->ai_addr, result->ai_addrlen);
    freeaddrinfo(result);
    if (rc != 0)
    {
        if (errno != EINPROGRESS || !WaitFor(true, timeoutMs))
        {
            Close();
            return false;
        }
        int error = 0;
        socklen_t length = sizeof(error);
        getsockopt(m_Socket, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0)
        {
            Close();
            return false;
        }
    }
    m_Context = SSL_CTX_new(TLS_client_method());
    m_SSL = m_Context ? SSL_new(m_Context) : nullptr;
    if (!m_SSL)
    {
        Close();
        return false;
    }
    SSL_set_fd(m_SSL, m_Socket);
    SSL_set_mode(m_SSL, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    m_Closed = false;
    return !handshake || Handshake(timeoutMs);
}

bool TestClient::Handshake(int timeoutMs)
{
    auto const deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;)
    {
        int const rc = SSL_connect(m_SSL);
        if (rc == 1) return true;
        int const error = SSL_get_error(m_SSL, rc);
        ERR_clear_error();
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return false;
        if (Remaining(deadline) == 0 || !WaitFor(error == SSL_ERROR_WANT_WRITE, Remaining(deadline))) return false;
    }
}

bool TestClient::SendRaw(std::vector<uint8_t> const& bytes, int timeoutMs)
{
    if (!m_SSL) return false;
    auto const deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t written = 0;
    while (written < bytes.size())
    {
        int const piece = static_cast<int>(std::min<size_t>(bytes.size() - written, 16384));
        int const n = SSL_write(m_SSL, bytes.data() + written, piece);
        if (n > 0)
        {
            written += static_cast<size_t>(n);
            continue;
        }
        int const error = SSL_get_error(m_SSL, n);
        ERR_clear_error();
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return false;
        if (Remaining(deadline) == 0) return false;
        WaitFor(error == SSL_ERROR_WANT_WRITE, Remaining(deadline));
    }
    return true;
}

bool TestClient::SendPacket(Header header, std::vector<uint8_t> const& payload, bool compact, int timeoutMs)
{
    header.PayloadSize = payload.size();
    std::vector<uint8_t> bytes = EncodeHeader(header, compact);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return SendRaw(bytes, timeoutMs);
}

bool TestClient::ReadExactly(uint8_t* to, size_t size, int timeoutMs)
{
    auto const deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t got = 0;
    while (got < size)
    {
        int const n = SSL_read(m_SSL, to + got, static_cast<int>(std::min<size_t>(size - got, 1 << 20)));
        if (n > 0)
        {
            got += static_cast<size_t>(n);
            continue;
        }
        int const error = SSL_get_error(m_SSL, n);
        ERR_clear_error();
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
        {
            m_Closed = true;
            return false;
        }
        if (Remaining(deadline) == 0) return false;
        WaitFor(error == SSL_ERROR_WANT_WRITE, Remaining(deadline));
    }
    return true;
}

std::optional<Packet> TestClient::ReadPacket(int timeoutMs)
{
    if (!m_SSL) return std::nullopt;
    auto const deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    Packet packet;
    uint8_t first = 0;
    if (!ReadExactly(&first, 1, timeoutMs)) return std::nullopt;
    packet.HeaderBytes.resize(HeaderSizeFromFirstByte(first));
    packet.HeaderBytes[0] = first;
    if (!ReadExactly(packet.HeaderBytes.data() + 1, packet.HeaderBytes.size() - 1, Remaining(deadline)))
        return std::nullopt;
    DecodeHeader(packet.HeaderBytes.data(), packet.HeaderBytes.size(), packet.Head);
    if (packet.Head.PayloadSize > (64u << 20)) return std::nullopt;
    packet.Payload.resize(packet.Head.PayloadSize);
    packet.Signature.resize(packet.Head.SignatureLength);
    if (!ReadExactly(packet.Payload.data(), packet.Payload.size(), Remaining(deadline))) return std::nullopt;
    if (!ReadExactly(packet.Signature.data(), packet.Signature.size(), Remaining(deadline))) return std::nullopt;
    return packet;
}

bool TestClient::WaitForClose(int timeoutMs)
{
    if (!m_SSL) return true;
    auto const deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    uint8_t scratch[4096];
    for (;;)
    {
        int const n = SSL_read(m_SSL, scratch, sizeof(scratch));
        if (n > 0) continue;
        int const error = SSL_get_error(m_SSL, n);
        ERR_clear_error();
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return true;
        if (Remaining(deadline) == 0) return false;
        WaitFor(false, std::min(Remaining(deadline), 50));
    }
}

bool TestClient::StaysOpen(int ms)
{
    return !WaitForClose(ms);
}
} // namespace testclient

namespace testclient
{
bool TestClient::Send(uint32_t type, std::vector<uint8_t> const& payload, int timeoutMs)
{
    Header header;
    header.Type = type;
    header.PacketID = m_NextPacketID++;
    return SendPacket(header, payload, true, timeoutMs);
}

std::optional<Packet> TestClient::ReadUntil(uint32_t type, int timeoutMs)
{
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;)
    {
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        std::optional<Packet> packet = ReadPacket(static_cast<int>(left.count()));
        if (!packet || packet->Head.Type == type) return packet;
    }
}
} // namespace testclient
