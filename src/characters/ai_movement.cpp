// The three movement strategies of NPC behaviour definitions.
#include "characters/ai.h"

#include "characters/character.h"
#include "content/species.h"
#include "terrain/terrain.h"

#include <cmath>
#include <numbers>

XOrShift_RNG_64 (*AI_Movement_Default::MakeGenerator)() = &GetGoodFastRandomNumberGenerator;

AI_Movement_Base::~AI_Movement_Base() = default;

namespace
{
using Vector_t = VECTOR3<double, double, double>;

Vector_t MovementBetween(SharedPointer<Terrain> const& terrain, Vector_t const& from, Vector_t const& to)
{
    return terrain ? terrain->GetVectorBetweenPositions(from, to) : to - from;
}

double MovementLengthSquared(Vector_t const& v)
{
    return v.x * v.x + v.y * v.y + v.z * v.z;
}

// (v.x, v.z) scaled to length 1; both stay 0 when that length is 0.
std::pair<double, double> MovementHorizontalUnit(Vector_t const& v)
{
    double const length = std::sqrt(v.x * v.x + v.z * v.z);
    if (length == 0.0)
        return {v.x, v.z};
    return {v.x / length, v.z / length};
}

// Following a target is the same for the default and the stand-still strategy.
void MovementFollow(double& speed, bool& moveToDestination, Vector_t& destination, uint32_t& durationMs,
                    SharedPointer<Terrain> const& terrain, Vector_t& step, double& arrivalDistance,
                    Vector_t const& position, SharedPointer<Character_t> const& target)
{
    Vector_t const v = MovementBetween(terrain, position, target->GetPosition());
    durationMs = AI_Movement_Base::RecheckDurationMs;
    moveToDestination = false;
    speed = AI_Movement_Base::BaseWalkingSpeed;
    step = {0.0, 0.0, 0.0};
    double const distanceSquared = MovementLengthSquared(v);
    if (distanceSquared <= AI_Movement_Base::FollowNoMoveDistanceSquared)
        return;
    bool const far = distanceSquared > AI_Movement_Base::FollowFarDistanceSquared;
    speed = far ? AI_Movement_Base::FollowFarSpeed : AI_Movement_Base::FollowNearSpeed;
    double const length = far ? AI_Movement_Base::FollowFarStep : AI_Movement_Base::FollowNearStep;
    auto const [ux, uz] = MovementHorizontalUnit(v);
    step = {ux * length, 0.0, uz * length};
    destination = target->GetPosition();
    moveToDestination = true;
    durationMs = AI_Movement_Base::LongDurationMs;
    arrivalDistance = AI_Movement_Base::FollowArrivalDistance;
}

// atan2 of the first of the two vectors with a non-zero x or z; `otherwise` when neither has.
VECTOR3<float, float, float> MovementFacing(Vector_t const& movement, Vector_t const& fallback,
                                            VECTOR3<float, float, float> const& otherwise)
{
    if (movement.x != 0.0 || movement.z != 0.0)
        return {0.0f, static_cast<float>(std::atan2(movement.x, movement.z)), 0.0f};
    if (fallback.x != 0.0 || fallback.z != 0.0)
        return {0.0f, static_cast<float>(std::atan2(fallback.x, fallback.z)), 0.0f};
    return otherwise;
}
} // namespace

// ---- default: follow, else stroll around home ----

void AI_Movement_Default::GetMovement(double& speed, double&, bool& moveToDestination, Vector_t& destination,
                                      uint32_t& durationMs, SharedPointer<Terrain> const& terrain, Vector_t& step,
                                      double& arrivalDistance, bool&, double wanderRadius, Vector_t const& position,
                                      Vector_t const& home, SharedPointer<Character_t> const& target,
                                      bool verticalMovement) const
{
    if (target)
    {
        MovementFollow(speed, moveToDestination, destination, durationMs, terrain, step, arrivalDistance, position,
                       target);
        return;
    }
    XOrShift_RNG_64 generator = MakeGenerator();
    moveToDestination = false;
    speed = BaseWalkingSpeed;
    uint64_t const k = UniformIntegerDraw(generator, 0, 140);
    durationMs = static_cast<uint32_t>((k + 60) * 50);
    Vector_t const toHome = MovementBetween(terrain, position, home);
    double const radiusSquared = wanderRadius * wanderRadius;
    if ((generator() >> 63) != 0 && MovementLengthSquared(toHome) < radiusSquared)
    {
        step = {0.0, 0.0, 0.0};
        return;
    }
    double theta = 0.0;
    if (verticalMovement)
        theta = UniformRealDraw(generator) * (std::numbers::pi / 2) - std::numbers::pi / 4;
    double const phi = UniformRealDraw(generator) * 2 * std::numbers::pi;
    step = {BaseStepLength * std::cos(theta) * std::cos(phi), BaseStepLength * std::sin(theta),
            BaseStepLength * std::cos(theta) * std::sin(phi)};
    Vector_t const end = position + static_cast<double>(durationMs / 50) * step;
    double const beyond = MovementLengthSquared(MovementBetween(terrain, end, home));
    if (beyond <= radiusSquared)
        return;
    double length = BaseStepLength;
    double const rushRadius = wanderRadius + RushHomeMargin;
    if (beyond > rushRadius * rushRadius)
    {
        speed = RushHomeSpeed;
        length = RushHomeStep;
    }
    durationMs = LongDurationMs;
    auto const [ux, uz] = MovementHorizontalUnit(toHome);
    step.x = ux * length;
    step.z = uz * length;
    destination = home;
    moveToDestination = true;
    arrivalDistance = wanderRadius;
}

