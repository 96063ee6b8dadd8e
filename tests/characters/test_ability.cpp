// Ability targeting: refusals with their packets, the begin-cast packet, the retry after a
// cooldown and the undo of a cast whose script test fails.
#include <chrono>
#include <set>
#include <thread>

#include "character_fixture.h"
#include "server/system.h"
#include "server/tick.h"

using namespace CharacterTest;

namespace
{
constexpr unsigned long ABILITY = 0x500000007ul; // plug-in 0x500000000
constexpr unsigned int REQUEST = 0x01020304u;

class AbilityTest : public CharacterTestBase
{
public:
    void SetUp() override
    {
        CharacterTestBase::SetUp();
        caster = MakePlayer(5001, 1);
        caster.Player->m_AbilitiesAndTalents->m_LearnedAbilities.insert(ABILITY);
        caster.Player->m_Stats->m_Mana = 100;
        wolf = MakeNPC(90);
        wolf->m_Position = {3, 0, 0};
    }
    SharedPointer<Ability> Register(std::function<void(Ability&)> const& change = nullptr)
    {
        SharedPointer<Ability> ability = MakeShared(new Ability());
        ability->m_ID = ABILITY;
        ability->m_Name = "Bite";
        ability->m_TargetType = Ability::ETargetType_Hostile;
        ability->m_Mana = 10;
        ability->m_CastTime = 1500;
        ability->m_Cooldown = 5000;
        if (change)
            change(*ability);
        AbilityLoader::Register(ability);
        return ability;
    }
    void Use(Character_t::ETargetOfAbilityTargetType kind = Character_t::ETargetOfAbilityTargetType_NPC,
             unsigned long target = 90)
    {
        Character_t::TargetOfAbility(caster.Player, target, kind, ABILITY, REQUEST, true);
        RunQueuedJobs();
    }
    void AddModifierBuff(SharedPointer<Entity> const& owner, std::string const& key, float value, unsigned long id)
    {
        SharedPointer<Buff> definition = MakeBuff(id);
        definition->m_Modifiers[key] = {0, value};
        Entity::AddBuff(owner, Entity::INVALID_BUFF_CAUSER_ID,
                        Buff::CreateBuff(owner, SharedPointer<Entity>(), definition, GetHighPrecisionTime(), 0, 1, 0,
                                         NO_QUEST_ID, 1));
    }

    TestPlayer caster;
    SharedPointer<NPC_t> wolf;
};
} // namespace

TEST_F(AbilityTest, EveryRefusalSendsOneCode)
{
    struct Case
    {
        char const* name;
        uint32_t code;
        std::function<void(AbilityTest&, Ability&)> setUp;
        Character_t::ETargetOfAbilityTargetType kind = Character_t::ETargetOfAbilityTargetType_NPC;
    };
    std::vector<Case> const cases = {
        {"no target", 700, [](AbilityTest&, Ability&) {}, Character_t::ETargetOfAbilityTargetType_None},
        {"other instance", 700, [](AbilityTest& t, Ability&) { t.wolf->m_InstanceID = 4; }},
        {"dead target", 701, [](AbilityTest& t, Ability&) { t.wolf->m_Dead = true; }},
        {"living target for a Dead ability", 707, [](AbilityTest&, Ability& a) { a.m_Dead = true; }},
        {"friendly target", 702, [](AbilityTest& t, Ability&) { t.wolf->m_BaseAttitude = 0; }},
        {"Position ability", 702, [](AbilityTest&, Ability& a) { a.m_TargetType = Ability::ETargetType_Position; }},
        {"below MinHealth", 702, [](AbilityTest& t, Ability& a) { a.m_MinHealth = 0.5, t.wolf->m_HealthRelative = 0.4; }},
        {"not attackable", 702, [](AbilityTest& t, Ability&) { t.wolf->m_Flags = 1ull << 18; }},
        {"in a vehicle", 703, [](AbilityTest& t, Ability&) { t.caster.Player->m_Position->m_VehicleID = 3; }},
        {"required buff missing", 703, [](AbilityTest&, Ability& a) { a.m_RequiredBuffs.push_back({true, 1, MakeBuff(150)}); }},
        {"not learned", 704, [](AbilityTest& t, Ability&) { t.caster.Player->m_AbilitiesAndTalents->m_LearnedAbilities.clear(); }},
        {"not enough mana", 705, [](AbilityTest& t, Ability&) { t.caster.Player->m_Stats->m_Mana = 9; }},
        {"negative mana cost", 705,
         [](AbilityTest& t, Ability&) { t.AddModifierBuff(t.caster.Player, "Ability:Bite:GetManaCost", -1000, 151); }},
        {"silenced", 706, [](AbilityTest& t, Ability&) { t.AddModifierBuff(t.caster.Player, "Silence", 1, 152); }},
        {"dead player", 800, [](AbilityTest& t, Ability&) { t.caster.Player->m_Stats->m_Health = 0; }},
        {"in combat", 1200,
         [](AbilityTest& t, Ability& a) {
             a.m_AllowUseInCombat = false;
             CharacterBase::AddInCombatWith(SharedPointer<CharacterBase>(t.caster.Player), MakeNPC(91));
             t.caster.TakeSent();
         }},
        {"in an instance", 1202,
         [](AbilityTest& t, Ability& a) {
             a.m_AllowUseInInstance = false;
             t.caster.Player->m_Position->m_InstanceID = t.wolf->m_InstanceID = 4;
         }},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        for (bool prediction : {false, true})
        {
            SharedPointer<Ability> ability = Register([&](Ability& a) { a.m_AllowClientPrediction = prediction; });
            c.setUp(*this, *ability);
            Use(c.kind);
            std::vector<Sent_t> sent = caster.TakeSent();
            // The abort packet (priority 0) comes first in the queue order, the error (priority 3) after.
            ASSERT_EQ(sent.size(), prediction ? 2u : 1u);
            Sent_t const& error = sent.back();
            EXPECT_EQ(error.Type, 13u);
            EXPECT_EQ(error.Payload, (std::vector<uint8_t>{0, 0, uint8_t(c.code >> 8), uint8_t(c.code)}));
            if (prediction)
            {
                EXPECT_EQ(sent[0].Type, 123u);
                EXPECT_EQ(sent[0].Payload, (std::vector<uint8_t>{1, 2, 3, 4, 3}));
            }
            EXPECT_FALSE(caster.Player->m_CurrentCastEvent);
            EXPECT_EQ(caster.Player->GetCooldown(ABILITY, Entity::ECooldownType_Ability, GetHighPrecisionTime()), 0u);
        }
    }

    // An unknown ability sends only the abort packet.
    Character_t::TargetOfAbility(caster.Player, 90, Character_t::ETargetOfAbilityTargetType_NPC, 999, REQUEST, true);
    std::vector<Sent_t> sent = caster.TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Type, 123u);
}

