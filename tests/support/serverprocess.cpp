#include "support/serverprocess.h"

#include <arpa/inet.h>
#include <signal.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "support/testclient.h"
#include "support/testpaths.h"
#include "terrain/terrain.h"

namespace testserver
{
namespace
{
bool CanBind(int type, uint16_t port)
{
    int const s = socket(AF_INET, type, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    bool const free = bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(s);
    return free;
}
// The table computed once per build folder (under a lock, since ctest runs test programs side
// by side); the loader checks a file that is there and recomputes a damaged one.
bool PlaceSharedCaveNoise(std::filesystem::path const& workingDirectory)
{
    namespace fs = std::filesystem;
    fs::path const target = workingDirectory / "data" / "cache" / "cave_noise";
    std::error_code error;
    if (fs::exists(target, error))
        return true;
    fs::path const shared = fs::path(vstest::ServerBinary()).parent_path() / "tests" / "cave_noise.shared";
    fs::create_directories(shared.parent_path(), error);
    int const lockFd = open((shared.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd < 0)
        return false;
    flock(lockFd, LOCK_EX);
    Terrain::LoadOrComputeCaveNoise(shared.string(), std::max(1u, std::thread::hardware_concurrency()));
    flock(lockFd, LOCK_UN);
    close(lockFd);
    if (!fs::exists(shared, error))
        return false;
    fs::create_directories(target.parent_path(), error);
    return fs::copy_file(shared, target, fs::copy_options::overwrite_existing, error);
}
} // namespace

bool PlaceCaveNoiseCache = true;

uint16_t FreeServerPort()
{
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        int const s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
        close(s);
        uint16_t const port = ntohs(address.sin_port);
        if (port < 65535 && CanBind(SOCK_STREAM, port) && CanBind(SOCK_DGRAM, port) &&
            CanBind(SOCK_STREAM, static_cast<uint16_t>(port + 1)))
            return port;
    }
    return 0;
}

pid_t SpawnInDirectory(std::filesystem::path const& workingDirectory, std::vector<std::string> const& argv)
{
    std::filesystem::create_directories(workingDirectory);
    if (PlaceCaveNoiseCache)
        PlaceSharedCaveNoise(workingDirectory);
    std::string const output = (workingDirectory / "output.txt").string();
    pid_t const pid = fork();
    if (pid == 0)
    {
        if (chdir(workingDirectory.c_str()) != 0)
            _exit(126);
        int const fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        std::vector<char*> raw;
        for (auto const& a : argv)
            raw.push_back(const_cast<char*>(a.c_str()));
        raw.push_back(nullptr);
        execv(raw[0], raw.data());
        _exit(127);
    }
    return pid;
}

bool WaitUntilAccepting(pid_t& pid, uint16_t port, std::chrono::seconds limit)
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline)
    {
        testclient::TestClient probe;
        if (probe.Connect("127.0.0.1", port, 2000))
            return true;
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
        {
            pid = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

int Stop(pid_t pid, std::chrono::seconds limit)
{
    kill(pid, SIGTERM);
    int status = 0;
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline)
    {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}
} // namespace testserver
