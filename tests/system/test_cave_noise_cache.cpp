// The real server and its cave-noise cache "data/cache/cave_noise": written on the first start,
// read untouched on later starts, recomputed and replaced when damaged.
#include <gtest/gtest.h>

#include "system_files.h"

#include "support/serverprocess.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {
using SystemTest::ReadText;

constexpr std::uintmax_t kCacheBytes = 2097156;

class CaveNoiseCache : public ::testing::Test
{
protected:
    void SetUp() override
    {
        testserver::PlaceCaveNoiseCache = false; // these tests watch the server make its own
        char pattern[] = "/tmp/vs_cave_cache_XXXXXX";
        m_Root = mkdtemp(pattern);
        fs::copy(fs::path(VS_SOURCE_DIR) / "data", m_Root / "data", fs::copy_options::recursive);
        fs::remove_all(m_Root / "data" / "cache"); // a fresh clone has none
        m_Cache = m_Root / "data" / "cache" / "cave_noise";
    }
    void TearDown() override { fs::remove_all(m_Root); }

    // Starts the server until it is ready (the terrain start-up is done by then), then stops it;
    // true when it got there.
    bool StartAndStop()
    {
        fs::path const world = m_Root / "world";
        pid_t const pid = testserver::SpawnInDirectory(
            m_Root, {VS_SERVER_BINARY, "-s", world.string(), "--port", std::to_string(testserver::FreeServerPort())});
        if (pid <= 0)
            return false;
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(400);
        int status = 0;
        bool started = false, exited = false;
        while (std::chrono::steady_clock::now() < deadline)
        {
            if (fs::exists(world / "ignore.db") && fs::exists(m_Root / "startup-log.txt") &&
                ReadText(m_Root / "startup-log.txt").find("listen") != std::string::npos)
            {
                started = true;
                break;
            }
            if (waitpid(pid, &status, WNOHANG) == pid)
            {
                exited = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!exited)
        {
            kill(pid, started ? SIGTERM : SIGKILL);
            waitpid(pid, &status, 0);
        }
        m_Log = ReadText(m_Root / "startup-log.txt") + ReadText(m_Root / "output.txt") + "\nexit status " +
                std::to_string(status);
        return started;
    }

    fs::path m_Root;
    fs::path m_Cache;
    std::string m_Log;
};

TEST_F(CaveNoiseCache, FirstStartWritesItAndALaterStartLeavesItAlone)
{
    ASSERT_TRUE(StartAndStop()) << m_Log;
    ASSERT_TRUE(fs::exists(m_Cache)) << m_Log;
    EXPECT_EQ(fs::file_size(m_Cache), kCacheBytes);
    std::string const bytes = ReadText(m_Cache);
    ASSERT_EQ(bytes.size(), kCacheBytes);
    EXPECT_EQ(bytes.substr(0, 4), std::string(4, '\0'));
    EXPECT_FALSE(fs::exists(fs::path(m_Cache.string() + ".tmp")));

    // The start-up log is appended to: the second start adds no line about the cache.
    auto const mentions = [this] {
        std::size_t count = 0;
        for (std::size_t at = m_Log.find("Cave-noise cache"); at != std::string::npos;
             at = m_Log.find("Cave-noise cache", at + 1))
            ++count;
        return count;
    };
    std::size_t const before = mentions();
    EXPECT_EQ(before, 1u) << m_Log;
    auto const written = fs::last_write_time(m_Cache);
    ASSERT_TRUE(StartAndStop()) << m_Log;
    EXPECT_EQ(fs::last_write_time(m_Cache), written);
    EXPECT_EQ(ReadText(m_Cache), bytes);
    EXPECT_EQ(mentions(), before) << "the second start computed again:\n" << m_Log;
}

TEST_F(CaveNoiseCache, DamagedCacheIsRecomputedAndReplaced)
{
    // A cache of another version, the right size: refused, recomputed, overwritten.
    fs::create_directories(m_Cache.parent_path());
    {
        std::ofstream out(m_Cache, std::ios::binary);
        std::string damaged(kCacheBytes, '\x55');
        damaged[0] = damaged[1] = damaged[2] = 0;
        damaged[3] = 1;
        out << damaged;
    }
    ASSERT_TRUE(StartAndStop()) << m_Log;
    EXPECT_NE(m_Log.find("version 1 instead of 0"), std::string::npos) << m_Log;
    std::string const bytes = ReadText(m_Cache);
    ASSERT_EQ(bytes.size(), kCacheBytes);
    EXPECT_EQ(bytes.substr(0, 4), std::string(4, '\0'));
    EXPECT_NE(bytes.substr(4, 4096), std::string(4096, '\x55'));

}

} // namespace
