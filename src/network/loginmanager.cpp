#include "network/loginmanager.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include "common/logger.h"
#include "database/database.h"

LoginManager::Digest_t LoginManager::HashPassword(Digest_t const& clientHash)
{
    Digest_t digest{};
    SHA512(clientHash.data(), clientHash.size(), digest.data());
    return digest;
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
