// The login road seen from outside: the real server on a fresh world and test clients that log
// in as a new user would (local accounts, no login service).
#include <gtest/gtest.h>

#include "support/serverprocess.h"
#include "support/testclient.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using testclient::Packet;
using testclient::TestClient;

namespace
{
constexpr auto kTimeLimit = std::chrono::seconds(60);

testclient::Hash64 HashOf(uint8_t fill)
{
    return testclient::Hash64(64, fill);
}

class LoginRoad : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/vs_login_XXXXXX";
        m_Root = mkdtemp(pattern);
        m_Port = testserver::FreeServerPort();
        ASSERT_NE(m_Port, 0);
        m_Pid = testserver::SpawnInDirectory(m_Root / "run", {VS_SERVER_BINARY, "-s", (m_Root / "world").string(),
                                                              "--port", std::to_string(m_Port)});
        ASSERT_GT(m_Pid, 0);
        ASSERT_TRUE(testserver::WaitUntilAccepting(m_Pid, m_Port, kTimeLimit));
    }
    void TearDown() override
    {
        if (m_Pid > 0)
            testserver::Stop(m_Pid, kTimeLimit);
        fs::remove_all(m_Root);
    }

    // Sends `type` with `payload` on a fresh connection and returns the first answer.
    std::optional<Packet> AnswerOf(uint32_t type, std::vector<uint8_t> const& payload)
    {
        TestClient client;
        if (!client.Connect("127.0.0.1", m_Port) || !client.Send(type, payload))
            return std::nullopt;
        return client.ReadPacket();
    }

    // The error code of the first answer, or nothing.
    std::optional<uint32_t> CodeOf(uint32_t type, std::vector<uint8_t> const& payload)
    {
        std::optional<Packet> const answer = AnswerOf(type, payload);
        return answer ? testclient::ErrorCodeOf(*answer) : std::nullopt;
    }

    // The first answer as "<type>:<text of its payload>", for the wrong-hash answers.
    std::string SaltAnswerOf(uint32_t type, std::vector<uint8_t> const& payload)
    {
        std::optional<Packet> const answer = AnswerOf(type, payload);
        if (!answer)
            return "none";
        return std::to_string(answer->Head.Type) + ":" + std::string(answer->Payload.begin(), answer->Payload.end());
    }

    fs::path m_Root;
    uint16_t m_Port = 0;
    pid_t m_Pid = -1;
};
} // namespace

TEST_F(LoginRoad, LocalLoginCreatesChecksAndChangesAccounts)
{
    using testclient::ErrorCodeOf;
    using testclient::LoginPayload;
    using testclient::PasswordChangePayload;

    // A new user name registers the account; its character list is empty: code 2 alone.
    TestClient first;
    ASSERT_TRUE(first.Connect("127.0.0.1", m_Port));
    ASSERT_TRUE(first.Send(0, LoginPayload(HashOf(1), "Walker", "salt-a")));
    std::optional<Packet> answer = first.ReadPacket();
    ASSERT_TRUE(answer);
    EXPECT_EQ(ErrorCodeOf(*answer), 2u);
    // Logged in: a second login on the same connection is ignored.
    ASSERT_TRUE(first.Send(0, LoginPayload(HashOf(9), "Walker", "salt-a")));
    EXPECT_TRUE(first.StaysOpen(300));

    // A wrong hash gets the stored salt: type 2 with the same salt, type 3 with another one.
    EXPECT_EQ(SaltAnswerOf(0, LoginPayload(HashOf(2), "Walker", "salt-a")), "2:salt-a");
    EXPECT_EQ(SaltAnswerOf(0, LoginPayload(HashOf(2), "Walker", "other")), "3:salt-a");
    // The right hash logs in again.
    EXPECT_EQ(CodeOf(0, LoginPayload(HashOf(1), "Walker", "salt-a")), 2u);

    // A password change: unknown user 7, wrong current hash 2, then the new hash and salt hold.
    EXPECT_EQ(CodeOf(1, PasswordChangePayload(HashOf(1), HashOf(3), "Nobody", "salt-b")), 7u);
    EXPECT_EQ(SaltAnswerOf(1, PasswordChangePayload(HashOf(4), HashOf(3), "Walker", "salt-b")), "2:salt-a");
    EXPECT_EQ(CodeOf(1, PasswordChangePayload(HashOf(1), HashOf(3), "Walker", "salt-b")), 2u);
    EXPECT_EQ(SaltAnswerOf(0, LoginPayload(HashOf(1), "Walker", "salt-b")), "2:salt-b");
    EXPECT_EQ(CodeOf(0, LoginPayload(HashOf(3), "Walker", "salt-b")), 2u);

    // User names are exact: a case variant is another account.
    EXPECT_EQ(CodeOf(0, LoginPayload(HashOf(5), "walker", "salt-c")), 2u);
}

TEST_F(LoginRoad, SettingsAndEventsWaitForTheLogin)
{
    // Before the account login only the login types are admitted: anything else closes.
    for (uint32_t const type : {121u, 25u})
    {
        TestClient client;
        ASSERT_TRUE(client.Connect("127.0.0.1", m_Port));
        ASSERT_TRUE(client.Send(type, type == 25 ? testclient::EventsPayload({0}) : std::vector<uint8_t>{1, 2, 3}));
        EXPECT_TRUE(client.WaitForClose()) << type;
    }
}
