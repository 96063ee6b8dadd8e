// The ability cast when it falls due: silence, mana, channels, talent-only components, spawns,
// charges, its packets and the order of its script calls; the profession cast.
#include <pugixml.hpp>

#include <cmath>

#include "../terrain/flat_terrain.h"
#include "character_fixture.h"
#include "content/items.h"
#include "content/model.h"
#include "content/species.h"
#include "content/talentmanager.h"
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
    {
        types.push_back(s.Type);
        if (s.Type == 123)
        {
            ASSERT_EQ(s.Payload.size(), 5u);
            EXPECT_EQ(s.Payload[4], 0u);
        }
    }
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

namespace
{
// Counts the spawn-point searches of a cast and the points already taken at each.
class SpawnCountingTerrain : public FlatTerrain
{
public:
    using FlatTerrain::GetSpawnPoint;
    std::pair<VECTOR3<double, double, double>, double>
    GetSpawnPoint(VECTOR3<double, double, double> const& wanted, double facing, double, VECTOR2<double, double> const&,
                  unsigned short flags, SharedPointer<Player_t> const&, TIME, std::set<unsigned long> const&,
                  unsigned long, SpawnCandidates_t const& taken, unsigned int, VECTOR3<long, long, long> const& box,
                  VECTOR3<double, double, double> const&, VECTOR3<double, double, double> const&,
                  VECTOR3<double, double, double> const&) override
    {
        m_Flags = flags;
        m_Box = box;
        m_TakenSeen.push_back(taken.size());
        if (!taken.empty())
            m_Radius = taken.back().second;
        return {wanted + VECTOR3<double, double, double>(double(taken.size()), 0, 0), facing};
    }
    std::vector<size_t> m_TakenSeen;
    unsigned short m_Flags = 0;
    VECTOR3<long, long, long> m_Box;
    double m_Radius = 0;
};
} // namespace

TEST_F(CastTest, SpawnsSearchPlacesUpToTheCap)
{
    constexpr unsigned long SpawnSpecies = 0x4242;
    std::string const modelName = "test/spawnling.vmod";
    auto* species = new NpcSpecies;
    species->m_ID = SpawnSpecies;
    species->m_FileName = modelName;
    Species::IdMap[SpawnSpecies] = MakeShared<Species const>(species);
    SharedPointer<AnimatedModel> model = MakeShared(new AnimatedModel(modelName));
    model->m_Size = {0.6, 1.1, -0.9};
    {
        LOCK lock(AnimatedModel::ModelMapMutex);
        AnimatedModel::ModelMap[modelName] = model;
    }
    SharedPointer<SpawnCountingTerrain> terrain = MakeShared(new SpawnCountingTerrain());
    caster.Player->m_Position->m_Terrain = SharedPointer<Terrain>(terrain);

    struct Case_t
    {
        uint64_t npc;
        uint64_t count;
        size_t searches;
    };
    for (Case_t const c : {Case_t{SpawnSpecies, 3, 3}, Case_t{SpawnSpecies, 0, 0}, Case_t{0x999, 5, 0},
                           Case_t{SpawnSpecies, ~0ull, TickEventCastAbility::MaxSpawnsPerEntry}})
    {
        SharedPointer<Ability> ability = MakeAbility();
        Ability::SpawnNpc_t spawn;
        spawn.m_NpcID = c.npc;
        spawn.m_Count = c.count;
        ability->m_SpawnNpcs = {spawn};
        terrain->m_TakenSeen.clear();
        Cast(ability);
        ASSERT_EQ(terrain->m_TakenSeen.size(), c.searches) << c.count;
        // Each search keeps clear of the points found before it in this entry.
        for (size_t k = 0; k < c.searches; ++k)
            EXPECT_EQ(terrain->m_TakenSeen[k], k);
    }
    EXPECT_EQ(terrain->m_Flags, 393u);
    EXPECT_EQ(terrain->m_Box, (VECTOR3<long, long, long>(3, 5, -3)));
    EXPECT_DOUBLE_EQ(terrain->m_Radius, 1.8); // 2 x max(|0.6|, |-0.9|)

    // "CloneLook" takes the caster's own species.
    caster.Player->m_Appearance->m_SpeciesID = SpawnSpecies;
    SharedPointer<Ability> clone = MakeAbility();
    Ability::SpawnNpc_t spawn;
    spawn.m_NpcID = 0x999;
    spawn.m_Count = 2;
    spawn.m_Flags = 0x80000;
    clone->m_SpawnNpcs = {spawn};
    terrain->m_TakenSeen.clear();
    Cast(clone);
    EXPECT_EQ(terrain->m_TakenSeen.size(), 2u);

    caster.Player->m_Position->m_Terrain = SharedPointer<Terrain>();
    Species::IdMap.erase(SpawnSpecies);
    LOCK lock(AnimatedModel::ModelMapMutex);
    AnimatedModel::ModelMap.erase(modelName);
}

