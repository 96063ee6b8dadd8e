// Course planning: departure parabola, then either circle + two lines + circle (long flights) or
// one Bezier curve (short flights), then the arrival parabola. The arrival near a turning planet
// depends on the flight time and the flight time on the arrival, so the plan is repeated until its
// timings settle.
#include <algorithm>
#include <cmath>

#include "universe/course.h"
#include "universe/sector.h"
#include "universe/spaceobject.h"
#include "universe/universe.h"
#include "common/angles.h"

namespace
{
constexpr double PI = 3.141592653589793;

constexpr double LONG_COURSE_DISTANCE = 1e14;
constexpr double DEPARTURE_DURATION = 10.0;
constexpr double OPEN_SPACE_DEPARTURE_ACCELERATION = 2097152.0;
constexpr double ARRIVAL_DURATION = 10.0;
constexpr double OPEN_SPACE_ARRIVAL_DECELERATION = 10.0;
constexpr double FACING_THRESHOLD = 0.01;
constexpr double TURN_RATE = PI / 16.0;
constexpr double CIRCLE_RADIUS_FACTOR = 32.0 / TWO_PI;
constexpr double TRANSITION_DURATION = 8.0;
constexpr double MIN_CRUISE_DURATION = 4.0;
constexpr double MIN_BEZIER_DURATION = 7.0;
constexpr double CONVERGENCE_TOLERANCE = 0.001;
constexpr unsigned MAX_PASSES = 10000;

using Vector3d_t = VECTOR3<double, double, double>;

// Distance and speed under constant acceleration a from speed u after time t.
double GetS(double a, double u, double s0, double t)
{
    return a * 0.5 * t * t + t * u + s0;
}
double GetV(double a, double u, double t)
{
    return a * t + u;
}

bool IsZero(Vector3d_t const& v)
{
    return v.x == 0.0 && v.y == 0.0 && v.z == 0.0;
}


// Axis and angle of the turn from p to q (unit vectors).
void SetTurn(CourseParabelWithRotation_t& element, Vector3d_t const& p, Vector3d_t const& q)
{
    Vector3d_t const n = p.CrossProduct(q);
    if (n.DotProduct(n) != 0.0)
    {
        element.m_TurnAxis = n.Normalize();
        element.m_TotalTurnAngle = SafeAcos(p.DotProduct(q));
    }
    else
    {
        element.m_TurnAxis = GetNormalToVector(p);
        element.m_TotalTurnAngle = p.DotProduct(q) > 0.0 ? 0.0 : PI;
    }
}

CourseState_t GetAtEnd(CourseElement const& element)
{
    return element.Get(element.m_StartTime + element.m_Duration);
}

// The timings whose settling ends the iteration.
struct Timings_t
{
    double Total = 0.0;
    double Departure = 0.0;
    double Arrival = 0.0;
    double Cruise = 0.0;
    double FirstCircle = 0.0;
    double SecondCircle = 0.0;
    double Bezier = 0.0;

    bool IsCloseTo(Timings_t const& o) const
    {
        auto close = [](double a, double b) { return std::fabs(a - b) <= CONVERGENCE_TOLERANCE; };
        return close(Total, o.Total) && close(Departure, o.Departure) && close(Arrival, o.Arrival) &&
               close(Cruise, o.Cruise) && close(FirstCircle, o.FirstCircle) && close(SecondCircle, o.SecondCircle) &&
               close(Bezier, o.Bezier);
    }
};
} // namespace

void Universe::ComputeCourseCircle(CourseCircle_t& circle, Vector3d_t const& target)
{
    Vector3d_t const d = circle.m_StartView;
    circle.m_AxisB = d;
    Vector3d_t const n = d.CrossProduct(target);
    if (n.DotProduct(n) != 0.0)
    {
        circle.m_RotationAxis = n.Normalize();
        circle.m_TotalAngle = SafeAcos(d.DotProduct(target));
    }
    else
    {
        circle.m_RotationAxis = GetNormalToVector(d);
        circle.m_TotalAngle = d.DotProduct(target) > 0.0 ? 0.0 : PI;
    }
    circle.m_AxisA = d.CrossProduct(circle.m_RotationAxis).Normalize();
    circle.m_CenterPosition = circle.m_StartPosition - UniversePosition_t(circle.m_AxisA * circle.m_Radius);
}

