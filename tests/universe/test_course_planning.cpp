// Planned courses: pieces that join in place and time (a property over random flights), the
// distance at which a flight becomes a long one, how a flight starts and ends, the end near a
// turning planet, and calls that cannot be planned.
#include <gtest/gtest.h>

#include "vector_expect.h"

#include <cmath>
#include <random>

#include "characters/characterbuff.h"
#include "scripting/luafunctions_common.h"
#include "universe/course.h"
#include "universe/sector.h"
#include "universe/spaceobject.h"
#include "universe/universe.h"

namespace
{
using UniverseTest::ExpectNear;
using UniverseTest::PI;
using V = VECTOR3<double, double, double>;
using Sector3 = VECTOR3<long, long, long>;
using InSector = VECTOR3<unsigned long, unsigned long, unsigned long>;
std::vector<Sector3> const NoCandidates;

double Distance(UniversePosition_t const& a, UniversePosition_t const& b)
{
    return (a - b).Length();
}

SpaceShip MakeShip(UniversePosition_t const& position, V const& view = V(0, 0, 1), V const& up = V(0, 1, 0),
                   double maxVelocity = 1e12)
{
    return SpaceShip(0x100000001ul, 1, SpaceShip::EOwnerType_Player, UniversePositionHighPrecision_t(position), view,
                     up, maxVelocity);
}

std::unique_ptr<Course_t> FlyTo(SpaceShip const& ship, UniversePosition_t const& end, V const& angles = V(0, 0, 0),
                                double t0 = 0.0, SpaceObjectWithCourse* from = nullptr,
                                SpaceObjectWithCourse* to = nullptr)
{
    return Universe::GetCourse(t0, SharedPointer<Sector>(), from, SharedPointer<Sector>(), to, &ship, &end, &angles,
                               NoCandidates);
}

// Each piece ends where and when the next begins; the last one ends at `end`.
void ExpectJoined(Course_t const& course, UniversePosition_t const& end, double tolerance)
{
    ASSERT_GE(course.m_Elements.size(), 3u);
    EXPECT_EQ(course.m_Elements.front()->m_StartTime, course.m_StartTime);
    for (size_t i = 0; i + 1 < course.m_Elements.size(); ++i)
    {
        SCOPED_TRACE(testing::Message() << "piece " << i);
        CourseElement const& a = *course.m_Elements[i];
        CourseElement const& b = *course.m_Elements[i + 1];
        EXPECT_DOUBLE_EQ(a.m_StartTime + a.m_Duration, b.m_StartTime);
        CourseState_t const aEnd = a.Get(a.m_StartTime + a.m_Duration);
        CourseState_t const bStart = b.Get(b.m_StartTime);
        ASSERT_TRUE(aEnd.Valid && bStart.Valid);
        EXPECT_LE(Distance(aEnd.Position, bStart.Position), tolerance);
    }
    CourseElement const& last = *course.m_Elements.back();
    EXPECT_DOUBLE_EQ(last.m_StartTime + last.m_Duration, course.m_EndTime);
    EXPECT_LE(Distance(last.Get(course.m_EndTime).Position, end), tolerance);
}

struct Objects
{
    Star star{InSector(0, 0, 0), SpaceObject::Address_t(Sector3(0, 0, 0), 0), 1e6};
    Planet planet{InSector(0, 0, 0), SpaceObject::Address_t(Sector3(0, 0, 0), 1), 1, &star, V(0, 1, 0), 5e9, 0.3,
                  V(0.1, 1, 0.2), PI / 600, PlanetInfo_t(), 6000.0};
    SpaceStation station{InSector(1ul << 50, 1ul << 45, 1ul << 44), SpaceObject::Address_t(Sector3(0, 0, 0), 2), &planet,
                         Planet::SpaceStationTypeInfo_t(), 1};
};
} // namespace

