#include "support/serverprocess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
} // namespace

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
} // namespace testserver
