// Damage components resolved against characters (rolls, draws, delays and stepping, shapes,
// limits, line of sight, AI ranges) and applied through CharacterBase::ApplyAbilityDamage and
// its buff and terrain-effect forms, with their tick events.
#include <pugixml.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "character_fixture.h"
#include "characters/character_damage.h"
#include "server/system.h"
#include "server/tickevents.h"
#include "terrain/flat_terrain.h"

using namespace CharacterTest;

namespace
{
using Vec3 = VECTOR3<double, double, double>;
using DamageList_t = AbilityDamage::DamageList_t;

class ResolutionTest : public CharacterTestBase
{
protected:
    void SetUp() override
    {
        CharacterTestBase::SetUp();
        caster = MakePlayer(8000);
        target = MakeNPC(8001);
        target->m_Position = Vec3(0, 0, 0);
    }

    // An NPC hostile to the caster standing at `p`.
    SharedPointer<CharacterBase> At(unsigned long id, Vec3 const& p)
    {
        SharedPointer<NPC_t> npc = MakeNPC(id);
        npc->m_Position = p;
        return npc;
    }

    AbilityDamage::Context_t Context(Vec3 const& direction = Vec3(0, 0, 1))
    {
        return AbilityDamage::Context_t(caster.Player, target, SharedPointer<Terrain>(), TIME(0),
                                        UniversePositionHighPrecision_t(Vec3(0, 0, -1)),
                                        UniversePositionHighPrecision_t(Vec3(0, 0, 0)), direction);
    }

    struct Result_t
    {
        std::optional<DamageList_t> Hits;
        uint32_t Next = 0;
        std::set<unsigned long> Ids() const
        {
            std::set<unsigned long> ids;
            if (Hits)
                for (AbilityDamage_DamageDesc_t const& d : *Hits)
                    ids.insert(d.m_Target->GetID());
            return ids;
        }
    };

    Result_t Resolve(AbilityDamage const& component, std::vector<SharedPointer<CharacterBase>> const& candidates,
                     uint32_t elapsed, AbilityDamage::HitSet_t& hitSet, XOrShift_RNG_64& rng,
                     Vec3 const& direction = Vec3(0, 0, 1))
    {
        AbilityDamage::Context_t context = Context(direction);
        Result_t r;
        DeferredActions_t deferred;
        uint32_t reach = 0;
        r.Hits = component.GetDamage(context, rng, caster.Player, target, candidates, elapsed, r.Next, hitSet, deferred,
                                     LockedEntities_t::None(), reach, nullptr, nullptr);
        return r;
    }
    Result_t ResolveOnce(AbilityDamage const& component, std::vector<SharedPointer<CharacterBase>> const& candidates,
                         Vec3 const& direction = Vec3(0, 0, 1))
    {
        AbilityDamage::HitSet_t hitSet;
        XOrShift_RNG_64 rng(7);
        return Resolve(component, candidates, 0, hitSet, rng, direction);
    }

    TestPlayer caster;
    SharedPointer<NPC_t> target;
};
} // namespace

TEST_F(ResolutionTest, ProbabilityAndAmountDraws)
{
    auto never = LoadComponent(R"X(<d Type="Single" Probability="0" Amount="5"/>)X");
    auto always = LoadComponent(R"X(<d Type="Single" Probability="1" Amount="5"/>)X");
    XOrShift_RNG_64 rng(3);
    AbilityDamage::HitSet_t hitSet;
    for (int i = 0; i < 200; ++i)
    {
        EXPECT_FALSE(Resolve(*never, {}, 0, hitSet, rng).Hits);
        Result_t const r = Resolve(*always, {}, 0, hitSet, rng);
        ASSERT_TRUE(r.Hits);
        ASSERT_EQ(r.Hits->size(), 1u);
        EXPECT_EQ((*r.Hits)[0].m_Amount, 5.0);
        EXPECT_EQ((*r.Hits)[0].m_Target, SharedPointer<CharacterBase>(target));
    }

    struct Row
    {
        char const* Xml;
        double Lo, Hi;
        bool Advances;
    };
    Row const rows[] = {
        {R"X(<d Type="Single" MinAmount="10" MaxAmount="10"/>)X", 10, 10, false},
        {R"X(<d Type="Single" MinAmount="20" MaxAmount="10"/>)X", 10, 20, true},
        {R"X(<d Type="Single" MinAmount="7"/>)X", 7, 7, false},
        {R"X(<d Type="Single"/>)X", 0, 0, false},
    };
    for (Row const& row : rows)
    {
        auto c = LoadComponent(row.Xml);
        AbilityDamage::Context_t context = Context();
        XOrShift_RNG_64 draw(11);
        uint64_t const before = draw.GetState();
        auto const [scaling, amount] = c->GetDamage(context, draw);
        EXPECT_EQ(scaling, AbilityDamage_DamageDesc_t::EDamageScaling_All) << row.Xml;
        EXPECT_GE(amount, row.Lo) << row.Xml;
        EXPECT_LE(amount, row.Hi) << row.Xml;
        EXPECT_EQ(draw.GetState() != before, row.Advances) << row.Xml;
    }
}

