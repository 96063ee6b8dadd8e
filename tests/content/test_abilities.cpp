// The ability data file and the damage elements: the record of each kind, the spawn, filter and
// formula rules, the messages, and which formula calls the ability functions recognise.
#include <gtest/gtest.h>

#include <cmath>

#include "characters/character.h"
#include "content/abilityloader.h"
#include "content/buffmanager.h"
#include "content/talentmanager.h"
#include "content_fixture.h"
#include "formula/compiled_formula.h"

using contenttest::ContentTest;

namespace
{
class AbilityLoaderTest : public ContentTest
{
protected:
    void SetUp() override
    {
        ContentTest::SetUp();
        AbilityLoader::ClearRegistry();
        Buff::ClearRegistry();
        AbilityLoader::Path = (m_Folder / "data" / "abilities.xml").string();
        SharedPointer<Buff> buff = MakeShared<Buff>(new DefaultBuff());
        buff->m_ID = 77;
        buff->m_Name = "Burn";
        Buff::Register(buff);
    }
    void TearDown() override
    {
        AbilityLoader::ClearRegistry();
        Buff::ClearRegistry();
        AbilityLoader::Path = "data/abilities.xml";
        ContentTest::TearDown();
    }
    void Load(std::string const& body)
    {
        WriteData("abilities.xml", "<abilities>" + body + "</abilities>");
        ASSERT_TRUE(AbilityLoader::Initialize());
    }
    static Ability const& Get(std::string const& name)
    {
        static Ability const none;
        SharedPointer<Ability const> a = AbilityLoader::GetAbility(name);
        EXPECT_TRUE(a) << name;
        return a ? *a : none;
    }
};

char const* const Fixture = R"X(
  <professionAbility ID="1" Name="Mine" Mana="50" Range="10" GlobalCooldown="3" Cooldown="700">
    <requiresBuff Name="Burn"/><lua Func="p::mine"/>
    <damage><damage Type="Single" Amount="1"/></damage>
  </professionAbility>
  <ability ID="2" Name="Summon" AllowCastingWhileMoving="true" CastingMovementSpeed="0.5">
    <spawn NpcID="9" MinDistance="35" Strength="Weak"/>
    <spawn MinDistance="-3" Strength="Weak" ShowInHUD="true"><category>a</category><category>b</category></spawn>
    <spawn MinDistance="abc" CloneLook="true"/>
    <requiresBuff Name="Target:Burn" Stacks="2"/><requiresBuff Name="Self:Burn"/><requiresBuff Name="Nothing"/>
    <onUse><removeBuff Buff="Self:Burn"/><removeBuff Buff="Target:Missing"/><removeBuff Buff="Burn" Stacks="3"/></onUse>
    <lua Args="only"/><lua TestFunc="p::test" TestArgs="x"/>
    <target Type="Friendly" MinHealth="0.5" Dead="false"/><ai Type="Healing" Interrupt="yes"/>
  </ability>
  <ability ID="3" Name="Shapes" CastingMovementSpeed="0.5" AllowCastingWhileMoving="true">
    <damage>
      <damage Type="Chain" Amount="1"/>
      <damage Type="Surrounding" Attitude="Friendly" Radius="4" MinRadius="-2" Collision="false" TriggerFlags="ff"
              SelectTargetsBy="Threat" MaxTargets="3"><filterDoNotHeal/></damage>
      <damage Type="Star"/>
      <damage Type="Self" ReviveHealthPercent="250" Amount="2" MinAmount="5" MaxAmount="9"/>
      <damage Type="Cone" Angle="90" AngleOffset="-30" TriggerFlags="0x10" AllowChannelingWhileMoving="true">
        <terraineffect ID="5" Offset="1,2,3"/><terraineffect Offset="4,4,4"/><terrainEffect ID="6"/></damage>
      <damage Type="Beam" ReviveHealthPercent="30" Buff="Missing" MinAmount="Nope()" DelayMs="HitTarget:Buff:Burn"/>
      <damage Type="Single" ReviveHealthPercent="-10" MaxAmount="oops(" Amount="1 +"/>
    </damage>
  </ability>
  <ability Name="NoID"/>
  <ability ID="0" Name="Zero"/>
  <spaceshipAbility ID="4" Name="Cannon"/>
  <strange ID="5" Name="Odd"/>
  <ability ID="4" Name="Second"/>
)X";
} // namespace

