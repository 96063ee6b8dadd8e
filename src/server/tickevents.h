// Tick events of the server core: the shutdown countdown.
//
// `TickEventShutdown` runs once a second on the slow tick manager; each run announces the
// seconds left to every player where a mark is reached, and its completion sets the stop
// flags. It changes only atomic flags, so it needs no lock.
#pragma once

#include <cstdint>
#include <string>

#include "server/system.h"
#include "server/tick.h"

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