TEST_F(ResolutionTest, BuffDerivedAmountsScaleOnTheTargetSideOnly)
{
    SharedPointer<Buff> burn = MakeBuff(61);
    burn->m_Name = "Burn";
    Buff::Register(burn);
    auto fromBuff = LoadComponent(R"X(<d Type="Single" Amount="{HitTarget:Buff:Burn:GetRemainingDamage()} + 1"/>)X");
    auto fromHealth = LoadComponent(R"X(<d Type="Single" Amount="{HitTarget:Health()}"/>)X");
    AbilityDamage::Context_t context = Context();
    XOrShift_RNG_64 rng(1);
    EXPECT_EQ(fromBuff->GetDamage(context, rng).first, 0x1D0u);
    EXPECT_EQ(fromHealth->GetDamage(context, rng).first, AbilityDamage_DamageDesc_t::EDamageScaling_All);
    EXPECT_FALSE(context.Flag);
}

TEST_F(ResolutionTest, DelaysAreTruncatedToTheirLow32Bits)
{
    struct Row
    {
        char const* Formula;
        uint32_t Expected;
    };
    Row const rows[] = {{"2.9", 2}, {"-1", 4294967295u}, {"0/0", 0}, {"1e30", 0xFFFFFFFFu}, {"4294967296 + 5", 5}};
    for (Row const& row : rows)
    {
        auto c = LoadComponent(std::string(R"X(<d Type="Single" DelayMs=")X") + row.Formula + "\"/>");
        AbilityDamage::Context_t context = Context();
        EXPECT_EQ(c->GetDelay(context, SharedPointer<CharacterBase>()), row.Expected) << row.Formula;
    }
}

TEST_F(ResolutionTest, AreaDelaysWaitThenHitEveryone)
{
    auto c = LoadComponent(R"X(<d Type="Surrounding" Attitude="Hostile" Radius="10" DelayMs="300" Amount="4"/>)X");
    std::vector<SharedPointer<CharacterBase>> const candidates{At(1, Vec3(1, 0, 0)), At(2, Vec3(0, 0, 5)),
                                                               At(3, Vec3(0, 0, 11))};
    AbilityDamage::HitSet_t hitSet;
    XOrShift_RNG_64 rng(5);
    Result_t first = Resolve(*c, candidates, 0, hitSet, rng);
    ASSERT_TRUE(first.Hits);
    EXPECT_TRUE(first.Hits->empty());
    EXPECT_EQ(first.Next, 300u);
    Result_t second = Resolve(*c, candidates, 300, hitSet, rng);
    EXPECT_EQ(second.Ids(), (std::set<unsigned long>{1, 2}));
    EXPECT_EQ(second.Next, 0u);
    EXPECT_EQ(hitSet.size(), 2u);
}

TEST_F(ResolutionTest, DistanceDelaysStepBy50Milliseconds)
{
    auto c = LoadComponent(
        R"X(<d Type="Surrounding" Attitude="Hostile" Radius="10" DelayMs="100 * {HitTarget:Distance()}" Amount="1"/>)X");
    std::vector<SharedPointer<CharacterBase>> candidates;
    for (unsigned long i = 0; i < 6; ++i)
        candidates.push_back(At(10 + i, Vec3(0, 0, 0.3 + 2.0 * i))); // delays 30, 230, ..., 1030
    AbilityDamage::HitSet_t hitSet;
    XOrShift_RNG_64 rng(5);
    std::map<unsigned long, uint32_t> hitAt;
    uint32_t elapsed = 0;
    for (int step = 0; step < 40; ++step)
    {
        Result_t const r = Resolve(*c, candidates, elapsed, hitSet, rng);
        for (unsigned long id : r.Ids())
            hitAt[id] = elapsed;
        if (r.Next == 0)
            break;
        EXPECT_EQ(r.Next, 50u);
        elapsed += r.Next;
    }
    EXPECT_EQ(hitAt, (std::map<unsigned long, uint32_t>{{10, 0}, {11, 200}, {12, 400}, {13, 600}, {14, 800}}));

    // Ordered by threat with a limit: no stepping, the limit takes all at once.
    auto limited = LoadComponent(R"X(<d Type="Surrounding" Attitude="Hostile" Radius="10" SelectTargetsBy="Threat"
        MaxTargets="3" DelayMs="100 * {HitTarget:Distance()}" Amount="1"/>)X");
    Result_t const r = ResolveOnce(*limited, candidates);
    EXPECT_EQ(r.Next, 0u);
    EXPECT_EQ(r.Ids().size(), 3u);
}

