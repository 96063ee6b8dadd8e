// Course pieces evaluated at their ends and in between, a course choosing its piece, and the
// circle that turns a view toward a target.
#include <gtest/gtest.h>

#include "vector_expect.h"

#include <cmath>

#include "universe/course.h"
#include "universe/sector.h"
#include "universe/universe.h"

namespace
{
using UniverseTest::ExpectNear;
using UniverseTest::PI;
using V = VECTOR3<double, double, double>;

V At(UniversePosition_t const& p)
{
    return V(p);
}

UniversePosition_t Pos(double x, double y, double z)
{
    return UniversePosition_t(V(x, y, z));
}

CourseLine_t Line(double start, double duration, double speed, V const& direction)
{
    CourseLine_t line;
    line.m_StartTime = start;
    line.m_Duration = duration;
    line.m_StartSpeed = speed;
    line.m_LineDirection = direction;
    line.m_StartView = direction;
    line.m_StartUp = V(0, 1, 0);
    return line;
}
} // namespace

TEST(CourseElements, CourseTakesTheFirstPieceThatCoversTheTime)
{
    std::vector<SharedPointer<CourseElement>> pieces{
        MakeShared<CourseElement>(new CourseLine_t(Line(0.0, 10.0, 1.0, V(1, 0, 0)))),
        MakeShared<CourseElement>(new CourseLine_t(Line(10.0, 15.0, 1.0, V(0, 0, 1))))};
    Course_t const course(SharedPointer<Sector>(), SharedPointer<Sector>(), nullptr, nullptr, 0.0, 25.0, pieces,
                          CourseEndOrbit_t());
    CourseState_t const at10 = course.Get(10.0);
    ASSERT_TRUE(at10.Valid);
    ExpectNear(at10.View, V(0, 0, 1));
    EXPECT_TRUE(course.Get(24.9).Valid);
    EXPECT_FALSE(course.Get(25.0).Valid); // the end of the last piece is not part of the course
    EXPECT_FALSE(course.Get(-0.1).Valid);
    EXPECT_TRUE(pieces[1]->Get(25.0).Valid); // but of the piece itself
    CourseState_t const outside = pieces[0]->Get(10.5);
    EXPECT_FALSE(outside.Valid);
    EXPECT_EQ(outside.Position, UniversePosition_t());
    EXPECT_FALSE(pieces[0]->Get(std::nan("")).Valid);
}

TEST(CourseElements, LineRunsBothWays)
{
    CourseLine_t line = Line(100.0, 10.0, 2.0, V(1, 0, 0));
    for (double s : {0.0, 2.5, 10.0})
        ExpectNear(At(line.Get(100.0 + s).Position), V(2 * s, 0, 0), 1e-2);
    line.m_Reversed = true;
    CourseState_t const first = line.Get(100.0);
    ExpectNear(At(first.Position), V(20, 0, 0), 1e-2);
    ExpectNear(first.View, V(-1, 0, 0));
    ExpectNear(At(line.Get(110.0).Position), V(0, 0, 0), 1e-2);

    // Accelerating from rest, reversed: arrives at its start position at the end.
    CourseLine_t braking = Line(0.0, 10.0, 0.0, V(0, 0, 1));
    braking.m_Acceleration = 4.0;
    braking.m_Reversed = true;
    ExpectNear(At(braking.Get(0.0).Position), V(0, 0, 200), 1e-2);
    ExpectNear(At(braking.Get(10.0).Position), V(0, 0, 0), 1e-2);
}

TEST(CourseElements, CircleTurnsTheViewTowardItsTarget)
{
    struct Case
    {
        V target;
        double angle;
    };
    for (Case const& c : {Case{V(1, 0, 0), PI / 2}, Case{V(0, 0, 1), 0.0}, Case{V(0, 0, -1), PI},
                          Case{V(0, 0.6, 0.8), std::acos(0.8)}})
    {
        SCOPED_TRACE(testing::Message() << c.target.x << " " << c.target.y << " " << c.target.z);
        CourseCircle_t circle;
        circle.m_StartTime = 5.0;
        circle.m_StartPosition = Pos(10, 20, 30);
        circle.m_StartView = V(0, 0, 1);
        circle.m_StartUp = V(0, 1, 0);
        circle.m_Radius = 100.0;
        Universe::ComputeCourseCircle(circle, c.target);
        EXPECT_NEAR(circle.m_TotalAngle, c.angle, 1e-12);
        circle.m_Duration = circle.m_TotalAngle / (PI / 16);
        CourseState_t const begin = circle.Get(5.0);
        ExpectNear(At(begin.Position), V(10, 20, 30), 1e-2);
        ExpectNear(begin.View, V(0, 0, 1));
        CourseState_t const end = circle.Get(5.0 + circle.m_Duration);
        ExpectNear(end.View, c.target);
        EXPECT_NEAR(end.View.DotProduct(end.Up), 0.0, 1e-12);
        // Every point lies on the circle.
        CourseState_t const middle = circle.Get(5.0 + circle.m_Duration / 2);
        EXPECT_NEAR((At(middle.Position) - At(circle.m_CenterPosition)).Length(), 100.0, 1e-2);
    }

    // Half a turn of radius 100 over 4 s: at 2 s a quarter round, facing along -A.
    CourseCircle_t circle;
    circle.m_StartPosition = Pos(0, 0, 0);
    circle.m_StartView = V(0, 0, 1);
    circle.m_StartUp = V(0, 1, 0);
    circle.m_Radius = 100.0;
    Universe::ComputeCourseCircle(circle, V(0, 0, -1));
    circle.m_Duration = 4.0;
    CourseState_t const quarter = circle.Get(2.0);
    ExpectNear(At(quarter.Position), At(circle.m_CenterPosition) + circle.m_AxisB * 100.0, 1e-2);
    ExpectNear(quarter.View, -circle.m_AxisA);
}

