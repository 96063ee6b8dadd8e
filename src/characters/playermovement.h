// One step-wise movement the server forces on a character (take-off, landing, stun, fear, a
// knock-back): either towards a target position or by a fixed vector per step, turning from a
// start to a target rotation. Plain data owned by the record that lists it; the owner's lock
// guards it.
#pragma once

#include <cstdint>
#include <string>

#include "common/math.h"

class Terrain;

class PlayerMovement
{
public:
    // Bits of `m_Flags`.
    static constexpr uint8_t FLAG_TO_TARGET = 0x01;
    static constexpr uint8_t FLAG_LAND = 0x02;
    static constexpr uint8_t FLAG_STOP = 0x08;

    // One step: false when the movement is finished (nothing written). Otherwise writes the
    // displacement of this step and the rotation after it; `towardsTarget` tells a target
    // movement, which is applied without physics. `lastFlag1` and `lastFlag3` carry bits 1 and 3
    // of the flags out on the last step only. With a terrain, a target is reached the short way
    // round a wrapping terrain.
    bool GetMovement(Terrain const* terrain, VECTOR3<double, double, double> const& position,
                     VECTOR3<double, double, double> const& rotation, VECTOR3<double, double, double>& movement,
                     VECTOR3<double, double, double>& newRotation, bool& towardsTarget, bool& lastFlag1,
                     bool& lastFlag3);

    uint64_t m_TotalSteps = 0;
    uint64_t m_RemainingSteps = 0;
    uint8_t m_Flags = 0;
    VECTOR3<double, double, double> m_Target{};
    VECTOR3<double, double, double> m_StartRotation{};
    VECTOR3<double, double, double> m_TargetRotation{};
    uint8_t m_CaptureStartRotation = 0;
    // "Stun", "Fear" or empty.
    std::string m_MovementName;
};