TEST_F(ResolutionTest, VictimLimitCountsEarlierHitsAndSaturates)
{
    std::vector<SharedPointer<CharacterBase>> const candidates{At(1, Vec3(1, 0, 0)), At(2, Vec3(2, 0, 0)),
                                                               At(3, Vec3(3, 0, 0))};
    struct Row
    {
        char const* MaxTargets;
        size_t Earlier;
        size_t Expected;
    };
    // A NaN or negative limit is no limit; a limit reached by earlier hits leaves nobody.
    Row const rows[] = {{"3", 2, 1}, {"3", 0, 3}, {"2", 0, 2}, {"0", 0, 3}, {"0/0", 0, 3}, {"-4", 0, 3}, {"2", 2, 0}};
    for (Row const& row : rows)
    {
        auto c = LoadComponent(std::string(R"X(<d Type="Surrounding" Attitude="Hostile" Radius="10" Amount="1" MaxTargets=")X") +
                               row.MaxTargets + "\"/>");
        AbilityDamage::HitSet_t hitSet;
        std::vector<SharedPointer<CharacterBase>> earlier;
        for (size_t i = 0; i < row.Earlier; ++i)
        {
            earlier.push_back(At(100 + i, Vec3(50, 0, 0)));
            hitSet.insert(earlier.back().Get());
        }
        XOrShift_RNG_64 rng(2);
        Result_t const r = Resolve(*c, candidates, 0, hitSet, rng);
        ASSERT_TRUE(r.Hits);
        EXPECT_EQ(r.Hits->size(), row.Expected) << row.MaxTargets << " after " << row.Earlier;
        if (!r.Hits->empty())
        {
            EXPECT_EQ((*r.Hits)[0].m_Target->GetID(), 1u); // closest first
        }
    }
}

TEST_F(ResolutionTest, NumTargetsHitCountsEarlierVictims)
{
    auto c = LoadComponent(R"X(<d Type="Surrounding" Attitude="Hostile" Radius="10" Amount="{NumTargetsHit()}"/>)X");
    std::vector<SharedPointer<CharacterBase>> candidates;
    for (unsigned long i = 0; i < 4; ++i)
        candidates.push_back(At(20 + i, Vec3(double(i), 0, 0)));
    AbilityDamage::HitSet_t hitSet;
    SharedPointer<CharacterBase> a = At(30, Vec3(50, 0, 0)), b = At(31, Vec3(50, 0, 0));
    hitSet.insert(a.Get());
    hitSet.insert(b.Get());
    XOrShift_RNG_64 rng(2);
    Result_t const r = Resolve(*c, candidates, 0, hitSet, rng);
    ASSERT_EQ(r.Hits->size(), 4u);
    for (AbilityDamage_DamageDesc_t const& d : *r.Hits)
        EXPECT_EQ(d.m_Amount, 6.0);
}

TEST_F(ResolutionTest, ShapesChooseTheirVictims)
{
    struct Row
    {
        char const* Xml;
        Vec3 Position;
        bool Hit;
    };
    double const rad = M_PI / 180;
    auto off = [&](double degrees, double distance) {
        return Vec3(distance * std::sin(degrees * rad), 0, distance * std::cos(degrees * rad));
    };
    // The cone's apex is 29/30 of the target's height up; candidates aim at their middle, so a
    // candidate's height shifts the angle only by their own half-width difference.
    Row const rows[] = {
        {R"X(<d Type="Surrounding" Attitude="Hostile" Radius="5" Cylindrical="true"/>)X", Vec3(3, 4.9, 0), true},
        {R"X(<d Type="Surrounding" Attitude="Hostile" Radius="5" Cylindrical="true"/>)X", Vec3(3, 5, 0), false},
        {R"X(<d Type="Surrounding" Attitude="Hostile" Radius="5"/>)X", Vec3(3, 4.9, 0), false},
        {R"X(<d Type="Surrounding" Attitude="Hostile" Radius="5" MinRadius="2"/>)X", Vec3(1.9, 0, 0), false},
        {R"X(<d Type="Surrounding" Attitude="Hostile" Radius="5" MinRadius="2"/>)X", Vec3(2.1, 0, 0), true},
        {R"X(<d Type="Surrounding" Attitude="Friendly" Radius="5"/>)X", Vec3(1, 0, 0), false},
        {R"X(<d Type="Surrounding" Radius="5"/>)X", Vec3(1, 0, 0), false},
        {R"X(<d Type="Cone" Attitude="Hostile" Radius="8" Angle="45" IgnoreHeight="true"/>)X", off(40, 5), true},
        {R"X(<d Type="Cone" Attitude="Hostile" Radius="8" Angle="45" IgnoreHeight="true"/>)X", off(50, 5), false},
        {R"X(<d Type="Cone" Attitude="Hostile" Radius="8" Angle="45" AngleOffset="-30" IgnoreHeight="true"/>)X",
         off(20, 5), false},
        {R"X(<d Type="Cone" Attitude="Hostile" Radius="8" Angle="45" AngleOffset="-30" IgnoreHeight="true"/>)X",
         off(60, 5), true},
        {R"X(<d Type="Cone" Attitude="Hostile" Radius="8" Angle="45" AngleOffset="-30" IgnoreHeight="true"/>)X",
         off(80, 5), false},
    };
    for (Row const& row : rows)
    {
        auto c = LoadComponent(row.Xml);
        Result_t const r = ResolveOnce(*c, {At(40, row.Position)});
        ASSERT_TRUE(r.Hits);
        EXPECT_EQ(r.Hits->size() == 1, row.Hit) << row.Xml << " at " << row.Position.x << "," << row.Position.y << ","
                                                 << row.Position.z;
    }
    // The ability target passes a cone at any angle, unless it may not be hit directly.
    target->m_Position = Vec3(0, 0, 0);
    auto cone = LoadComponent(R"X(<d Type="Cone" Attitude="Hostile" Radius="8" Angle="10"/>)X");
    EXPECT_EQ(ResolveOnce(*cone, {target}).Ids(), std::set<unsigned long>{8001});
    auto noDirect = LoadComponent(R"X(<d Type="Cone" Attitude="Hostile" Radius="8" Angle="10" AllowDirectTargetHit="false"/>)X");
    EXPECT_TRUE(ResolveOnce(*noDirect, {target}).Ids().empty());
}