TEST(CourseElements, PiecesOfZeroDurationStayAtTheirStart)
{
    // A circle of no duration does not turn (and divides nothing by zero).
    CourseCircle_t circle;
    circle.m_StartTime = 3.0;
    circle.m_StartPosition = Pos(1, 2, 3);
    circle.m_StartView = V(0, 0, 1);
    circle.m_StartUp = V(0, 1, 0);
    circle.m_Radius = 50.0;
    Universe::ComputeCourseCircle(circle, V(1, 0, 0));
    circle.m_Duration = 0.0;
    CourseState_t const c = circle.Get(3.0);
    ASSERT_TRUE(c.Valid);
    ExpectNear(At(c.Position), V(1, 2, 3), 1e-2);
    ExpectNear(c.View, V(0, 0, 1));
    ExpectNear(c.Up, V(0, 1, 0));

    CourseParabelWithRotation_t parabola;
    parabola.m_StartTime = 3.0;
    parabola.m_StartPosition = Pos(4, 5, 6);
    parabola.m_StartView = V(1, 0, 0);
    parabola.m_StartUp = V(0, 2, 0);
    parabola.m_StartSpeed = 7.0;
    parabola.m_Acceleration = 2097152.0;
    parabola.m_VelocityDirection = parabola.m_AccelerationDirection = V(1, 0, 0);
    parabola.m_TurnAxis = V(0, 1, 0);
    parabola.m_TotalTurnAngle = 1.0;
    parabola.m_TotalRollAngle = 1.0;
    CourseState_t const p = parabola.Get(3.0);
    ASSERT_TRUE(p.Valid);
    ExpectNear(At(p.Position), V(4, 5, 6), 1e-2);
    ExpectNear(p.View, V(1, 0, 0));
    ExpectNear(p.Up, V(0, 1, 0));
}

TEST(CourseElements, ParabolaTurnsAndRollsEvenly)
{
    CourseParabelWithRotation_t parabola;
    parabola.m_Duration = 10.0;
    parabola.m_StartView = V(0, 0, 1);
    parabola.m_StartUp = V(0, 1, 0);
    parabola.m_StartSpeed = 3.0;
    parabola.m_Acceleration = 2.0;
    parabola.m_VelocityDirection = V(0, 0, 1);
    parabola.m_AccelerationDirection = V(1, 0, 0);
    parabola.m_TurnAxis = V(0, 1, 0);
    parabola.m_TotalTurnAngle = PI / 2;
    parabola.m_TotalRollAngle = PI / 2;
    CourseState_t const end = parabola.Get(10.0);
    ExpectNear(At(end.Position), V(100, 0, 30), 1e-2);
    ExpectNear(end.View, V(1, 0, 0));
    // Rolled a quarter about the start view, then turned with the view.
    ExpectNear(end.Up, V(0, 0, 1));
}

TEST(CourseElements, BezierFollowsItsCurve)
{
    CourseBezier_t bezier;
    bezier.m_StartTime = 1.0;
    bezier.m_Duration = 10.0;
    bezier.m_StartView = V(1, 0, 0);
    bezier.m_StartUp = V(0, 1, 0);
    bezier.m_ControlPoints = {Pos(0, 0, 0), Pos(1000, 0, 0), Pos(2000, 0, 1000), Pos(2000, 0, 2000)};
    CourseState_t const first = bezier.Get(1.0);
    ExpectNear(At(first.Position), V(0, 0, 0), 1e-2);
    ExpectNear(first.View, V(1, 0, 0));
    ExpectNear(first.Up, V(0, 1, 0));

    BezierCurve2<UniversePosition_t, 4ul> const curve{bezier.m_ControlPoints};
    ExpectNear(At(curve.Get1<4ul>(0.5)), V(1375, 0, 625), 1e-2);
    CourseState_t const last = bezier.Get(11.0);
    ExpectNear(At(last.Position), V(2000, 0, 2000), 1e-2);
    V const backward = (At(last.Position) - At(curve.Get1<4ul>(0.998))).Normalize();
    ExpectNear(last.View, backward, 1e-6);
    ExpectNear(last.View, V(0, 0, 1), 1e-2);
    ExpectNear(last.Up, V(0, 1, 0), 1e-9); // the turn is about y, so up stays
}
