// The transport road started in the calling process on a loopback port chosen by the system:
// network start-up, job workers, client threads and an accept loop. Used by the road tests,
// the load test and the network benchmark. One at a time per process.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "network/network.h"
#include "network/networkpackets.h"
#include "server/jobmanager.h"
#include "server/settings.h"
#include "server/system.h"
#include "terrain/terrainobjectgenerator.h"

class RoadServer
{
public:
    // False when no port could be opened.
    bool Start(uint32_t workersPerQueue = 1)
    {
        // As in the server's `main`: a peer that vanishes must not end the process.
        signal(SIGPIPE, SIG_IGN);
        System::ForceShutdown = false;
        if (!OpenPorts()) return false;
        JobManager::StartWorkers(workersPerQueue, SharedPointer<TerrainObjectGenerator>());
        NetworkClass::StartClientThreads();
        m_Stop = false;
        m_AcceptLoop = std::thread([this] {
            while (!m_Stop.load())
            {
                while (System::AcceptClients())
                {
                }
                Sleep(5);
            }
        });
        m_Running = true;
        return true;
    }

    void Stop()
    {
        if (!m_Running) return;
        m_Stop = true;
        m_AcceptLoop.join();
        System::ForceShutdown = true;
        NetworkClass::ShutdownStatic();
        JobManager::JoinWorkers();
        System::ForceShutdown = false;
        m_Running = false;
    }

    ~RoadServer() { Stop(); }

    uint16_t GamePort() const { return static_cast<uint16_t>(Settings::Port); }

private:
    // Finds a port whose TCP neighbour (the administrator port) is free too.
    static bool OpenPorts()
    {
        for (int attempt = 0; attempt < 20; ++attempt)
        {
            int probe = socket(AF_INET6, SOCK_STREAM, 0);
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            socklen_t length = sizeof(address);
            bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address));
            getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
            close(probe);
            uint16_t const port = ntohs(address.sin6_port);
            if (port == 0 || port == 65535) continue;
            Settings::Port = port;
            if (NetworkClass::Initialize(false, EOnlineMode_Offline, false)) return true;
            System::ForceShutdown = true;
            NetworkClass::ShutdownStatic();
            System::ForceShutdown = false;
        }
        return false;
    }

    std::thread m_AcceptLoop;
    std::atomic<bool> m_Stop{false};
    bool m_Running = false;
};
