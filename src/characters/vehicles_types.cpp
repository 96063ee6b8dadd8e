// The vehicle types of "data/vehicles.xml" and the shuttle kind's own rules.
#include <cstring>
#include <map>
#include <string>

#include <pugixml.hpp>

#include "characters/vehicles.h"
#include "common/mutex.h"
#include "terrain/terrain.h"
#include "universe/spaceobject.h"

namespace
{
// Written at start-up (and by tests); read by any thread.
MUTEX VehicleTypesMutex;
std::map<uint64_t, SharedPointer<VehicleType const>> VehicleTypes; // guarded by VehicleTypesMutex

// A shuttle's speed near a terrain that is not a planet's, and over a planet's.
constexpr float ShuttleFlyingSpeed = 50.0f;
constexpr float ShuttlePlanetFlyingSpeed = 10.0f;
constexpr float ShuttleOpenSpaceSpeed = 40000000.0f;
constexpr double ShuttlePlanetRadiusFactor = 0.25;
// Speeds in the file are given per 0.625 of the speed the vehicle moves at in a liquid.
constexpr float VehicleLiquidSpeedScale = 0.625f;
constexpr unsigned int ShuttleDefaultHeat = 300;

bool VehicleAttributeIs(pugi::xml_attribute const& attribute, char const* name)
{
    return std::strcmp(attribute.name(), name) == 0;
}

// One type element; empty when it names no identifier.
SharedPointer<VehicleType const> ReadVehicleType(pugi::xml_node const& element)
{
    VehicleType values;
    uint32_t kind = 0;
    for (pugi::xml_attribute attribute = element.first_attribute(); attribute; attribute = attribute.next_attribute())
    {
        std::string const text = attribute.value();
        if (VehicleAttributeIs(attribute, "ID"))
            values.m_ID = attribute.as_ullong();
        else if (VehicleAttributeIs(attribute, "Type"))
            kind = text == "Default" ? 0 : text == "Shuttle" ? 1 : kind;
        else if (VehicleAttributeIs(attribute, "FileName"))
            values.m_FileName = text;
        else if (VehicleAttributeIs(attribute, "TypeName"))
            values.m_TypeName = text;
        else if (VehicleAttributeIs(attribute, "FlyingSpeed"))
        {
            values.m_FlyingSpeed = attribute.as_float();
            values.m_CanFly = values.m_FlyingSpeed > 0;
        }
        else if (VehicleAttributeIs(attribute, "FloatingSpeed"))
            values.m_FloatingSpeed = attribute.as_float() / VehicleLiquidSpeedScale;
        else if (VehicleAttributeIs(attribute, "UnderwaterSpeed"))
            values.m_UnderwaterSpeed = attribute.as_float() / VehicleLiquidSpeedScale;
        else if (VehicleAttributeIs(attribute, "GroundSpeed"))
            values.m_GroundSpeed = attribute.as_float();
        else if (VehicleAttributeIs(attribute, "CanFly"))
            values.m_CanFly = attribute.as_bool();
        else if (VehicleAttributeIs(attribute, "CanJump"))
            values.m_CanJump = attribute.as_bool();
        else if (VehicleAttributeIs(attribute, "LiquidMovement"))
            values.m_LiquidMovement = text == "Float"  ? VehicleType::LIQUID_FLOAT
                                      : text == "Sink" ? VehicleType::LIQUID_SINK
                                      : text == "Swim" ? VehicleType::LIQUID_SWIM
                                                       : values.m_LiquidMovement;
        else if (VehicleAttributeIs(attribute, "CanMoveOnGround"))
            values.m_CanMoveOnGround = attribute.as_bool();
        else if (VehicleAttributeIs(attribute, "CanLeaveInAir"))
            values.m_CanLeaveInAir = attribute.as_bool();
        else if (VehicleAttributeIs(attribute, "CanLeaveInLiquid"))
            values.m_CanLeaveInLiquid = attribute.as_bool();
    }
    if (values.m_ID == VehicleType::INVALID_ID)
        return SharedPointer<VehicleType const>();

    // Every type has at least one seat.
    std::size_t seats = 0;
    for (pugi::xml_node seat = element.child("seat"); seat; seat = seat.next_sibling("seat"))
        ++seats;
    values.m_Seats.assign(seats == 0 ? 1 : seats, VehicleType::Seat_t());

    if (kind == 1)
    {
        unsigned int heat = ShuttleDefaultHeat;
        unsigned int threshold = ShuttleDefaultHeat;
        for (pugi::xml_node takeOff = element.child("takeoff"); takeOff; takeOff = takeOff.next_sibling("takeoff"))
        {
            if (pugi::xml_attribute const a = takeOff.attribute("Heat"))
                heat = a.as_uint();
            if (pugi::xml_attribute const a = takeOff.attribute("Threshold"))
                threshold = a.as_uint();
        }
        VehicleTypeShuttle* const shuttle = new VehicleTypeShuttle(heat, threshold);
        shuttle->m_ID = values.m_ID;
        shuttle->m_FileName = values.m_FileName;
        shuttle->m_TypeName = values.m_TypeName;
        shuttle->m_Seats = values.m_Seats;
        return SharedPointer<VehicleType const>(MakeShared<VehicleType const>(shuttle));
    }
    return SharedPointer<VehicleType const>(MakeShared<VehicleType const>(new VehicleType(values)));
}
} // namespace

