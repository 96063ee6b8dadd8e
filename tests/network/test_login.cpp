// The account side of the login: the stored form of a password hash and the random words that
// identifiers are drawn from.
#include <gtest/gtest.h>

#include <set>

#include "network/loginmanager.h"

TEST(LoginManager, StoredHashIsSha512OfTheClientHash)
{
    LoginManager::Digest_t const zero{};
    LoginManager::Digest_t const digest = LoginManager::HashPassword(zero);
    static char const* const expected = "7be9fda48f4179e611c698a73cff09faf72869431efee6eaad14de0cb44bbf66"
                                        "503f752b7a8eb17083355f3ce6eb7d2806f236b25af96a24e22b887405c20081";
    char text[129] = {};
    for (size_t i = 0; i < digest.size(); ++i)
        std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
    EXPECT_STREQ(text, expected);
    LoginManager::Digest_t other{};
    other[63] = 1;
    EXPECT_NE(LoginManager::HashPassword(other), digest);
}

TEST(LoginManager, RandomWordsComeFromTheSystemGenerator)
{
    std::set<uint64_t> seen;
    for (int i = 0; i < 4; ++i)
    {
        auto const words = LoginManager::GenerateRandomBytes<uint64_t, 8>();
        ASSERT_TRUE(words.has_value());
        seen.insert(words->begin(), words->end());
    }
    // 32 draws of 64 bits: a repeat would mean a broken or constant source.
    EXPECT_EQ(seen.size(), 32u);
    auto const single = LoginManager::GenerateRandomBytes<uint64_t, 1>();
    ASSERT_TRUE(single.has_value());
}
