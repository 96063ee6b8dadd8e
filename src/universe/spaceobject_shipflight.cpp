// The part of a ship that a player's steering moves: its place at a time, its speeds, the
// changes between orbit and free flight, and the hull test of the look-ahead.
#include <algorithm>
#include <cmath>
#include <limits>

#include "universe/course.h"
#include "universe/spaceobject.h"
#include "universe/universe.h"

SpaceObject::Address_t SpaceShip::GetPlaceAt(double t) const
{
    Course_t const* const course = m_Course.get();
    if (course && course->m_StartTime <= t && t <= course->m_EndTime)
        return INVALID_ID;
    if (course && t < course->m_StartTime)
        return m_CourseStartAddress;
    return m_OrbitAddress;
}

double SpaceShip::GetSpaceFlyingSpeed(SpaceObject const* object)
{
    if (object == nullptr)
        return double(1.2e11f);
    if (object->GetType() == TYPE_PLANET)
        return 0.5 * static_cast<Planet const*>(object)->GetRadius();
    return 50.0;
}

void SpaceShip::SetInOrbit(SharedPointer<SpaceShip> const& ship, double, UniversePositionHighPrecision_t const& position,
                           Vector3d_t const& rotation, Address_t const& address)
{
    ship->m_Course.reset();
    ship->m_CourseStartAddress = INVALID_ID;
    ship->m_OrbitAddress = address;
    ship->m_Position = position;
    ship->m_Rotation = rotation;
}

void SpaceShip::SetMoveFree(double, UniversePositionHighPrecision_t const& position, Vector3d_t const& rotation)
{
    m_Course.reset();
    m_CourseStartAddress = INVALID_ID;
    m_OrbitAddress = INVALID_ID;
    m_Position = position;
    m_Rotation = rotation;
}

double SpaceShipType::CheckForIntersection(Vector3d_t const& start, Vector3d_t const& end) const
{
    double constexpr none = std::numeric_limits<double>::infinity();
    if (BoundingBoxMax.x < BoundingBoxMin.x)
        return none;
    // Slab test of the segment against the hull box (blocks are half a unit).
    double const low[3] = {BoundingBoxMin.x * 0.5, BoundingBoxMin.y * 0.5, BoundingBoxMin.z * 0.5};
    double const high[3] = {(BoundingBoxMax.x + 1) * 0.5, (BoundingBoxMax.y + 1) * 0.5, (BoundingBoxMax.z + 1) * 0.5};
    double const from[3] = {start.x, start.y, start.z};
    double const delta[3] = {end.x - start.x, end.y - start.y, end.z - start.z};
    double enter = 0.0, leave = 1.0;
    for (int axis = 0; axis < 3; ++axis)
    {
        if (!std::isfinite(from[axis]) || !std::isfinite(delta[axis]))
            return none;
        if (delta[axis] == 0.0)
        {
            if (from[axis] < low[axis] || from[axis] > high[axis])
                return none;
            continue;
        }
        double a = (low[axis] - from[axis]) / delta[axis];
        double b = (high[axis] - from[axis]) / delta[axis];
        if (a > b)
            std::swap(a, b);
        enter = std::max(enter, a);
        leave = std::min(leave, b);
        if (enter > leave)
            return none;
    }
    double const length = std::sqrt(delta[0] * delta[0] + delta[1] * delta[1] + delta[2] * delta[2]);
    return enter * length;
}