TEST_F(AbilityLoaderTest, DefinitionsFromAFixtureFile)
{
    Load(Fixture);

    Ability const& mine = Get("Mine");
    EXPECT_EQ(mine.m_Kind, Ability::EKind_Profession);
    EXPECT_EQ(mine.m_Mana, 0);
    EXPECT_EQ(mine.m_Range, 0.0);
    EXPECT_EQ(mine.m_GlobalCooldown, 1000u);
    EXPECT_EQ(mine.m_Cooldown, 700u);
    EXPECT_TRUE(mine.m_FixedCastTime);
    EXPECT_TRUE(mine.m_RequiredBuffs.empty());
    EXPECT_EQ(mine.m_Scripts.size(), 1u);
    ASSERT_EQ(mine.m_Damages.size(), 1u);
    EXPECT_EQ(mine.m_Damages[0]->m_Ability, &mine);

    Ability const& summon = Get("Summon");
    EXPECT_EQ(summon.m_CastingMovementSpeed, 0.5);
    ASSERT_EQ(summon.m_SpawnNpcs.size(), 3u);
    EXPECT_EQ(summon.m_SpawnNpcs[0].m_MinDistance, 20.0);
    EXPECT_EQ(summon.m_SpawnNpcs[0].m_Flags, 12u);
    EXPECT_EQ(summon.m_SpawnNpcs[0].m_Categories, std::vector<std::string>{""});
    EXPECT_EQ(summon.m_SpawnNpcs[1].m_MinDistance, 0.0);
    EXPECT_EQ(summon.m_SpawnNpcs[1].m_Flags, 4108u);
    EXPECT_EQ(summon.m_SpawnNpcs[1].m_Categories, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(summon.m_SpawnNpcs[1].m_NpcID, ~0ull);
    EXPECT_EQ(summon.m_SpawnNpcs[2].m_MinDistance, 0.0);
    EXPECT_EQ(summon.m_SpawnNpcs[2].m_Flags, 0x80000u);
    ASSERT_EQ(summon.m_RequiredBuffs.size(), 2u); // "Nothing" is left out without a word
    EXPECT_FALSE(summon.m_RequiredBuffs[0].m_OnCaster);
    EXPECT_EQ(summon.m_RequiredBuffs[0].m_Stacks, 2u);
    EXPECT_TRUE(summon.m_RequiredBuffs[1].m_OnCaster);
    EXPECT_EQ(summon.m_OnUse.size(), 2u);
    ASSERT_EQ(summon.m_Scripts.size(), 1u);
    EXPECT_EQ(summon.m_Scripts[0].m_TestFunction, "p::test");
    EXPECT_EQ(summon.m_TargetType, Ability::ETargetType_Friendly);
    EXPECT_EQ(summon.m_MinHealth, 0.5);
    EXPECT_EQ(summon.m_AIType, Ability::EAIType_Healing);
    EXPECT_TRUE(summon.m_AIInterrupt);

    // "Chain" and "Star" make no component: the others move up.
    Ability const& shapes = Get("Shapes");
    EXPECT_EQ(shapes.m_CastingMovementSpeed, 0.25);
    ASSERT_EQ(shapes.m_Damages.size(), 5u);
    for (size_t i = 0; i < shapes.m_Damages.size(); ++i)
        EXPECT_EQ(shapes.m_Damages[i]->m_Index, i);
    auto const* around = dynamic_cast<AbilityDamageSurrounding const*>(shapes.m_Damages[0].Get());
    ASSERT_TRUE(around);
    EXPECT_EQ(around->m_MinRadius, 0.0);
    EXPECT_EQ(around->m_TriggerFlags, 255u);
    EXPECT_TRUE(around->m_IgnoreCollision);
    EXPECT_EQ(around->m_TargetFilter.m_SelectionMode, TargetFilter_t::ESelectionMode_Threat);
    EXPECT_TRUE(around->AIIgnoreDoNotAttackOrHeal());
    EXPECT_EQ(around->m_MaxTargets, 3u);
    auto const* self = dynamic_cast<AbilityDamageSingle const*>(shapes.m_Damages[1].Get());
    ASSERT_TRUE(self);
    EXPECT_EQ(self->m_Type, AbilityDamage::EType_Self);
    EXPECT_EQ(self->m_ReviveHealthFraction, 1.0);
    EXPECT_FALSE(self->m_MaxAmountFormula); // "Amount" wins over both ends
    EXPECT_TRUE(shapes.m_Dead);             // a reviving single component needs a dead target
    auto const* cone = dynamic_cast<AbilityDamageCone const*>(shapes.m_Damages[2].Get());
    ASSERT_TRUE(cone);
    EXPECT_EQ(cone->m_Angle, 1.5707963267948966);
    EXPECT_EQ(cone->m_TriggerFlags, 16u);
    EXPECT_EQ(cone->m_ChannelingMovementSpeed, 0.25);
    ASSERT_EQ(cone->m_TerrainEffects.size(), 1u);
    EXPECT_EQ(cone->m_TerrainEffects[0].m_ID, 5u);
    EXPECT_EQ(cone->m_TerrainEffects[0].m_Offset, (VECTOR3<double, double, double>(1, 2, 3)));
    auto const* beam = dynamic_cast<AbilityDamageBeam const*>(shapes.m_Damages[3].Get());
    ASSERT_TRUE(beam);
    EXPECT_EQ(beam->m_ReviveHealthFraction, 0.3);
    EXPECT_EQ(beam->m_TriggerFlags, ~0ull);
    EXPECT_FALSE(beam->m_Buff.GetShared());
    EXPECT_FALSE(beam->m_MinAmountFormula);
    EXPECT_FALSE(beam->m_DelayFormula);
    EXPECT_EQ(shapes.m_Damages[4]->m_ReviveHealthFraction, 0.0);

    // Identifiers 0 or missing are dropped; the first of a key stays; odd element names are
    // character abilities; names are case-sensitive.
    EXPECT_FALSE(AbilityLoader::GetAbility("NoID"));
    EXPECT_FALSE(AbilityLoader::GetAbility("Zero"));
    EXPECT_EQ(AbilityLoader::GetAbility(4)->m_Name, "Cannon");
    EXPECT_EQ(Get("Cannon").m_Kind, Ability::EKind_SpaceShip);
    EXPECT_EQ(Get("Second").m_ID, 4u);
    EXPECT_EQ(Get("Odd").m_Kind, Ability::EKind_Character);
    EXPECT_FALSE(AbilityLoader::GetAbility("mine"));

    std::string const log = InitializationLog();
    EXPECT_NE(log.find("Ability \"Summon\": Cannot find buff \"Missing\"."), std::string::npos) << log;
    for (char const* what : {"min damage amount", "max damage amount", "damage amount", "delay"})
        EXPECT_NE(log.find(std::string("Invalid formula for ") + what + " in ability \"Shapes\"."), std::string::npos)
            << what;
    EXPECT_EQ(log.find("NoID"), std::string::npos);
    EXPECT_EQ(StartupLog().find("ERROR"), std::string::npos);
}

TEST_F(AbilityLoaderTest, MissingOrBrokenFileIsReported)
{
    for (std::string const& text : {std::string(), std::string("<abilities><ability")})
    {
        if (!text.empty())
            WriteData("abilities.xml", text);
        EXPECT_FALSE(AbilityLoader::Initialize());
        EXPECT_NE(StartupLog().find("Could not load abilities. The file data/abilities.xml may be missing, could not "
                                    "be accessed, or is invalid."),
                  std::string::npos);
    }
}

TEST_F(AbilityLoaderTest, SampleContentLoadsWithoutErrors)
{
    AbilityLoader::Path = std::string(VS_SOURCE_DIR) + "/data/abilities.xml";
    ASSERT_TRUE(AbilityLoader::Initialize());
    for (char const* name : {"Ember Strike", "Mending Circle", "Frost Fan", "Sunlance", "Slow Bolt"})
        EXPECT_TRUE(AbilityLoader::GetAbility(name)) << name;
    EXPECT_EQ(InitializationLog().find("ERROR"), std::string::npos) << InitializationLog();
    EXPECT_EQ(StartupLog().find("ERROR"), std::string::npos);
}

TEST_F(AbilityLoaderTest, FormulaCallsRecognisedOrRefused)
{
    SharedPointer<Talent_t> talent = MakeShared(new Talent_t());
    talent->m_ID = 31;
    talent->m_Name = "Focus";
    Talent_t::TalentNameMap["Focus"] = talent;
    struct Row
    {
        char const* Text;
        bool Damage;     // compiled as an amount formula
        bool Recognised;
    };
    Row const rows[] = {
        {"AbilityTarget:Distance()", false, true},
        {"AbilityTarget:Health()", false, true},
        {"AbilityTarget:Buff:Burn:GetRemainingDamage()", false, true},
        {"HitTarget:Buff:Burn:GetNumStacks()", false, true},
        {"HitTarget:Buff:Nobody:GetNumStacks()", false, true}, // unknown buff: compiles, reads 0
        {"HitTarget:Buff:Burn", false, false},                 // no ":" after the name
        {"HitTarget:Health()", false, true},
        {"Self:Buff:Burn:GetStoredValue()", false, true},
        {"Self:Health()", false, true},
        {"Self:TalentRank(\"Focus\")", false, true},
        {"Self:TalentRank(\"Nobody\")", false, false},
        {"Self:TalentValue(\"Focus\", \"Damage\")", false, true},
        {"Self:TalentValue(\"Focus\")", false, false},
        {"NumTargetsHit()", true, true},
        {"NumTargetsHit()", false, false},
        {"Self:Mana()", false, false},
        {"Elsewhere()", true, false},
    };
    for (Row const& row : rows)
    {
        AbilityFunctionHandlerResult_t const r =
            row.Damage ? GetAbilityFunctionHandlerDamage(row.Text) : GetAbilityFunctionHandler(row.Text);
        EXPECT_EQ(r.second != nullptr, row.Recognised) << row.Text << (row.Damage ? " (amount)" : "");
    }
    EXPECT_EQ(std::get<0>(GetAbilityFunctionHandler("Self:Buff:Burn:GetNumStacks()").first), 77u);
    EXPECT_EQ(std::get<0>(GetAbilityFunctionHandler("Self:TalentValue(\"Focus\", \"Damage\")").first), 31u);
    EXPECT_EQ(std::get<1>(GetAbilityFunctionHandler("Self:TalentValue(\"Focus\", \"Damage\")").first), "Damage");

    // Evaluated against contexts: the cached distance wins, missing parts read 0 or health 1.
    AbilityDamage::Context_t context;
    context.FurtherValue = 7.5;
    EXPECT_EQ(GetAbilityFunctionHandler("HitTarget:Distance()").second(&context, {}), 7.5);
    EXPECT_EQ(GetAbilityFunctionHandler("Self:Health()").second(&context, {}), 1.0);
    EXPECT_EQ(GetAbilityFunctionHandler("AbilityTarget:Distance()").second(&context, {}), 0.0);
    EXPECT_EQ(GetAbilityFunctionHandlerDamage("NumTargetsHit()").second(&context, {}), 1.0);
    auto const stored = GetAbilityFunctionHandler("AbilityTarget:Buff:Burn:GetStoredValue()");
    EXPECT_EQ(stored.second(&context, stored.first), 0.0);
    EXPECT_TRUE(context.Flag); // a buff's stored value was asked for, even if nobody had it
    Talent_t::TalentNameMap.clear();
}