TEST_F(AbilityTest, BeginCastPacketAndTarget)
{
    Register();
    Use();
    std::vector<Sent_t> sent = caster.TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Type, 40u);
    EXPECT_EQ(sent[0].Priority, 0u);
    std::vector<uint8_t> const& p = sent[0].Payload;
    ASSERT_EQ(p.size(), 37u);
    EXPECT_EQ(LoadBig64(p, 0), ABILITY);
    EXPECT_EQ(LoadBig32(p, 8), 1500u);
    EXPECT_EQ(LoadBig32(p, 12), 0u);
    EXPECT_EQ(LoadBig64(p, 16), 5001u);
    EXPECT_EQ(LoadBig64(p, 24), 90u);
    EXPECT_EQ(LoadBig32(p, 32), REQUEST);
    EXPECT_EQ(p[36], 64u); // an NPC target
    EXPECT_EQ(caster.Player->m_CurrentTarget, wolf.Get()); // the key of the target once in combat
    ASSERT_TRUE(caster.Player->m_CurrentCastEvent);
    EXPECT_EQ(caster.Player->m_CurrentCastEvent->GetType(), 0u);
    EXPECT_EQ(caster.Player->m_Stats->m_Mana, 100u); // spent by the cast event, not here
    EXPECT_GT(caster.Player->GetCooldown(ABILITY, Entity::ECooldownType_Ability, GetHighPrecisionTime()), 4000u);
}

TEST_F(AbilityTest, RetryOnceAfterTheCooldown)
{
    Register([](Ability& a) { a.m_CastTime = 0; });
    TickManager* manager = new TickManager(5, 0, [] {});
    System::TickManagers[0] = manager;
    {
        LOCK lock(*caster.Player->GetDefaultMutex());
        caster.Player->m_Cooldowns[{Entity::ECooldownType_Ability, ABILITY}].m_Charges = {
            {GetHighPrecisionTime() + TIME::FromMs(300), 5000}};
    }
    Use();
    EXPECT_TRUE(caster.TakeSent().empty()); // no error, no abort: a retry is pending
    {
        LOCK lock(*caster.Player->GetDefaultMutex());
        EXPECT_TRUE(caster.Player->m_RetryPending);
    }
    Use(); // ignored while the retry is pending
    EXPECT_TRUE(caster.TakeSent().empty());

    std::vector<Sent_t> sent;
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The begin-cast of the retried use, then (from the cast event, in either order with it) the
    // caster's resources after paying and the end of the cast.
    while (sent.size() < 3 && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        for (Sent_t& s : caster.TakeSent())
            sent.push_back(std::move(s));
    }
    System::TickManagers[0] = nullptr;
    delete manager;
    std::multiset<uint32_t> types;
    for (Sent_t const& s : sent)
        types.insert(s.Type);
    EXPECT_EQ(types, (std::multiset<uint32_t>{24, 40, 123})); // the instant cast goes to the player alone
    LOCK lock(*caster.Player->GetDefaultMutex());
    EXPECT_FALSE(caster.Player->m_RetryPending);
}

TEST_F(AbilityTest, FailedScriptTestUndoesTheCast)
{
    Register([](Ability& a) { a.m_Scripts.push_back({"", "CanBite", "", ""}); });
    bool answer = false;
    LuaPluginManager::RegisterAbilityFunction(0x500000000ul, "CanBite",
                                              [&](unsigned long, TIME const&, SharedPointer<Ability const> const&,
                                                  SharedPointer<CharacterBase> const& c, SharedPointer<CharacterBase> const& t) {
                                                  EXPECT_EQ(c.Get(), caster.Player.Get());
                                                  EXPECT_EQ(t.Get(), wolf.Get());
                                                  return answer;
                                              });
    TIME const castEndBefore = caster.Player->m_Cast.m_End;
    Use();
    EXPECT_TRUE(caster.TakeSent().empty());
    EXPECT_EQ(caster.Player->m_Cast.m_End, castEndBefore);
    EXPECT_EQ(caster.Player->GetCooldown(ABILITY, Entity::ECooldownType_Ability, GetHighPrecisionTime()), 0u);
    EXPECT_FALSE(caster.Player->m_CurrentCastEvent);

    answer = true;
    Use();
    EXPECT_EQ(caster.TakeTypes(), std::vector<uint32_t>{40});
}
