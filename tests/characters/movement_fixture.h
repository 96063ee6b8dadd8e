// A player standing on a flat terrain in a temporary world folder, with the real job workers and
// the columns around it complete, for the movement tests.
#pragma once

#include "character_fixture.h"
#include "characters/vehicles.h"
#include "terrain/column_fixture.h"
#include "universe/spaceobject.h"

namespace MovementTest
{
// Exposes the character registries' reset to fixtures that are not character tests.
struct CharacterReset : CharacterTest::CharacterTestBase
{
    using CharacterTest::CharacterTestBase::Reset;
};

// A vehicle type whose space abilities the test chooses: whether it flies in space (then it flies
// once it took off) and one speed in space wherever it is.
struct TestVehicleType : VehicleType
{
    bool CanFlyInUniverse() const override { return m_InUniverse; }
    float GetSpaceFlyingSpeed(SpaceObject const*) const override { return m_SpaceSpeed; }
    bool m_InUniverse = false;
    float m_SpaceSpeed = 0.0f;
};

class OnTerrain : public ColumnTest::World
{
protected:
    void SetUp() override
    {
        World::SetUp();
        CharacterReset::Reset();
        // The 3 x 3 columns around the origin are loaded first, so that subscriptions and
        // physics find them complete.
        for (long x = -64; x <= 64; x += 64)
            for (long z = -64; z <= 64; z += 64)
                Load({x, z});
    }
    void TearDown() override
    {
        for (CharacterTest::TestPlayer const& p : m_Players)
        {
            Player_t::ClearCachedTerrains(p.Player, SharedPointer<Terrain>());
            LOCK lock(*p.Player->GetDefaultMutex());
            p.Player->m_Position->m_Terrain = SharedPointer<Terrain>();
            p.Player->m_Party = SharedPointer<Party>();
        }
        m_Players.clear();
        CharacterReset::Reset();
        World::TearDown();
    }
    // A player in the world on the test terrain at `position`.
    CharacterTest::TestPlayer& AddPlayer(unsigned long id, VECTOR3<double, double, double> const& position)
    {
        m_Players.push_back(CharacterTest::MakePlayer(id));
        CharacterTest::TestPlayer& p = m_Players.back();
        p.Player->m_Position->m_Terrain = SharedPointer<Terrain>(m_Terrain);
        p.Player->m_Position->m_Position = position;
        p.Player->m_QuestData->m_CurrentPhases = {Terrain::DEFAULT_PHASE};
        return p;
    }

    std::deque<CharacterTest::TestPlayer> m_Players;
};
} // namespace MovementTest