std::unique_ptr<Course_t> Universe::GetCourse(double t0, SharedPointer<Sector> const& startSector,
                                              SpaceObjectWithCourse* startObject,
                                              SharedPointer<Sector> const& endSector,
                                              SpaceObjectWithCourse* endObject, SpaceShip const* ship,
                                              UniversePosition_t const* endPosition, Vector3d_t const* endAngles,
                                              std::vector<VECTOR3<long, long, long>> const& orbitCandidates)
{
    if (ship == nullptr)
        return nullptr;

    // End of the course.
    UniversePosition_t endPoint;
    Vector3d_t angles;
    if (endPosition != nullptr && endAngles != nullptr)
    {
        endPoint = *endPosition;
        angles = *endAngles;
    }
    else
    {
        // A parking place can only be drawn around an object.
        if (endObject == nullptr)
            return nullptr;
        SpaceShip::GetRandomOrbitPosition(endObject->GetID().x, endObject->GetID().z, endPoint, angles, nullptr,
                                          orbitCandidates);
    }

    // Ship state and the direction of departure.
    UniversePosition_t p0;
    Vector3d_t view0, up0;
    ship->GetPositionAndViewVector(t0, p0, view0, up0);
    UniversePosition_t const p1 = ship->GetPosition(t0 + 1.0);
    UniversePosition_t const start = startObject != nullptr ? startObject->GetPosition(t0) : p0;
    UniversePosition_t const toEnd = (endObject != nullptr ? endObject->GetPosition(t0) : endPoint) - start;
    double const distance = toEnd.Length();

    bool const resting = p1 == p0;
    Vector3d_t velocity = resting ? view0 : Vector3d_t(p1 - p0);
    if (startObject != nullptr && resting)
    {
        Vector3d_t const toward = Vector3d_t(start - p0).NormalizeSafe();
        if (!IsZero(toward) && view0.DotProduct(toward) > FACING_THRESHOLD)
        {
            // Facing the object it leaves: depart across the line to it, toward the destination.
            Vector3d_t const direction = Vector3d_t(toEnd).NormalizeSafe();
            if (IsZero(direction))
                velocity = view0;
            else
            {
                velocity = toward.CrossProduct(direction).NormalizeSafe().CrossProduct(toward).NormalizeSafe();
                if (IsZero(velocity))
                    velocity = view0;
            }
        }
    }

    // Departure parabola.
    CourseParabelWithRotation_t departure;
    departure.m_StartTime = t0;
    departure.m_StartPosition = p0;
    departure.m_StartView = view0;
    departure.m_StartUp = up0;
    double const speed = velocity.Length();
    departure.m_StartSpeed = speed;
    departure.m_VelocityDirection = departure.m_AccelerationDirection = velocity * (1.0 / speed);
    if (startObject != nullptr)
    {
        departure.m_Duration = DEPARTURE_DURATION;
        departure.m_Acceleration = startObject->GetCourseAcceleration();
    }
    else
    {
        departure.m_Duration = 0.0;
        departure.m_Acceleration = OPEN_SPACE_DEPARTURE_ACCELERATION;
    }
    UniversePosition_t const departureEnd =
        p0 +
        UniversePosition_t(departure.m_AccelerationDirection *
                           GetS(departure.m_Acceleration, 0.0, 0.0, departure.m_Duration)) +
        UniversePosition_t(departure.m_VelocityDirection * GetS(0.0, speed, 0.0, departure.m_Duration));
    Vector3d_t const departureEndVelocity = departure.m_VelocityDirection * speed +
                                            departure.m_AccelerationDirection *
                                                (departure.m_Acceleration * departure.m_Duration);
    double const departureEndSpeed = GetV(departure.m_Acceleration, speed, departure.m_Duration);
    Vector3d_t const departureEndDirection = departureEndVelocity.Normalize();
    Vector3d_t const departureEndUp = GetAtEnd(departure).Up;
    double const departureEndTime = departure.m_StartTime + departure.m_Duration;

    bool const longCourse = distance >= LONG_COURSE_DISTANCE;
    CourseCircle_t firstCircle, secondCircle;
    CourseLine_t transition, cruise;
    CourseBezier_t bezier;
    CourseParabelWithRotation_t arrival;
    if (longCourse)
    {
        firstCircle.m_StartPosition = departureEnd;
        firstCircle.m_StartView = departureEndDirection;
        firstCircle.m_StartSpeed = departureEndSpeed;
        firstCircle.m_Radius = departureEndSpeed * CIRCLE_RADIUS_FACTOR;
        firstCircle.m_StartTime = departureEndTime;
        firstCircle.m_StartUp = departureEndUp;
    }
    else
    {
        bezier.m_StartTime = departureEndTime;
        bezier.m_ControlPoints[0] = departureEnd;
        bezier.m_StartPosition = departureEnd;
        bezier.m_StartView = departureEndDirection;
        bezier.m_StartSpeed = departureEndSpeed;
        bezier.m_StartUp = departureEndUp;
    }

    double previousTotal = 0.0;
    Timings_t previous;
    Vector3d_t cruiseDirection;
    for (unsigned pass = 0;; ++pass)
    {
        // Arrival frame at the expected arrival time.
        Vector3d_t viewEnd, upEnd;
        UniversePosition_t arrivalEnd;
        if (endObject != nullptr)
        {
            EndCourseInfo_t const info = endObject->GetEndCourseInfo(t0 + previousTotal, Vector3d_t(endPoint), angles);
            viewEnd = info.View;
            upEnd = info.Up;
            arrivalEnd = info.Position;
        }
        else
        {
            MATRIX3X3<double> const r = MatrixRollPitchYaw(angles);
            viewEnd = r * Vector3d_t(0.0, 0.0, 1.0);
            upEnd = r * Vector3d_t(0.0, 1.0, 0.0);
            arrivalEnd = endPoint;
        }
        Vector3d_t const viewNormal = viewEnd.NormalizeSafe();

        // Arrival parabola: enter at speed |w|, decelerate along the end view.
        double const deceleration =
            endObject != nullptr ? endObject->GetCourseAcceleration() : OPEN_SPACE_ARRIVAL_DECELERATION;
        arrival.m_Acceleration = -deceleration;
        arrival.m_Duration = ARRIVAL_DURATION;
        Vector3d_t const w = viewEnd + viewNormal * GetV(deceleration, 0.0, ARRIVAL_DURATION);
        arrival.m_StartSpeed = w.Length();
        arrival.m_StartView = arrival.m_VelocityDirection = w * (1.0 / arrival.m_StartSpeed);
        arrival.m_AccelerationDirection = viewNormal;
        arrival.m_StartPosition =
            arrivalEnd - UniversePosition_t(viewEnd * ARRIVAL_DURATION +
                                            viewNormal * GetS(deceleration, 0.0, 0.0, ARRIVAL_DURATION));
        arrival.m_Reversed = false;

        if (longCourse)
        {
            if (pass == 0)
                cruiseDirection = Vector3d_t(arrival.m_StartPosition - firstCircle.m_StartPosition).Normalize();
            ComputeCourseCircle(firstCircle, cruiseDirection);
            firstCircle.m_Duration = firstCircle.m_TotalAngle / TURN_RATE;
            firstCircle.m_Reversed = false;

            CourseState_t const firstEnd = GetAtEnd(firstCircle);
            transition.m_StartTime = firstCircle.m_StartTime + firstCircle.m_Duration;
            transition.m_Duration = TRANSITION_DURATION;
            transition.m_Acceleration = 0.0;
            transition.m_StartSpeed = firstCircle.m_StartSpeed;
            transition.m_StartPosition = firstEnd.Position;
            transition.m_StartUp = firstEnd.Up;
            transition.m_Reversed = false;

            // The second circle is built backward from the arrival.
            secondCircle.m_StartPosition = arrival.m_StartPosition;
            secondCircle.m_StartView = -arrival.m_StartView;
            secondCircle.m_StartSpeed = arrival.m_StartSpeed;
            secondCircle.m_Radius = arrival.m_StartSpeed * CIRCLE_RADIUS_FACTOR;
            secondCircle.m_StartTime = 0.0;
            secondCircle.m_Reversed = true;
            ComputeCourseCircle(secondCircle, -cruiseDirection);
            secondCircle.m_Duration = secondCircle.m_TotalAngle / TURN_RATE;
            UniversePosition_t const entry = secondCircle.Get(0.0).Position;

            UniversePosition_t const gap = entry - transition.m_StartPosition;
            cruiseDirection = Vector3d_t(gap).Normalize();
            double const length = gap.Length();
            transition.m_StartView = transition.m_LineDirection = cruiseDirection;
            cruise.m_StartView = cruise.m_LineDirection = cruiseDirection;
            cruise.m_StartTime = transition.m_StartTime + TRANSITION_DURATION;
            cruise.m_StartPosition = transition.m_StartPosition +
                                     UniversePosition_t(cruiseDirection * (TRANSITION_DURATION * transition.m_StartSpeed));
            cruise.m_StartUp = firstEnd.Up;
            cruise.m_Acceleration = 0.0;
            cruise.m_Reversed = false;
            double const remaining = length - TRANSITION_DURATION * transition.m_StartSpeed;
            cruise.m_StartSpeed = ship->GetMaxVelocity();
            cruise.m_Duration = remaining / cruise.m_StartSpeed;
            if (cruise.m_Duration < MIN_CRUISE_DURATION)
            {
                cruise.m_Duration = MIN_CRUISE_DURATION;
                cruise.m_StartSpeed = remaining * 0.25;
            }

            secondCircle.m_StartTime = cruise.m_StartTime + cruise.m_Duration;
            arrival.m_StartTime = secondCircle.m_StartTime + secondCircle.m_Duration;
            Vector3d_t const up =
                RotationNormalAngle(secondCircle.m_RotationAxis, -secondCircle.m_TotalAngle) * cruise.m_StartUp;
            arrival.m_StartUp = secondCircle.m_StartUp = up;
        }
        else
        {
            UniversePosition_t const& first = bezier.m_ControlPoints[0];
            UniversePosition_t const last = arrival.m_StartPosition;
            double const length = (last - first).Length();
            double const handle = 0.5 * length;
            bezier.m_ControlPoints[1] = first + UniversePosition_t(bezier.m_StartView * handle);
            bezier.m_ControlPoints[2] = last - UniversePosition_t(arrival.m_StartView * handle);
            bezier.m_ControlPoints[3] = last;
            bezier.m_Duration = std::max(length / SpaceShip::GetImpulsVelocity(), MIN_BEZIER_DURATION);
            bezier.m_Reversed = false;
            arrival.m_StartTime = bezier.m_StartTime + bezier.m_Duration;
            arrival.m_StartUp = bezier.Get(arrival.m_StartTime).Up;
        }

        SetTurn(departure, view0, longCourse ? firstCircle.m_StartView : bezier.m_StartView);
        SetTurn(arrival, arrival.m_StartView, viewNormal);

        // Roll during the arrival so that the ship ends with the end frame's up.
        MATRIX3X3<double> const turn = RotationNormalAngle(arrival.m_TurnAxis, arrival.m_TotalTurnAngle);
        Vector3d_t const turnedUp = turn * arrival.m_StartUp;
        double roll = SafeAcos(upEnd.DotProduct(turnedUp));
        if (!((turn * arrival.m_StartView).DotProduct(turnedUp.CrossProduct(upEnd)) > 0.0))
            roll = -roll;
        arrival.m_TotalRollAngle = roll;

        Timings_t current;
        current.Total = arrival.m_StartTime + ARRIVAL_DURATION - t0;
        current.Departure = departure.m_Duration;
        current.Arrival = arrival.m_Duration;
        current.Cruise = cruise.m_Duration;
        current.FirstCircle = firstCircle.m_Duration;
        current.SecondCircle = secondCircle.m_Duration;
        current.Bezier = bezier.m_Duration;
        if (pass + 1 >= MAX_PASSES || current.IsCloseTo(previous))
            break;
        previous = current;
        previousTotal = current.Total;
    }

    std::vector<SharedPointer<CourseElement>> elements;
    elements.push_back(MakeShared<CourseElement>(new CourseParabelWithRotation_t(departure)));
    if (longCourse)
    {
        elements.push_back(MakeShared<CourseElement>(new CourseCircle_t(firstCircle)));
        elements.push_back(MakeShared<CourseElement>(new CourseLine_t(transition)));
        elements.push_back(MakeShared<CourseElement>(new CourseLine_t(cruise)));
        elements.push_back(MakeShared<CourseElement>(new CourseCircle_t(secondCircle)));
    }
    else
        elements.push_back(MakeShared<CourseElement>(new CourseBezier_t(bezier)));
    elements.push_back(MakeShared<CourseElement>(new CourseParabelWithRotation_t(arrival)));

    return std::make_unique<Course_t>(startSector, endSector, startObject, endObject, t0,
                                      arrival.m_StartTime + ARRIVAL_DURATION, elements,
                                      CourseEndOrbit_t{endPoint, angles});
}
