// UDP server query: one thread answers "who are you" datagrams on the game port with a
// signed server-information packet. Answers are rate-limited per source and overall, and a
// signed answer is reused for a short while, so the port can serve neither as an amplifier
// towards spoofed addresses nor as a sink for signing work.
#include "network/network.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "characters/player.h"
#include "database/database.h"
#include "network/loginmanager.h"
#include "network/networkpackets.h"
#include "server/settings.h"
#include "server/system.h"

namespace
{
constexpr uint8_t QueryPlain = 7;
constexpr uint8_t QueryWithCharacter = 8;
constexpr uint64_t QueryCharacterBytes = 64 + 16;

// Token buckets: tokens are answers; they refill at a fixed rate up to a burst.
constexpr double SourceAnswersPerSecond = 4.0;
constexpr double SourceBurst = 8.0;
constexpr double GlobalAnswersPerSecond = 200.0;
constexpr double GlobalBurst = 400.0;
constexpr size_t MaxTrackedSources = 4096;
// A signed answer to the same query is reused for this long.
constexpr int64_t AnswerReuseMs = 1000;
constexpr size_t MaxCachedAnswers = 256;
constexpr int SendAttempts = 3;

struct Bucket_t
{
    double Tokens = 0;
    TIME Last;
};

bool Take(Bucket_t& bucket, TIME now, double rate, double burst)
{
    double const elapsed = static_cast<double>((now - bucket.Last).GetTimeInUs()) / 1e6;
    bucket.Tokens = std::min(burst, bucket.Tokens + elapsed * rate);
    bucket.Last = now;
    if (bucket.Tokens < 1.0) return false;
    bucket.Tokens -= 1.0;
    return true;
}

// State of the one UDP thread (touched by no other thread).
struct QueryLimiter_t
{
    Bucket_t Global{GlobalBurst, TIME()};
    std::map<std::string, Bucket_t> Sources;
    struct Answer_t
    {
        std::vector<unsigned char> Bytes;
        TIME Made;
    };
    std::map<std::string, Answer_t> Answers;

    bool Allow(std::string const& source, TIME now)
    {
        if (Sources.size() >= MaxTrackedSources && !Sources.count(source)) Sources.clear();
        auto [it, added] = Sources.try_emplace(source, Bucket_t{SourceBurst, now});
        if (added) it->second.Last = now;
        if (!Take(it->second, now, SourceAnswersPerSecond, SourceBurst)) return false;
        return Take(Global, now, GlobalAnswersPerSecond, GlobalBurst);
    }
};

std::string SourceKey(sockaddr_storage const& address)
{
    if (address.ss_family == AF_INET6)
    {
        auto const& a = reinterpret_cast<sockaddr_in6 const&>(address);
        return std::string(reinterpret_cast<char const*>(&a.sin6_addr), sizeof(a.sin6_addr));
    }
    auto const& a = reinterpret_cast<sockaddr_in const&>(address);
    return std::string(reinterpret_cast<char const*>(&a.sin_addr), sizeof(a.sin_addr));
}

void SendAnswer(sockaddr_storage const& address, socklen_t length, void const* data, unsigned long size)
{
    for (int attempt = 0; attempt < SendAttempts; ++attempt)
    {
        ssize_t sent;
        {
            LOCK lock(NetworkClass::UDPSocketMutex);
            sent = sendto(NetworkClass::UDPSocket, data, size, 0, reinterpret_cast<sockaddr const*>(&address), length);
        }
        if (sent >= 0) return;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
        Sleep(1);
    }
}
} // namespace

namespace
{
bool IsWellFormedQuery(unsigned char const* bytes, unsigned long length)
{
    if (!bytes || length <= 1) return false;
    uint64_t const nameLength = bytes[1];
    if (bytes[0] == QueryPlain) return length == nameLength + 2;
    if (bytes[0] == QueryWithCharacter) return length == nameLength + 2 + QueryCharacterBytes;
    return false;
}
} // namespace

