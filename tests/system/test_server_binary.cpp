// Black-box tests of the real server binary on a temporary world folder: refusals and their
// exit status, the files a start writes, configuration order, signals and the backup of
// the world globals.
#include <gtest/gtest.h>

#include "system_files.h"

#include "support/serverprocess.h"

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
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace
{
using SystemTest::kTimeLimit;
using SystemTest::ReadText;
using SystemTest::ReadBytes;
uint64_t BigEndian64(std::vector<uint8_t> const& bytes, size_t offset)
{
    uint64_t value = 0;
    for (size_t i = 0; i < 8; ++i)
        value = (value << 8) | bytes.at(offset + i);
    return value;
}

using testserver::FreeServerPort;

// One server process, started in its own working directory (which receives
// "startup-log.txt", "saves/" and the process's output).
class ServerProcess
{
public:
    ServerProcess(fs::path const& workingDirectory, std::vector<std::string> const& args)
        : m_WorkingDirectory(workingDirectory)
    {
        std::vector<std::string> argv{VS_SERVER_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        m_Pid = testserver::SpawnInDirectory(workingDirectory, argv);
    }
    ~ServerProcess()
    {
        if (m_Pid > 0 && !m_Exited)
        {
            kill(m_Pid, SIGKILL);
            waitpid(m_Pid, nullptr, 0);
        }
    }

    // Waits (bounded) until the file exists; false when the process ended first.
    bool WaitForFile(fs::path const& path)
    {
        auto const deadline = std::chrono::steady_clock::now() + kTimeLimit;
        while (std::chrono::steady_clock::now() < deadline)
        {
            if (fs::exists(path))
                return true;
            if (HasExited())
                return fs::exists(path);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Waits (bounded) for the exit; the exit status, or -1 when it ended by a signal or in time.
    int WaitForExit()
    {
        auto const deadline = std::chrono::steady_clock::now() + kTimeLimit;
        while (!HasExited() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!m_Exited)
            return -1;
        return WIFEXITED(m_Status) ? WEXITSTATUS(m_Status) : -1;
    }

    int Stop(int signal)
    {
        kill(m_Pid, signal);
        return WaitForExit();
    }

    std::string Output() const { return ReadText(m_WorkingDirectory / "output.txt"); }

private:
    bool HasExited()
    {
        if (!m_Exited && waitpid(m_Pid, &m_Status, WNOHANG) == m_Pid)
            m_Exited = true;
        return m_Exited;
    }

    fs::path m_WorkingDirectory;
    pid_t m_Pid = -1;
    int m_Status = 0;
    bool m_Exited = false;
};

class ServerBinary : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/vs_system_XXXXXX";
        m_Root = mkdtemp(pattern);
        m_World = m_Root / "world";
    }
    void TearDown() override { fs::remove_all(m_Root); }

    std::vector<std::string> Args(std::vector<std::string> extra = {}) const
    {
        std::vector<std::string> args{"-s", m_World.string(), "--port", std::to_string(FreeServerPort())};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
    // Starts, waits until this run took the world lock (its signal handlers are in place by
    // then) and the globals exist, and stops it with `signal`.
    int StartAndStop(std::vector<std::string> const& args, int signal = SIGTERM)
    {
        fs::remove(m_World / "lock");
        ServerProcess server(m_Root / "run", args);
        EXPECT_TRUE(server.WaitForFile(m_World / "lock")) << server.Output();
        EXPECT_TRUE(server.WaitForFile(m_World / "server.info")) << server.Output();
        int const status = server.Stop(signal);
        EXPECT_EQ(status, 0) << server.Output();
        m_LastOutput = server.Output();
        return status;
    }
    std::string InitializationLog() const { return ReadText(m_World / "initialization-log.txt"); }

    fs::path m_Root, m_World;
    std::string m_LastOutput; // standard output and error of the last StartAndStop
};
} // namespace

TEST_F(ServerBinary, NewWorldFilesAndOrderlyStopOnSigterm)
{
    StartAndStop(Args({"--seed", "12345"}), SIGTERM);

    std::vector<uint8_t> const info = ReadBytes(m_World / "server.info");
    ASSERT_EQ(info.size(), 128u);
    EXPECT_EQ(std::vector<uint8_t>(info.begin(), info.begin() + 4), (std::vector<uint8_t>{0, 0, 0, 8}));
    EXPECT_EQ(std::vector<uint8_t>(info.begin() + 36, info.begin() + 40),
              (std::vector<uint8_t>{0x00, 0x18, 0x10, 0x13}));
    EXPECT_EQ(BigEndian64(info, 20), 12345u);
    EXPECT_FALSE(fs::exists(m_World / "server.info.backup"));
    EXPECT_EQ(BigEndian64(ReadBytes(m_World / "universeseed.info"), 0), 12345u);
    EXPECT_EQ(ReadBytes(m_World / "planettypes.dat"),
              (std::vector<uint8_t>{0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 6}));
    EXPECT_TRUE(fs::exists(m_World / "lock"));
    EXPECT_TRUE(fs::exists(m_World / "error-log.txt"));
    EXPECT_TRUE(fs::exists(m_Root / "run/startup-log.txt"));
    EXPECT_NE(InitializationLog().find("Starting \"Server\""), std::string::npos);
    // The operator's console says when the server is ready, on which ports, and when it stopped.
    EXPECT_NE(m_LastOutput.find("Server \"Server\" is ready: game port "), std::string::npos) << m_LastOutput;
    EXPECT_NE(m_LastOutput.find("every port listens on all interfaces"), std::string::npos) << m_LastOutput;
    EXPECT_NE(m_LastOutput.find("Server stopped.\n"), std::string::npos) << m_LastOutput;

    // An existing world keeps its seed whatever "--seed" says.
    StartAndStop(Args({"--seed", "999"}), SIGINT);
    EXPECT_EQ(BigEndian64(ReadBytes(m_World / "server.info"), 20), 12345u);
}

TEST_F(ServerBinary, SecondInstanceOnTheSameWorldIsRefused)
{
    ServerProcess first(m_Root / "first", Args());
    ASSERT_TRUE(first.WaitForFile(m_World / "server.info")) << first.Output();

    ServerProcess second(m_Root / "second", Args());
    EXPECT_NE(second.WaitForExit(), 0);
    EXPECT_NE(ReadText(m_Root / "second/startup-log.txt")
                  .find("[ERROR]: A server is already running for the specified savegame.\n"),
              std::string::npos);
    // The reason reaches standard error too.
    EXPECT_NE(second.Output().find("A server is already running for the specified savegame."), std::string::npos);

    // The first one is untouched and still stops in order.
    EXPECT_EQ(first.Stop(SIGTERM), 0) << first.Output();
    EXPECT_EQ(ReadBytes(m_World / "server.info").size(), 128u);
}

TEST_F(ServerBinary, ConfigFileThenCommandLine)
{
    fs::create_directories(m_World);
    // A port above 65535 keeps its low 16 bits (70000 would be 4464); a free one is used here.
    uint16_t const filePort = FreeServerPort();
    std::ofstream(m_World / "config.xml") << R"(<Config>
        <ServerName>From file</ServerName>
        <Port>)" << (65536 + filePort) << R"(</Port>
        <Gamemode>5</Gamemode>
        <OnlineMode>3</OnlineMode>
        <MaxPlayers>7</MaxPlayers>
        <AutoUpdate>false</AutoUpdate>
    </Config>)";

    // Without a second-pass option the file decides.
    StartAndStop({"-s", m_World.string()}, SIGINT);
    std::string log = InitializationLog();
    EXPECT_NE(log.find("Starting \"From file\" with the world folder \"" + m_World.string() + "/\": port " +
                       std::to_string(filePort) + ", player limit 7, game mode 0, online mode 3, self-update off (not built yet; \"AutoUpdate\" has no effect)."),
              std::string::npos)
        << log;
    // Online modes 1 to 3 say once that players log in locally.
    std::string const startupLog = ReadText(m_Root / "run/startup-log.txt");
    EXPECT_NE(startupLog.find("[WARNING]: Online mode 3: the login service is not available in this build; players "
                              "log in locally.\n"),
              std::string::npos)
        << startupLog;

    // The command line overrides the file.
    fs::remove(m_World / "initialization-log.txt");
    uint16_t const linePort = FreeServerPort();
    StartAndStop({"-s", m_World.string(), "--port", std::to_string(linePort), "--n", "From line", "--gamemode", "2",
                  "--maxplayers", "--enable_auto_update", "--onlinemode", "4"});
    log = InitializationLog();
    EXPECT_NE(log.find("Starting \"From line\" with the world folder \"" + m_World.string() + "/\": port " +
                       std::to_string(linePort) + ", player limit 0, game mode 2, online mode 0, self-update off (not built yet; \"AutoUpdate\" has no effect)."),
              std::string::npos)
        << log;
}

TEST_F(ServerBinary, ServerNameLimit)
{
    ServerProcess tooLong(m_Root / "long", Args({"--n", std::string(65, 'x')}));
    EXPECT_NE(tooLong.WaitForExit(), 0);
    EXPECT_NE(ReadText(m_Root / "long/startup-log.txt")
                  .find("[ERROR]: Server name is too long: 65 characters, but only 64 characters allowed).\n"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(m_World / "server.info"));

    StartAndStop(Args({"--n", std::string(64, 'y')}));
    EXPECT_NE(InitializationLog().find("Starting \"" + std::string(64, 'y') + "\""), std::string::npos);
}

TEST_F(ServerBinary, InvalidWorldFolderIsRefused)
{
    ServerProcess server(m_Root / "run", {"-s", (m_Root / "missing/world").string()});
    EXPECT_NE(server.WaitForExit(), 0);
    EXPECT_NE(ReadText(m_Root / "run/startup-log.txt").find("[ERROR]: Invalid world folder.\n"), std::string::npos);
    EXPECT_NE(server.Output().find("[ERROR]: Invalid world folder.\n"), std::string::npos);
}

TEST_F(ServerBinary, MissingGlobalsFallBackToTheBackupOrRefuse)
{
    StartAndStop(Args({"--seed", "4242"}));
    fs::rename(m_World / "server.info", m_World / "server.info.backup");

    // A save cut between its steps: the backup's seed is used and the globals come back.
    StartAndStop(Args({"--seed", "1"}));
    EXPECT_EQ(BigEndian64(ReadBytes(m_World / "server.info"), 20), 4242u);
    EXPECT_FALSE(fs::exists(m_World / "server.info.backup"));

    // Both gone while world files remain: refused, files left alone.
    fs::remove(m_World / "server.info");
    std::vector<uint8_t> const store = ReadBytes(m_World / "planettypes.dat");
    ServerProcess refused(m_Root / "refused", Args());
    EXPECT_NE(refused.WaitForExit(), 0);
    EXPECT_NE(ReadText(m_Root / "refused/startup-log.txt").find("does not start a new world"), std::string::npos);
    EXPECT_FALSE(fs::exists(m_World / "server.info"));
    EXPECT_EQ(ReadBytes(m_World / "planettypes.dat"), store);
}

TEST_F(ServerBinary, DamagedPlanetTypeStoreStopsStartUp)
{
    StartAndStop(Args());
    std::ofstream(m_World / "planettypes.dat", std::ios::binary | std::ios::trunc) << std::string(13, '\xff');
    ServerProcess server(m_Root / "damaged", Args());
    EXPECT_NE(server.WaitForExit(), 0);
    EXPECT_NE(ReadText(m_Root / "damaged/startup-log.txt").find("\"planettypes.dat\" in the world folder is damaged"),
              std::string::npos);
    EXPECT_EQ(ReadText(m_World / "planettypes.dat"), std::string(13, '\xff'));
}

TEST_F(ServerBinary, SighupStopsInOrderWithTheFinalSave)
{
    fs::remove(m_World / "lock");
    ServerProcess server(m_Root / "run", Args());
    ASSERT_TRUE(server.WaitForFile(m_World / "universeseed.info")) << server.Output();
    // The first save wrote it; only the final save of an orderly stop writes it again.
    fs::remove(m_World / "universeseed.info");
    EXPECT_EQ(server.Stop(SIGHUP), 0) << server.Output();
    EXPECT_TRUE(fs::exists(m_World / "universeseed.info"));
}

namespace
{
// Runs a program to its end (bounded); its exit status, or -1.
int RunQuietly(std::vector<std::string> const& argv, fs::path const& directory)
{
    pid_t const pid = testserver::SpawnInDirectory(directory, argv);
    auto const deadline = std::chrono::steady_clock::now() + kTimeLimit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) != pid)
    {
        if (std::chrono::steady_clock::now() > deadline)
        {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
} // namespace

// A first start killed at any write, sync, rename, folder creation or removal of its main thread
// up to its first save: the next start opens the world or starts it new, and never refuses it.
TEST_F(ServerBinary, FirstStartKilledAtEachStepNeverBricksTheWorld)
{
    if (RunQuietly({"/usr/bin/strace", "-qq", "-o", "/dev/null", "/bin/true"}, m_Root / "probe") != 0)
        GTEST_SKIP() << "strace cannot trace processes here; the kill points cannot be placed";
    int kills = 0;
    for (char const* call : {"write", "fsync", "rename", "mkdir", "unlink"})
    {
        for (int n = 1; n <= 40; ++n)
        {
            SCOPED_TRACE(std::string(call) + " #" + std::to_string(n));
            fs::remove_all(m_World);
            std::vector<std::string> argv{"/usr/bin/strace", "-qq", "-o", "/dev/null", "-e", std::string("trace=") + call,
                                          "-e", std::string("inject=") + call + ":signal=KILL:when=" + std::to_string(n),
                                          VS_SERVER_BINARY};
            std::vector<std::string> const args = Args();
            argv.insert(argv.end(), args.begin(), args.end());
            fs::path const directory = m_Root / ("kill_" + std::string(call) + std::to_string(n));
            {
                pid_t const pid = testserver::SpawnInDirectory(directory, argv);
                // Killed before the first save was complete, or past it: then this call has no
                // later kill point inside the first start.
                auto const deadline = std::chrono::steady_clock::now() + kTimeLimit;
                int status = 0;
                bool ended = false;
                while (std::chrono::steady_clock::now() < deadline)
                {
                    if (waitpid(pid, &status, WNOHANG) == pid)
                    {
                        ended = true;
                        break;
                    }
                    if (fs::exists(m_World / "universeseed.info"))
                        break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                if (!ended)
                {
                    // strace does not pass a signal on: stop the server itself, its child.
                    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
                    pid_t server = 0;
                    if (children >> server && server > 0)
                        kill(server, SIGKILL);
                    else
                        kill(pid, SIGKILL);
                    waitpid(pid, &status, 0);
                    n = 1000;  // past the first save: the next call
                }
                else
                    ++kills;
            }
            StartAndStop(Args());
            if (HasFailure())
                return;
        }
    }
    EXPECT_GT(kills, 10);
}

// A first start on a full file system stops with exit status 1 and the reason, never exit 0.
TEST_F(ServerBinary, FirstStartOnAFullFileSystemFailsWithTheReason)
{
    fs::create_directories(m_World);
    std::string const world = m_World.string();
    std::string script = "mount -t tmpfs -o size=4k vs_full " + world + " && ";
    // Fill what is left, so that the first file the start writes finds no room.
    script += "(dd if=/dev/zero of=" + world + "/filler bs=1k count=64 2>/dev/null; true) && exec";
    std::vector<std::string> const args = Args();
    script += " '" + std::string(VS_SERVER_BINARY) + "'";
    for (std::string const& a : args)
        script += " '" + a + "'";
    if (RunQuietly({"/usr/bin/unshare", "--user", "--map-root-user", "--mount", "/bin/sh", "-c", "mount -t tmpfs none /mnt 2>/dev/null || mount -t tmpfs none " + world}, m_Root / "probe") != 0)
        GTEST_SKIP() << "a small tmpfs cannot be mounted here (no user or mount namespaces)";
    int const status = RunQuietly({"/usr/bin/unshare", "--user", "--map-root-user", "--mount", "/bin/sh", "-c", script}, m_Root / "full");
    std::string const log = ReadText(m_Root / "full/startup-log.txt") + ReadText(m_Root / "full/output.txt");
    EXPECT_EQ(status, 1) << log;
    EXPECT_NE(log.find("No space left on device"), std::string::npos) << log;
}