TEST(CoursePlanning, PiecesJoinOnRandomFlights)
{
    Objects o;
    std::mt19937_64 random(20261217);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    auto direction = [&] {
        V v;
        do
            v = V(unit(random), unit(random), unit(random));
        while (v.Length() < 0.1);
        return v.Normalize();
    };
    for (int flight = 0; flight < 40; ++flight)
    {
        SCOPED_TRACE(flight);
        double const scale = std::pow(10.0, 3.0 + flight % 14); // 1e3 .. 1e16: both kinds of course
        UniversePosition_t const shipAt = o.planet.GetPosition(0.0) + UniversePosition_t(direction() * 7000.0);
        V const view = direction();
        V const up = GetNormalToVector(view);
        SpaceShip const ship = MakeShip(shipAt, view, up);
        double const t0 = 100.0 * flight;
        SpaceObjectWithCourse* from = flight % 2 == 0 ? &o.planet : nullptr;
        std::unique_ptr<Course_t> course;
        UniversePosition_t expectedEnd;
        if (flight % 3 == 0)
        {
            // To a turning planet: the end follows the planet's frame at the arrival time.
            UniversePosition_t const offset(direction() * 8000.0);
            V const angles(unit(random), unit(random), unit(random));
            course = Universe::GetCourse(t0, SharedPointer<Sector>(), from, SharedPointer<Sector>(), &o.planet, &ship,
                                         &offset, &angles, NoCandidates);
            ASSERT_TRUE(course);
            expectedEnd = o.planet.GetEndCourseInfo(course->m_EndTime, V(offset), angles).Position;
        }
        else
        {
            expectedEnd = shipAt + UniversePosition_t(direction() * scale);
            course = FlyTo(ship, expectedEnd, V(unit(random), unit(random), unit(random)), t0, from);
            ASSERT_TRUE(course);
        }
        EXPECT_EQ(course->m_StartTime, t0);
        ExpectJoined(*course, expectedEnd, 1.0 + 1e-9 * scale);
    }
}

TEST(CoursePlanning, LongCoursesStartAt1e14)
{
    SpaceShip const ship = MakeShip(UniversePosition_t());
    struct Case
    {
        double distance;
        size_t pieces;
    };
    for (Case const& c : {Case{1e14, 6u}, Case{1e14 - 1.0, 3u}, Case{2e16, 6u}, Case{1e3, 3u}})
    {
        SCOPED_TRACE(c.distance);
        UniversePosition_t const end(V(c.distance, 0, 0));
        std::unique_ptr<Course_t> const course = FlyTo(ship, end);
        ASSERT_TRUE(course);
        EXPECT_EQ(course->m_Elements.size(), c.pieces);
        ExpectJoined(*course, end, 1.0 + 1e-9 * c.distance);
        if (c.pieces == 6)
        {
            EXPECT_NE(dynamic_cast<CourseCircle_t const*>(course->m_Elements[1].Get()), nullptr);
            EXPECT_NE(dynamic_cast<CourseLine_t const*>(course->m_Elements[3].Get()), nullptr);
        }
        else
            EXPECT_NE(dynamic_cast<CourseBezier_t const*>(course->m_Elements[1].Get()), nullptr);
    }
}

TEST(CoursePlanning, FlightToAPointInSpaceEndsSlowAndUpright)
{
    SpaceShip const ship = MakeShip(UniversePosition_t(), V(1, 0, 0));
    UniversePosition_t const end(V(0, 5e5, 0));
    std::unique_ptr<Course_t> const course = FlyTo(ship, end);
    ASSERT_TRUE(course);
    // Without a start object the departure is an instant at 2^21.
    auto const* departure = dynamic_cast<CourseParabelWithRotation_t const*>(course->m_Elements.front().Get());
    ASSERT_NE(departure, nullptr);
    EXPECT_EQ(departure->m_Duration, 0.0);
    EXPECT_EQ(departure->m_Acceleration, 2097152.0);
    // Arrival: 10 s at -10 from speed 101, so speed 1 at the end, looking along +z, up +y.
    auto const* arrival = dynamic_cast<CourseParabelWithRotation_t const*>(course->m_Elements.back().Get());
    ASSERT_NE(arrival, nullptr);
    EXPECT_EQ(arrival->m_Duration, 10.0);
    EXPECT_EQ(arrival->m_Acceleration, -10.0);
    EXPECT_NEAR(arrival->m_StartSpeed, 101.0, 1e-9);
    CourseState_t const last = arrival->Get(course->m_EndTime);
    ExpectNear(last.View, V(0, 0, 1), 1e-9);
    // The roll aligns the up direction only as far as the curve's up was square to its view.
    ExpectNear(last.Up, V(0, 1, 0), 1e-2);
    EXPECT_LE(Distance(last.Position, end), 1e-2);
    // A short hop lasts at least the 7 s of the curve plus the arrival.
    EXPECT_GE(course->m_EndTime - course->m_StartTime, 17.0);
}

