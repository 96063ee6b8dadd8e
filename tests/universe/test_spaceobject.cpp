// Stars, planets and stations: positions, the planet's turning frame, surface points and course
// ends (at t = 0 and after a half turn), masses, terrain folders and the weighted type draws.
#include <gtest/gtest.h>

#include "vector_expect.h"

#include <cmath>

#include "characters/characterbuff.h"
#include "scripting/luafunctions_common.h"
#include "universe/spaceobject.h"
#include "universe/universe.h"

namespace
{
using UniverseTest::ExpectNear;
using UniverseTest::PI;
using V = VECTOR3<double, double, double>;
using Sector3 = VECTOR3<long, long, long>;
using InSector = VECTOR3<unsigned long, unsigned long, unsigned long>;

constexpr double HALF_TURN_RATE = PI / 600.0; // one turn in 1200 s

void ExpectMatrixNear(MATRIX3X3<double> const& a, MATRIX3X3<double> const& b, double tolerance = 1e-9)
{
    for (unsigned i = 0; i < 9; ++i)
        EXPECT_NEAR(a.m[i], b.m[i], tolerance) << "element " << i;
}

// Offset of a position from another, in units (exact enough for the small offsets used here).
V Offset(UniversePosition_t const& a, UniversePosition_t const& from)
{
    return V(a - from);
}

struct Fixture
{
    Sector3 sector{0, -1, 2};
    Star star{InSector(1ul << 40, 1ul << 41, 1ul << 42), SpaceObject::Address_t(sector, 0), 1000.0};

    Planet MakePlanet(V const& rotationAxis = V(0, 1, 0), double orbitAngle = 0.0, unsigned long id = 3,
                      PlanetInfo_t const& info = PlanetInfo_t())
    {
        return Planet(InSector(0, 0, 0), SpaceObject::Address_t(sector, id), 1, &star, V(0, 1, 0), 5e6, orbitAngle,
                      rotationAxis, HALF_TURN_RATE, info, 6000.0);
    }
};
} // namespace

TEST(SpaceObject, StarSitsAtItsAddressAndPlanetsOrbitTheirParent)
{
    Fixture f;
    UniversePosition_t const expected(f.sector, InSector(1ul << 40, 1ul << 41, 1ul << 42));
    EXPECT_EQ(f.star.GetPosition(0.0), expected);
    EXPECT_EQ(f.star.GetPosition(12345.0), expected);
    EXPECT_EQ(f.star.GetPositionHighPrecision(7.0).GetLowPrecision(), expected);
    EXPECT_EQ(f.star.GetType(), 3);
    EXPECT_NEAR(f.star.GetMass(), 4.1887902047863905 * 1e9 * 1500.0, 1e3);

    // Angle 0: parent + radius along the perpendicular of the orbit axis.
    Planet const p0 = f.MakePlanet();
    ExpectNear(Offset(p0.GetPosition(0.0), expected), GetNormalToVector(V(0, 1, 0)) * 5e6, 1e-2);
    // A whole turn more lands at the same place.
    Planet const a = f.MakePlanet(V(0, 1, 0), 0.7);
    Planet const b = f.MakePlanet(V(0, 1, 0), 0.7 + 6.283185307179586);
    ExpectNear(Offset(a.GetPosition(0.0), b.GetPosition(0.0)), V(0, 0, 0), 1e-2);
    EXPECT_EQ(a.GetPosition(0.0), a.GetPosition(999.0));
    EXPECT_EQ(a.GetType(), 2);
    EXPECT_EQ(a.GetOrbitHeight(), 400.0);
    EXPECT_EQ(a.GetCourseAcceleration(), 2097152.0);
    EXPECT_EQ(a.GetParent(), &f.star);
}