void NetworkClass::HandleUDPReceived(void const* data, unsigned long length, bool viaRelay,
                                     std::function<void(void const*, unsigned long)> const& reply)
{
    auto const* bytes = static_cast<unsigned char const*>(data);
    if (!IsWellFormedQuery(bytes, length)) return;
    uint8_t const kind = bytes[0];
    uint64_t const nameLength = bytes[1];

    std::string const name(reinterpret_cast<char const*>(bytes + 2), nameLength);
    uint16_t flags = static_cast<uint16_t>((uint32_t(Player_t::DefaultGameMode) * 4096u) & 0x3000u);
    if (kind == QueryWithCharacter)
    {
        unsigned char const* key = bytes + 2 + nameLength;
        std::array<unsigned long, 8> globalId{};
        for (size_t i = 0; i < globalId.size(); ++i)
        {
            uint64_t word = 0;
            for (size_t b = 0; b < 8; ++b) word = (word << 8) | key[i * 8 + b];
            globalId[i] = word;
        }
        if (Player_t::GetPlayer(globalId)) flags |= 0x8000;
        unsigned char const* poolID = key + 64;
        if (std::memcmp(poolID, System::ServerPoolPublicID.data(), System::ServerPoolPublicID.size()) != 0)
            flags |= 0x0008;
    }
    LoginManager::PublicAccountInfo_t const stored = LoginManager::GetAccountInfo(name);
    NetworkPacketServerInfo::AccountInfo_t account;
    account.PrivilegeLevel = static_cast<uint8_t>(stored.Flags & Database::ACCOUNT_RANK_MASK);
    account.CharacterCount = stored.CharacterCount;
    NetworkPacketServerInfo answer(viaRelay, 0, flags, static_cast<uint32_t>(Settings::GetMaxNumPlayers()),
                                   static_cast<uint32_t>(OverallClientCount.load()), Settings::GetServerName(),
                                   account);
    uint64_t const size = answer.GetSendBufferSize(true);
    reply(answer.GetSendBuffer(answer.m_Header.m_LocalID, true), size);
}

void* NetworkClass::UDPNetworkThread(void*)
{
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_REALTIME);
    QueryLimiter_t limiter;
    std::vector<unsigned char> buffer(65536);
    while (!System::ForceShutdown.load())
    {
        // A datagram wakes the thread at once; the time-out only bounds how late it sees shutdown.
        pollfd entry{UDPSocket, POLLIN, 0};
        if (poll(&entry, 1, 200) <= 0) continue;
        sockaddr_storage address{};
        socklen_t addressLength = sizeof(address);
        ssize_t const n = recvfrom(UDPSocket, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&address),
                                   &addressLength);
        if (n < 0)
        {
            // Only a broken socket ends the thread; transient errors are waited out.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNREFUSED || errno == ENOMEM)
            {
                Sleep(1);
                continue;
            }
            if (errno == EBADF || errno == ENOTSOCK) break;
            Sleep(1);
            continue;
        }
        if (!IsWellFormedQuery(buffer.data(), static_cast<unsigned long>(n))) continue;
        TIME const now = GetHighPrecisionTime();
        // Limits first, so that a flood costs neither signatures nor outgoing bytes.
        if (!limiter.Allow(SourceKey(address), now)) continue;
        std::string const query(reinterpret_cast<char const*>(buffer.data()), static_cast<size_t>(n));
        auto cached = limiter.Answers.find(query);
        if (cached == limiter.Answers.end() || (now - cached->second.Made).GetTimeInMs() >= AnswerReuseMs)
        {
            std::vector<unsigned char> answer;
            HandleUDPReceived(buffer.data(), static_cast<unsigned long>(n), false,
                              [&answer](void const* bytes, unsigned long size) {
                                  auto const* b = static_cast<unsigned char const*>(bytes);
                                  answer.assign(b, b + size);
                              });
            if (answer.empty()) continue;
            if (limiter.Answers.size() >= MaxCachedAnswers) limiter.Answers.clear();
            cached = limiter.Answers.insert_or_assign(query, QueryLimiter_t::Answer_t{std::move(answer), now}).first;
        }
        SendAnswer(address, addressLength, cached->second.Bytes.data(), cached->second.Bytes.size());
    }
    return nullptr;
}
