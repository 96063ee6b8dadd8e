// The real server binary with the project's own data/ folder and the NPC content files: a fresh
// world loads them without an ERROR; a damaged behaviour-definition or species file is reported
// and the server still starts and stops cleanly.
#include <gtest/gtest.h>

#include "system_files.h"

#include "support/serverprocess.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace
{
using SystemTest::ReadText;

struct NpcContentRun
{
    std::string Startup;
    std::string Initialization;
    bool Accepting = false;
    int Status = -1;
};

// Starts the server on a fresh world with a copy of data/ (after `damage` has spoilt one file of
// the copy), waits until it takes connections and stops it.
NpcContentRun NpcContentStart(char const* damagedFile)
{
    char pattern[] = "/tmp/vs_npc_content_XXXXXX";
    fs::path const root = mkdtemp(pattern);
    fs::copy(fs::path(VS_SOURCE_DIR) / "data", root / "data", fs::copy_options::recursive);
    if (damagedFile != nullptr)
        std::ofstream(root / "data" / damagedFile, std::ios::trunc) << "<ai><definition ID=\"1\"";
    fs::path const world = root / "world";
    uint16_t const port = testserver::FreeServerPort();
    pid_t pid = testserver::SpawnInDirectory(root, {VS_SERVER_BINARY, "-s", world.string(), "--port",
                                                    std::to_string(port)});
    NpcContentRun run;
    run.Accepting = pid > 0 && testserver::WaitUntilAccepting(pid, port, std::chrono::seconds(120));
    if (pid > 0)
        run.Status = testserver::Stop(pid, std::chrono::seconds(60));
    run.Startup = ReadText(root / "startup-log.txt");
    run.Initialization = ReadText(world / "initialization-log.txt");
    if (!run.Accepting)
        run.Startup += ReadText(root / "output.txt");
    fs::remove_all(root);
    return run;
}

std::string NpcContentErrors(std::string const& log)
{
    std::istringstream lines(log);
    std::string errors;
    for (std::string line; std::getline(lines, line);)
        if (line.find("[ERROR]") != std::string::npos)
            errors += line + "\n";
    return errors;
}
} // namespace

TEST(NpcContentStart, FreshWorldLoadsEveryFileWithoutAnError)
{
    NpcContentRun const run = NpcContentStart(nullptr);
    EXPECT_TRUE(run.Accepting) << run.Startup;
    EXPECT_EQ(run.Status, 0);
    EXPECT_EQ(NpcContentErrors(run.Startup), "");
    // The sample content resolves: every ability, biome and planet type it names exists.
    for (char const* message : {"Cannot find", "does not support", "No recipe exists", "Duplicate repice"})
        EXPECT_EQ(run.Initialization.find(message), std::string::npos) << message << "\n" << run.Initialization;
}

TEST(NpcContentStart, DamagedFilesAreReportedAndTheServerStillRuns)
{
    struct Case
    {
        char const* File;
        char const* Message;
    } const cases[] = {
        {"ai.xml", "[ERROR]: Could not initialize AI."},
        {"characters.xml", "[ERROR]: Could not initialize species."},
    };
    for (Case const& c : cases)
    {
        NpcContentRun const run = NpcContentStart(c.File);
        EXPECT_TRUE(run.Accepting) << c.File << "\n" << run.Startup;
        EXPECT_EQ(run.Status, 0) << c.File;
        EXPECT_NE(run.Startup.find(c.Message), std::string::npos) << c.File << "\n" << run.Startup;
    }
}
