// Vehicle types read from their file: defaults, attribute order, liquid speeds, seats, the
// shuttle's fixed values and take-off heat, repeated and missing identifiers, and the project's
// own "data/vehicles.xml"; a vehicle flies by its type's rules.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "characters/vehicles.h"
#include "support/testpaths.h"

namespace
{
class VehicleTypes : public ::testing::Test
{
protected:
    void SetUp() override { VehicleType::ClearRegistry(); }
    void TearDown() override
    {
        VehicleType::ClearRegistry();
        if (!m_File.empty())
            std::filesystem::remove(m_File);
    }
    bool Read(std::string const& body)
    {
        m_File = (std::filesystem::temp_directory_path() /
                  ("vs-vehicletypes-" + std::to_string(::getpid()) + ".xml"))
                     .string();
        std::ofstream(m_File) << "<?xml version=\"1.0\"?>\n<vehicles>\n" << body << "</vehicles>\n";
        return VehicleType::Initialize(m_File);
    }
    std::string m_File;
};
} // namespace

TEST_F(VehicleTypes, AttributesDefaultsSeatsAndRepeatedIdentifiers)
{
    ASSERT_TRUE(Read(R"(
        <vehicle ID="1" FlyingSpeed="0"/>
        <vehicle ID="2" CanFly="false" FlyingSpeed="12" CanJump="true"/>
        <vehicle ID="3" FlyingSpeed="-4" CanFly="true" LiquidMovement="Swim"/>
        <vehicle ID="4" FloatingSpeed="6.25" UnderwaterSpeed="1.25" LiquidMovement="Wade"><seat/><seat/><seat/></vehicle>
        <vehicle TypeName="nameless" FlyingSpeed="30"/>
        <vehicle ID="4" TypeName="second four"/>
        <vehicle id="5"/>
    )"));
    struct Case_t
    {
        uint64_t id;
        bool canFly;
        float flyingSpeed;
        bool canJump;
        uint32_t liquid;
    };
    for (Case_t const c : {Case_t{1, false, 0.0f, false, VehicleType::LIQUID_FLOAT},
                           Case_t{2, true, 12.0f, true, VehicleType::LIQUID_FLOAT},
                           Case_t{3, true, -4.0f, false, VehicleType::LIQUID_SWIM},
                           Case_t{4, false, 10.0f, false, VehicleType::LIQUID_FLOAT}})
    {
        SCOPED_TRACE(c.id);
        SharedPointer<VehicleType const> const type = VehicleType::Get(c.id);
        ASSERT_TRUE(type);
        EXPECT_EQ(type->m_CanFly, c.canFly);
        EXPECT_FLOAT_EQ(type->m_FlyingSpeed, c.flyingSpeed);
        EXPECT_EQ(type->m_CanJump, c.canJump);
        EXPECT_EQ(type->m_LiquidMovement, c.liquid);
        EXPECT_FLOAT_EQ(type->m_GroundSpeed, 8.0f);
        EXPECT_EQ(type->GetType(), 0u);
        EXPECT_FALSE(type->CanFlyInUniverse());
    }
    SharedPointer<VehicleType const> const four = VehicleType::Get(4);
    EXPECT_FLOAT_EQ(four->m_FloatingSpeed, 10.0f);
    EXPECT_FLOAT_EQ(four->m_UnderwaterSpeed, 2.0f);
    EXPECT_EQ(four->m_Seats.size(), 3u);
    EXPECT_TRUE(four->m_TypeName.empty()); // the first of the two fours stays
    EXPECT_EQ(VehicleType::Get(1)->m_Seats.size(), 1u);
    // Without "ID" (names are exact) an element is skipped.
    EXPECT_FALSE(VehicleType::Get(5));
    EXPECT_FALSE(VehicleType::Get(VehicleType::INVALID_ID));
}

TEST_F(VehicleTypes, AShuttleKeepsItsOwnValuesAndHeatsUpWithEachTakeOff)
{
    ASSERT_TRUE(Read(R"(
        <vehicle ID="7" Type="Shuttle" GroundSpeed="9" CanJump="true" FlyingSpeed="99">
          <takeoff Heat="300"/><takeoff Threshold="300"/>
        </vehicle>
        <vehicle ID="8" Type="Shuttle"/>
        <vehicle ID="9" Type="Shuttle"><takeoff Threshold="0"/></vehicle>
    )"));
    SharedPointer<VehicleType const> const shuttle = VehicleType::Get(7);
    ASSERT_TRUE(shuttle);
    EXPECT_EQ(shuttle->GetType(), 1u);
    EXPECT_TRUE(shuttle->CanFlyInUniverse());
    EXPECT_TRUE(shuttle->HasToTakeOffToFly());
    EXPECT_FLOAT_EQ(shuttle->m_GroundSpeed, 0.0f);
    EXPECT_FALSE(shuttle->m_CanJump);
    EXPECT_FALSE(shuttle->m_CanMoveOnGround);
    EXPECT_EQ(shuttle->m_LiquidMovement, VehicleType::LIQUID_SWIM);
    EXPECT_FLOAT_EQ(shuttle->GetFlyingSpeed(nullptr), 50.0f);
    EXPECT_FLOAT_EQ(shuttle->GetSpaceFlyingSpeed(nullptr), 40000000.0f);

    // Heat 300 against a threshold of 300: one take-off from cold, the next only after cooling.
    unsigned int heat = 0;
    EXPECT_TRUE(shuttle->TakeOff(heat));
    EXPECT_EQ(heat, 300u);
    EXPECT_FALSE(shuttle->TakeOff(heat));
    EXPECT_EQ(heat, 300u);
    heat = 299;
    EXPECT_TRUE(shuttle->TakeOff(heat));
    EXPECT_EQ(heat, 599u);

    auto const* defaults = dynamic_cast<VehicleTypeShuttle const*>(VehicleType::Get(8).Get());
    ASSERT_NE(defaults, nullptr);
    EXPECT_EQ(defaults->m_TakeOffHeat, 300u);
    EXPECT_EQ(defaults->m_TakeOffHeatThreshold, 300u);
    unsigned int cold = 0;
    EXPECT_FALSE(VehicleType::Get(9)->TakeOff(cold));

    // A shuttle flies only once it took off; another flying type whenever it is off the ground.
    Vehicle vehicle(77001, shuttle);
    EXPECT_FALSE(vehicle.CanFly());
    EXPECT_FALSE(vehicle.IsFlying(false));
    vehicle.m_Flying = true;
    EXPECT_TRUE(vehicle.CanFly());
    EXPECT_TRUE(vehicle.IsFlying(true));
    EXPECT_TRUE(vehicle.CanFlyInUniverse());
}

TEST_F(VehicleTypes, AMissingOrBrokenFileRegistersNothingAndTheProjectsOwnFileReads)
{
    EXPECT_FALSE(VehicleType::Initialize("/nonexistent/vehicles.xml"));
    EXPECT_FALSE(Read("<vehicle ID=\"1\""));
    EXPECT_FALSE(VehicleType::Get(1));

    ASSERT_TRUE(VehicleType::Initialize(std::string(VS_SOURCE_DIR) + "/data/vehicles.xml"));
    SharedPointer<VehicleType const> const hopper = VehicleType::Get(4);
    ASSERT_TRUE(hopper);
    EXPECT_TRUE(hopper->CanFlyInUniverse());
    EXPECT_EQ(hopper->m_Seats.size(), 3u);
    SharedPointer<VehicleType const> const wing = VehicleType::Get(3);
    ASSERT_TRUE(wing);
    EXPECT_TRUE(wing->m_CanFly);
    EXPECT_FLOAT_EQ(wing->GetFlyingSpeed(nullptr), 18.0f);
}