TEST_F(ResolutionTest, VictimsFacingAwayAreSparedOnRequest)
{
    auto c = LoadComponent(R"X(<d Type="Surrounding" Attitude="Hostile" Radius="5" HitWhenTargetFacesAway="false"/>)X");
    SharedPointer<CharacterBase> away = At(50, Vec3(0, 0, 3)), towards = At(51, Vec3(0, 0, 3));
    dynamic_cast<NPC_t&>(*away).m_Rotation = Vec3(0, 0, 0);          // looks along +z, away from the centre
    dynamic_cast<NPC_t&>(*towards).m_Rotation = Vec3(0, M_PI, 0);    // looks back at it
    EXPECT_EQ(ResolveOnce(*c, {away, towards}).Ids(), std::set<unsigned long>{51});
}

TEST_F(ResolutionTest, AIRangeAndApproach)
{
    auto around = LoadComponent(R"X(<d Type="Surrounding" Radius="5"/>)X");
    Vec3 const o(0, 0, 0), aim(0, 0, 1), h(0.5, 1, 0.5);
    EXPECT_TRUE(around->CheckTargetInRangeForAI(o, Vec3(4.99, 0, 0), aim, h, h));
    EXPECT_FALSE(around->CheckTargetInRangeForAI(o, Vec3(5, 0, 0), aim, h, h));
    EXPECT_DOUBLE_EQ(around->GetMinDistanceToTargetForAI(), 4.95);
    EXPECT_EQ(LoadComponent(R"X(<d Type="Surrounding" Radius="0.03"/>)X")->GetMinDistanceToTargetForAI(), 0.0);
    EXPECT_EQ(LoadComponent(R"X(<d Type="Surrounding" Radius="0/0"/>)X")->GetMinDistanceToTargetForAI(), 0.0);

    auto cone = LoadComponent(R"X(<d Type="Cone" Radius="8" Angle="30"/>)X");
    double const rad = M_PI / 180;
    EXPECT_TRUE(cone->CheckTargetInRangeForAI(o, Vec3(5 * std::sin(29 * rad), 0, 5 * std::cos(29 * rad)), aim, h, h));
    EXPECT_FALSE(cone->CheckTargetInRangeForAI(o, Vec3(5 * std::sin(31 * rad), 0, 5 * std::cos(31 * rad)), aim, h, h));
    EXPECT_TRUE(cone->CheckTargetInRangeForAI(o, o, aim, h, h));
    EXPECT_FALSE(cone->CheckTargetInRangeForAI(o, Vec3(0, 0, 8), aim, h, h));

    auto single = LoadComponent(R"X(<d Type="Single"/>)X");
    EXPECT_TRUE(std::isinf(single->GetMinDistanceToTargetForAI()));
    EXPECT_FALSE(single->CheckTargetInRangeForAI(o, o, aim, h, h));
    EXPECT_TRUE(single->IsDirectional());
    EXPECT_FALSE(LoadComponent(R"X(<d Type="Self"/>)X")->IsDirectional());
    EXPECT_TRUE(LoadComponent(R"X(<d Type="Single" ReviveHealthPercent="50"/>)X")->RequireDirectTargetToBeDead());
    EXPECT_FALSE(single->RequireDirectTargetToBeDead());
    EXPECT_TRUE(LoadComponent(R"X(<d Type="Cone"><sortByDoNotHeal/></d>)X")->AIIgnoreDoNotAttackOrHeal());
    EXPECT_FALSE(cone->AIIgnoreDoNotAttackOrHeal());
}

TEST_F(ResolutionTest, MovementFactors)
{
    SharedPointer<Ability> ability = MakeShared(new Ability());
    ability->m_Name = "Walk";
    ability->m_CastingMovementSpeed = 0.5;
    EXPECT_EQ(ability->GetCastMovementSpeedFactor(caster.Player, TIME(0)), 0.5);
    ability->m_CastingMovementSpeed = 0.0;
    EXPECT_EQ(ability->GetCastMovementSpeedFactor(caster.Player, TIME(0)), 0.0);
    auto channel = LoadComponent(R"X(<d Type="Single" AllowChannelingWhileMoving="true"/>)X");
    EXPECT_EQ(channel->GetChannelingMovementSpeedFactor(caster.Player, TIME(0)), 0.25);
}

