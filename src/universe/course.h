// Ship courses: a list of pieces (line, circular arc, parabola with rotation, cubic Bezier curve),
// each valid for an interval of universe time, that together give a ship's position, view and up
// direction at every moment of a flight. `Universe::GetCourse` (course_planning.cpp) builds them.
//
// Pieces and courses are immutable once built: every evaluation is a pure function and may run on
// any thread without a lock. A course keeps both end sectors loaded (shared references) and
// points at its end objects without owning them (the sectors own them).
#pragma once

#include <array>
#include <vector>

#include "common/crossplatform.h"
#include "common/math.h"
#include "universe/universeposition.h"

class Sector;
class SpaceObjectWithCourse;

// Where and how a ship is at a time; all zero and not valid outside the piece or course.
struct CourseState_t
{
    bool Valid = false;
    UniversePosition_t Position;
    VECTOR3<double, double, double> View;
    VECTOR3<double, double, double> Up;
};

class CourseElement
{
public:
    virtual ~CourseElement();
    // The state at universe time t; valid for start time <= t <= start time + duration.
    virtual CourseState_t Get(double t) const = 0;

    double m_StartTime = 0.0;
    double m_Duration = 0.0;
    VECTOR3<double, double, double> m_StartView;
    VECTOR3<double, double, double> m_StartUp;
    double m_StartSpeed = 0.0;
    UniversePosition_t m_StartPosition;
    // Run backwards in time: the piece's end at its start time.
    bool m_Reversed = false;

protected:
    // Time into the piece (counted from its far end when reversed); false outside the interval.
    bool GetElapsed(double t, double& s) const;
};

// Straight, with constant acceleration along the line.
class CourseLine_t : public CourseElement
{
public:
    CourseState_t Get(double t) const override;

    double m_Acceleration = 0.0;
    VECTOR3<double, double, double> m_LineDirection;
};

// An arc about a centre; the view turns with it. A piece of zero duration does not turn.
class CourseCircle_t : public CourseElement
{
public:
    CourseState_t Get(double t) const override;

    double m_Radius = 0.0;
    double m_TotalAngle = 0.0;
    VECTOR3<double, double, double> m_AxisA; // centre towards the start position
    VECTOR3<double, double, double> m_AxisB; // the start view direction
    VECTOR3<double, double, double> m_RotationAxis;
    UniversePosition_t m_CenterPosition;
};

// Constant acceleration in one direction on top of a start velocity, while the view turns and
// rolls evenly; a piece of zero duration neither turns nor rolls.
class CourseParabelWithRotation_t : public CourseElement
{
public:
    CourseState_t Get(double t) const override;

    double m_TotalTurnAngle = 0.0;
    double m_TotalRollAngle = 0.0;
    double m_Acceleration = 0.0;
    VECTOR3<double, double, double> m_TurnAxis;
    VECTOR3<double, double, double> m_VelocityDirection;
    VECTOR3<double, double, double> m_AccelerationDirection;
};

// A cubic Bezier curve; the view follows the curve's direction.
class CourseBezier_t : public CourseElement
{
public:
    CourseState_t Get(double t) const override;

    std::array<UniversePosition_t, 4> m_ControlPoints;
};

template <typename P, unsigned long N>
struct BezierCurve2
{
    std::array<P, N> m_Points;

    // The point at parameter t (0 to 1).
    template <unsigned long K>
    P Get1(double t) const;
};

// Weights 1, 3, 3, 1; each term scales the fixed-point coordinates of its control point.
template <>
template <>
UniversePosition_t BezierCurve2<UniversePosition_t, 4ul>::Get1<4ul>(double t) const;

// The orbit a course ends in: the end position (relative to the destination object when there is
// one) and the orientation angles handed to its `GetEndCourseInfo`.
struct CourseEndOrbit_t
{
    UniversePosition_t Position;
    VECTOR3<double, double, double> Angles;
};

struct Course_t
{
    Course_t(SharedPointer<Sector> const& startSector, SharedPointer<Sector> const& endSector,
             SpaceObjectWithCourse* startObject, SpaceObjectWithCourse* endObject, double startTime, double endTime,
             std::vector<SharedPointer<CourseElement>> const& elements, CourseEndOrbit_t const& endOrbit);
    ~Course_t();

    // The state of the first piece with start <= t < start + duration; not valid when none.
    CourseState_t Get(double t) const;

    double m_StartTime;
    double m_EndTime;
    SharedPointer<Sector> m_StartSector;
    SharedPointer<Sector> m_EndSector;
    SpaceObjectWithCourse* m_StartObject;
    SpaceObjectWithCourse* m_EndObject;
    CourseEndOrbit_t m_EndOrbit;
    std::vector<SharedPointer<CourseElement>> m_Elements;
    // Set by the first update of the ship at or after the start time (the ship has left its
    // start object); written under the ship's stripe.
    bool m_Departed = false;
};