TEST(SpaceObject, PlanetFrameTurnsAboutItsAxis)
{
    Fixture f;
    Planet const upright = f.MakePlanet();
    ExpectMatrixNear(upright.GetMatrixLocalToRelative(0.0), MATRIX3X3<double>::Identity());
    MATRIX3X3<double> halfTurn;
    halfTurn.m[0] = -1.0;
    halfTurn.m[4] = 1.0;
    halfTurn.m[8] = -1.0;
    ExpectMatrixNear(upright.GetMatrixLocalToRelative(600.0), halfTurn);
    ExpectMatrixNear(upright.GetMatrixRelativeToLocal(600.0), halfTurn);

    // A tilted planet: local y is the axis, and the two matrices are inverses at any time.
    for (V const& axis : {V(1, 1, 0), V(0.2, -0.5, 0.9), V(0, -1, 1e-3)})
    {
        Planet const tilted = f.MakePlanet(axis);
        V const unit = axis.Normalize();
        for (double t : {0.0, 600.0, 1234.5})
        {
            // Rotations snap a cosine or sine within 1e-6 of a whole number, so an axis nearly
            // opposite to y is off by up to that much.
            ExpectNear(tilted.GetMatrixLocalToRelative(t) * V(0, 1, 0), unit, 2e-6);
            ExpectMatrixNear(tilted.GetMatrixRelativeToLocal(t) * tilted.GetMatrixLocalToRelative(t),
                             MATRIX3X3<double>::Identity(), 2e-6);
        }
    }
}

TEST(SpaceObject, SurfacePointsTurnWithThePlanet)
{
    Fixture f;
    Planet const planet = f.MakePlanet();
    UniversePosition_t const centre = planet.GetPosition(0.0);
    struct Case
    {
        double t, longitude, polar;
        V up, view;
    };
    Case const cases[] = {
        {0.0, 0.0, PI / 2, V(1, 0, 0), V(0, 1, 0)},    // equator, facing the +y pole
        {600.0, 0.0, PI / 2, V(-1, 0, 0), V(0, 1, 0)}, // half a turn later: the other side
        {0.0, PI / 2, PI / 2, V(0, 0, 1), V(0, 1, 0)}, // a quarter round the equator
        {0.0, 0.0, 0.0, V(0, -1, 0), V(1, 0, 0)},      // the -y pole
        {600.0, 0.0, PI, V(0, 1, 0), V(1, 0, 0)},      // the +y pole after a half turn
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "t " << c.t << " longitude " << c.longitude << " polar " << c.polar);
        UniversePosition_t position;
        V view, up;
        planet.GetSurfacePositionAndViewVector(c.t, c.longitude, c.polar, position, view, up);
        ExpectNear(up, c.up);
        ExpectNear(view, c.view);
        ExpectNear(Offset(position, centre), c.up * 6000.0, 1e-2);
    }
}

TEST(SpaceObject, CourseEndsTurnWithPlanetsButNotWithStations)
{
    Fixture f;
    Planet const planet = f.MakePlanet();
    SpaceStation const station(InSector(5000, 6000, 7000), SpaceObject::Address_t(Sector3(5, 0, 0), 7), &f.star,
                               Planet::SpaceStationTypeInfo_t(), 9);
    V const offset(100, 0, 0);
    for (double t : {0.0, 600.0})
    {
        SCOPED_TRACE(t);
        EndCourseInfo_t const s = station.GetEndCourseInfo(t, offset, V(0, 0, 0));
        ExpectNear(s.View, V(0, 0, 1));
        ExpectNear(s.Up, V(0, 1, 0));
        ExpectNear(Offset(s.Position, station.GetPosition(t)), offset, 1e-2);
    }
    EndCourseInfo_t const at0 = planet.GetEndCourseInfo(0.0, offset, V(0, 0, 0));
    ExpectNear(at0.View, V(0, 0, 1));
    ExpectNear(Offset(at0.Position, planet.GetPosition(0.0)), offset, 1e-2);
    EndCourseInfo_t const at600 = planet.GetEndCourseInfo(600.0, offset, V(0, 0, 0));
    ExpectNear(at600.View, V(0, 0, -1));
    ExpectNear(at600.Up, V(0, 1, 0));
    ExpectNear(Offset(at600.Position, planet.GetPosition(0.0)), V(-100, 0, 0), 1e-2);
    // A whole turn brings the same end back.
    EndCourseInfo_t const later = planet.GetEndCourseInfo(600.0 + 1200.0, offset, V(0.3, 0.2, 0.1));
    EndCourseInfo_t const now = planet.GetEndCourseInfo(600.0, offset, V(0.3, 0.2, 0.1));
    ExpectNear(later.View, now.View, 1e-9);
    ExpectNear(later.Up, now.Up, 1e-9);
    ExpectNear(Offset(later.Position, now.Position), V(0, 0, 0), 1e-2);
    // Station defaults: no type registered, position from its address.
    EXPECT_FALSE(station.GetStationType());
    EXPECT_EQ(station.GetPosition(0.0), UniversePosition_t(Sector3(5, 0, 0), InSector(5000, 6000, 7000)));
    EXPECT_EQ(station.GetCourseAcceleration(), 10.0);
    EXPECT_EQ(station.GetType(), 5);
}

