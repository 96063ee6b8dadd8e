// NPC ability rules: attributes, phases, sequences with their numbering, cooldown sharing and the
// warnings, and the filter children of a rule's "target".
#include "content_fixture.h"

#include "content/abilityloader.h"
#include "content/buffmanager.h"
#include "content/species.h"

using contenttest::ContentTest;

namespace
{
class NpcAbilityRulesTest : public ContentTest
{
protected:
    void SetUp() override
    {
        ContentTest::SetUp();
        AbilityLoader::ClearRegistry();
        Buff::ClearRegistry();
        for (auto const& [id, name] : {std::pair<unsigned long, char const*>{5, "Bite"}, {6, "Howl"}, {7, "Roar"}})
        {
            auto* ability = new Ability();
            ability->m_ID = id;
            ability->m_Name = name;
            AbilityLoader::Register(SharedPointer<Ability const>(MakeShared<Ability const>(ability)));
        }
        for (auto const& [id, name] : {std::pair<unsigned long, char const*>{70, "Burn"}, {71, "Chill"}})
        {
            SharedPointer<Buff> buff = MakeShared<Buff>(new DefaultBuff());
            buff->m_ID = id;
            buff->m_Name = name;
            Buff::Register(buff);
        }
    }
    void TearDown() override
    {
        AbilityLoader::ClearRegistry();
        Buff::ClearRegistry();
        ContentTest::TearDown();
    }
    pugi::xml_node Parse(std::string const& text)
    {
        m_Document.load_string(text.c_str());
        return m_Document.first_child();
    }
    pugi::xml_document m_Document;
};
} // namespace

TEST_F(NpcAbilityRulesTest, OneRule)
{
    NPCAbilityInfo const rule = NPCAbilityInfo::Load(
        Parse(R"(<ability Name="Bite" Priority="4" MinHealth="0.2" MaxHealth="0.9" TargetMinHealth="0.1"
                  TargetMaxHealth="0.5" MinTargets="2" InitialCooldown="3000" CheckFollowerLimits="true"
                  MoveToTargetAlways="1" InterruptOnly="yes" Lua="p::f" ShareCooldown="Howl"/>)"),
        "AI ID=3");
    ASSERT_TRUE(rule.m_Ability);
    EXPECT_EQ(rule.m_Ability->GetID(), 5u);
    EXPECT_EQ(rule.m_Priority, 4u);
    EXPECT_EQ(rule.m_MinHealth, 0.2);
    EXPECT_EQ(rule.m_MaxHealth, 0.9);
    EXPECT_EQ(rule.m_TargetMinHealth, 0.1);
    EXPECT_EQ(rule.m_TargetMaxHealth, 0.5);
    EXPECT_EQ(rule.m_MinTargets, 2u);
    EXPECT_EQ(rule.m_InitialCooldown, 3000u);
    EXPECT_TRUE(rule.m_CheckFollowerLimits);
    EXPECT_TRUE(rule.m_MoveToTargetAlways);
    EXPECT_TRUE(rule.m_InterruptOnly);
    EXPECT_EQ(rule.m_Lua, "p::f");
    EXPECT_EQ(rule.m_SharedCooldownAbilityID, 6u);
    EXPECT_EQ(rule.m_SequenceID, ~0ull);
    EXPECT_EQ(rule.m_TargetFilter.m_SelectionMode, TargetFilter_t::ESelectionMode_Threat);

    // Without "ShareCooldown", or with one naming a missing ability, the rule shares its own.
    struct Case
    {
        char const* Element;
        uint64_t Shared;
    } const cooldowns[] = {
        {R"(<ability Name="Roar"/>)", 7},
        {R"(<ability ShareCooldown="Nope" Name="Roar"/>)", 7},
        {R"(<ability Name="Missing" ShareCooldown="Howl"/>)", 6},
    };
    for (Case const& c : cooldowns)
        EXPECT_EQ(NPCAbilityInfo::Load(Parse(c.Element), "X").m_SharedCooldownAbilityID, c.Shared) << c.Element;
    std::string const log = InitializationLog();
    EXPECT_NE(log.find("X: Cannot find ability \"Nope\"."), std::string::npos);
    EXPECT_NE(log.find("X: Cannot find ability \"Missing\"."), std::string::npos);
    EXPECT_FALSE(NPCAbilityInfo::Load(Parse(R"(<ability Name="Missing"/>)"), "X").m_Ability);
}

TEST_F(NpcAbilityRulesTest, Phases)
{
    struct Case
    {
        char const* Phase;
        std::set<uint32_t> Phases;
    } const cases[] = {
        {"1,3", {1, 3}},
        {"2,", {2}},
        {"", {0}},
        {",4", {0, 4}},
        {"5,,6", {0, 5, 6}},
        {" 7x, 4294967297", {7, 1}},
    };
    for (Case const& c : cases)
    {
        std::string const element = std::string("<ability Name=\"Bite\" Phase=\"") + c.Phase + "\"/>";
        EXPECT_EQ(NPCAbilityInfo::Load(Parse(element), "X").m_Phases, c.Phases) << c.Phase;
    }
    EXPECT_TRUE(NPCAbilityInfo::Load(Parse("<ability Name=\"Bite\"/>"), "X").m_Phases.empty());
}

