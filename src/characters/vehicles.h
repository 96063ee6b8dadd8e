// Vehicles and their types ("data/vehicles.xml").
//
// So far the least of a vehicle that chunk columns need: its identity, place, phases, item and
// state blob, the record that a column's ".npcs" companion carries (`CreateFromFile` /
// `WriteToFile`), the registry by identifier and the vehicles waiting for their column
// (`RegularVehiclesOnTerrain`). A vehicle's state is guarded by its mutex (`GetMutex`, the
// shared entity entry); the registry and the waiting map by the static recursive `Mutex`.
// Identifiers from 2^62 to 2^63 - 1 are world vehicles saved in their column's companion file;
// smaller ones live in the world database.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <list>

#include "characters/character.h"
#include "characters/physics.h"
#include "characters/playermovement.h"
#include "universe/universeposition.h"

class File_t;
class FileBase_t;
class ReadOnlyFileBase_t;
class Player_t;
class SpaceObject;
class Terrain;

// A kind of vehicle: whether it flies, drives, jumps, how it behaves in liquids and how fast it
// moves in each medium. The types of "data/vehicles.xml" are read once at start-up and shared
// read-only afterwards; `Register` adds one (tests). The shuttle kind (`VehicleTypeShuttle`) can
// leave a terrain for space but must take off first, and its speeds are its own.
class VehicleType
{
public:
    static constexpr uint64_t INVALID_ID = ~0ull;
    // How a vehicle moves in a liquid.
    enum ELiquidMovement : uint32_t
    {
        LIQUID_FLOAT = 0,
        LIQUID_SINK = 1,
        LIQUID_SWIM = 2,
    };
    // One seat; only the number of seats matters.
    struct Seat_t
    {
    };

    virtual ~VehicleType() = default;

    // Reads the types of the file into the registry; false (registering nothing) when the file
    // cannot be read or parsed. An element without "ID" is skipped; a repeated identifier keeps
    // the first type.
    static bool Initialize(std::string const& path = "data/vehicles.xml");
    // The registered type of that identifier; empty when none.
    static SharedPointer<VehicleType const> Get(uint64_t id);
    // Registers a type (start-up and tests); an identifier already registered is replaced.
    static void Register(SharedPointer<VehicleType const> const& type);
    // Empties the registry (tests).
    static void ClearRegistry();

    // Vehicles of the type may leave a terrain and fly in space.
    virtual bool CanFlyInUniverse() const { return false; }
    // Top speed in the air over the terrain (null: none) and in space near the object (null: in
    // open space).
    virtual float GetFlyingSpeed(Terrain const*) const { return m_FlyingSpeed; }
    virtual float GetSpaceFlyingSpeed(SpaceObject const*) const { return 0.0f; }
    // A take-off on the vehicle's current heat; false (heat unchanged) when refused.
    virtual bool TakeOff(unsigned int& heat) const
    {
        (void)heat;
        return false;
    }
    virtual bool HasToTakeOffToFly() const { return false; }
    // 0 "Default", 1 "Shuttle".
    virtual uint32_t GetType() const { return 0; }

    uint64_t m_ID = INVALID_ID;
    std::string m_FileName;
    std::string m_TypeName;
    std::vector<Seat_t> m_Seats{Seat_t()};
    bool m_CanFly = false;
    bool m_CanMoveOnGround = true;
    bool m_CanJump = false;
    bool m_CanLeaveInAir = false;
    bool m_CanLeaveInLiquid = true;
    uint32_t m_LiquidMovement = LIQUID_FLOAT;
    // Units per second.
    float m_FloatingSpeed = 0.0f;
    float m_UnderwaterSpeed = 0.0f;
    float m_GroundSpeed = 8.0f;
    float m_FlyingSpeed = 10.0f;
};

class VehicleTypeShuttle : public VehicleType
{
public:
    // A shuttle's fixed movement values; heats of a take-off in seconds of cooling.
    VehicleTypeShuttle(unsigned int takeOffHeat, unsigned int takeOffHeatThreshold);

    bool CanFlyInUniverse() const override { return true; }
    // 10 over a planet's terrain, 50 elsewhere.
    float GetFlyingSpeed(Terrain const* terrain) const override;
    // 40,000,000 in open space, a quarter of a planet's radius near it, else as near a terrain.
    float GetSpaceFlyingSpeed(SpaceObject const* object) const override;
    bool TakeOff(unsigned int& heat) const override;
    bool HasToTakeOffToFly() const override { return true; }
    uint32_t GetType() const override { return 1; }

    unsigned int m_TakeOffHeat;
    unsigned int m_TakeOffHeatThreshold;
};