VECTOR3<float, float, float> AI_Movement_Default::GetRotation(Vector_t const& movement, Vector_t const& fallback,
                                                              VECTOR3<float, float, float> const& current,
                                                              VECTOR3<float, float, float> const&,
                                                              SharedPointer<Character_t> const&) const
{
    return MovementFacing(movement, fallback, current);
}

// ---- stand still: follow, else back to the exact home point ----

void AI_Movement_StandStill::GetMovement(double& speed, double& speedOverride, bool& moveToDestination,
                                         Vector_t& destination, uint32_t& durationMs,
                                         SharedPointer<Terrain> const& terrain, Vector_t& step,
                                         double& arrivalDistance, bool& avoidOccupied, double wanderRadius,
                                         Vector_t const& position, Vector_t const& home,
                                         SharedPointer<Character_t> const& target, bool) const
{
    if (target)
    {
        MovementFollow(speed, moveToDestination, destination, durationMs, terrain, step, arrivalDistance, position,
                       target);
        return;
    }
    avoidOccupied = false;
    Vector_t const v = MovementBetween(terrain, position, home);
    double const distance = std::sqrt(MovementLengthSquared(v));
    if (distance < AtHomeDistance)
    {
        moveToDestination = false;
        speed = BaseWalkingSpeed;
        durationMs = RecheckDurationMs;
        step = {0.0, 0.0, 0.0};
        speedOverride = std::nan("");
        return;
    }
    speed = distance > wanderRadius + RushHomeMargin ? RushHomeSpeed : BaseWalkingSpeed;
    if (!std::isnan(speedOverride))
        speed = speedOverride;
    auto const [ux, uz] = MovementHorizontalUnit(v);
    if (distance > ShortApproachDistance)
    {
        double const length = speed / 20.0;
        step.x = ux * length;
        step.z = uz * length;
        destination = home;
        arrivalDistance = HomeArrivalDistance;
        durationMs = LongDurationMs;
        moveToDestination = true;
        return;
    }
    double const length = std::min(BaseStepLength, distance);
    step.x = ux * length;
    step.z = uz * length;
    durationMs = ShortApproachDurationMs;
    moveToDestination = false;
}

VECTOR3<float, float, float> AI_Movement_StandStill::GetRotation(Vector_t const& movement, Vector_t const& fallback,
                                                                 VECTOR3<float, float, float> const& current,
                                                                 VECTOR3<float, float, float> const& rest,
                                                                 SharedPointer<Character_t> const& target) const
{
    return MovementFacing(movement, fallback, target ? current : rest);
}

// ---- corpse ----

void AI_Movement_Corpse::GetMovement(double& speed, double&, bool& moveToDestination, Vector_t&,
                                     uint32_t& durationMs, SharedPointer<Terrain> const&, Vector_t& step, double&,
                                     bool&, double, Vector_t const&, Vector_t const&,
                                     SharedPointer<Character_t> const&, bool) const
{
    moveToDestination = false;
    speed = BaseWalkingSpeed;
    durationMs = LongDurationMs;
    step = {0.0, 0.0, 0.0};
}

VECTOR3<float, float, float> AI_Movement_Corpse::GetRotation(Vector_t const&, Vector_t const&,
                                                             VECTOR3<float, float, float> const&,
                                                             VECTOR3<float, float, float> const& rest,
                                                             SharedPointer<Character_t> const&) const
{
    return rest;
}
