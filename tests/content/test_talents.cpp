// The talent data file as far as it is read so far: registration by identifier and name, and
// the damage components a talent switches on, resolved once abilities are known.
#include <gtest/gtest.h>

#include "content/abilityloader.h"
#include "content/talentmanager.h"
#include "content_fixture.h"

using contenttest::ContentTest;

namespace
{
class TalentLoaderTest : public ContentTest
{
protected:
    void SetUp() override
    {
        ContentTest::SetUp();
        Talent_t::ClearRegistry();
        AbilityLoader::ClearRegistry();
        Talent_t::Path = (m_Folder / "data" / "talents.xml").string();
    }
    void TearDown() override
    {
        Talent_t::ClearRegistry();
        AbilityLoader::ClearRegistry();
        Talent_t::Path = "data/talents.xml";
        ContentTest::TearDown();
    }
    static void AddTalentAbility(unsigned long id, std::string const& name)
    {
        SharedPointer<Ability> ability = MakeShared(new Ability());
        ability->m_ID = id;
        ability->m_Name = name;
        AbilityLoader::Register(ability);
    }
};
} // namespace

TEST_F(TalentLoaderTest, RegistersByIdentifierAndNameAndResolvesEnabledDamage)
{
    WriteData("talents.xml", R"X(<talents>
      <talent Name="NoID"><enableAbilityDamage Ability="Zap" DamageIndex="1"/></talent>
      <talent ID="5" Name="Focus" NumRanks="3" MinTalentPoints="4">
        <enableAbilityDamage Ability="Zap" DamageIndex="2"/>
        <enableAbilityDamage Ability="Zap" DamageIndex="65537"/>
        <enableAbilityDamage Ability="Gone" DamageIndex="1"/>
        <enableAbilityDamage DamageIndex="3"/>
        <rank Number="1"><value Name="Ability:Zap:GetManaCost">-5</value></rank>
      </talent>
      <anything ID="5" Name="Second"/>
      <talent ID="6" Name="Focus"/>
    </talents>)X");
    AddTalentAbility(0x100000007ul, "Zap");
    ASSERT_TRUE(Talent_t::Initialize());

    EXPECT_EQ(Talent_t::TalentMap.size(), 2u);
    EXPECT_FALSE(Talent_t::Get("NoID"));
    SharedPointer<Talent_t const> focus = Talent_t::Get("Focus");
    ASSERT_TRUE(focus);
    EXPECT_EQ(focus->m_ID, 5u);
    EXPECT_EQ(focus->m_NumRanks, 3u);
    EXPECT_EQ(focus->m_MinTalentPoints, 4u);
    // A later talent keeps what the registries left it: its name, or its identifier.
    EXPECT_EQ(Talent_t::Get("Second")->m_ID, 5u);
    EXPECT_EQ(Talent_t::TalentMap.at(5).Get(), focus.Get());
    EXPECT_EQ(Talent_t::TalentMap.at(6)->m_Name, "Focus");
    EXPECT_EQ(focus->m_AbilityDamageByName.at("Zap"), (std::vector<uint16_t>{2, 1}));

    Talent_t::Initialize2();
    EXPECT_TRUE(focus->m_AbilityDamageByName.empty());
    ASSERT_EQ(focus->m_EnabledAbilityDamage.size(), 1u);
    EXPECT_EQ(focus->m_EnabledAbilityDamage.at(0x100000007ul), (std::vector<uint16_t>{2, 1}));
    std::string const log = InitializationLog();
    EXPECT_NE(log.find("Talent \"Focus\": Ability \"Gone\" not found."), std::string::npos);
    EXPECT_NE(log.find("Talent \"Focus\": Ability \"\" not found."), std::string::npos);
}

TEST_F(TalentLoaderTest, AFileThatCannotBeReadIsReportedAndTheSampleLoads)
{
    WriteData("talents.xml", "<talents><talent ID=\"1\"");
    EXPECT_FALSE(Talent_t::Initialize());
    EXPECT_NE(StartupLog().find("Could not load talents. The file data/talents.xml may be missing, could not be "
                                "accessed, or is invalid."),
              std::string::npos);
    EXPECT_TRUE(Talent_t::TalentMap.empty());

    AbilityLoader::Path = std::string(VS_SOURCE_DIR) + "/data/abilities.xml";
    Talent_t::Path = std::string(VS_SOURCE_DIR) + "/data/talents.xml";
    ASSERT_TRUE(Talent_t::Initialize());
    AbilityLoader::Initialize();
    Talent_t::Initialize2();
    AbilityLoader::Path = "data/abilities.xml";
    EXPECT_EQ(InitializationLog().find("Talent "), std::string::npos);
    SharedPointer<Talent_t const> kindling = Talent_t::Get("Kindling");
    ASSERT_TRUE(kindling);
    EXPECT_EQ(kindling->m_EnabledAbilityDamage.size(), 1u);
}
