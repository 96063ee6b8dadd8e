// The world database in the real server binary: a start on an empty world folder creates the
// tables, a second start opens them with their rows, a damaged table stops start-up and is left
// as it was, and a world of an older version is refused before any of its files changes.
#include <gtest/gtest.h>

#include "system_files.h"

#include "support/serverprocess.h"

#include "database/database.h"
#include "server/settings.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace
{
using SystemTest::kTimeLimit;
using SystemTest::ReadText;
// One server process in its own working directory; killed if the test leaves it running.
class Server
{
public:
    Server(fs::path const& directory, fs::path const& world) : m_Directory(directory)
    {
        m_Pid = testserver::SpawnInDirectory(
            directory, {VS_SERVER_BINARY, "-s", world.string(), "--port", std::to_string(testserver::FreeServerPort())});
    }
    ~Server()
    {
        if (m_Pid > 0 && !m_Exited)
        {
            kill(m_Pid, SIGKILL);
            waitpid(m_Pid, nullptr, 0);
        }
    }

    // Waits (bounded) until the condition holds; false when the process ended first or time ran out.
    template <typename Condition>
    bool WaitFor(Condition const& condition)
    {
        auto const deadline = std::chrono::steady_clock::now() + kTimeLimit;
        while (std::chrono::steady_clock::now() < deadline)
        {
            if (condition())
                return true;
            if (HasExited())
                return condition();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // The exit status, or -1 for a signal or no exit in time.
    int WaitForExit()
    {
        WaitFor([] { return false; });
        if (!m_Exited)
            return -1;
        return WIFEXITED(m_Status) ? WEXITSTATUS(m_Status) : -1;
    }

    int Stop()
    {
        kill(m_Pid, SIGTERM);
        return WaitForExit();
    }

    std::string Logs() const { return ReadText(m_Directory / "output.txt") + ReadText(m_Directory / "startup-log.txt"); }

private:
    bool HasExited()
    {
        if (!m_Exited && waitpid(m_Pid, &m_Status, WNOHANG) == m_Pid)
            m_Exited = true;
        return m_Exited;
    }

    fs::path m_Directory;
    pid_t m_Pid = -1;
    int m_Status = 0;
    bool m_Exited = false;
};

// Every file and folder below `folder` with its bytes, except the server's own logs (which a
// refused start may append to).
std::map<std::string, std::string> Snapshot(fs::path const& folder)
{
    std::map<std::string, std::string> files;
    for (auto const& entry : fs::recursive_directory_iterator(folder))
    {
        std::string const name = fs::relative(entry.path(), folder).string();
        if (name == "initialization-log.txt" || name == "error-log.txt")
            continue;
        files[name] = entry.is_directory() ? std::string("<folder>") : ReadText(entry.path());
    }
    return files;
}

// The packed writer version at offset 36 of "server.info".
uint32_t StoredVersion(fs::path const& world)
{
    std::string const info = ReadText(world / "server.info");
    if (info.size() < 40)
        return 0;
    uint32_t version = 0;
    for (int i = 36; i < 40; ++i)
        version = (version << 8) | static_cast<uint8_t>(info[i]);
    return version;
}

void SetStoredVersion(fs::path const& world, uint32_t version)
{
    std::string info = ReadText(world / "server.info");
    ASSERT_EQ(info.size(), 128u);
    for (int i = 0; i < 4; ++i)
        info[36 + i] = static_cast<char>(version >> (24 - 8 * i));
    std::ofstream(world / "server.info", std::ios::binary | std::ios::trunc) << info;
}

class WorldDatabaseBinary : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/vs_worlddb_system_XXXXXX";
        m_Root = mkdtemp(pattern);
        m_World = m_Root / "world";
    }
    void TearDown() override
    {
        Database::Close();
        fs::remove_all(m_Root);
    }

    // Runs the server until its database is open (the last table file exists) and stops it.
    void StartAndStop(char const* run)
    {
        Server server(m_Root / run, m_World);
        ASSERT_TRUE(server.WaitFor([&] { return fs::exists(m_World / "lock") && fs::exists(m_World / "ignore.db"); }))
            << server.Logs();
        EXPECT_EQ(server.Stop(), 0) << server.Logs();
    }

    // Opens the world's tables in this process; Close() releases them for the server.
    void OpenHere()
    {
        Settings::WorldFolder = m_World.string() + "/";
        ASSERT_TRUE(Database::Initialize());
    }

    fs::path m_Root, m_World;
};
}  // namespace

TEST_F(WorldDatabaseBinary, EmptyWorldGetsItsTablesAndKeepsThemAcrossStarts)
{
    StartAndStop("first");
    for (auto const& name : GetWorldTableFileNames())
        EXPECT_TRUE(fs::exists(m_World / name)) << name;
    EXPECT_FALSE(fs::exists(m_World / "db.commit"));

    // An account, and an accepted quest whose generated quest does not exist: the next start
    // keeps the one and purges the other, which shows that it opened the tables.
    OpenHere();
    std::array<uint8_t, 64> digest{};
    digest.fill(7);
    ASSERT_EQ(Database::GetAccount("alice", digest, "salt", digest, "salt", true, true, {0, 0}).Result, 0u);
    {
        DatabaseWriteTransaction transaction;
        transaction.AddTable(QuestTable.get());
        QuestTable->Insert(transaction, {12345, 1, 0, {}, Database::NONE, {}});
    }
    Database::Close();
    auto const questsBefore = ReadText(m_World / "quests.db");

    {
        Server server(m_Root / "second", m_World);
        ASSERT_TRUE(server.WaitFor([&] { return ReadText(m_World / "quests.db") != questsBefore; })) << server.Logs();
        EXPECT_EQ(server.Stop(), 0) << server.Logs();
    }
    OpenHere();
    EXPECT_EQ(Database::GetAccount("alice", digest, "salt", digest, "salt", false, true, {0, 0}).Result, 0u);
    EXPECT_TRUE(QuestTable->Rows.empty());
}

