// The buff data file: which elements make which definitions, the tables of attributes and
// children, the deferred periodic damage and its schedule, the registries and the messages.
#include <gtest/gtest.h>

#include <cmath>

#include "characters/character.h"
#include "content/abilityloader.h"
#include "content/buffmanager.h"
#include "content_fixture.h"

using contenttest::ContentTest;

namespace
{
class BuffLoaderTest : public ContentTest
{
protected:
    void SetUp() override
    {
        ContentTest::SetUp();
        Buff::ClearRegistry();
        Buff::Path = (m_Folder / "data" / "buffs.xml").string();
    }
    void TearDown() override
    {
        Buff::ClearRegistry();
        Buff::Path = "data/buffs.xml";
        ContentTest::TearDown();
    }
    void Load(std::string const& body)
    {
        WriteData("buffs.xml", "<buffs>" + body + "</buffs>");
        ASSERT_TRUE(Buff::Initialize());
    }
    static Buff const& Get(unsigned long id)
    {
        SharedPointer<Buff const> b = Buff::GetBuff(id);
        if (!b)
            throw std::runtime_error("no buff " + std::to_string(id));
        return *b;
    }
    static std::vector<uint32_t> Ticks(unsigned long id)
    {
        std::vector<uint32_t> ticks;
        for (auto const& e : dynamic_cast<CumulativeDamageBuff const&>(Get(id)).m_DamageEntries)
            ticks.push_back(e.m_Tick);
        return ticks;
    }
    static std::vector<std::pair<unsigned, unsigned long>> Schedule(unsigned long id)
    {
        std::vector<std::pair<unsigned, unsigned long>> entries;
        for (auto const& e : Get(id).m_DamageSchedule)
            entries.emplace_back(e.m_DelayMs, e.m_DamageIndex);
        return entries;
    }
};
} // namespace

TEST_F(BuffLoaderTest, ElementsChooseTheirClassOrAreDropped)
{
    Load(R"X(
      <buff ID="1" Name="NoType" Duration="100"/>
      <buff ID="2" Name="Plain" Type="Default" Duration="5000" AllowImmunity="false"/>
      <buff ID="3" Name="Zero" Type="Default" Duration="5000" DurationPlayer="0"/>
      <buff ID="4" Name="Stacks" Type="Stackable" MaxStacks="5" OnAddStack="IncreaseDuration"/>
      <buff ID="5" Name="NoStacks" Type="Stackable" MaxStacks="0"/>
      <buff ID="6" Name="Future" Type="StackableDamage"/>
      <buff ID="7" Name="NoInterval" Type="CumulativeDamage"/>
      <buff ID="8" Name="Burn" Type="CumulativeDamage" TimeBetweenTicks="500" PersistsThroughDeath="true"
            PersistsOnLogout="false"/>
      <buff ID="0" Name="NoID" Type="Default"/>
      <buff ID="9" Type="Default"/>
      <buff ID="10" Name="Keep" Type="Stackable" OnAddStack="Sometimes" StacksDecrease="false"/>)X");
    for (unsigned long dropped : {1ul, 5ul, 6ul, 7ul, 9ul})
        EXPECT_FALSE(Buff::GetBuff(dropped)) << dropped;
    EXPECT_EQ(Buff::GetIDByName("NoID"), 0u);

    Buff const& plain = Get(2);
    EXPECT_NE(dynamic_cast<DefaultBuff const*>(&plain), nullptr);
    EXPECT_EQ(plain.m_Duration, 5000u);
    EXPECT_EQ(plain.m_DurationPlayer, 5000u);
    EXPECT_TRUE(plain.m_NoImmunity);
    EXPECT_FALSE(plain.CanHaveImmunity());
    EXPECT_TRUE(plain.m_DistinctCausers);
    EXPECT_TRUE(std::isinf(plain.m_MaxStoredValue));
    EXPECT_EQ(Get(3).m_DurationPlayer, 0u);
    EXPECT_FALSE(Get(3).m_NoImmunity);
    EXPECT_TRUE(Get(3).CanHaveImmunity());

    Buff const& stacks = Get(4);
    EXPECT_EQ(stacks.m_MaxStacks, 5u);
    EXPECT_EQ(stacks.m_OnAddStack, Buff::EOnAddStack_IncreaseDuration);
    EXPECT_TRUE(stacks.GetStacksDecrease());
    // An unknown word keeps the default; without "IncreaseDuration" stacks never decrease.
    EXPECT_EQ(Get(10).m_OnAddStack, Buff::EOnAddStack_ResetDuration);
    EXPECT_FALSE(Get(10).GetStacksDecrease());

    Buff const& burn = Get(8);
    EXPECT_EQ(dynamic_cast<CumulativeDamageBuff const&>(burn).m_TickIntervalMs, 500u);
    EXPECT_FALSE(burn.PersistsThroughDeath());
    EXPECT_TRUE(burn.IsSavedOnLogout());
    EXPECT_FALSE(burn.CanHaveImmunity());
}