namespace
{
// Applications on a flat terrain with a tick manager for the delayed and travelling hits.
class ApplicationTest : public CharacterTestBase
{
protected:
    void SetUp() override
    {
        CharacterTestBase::SetUp();
        terrain = MakeShared<Terrain>(new FlatTerrain());
        caster = MakePlayer(8100);
        viewer = MakePlayer(8101);
        wolf = MakeNPC(8102);
        wolf->m_MinLevel = wolf->m_MaxLevel = 1;
        wolf->m_HealthMultiplier = 4;
        wolf->m_Viewers.push_back(viewer.Player);
        wolf->m_Terrain = terrain;
        manager = new TickManager(5, 0, [] {});
        System::TickManagers[0] = manager;
    }
    void TearDown() override
    {
        System::TickManagers[0] = nullptr;
        delete manager;
        wolf->m_Terrain = SharedPointer<Terrain>();
        CharacterTestBase::TearDown();
    }
    SharedPointer<Ability const> MakeAbility(std::string const& damageXml, Ability::ETargetType type = Ability::ETargetType_Hostile)
    {
        SharedPointer<Ability> ability = MakeShared(new Ability());
        ability->m_ID = 0x500000001ul;
        ability->m_Name = "Test";
        ability->m_TargetType = type;
        pugi::xml_document document;
        document.load_string(damageXml.c_str());
        std::unique_ptr<AbilityDamage> component;
        AbilityLoader::LoadDamage(document.first_child(), component, ability->m_Name);
        component->m_Ability = ability.Get();
        ability->m_Damages.push_back(SharedPointer<AbilityDamage>(MakeShared(component.release())));
        return ability;
    }
    bool Apply(SharedPointer<Ability const> const& ability, uint16_t index = 0, bool allowDeadTarget = false)
    {
        return CharacterBase::ApplyAbilityDamage(wolf, caster.Player, ability, index, {}, GetHighPrecisionTime(), true,
                                                 false, 0, false, false, allowDeadTarget, nullptr, false);
    }
    struct Packet_t
    {
        int64_t Amount;
        uint32_t Flags;
    };
    // The type-24 packets the viewer got within `ms`, waiting until `count` arrived.
    std::vector<Packet_t> Damage(size_t count, int ms = 3000)
    {
        std::vector<Packet_t> out;
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (out.size() < count && std::chrono::steady_clock::now() < deadline)
        {
            for (Sent_t const& s : viewer.TakeSent())
                if (s.Type == 24)
                    out.push_back({static_cast<int64_t>(LoadBig64(s.Payload, 32)), LoadBig32(s.Payload, 48)});
            if (out.size() < count)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return out;
    }

    // Health read under the character's own lock, as the tick workers write it.
    static double HealthOf(SharedPointer<NPC_t> const& npc)
    {
        SHAREDLOCK lock(*npc->GetDefaultMutex());
        return npc->m_HealthRelative;
    }

    SharedPointer<Terrain> terrain;
    TestPlayer caster, viewer;
    SharedPointer<NPC_t> wolf;
    TickManager* manager = nullptr;
};
constexpr uint32_t NotDeferred = 0x10000;
} // namespace

TEST_F(ApplicationTest, ImmediateHitReachesResolution)
{
    ASSERT_TRUE(Apply(MakeAbility(R"X(<d Type="Single" Attitude="Hostile" Amount="100"/>)X")));
    std::vector<Packet_t> const sent = Damage(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Amount, 100);
    EXPECT_NE(sent[0].Flags & NotDeferred, 0u);
    EXPECT_DOUBLE_EQ(HealthOf(wolf), 0.9);
}

TEST_F(ApplicationTest, DelayedHitReachesResolutionTwice)
{
    auto const start = std::chrono::steady_clock::now();
    ASSERT_TRUE(Apply(MakeAbility(R"X(<d Type="Single" Attitude="Hostile" Amount="100" DelayMs="500"/>)X")));
    std::vector<Packet_t> sent = Damage(1, 100);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Amount, 0); // marked deferred, amount 0
    EXPECT_EQ(sent[0].Flags & NotDeferred, 0u);
    EXPECT_DOUBLE_EQ(HealthOf(wolf), 1.0);
    sent = Damage(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(490));
    EXPECT_EQ(sent[0].Amount, 100);
    EXPECT_NE(sent[0].Flags & NotDeferred, 0u);
}

TEST_F(ApplicationTest, TravellingStepAppliesWhatIsDueAndDelaysTheRest)
{
    SharedPointer<Ability const> soon = MakeAbility(R"X(<d Type="Single" Attitude="Hostile" Amount="10" DelayMs="200"/>)X");
    SharedPointer<Ability const> late = MakeAbility(R"X(<d Type="Single" Attitude="Hostile" Amount="20" DelayMs="500"/>)X");
    UniversePositionHighPrecision_t const here(Vec3(0, 0, 0));
    auto step = [&](SharedPointer<Ability const> const& a) {
        return CharacterBase::ApplyAbilityDamage(wolf, caster.Player, a, 0, GetHighPrecisionTime(), 300, here, here,
                                                 Vec3(0, 0, 1), {}, 77, true, 0, false, false);
    };
    ASSERT_TRUE(step(soon));
    std::vector<Packet_t> sent = Damage(1, 100);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Amount, 10);

    auto const start = std::chrono::steady_clock::now();
    ASSERT_TRUE(step(late));
    sent = Damage(1, 100);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Flags & NotDeferred, 0u);
    sent = Damage(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Amount, 20);
    auto const waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(190));
}

