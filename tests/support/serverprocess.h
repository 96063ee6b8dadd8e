// Starting the real server binary from tests: a free game port and a forked process.
// The caller owns the returned process (waits for it, signals it, kills it).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testserver
{
// A game port that was free a moment ago, with its UDP twin and the administrator port (one
// higher) free too; 0 when none was found.
uint16_t FreeServerPort();

// Forks and runs argv (argv[0] is the binary) in `workingDirectory`, which is created when
// missing and receives the process's output in "output.txt". Returns the child's pid.
// Unless PlaceCaveNoiseCache is false, a working folder without "data/cache/cave_noise" gets
// a copy of one computed once per build folder, so that not every start of a test server
// computes the table again.
extern bool PlaceCaveNoiseCache;
pid_t SpawnInDirectory(std::filesystem::path const& workingDirectory, std::vector<std::string> const& argv);

// Waits until the server at `pid` takes TLS connections on the loopback `port` (a probe that
// leaves at once). False when it exits first (`pid` is then set to -1) or the time runs out.
bool WaitUntilAccepting(pid_t& pid, uint16_t port, std::chrono::seconds limit);
// SIGTERM, then waits up to `limit` for the exit, then SIGKILL. The exit status, or -1 when it
// had to be killed.
int Stop(pid_t pid, std::chrono::seconds limit);
} // namespace testserver