namespace
{
class PlanetTypeTables : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Universe::SectorVersions = {{{1, 1}, {2, 4}}, {{1, 2}}};
        Planet::PossibleBiomes.clear();
        Planet::PossiblePlanetTypes.clear();
        Planet::PossibleSpaceStations.clear();
    }
    void TearDown() override
    {
        Universe::SectorVersions.clear();
        Planet::PossibleBiomes.clear();
        Planet::PossiblePlanetTypes.clear();
        Planet::PossibleSpaceStations.clear();
    }
    static Planet::SpaceStationTypeInfo_t Station(double probability)
    {
        Planet::SpaceStationTypeInfo_t info;
        info.Probability = probability;
        return info;
    }
};
} // namespace

TEST_F(PlanetTypeTables, PlanetTypeDrawRunsOverAllFilesOfTheVersion)
{
    using Key = Planet::TypeKey_t;
    Planet::PossiblePlanetTypes[{0, Key(1, 1)}] = {{10, 0.3}, {11, 0.5}};
    Planet::PossiblePlanetTypes[{0, Key(2, 4)}] = {{20, 0.2}};
    // A table of another version must not take part.
    Planet::PossiblePlanetTypes[{1, Key(1, 1)}] = {{99, 1.0}};
    struct Case
    {
        double x;
        Key key;
        unsigned long type;
    };
    for (Case const& c : {Case{0.0, Key(1, 1), 10}, Case{0.3, Key(1, 1), 10}, Case{0.31, Key(1, 1), 11},
                          Case{0.8, Key(1, 1), 11}, Case{0.9, Key(2, 4), 20}, Case{1.0, Key(2, 4), 20}})
    {
        SCOPED_TRACE(c.x);
        auto const drawn = Planet::GetTypeID(0, c.x);
        EXPECT_EQ(drawn.first, c.key);
        EXPECT_EQ(drawn.second, c.type);
    }
    // Exhausted (or a version without types): the greatest type of the greatest known key.
    EXPECT_EQ(Planet::GetTypeID(1, 0.5), std::make_pair(Key(0, 0), 0ul));
    Planet::PossibleBiomes[Key(1, 1)][10];
    Planet::PossibleBiomes[Key(3, 1)][5];
    Planet::PossibleBiomes[Key(3, 1)][7];
    EXPECT_EQ(Planet::GetTypeID(0, 1.5), std::make_pair(Key(3, 1), 7ul));
    EXPECT_EQ(Planet::GetTypeID(1, 0.5), std::make_pair(Key(3, 1), 7ul));
    EXPECT_EQ(Planet::GetTypeID(42, 0.5), std::make_pair(Key(3, 1), 7ul));
}

TEST_F(PlanetTypeTables, StationDrawUsesTheFirstFileThatOffersStations)
{
    using Key = Planet::TypeKey_t;
    EXPECT_EQ(Planet::GetSpaceStation(0, 0.5).second, nullptr);
    Planet::PossibleSpaceStations[{0, Key(1, 1)}] = {};
    Planet::PossibleSpaceStations[{0, Key(2, 4)}] = {{30, Station(0.1)}, {31, Station(0.2)}};
    for (auto const& [x, type] : {std::pair(0.05, 30ul), std::pair(0.1, 30ul), std::pair(0.25, 31ul),
                                  std::pair(0.9, 30ul)})
    {
        SCOPED_TRACE(x);
        auto const drawn = Planet::GetSpaceStation(0, x);
        EXPECT_EQ(drawn.first, type);
        ASSERT_NE(drawn.second, nullptr);
        EXPECT_EQ(drawn.second, &Planet::PossibleSpaceStations[std::make_pair(0ul, Key(2, 4))][type]);
    }
    auto const none = Planet::GetSpaceStation(1, 0.05);
    EXPECT_EQ(none.first, 0u);
    EXPECT_EQ(none.second, nullptr);
}