TEST_F(ApplicationTest, RefusalsAndDamageIdentifiers)
{
    SharedPointer<Ability const> hit = MakeAbility(R"X(<d Type="Single" Attitude="Hostile" Amount="1"/>)X");
    // An index equal to the count fails before any lock: another thread holds both mutexes.
    {
        std::atomic<bool> held{false}, done{false};
        std::thread holder([&] {
            MULTILOCK both(std::vector<MutexBase*>{caster.Player->GetDefaultMutex(), wolf->GetDefaultMutex()});
            held = true;
            while (!done)
                std::this_thread::yield();
        });
        while (!held)
            std::this_thread::yield();
        EXPECT_FALSE(Apply(hit, 1));
        done = true;
        holder.join();
    }
    NetworkPacketDamageAnimation::Counter = 0;
    EXPECT_TRUE(Apply(hit));
    EXPECT_EQ(NetworkPacketDamageAnimation::Counter.load(), 1u); // the first application carries 1
    EXPECT_TRUE(Apply(hit));
    EXPECT_EQ(NetworkPacketDamageAnimation::Counter.load(), 2u);

    wolf->m_BaseAttitude = 0; // friendly: a hostile ability is refused, a friendly one is not
    EXPECT_FALSE(Apply(hit));
    EXPECT_TRUE(Apply(MakeAbility(R"X(<d Type="Single" Attitude="Friendly" Amount="-1"/>)X", Ability::ETargetType_Friendly)));
    wolf->m_BaseAttitude = 2;

    wolf->m_Dead = true;
    EXPECT_FALSE(Apply(hit));
    SharedPointer<Ability const> revive = MakeAbility(R"X(<d Type="Single" Attitude="Hostile" ReviveHealthPercent="50"/>)X");
    const_cast<Ability&>(*revive).m_Dead = true;
    EXPECT_TRUE(Apply(revive));
    wolf->m_Dead = false;
    EXPECT_FALSE(Apply(revive, 0, true)); // a living target for a reviving ability, even when allowed
    EXPECT_EQ(NetworkPacketDamageAnimation::Counter.load(), 4u);
}

