// One position report of a player on a terrain, validated in the order of its phases:
// admission and crowd control under the player's stripe, the step itself without it, then
// reconciliation and commit under the stripe again, the broadcast without it, and the step's
// consequences under it. Internal to player_position.cpp and player_stepconsequences.cpp; one
// object lives for one report, on the player's serial job queue.
#pragma once

#include <functional>
#include <list>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "characters/characterbuff.h"
#include "characters/party.h"
#include "characters/physics.h"
#include "characters/player.h"
#include "content/buffmanager.h"
#include "network/networkpackets_catalogue.h"
#include "universe/spaceobject.h"

class Vehicle;
class TerrainEffect;
class Item;

class PlayerStep
{
public:
    PlayerStep(SharedPointer<Player_t> const& player, NetworkPacketPlayerPositionReceive const& packet);
    void Run();

    // Steps the first movement of the list that gives a step (entries used up are dropped; with
    // an expected name, entries of another name are dropped and mark the step as changed).
    bool StepForcedMovements(std::list<PlayerMovement>& movements, std::string const* expectedName);
    void CreateCrowdControlMovements(Player_t& player);
    // Samples this step's speed factor and returns the largest one in the latency window.
    double SpeedFactorOnFoot(SharedPointer<Player_t> const& player, TIME receiveTime);
    // (acceleration, speed) for a movement kind, as the physics step asks it.
    std::pair<double, double> MovementLimit(unsigned long kind);
    // Game modes without gravity and without damage from the terrain.
    static bool IsFreeFlightMode(int32_t mode) { return mode == 2 || mode == 4 || mode == 5; }
    // A space-capable vehicle is high above a planet's terrain when its height exceeds the
    // highest block below it (a block is half a unit) by 50 units.
    static bool IsHighAbove(double y, int16_t maxBlockHeight) { return y > maxBlockHeight * 0.5 + 50; }
    // A vehicle leaves a planet for its orbit when it is high above the surface, the driver
    // sprints and the nose points more than 63 degrees up.
    static constexpr double TakeOffPitch = -1.0995574287564276;
    static bool IsTakeOff(bool transition, bool highAbove, bool sprint, uint8_t terrainType, double pitch)
    {
        return !transition && highAbove && sprint && terrainType == 0 && pitch < TakeOffPitch;
    }

    // A vehicle's step starts from the vehicle: loads the player's record from it and takes the
    // vehicle's abilities and speeds. False (after a space correction) when the vehicle is not on
    // a terrain. The player's stripe is held; the vehicle's is taken inside.
    bool PrepareVehicle();
    // The base speed of a step in a vehicle, before the speed factor.
    double VehicleBaseSpeed() const;
    // The type-82 answer that moves the client to its vehicle's place in space.
    void SendSpaceCorrection(TerrainAddress_t const& address, UniversePositionHighPrecision_t const& position,
                             VECTOR3<float, float, float> const& rotation, uint8_t flags,
                             VECTOR3<float, float, float> const& velocity);

    // The border test and, for a space-capable vehicle over a planet, whether it is high above
    // the ground. Runs without the player's stripe (columns may load).
    void TestHighAboveAndBorder();
    // A vehicle crossing a ship's or a station's border, or taking off from a planet, leaves the
    // terrain for space. The player's stripe is held; the vehicle's and the ship's are taken inside.
    void LeaveTerrainInVehicle();
    // After an exit the left terrain stays cached; on a station the player stays listed in space.
    void FinishTransition();

private:
    void ComputeStep();
    // Writes the step's result back into the vehicle (its stripe taken inside the player's).
    void WriteBackVehicle();
    // One physics step of the player's box from `centre`; returns the new centre.
    VECTOR3<double, double, double> RunPhysics(VECTOR3<double, double, double> const& centre);
    void Reconcile();
    // Windows the player walked away from, the high-above notice.
    void ApplyRangeAndNotices();
    void Commit();
    void Broadcast();
    // Terrain effects, the movement trigger, damage, breath and sprint, the party relay.
    void ApplyConsequences();
    void ApplyFallAndLiquids(bool& died);
    void RelayToParty();
    // Quest models the step touched and quest areas it entered (player's stripe held).
    void ApplyQuestContacts();
    // Casts and channels that this move ends (player's stripe held).
    void InterruptCasts();
    // The terrain effects the player stands in; each may release the player's stripe, which is
    // taken again after it.
    void ApplyTerrainEffects();

public:
    SharedPointer<Player_t> const m_Player;
    NetworkPacketPlayerPositionReceive const& m_Packet;
    LOCK m_Lock;

