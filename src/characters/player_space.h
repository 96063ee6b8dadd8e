// The step of a craft (a vehicle flying in space, or a ship a player steers) for one space position
// report of its player: the server's own advance of the craft within its speed limits, inertia and
// acceleration, and the decision between taking the reported position and correcting the client.
//
// Contract for callers: the functions are pure (no locks, no globals); positions are the 256-bit
// universe positions, the arithmetic runs in 113-bit binary floating point inside.
#pragma once

#include <cstdint>

#include "common/crossplatform.h"
#include "common/math.h"
#include "universe/universeposition.h"

class NetworkPacketPlayerUniversePositionReceive;
class NetworkPacketPlayerUniversePositionSend;
class NetworkPacketCharacterUniversePositionEx;
class Player_t;

namespace SpaceStep
{
// Report flags.
constexpr uint8_t FLAG_HALF_SPEED = 1;
constexpr uint8_t FLAG_BRAKE = 2;
constexpr uint8_t FLAG_CRUISE = 4;
// One report advances the craft by its velocity times this.
constexpr double STEP = 1.0 / 64;
constexpr double STEP_TOLERANCE = 1.001;
constexpr double CRUISE_CONE = 0.9961946980917455;   // cosine of 5 degrees
constexpr double VELOCITY_SNAP = 0.017453292519943295; // 1 degree
constexpr double SHIP_NEAR_SPEED = 50.0;
constexpr double ACCELERATION_WITHOUT_NEAR_SPEED = 15.0;
constexpr double ACCEPTED_SQUARED_DISTANCE = 1.0;
// A report's time counts when it is not later than the server's and less than this behind.
constexpr double REPORT_TIME_WINDOW = 0.5;
// Correction flags of the type-82 answer.
constexpr uint8_t CORRECTION_FLAGS_SHIP = 0x80;
constexpr uint8_t CORRECTION_FLAGS_VEHICLE = 0;
// Kinds of crafts in the type-81 broadcast.
constexpr uint16_t BROADCAST_KIND_VEHICLE = 4;
constexpr uint16_t BROADCAST_KIND_SHIP = 6;

struct Limits_t
{
    double nearSpeed = 0;  // N
    double spaceSpeed = 0; // S
    bool cruiseAllowed = true;
    bool vehicle = true;
    bool dead = false;
};

struct Result_t
{
    VECTOR3<double, double, double> step{};         // the requested step after its limits
    VECTOR3<double, double, double> velocity{};     // the craft's new velocity
    UniversePositionHighPrecision_t position;       // the server's new position
};

// Whether a report may be evaluated at all: its rotation and time must be finite numbers.
bool IsReportUsable(NetworkPacketPlayerUniversePositionReceive const& report);
// The time of the step: the report's when it lies in the window before now, else now.
double GetStepTime(double reportTime, double now);
// One step from `position` with `velocity` toward `target`.
Result_t Advance(UniversePositionHighPrecision_t const& position, UniversePositionHighPrecision_t const& target,
                 VECTOR3<double, double, double> const& rotation, uint8_t flags,
                 VECTOR3<double, double, double> const& velocity, Limits_t const& limits);
// True when the reported position lies within the accepted distance of the server's.
bool AcceptsReport(UniversePositionHighPrecision_t const& server, UniversePositionHighPrecision_t const& reported);

// The type-82 correction to the client (flags 0x80 for a ship, 0 for a vehicle).
SharedPointer<NetworkPacketPlayerUniversePositionSend> MakeCorrection(
    SharedPointer<Player_t> const& player, TerrainAddress_t const& address,
    UniversePositionHighPrecision_t const& position, VECTOR3<float, float, float> const& rotation, uint32_t sequence,
    bool ship, VECTOR3<double, double, double> const& velocity);
// The type-81 position of the craft for the players near it.
SharedPointer<NetworkPacketCharacterUniversePositionEx> MakeBroadcast(
    SharedPointer<Player_t> const& player, TerrainAddress_t const& address,
    UniversePositionHighPrecision_t const& position, uint64_t craftId, VECTOR3<float, float, float> const& rotation,
    VECTOR3<double, double, double> const& step, VECTOR3<float, float, float> const& velocity, uint16_t kind,
    uint32_t version);
} // namespace SpaceStep
