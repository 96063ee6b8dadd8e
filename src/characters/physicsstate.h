// The movement state a body keeps between physics steps. Kept apart from physics.h so that the
// player record can hold it without pulling in the collision and terrain headers.
#pragma once

#include <map>

struct PhysicsState_t
{
    bool onGround = false;
    bool inLiquid = false;
    bool startedInsideBlock = false;
    bool inDeathZone = false;
    bool headInBreathableAir = true;
    bool probeInLiquid = false;
    // liquid type -> 1 when the top eighth of the body is in it, 0 when only the body touches it
    std::map<unsigned char, unsigned char> liquids;
};
