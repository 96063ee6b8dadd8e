// Log files: line format, registry rules, and that lines reach the disk while the server runs.
#include "common/logger.h"

#include "common/file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{
// Runs in a fresh temporary working directory (the start-up log lies in the working directory) with a
// world folder below it; restores the old directory and stops the logs afterwards.
class LoggerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/vs_logger_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_Dir = pattern;
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
        m_OldCwd = cwd;
        ASSERT_EQ(chdir(m_Dir.c_str()), 0);
        ASSERT_EQ(MkDir("world"), 0);
    }
    void TearDown() override
    {
        Logger::Shutdown();
        EXPECT_EQ(chdir(m_OldCwd.c_str()), 0);
        RmDir(m_Dir, true);
    }

    static std::string Read(std::string const& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::string m_Dir;
    std::string m_OldCwd;
};

size_t CountThreads()
{
    size_t n = 0;
    if (DIR* dir = opendir("/proc/self/task"))
    {
        while (dirent* e = readdir(dir))
            n += e->d_name[0] != '.';
        closedir(dir);
    }
    return n;
}

// Replaces the digits of every time stamp that starts a line with '#', so that whole files can be
// compared; a stamp that does not have the exact shape is left alone and makes the comparison fail.
std::string MaskTimes(std::string text)
{
    std::string const shape = "[dddd-dd-dd dd:dd:dd] ";
    for (size_t lineStart = 0; lineStart < text.size();)
    {
        bool matches = text.size() - lineStart >= shape.size();
        for (size_t i = 0; matches && i < shape.size(); ++i)
        {
            char const c = text[lineStart + i];
            matches = shape[i] == 'd' ? (c >= '0' && c <= '9') : c == shape[i];
        }
        if (matches)
            for (size_t i = 0; i < shape.size(); ++i)
                if (shape[i] == 'd')
                    text[lineStart + i] = '#';
        size_t const next = text.find('\n', lineStart);
        lineStart = next == std::string::npos ? text.size() : next + 1;
    }
    return text;
}

std::string const T = "[####-##-## ##:##:##] ";
}  // namespace

TEST_F(LoggerTest, WritesBeforeInitializeAndAfterShutdownAreDropped)
{
    Logger::Write(Logger::ERROR_LOG, LOGLEVEL_ERROR, "nobody listens");
    EXPECT_FALSE(Logger::GetLogger(Logger::ERROR_LOG));

    Logger::Initialize("world/");
    Logger::Shutdown();
    Logger::Write(Logger::ERROR_LOG, LOGLEVEL_ERROR, "too late");
    Logger::Flush(Logger::ERROR_LOG);
    EXPECT_EQ(Read("world/error-log.txt"), "");
}

TEST_F(LoggerTest, InitializeCreatesMissingFilesAndKeepsExistingOnes)
{
    {
        std::ofstream("world/error-log.txt") << "earlier run\n";
    }
    Logger::Initialize("world/");
    EXPECT_TRUE(File_t::Exists("startup-log.txt"));
    EXPECT_TRUE(File_t::Exists("world/initialization-log.txt"));
    EXPECT_EQ(Read("world/initialization-log.txt"), "");
    EXPECT_EQ(Read("world/error-log.txt"), "earlier run\n");
    EXPECT_EQ(Logger::GetLogger(Logger::STARTUP_LOG)->GetPath(), "startup-log.txt");

    // A second registration of a kind returns the first log and never looks at the other path.
    SharedPointer<Logger> const again = Logger::AddLogger(Logger::ERROR_LOG, "elsewhere.txt", true, 10000);
    EXPECT_EQ(again, Logger::GetLogger(Logger::ERROR_LOG));
    EXPECT_FALSE(File_t::Exists("elsewhere.txt"));
    EXPECT_EQ(Read("world/error-log.txt"), "earlier run\n");
}

