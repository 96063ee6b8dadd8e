// Ships as the universe sees them: the registry, positions along a course, the ship form of the
// ability context and the enhancement roll of a hit.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>

#include "characters/characterbuff.h"
#include "content/abilityloader.h"
#include "scripting/luafunctions_common.h"
#include "universe/course.h"
#include "universe/sector.h"
#include "universe/spaceobject.h"

namespace
{
using V = VECTOR3<double, double, double>;

uint64_t XorShift(uint64_t x)
{
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
}

SharedPointer<SpaceShip> MakeShip(unsigned long id, UniversePosition_t const& position)
{
    return MakeShared(new SpaceShip(id, 1, SpaceShip::EOwnerType_Player, UniversePositionHighPrecision_t(position),
                                    V(0, 0, 1), V(0, 1, 0), 1e9));
}
} // namespace

TEST(SpaceShips, EnhancementRollAdvancesTheSharedState)
{
    XOrShift_RNG_64 random;
    random.SetState(1);
    std::function<unsigned short()> const roll = SpaceShip::GetEnhancementLevelRoll(random);
    std::function<unsigned short()> const copy = roll; // copies refer to the same state
    EXPECT_LE(roll(), 7);
    EXPECT_EQ(random.GetState(), 0x40822041u);
    EXPECT_LE(copy(), 7);
    EXPECT_EQ(random.GetState(), XorShift(0x40822041u));
}

TEST(SpaceShips, ShipFormOfTheAbilityContext)
{
    SharedPointer<SpaceShip> const first = MakeShip(0x100000001ul, UniversePosition_t());
    SharedPointer<SpaceShip> const second = MakeShip(0x100000002ul, UniversePosition_t());
    UniversePositionHighPrecision_t const p1(V(1, 2, 3)), p2(V(4, 5, 6)), p3(V(7, 8, 9));
    SpaceObject::Address_t const address(VECTOR3<long, long, long>(1, -2, 3), 4);
    {
        AbilityDamage::Context_t const context(first, second, 1234.5, p1, p2, V(1, 0, 0), p3, V(0, 1, 0), address);
        EXPECT_EQ(first.GetStrongCount(), 2);
        EXPECT_EQ(context.FirstShip.Get(), first.Get());
        EXPECT_EQ(context.SecondShip.Get(), second.Get());
        EXPECT_FALSE(context.Caster);
        EXPECT_FALSE(context.Target);
        EXPECT_FALSE(context.TerrainReference);
        EXPECT_EQ(context.UniverseTime, 1234.5);
        EXPECT_EQ(std::bit_cast<uint64_t>(context.FurtherValue), 0x7FF8000000000000u);
        EXPECT_EQ(context.Position1, p1);
        EXPECT_EQ(context.Position2, p2);
        EXPECT_EQ(context.Position3, p3);
        EXPECT_EQ(context.Direction1, V(1, 0, 0));
        EXPECT_EQ(context.Direction2, V(0, 1, 0));
        EXPECT_EQ(context.Address, address);
        EXPECT_FALSE(context.Flag);
        EXPECT_EQ(context.Counter, 1u);
    }
    EXPECT_EQ(first.GetStrongCount(), 1);
}

TEST(SpaceShips, RegistryHandsOutRegisteredShipsOnly)
{
    SharedPointer<SpaceShip> const temporary = SpaceShip::CreateTemporarySpaceShip(7, UniversePosition_t(V(10, 0, 0)));
    ASSERT_TRUE(temporary);
    EXPECT_GE(temporary->GetShipID(), SpaceShip::FIRST_TEMPORARY_ID);
    EXPECT_EQ(temporary->GetOwnerType(), SpaceShip::EOwnerType_Temporary);
    EXPECT_EQ(temporary->GetTerrainAddress(0.0), SpaceObject::INVALID_ID);
    EXPECT_FALSE(temporary->GetCourse());
    EXPECT_EQ(SpaceShip::Get(temporary->GetShipID(), false).Get(), temporary.Get());
    SharedPointer<SpaceShip> const next = SpaceShip::CreateTemporarySpaceShip(7, UniversePosition_t());
    EXPECT_GT(next->GetShipID(), temporary->GetShipID());

    // Another ship under a taken identifier is not registered; deleting it leaves the first.
    SharedPointer<SpaceShip> const impostor = MakeShip(temporary->GetShipID(), UniversePosition_t());
    EXPECT_FALSE(SpaceShip::Add(impostor));
    SpaceShip::ForceDelete(impostor);
    EXPECT_EQ(SpaceShip::Get(temporary->GetShipID(), false).Get(), temporary.Get());
    SpaceShip::ForceDelete(temporary);
    SpaceShip::ForceDelete(next);
    EXPECT_FALSE(SpaceShip::Get(temporary->GetShipID(), false));
    EXPECT_EQ(temporary.GetStrongCount(), 1);
}

TEST(SpaceShips, ShipFollowsItsCourseAndRestsOutsideIt)
{
    SharedPointer<SpaceShip> const ship = MakeShip(0x100000003ul, UniversePosition_t(V(5, 0, 0)));
    auto* line = new CourseLine_t();
    line->m_StartTime = 10.0;
    line->m_Duration = 10.0;
    line->m_StartSpeed = 3.0;
    line->m_LineDirection = line->m_StartView = V(0, 1, 0);
    line->m_StartUp = V(0, 0, 1);
    ship->SetCourse(std::make_unique<Course_t>(SharedPointer<Sector>(), SharedPointer<Sector>(), nullptr, nullptr,
                                               10.0, 20.0,
                                               std::vector<SharedPointer<CourseElement>>{MakeShared<CourseElement>(line)},
                                               CourseEndOrbit_t()));
    UniversePosition_t position;
    V view, up;
    ship->GetPositionAndViewVector(15.0, position, view, up);
    EXPECT_EQ(V(position), V(0, 15, 0));
    EXPECT_EQ(view, V(0, 1, 0));
    EXPECT_EQ(ship->GetTerrainAddress(15.0), SpaceObject::INVALID_ID);
    // Before the course (and after its last piece) the ship is where it rests.
    EXPECT_EQ(V(ship->GetPosition(5.0)), V(5, 0, 0));
    EXPECT_EQ(V(ship->GetPositionHighPrecision(25.0)), V(5, 0, 0));
}