TEST_F(ApplicationTest, ConcurrentCastersOnSharedTargets)
{
    // Four casters hit two shared targets at once, immediate and delayed hits mixed; every hit lands
    // exactly once and every target's health and packets add up.
    SharedPointer<NPC_t> bear = MakeNPC(8103);
    bear->m_MinLevel = bear->m_MaxLevel = 1;
    bear->m_HealthMultiplier = 4;
    bear->m_Viewers.push_back(viewer.Player);
    bear->m_Terrain = terrain;
    SharedPointer<Ability const> now = MakeAbility(R"X(<d Type="Single" Attitude="Hostile" Amount="1"/>)X");
    SharedPointer<Ability const> later = MakeAbility(R"X(<d Type="Single" Attitude="Hostile" Amount="1" DelayMs="20"/>)X");
    std::vector<TestPlayer> casters;
    for (unsigned long i = 0; i < 4; ++i)
        casters.push_back(MakePlayer(8110 + i));
    constexpr int ROUNDS = 40;
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < casters.size(); ++i)
        threads.emplace_back([&, i] {
            for (int round = 0; round < ROUNDS; ++round)
                for (SharedPointer<NPC_t> const& target : {wolf, bear})
                    if (!CharacterBase::ApplyAbilityDamage(target, casters[i].Player, round % 2 ? later : now, 0, {},
                                                           GetHighPrecisionTime(), true, false, 0, false, false,
                                                           false, nullptr, false))
                        ++refused;
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(refused.load(), 0);
    // Each immediate hit sends one packet, each delayed one two (the mark, then the amount).
    size_t const hits = casters.size() * ROUNDS;
    std::vector<Packet_t> const sent = Damage(2 * (hits / 2 + hits), 5000);
    EXPECT_EQ(sent.size(), 2 * (hits / 2 + hits));
    int64_t total = 0;
    for (Packet_t const& p : sent)
        total += p.Amount;
    EXPECT_EQ(total, static_cast<int64_t>(2 * hits));
    EXPECT_NEAR(HealthOf(wolf), 1.0 - hits / 1000.0, 1e-9);
    EXPECT_NEAR(HealthOf(bear), 1.0 - hits / 1000.0, 1e-9);
    bear->m_Terrain = SharedPointer<Terrain>();
}

TEST_F(ApplicationTest, DamageAnimationElement)
{
    SharedPointer<NetworkPacketDamageAnimation> packet = BuildDamageAnimationPacket(
        8102, 0x500000001ul, 2 * 4096 | 4 | 0x10, UniversePositionHighPrecision_t(Vec3(1, 2, 3)), Vec3(0.5, 1, 0), 2.5, 9);
    packet->Write();
    std::vector<uint8_t> const bytes = Payload(*packet);
    ASSERT_EQ(bytes.size(), 122u);
    EXPECT_EQ(LoadBig64(bytes, 0), 8102u);
    EXPECT_EQ(LoadBig64(bytes, 8), 0x500000001ul);
    EXPECT_EQ(bytes[16] << 8 | bytes[17], 2 * 4096 | 4 | 0x10);
    EXPECT_EQ(LoadBig64(bytes, 114), 9u);
}

TEST_F(ApplicationTest, TerrainEffectsWithoutOwnerAndPets)
{
    SharedPointer<CharacterBase> none;
    TestPlayer owner = MakePlayer(8200);
    SharedPointer<NPC_t> pet = MakeNPC(8201, 2), wild = MakeNPC(8202, 2), friendlyNpc = MakeNPC(8203, 0),
                         neutral = MakeNPC(8204, 1), playerSide = MakeNPC(8205, 2), sideFollower = MakeNPC(8206, 2);
    pet->SetMaster(owner.Player);
    playerSide->m_Flags |= 0x10000;
    sideFollower->SetMaster(playerSide);
    struct Row
    {
        char const* Name;
        SharedPointer<CharacterBase> Target;
        uint32_t Attitude;
        bool Hit;
    };
    Row const rows[] = {
        {"player, hostile", owner.Player, 1, true},         {"player, friendly", owner.Player, 0, false},
        {"pet of a player", pet, 1, true},                  {"follower of a player-side NPC", sideFollower, 1, true},
        {"NPC friendly to players", friendlyNpc, 1, true},  {"neutral NPC, hostile", neutral, 1, false},
        {"neutral NPC, friendly", neutral, 0, true},        {"wild NPC, hostile", wild, 1, false},
        {"wild NPC, friendly", wild, 0, true},
    };
    for (Row const& row : rows)
        EXPECT_EQ(CharacterBase::TerrainEffectMayHit(row.Target, none, row.Attitude), row.Hit) << row.Name;
    // A player's pet in a zone placed by a wild NPC is spared; a zone of another player hurts it
    // when the attitude allows.
    TestPlayer other = MakePlayer(8207, 2);
    EXPECT_FALSE(CharacterBase::TerrainEffectMayHit(pet, wild, 1));
    EXPECT_EQ(CharacterBase::TerrainEffectMayHit(pet, other.Player, 1),
              pet->GetAttitude(other.Player.Get()).first != 0 && pet->GetAttitude(other.Player.Get()).second);
}

TEST_F(ApplicationTest, LethalTerrainEffectPassesAnInfiniteAmount)
{
    double const inf = std::numeric_limits<double>::infinity();
    auto lava = [&](uint32_t attitude) {
        return CharacterBase::ApplyTerrainEffectDamage(wolf, SharedPointer<CharacterBase>(), inf, ~0ull, "Lava", 5,
                                                       Vec3(0, 0, 0), Vec3(0, 0, 0), attitude, SharedPointer<Buff const>(),
                                                       0, SharedPointer<Buff const>(), 0, 0, {});
    };
    EXPECT_FALSE(lava(AbilityDamage::EAttitude_Hostile)); // a wild NPC sides with an ownerless effect
    wolf->m_BaseAttitude = 0;                             // friendly to players: the effect's foe
    EXPECT_TRUE(lava(AbilityDamage::EAttitude_Hostile));
    EXPECT_TRUE(wolf->IsDead());
    EXPECT_FALSE(lava(AbilityDamage::EAttitude_Hostile)); // the dead are not hit again
    EXPECT_FALSE(CharacterBase::ApplyBuffDamage(wolf, caster.Player, 5, ~0ull, "Fire", SharedPointer<Buff const>(), false));
}

TEST_F(ApplicationTest, BuffDamageNeedsTheActiveBuff)
{
    SharedPointer<Buff> burn = MakeBuff(62);
    Buff::Register(burn);
    EXPECT_FALSE(CharacterBase::ApplyBuffDamage(wolf, caster.Player, 50, 0x100, "Fire", burn, true));
    EXPECT_TRUE(CharacterBase::ApplyBuffDamage(wolf, caster.Player, 50, 0x100, "Fire", burn, false));
    EXPECT_TRUE(CharacterBase::ApplyBuffDamage(wolf, SharedPointer<CharacterBase>(), 50, 0x100, "Fire", burn, false));
    EXPECT_EQ(Damage(2).size(), 2u);
}

TEST_F(ApplicationTest, ChannelsTickAndTheLastOneTellsTheClient)
{
    SharedPointer<Ability const> hit = MakeAbility(R"X(<d Type="Single" Attitude="Hostile" Amount="1"/>)X");
    auto* first = new TickEventChannelAbilityDamage(1000, 3, caster.Player, 42, wolf, hit, 0, false);
    EXPECT_EQ(first->m_Interval, 333u);
    EXPECT_EQ(first->m_RemainingRuns, 3);
    EXPECT_FALSE(first->m_StartAtOnce);
    EXPECT_EQ(first->GetType(), 19u);
    SharedPointer<TickEvent> a = MakeShared<TickEvent>(first);
    SharedPointer<TickEvent> b = MakeShared<TickEvent>(new TickEventChannelAbilityDamage(1000, 3, caster.Player, 42, wolf, hit, 0, false));
    caster.Player->m_ChannelledCasts = {a, b};
    caster.TakeSent();
    a->OnCompleted();
    EXPECT_TRUE(caster.TakeSent().empty());
    b->OnCompleted();
    std::vector<Sent_t> sent = caster.TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Type, 123u);
    EXPECT_EQ(LoadBig32(sent[0].Payload, 0), 42u);
    EXPECT_EQ(sent[0].Payload[4], 0u);
    b->OnCompleted(); // already gone: nothing
    EXPECT_TRUE(caster.TakeSent().empty());

    TickEventDelayedDamage delayed(250, wolf, caster.Player, hit, 0, {AbilityDamage_DamageDesc_t()}, 0, false, false, false);
    EXPECT_EQ(delayed.m_Interval, 250u);
    EXPECT_EQ(delayed.m_RemainingRuns, 1);
    EXPECT_EQ(delayed.m_Descriptions.size(), 1u);
    EXPECT_EQ(delayed.GetType(), 4u);
    delayed.OnCompleted();
    EXPECT_FALSE(delayed.m_Target);
}

