#include "server/tickevents.h"

#include <algorithm>

#include "characters/chat.h"
#include "characters/player.h"

namespace
{
constexpr unsigned int kMaxCountdownSeconds = 2147483646u;
}

TickEventShutdown::TickEventShutdown(unsigned int seconds, System::EShutdown kind)
    : TickEvent(true, 1000, static_cast<int32_t>(std::min(seconds, kMaxCountdownSeconds) + 1)), m_Kind(kind)
{
}

std::string TickEventShutdown::GetAnnouncement(int32_t s, System::EShutdown kind)
{
    bool const stop = kind == System::Stop;
    if (s == 1)
        return stop ? "SERVER_SHUTDOWN_S" : "SERVER_RESTART_S";
    if (s == 60)
        return stop ? "SERVER_SHUTDOWN_M" : "SERVER_RESTART_M";
    if (s == 2 || s == 3 || s == 4 || s == 5 || s == 10 || s == 15 || s == 30)
        return std::string(stop ? "SERVER_SHUTDOWN_SP|t=" : "SERVER_RESTART_SP|t=") + std::to_string(s);
    if (s > 60 && ((s % 300 == 0 && s <= 3600) || (s % 60 == 0 && s <= 300)))
        return std::string(stop ? "SERVER_SHUTDOWN_MP|t=" : "SERVER_RESTART_MP|t=") + std::to_string(s / 60);
    return {};
}

void TickEventShutdown::DoTickAction()
{
    // The manager has already counted this run off, so the remaining runs are the seconds left.
    std::string const text = GetAnnouncement(m_RemainingRuns, m_Kind);
    if (!text.empty())
        Chat::BroadcastMessage(static_cast<Chat::EMessageType>(3), 0, text);
}

void TickEventShutdown::OnCompleted()
{
    switch (m_Kind)
    {
    case System::RestartForUpdate:
        // Auto-update stays on, so the teardown takes the update path.
        System::m_Shutdown = 2;
        break;
    case System::Stop:
        System::AutoUpdate = false;
        System::m_Shutdown = 1;
        break;
    case System::Restart:
    default:
        System::AutoUpdate = false;
        System::m_Shutdown = 2;
        break;
    }
}

TickEventSavePlayer::TickEventSavePlayer(SharedPointer<Player_t> const& player)
    : TickEvent(false, IntervalMs, -1), m_Player(player)
{
}

TickEventSavePlayer::~TickEventSavePlayer() = default;

void TickEventSavePlayer::DoTickAction()
{
    ++m_RunsSinceSave;
    if (!m_Player->IsBeingRemoved() && m_RunsSinceSave != RunsPerSave)
        return;
    if (!Player_t::Save(m_Player))
        RequestDeletion();
    m_RunsSinceSave = 0;
}