TEST_F(LoggerTest, LineFormatAndLevels)
{
    {
        std::ofstream("world/error-log.txt") << "earlier run\n";
    }
    Logger::Initialize("world/");
    Logger::Write(Logger::ERROR_LOG, LOGLEVEL_ERROR, "first");
    Logger::Write(Logger::ERROR_LOG, LOGLEVEL_DEBUG, "second");
    Logger::Write(Logger::ERROR_LOG, static_cast<ELogLevel>(7), "odd level");
    Logger::Write(Logger::ERROR_LOG, LOGLEVEL_WARNING, "two\nlines");
    Logger::Write(Logger::INITIALIZATION_LOG, LOGLEVEL_INFO, "elsewhere");
    Logger::Shutdown();

    std::string const content = Read("world/error-log.txt");
    EXPECT_EQ(MaskTimes(content), "earlier run\n" + T + "[ERROR]: first\n" + T + "[DEBUG]: second\n" + T +
                                      "[]: odd level\n" + T + "[WARNING]: two\nlines\n");
    EXPECT_EQ(MaskTimes(Read("world/initialization-log.txt")), T + "[INFO]: elsewhere\n");
    EXPECT_EQ(Read("startup-log.txt"), "");

    // The time is the local wall clock of the write.
    std::time_t const now = std::time(nullptr);
    std::tm local;
    localtime_r(&now, &local);
    char year[8];
    std::strftime(year, sizeof(year), "%Y", &local);
    EXPECT_EQ(content.substr(13, 4), std::string(year));
}

TEST_F(LoggerTest, BufferPastItsSizeReachesTheFileAtOnce)
{
    Logger::Initialize("world/");
    std::string const text(1000, 'x');
    size_t written = 0;
    while (written < Logger::FLUSH_SIZE)
    {
        Logger::Write(Logger::ERROR_LOG, LOGLEVEL_INFO, text);
        written += text.size() + 30;
    }
    // No Flush and no waiting: the write that passed the size appended the buffer.
    EXPECT_GE(Read("world/error-log.txt").size(), Logger::FLUSH_SIZE);
}

TEST_F(LoggerTest, UnwritableFileKeepsTheLinesForALaterFlush)
{
    Logger::Initialize("world/");
    File_t holder;  // another holder of the file's lock: the flush cannot open it
    ASSERT_EQ(holder.Open("world/error-log.txt", 3, 0, File_t::OPEN_EXISTING), 0);
    Logger::Write(Logger::ERROR_LOG, LOGLEVEL_ERROR, "one");
    Logger::Flush(Logger::ERROR_LOG);
    Logger::Write(Logger::ERROR_LOG, LOGLEVEL_ERROR, "two");
    Logger::Flush(Logger::ERROR_LOG);
    EXPECT_EQ(Read("world/error-log.txt"), "");

    holder.Close();
    Logger::Flush(Logger::ERROR_LOG);
    EXPECT_EQ(MaskTimes(Read("world/error-log.txt")), T + "[ERROR]: one\n" + T + "[ERROR]: two\n");
}

TEST_F(LoggerTest, ShutdownSurvivesAMissingFolderAndJoinsTheFlusher)
{
    size_t const threadsBefore = CountThreads();
    Logger::Initialize("world/");
    EXPECT_EQ(CountThreads(), threadsBefore + 1);
    Logger::Write(Logger::ERROR_LOG, LOGLEVEL_ERROR, "lost with its folder");
    ASSERT_EQ(RmDir("world", true), 0);
    Logger::Shutdown();
    EXPECT_EQ(CountThreads(), threadsBefore);
    EXPECT_FALSE(Logger::GetLogger(Logger::ERROR_LOG));
}

// A server killed without any shutdown still has its lines on disk: the flusher appended them while it
// ran. The child writes and then waits to be killed; the parent waits (bounded) for the line.
TEST_F(LoggerTest, LinesSurviveAKilledProcess)
{
    pid_t const child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        Logger::Initialize("world/");
        Logger::Write(Logger::ERROR_LOG, LOGLEVEL_WARNING, "written before the crash");
        while (true)
            pause();
    }
    std::string const expected = T + "[WARNING]: written before the crash\n";
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool found = false;
    while (!found && std::chrono::steady_clock::now() < deadline)
    {
        found = MaskTimes(Read("world/error-log.txt")) == expected;
        if (!found)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(found) << Read("world/error-log.txt");
}
