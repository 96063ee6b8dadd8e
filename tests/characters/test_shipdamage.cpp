// Damage components resolved against space ships (single, cone, beam with its avoidance
// warnings, order and limit) and the terrain effects that mark an attack's area for NPCs.
#include <pugixml.hpp>

#include <chrono>
#include <cmath>
#include <thread>

#include "character_fixture.h"
#include "server/system.h"
#include "server/tick.h"
#include "terrain/terraineffect.h"
#include "universe/spaceobject.h"

using namespace CharacterTest;

namespace
{
using Vec3 = VECTOR3<double, double, double>;
using Ships_t = std::vector<SharedPointer<SpaceShip>>;

class ShipDamageTest : public CharacterTestBase
{
protected:
    void SetUp() override
    {
        CharacterTestBase::SetUp();
        own = Ship(1, SpaceShip::EOwnerType_Player, Vec3(0, 0, -100));
        target = Ship(2, SpaceShip::EOwnerType_Temporary, Vec3(0, 0, 0));
    }
    void TearDown() override
    {
        if (manager)
        {
            System::TickManagers[0] = nullptr;
            delete manager;
        }
        CharacterTestBase::TearDown();
    }

    static SharedPointer<SpaceShip> Ship(unsigned long id, SpaceShip::EOwnerType owner, Vec3 const& at)
    {
        return MakeShared(new SpaceShip(0x100000000ul + id, 1, owner, UniversePositionHighPrecision_t(at), Vec3(0, 0, 1),
                                        Vec3(0, 1, 0), 100.0));
    }
    // A hostile (non-player) ship at `at`.
    static SharedPointer<SpaceShip> Foe(unsigned long id, Vec3 const& at)
    {
        return Ship(id, SpaceShip::EOwnerType_Temporary, at);
    }

    struct Result_t
    {
        std::optional<AbilityDamage::ShipDamageList_t> Hits;
        uint32_t Next = 0;
        std::set<unsigned long> Ids() const
        {
            std::set<unsigned long> ids;
            for (AbilityDamage_SpaceShipDamageDesc_t const& d : *Hits)
                ids.insert(d.m_Target->GetShipID() - 0x100000000ul);
            return ids;
        }
    };
    // The target at the origin, aiming along +z.
    Result_t Resolve(AbilityDamage const& component, Ships_t const& candidates, uint32_t elapsed,
                     AbilityDamage::ShipHitSet_t& hitSet, XOrShift_RNG_64& rng)
    {
        AbilityDamage::Context_t context(own, target, 0.0, UniversePositionHighPrecision_t(Vec3(0, 0, -100)),
                                         UniversePositionHighPrecision_t(Vec3(0, 0, 0)), Vec3(0, 0, 1),
                                         UniversePositionHighPrecision_t(Vec3(0, 0, -100)), Vec3(0, 0, 1),
                                         {VECTOR3<long, long, long>(1, 2, 3), 77});
        Result_t r;
        DeferredActions_t deferred;
        uint32_t untouched = 12345;
        r.Hits = component.GetDamage(context, rng, own, target, candidates, elapsed, r.Next, hitSet, deferred,
                                     LockedEntities_t::None(), untouched);
        EXPECT_EQ(untouched, 12345u);
        EXPECT_FALSE(context.HitTargetShip);
        return r;
    }
    Result_t ResolveOnce(AbilityDamage const& component, Ships_t const& candidates)
    {
        AbilityDamage::ShipHitSet_t hitSet;
        XOrShift_RNG_64 rng(7);
        return Resolve(component, candidates, 0, hitSet, rng);
    }

    SharedPointer<SpaceShip> own, target;
    TickManager* manager = nullptr;
};
} // namespace

TEST_F(ShipDamageTest, SingleTargetsNeverMissAndHitEvenDestroyedShips)
{
    auto hit = LoadComponent(R"X(<d Type="Single" Probability="0" Amount="5"/>)X");
    auto self = LoadComponent(R"X(<d Type="Self" Amount="5"/>)X");
    target->SetHealth(0.0);
    Result_t const r = ResolveOnce(*hit, {});
    ASSERT_TRUE(r.Hits);
    ASSERT_EQ(r.Hits->size(), 1u);
    EXPECT_EQ((*r.Hits)[0].m_Target, target);
    EXPECT_DOUBLE_EQ((*r.Hits)[0].m_Amount, 5.0);
    EXPECT_TRUE((*r.Hits)[0].m_DirectTarget);
    EXPECT_EQ((*ResolveOnce(*self, {}).Hits)[0].m_Target, own);
}