TEST_F(BuffLoaderTest, ModifiersTriggersAndHints)
{
    Load(R"X(
      <buff ID="20" Name="Rage" Type="Default" ConflictID="fury">
        <modifier Name="Damage" Value="0.5" IsPercent="true" IsStackable="1"/>
        <modifier Name="Damage" Value="9"/>
        <modifier Value="3"/>
        <modifier Name="Shield" Value="2" LimitToStoredValue="yes" LimitToCauser="true"/>
        <removeTrigger Name="OnHit" Stacks="2" TriggerMask="0x10"/>
        <removeTrigger Name="OnHit" Stacks="7"/>
        <removeTrigger Probability="0.5"/>
        <trigger Name="OnKill" Stacks="3" TriggerMask="ff">
          <requiresBuff ID="21" Stacks="2" BuffAbilityID="FromTrigger" RemoveStacks="All"/>
          <requiresBuff ID="0"/>
          <requiresBuff ID="22" BuffAbilityID="44"/>
        </trigger>
        <trigger Name="OnKill" Stacks="9"/>
        <trigger Name="Never" Stacks="0"/>
        <ai><keepDistanceFromAllies Amount="4"/><moveToNpc ID="5"/><keepDistanceToNpc ID="6" Amount="0"/></ai>
        <ai><stayNearAllies Distance="3"/><keepDistanceToNpc ID="7" Amount="2"/><doNotAttack/></ai>
      </buff>
      <buff ID="21" Name="Calm" Type="Default" ConflictID="fury"/>)X");
    Buff const& rage = Get(20);
    ASSERT_EQ(rage.m_Modifiers.size(), 2u);
    EXPECT_EQ(rage.m_Modifiers.at("Damage"), std::make_pair<unsigned char>(17, 0.5f));
    EXPECT_EQ(rage.m_Modifiers.at("Shield"), std::make_pair<unsigned char>(96, 2.0f));
    ASSERT_EQ(rage.m_RemoveTriggers.size(), 1u);
    EXPECT_EQ(rage.m_RemoveTriggers.at("OnHit").m_Stacks, 2u);
    EXPECT_EQ(rage.m_RemoveTriggers.at("OnHit").m_Mask, 0x10u);

    std::vector<BuffTrigger> const& kills = Buff::GetBuffsByTrigger("OnKill");
    ASSERT_EQ(kills.size(), 1u);
    EXPECT_EQ(kills[0].m_Stacks, 3u);
    EXPECT_EQ(kills[0].m_Mask, 0xFFu);
    EXPECT_EQ(kills[0].m_Buff.Get(), &rage);
    ASSERT_EQ(kills[0].m_RequiredBuffs.size(), 2u);
    EXPECT_TRUE(kills[0].m_RequiredBuffs[0].m_FromTrigger && kills[0].m_RequiredBuffs[0].m_CheckAbility);
    EXPECT_EQ(kills[0].m_RequiredBuffs[0].m_RemoveStacks, 0xFFFFFFFFu);
    EXPECT_EQ(kills[0].m_RequiredBuffs[0].m_Stacks, 2u);
    EXPECT_EQ(kills[0].m_RequiredBuffs[1].m_AbilityID, 44u);
    EXPECT_TRUE(kills[0].m_RequiredBuffs[1].m_CheckAbility && !kills[0].m_RequiredBuffs[1].m_FromTrigger);
    EXPECT_TRUE(Buff::GetBuffsByTrigger("Never").empty());
    EXPECT_TRUE(Buff::GetBuffsByTrigger("Nobody").empty());

    EXPECT_EQ(rage.m_AIDistance, -3.0); // the last of the two ally rules wins
    EXPECT_EQ(rage.m_MoveToNpcs, (std::set<unsigned long>{5}));
    EXPECT_EQ(rage.m_KeepDistanceToNpcs, (std::map<unsigned long, double>{{7, 2.0}}));
    EXPECT_TRUE(rage.m_DoNotAttack);
    EXPECT_FALSE(rage.m_DoNotHeal);

    ASSERT_TRUE(rage.m_ConflictGroup);
    EXPECT_EQ(rage.m_ConflictGroup.Get(), Get(21).m_ConflictGroup.Get());
    EXPECT_EQ(*rage.m_ConflictGroup, (std::set<unsigned long>{20, 21}));
}