TEST_F(ResolutionTest, BeamsReachAlongTheAim)
{
    auto beam = LoadComponent(R"X(<d Type="Beam" Attitude="Hostile" BeamLength="10" BeamRadius="0.25"/>)X");
    Vec3 const o(0, 0, 0), aim(0, 0, 1), h(0.5, 1, 0.5);
    EXPECT_TRUE(beam->CheckTargetInRangeForAI(o, Vec3(0, 0, 10), aim, h, h));
    EXPECT_FALSE(beam->CheckTargetInRangeForAI(o, Vec3(0, 0, 10.01), aim, h, h));
    EXPECT_FALSE(beam->CheckTargetInRangeForAI(o, Vec3(0, 0, 10), Vec3(1, 0, 0), h, h));
    EXPECT_DOUBLE_EQ(beam->GetMinDistanceToTargetForAI(), 9.95);
    // Without a terrain nothing clips the beam: what stands on the aim line within its length is hit.
    EXPECT_EQ(ResolveOnce(*beam, {At(60, Vec3(0, 0, 6)), At(61, Vec3(3, 0, 6)), At(62, Vec3(0, 0, 11))}).Ids(),
              std::set<unsigned long>{60});
}

TEST_F(ApplicationTest, ItemEffectChannelGivesCappedAmountsUntilThePlayerDies)
{
    Player_t& p = *caster.Player;
    p.m_Stats->m_Health = 900;
    p.m_Stats->m_MaxMana = 100;
    p.m_Stats->m_Mana = 10;
    p.m_Stats->m_MaxHunger = 4000;
    p.m_Stats->m_Hunger = 3990;
    auto* food = new TickEventItemDamageChanneled(25, 1000, caster.Player, 60, 5, 20, 777);
    SharedPointer<TickEvent> event = MakeShared<TickEvent>(food);
    EXPECT_EQ(food->m_Interval, 1000u);
    EXPECT_EQ(food->m_RemainingRuns, 25);
    EXPECT_EQ(food->m_CastID, -1);
    EXPECT_TRUE(food->IsCastableWhileMoving(TIME(0)));
    p.m_ChannelledCasts = {event};
    p.m_ItemEffect = event;
    caster.TakeSent();

    food->m_RunCount = 1;
    food->DoTickAction();
    food->DoTickAction();
    EXPECT_EQ(p.m_Stats->m_Health, 1000u); // 900 + 60, then only the 40 left to the maximum
    EXPECT_EQ(p.m_Stats->m_Mana, 20u);
    EXPECT_EQ(p.m_Stats->m_Hunger, 4000u);
    std::vector<Sent_t> sent = caster.TakeSent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].Type, 24u);
    EXPECT_EQ(static_cast<int64_t>(LoadBig64(sent[1].Payload, 32)), -40); // the health actually gained
    EXPECT_EQ(LoadBig64(sent[1].Payload, 16), 777u);
    EXPECT_FALSE(food->IsDeletionRequested());

    // A loss stops at 0 instead of wrapping around.
    auto* poison = new TickEventItemDamageChanneled(1, 1000, caster.Player, 0, -50, 0, 778);
    SharedPointer<TickEvent> keep = MakeShared<TickEvent>(poison);
    poison->DoTickAction();
    EXPECT_EQ(p.m_Stats->m_Mana, 0u);

    p.m_Stats->m_Health = 0; // dead: nothing changes and the channel ends
    food->DoTickAction();
    EXPECT_TRUE(food->IsDeletionRequested());
    EXPECT_EQ(p.m_Stats->m_Hunger, 4000u);
    event->OnCompleted();
    EXPECT_FALSE(p.m_ItemEffect);
    EXPECT_TRUE(p.m_ChannelledCasts.empty());
}
