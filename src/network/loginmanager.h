// The account side of logins. A connection starts unauthenticated (state 0) and becomes an
// account login (state 1) here: a user name with a password hash checked against the world's
// own account table, optionally with a password change. Each procedure re-checks state 0
// under the player's edit stripe before it changes anything, so of two login requests of one
// connection only the first that gets the lock takes effect.
//
// The stored password hash of an account is the SHA-512 digest of the client's 64-byte hash;
// the salt is stored as the client sent it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

struct PublicAccountInfo_t;
class NetworkPacketLoginUserPW;
class NetworkPacketLoginUserPWUpdate;

class LoginManager
{
public:
    using PublicAccountInfo_t = ::PublicAccountInfo_t;
    using Digest_t = std::array<uint8_t, 64>;

    // Error code sent when a password change names a user without account.
    static constexpr uint32_t ErrorNoAccount = 7;

    // Local login; an unknown user name creates the account with this hash and salt.
    static void ProcessUserLogin(NetworkPacketLoginUserPW* packet);
    // Local login with a password change (never creates an account).
    static void ProcessUserLogin(NetworkPacketLoginUserPWUpdate* packet);

    // The public view of an account (database/database.h defines the type).
    static PublicAccountInfo_t GetAccountInfo(std::string const& userName);

    // The SHA-512 digest of a client's password hash, as the account table stores it.
    static Digest_t HashPassword(Digest_t const& clientHash);

    // N random 64-bit words from the system's cryptographic generator. Empty (and logged) when
    // the generator fails: identifiers made from these words must not be guessable, so there
    // is no weaker fallback.
    template <class T, size_t N> static std::optional<std::array<T, N>> GenerateRandomBytes();
};