TEST_F(BuffLoaderTest, DamageOnHitNeedsBothAmounts)
{
    Load(R"X(
      <buff ID="30" Name="Thorns" Type="Default">
        <damageOnHit MinAmount="1"/>
        <damageOnHit Amount="{Input:GetDamage()} * 0.5" Target="Attacker" Probability="3" Type="Fire" TriggerMask="3"/>
        <damageOnHeal MinAmount="2" MaxAmount="4" Probability="-1"/>
        <damageOnHit Amount="Nope()"/>
      </buff>)X");
    Buff const& thorns = Get(30);
    ASSERT_EQ(thorns.m_DamageOnHit.size(), 2u);
    Buff::DamageOnHit_t const& hit = thorns.m_DamageOnHit[0];
    EXPECT_FALSE(hit.m_Heal);
    EXPECT_EQ(hit.m_Target, 1u);
    EXPECT_EQ(hit.m_Probability, 1.0);
    EXPECT_EQ(hit.m_DamageType, "Fire");
    EXPECT_EQ(hit.m_Mask, 3u);
    ASSERT_TRUE(hit.m_MinAmount && hit.m_MaxAmount);
    EXPECT_NE(hit.m_MinAmount.get(), hit.m_MaxAmount.get());
    Buff::Context_t context;
    context.m_Damage = 10;
    EXPECT_EQ((*hit.m_MaxAmount)(&context, nullptr), 5.0);
    EXPECT_TRUE(context.m_Cleared);
    EXPECT_TRUE(thorns.m_DamageOnHit[1].m_Heal);
    EXPECT_EQ(thorns.m_DamageOnHit[1].m_Probability, 0.0);
    // A buff that strikes back is never blocked by immunity.
    EXPECT_FALSE(thorns.CanHaveImmunity());
}

TEST_F(BuffLoaderTest, CumulativeDamageEntriesPerTick)
{
    Load(R"X(
      <buff ID="40" Name="Poison" Type="CumulativeDamage" TimeBetweenTicks="1000">
        <damage Type="Poison" Amount="{Input:GetDamage()} * 0.25" Ticks="2-5"/>
        <damage Type="Poison" Amount="1" Ticks="5-2"/>
        <damage Type="Fire" Amount="oops(" Ticks="3"/>
        <damage Type="Fire" Amount="1" Ticks="7-4294967295"/>
      </buff>)X");
    std::vector<uint32_t> ticks = Ticks(40);
    ASSERT_EQ(ticks.size(), 4u + 1 + 1 + (Buff::MaxTickRange - 7 + 1));
    EXPECT_EQ(std::vector<uint32_t>(ticks.begin(), ticks.begin() + 6), (std::vector<uint32_t>{2, 3, 4, 5, 5, 3}));
    EXPECT_EQ(ticks.back(), Buff::MaxTickRange);
    auto const& entries = dynamic_cast<CumulativeDamageBuff const&>(Get(40)).m_DamageEntries;
    EXPECT_EQ(entries[0].m_Amount.Get(), entries[3].m_Amount.Get()); // one formula per element
    EXPECT_FALSE(entries[5].m_Amount);                                // kept without a formula
    std::string const log = InitializationLog();
    EXPECT_NE(log.find("Invalid formula for damage amount in ability \"Poison\"."), std::string::npos);
    EXPECT_NE(log.find("WARNING"), std::string::npos);
}

