// The ability cast when it falls due: silence, mana, channels, charges, its packets and the
// order of its script calls.
#include <pugixml.hpp>

#include <cmath>

#include "character_fixture.h"
#include "server/tickevents.h"

using namespace CharacterTest;

namespace
{
constexpr unsigned long CAST_ABILITY = 0x600000009ul; // plug-in 0x600000000
constexpr uint32_t CAST_ID = 0x0A0B0C0Du;

class CastTest : public CharacterTestBase
{
public:
    void SetUp() override
    {
        CharacterTestBase::SetUp();
        caster = MakePlayer(6001, 1);
        caster.Player->m_AbilitiesAndTalents->m_LearnedAbilities.insert(CAST_ABILITY);
        caster.Player->m_Stats->m_Mana = 1000;
        wolf = MakeNPC(91);
        wolf->m_Position = {3, 0, 0};
    }
    SharedPointer<Ability> MakeAbility(double mana = 0)
    {
        SharedPointer<Ability> ability = MakeShared(new Ability());
        ability->m_ID = CAST_ABILITY;
        ability->m_Name = "Zap";
        ability->m_TargetType = Ability::ETargetType_Hostile;
        ability->m_Mana = mana;
        return ability;
    }
    // A due cast of the ability as the caster's current cast; runs it once.
    SharedPointer<TickEventCastAbility> Cast(SharedPointer<Ability const> const& ability, bool triggered = false,
                                             SharedPointer<CharacterBase> const& target = nullptr)
    {
        SharedPointer<TickEventCastAbility> event = MakeShared(new TickEventCastAbility(
            0, ability, caster.Player, target ? target : SharedPointer<CharacterBase>(wolf), triggered ? ~0u : CAST_ID));
        event->m_Triggered = triggered;
        caster.Player->m_CurrentCastEvent = event;
        event->m_DueTime = GetHighPrecisionTime();
        event->DoTickAction();
        event->OnCompleted();
        return event;
    }
    static void AddChannel(Ability& ability, char const* ticks, char const* duration)
    {
        std::unique_ptr<AbilityDamage> component;
        pugi::xml_document doc;
        std::string const text = std::string("<damage Type=\"Single\" Attitude=\"Hostile\" Time=\"Channeled\" Amount=\"1\"") +
                                 " NumTicks=\"" + ticks + "\" Duration=\"" + duration + "\"/>";
        doc.load_string(text.c_str());
        AbilityLoader::LoadDamage(doc.first_child(), component, "Zap");
        ASSERT_TRUE(component);
        component->m_Ability = &ability;
        component->m_Index = ability.m_Damages.size();
        ability.m_Damages.push_back(SharedPointer<AbilityDamage>(MakeShared(component.release())));
    }
    std::vector<Sent_t> Sent(uint32_t type)
    {
        std::vector<Sent_t> found;
        for (Sent_t& s : caster.TakeSent())
            if (s.Type == type)
                found.push_back(std::move(s));
        return found;
    }

    TestPlayer caster;
    SharedPointer<NPC_t> wolf;
};
} // namespace

TEST_F(CastTest, ManaIsPaidOrTheCastAborts)
{
    SharedPointer<Ability> ability = MakeAbility(100);
    caster.Player->m_Level->m_Value = 11;
    // Level 11 pays 100 x 1.1^10 = 259.37..., truncated.
    caster.Player->m_Stats->m_Mana = 258;
    Cast(ability);
    EXPECT_EQ(caster.Player->m_Stats->m_Mana, 258u);
    std::vector<Sent_t> aborts = Sent(123);
    ASSERT_EQ(aborts.size(), 1u);
    ASSERT_EQ(aborts[0].Payload.size(), 5u);
    EXPECT_EQ(LoadBig32(aborts[0].Payload, 0), CAST_ID);
    EXPECT_EQ(aborts[0].Payload[4], 2u);
    EXPECT_FALSE(caster.Player->m_CurrentCastEvent);

    caster.Player->m_Stats->m_Mana = 259;
    SharedPointer<TickEventCastAbility> done = Cast(ability);
    EXPECT_EQ(caster.Player->m_Stats->m_Mana, 0u);
    EXPECT_TRUE(done->m_CarriedOut.load());
    std::vector<Sent_t> sent = caster.TakeSent();
    std::vector<uint32_t> types;
    for (Sent_t const& s : sent)
        types.push_back(s.Type);
    // The end of the cast (reason 0) and the caster's new resources.
    EXPECT_NE(std::find(types.begin(), types.end(), 123u), types.end());
    EXPECT_NE(std::find(types.begin(), types.end(), 24u), types.end());

    // Triggered: nothing is paid, no end packet.
    caster.Player->m_Stats->m_Mana = 5;
    Cast(ability, true);
    EXPECT_EQ(caster.Player->m_Stats->m_Mana, 5u);
    EXPECT_TRUE(Sent(123).empty());
}