class Vehicle : public CharacterBase
{
public:
    static constexpr uint64_t INVALID_ID = ~0ull;
    static constexpr uint64_t WORLD_VEHICLE_ID_FIRST = 1ull << 62;
    static constexpr uint64_t WORLD_VEHICLE_ID_END = 1ull << 63;
    // Longest item data, phase list and state blob a record may announce.
    static constexpr uint64_t MAX_RECORD_PART = 0x100000;
    // Where a vehicle is: placed at a terrain address in space, on a terrain, flying in space.
    enum ELocation : int32_t
    {
        LOCATION_AT_ADDRESS = 0,
        LOCATION_TERRAIN = 1,
        LOCATION_SPACE = 2,
    };
    using TerrainAddress_t = VECTOR2<VECTOR3<long, long, long>, unsigned long>;

    Vehicle(unsigned long id, SharedPointer<VehicleType const> const& type);
    ~Vehicle() override;

    // Reads one record at the file's position and registers the vehicle (an identifier that is
    // still registered returns that vehicle). Empty when the record is cut or the type unknown
    // (the record has then been read whole).
    static SharedPointer<Vehicle> CreateFromFile(Terrain const& terrain, ReadOnlyFileBase_t& file, unsigned version,
                                                 uint64_t instance);
    // A new vehicle unpacked from an item, standing on the terrain at a position (world units)
    // and registered under a fresh identifier; empty without a type. `saveKind` and `extra` are
    // kept for the vehicle's saving, which does not use them yet.
    static SharedPointer<Vehicle> CreateVehicle(uint32_t saveKind, SharedPointer<Terrain> const& terrain,
                                                VECTOR3<double, double, double> const& position,
                                                VECTOR3<double, double, double> const& rotation, uint64_t owner,
                                                SharedPointer<VehicleType const> const& type,
                                                VECTOR3<float, float, float> const& velocity,
                                                InventoryItem_t const& item, std::set<uint64_t> extra);
    // Appends the record in one write; true when every byte was written. Caller holds GetMutex().
    bool WriteToFile(FileBase_t& file) const;
    // Stores a player's vehicle in the world database (world vehicles need nothing here yet).
    void Save();
    // Sends the vehicle's description and attached packets to the player (least form: nothing).
    static void SendInfo(SharedPointer<Player_t> const& player, unsigned long vehicleId, unsigned int packetNumber);

    static SharedPointer<Vehicle> GetVehicle(uint64_t id);
    static void RemoveFromRegistry(uint64_t id);

    // The stored vehicles of a character (vehicles.db): loaded the first time the character
    // enters the world while the server runs, registered, and placed into the world by a queued
    // job (on the terrain they stand on when it is loaded, else into the space lists). Takes
    // `Mutex`; the caller holds no vehicle's lock.
    static void LoadVehicles(uint64_t characterID);
    // Places a stored vehicle that was just registered (the job of `LoadVehicles`).
    static void AddToWorld(SharedPointer<Vehicle> const& vehicle);

    // Registry and the world vehicles waiting for their column, keyed by (sector, object id).
    static MUTEX Mutex;
    // The stored vehicles of each character: owner -> identifier -> vehicle (guarded by Mutex).
    static std::map<uint64_t, std::map<unsigned long, SharedPointer<Vehicle>>> VehiclesOfPlayer;
    static std::map<uint64_t, WeakPointer<Vehicle>> Vehicles;
    static std::map<TerrainAddress_t, std::map<uint64_t, SharedPointer<Vehicle>>> RegularVehiclesOnTerrain;

    SharedMutex* GetMutex() const { return GetDefaultMutex(); }

    // ---- the entity interface ----
    EBuffCauser GetEntityType() const override { return EBuffCauser_Vehicle; }
    BuffMap_t const& GetBuffs() const override { return m_Buffs; }
    BuffMap_t& GetBuffs() override { return m_Buffs; }
    SharedPointer<Terrain> GetTerrain() const override { return m_Terrain.GetShared(); }
    AttitudeInfo_t GetAttitudeInfo() override { return AttitudeInfo_t(); }
    bool IsDead() const override { return false; }
    VECTOR3<double, double, double> GetPositionDouble() const override { return m_TerrainPosition; }
    VECTOR3<double, double, double> GetRotation() const override { return m_Rotation; }
    unsigned long const& GetID() const override { return m_ID; }
    uint64_t GetModel() const override { return 0; }
    VECTOR3<double, double, double> GetModelSizeInBlocks() const override { return {2.0, 2.0, 2.0}; }
    std::set<uint64_t> const& GetCurrentPhases() const override { return m_Phases; }
    bool ExistsInAllPhases() const override { return false; }
    double GetDamageFactor(bool, unsigned long) override { return 1.0; }
    double GetDamageReductionFactor() const override { return 1.0; }
    double GetCriticalHitChance() const override { return 0.0; }
    double GetDamageGrowthFactor() const override { return 1.0; }
    double GetHealthRelative() const override { return m_HealthRelative; }
    ECharacterType GetType() const override { return ECharacterType_Vehicle; }
    double GetNpcHealthScalingByNumPlayersAttacking() override { return 1.0; }
    bool IsBeingRemoved() const override { return m_BeingRemoved.load(); }
    SharedPointer<CharacterBase> GetCurrentTarget() const override { return SharedPointer<CharacterBase>(); }
    bool IsInVehicle() const override { return false; }
    unsigned long GetVehicleID() const override { return m_ID; }
    uint64_t GetInstanceID() const override { return m_InstanceID; }
    bool IsInCombat() const override { return false; }
    void SetRotation(VECTOR3<double, double, double> const& rotation, uint32_t) override { m_Rotation = rotation; }
    bool CanBeInCombat() const override { return false; }
    VECTOR3<double, double, double> GetHalfWidthsInternal() const override { return {1.0, 1.0, 1.0}; }
    void InterruptCast(SharedPointer<CharacterBase> const&, TIME const&) override {}

