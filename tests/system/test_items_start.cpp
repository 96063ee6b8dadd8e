// The real server binary with the project's own data/ folder: a start on a fresh world reads the
// item, weapon-type, armour-type and modification files without an ERROR from their loaders.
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
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {
using SystemTest::ReadText;

}  // namespace

TEST(ItemDataStart, FreshWorldLoadsTheProjectDataWithoutErrors) {
  char pattern[] = "/tmp/vs_items_start_XXXXXX";
  const fs::path root = mkdtemp(pattern);
  fs::copy(fs::path(VS_SOURCE_DIR) / "data", root / "data", fs::copy_options::recursive);
  const fs::path world = root / "world";

  const pid_t pid = testserver::SpawnInDirectory(
      root, {VS_SERVER_BINARY, "-s", world.string(), "--port", std::to_string(testserver::FreeServerPort())});
  ASSERT_GT(pid, 0);
  // The world database opens after the item passes; its last table file marks that point.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  bool started = false;
  int status = 0;
  bool exited = false;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(world / "ignore.db")) {
      started = true;
      break;
    }
    if (waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!exited) {
    kill(pid, SIGTERM);
    const auto stopBy = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (waitpid(pid, &status, WNOHANG) != pid) {
      if (std::chrono::steady_clock::now() > stopBy) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  const std::string startup = ReadText(root / "startup-log.txt");
  const std::string initialization = ReadText(world / "initialization-log.txt");
  EXPECT_TRUE(started) << startup << ReadText(root / "output.txt");

  std::istringstream lines(startup + initialization);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("[ERROR]") == std::string::npos) continue;
    for (char const* file : {"items.xml", "weapontypes.xml", "armortypes.xml", "modify.xml", "Block ID", "Plant ID"})
      EXPECT_EQ(line.find(file), std::string::npos) << line;
  }
  // The sample blocks with automatic numbers were placed.
  EXPECT_NE(initialization.find("[INFO]: Block ID for item 1004: 0"), std::string::npos) << initialization;
  fs::remove_all(root);
}