TEST(CoursePlanning, CourseEndNearAPlanetTurnsWithIt)
{
    Objects o;
    UniversePosition_t const offset(V(0, 0, 9000));
    V const angles(0, 0, 0);
    for (double t0 : {0.0, 600.0})
    {
        SCOPED_TRACE(t0);
        SpaceShip const ship = MakeShip(o.station.GetPosition(t0) + UniversePosition_t(V(0, 400, 0)));
        std::unique_ptr<Course_t> const course =
            Universe::GetCourse(t0, SharedPointer<Sector>(), &o.station, SharedPointer<Sector>(), &o.planet, &ship,
                                &offset, &angles, NoCandidates);
        ASSERT_TRUE(course);
        // Leaving a station: 10 s at 10; a short hop from an object lasts at least 10 + 7 + 10 s.
        EXPECT_EQ(course->m_Elements.front()->m_Duration, 10.0);
        EXPECT_GE(course->m_EndTime - t0, 27.0);
        EndCourseInfo_t const expected = o.planet.GetEndCourseInfo(course->m_EndTime, V(offset), angles);
        CourseState_t const last = course->m_Elements.back()->Get(course->m_EndTime);
        EXPECT_LE(Distance(last.Position, expected.Position), 1.0);
        ExpectNear(last.View, expected.View, 1e-3);
        ExpectNear(last.Up, expected.Up, 1e-2);
    }
}

TEST(CoursePlanning, ShipFacingItsStartPlanetDepartsAcrossIt)
{
    Objects o;
    UniversePosition_t const planet = o.planet.GetPosition(0.0);
    UniversePosition_t const shipAt = planet + UniversePosition_t(V(7000, 0, 0));
    UniversePosition_t const end = planet + UniversePosition_t(V(7000, 0, 1e9));
    struct Case
    {
        V view;
        V expected;
    };
    // Facing the planet: across the line to it, toward the destination. Facing away: along the view.
    for (Case const& c : {Case{V(-1, 0, 0), V(0, 0, 1)}, Case{V(1, 0, 0), V(1, 0, 0)}})
    {
        SpaceShip const ship = MakeShip(shipAt, c.view, V(0, 1, 0));
        std::unique_ptr<Course_t> const course = FlyTo(ship, end, V(0, 0, 0), 0.0, &o.planet);
        ASSERT_TRUE(course);
        auto const* departure = dynamic_cast<CourseParabelWithRotation_t const*>(course->m_Elements.front().Get());
        ASSERT_NE(departure, nullptr);
        ExpectNear(departure->m_VelocityDirection, c.expected, 1e-9);
        EXPECT_EQ(departure->m_Acceleration, 2097152.0);
    }
}

TEST(CoursePlanning, FlightWithoutAnEndIsRefused)
{
    Objects o;
    SpaceShip const ship = MakeShip(UniversePosition_t());
    UniversePosition_t const end(V(1000, 0, 0));
    V const angles(0, 0, 0);
    // Neither a destination object nor both end values: no course, the caller refuses the flight.
    EXPECT_FALSE(Universe::GetCourse(0.0, SharedPointer<Sector>(), nullptr, SharedPointer<Sector>(), nullptr, &ship,
                                     nullptr, nullptr, NoCandidates));
    EXPECT_FALSE(Universe::GetCourse(0.0, SharedPointer<Sector>(), nullptr, SharedPointer<Sector>(), nullptr, &ship,
                                     &end, nullptr, NoCandidates));
    EXPECT_FALSE(Universe::GetCourse(0.0, SharedPointer<Sector>(), nullptr, SharedPointer<Sector>(), nullptr, &ship,
                                     nullptr, &angles, NoCandidates));
    EXPECT_FALSE(Universe::GetCourse(0.0, SharedPointer<Sector>(), nullptr, SharedPointer<Sector>(), nullptr, nullptr,
                                     &end, &angles, NoCandidates));
    // With a destination object a parking place is drawn around it.
    std::unique_ptr<Course_t> const parked = Universe::GetCourse(0.0, SharedPointer<Sector>(), nullptr,
                                                                 SharedPointer<Sector>(), &o.station, &ship, nullptr,
                                                                 nullptr, NoCandidates);
    ASSERT_TRUE(parked);
    EXPECT_LE(Distance(parked->m_Elements.back()->Get(parked->m_EndTime).Position,
                       o.station.GetPosition(0.0) + parked->m_EndOrbit.Position),
              1e-2);
}
