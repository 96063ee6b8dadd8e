// Tick events of the server core: the shutdown countdown and the players' save rhythm.
//
// `TickEventSavePlayer` runs every 5000 ms on the slow tick manager, keeps its player alive,
// saves it every `RunsPerSave` runs and at once when it departs; a save that reports the player
// gone ends the event. Each run takes only the locks `Player_t::Save` takes.
//
// `TickEventShutdown` runs once a second on the slow tick manager; each run announces the
// seconds left to every player where a mark is reached, and its completion sets the stop
// flags. It changes only atomic flags, so it needs no lock.
#pragma once

#include <cstdint>
#include <string>

#include "common/crossplatform.h"
#include "server/system.h"
#include "server/tick.h"

class Player_t;

class TickEventShutdown : public TickEvent
{
public:
    // `seconds` + 1 runs (at most 2,147,483,647), one second apart, the first at once.
    TickEventShutdown(unsigned int seconds, System::EShutdown kind);

    void OnCompleted() override;
    void DoTickAction() override;
    uint32_t GetType() const override { return 13; }

    // The announcement for `secondsLeft` seconds left, or empty when none is due.
    static std::string GetAnnouncement(int32_t secondsLeft, System::EShutdown kind);

private:
    System::EShutdown m_Kind;
};

class TickEventSavePlayer : public TickEvent
{
public:
    static constexpr uint32_t IntervalMs = 5000;
    static constexpr uint16_t RunsPerSave = 24;

    explicit TickEventSavePlayer(SharedPointer<Player_t> const& player);
    ~TickEventSavePlayer() override;

    void OnCompleted() override {}
    void DoTickAction() override;
    uint32_t GetType() const override { return 11; }

    SharedPointer<Player_t> const m_Player;
    uint16_t m_RunsSinceSave = 0;
};