TEST_F(ShipDamageTest, ShapesChooseTheirShips)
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
    char const* cone = R"X(<d Type="Cone" Attitude="Hostile" Radius="50" Angle="30" Amount="1"/>)X";
    char const* beam = R"X(<d Type="Beam" Attitude="Hostile" BeamLength="100" BeamRadius="0.25" Amount="1"/>)X";
    Row const rows[] = {
        {cone, off(20, 40), true},
        {cone, off(40, 40), false},
        {cone, off(0, 51), false},
        {R"X(<d Type="Cone" Attitude="Friendly" Radius="50" Angle="30"/>)X", off(0, 40), false},
        {R"X(<d Type="Cone" Radius="50" Angle="30"/>)X", off(0, 40), false}, // no attitude: no ship
        {beam, Vec3(15, 0, 60), true}, // within the 20.25 sphere around the ship
        {beam, Vec3(25, 0, 60), false},
        {beam, Vec3(0, 0, 101), false},
        {R"X(<d Type="Surrounding" Attitude="Hostile" Radius="50"/>)X", Vec3(0, 0, 1), false},
    };
    for (Row const& row : rows)
    {
        auto c = LoadComponent(row.Xml);
        Result_t const r = ResolveOnce(*c, {Foe(40, row.Position)});
        ASSERT_TRUE(r.Hits) << row.Xml;
        EXPECT_EQ(r.Hits->size() == 1, row.Hit) << row.Xml << " at " << row.Position.x << "," << row.Position.z;
    }
    // A destroyed ship is never an area victim.
    SharedPointer<SpaceShip> wreck = Foe(41, off(0, 40));
    wreck->SetHealth(0.0);
    EXPECT_TRUE(ResolveOnce(*LoadComponent(cone), {wreck}).Ids().empty());
    // The target ship passes a cone at any angle, unless it may not be hit directly.
    target->SetHealth(0.5);
    auto wide = LoadComponent(R"X(<d Type="Cone" Attitude="Hostile" Radius="50" Angle="1"/>)X");
    Result_t const direct = ResolveOnce(*wide, {target});
    EXPECT_EQ(direct.Ids(), std::set<unsigned long>{2});
    EXPECT_TRUE((*direct.Hits)[0].m_DirectTarget);
    auto noDirect = LoadComponent(R"X(<d Type="Cone" Attitude="Hostile" Radius="50" Angle="1" AllowDirectTargetHit="false"/>)X");
    EXPECT_TRUE(ResolveOnce(*noDirect, {target}).Ids().empty());
}

TEST_F(ShipDamageTest, LimitKeepsTheWeakestAndCountsEarlierHits)
{
    auto c = LoadComponent(
        R"X(<d Type="Cone" Attitude="Hostile" Radius="50" Angle="90" MaxTargets="2" SelectTargetsBy="MinHealth" Amount="{NumTargetsHit()}"/>)X");
    Ships_t ships;
    double const health[] = {0.9, 0.3, 0.6, 0.1};
    for (unsigned long i = 0; i < 4; ++i)
    {
        ships.push_back(Foe(50 + i, Vec3(double(i), 0, 10)));
        ships.back()->SetHealth(health[i]);
    }
    Result_t const r = ResolveOnce(*c, ships);
    ASSERT_EQ(r.Hits->size(), 2u);
    EXPECT_EQ((*r.Hits)[0].m_Target, ships[3]);
    EXPECT_EQ((*r.Hits)[1].m_Target, ships[1]);
    for (AbilityDamage_SpaceShipDamageDesc_t const& d : *r.Hits)
        EXPECT_DOUBLE_EQ(d.m_Amount, 1.0); // "NumTargetsHit()" reads 1 for ships

    AbilityDamage::ShipHitSet_t hitSet{ships[0].Get()};
    XOrShift_RNG_64 rng(7);
    Result_t const second = Resolve(*c, ships, 0, hitSet, rng);
    EXPECT_EQ(second.Ids(), std::set<unsigned long>{53});
    EXPECT_EQ(hitSet.size(), 2u);
}

