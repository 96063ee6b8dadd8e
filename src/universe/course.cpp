#include "universe/course.h"

#include <algorithm>
#include <cmath>

#include "universe/sector.h"
#include "common/angles.h"

namespace
{
using Vector3d_t = VECTOR3<double, double, double>;

UniversePosition_t Scale(UniversePosition_t const& p, double f)
{
    return UniversePosition_t(VECTOR3<int128_t, int128_t, int128_t>(p.x * f, p.y * f, p.z * f));
}

double ClampParameter(double u)
{
    // NaN ends at 0 too.
    return u > 0.0 ? std::min(u, 1.0) : 0.0;
}

} // namespace

template <>
template <>
UniversePosition_t BezierCurve2<UniversePosition_t, 4ul>::Get1<4ul>(double t) const
{
    double const s = 1.0 - t;
    UniversePosition_t const p3 = Scale(m_Points[3], t * t * t);
    UniversePosition_t const p2 = Scale(m_Points[2], (s * 3.0) * t * t);
    UniversePosition_t const p1 = Scale(m_Points[1], (s * (s * 3.0)) * t);
    UniversePosition_t const p0 = Scale(m_Points[0], s * s * s);
    return ((p0 + p1) + p2) + p3;
}

CourseElement::~CourseElement() = default;

bool CourseElement::GetElapsed(double t, double& s) const
{
    if (!(t >= m_StartTime && t <= m_StartTime + m_Duration))
        return false;
    s = t - m_StartTime;
    if (m_Reversed)
        s = m_Duration - s;
    return true;
}

CourseState_t CourseLine_t::Get(double t) const
{
    CourseState_t r;
    double s = 0.0;
    if (!GetElapsed(t, s))
        return r;
    r.Valid = true;
    double const d = 0.5 * m_Acceleration * s * s + m_StartSpeed * s;
    r.Position = m_StartPosition + UniversePosition_t(m_LineDirection * d);
    r.View = m_Reversed ? -m_StartView : m_StartView;
    r.Up = m_StartUp;
    return r;
}

CourseState_t CourseCircle_t::Get(double t) const
{
    CourseState_t r;
    double s = 0.0;
    if (!GetElapsed(t, s))
        return r;
    r.Valid = true;
    double const theta = m_Duration == 0.0 ? 0.0 : s * m_TotalAngle / m_Duration;
    double const c = std::cos(theta);
    double const sn = std::sin(theta);
    Vector3d_t const offset(m_Radius * (c * m_AxisA.x + sn * m_AxisB.x), m_Radius * (c * m_AxisA.y + sn * m_AxisB.y),
                            m_Radius * (c * m_AxisA.z + sn * m_AxisB.z));
    r.Position = m_CenterPosition + UniversePosition_t(offset);
    MATRIX3X3<double> const rotation = RotationNormalAngle(m_RotationAxis, theta);
    r.View = rotation * m_StartView;
    if (m_Reversed)
        r.View = -r.View;
    r.Up = rotation * m_StartUp;
    return r;
}

CourseState_t CourseParabelWithRotation_t::Get(double t) const
{
    CourseState_t r;
    double s = 0.0;
    if (!GetElapsed(t, s))
        return r;
    r.Valid = true;
    r.Position = (m_StartPosition + UniversePosition_t(m_VelocityDirection * (m_StartSpeed * s))) +
                 UniversePosition_t(m_AccelerationDirection * (0.5 * m_Acceleration * s * s));
    double const turn = m_Duration == 0.0 ? 0.0 : s * m_TotalTurnAngle / m_Duration;
    MATRIX3X3<double> const r1 = RotationNormalAngle(m_TurnAxis, turn);
    r.View = r1 * m_StartView;
    if (m_Reversed)
        r.View = -r.View;
    double const roll = m_Duration == 0.0 ? 0.0 : s * m_TotalRollAngle / m_Duration;
    MATRIX3X3<double> const r2 = RotationNormalAngle(m_StartView, roll);
    r.Up = (r1 * (r2 * m_StartUp)).Normalize();
    return r;
}

CourseState_t CourseBezier_t::Get(double t) const
{
    CourseState_t r;
    double s = 0.0;
    if (!GetElapsed(t, s))
        return r;
    r.Valid = true;
    BezierCurve2<UniversePosition_t, 4ul> const curve{m_ControlPoints};
    r.Position = curve.Get1<4ul>(ClampParameter(s / m_Duration));
    if (s == 0.0)
    {
        r.View = m_StartView;
        r.Up = m_StartUp;
        return r;
    }
    if (s > m_Duration * 0.5)
    {
        UniversePosition_t const before = curve.Get1<4ul>(ClampParameter(s / m_Duration - 0.002));
        r.View = Vector3d_t(r.Position - before).Normalize();
    }
    else
    {
        UniversePosition_t const after = curve.Get1<4ul>(ClampParameter(s / m_Duration + 0.002));
        r.View = Vector3d_t(after - r.Position).Normalize();
    }
    Vector3d_t const c = m_StartView.CrossProduct(r.View);
    if (c.DotProduct(c) == 0.0)
        r.Up = m_StartUp;
    else
        r.Up = RotationNormalAngle(c.Normalize(), SafeAcos(m_StartView.DotProduct(r.View))) * m_StartUp;
    return r;
}

Course_t::Course_t(SharedPointer<Sector> const& startSector, SharedPointer<Sector> const& endSector,
                   SpaceObjectWithCourse* startObject, SpaceObjectWithCourse* endObject, double startTime,
                   double endTime, std::vector<SharedPointer<CourseElement>> const& elements,
                   CourseEndOrbit_t const& endOrbit)
    : m_StartTime(startTime), m_EndTime(endTime), m_StartSector(startSector), m_EndSector(endSector),
      m_StartObject(startObject), m_EndObject(endObject), m_EndOrbit(endOrbit), m_Elements(elements)
{
}

Course_t::~Course_t() = default;

CourseState_t Course_t::Get(double t) const
{
    for (SharedPointer<CourseElement> const& element : m_Elements)
        if (element->m_StartTime <= t && t < element->m_StartTime + element->m_Duration)
            return element->Get(t);
    return CourseState_t();
}