TEST_F(WorldDatabaseBinary, DamagedTableStopsStartUpAndIsLeftAsItWas)
{
    StartAndStop("first");
    OpenHere();
    std::array<uint8_t, 64> digest{};
    ASSERT_EQ(Database::GetAccount("bob", digest, "", digest, "", true, false, {0, 0}).Result, 0u);
    Database::Close();

    std::string damaged = ReadText(m_World / "accounts.db");
    ASSERT_GT(damaged.size(), 20u);
    damaged[14] ^= 0x20;  // inside the signature text
    {
        std::ofstream out(m_World / "accounts.db", std::ios::binary | std::ios::trunc);
        out << damaged;
    }
    Server server(m_Root / "damaged", m_World);
    int const status = server.WaitForExit();
    EXPECT_NE(status, 0) << server.Logs();
    EXPECT_NE(status, -1) << server.Logs();
    EXPECT_NE(server.Logs().find("Incompatible database format."), std::string::npos) << server.Logs();
    EXPECT_EQ(ReadText(m_World / "accounts.db"), damaged);
}

TEST_F(WorldDatabaseBinary, OlderWorldIsRefusedUntouchedAndNewerOnesBecomeCurrent)
{
    // Runs the server until it says it is ready, checks the stored version, stops it.
    auto const runUntilReady = [&](char const* run) {
        Server server(m_Root / run, m_World);
        ASSERT_TRUE(server.WaitFor([&] { return server.Logs().find(" is ready") != std::string::npos; }))
            << server.Logs();
        EXPECT_EQ(StoredVersion(m_World), PACKED_PATCH_VERSION);
        EXPECT_EQ(server.Stop(), 0) << server.Logs();
    };
    // A current world stays current across starts.
    runUntilReady("first");
    runUntilReady("second");
    EXPECT_EQ(StoredVersion(m_World), PACKED_PATCH_VERSION);

    // A world of 0.0.6.2.0: its tables are of the current layouts, but its NPC files of an older
    // format. The upgrade runs with the stored version and only then is the world current.
    SetStoredVersion(m_World, 0x00181000);
    fs::create_directories(m_World / "Sector_1_2_3/column");
    std::ofstream(m_World / "Sector_1_2_3/column/0_0.NPCs") << "old";
    runUntilReady("between");
    EXPECT_FALSE(fs::exists(m_World / "Sector_1_2_3/column/0_0.NPCs"));
    EXPECT_EQ(StoredVersion(m_World), PACKED_PATCH_VERSION);

    // A world that claims 0.0.6.1.25 but whose "marker.db" has the 9-column layout already: the
    // upgrade step that expects the 6-column layout fails, start-up stops with the store's message
    // and the world is left exactly as it was (the copy taken before the upgrade is put back).
    for (char const* suffix : {"", ".index", ".indexdata"})
        fs::remove(m_World / (std::string("marker.db") + suffix));
    Settings::WorldFolder = m_World.string() + "/";
    {
        DatabaseLayouts::Marker9 oldMarkers((m_World / "marker.db").string());
        DatabaseLayouts::Marker9::RowTuple row{};
        std::get<0>(row) = 7;
        std::get<4>(row) = "Old marker";
        DatabaseWriteTransaction transaction;
        transaction.AddTable(&oldMarkers);
        oldMarkers.Insert(transaction, std::move(row));
    }
    SetStoredVersion(m_World, 0x00180819);
    // The start-up's first save comes before the upgrade; the tables are what must not change.
    auto const tables = [](std::map<std::string, std::string> files) {
        std::erase_if(files, [](auto const& file) {
            std::string const& name = file.first;
            return name.find(".db") == std::string::npos && name.find("upgrade-backup") == std::string::npos;
        });
        return files;
    };
    auto const before = tables(Snapshot(m_World));

    Server server(m_Root / "older", m_World);
    EXPECT_EQ(server.WaitForExit(), 1) << server.Logs();
    std::string const refusal = "Could not upgrade the world database: ";
    EXPECT_NE(ReadText(m_Root / "older/startup-log.txt").find("[ERROR]: " + refusal), std::string::npos)
        << server.Logs();
    EXPECT_NE(ReadText(m_Root / "older/output.txt").find(refusal), std::string::npos) << "not on standard error";
    EXPECT_NE(ReadText(m_Root / "older/startup-log.txt").find("Incompatible database format."), std::string::npos)
        << server.Logs();
    EXPECT_EQ(tables(Snapshot(m_World)), before);
    EXPECT_EQ(StoredVersion(m_World), 0x00180819u);
}