bool VehicleType::Initialize(std::string const& path)
{
    pugi::xml_document document;
    if (!document.load_file(path.c_str()))
        return false;
    pugi::xml_node const root = document.child("vehicles");
    std::map<uint64_t, SharedPointer<VehicleType const>> read;
    for (pugi::xml_node element = root.first_child(); element; element = element.next_sibling())
    {
        if (element.type() != pugi::node_element)
            continue;
        SharedPointer<VehicleType const> type = ReadVehicleType(element);
        if (type)
            read.emplace(type->m_ID, type);
    }
    LOCK lock(VehicleTypesMutex);
    for (auto& [id, type] : read)
        VehicleTypes.emplace(id, type);
    return true;
}

SharedPointer<VehicleType const> VehicleType::Get(uint64_t id)
{
    LOCK lock(VehicleTypesMutex);
    auto found = VehicleTypes.find(id);
    return found == VehicleTypes.end() ? SharedPointer<VehicleType const>() : found->second;
}

void VehicleType::Register(SharedPointer<VehicleType const> const& type)
{
    if (!type)
        return;
    LOCK lock(VehicleTypesMutex);
    VehicleTypes[type->m_ID] = type;
}

void VehicleType::ClearRegistry()
{
    LOCK lock(VehicleTypesMutex);
    VehicleTypes.clear();
}

VehicleTypeShuttle::VehicleTypeShuttle(unsigned int takeOffHeat, unsigned int takeOffHeatThreshold)
    : m_TakeOffHeat(takeOffHeat), m_TakeOffHeatThreshold(takeOffHeatThreshold)
{
    m_CanFly = true;
    m_CanMoveOnGround = false;
    m_CanJump = false;
    m_CanLeaveInAir = false;
    m_CanLeaveInLiquid = true;
    m_LiquidMovement = LIQUID_SWIM;
    m_FloatingSpeed = 10.0f;
    m_UnderwaterSpeed = 10.0f;
    m_GroundSpeed = 0.0f;
    m_FlyingSpeed = 0.0f;
}

float VehicleTypeShuttle::GetFlyingSpeed(Terrain const* terrain) const
{
    return terrain != nullptr && terrain->GetType() == 0 ? ShuttlePlanetFlyingSpeed : ShuttleFlyingSpeed;
}

float VehicleTypeShuttle::GetSpaceFlyingSpeed(SpaceObject const* object) const
{
    if (object == nullptr)
        return ShuttleOpenSpaceSpeed;
    if (object->GetType() == SpaceObject::TYPE_PLANET)
        return float(static_cast<Planet const*>(object)->GetRadius() * ShuttlePlanetRadiusFactor);
    return GetFlyingSpeed(nullptr);
}

bool VehicleTypeShuttle::TakeOff(unsigned int& heat) const
{
    if (heat >= m_TakeOffHeatThreshold)
        return false;
    // Saturating: a heat near the top of its range stays there.
    heat = heat > ~0u - m_TakeOffHeat ? ~0u : heat + m_TakeOffHeat;
    return true;
}
