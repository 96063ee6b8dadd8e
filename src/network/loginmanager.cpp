#include "network/loginmanager.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include "characters/player.h"
#include "common/logger.h"
#include "database/database.h"
#include "network/network.h"
#include "network/networkpackets.h"
#include "server/settings.h"

namespace
{
void SendToClient(NetworkPacket* packet)
{
    NetworkClass::SendPacket(MakeShared(packet), ENetworkPriority_2);
}

// The flag change of a login: users named in the administrator list get the administrator
// rank in the rank bits; other users' flags stay as they are.
std::pair<uint64_t, uint64_t> AdminFlagUpdate(std::string const& userName, bool& grant)
{
    grant = Settings::UsersToSetToAdmin.count(userName) != 0;
    if (!grant)
        return {0, 0};
    return {Database::ACCOUNT_RANK_MASK, Database::ACCOUNT_RANK_ADMIN};
}

// Answers the account look-up of a local login; on success the player is logged in (state 1)
// and gets its character list. The caller holds the player's edit stripe.
void FinishLocalLogin(SharedPointer<Player_t> const& player, std::string const& userName,
                      AccountLookup_t const& account, NP_Type wrongSaltType)
{
    switch (account.Result)
    {
    case 0:
        player->m_AccountName = userName;
        player->m_AccountID = account.AccountID;
        if (player->m_Client && player->m_Client->m_Administration)
            player->m_AccountType = static_cast<int32_t>(account.Flags & Database::ACCOUNT_RANK_MASK);
        player->m_ConnectionState.exchange(Player_t::ECS_AccountLoggedIn);
        Database::LoadPlayerSelection(account.AccountID, player);
        break;
    case 2:
        SendToClient(new NetworkPacketWrongSalt(NetworkPacketID(player, ~0ul), player, 2, account.Salt));
        break;
    case 3:
        SendToClient(new NetworkPacketWrongSalt(NetworkPacketID(player, ~0ul), player, wrongSaltType, account.Salt));
        break;
    default:
        NetworkClass::SendError(player, LoginManager::ErrorNoAccount, ENetworkPriority_2);
        break;
    }
}
} // namespace

LoginManager::Digest_t LoginManager::HashPassword(Digest_t const& clientHash)
{
    Digest_t digest{};
    SHA512(clientHash.data(), clientHash.size(), digest.data());
    return digest;
}

namespace
{
// The frame of both local logins: the player, its edit stripe, the state check and the
// administrator flag change; `lookup` asks the account table with the flag change.
template <class Packet, class Lookup> void LocalLogin(Packet* packet, NP_Type wrongSaltType, Lookup const& lookup)
{
    SharedPointer<Player_t> const player = packet->GetClient();
    if (!player)
        return;
    LOCK lock(*player->GetEditMutex(Player_t::EPlayerMutex_Edit), INFINITE);
    if (player->m_ConnectionState.load() != Player_t::ECS_Connected)
        return;
    bool grant = false;
    std::pair<uint64_t, uint64_t> const flags = AdminFlagUpdate(packet->m_UserName, grant);
    FinishLocalLogin(player, packet->m_UserName, lookup(flags, grant), wrongSaltType);
}
} // namespace

void LoginManager::ProcessUserLogin(NetworkPacketLoginUserPW* packet)
{
    LocalLogin(packet, 3, [packet](std::pair<uint64_t, uint64_t> const& flags, bool grant) {
        Digest_t const digest = HashPassword(packet->m_PasswordHash);
        return Database::GetAccount(packet->m_UserName, digest, packet->m_Salt, digest, packet->m_Salt, true, true,
                                    flags, grant);
    });
}

void LoginManager::ProcessUserLogin(NetworkPacketLoginUserPWUpdate* packet)
{
    // The empty salt makes a wrong current hash answer type 2 only.
    LocalLogin(packet, 2, [packet](std::pair<uint64_t, uint64_t> const& flags, bool grant) {
        return Database::GetAccount(packet->m_UserName, HashPassword(packet->m_PasswordHash), std::string(),
                                    HashPassword(packet->m_NewPasswordHash), packet->m_NewSalt, false, true, flags,
                                    grant);
    });
}

LoginManager::PublicAccountInfo_t LoginManager::GetAccountInfo(std::string const& userName)
{
    return Database::GetPublicAccountInfo(userName);
}

template <class T, size_t N> std::optional<std::array<T, N>> LoginManager::GenerateRandomBytes()
{
    std::array<T, N> words{};
    if (RAND_bytes(reinterpret_cast<unsigned char*>(words.data()), static_cast<int>(sizeof(words))) == 1)
        return words;
    Logger::Write(Logger::ERROR_LOG, LOGLEVEL_ERROR,
                  "The system's random generator failed; no random identifier was made.");
    return std::nullopt;
}

template std::optional<std::array<uint64_t, 8>> LoginManager::GenerateRandomBytes<uint64_t, 8>();
template std::optional<std::array<uint64_t, 1>> LoginManager::GenerateRandomBytes<uint64_t, 1>();

// ---- Handlers of the login requests --------------------------------------------------------------

void NetworkPacketLoginUserPW::DoNetworkJob()
{
    LoginManager::ProcessUserLogin(this);
}

void NetworkPacketLoginUserPWUpdate::DoNetworkJob()
{
    LoginManager::ProcessUserLogin(this);
}
