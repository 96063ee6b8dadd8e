// Area and beam damage against walls on a real block grid: the 15-ray line of sight of area
// victims, the beam clipped by the terrain, and what happens without the caller's lock.
#include "block_terrain.h"
#include "character_fixture.h"
#include "movement_fixture.h"

using namespace CharacterTest;

namespace
{
using Vec3 = VECTOR3<double, double, double>;
using Block = BlockTerrain::Block;
constexpr long GROUND = 10; // the floor's top is at y 5.0

// A high wall at x 8.0 to 8.5 for z 0 to 10, and a low one (top at y 6.0) for z 20 to 30.
std::map<Block, uint32_t> Walls()
{
    std::map<Block, uint32_t> blocks;
    for (long z = 0; z < 20; ++z)
        for (long y = GROUND; y < GROUND + 12; ++y)
            blocks[Block(16, y, z)] = Terrain::SOLID | 1;
    for (long z = 40; z < 60; ++z)
        for (long y = GROUND; y < GROUND + 2; ++y)
            blocks[Block(16, y, z)] = Terrain::SOLID | 1;
    return blocks;
}

class LineOfSightTest : public ColumnTest::World
{
protected:
    void SetUp() override
    {
        ColumnTest::World::SetUp();
        MovementTest::CharacterReset::Reset();
        static SharedPointer<BlockTerrain> const shared = [] {
            auto terrain = MakeShared(new BlockTerrain(Walls(), GROUND));
            terrain->SetSelf(terrain);
            return terrain;
        }();
        m_Blocks = shared;
        Load({0, 0}, m_Blocks.Get()); // rays pass through columns that are not loaded
        m_Caster = MakePlayer(8400);
    }
    void TearDown() override
    {
        m_Blocks = SharedPointer<BlockTerrain>();
        MovementTest::CharacterReset::Reset();
        ColumnTest::World::TearDown();
    }

    SharedPointer<NPC_t> Npc(unsigned long id, Vec3 const& at)
    {
        SharedPointer<NPC_t> npc = MakeNPC(id);
        npc->m_Position = at;
        return npc;
    }

    struct Result_t
    {
        std::set<unsigned long> Ids;
        bool NeedsLineOfSight = false;
    };
    // Resolves `xml` with the target NPC `target` as the centre, aiming along +x; with `locked`
    // the caller holds the caster and the target, else it passes no lock.
    Result_t Resolve(std::string const& xml, SharedPointer<NPC_t> const& target,
                     std::vector<SharedPointer<CharacterBase>> const& candidates, bool locked)
    {
        std::unique_ptr<AbilityDamage> component = LoadComponent(xml);
        Vec3 const at = target->GetPositionDouble();
        AbilityDamage::Context_t context(m_Caster.Player, target, SharedPointer<Terrain>(m_Blocks), TIME(0),
                                         UniversePositionHighPrecision_t(at), UniversePositionHighPrecision_t(at),
                                         Vec3(1, 0, 0));
        MutexBase* mutexes[2] = {m_Caster.Player->GetDefaultMutex(), target->GetDefaultMutex()};
        MULTILOCK lock(mutexes, 2, INFINITE);
        Result_t r;
        AbilityDamage::HitSet_t hitSet;
        XOrShift_RNG_64 rng(7);
        DeferredActions_t deferred;
        LockedEntities_t held;
        held.Entities = {SharedPointer<Entity>(m_Caster.Player), SharedPointer<Entity>(target)};
        uint32_t next = 0, reach = 0;
        std::optional<AbilityDamage::DamageList_t> hits =
            component->GetDamage(context, rng, m_Caster.Player, target, candidates, 0, next, hitSet, deferred,
                                 held, reach, locked ? &lock : nullptr, &r.NeedsLineOfSight);
        EXPECT_TRUE(hits);
        for (AbilityDamage_DamageDesc_t const& d : *hits)
            r.Ids.insert(d.m_Target->GetID());
        return r;
    }

    SharedPointer<BlockTerrain> m_Blocks;
    TestPlayer m_Caster;
};
} // namespace

TEST_F(LineOfSightTest, AreaVictimsMustBeSeenFromTheCentre)
{
    char const* around = R"X(<d Type="Surrounding" Attitude="Hostile" Radius="12"/>)X";
    // Behind the high wall nothing gets through; on this side of it everything does.
    SharedPointer<NPC_t> centre = Npc(8401, Vec3(4, 5, 5));
    SharedPointer<NPC_t> hidden = Npc(8402, Vec3(12, 5, 5)), open = Npc(8403, Vec3(4, 5, 9));
    Result_t const r = Resolve(around, centre, {hidden, open}, true);
    EXPECT_EQ(r.Ids, (std::set<unsigned long>{8403}));
    EXPECT_FALSE(r.NeedsLineOfSight);
    // Without the caller's lock the terrain is not read: every victim passes and the caller is told.
    Result_t const unlocked = Resolve(around, centre, {hidden, open}, false);
    EXPECT_EQ(unlocked.Ids, (std::set<unsigned long>{8402, 8403}));
    EXPECT_TRUE(unlocked.NeedsLineOfSight);
    // "Collision" false looks through walls.
    EXPECT_EQ(Resolve(R"X(<d Type="Surrounding" Attitude="Hostile" Radius="12" Collision="false"/>)X", centre,
                      {hidden}, true)
                  .Ids,
              (std::set<unsigned long>{8402}));
}

TEST_F(LineOfSightTest, OneFreeRayOverALowWallIsEnough)
{
    // The low wall stops the rays at the feet (y 5.0 to 6.0); the upper of the 15 rays
    // (up to 2 half-heights above the feet) pass over it.
    SharedPointer<NPC_t> centre = Npc(8411, Vec3(4, 5, 25));
    SharedPointer<NPC_t> behind = Npc(8412, Vec3(12, 5, 25));
    EXPECT_EQ(Resolve(R"X(<d Type="Surrounding" Attitude="Hostile" Radius="12"/>)X", centre, {behind}, true).Ids,
              (std::set<unsigned long>{8412}));
    // Crouched small enough, every ray meets the wall.
    centre->m_HalfWidths = behind->m_HalfWidths = Vec3(0.3, 0.2, 0.3);
    EXPECT_TRUE(Resolve(R"X(<d Type="Surrounding" Attitude="Hostile" Radius="12"/>)X", centre, {behind}, true).Ids.empty());
}

TEST_F(LineOfSightTest, BeamsStopAtTheFirstWall)
{
    char const* beam = R"X(<d Type="Beam" Attitude="Hostile" BeamLength="20" BeamRadius="0.25"/>)X";
    SharedPointer<NPC_t> origin = Npc(8421, Vec3(2, 5, 5));
    SharedPointer<NPC_t> before = Npc(8422, Vec3(6, 5, 5)), after = Npc(8423, Vec3(12, 5, 5));
    Result_t const r = Resolve(beam, origin, {before, after}, true);
    EXPECT_EQ(r.Ids, (std::set<unsigned long>{8422}));
    EXPECT_FALSE(r.NeedsLineOfSight);
    // Without a lock the beam is not clipped and asks for the test.
    Result_t const unlocked = Resolve(beam, origin, {before, after}, false);
    EXPECT_EQ(unlocked.Ids, (std::set<unsigned long>{8422, 8423}));
    EXPECT_TRUE(unlocked.NeedsLineOfSight);
}
