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
    VECTOR3<double, double, double> displacement{}; // velocity times the step length
};

// Slowing before obstacles.
constexpr double SHIP_LOOK_AHEAD_FACTOR = 1.25;  // look ahead only when faster than this times N
constexpr double SAFETY_MARGIN_SHIP = 500.0;
constexpr double SAFETY_MARGIN_VEHICLE = 50.0;
constexpr double PLANET_APPROACH_ORBIT_HEIGHTS = 20.0;
constexpr double STATION_APPROACH_RADIUS = 1000.0;
// Orbit floors.
constexpr double SHIP_PLANET_FLOOR_ORBIT_HEIGHTS = 0.75;
constexpr double SHIP_STATION_FLOOR = 300.0;
constexpr double VEHICLE_NO_SHUTTLE_FLOOR_ORBIT_HEIGHTS = 0.625;
// Boarding cuts the carried velocity to this many times the near speed.
constexpr double BOARDING_SPEED_FACTOR = 1.25;
// Landing: below the radius plus this many orbit heights; the rough point's height.
constexpr double LANDING_ORBIT_HEIGHTS = 0.5;
constexpr double LANDING_ROUGH_HEIGHT = 2048.0;
// How long the look-ahead waits for another ship's stripe (ms); a busy ship is skipped.
constexpr unsigned int LOOK_AHEAD_LOCK_MS = 10;

// Shortens a displacement to the free length ahead (at least `minimum`) and sets the velocity to
// its direction at `speed`. Nothing changes when the free length is NaN or not shorter.
void LimitToFreeLength(VECTOR3<double, double, double>& displacement, VECTOR3<double, double, double>& velocity,
                       double freeLength, double minimum, double speed);
// A position relative to an orbited object kept at least `floor` from its centre; the centre
// itself becomes (floor, 0, 0).
UniversePositionHighPrecision_t ApplyOrbitFloor(UniversePositionHighPrecision_t const& position, double floor);
// The rough landing point on a planet's terrain of width `width` (blocks) from a position
// relative to the planet.
VECTOR3<double, double, double> RoughLandingPoint(VECTOR3<double, double, double> const& relative, double width);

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