TEST_F(ShipDamageTest, DelayedBeamWaitsThenHitsAndWarnsEveryShipInItsPath)
{
    manager = new TickManager(5, 0, [] {});
    System::TickManagers[0] = manager;
    auto beam = LoadComponent(R"X(<d Type="Beam" Attitude="Hostile" BeamLength="100" DelayMs="300" Amount="1"/>)X");
    SharedPointer<SpaceShip> near = Foe(60, Vec3(0, 0, 30)), earlier = Foe(61, Vec3(5, 0, 50)), aside = Foe(62, Vec3(60, 0, 50));
    AbilityDamage::ShipHitSet_t hitSet{earlier.Get()};
    XOrShift_RNG_64 rng(7);
    Result_t const first = Resolve(*beam, {near, earlier, aside}, 0, hitSet, rng);
    EXPECT_TRUE(first.Hits->empty());
    EXPECT_EQ(first.Next, 300u);

    Result_t const second = Resolve(*beam, {near, earlier, aside}, 300, hitSet, rng);
    EXPECT_EQ(second.Ids(), std::set<unsigned long>{60});
    EXPECT_EQ(second.Next, 0u);
    // The warnings run on the next tick, also for the ship hit before, never for the one aside.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((near->GetAvoidedShot().Count == 0 || earlier->GetAvoidedShot().Count == 0) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    SpaceShip::AvoidedShot_t const warned = near->GetAvoidedShot();
    EXPECT_EQ(warned.Count, 1u);
    EXPECT_EQ(earlier->GetAvoidedShot().Count, 1u);
    EXPECT_EQ(aside->GetAvoidedShot().Count, 0u);
    EXPECT_EQ(warned.Target.z, 77u);
    EXPECT_EQ(warned.Target.x, (VECTOR3<long, long, long>(1, 2, 3)));
    EXPECT_DOUBLE_EQ(warned.Direction.z, 1.0);
}

TEST_F(ShipDamageTest, AreaEffectsForNPCs)
{
    TestPlayer caster = MakePlayer(8300);
    struct Row
    {
        char const* Xml;
        double Outer, Inner;
    };
    Row const rows[] = {
        {R"X(<d Type="Surrounding" Radius="4"/>)X", 8, 8},
        {R"X(<d Type="Surrounding" Radius="4" ChannelingMovementSpeed="0.5"/>)X", 10, 7},
        {R"X(<d Type="Surrounding" Radius="12" ChannelingMovementSpeed="0.5" MinRadius="3"/>)X", 26, 22},
    };
    for (Row const& row : rows)
    {
        SharedPointer<TerrainEffect> e =
            LoadComponent(row.Xml)->GetEffect(9, caster.Player, Vec3(1, 2, 3), Vec3(0, 0, 0), 5, TIME(0));
        auto const* attack = dynamic_cast<TerrainEffectAttack const*>(e.Get());
        ASSERT_TRUE(attack) << row.Xml;
        EXPECT_EQ(attack->m_OuterExtent, Vec3(row.Outer, row.Outer, row.Outer)) << row.Xml;
        EXPECT_EQ(attack->m_InnerExtent, Vec3(row.Inner, row.Inner, row.Inner)) << row.Xml;
        EXPECT_EQ(attack->m_ID, 9u);
        EXPECT_EQ(attack->m_Tag, 5u);
        EXPECT_EQ(attack->m_Owner, ~0ul);
        EXPECT_TRUE(attack->m_BlockedByTerrain);
    }
    SharedPointer<TerrainEffect> cone = LoadComponent(R"X(<d Type="Cone" Radius="3" Angle="45" Collision="false"/>)X")
                                            ->GetEffect(9, caster.Player, Vec3(0, 0, 0), Vec3(0, M_PI / 2, 0), 5, TIME(0));
    auto const* attack = dynamic_cast<TerrainEffectAttack const*>(cone.Get());
    ASSERT_TRUE(attack);
    EXPECT_EQ(attack->m_OuterExtent, Vec3(6, 6, 6));
    EXPECT_NEAR(attack->m_Direction.x, 1.0, 1e-12);
    EXPECT_NEAR(attack->m_Direction.z, 0.0, 1e-12);
    EXPECT_NEAR(attack->m_First, M_PI / 4, 1e-12);
    EXPECT_DOUBLE_EQ(attack->m_Second, -1.0);
    EXPECT_FALSE(attack->m_BlockedByTerrain);
    EXPECT_FALSE(LoadComponent(R"X(<d Type="Single"/>)X")->GetEffect(9, caster.Player, Vec3(), Vec3(), 5, TIME(0)));
    EXPECT_FALSE(LoadComponent(R"X(<d Type="Beam"/>)X")->GetEffect(9, caster.Player, Vec3(), Vec3(), 5, TIME(0)));
}