TEST_F(CastTest, TalentOnlyComponentsNeedTheirTalent)
{
    SharedPointer<Talent_t> talent = MakeShared(new Talent_t());
    talent->m_ID = 77;
    talent->m_Name = "Focus";
    talent->m_EnabledAbilityDamage[CAST_ABILITY] = {1};
    ItemWeapon::WeaponTypes["Wand"].m_Talents = {SharedPointer<Talent_t const>(talent)};
    caster.Player->m_MainHandWeaponType = "Wand";

    SharedPointer<Ability> ability = MakeAbility();
    AddChannel(*ability, "2", "1000");
    AddChannel(*ability, "2", "1000");
    AddChannel(*ability, "2", "1000");
    for (SharedPointer<AbilityDamage> const& damage : ability->m_Damages)
        damage->m_TalentOnly = true;

    struct Case_t
    {
        uint8_t rank;
        size_t channels;
    };
    for (Case_t const c : {Case_t{0, 0}, Case_t{2, 1}})
    {
        caster.Player->m_AbilitiesAndTalents->m_TalentPoints["Wand"][77] = c.rank;
        EXPECT_EQ(caster.Player->GetEnabledDamageIndices(CAST_ABILITY).size(), c.channels);
        caster.Player->m_ChannelledCasts.clear();
        Cast(ability);
        ASSERT_EQ(caster.Player->m_ChannelledCasts.size(), c.channels) << int(c.rank);
        for (SharedPointer<TickEvent> const& channel : caster.Player->m_ChannelledCasts)
        {
            auto const* damage = dynamic_cast<TickEventChannelAbilityDamage const*>(channel.Get());
            ASSERT_NE(damage, nullptr);
            EXPECT_EQ(damage->m_DamageIndex, 1u);
            channel->RequestDeletion();
        }
    }
    // Another weapon type's talents do not count.
    caster.Player->m_MainHandWeaponType = "Axe";
    EXPECT_TRUE(caster.Player->GetEnabledDamageIndices(CAST_ABILITY).empty());
    caster.Player->m_ChannelledCasts.clear();
    ItemWeapon::WeaponTypes.erase("Wand");
}

TEST_F(CastTest, ProfessionCastRunsItsFunctionsThenEnds)
{
    SharedPointer<Ability> ability = MakeAbility();
    ability->m_Scripts = {{"craft::refine", "", "", ""}, {"", "craft::check", "", ""}};
    struct Call_t
    {
        unsigned long seed;
        VECTOR2<unsigned char, unsigned short> position;
    };
    std::vector<Call_t> calls;
    LuaPluginManager::RegisterProfessionAbilityFunction(
        ability->GetPluginID(), "craft::refine",
        [&calls](unsigned long seed, TIME const&, SharedPointer<Ability const> const&, SharedPointer<CharacterBase> const&,
                 VECTOR2<unsigned char, unsigned short> const& position) {
            calls.push_back({seed, position});
            return true;
        });
    VECTOR2<unsigned char, unsigned short> const position(2, 300);
    auto start = [&](uint32_t castMs) {
        SharedPointer<TickEventCastProfessionAbility> event =
            MakeShared(new TickEventCastProfessionAbility(castMs, ability, caster.Player, position));
        event->m_DueTime = GetHighPrecisionTime();
        return event;
    };

    SharedPointer<TickEventCastProfessionAbility> event = start(1500);
    EXPECT_EQ(event->GetType(), 2u);
    EXPECT_EQ(event->m_Interval, 1500u);
    EXPECT_FALSE(event->m_StartAtOnce);
    caster.Player->m_CurrentCastEvent = event;
    event->DoTickAction();
    event->OnCompleted();
    ASSERT_EQ(calls.size(), 1u); // the entry without "Func" calls nothing
    EXPECT_NE(calls[0].seed, 0u);
    EXPECT_EQ(calls[0].position, position);
    EXPECT_FALSE(caster.Player->m_CurrentCastEvent);
    std::vector<Sent_t> aborts = Sent(123);
    ASSERT_EQ(aborts.size(), 1u);
    ASSERT_EQ(aborts[0].Payload.size(), 5u);
    EXPECT_EQ(LoadBig32(aborts[0].Payload, 0), 0xFFFFFFFFu);
    EXPECT_EQ(aborts[0].Payload[4], 0u);
    EXPECT_EQ(aborts[0].Priority, 0u);

    // A newer cast in the slot: the functions still run, the slot and the client are left alone.
    calls.clear();
    SharedPointer<TickEventCastProfessionAbility> older = start(500);
    SharedPointer<TickEventCastProfessionAbility> newer = start(500);
    caster.Player->m_CurrentCastEvent = newer;
    older->DoTickAction();
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_EQ(caster.Player->m_CurrentCastEvent.Get(), static_cast<TickEvent*>(newer.Get()));
    EXPECT_TRUE(Sent(123).empty());
    caster.Player->m_CurrentCastEvent.Reset();

    // Without a registered function the call reports "not run".
    LuaPluginManager scripts;
    EXPECT_FALSE(scripts.CallProfessionAbilityFunction(ability->GetPluginID(), "craft::missing", 1,
                                                       GetHighPrecisionTime(), ability, caster.Player, position));
}