TEST_F(NpcAbilityRulesTest, SequencesAndTheirIds)
{
    NPCAbilityInfo_CurrentSequenceID = 0;
    std::vector<NPCAbilityInfo> const first = NPCAbilityInfo::LoadSequence(
        Parse(R"(<sequence><ability Name="Bite"/><ability Name="Gone"/><note/><ability Name="Roar"/></sequence>)"),
        "Species ID=9");
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].m_Ability->GetID(), 5u);
    EXPECT_EQ(first[1].m_Ability->GetID(), 7u);
    for (std::size_t i = 0; i < first.size(); ++i)
    {
        EXPECT_EQ(first[i].m_SequenceID, 0u);
        EXPECT_EQ(first[i].m_SequencePosition, i);
        EXPECT_EQ(first[i].m_SequenceLength, 2u);
    }
    std::string const log = InitializationLog();
    EXPECT_NE(log.find("Species ID=9: Cannot find ability \"Gone\"."), std::string::npos);
    EXPECT_EQ(log.find("Cannot find ability", log.find("Cannot find ability") + 1), std::string::npos);

    // An empty sequence takes no id; the next one takes 1.
    EXPECT_TRUE(NPCAbilityInfo::LoadSequence(Parse(R"(<sequence><ability Name="Gone"/></sequence>)"), "X").empty());
    std::vector<NPCAbilityInfo> second =
        NPCAbilityInfo::LoadSequence(Parse(R"(<sequence><ability Name="Howl"/></sequence>)"), "X");
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].m_SequenceID, 1u);

    std::vector<NPCAbilityInfo> rules = first;
    rules += std::move(second);
    ASSERT_EQ(rules.size(), 3u);
    EXPECT_EQ(rules[2].m_Ability->GetID(), 6u);
}

TEST_F(NpcAbilityRulesTest, TargetChildrenFillTheFilter)
{
    NPCAbilityInfo const rule = NPCAbilityInfo::Load(Parse(R"(
        <ability Name="Bite">
          <target SelectBy="Threatening">
            <filterConflictingBuff Name="Burn"/><filterConflictingBuff Name="Unknown"/>
            <requireBuff Name="Chill" Stacks="3"/><requireBuff Name="Chill"/><requireBuff Name="Burn"/>
            <filterAllowedRole Name="Tank"/><excludeRole Name="Healing"/><preferRole Name="Damage"/>
            <excludeFollowers/><onlyFollowers/><excludeMelee/><preferRanged/>
            <sortByDoNotHeal/><filterDoNotAttack/><filterMaster/>
          </target>
          <target SelectBy="MaxHealth"><excludeRanged/><preferMelee/></target>
        </ability>)"),
        "X");
    TargetFilter_t const& f = rule.m_TargetFilter;
    EXPECT_EQ(f.m_SelectionMode, TargetFilter_t::ESelectionMode_MaxHealth);
    EXPECT_EQ(f.m_ConflictingBuffs, (std::set<uint64_t>{70}));
    EXPECT_EQ(f.m_RequiredBuffs, (std::map<uint64_t, uint32_t>{{71, 3}, {70, 1}}));
    EXPECT_EQ(f.m_AllowedRoles, (std::set<std::string>{"Tank"}));
    EXPECT_EQ(f.m_ExcludedRoles, (std::set<std::string>{"Healing"}));
    EXPECT_EQ(f.m_PreferredRoles, (std::set<std::string>{"Damage"}));
    EXPECT_EQ(f.m_Followers, TargetFilter_t::EFollowers_Only);
    EXPECT_FALSE(f.m_AllowMelee);
    EXPECT_FALSE(f.m_AllowRanged);
    EXPECT_TRUE(f.m_PreferRanged);
    EXPECT_TRUE(f.m_PreferMelee);
    EXPECT_TRUE(f.m_SortByDoNot);
    EXPECT_TRUE(f.m_FilterDoNot);
    EXPECT_TRUE(f.m_FilterMaster);

    NPCAbilityInfo const plain =
        NPCAbilityInfo::Load(Parse(R"(<ability Name="Bite"><target SelectBy="random"/></ability>)"), "X");
    EXPECT_EQ(plain.m_TargetFilter.m_SelectionMode, TargetFilter_t::ESelectionMode_Threat);
    EXPECT_TRUE(plain.m_TargetFilter.m_AllowMelee);
    EXPECT_EQ(plain.m_TargetFilter.m_Followers, TargetFilter_t::EFollowers_Any);
}