TEST_F(CastTest, SilenceStopsAllButTriggeredCasts)
{
    SharedPointer<Ability> ability = MakeAbility(10);
    SharedPointer<Buff> silence = MakeBuff(201, Buff::EBuffType_Default);
    silence->m_Modifiers["Silence"] = {0, 1.0f};
    Entity::AddBuff(caster.Player, Entity::INVALID_BUFF_CAUSER_ID,
                    Buff::CreateBuff(caster.Player, SharedPointer<Entity>(), silence, GetHighPrecisionTime(), 0, 1, 0,
                                     NO_QUEST_ID, 1));
    SharedPointer<TickEventCastAbility> silenced = Cast(ability);
    EXPECT_TRUE(silenced->IsDeletionRequested());
    EXPECT_FALSE(silenced->m_CarriedOut.load());
    EXPECT_EQ(caster.Player->m_Stats->m_Mana, 1000u);
    std::vector<Sent_t> aborts = Sent(123);
    ASSERT_EQ(aborts.size(), 1u);
    EXPECT_EQ(aborts[0].Payload[4], 1u);

    SharedPointer<TickEventCastAbility> triggered = Cast(ability, true);
    EXPECT_TRUE(triggered->m_CarriedOut.load());
    EXPECT_FALSE(triggered->CanBeCastWhileMoving(GetHighPrecisionTime()));
}

TEST_F(CastTest, ChannelsStartWithTheirTickLength)
{
    struct Case_t
    {
        char const* ticks;
        char const* duration;
        bool starts;
        uint32_t interval;
        int32_t runs;
    };
    for (Case_t const c : {Case_t{"3", "1000", true, 333, 3}, Case_t{"3", "1", false, 0, 0},
                           Case_t{"0.5", "1000", false, 0, 0}, Case_t{"4294967296", "1000", true, 0, INT32_MAX}})
    {
        SharedPointer<Ability> ability = MakeAbility();
        AddChannel(*ability, c.ticks, c.duration);
        caster.Player->m_ChannelledCasts.clear();
        caster.TakeSent();
        Cast(ability);
        ASSERT_EQ(caster.Player->m_ChannelledCasts.size(), c.starts ? 1u : 0u) << c.ticks << " " << c.duration;
        std::vector<Sent_t> begins = Sent(40);
        if (!c.starts)
        {
            EXPECT_TRUE(begins.empty());
            continue;
        }
        EXPECT_EQ(caster.Player->m_ChannelledCasts[0]->m_Interval, c.interval);
        EXPECT_EQ(caster.Player->m_ChannelledCasts[0]->m_RemainingRuns, c.runs);
        ASSERT_EQ(begins.size(), 1u);
        ASSERT_EQ(begins[0].Payload.size(), 37u);
        EXPECT_EQ(LoadBig64(begins[0].Payload, 0), CAST_ABILITY);
        EXPECT_EQ(LoadBig32(begins[0].Payload, 8), 1000u);
        EXPECT_EQ(begins[0].Payload[36], 68u); // an NPC target
        for (SharedPointer<TickEvent> const& channel : caster.Player->m_ChannelledCasts)
            channel->RequestDeletion();
    }
    // A player target gets flag 4.
    TestPlayer friendOf = MakePlayer(6002, 1);
    SharedPointer<Ability> ability = MakeAbility();
    AddChannel(*ability, "2", "500");
    caster.TakeSent();
    Cast(ability, false, friendOf.Player);
    std::vector<Sent_t> begins = Sent(40);
    ASSERT_EQ(begins.size(), 1u);
    EXPECT_EQ(begins[0].Payload[36], 4u);
    caster.Player->m_ChannelledCasts.clear();
}

TEST_F(CastTest, ChargesFollowTheModifiedCount)
{
    SharedPointer<Ability> ability = MakeAbility();
    using Charge_t = Player_t::Cooldown_t::Charge_t;
    auto& charges = caster.Player->m_Cooldowns[{Entity::ECooldownType_Ability, CAST_ABILITY}].m_Charges;
    TIME const old = TIME::FromMs(5);
    charges = {Charge_t{old, 7}};
    ability->m_Charges = 3;
    Cast(ability);
    ASSERT_EQ(charges.size(), 3u);
    EXPECT_EQ(charges[2], (Charge_t{old, 7}));
    EXPECT_EQ(charges[0].m_DurationMs, 0u);

    ability->m_Charges = 0;
    Cast(ability);
    ASSERT_EQ(charges.size(), 1u);
    EXPECT_EQ(charges[0].m_DurationMs, 0u);

    // A huge count is capped.
    ability->m_Charges = 0xFFFFFFFFu;
    Cast(ability);
    EXPECT_EQ(charges.size(), TickEventCastAbility::MaxCharges);
}

TEST_F(CastTest, ScriptsRunInOrderAfterTheCast)
{
    SharedPointer<Ability> ability = MakeAbility();
    ability->m_Scripts = {{"p::first", "", "", ""}, {"", "", "", ""}, {"p::second", "", "", ""}};
    std::vector<std::string> calls;
    for (char const* name : {"p::first", "p::second"})
        LuaPluginManager::RegisterAbilityFunction(ability->GetPluginID(), name,
                                                  [&calls, name](unsigned long, TIME const&, SharedPointer<Ability const> const&,
                                                                 SharedPointer<CharacterBase> const&,
                                                                 SharedPointer<CharacterBase> const&) {
                                                      calls.push_back(name);
                                                      return false;
                                                  });
    SharedPointer<TickEventCastAbility> event = MakeShared(new TickEventCastAbility(500, ability, caster.Player, wolf, CAST_ID));
    event->m_CompletionCallbacks.push_back([&calls] { calls.push_back("completion"); });
    event->m_DueTime = GetHighPrecisionTime();
    event->DoTickAction();
    EXPECT_EQ(calls, (std::vector<std::string>{"completion", "p::first", "p::second"}));

    // Without a cast time the creator ran the scripts already.
    calls.clear();
    Cast(ability);
    EXPECT_TRUE(calls.empty());
}