    // ---- placing the vehicle (caller holds GetMutex(); the vehicle is shared by `self`) ----
    // Free in open space at an absolute position: state 2, address open space.
    static void SetPosition(SharedPointer<Vehicle> const& self, UniversePositionHighPrecision_t const& position);
    // In orbit of the object (sector, index), the position relative to it: state 0.
    static void SetPosition(SharedPointer<Vehicle> const& self, UniversePositionHighPrecision_t const& position,
                            VECTOR3<long, long, long> const& sector, unsigned long index);
    // Standing on a terrain (state 1), keeping its rotation or taking the given one. A vehicle
    // that was in space leaves the space lists.
    static void SetPosition(SharedPointer<Vehicle> const& self, SharedPointer<Terrain> const& terrain,
                            VECTOR3<double, double, double> const& position, uint64_t instance);
    static void SetPosition(SharedPointer<Vehicle> const& self, SharedPointer<Terrain> const& terrain,
                            VECTOR3<double, double, double> const& position, uint64_t instance,
                            VECTOR3<double, double, double> const& rotation);

    // Stands on that terrain (caller holds GetMutex()).
    bool IsOnTerrain(Terrain const& terrain) const;
    // A flying vehicle touches down: it stops flying, and the players near it and the driver's
    // party learn it (event 11). The caller holds the driver's lock, which is released when the
    // vehicle landed and stays held otherwise. Takes the vehicle's lock.
    void Land(Character_t* driver, Lockable& driverLock);

    bool IsOnGround() const { return m_OnGround; }
    // Flying, given whether it stands on the ground: a type that must take off flies once it
    // took off; another flying type flies whenever it is off the ground. Never without a type.
    bool IsFlying(bool onGround) const
    {
        if (!m_Type)
            return false;
        if (m_Type->CanFlyInUniverse())
            return m_Flying;
        return m_Type->m_CanFly && !onGround;
    }
    // May fly now (a type that must take off: only after its take-off).
    bool CanFly() const
    {
        if (!m_Type || !m_Type->m_CanFly)
            return false;
        return m_Type->CanFlyInUniverse() ? m_Flying : true;
    }
    bool CanFlyInUniverse() const { return CanFly() && m_Type->CanFlyInUniverse(); }

    // ---- state (guarded by GetMutex()) ----
    unsigned long const m_ID;
    SharedPointer<VehicleType const> m_Type;
    uint64_t m_Owner = INVALID_ID;
    uint8_t m_State = 1;
    int32_t m_LocationKind = LOCATION_TERRAIN;
    TerrainAddress_t m_TerrainAddress;
    WeakPointer<Terrain> m_Terrain;
    // Terrain coordinates (world units) on a terrain; the universe position in space.
    VECTOR3<double, double, double> m_TerrainPosition{};
    UniversePositionHighPrecision_t m_Position;
    VECTOR3<double, double, double> m_Rotation{};
    VECTOR3<float, float, float> m_Velocity{};
    // Counts the vehicle's position changes in space; every third also reaches far players.
    uint32_t m_PositionVersion = 0;
    uint64_t m_ItemID = 0;
    uint16_t m_ItemFlags = 0;
    std::vector<uint8_t> m_ItemData;
    std::set<uint64_t> m_Phases;
    std::vector<uint8_t> m_StateBlob;
    uint64_t m_InstanceID = ~0ull;
    double m_HealthRelative = 1.0;
    bool m_OnGround = true;
    // Took off and flies until it lands (or its driver leaves it).
    bool m_Flying = false;
    // The movement state on a terrain, carried from one step of its driver to the next.
    Physics::State_t m_PhysicsState;
    float m_VerticalSpeed = 0.0f;
    float m_CarriedSpeed = 0.0f;
    // Forced movements imposed on the vehicle, the first one stepping.
    std::list<PlayerMovement> m_Movements;
    std::atomic<bool> m_BeingRemoved{false};
    BuffMap_t m_Buffs;
};
