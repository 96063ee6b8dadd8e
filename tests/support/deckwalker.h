// The game client's side of walking on a ship's deck: its own copy of the ship's terrain (read
// from the ship type's file, as the client has the game's data) and the system's physics step
// with the state the server keeps between two reports. Running on foot, without modifiers.
// Shared by the system tests and the road tool (no test framework here).
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "characters/character.h"
#include "characters/physics.h"
#include "common/crossplatform.h"
#include "common/math.h"
#include "terrain/terrain.h"
#include "support/testclient.h"

namespace testclient
{
class DeckWalker
{
public:
    using V3 = VECTOR3<double, double, double>;
    using Movement = VECTOR3<float, float, float>;
    static constexpr float RunningSpeed = 3.5f;

    // `shipFile`: the ship terrain file as the ship type names it (relative to the working
    // folder). The items are read from ItemManager::DataFolder once per process. The job
    // workers that column loads wait for must be running (StartDeckWorkers), and
    // Settings::WorldFolder should name a folder of the client's own (the terrain looks there
    // for saved columns first).
    DeckWalker(std::string const& shipFile, Placement_t const& at);
    ~DeckWalker();
    DeckWalker(DeckWalker const&) = delete;
    DeckWalker& operator=(DeckWalker const&) = delete;

    // One 1/64 s step with `move` (world units in this step); returns where the feet are then.
    V3 Step(Movement const& move);
    // Continues from where a type-80 packet (a correction) puts the player.
    void MoveTo(Placement_t const& at);

    V3 const& Position() const { return m_Position; }

private:
    SharedPointer<Terrain> m_Terrain;
    std::vector<CharacterBase::GetMaxSpeedAndAccelerationData_t> m_Table;
    V3 m_Position;
    Movement m_Velocity;
    float m_VerticalSpeed = 0.0f;
    float m_CarriedSpeed = 0.0f;
    Physics::State_t m_State;
    std::set<unsigned long> m_Phases;
    uint64_t m_Instance = 0;
};

// Reports one step the client took as a type-9 packet (`shownX` moves the reported place off
// the step's result).
bool ReportDeckStep(TestClient& client, DeckWalker::V3 const& at, DeckWalker::Movement const& move, uint32_t sequence,
                    double shownX = 0.0);

// Starts the job workers a walker's column loads wait for, when none run yet, with saving
// switched off (a client saves nothing); true when it started them. StopDeckWorkers joins them
// (after the last walker is gone).
bool StartDeckWorkers();
void StopDeckWorkers();
} // namespace testclient