    SharedPointer<Terrain> m_Terrain;
    SharedPointer<Vehicle> m_Vehicle;
    TIME m_Now{};
    VECTOR3<double, double, double> m_HalfWidths{};
    uint64_t m_InstanceID = ~0ull;
    std::set<uint64_t> m_Phases;

    // Crowd control (milliseconds) and the forced movement of this step.
    uint32_t m_FearMs = 0;
    uint32_t m_StunMs = 0;
    uint32_t m_RootMs = 0;
    bool m_Forced = false;
    bool m_ChangedMovements = false;
    bool m_TowardsTarget = false;
    bool m_LastFlag1 = false;
    bool m_LastFlag3 = false;
    VECTOR3<double, double, double> m_ForcedMovement{};
    VECTOR3<double, double, double> m_ForcedRotation{};

    // The state the step starts from.
    VECTOR3<double, double, double> m_OldPosition{};
    VECTOR3<double, double, double> m_OldRotation{};
    unsigned long m_OldVehicleID = ~0ul;
    VECTOR3<float, float, float> m_OldActualMovement{};
    float m_OldCarriedSpeed = 0.0f;
    float m_StartVerticalSpeed = 0.0f;
    bool m_StartOnGround = false;
    bool m_StartInLiquid = false;
    bool m_Dead = false;
    SharedPointer<Item const> m_Glider;
    VECTOR3<double, double, double> m_Push{};
    double m_PendingAcceleration = 0.0;

    // Abilities and speeds of the vehicle for this step.
    bool m_SpaceCapable = false;
    bool m_VehicleFlying = false;
    bool m_VehicleFlies = false;
    bool m_Floating = false;
    double m_FlyingSpeed = 0.0;
    double m_GroundSpeed = 0.0;
    VECTOR3<double, double, double> m_ModelSize{};

    // Settings of the step.
    bool m_Interacting = false;
    bool m_MayMove = true;
    bool m_FreeFlight = false;
    bool m_JumpAllowed = true;
    bool m_Walk = false;
    bool m_Sprint = false;
    bool m_Jump = false;
    bool m_Slow = false;
    double m_SpeedLimit = 0.0;
    std::vector<CharacterBase::GetMaxSpeedAndAccelerationData_t> m_MovementTable;

    // The working state and the result.
    Physics::State_t m_State;
    float m_VerticalSpeed = 0.0f;
    float m_CarriedSpeed = 0.0f;
    double m_FallDistance = 0.0;
    // Quest models the step touched.
    Physics::QuestData_t m_QuestContacts;
    VECTOR3<double, double, double> m_Movement{};
    VECTOR3<double, double, double> m_Velocity{};
    VECTOR3<double, double, double> m_NewPosition{};
    VECTOR3<float, float, float> m_NewActualMovement{};
    bool m_PhysicsRan = false;
    bool m_HighAbove = false;
    bool m_Transition = false;
    // The terrain's border test of the new position (the walker's side).
    bool m_BorderCrossed = false;
    // A station exit: the vehicle's new place relative to the station.
    bool m_StationExit = false;
    UniversePositionHighPrecision_t m_StationPosition;

    // Commit and broadcast.
    uint32_t m_Counter = 0;
    bool m_EveryThird = false;
    VECTOR2<long, long> m_OldColumn{};
    VECTOR2<long, long> m_NewColumn{};
    // The column of the vehicle's place before the step.
    VECTOR2<long, long> m_VehicleOldColumn{};
    SharedPointer<NetworkPacketCharacterPositionEx> m_PositionPacket;
    SharedPointer<Party> m_Party;
    std::vector<SharedPointer<TerrainEffect>> m_Effects;
    // A packet for the players near the player (at most one).
    SharedPointer<NetworkPacket> m_NearbyPacket;
    // Work the quest objectives left for after the player's stripe is released, and the
    // inventory slots they changed.
    std::vector<std::function<void()>> m_QuestJobs;
    std::vector<Player_t::ChangedSlots_t> m_QuestSlots;
};
