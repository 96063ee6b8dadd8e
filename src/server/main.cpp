// Process entry of the dedicated server: signals, start-up, the accept loop, teardown.
//
// Exit status: 0 after an orderly stop (a signal, an administrator's command, a countdown),
// 1 when start-up was refused or failed (the reason is in "startup-log.txt" and on standard error).
#include <csignal>

#include "server/system.h"

namespace
{
// Touches only two atomic flags: safe in a signal handler.
void signalHandler(int)
{
    System::AutoUpdate.store(false);
    System::m_Shutdown.store(1);
}
} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGCHLD, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction action = {};
    action.sa_handler = signalHandler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    // A closed terminal stops the server in order, with its final save, like SIGTERM.
    sigaction(SIGHUP, &action, nullptr);

    bool const started = System::Initialize(argc, const_cast<char const**>(argv));
    if (started)
        System::Run();
    System::Shutdown();
    return started ? 0 : 1;
}