TEST_F(BuffLoaderTest, PeriodicDamageBuildsAHiddenAbilityAndSchedule)
{
    Load(R"X(
      <buff ID="50" Name="Storm" Type="Stackable" Duration="4000">
        <damageEx Ticks="0"><damage Type="Single" Amount="1"/></damageEx>
        <damageEx TickMs="1000" Ticks="0-2"><damage Type="Single" Amount="2"/><damage Type="Self" Amount="3"/></damageEx>
        <damageEx TickMs="4294967295" Ticks="1"><damage Type="Single" Amount="4"/></damageEx>
        <damageEx TickMs="10"/>
      </buff>
      <buff ID="51" Name="Quiet" Type="Default"/>)X");
    Buff const& storm = Get(50);
    ASSERT_TRUE(storm.m_PeriodicDamageAbility);
    Ability const& ability = *storm.m_PeriodicDamageAbility;
    EXPECT_EQ(ability.m_ID, 50u);
    EXPECT_EQ(ability.m_TargetType, Ability::ETargetType_None);
    EXPECT_EQ(ability.m_GlobalCooldown, 1000u);
    EXPECT_EQ(ability.m_CastingMovementSpeed, 1.0);
    ASSERT_EQ(ability.m_Damages.size(), 4u);
    EXPECT_EQ(ability.m_Damages[2]->m_Index, 2u);
    EXPECT_EQ(ability.m_Damages[2]->m_Ability, &ability);
    EXPECT_FALSE(AbilityLoader::GetAbility(50ul));
    // The first element has no "TickMs": its component joins the ability, not the schedule.
    // The huge tick length saturates instead of wrapping to 4294967294 x 2.
    EXPECT_EQ(Schedule(50), (std::vector<std::pair<unsigned, unsigned long>>{
                                {1000, 1}, {1000, 2}, {2000, 1}, {2000, 2}, {3000, 1}, {3000, 2}, {0xFFFFFFFFu, 3}}));
    EXPECT_FALSE(storm.CanHaveImmunity());
    EXPECT_FALSE(Get(51).m_PeriodicDamageAbility);
    EXPECT_TRUE(Get(51).m_DamageSchedule.empty());
}

TEST_F(BuffLoaderTest, FirstDefinitionOfAnIdentifierOrNameStays)
{
    Load(R"X(
      <buff ID="60" Name="Old" Type="Default"><trigger Name="OnHit"/></buff>
      <buff ID="60" Name="New" Type="Default"><trigger Name="OnHit"/></buff>
      <buff ID="61" Name="Old" Type="Default"/>)X");
    EXPECT_EQ(Get(60).m_Name, "Old");
    EXPECT_EQ(Buff::GetBuff(std::string("New"))->m_ID, 60u);
    EXPECT_NE(Buff::GetBuff(std::string("New")).Get(), Buff::GetBuff(60ul).Get());
    EXPECT_EQ(Buff::GetIDByName("Old"), 60u);
    EXPECT_EQ(Buff::GetBuffsByTrigger("OnHit").size(), 2u);
    EXPECT_TRUE(Buff::GetBuff(61ul));
}

TEST_F(BuffLoaderTest, AFileThatCannotBeReadIsReported)
{
    WriteData("buffs.xml", "<buffs><buff ID=\"1\"");
    EXPECT_FALSE(Buff::Initialize());
    EXPECT_NE(StartupLog().find("Could not load buffs. The file data/buffs.xml may be missing, could not be accessed, "
                                "or is invalid."),
              std::string::npos);
    EXPECT_FALSE(Buff::GetBuff(1ul));
}

TEST_F(BuffLoaderTest, SampleContentLoadsWithoutErrors)
{
    Buff::Path = std::string(VS_SOURCE_DIR) + "/data/buffs.xml";
    ASSERT_TRUE(Buff::Initialize());
    for (char const* name : {"Creeping Venom", "Smouldering", "Tailwind", "Dazed", "Stone Skin"})
        EXPECT_TRUE(Buff::GetBuff(std::string(name))) << name;
    EXPECT_EQ(Get(Buff::GetIDByName("Creeping Venom")).m_DamageSchedule.size(), 6u);
    EXPECT_EQ(InitializationLog().find("ERROR"), std::string::npos) << InitializationLog();
    EXPECT_EQ(StartupLog().find("ERROR"), std::string::npos);
}
