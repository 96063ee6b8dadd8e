// The contexts that ability damage formulas read.
#include <cstdint>
#include <limits>

#include "content/abilityloader.h"
#include "terrain/terrain.h"
#include "universe/spaceobject.h"

AbilityDamage::Context_t::Context_t()
    : FurtherValue(std::numeric_limits<double>::quiet_NaN()), Address(SpaceObject::INVALID_ID)
{
}

AbilityDamage::Context_t::Context_t(SharedPointer<CharacterBase> const& caster, SharedPointer<CharacterBase> const& target,
                                    SharedPointer<Terrain> const& terrain, TIME time,
                                    UniversePositionHighPrecision_t const& casterPosition,
                                    UniversePositionHighPrecision_t const& targetPosition,
                                    VECTOR3<double, double, double> const& direction)
    : Caster(caster), Target(target), TerrainReference(terrain), Time(time),
      FurtherValue(std::numeric_limits<double>::quiet_NaN()), Position1(casterPosition), Position2(targetPosition),
      Position3(targetPosition), Direction1(direction), Direction2(direction),
      Address(VECTOR3<long, long, long>(INT64_MAX, INT64_MAX, INT64_MAX), ~0ul)
{
}

AbilityDamage::Context_t::Context_t(SharedPointer<SpaceShip> const& first, SharedPointer<SpaceShip> const& second,
                                    double universeTime, UniversePositionHighPrecision_t const& position1,
                                    UniversePositionHighPrecision_t const& position2,
                                    VECTOR3<double, double, double> const& direction1,
                                    UniversePositionHighPrecision_t const& position3,
                                    VECTOR3<double, double, double> const& direction2,
                                    VECTOR2<VECTOR3<long, long, long>, unsigned long> const& address)
    : FirstShip(first), SecondShip(second), UniverseTime(universeTime),
      FurtherValue(std::numeric_limits<double>::quiet_NaN()), Position1(position1), Position2(position2),
      Position3(position3), Direction1(direction1), Direction2(direction2), Address(address)
{
}

AbilityDamage::Context_t::Context_t(Context_t const&) = default;
AbilityDamage::Context_t& AbilityDamage::Context_t::operator=(Context_t const&) = default;
AbilityDamage::Context_t::~Context_t() = default;
