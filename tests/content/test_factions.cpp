// Faction registry: loading rules of "factions.xml" and the attitude between two factions.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "content/factions.h"

namespace
{
class FactionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Faction::IdMap.clear();
        m_File = std::filesystem::temp_directory_path() / ("vs-factions-" + std::to_string(::getpid()) + ".xml");
    }
    void TearDown() override
    {
        Faction::IdMap.clear();
        std::filesystem::remove(m_File);
    }
    bool Load(std::string const& text)
    {
        std::ofstream(m_File) << text;
        return Faction::Initialize(m_File.string());
    }
    std::filesystem::path m_File;
};
} // namespace

TEST_F(FactionTest, LoadingRules)
{
    ASSERT_TRUE(Load(R"(<factions>
        <faction ID="3" Name="Miners"/>
        <faction ID="3" Name="Second miners"/>
        <faction Name="No identifier"/>
        <faction ID="0" Name="Zero"/>
        <side ID="9" ID="4" Name="Any element name; the later attribute wins"/>
        <faction ID="7"/>
    </factions>)"));
    ASSERT_NE(Faction::Get(3), nullptr);
    EXPECT_EQ(Faction::Get(3)->m_Name, "Miners");
    EXPECT_EQ(Faction::Get(9), nullptr);
    ASSERT_NE(Faction::Get(4), nullptr);
    ASSERT_NE(Faction::Get(7), nullptr);
    EXPECT_EQ(Faction::Get(7)->m_Name, "");
    EXPECT_EQ(Faction::Get(0), nullptr);
    EXPECT_EQ(Faction::IdMap.size(), 3u);
}

TEST_F(FactionTest, MissingOrMalformedFileLeavesTheRegistryEmpty)
{
    EXPECT_FALSE(Faction::Initialize((m_File.parent_path() / "vs-no-such-factions.xml").string()));
    EXPECT_FALSE(Load("<factions><faction ID=\"1\""));
    EXPECT_TRUE(Faction::IdMap.empty());
    // A document without the root element registers nothing and still loads.
    EXPECT_TRUE(Load("<other><faction ID=\"1\"/></other>"));
    EXPECT_TRUE(Faction::IdMap.empty());
}

TEST_F(FactionTest, AttitudeIsSameOrHostileWhateverTheReputation)
{
    ASSERT_TRUE(Load(R"(<factions><f ID="1"/><f ID="2"/></factions>)"));
    Faction const& one = *Faction::Get(1);
    Faction const& two = *Faction::Get(2);
    Faction::ReputationMap_t reputation{{2, {255, 99999}}};
    EXPECT_EQ(Faction::GetAttitude(one, nullptr, one, nullptr), 0u);
    EXPECT_EQ(Faction::GetAttitude(one, &reputation, two, nullptr), 2u);
    EXPECT_EQ(Faction::GetAttitude(two, nullptr, one, &reputation), 2u);
}
