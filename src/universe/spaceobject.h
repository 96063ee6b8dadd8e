// The objects of space: stars, planets and space stations (made by sector generation and kept for
// the life of their sector), and space ships with their registry.
//
// Positions, matrices, surface points and course ends are pure functions of fields that never
// change after construction: any thread may call them without a lock. A planet's position is
// computed once in its constructor from its parent's, so the parent is built first; parents are
// not owned (the sector owns all its objects).
//
// Terrains of planets and stations: made on the first `GetTerrain` in the world folder's
// "Sector_<x>_<y>_<z>/Planet_<id>/" (or "SpaceStation_<id>/"), dropped again by `RemoveTerrain`.
// `PlanetTerrainMutex` guards only the creation of each object's own terrain mutex and is never
// held together with it; the object's terrain mutex guards `m_Terrain`.
//
// Planet-type tables (`Planet::Possible...`, `SpaceStation::Types`) are filled by
// `Planet::Initialize` on the start-up thread and only read afterwards (tests fill them first).
//
// Ship registry: `SpaceShip::RegistryMutex` guards `SpaceShip::Registry`; nothing else is locked
// under it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "characters/character.h"
#include "common/algorithms.h"
#include "common/math.h"
#include "common/mutex.h"
#include "terrain/biome.h"
#include "universe/universeposition.h"

class DatabaseTransaction;
class NetworkPacket;
class Player_t;
class Terrain;
struct Course_t;

using Vector3d_t = VECTOR3<double, double, double>;

// Where a course ends, in universe-relative axes.
struct EndCourseInfo_t
{
    Vector3d_t View;
    Vector3d_t Up;
    UniversePosition_t Position;
};

// What sector generation decides about a planet.
struct PlanetInfo_t
{
    std::pair<unsigned int, unsigned int> TypeKey{0, 0}; // planet type file number, file version
    unsigned long TypeId = 0;
    unsigned int Temperature = 0; // base temperature, added to the terrain's local ones
    std::vector<unsigned int> Seeds;
    unsigned int Width = 0; // circumference of the terrain in blocks (x wraps there)
    unsigned short LevelMin = 1;
    unsigned short LevelMax = 1;
};

class SpaceObject : public Entity
{
public:
    // Sector coordinates and the object's identifier in it (index into the sector's object list;
    // above 0xFFFFFFFF a ship identifier).
    using Address_t = VECTOR2<VECTOR3<long, long, long>, unsigned long>;
    // Open space: no object.
    static Address_t const INVALID_ID;

    static constexpr uint8_t TYPE_PLANET = 2;
    static constexpr uint8_t TYPE_STAR = 3;
    static constexpr uint8_t TYPE_SHIP = 4;
    static constexpr uint8_t TYPE_STATION = 5;

    // The orbit axis is stored normalised.
    SpaceObject(VECTOR3<unsigned long, unsigned long, unsigned long> const& sectorPosition, Address_t const& address,
                double mass, unsigned short textureId, SpaceObject* parent, Vector3d_t const& orbitAxis,
                double orbitRadius, double orbitAngle);
    ~SpaceObject() override;

    BuffMap_t const& GetBuffs() const override { return m_Buffs; }
    BuffMap_t& GetBuffs() override { return m_Buffs; }
    unsigned long GetEntityID() const override { return m_Address.z; }

    virtual uint8_t GetType() const = 0;
    virtual UniversePosition_t GetPosition(double t) const = 0;
    virtual UniversePositionHighPrecision_t GetPositionHighPrecision(double t) const = 0;
    virtual bool IsStationary() const = 0;

    unsigned short GetTextureID() const { return m_TextureID; }
    Address_t const& GetID() const { return m_Address; }
    SpaceObject* GetParent() const { return m_Parent; }
    double GetMass() const { return m_Mass; }
    VECTOR3<unsigned long, unsigned long, unsigned long> const& GetSectorPosition() const { return m_SectorPosition; }

protected:
    BuffMap_t m_Buffs;
    Address_t m_Address;
    VECTOR3<unsigned long, unsigned long, unsigned long> m_SectorPosition;
    SpaceObject* m_Parent;
    Vector3d_t m_OrbitAxis;
    double m_OrbitRadius;
    double m_OrbitAngle;
    double m_Mass;
    unsigned short m_TextureID;
};

class Star : public SpaceObject
{
public:
    static constexpr double cDensity = 1500.0;

    Star(VECTOR3<unsigned long, unsigned long, unsigned long> const& sectorPosition, Address_t const& address,
         double radius);
    ~Star() override;

    uint8_t GetType() const override { return TYPE_STAR; }
    UniversePosition_t GetPosition(double t) const override;
    UniversePositionHighPrecision_t GetPositionHighPrecision(double t) const override;
    bool IsStationary() const override { return true; }
    double GetRadius() const { return m_Radius; }

private:
    double m_Radius;
};

class SpaceObjectWithTerrain : public SpaceObject
{
public:
    using SpaceObject::SpaceObject;
    ~SpaceObjectWithTerrain() override;

    // Position at t with view (0, 0, 1) and up (0, 1, 0).
    virtual void GetPositionAndViewVector(double t, UniversePosition_t& position, Vector3d_t& view,
                                          Vector3d_t& up) const;
    virtual void GetPositionAndViewVectorHighPrecision(double t, UniversePositionHighPrecision_t& position,
                                                       Vector3d_t& view, Vector3d_t& up) const;
    // A new terrain for the object (only `GetTerrain` calls it); empty when the kind has none yet.
    virtual SharedPointer<Terrain> CreateTerrain() = 0;

    // The terrain, made when absent; marked in use until `use` runs. Empty only when the object
    // cannot make one.
    SharedPointer<Terrain> GetTerrain(std::optional<guaranteed_execution>& use);
    // The terrain when loaded and not busy; never makes one.
    SharedPointer<Terrain> GetTerrainIfExists();
    // Drops the terrain when nobody but the object and the caller (`ownReferences` of them) holds
    // it; true when the object has no terrain afterwards.
    bool RemoveTerrain(unsigned long ownReferences);

    // "Sector_<x>_<y>_<z>/<kind>_<id>/", relative to the world folder; creates both folders
    // there (an existing folder is fine).
    static std::string MakeTerrainFolder(Address_t const& address, char const* kind);

    static MUTEX PlanetTerrainMutex;

protected:
    // Creates the terrain mutex on first use (under PlanetTerrainMutex).
    MUTEX& GetTerrainMutex();

    SharedPointer<Terrain> m_Terrain; // guarded by *m_TerrainMutex
    MUTEX* m_TerrainMutex = nullptr;  // made once, under PlanetTerrainMutex
};

class SpaceObjectWithCourse : public SpaceObjectWithTerrain
{
public:
    using SpaceObjectWithTerrain::SpaceObjectWithTerrain;
    ~SpaceObjectWithCourse() override;

    // Where a course to this object ends at time t: offset and angles are given in the object's
    // own axes (a planet's turn with it).
    virtual EndCourseInfo_t GetEndCourseInfo(double t, Vector3d_t const& offset, Vector3d_t const& angles) const = 0;
    // Acceleration of the departure from and the arrival at this object.
    virtual double GetCourseAcceleration() const = 0;
};

class Planet : public SpaceObjectWithCourse
{
public:
    // (biome selector, weight) of the biomes that may occur on a planet type.
    using PossibleBiomes_t = std::vector<std::pair<SharedPointer<BiomeIdentifier const>, double>>;
    // One planet type of a planet-type file.
    struct PlanetTypeInfo_t
    {
        uint32_t MinTemperature = 243;
        uint32_t MaxTemperature = 243;
        uint16_t MinLevel = 1;
        PossibleBiomes_t PossibleBiomes;
    };
    // One station type that planet-type files offer ("spaceStation" element).
    struct SpaceStationTypeInfo_t
    {
        double Probability = 0.0;
        uint64_t Faction = 0;
        std::string Filename;
        bool NotYetImplemented = false;
    };
    // (planet type file number, file version).
    using TypeKey_t = std::pair<unsigned int, unsigned int>;

    static constexpr double cDensity = 5000.0;

    Planet(VECTOR3<unsigned long, unsigned long, unsigned long> const& sectorPosition, Address_t const& address,
           unsigned int textureId, SpaceObject* parent, Vector3d_t const& orbitAxis, double orbitRadius,
           double orbitAngle, Vector3d_t const& rotationAxis, double rotationRate, PlanetInfo_t const& info,
           double radius);
    ~Planet() override;

    // Loads the biomes and the planet-type files of every listed version; false on failure.
    static bool Initialize();

    uint8_t GetType() const override { return TYPE_PLANET; }
    UniversePosition_t GetPosition(double t) const override;
    UniversePositionHighPrecision_t GetPositionHighPrecision(double t) const override;
    bool IsStationary() const override { return true; }
    SharedPointer<Terrain> CreateTerrain() override;
    EndCourseInfo_t GetEndCourseInfo(double t, Vector3d_t const& offset, Vector3d_t const& angles) const override;
    double GetCourseAcceleration() const override { return 2097152.0; }

    // Local axes (y = rotation axis, turning with the planet) to universe-relative axes at t,
    // and back.
    MATRIX3X3<double> GetMatrixLocalToRelative(double t) const;
    MATRIX3X3<double> GetMatrixRelativeToLocal(double t) const;
    // The surface point at longitude and polar angle (0 the local -y pole, pi/2 the equator):
    // up is the outward normal, view points along the surface towards the +y pole.
    void GetSurfacePositionAndViewVector(double t, double longitude, double polar, UniversePosition_t& position,
                                         Vector3d_t& view, Vector3d_t& up) const;

    double GetRadius() const { return m_Radius; }
    double GetOrbitHeight() const { return m_Radius / 6000.0 * 400.0; }
    PlanetInfo_t const& GetPlanetInfo() const { return m_Info; }
    double GetRotationRate() const { return m_RotationRate; }
    Vector3d_t const& GetRotationAxis() const { return m_RotationAxis; }

    // The planet type drawn with x in [0, 1] for a generation version: the weights of all the
    // version's planet-type files form one list.
    static std::pair<TypeKey_t, unsigned long> GetTypeID(unsigned long version, double x);
    // The station type drawn with x from the first file of the version that offers stations;
    // (0, null) when none does.
    static std::pair<unsigned long, SpaceStationTypeInfo_t const*> GetSpaceStation(unsigned long version, double x);

    static std::map<TypeKey_t, std::map<unsigned long, PlanetTypeInfo_t>> PossibleBiomes;
    static std::map<std::pair<unsigned long, TypeKey_t>, std::map<unsigned long, double>> PossiblePlanetTypes;
    static std::map<std::pair<unsigned long, TypeKey_t>, std::map<unsigned long, SpaceStationTypeInfo_t>>
        PossibleSpaceStations;
    // What a planet whose type is missing from `PossibleBiomes` hands its terrain.
    static PossibleBiomes_t const NoPossibleBiomes;
    // The biome registry by name (filled at start-up with the biomes; read-only afterwards).
    static std::map<std::string, BiomeIdentifierWithVersions> Biomes;

private:
    Vector3d_t m_RotationAxis;
    double m_RotationRate;
    PlanetInfo_t m_Info;
    double m_Radius;
    UniversePositionHighPrecision_t m_Position;
};

class SpaceStation : public SpaceObjectWithCourse
{
public:
    // A station type of the planet-type loader: its blocks come from the terrain file named in
    // the station type information.
    struct Type_t
    {
        unsigned long ID = 0;
        std::string Name;
    };

    static constexpr double MinDistance = 300.0;
    static constexpr double OrbitTransitionThreshold = 1000.0;

    SpaceStation(VECTOR3<unsigned long, unsigned long, unsigned long> const& sectorPosition, Address_t const& address,
                 SpaceObject* parent, Planet::SpaceStationTypeInfo_t const& info, unsigned long stationTypeId);
    ~SpaceStation() override;

    uint8_t GetType() const override { return TYPE_STATION; }
    UniversePosition_t GetPosition(double t) const override;
    UniversePositionHighPrecision_t GetPositionHighPrecision(double t) const override;
    bool IsStationary() const override { return true; }
    SharedPointer<Terrain> CreateTerrain() override;
    EndCourseInfo_t GetEndCourseInfo(double t, Vector3d_t const& offset, Vector3d_t const& angles) const override;
    double GetCourseAcceleration() const override { return 10.0; }

    unsigned long GetStationTypeID() const { return m_StationTypeID; }
    SharedPointer<Type_t const> const& GetStationType() const { return m_StationType; }
    Planet::SpaceStationTypeInfo_t const& GetStationTypeInfo() const { return m_Info; }

    static std::map<unsigned long, SharedPointer<Type_t const>> Types;

private:
    unsigned long m_StationTypeID;
    SharedPointer<Type_t const> m_StationType;
    Planet::SpaceStationTypeInfo_t m_Info;
    UniversePositionHighPrecision_t m_Position;
};

// A group of ships that the sector tick may send: slots, each a list of alternatives, each a
// list of (ship type, count) with its probability.
struct SpaceShipConvoy : std::vector<std::vector<std::pair<std::vector<std::pair<uint64_t, uint64_t>>, double>>>
{
};

class SpaceShipType
{
public:
    // Loads "data/spaceships.xml" and each ship type's file; the result is not examined.
    static void Initialize();
    // (convoy, probability), loaded with the ship types.
    static std::vector<std::pair<SharedPointer<SpaceShipConvoy const>, double>> PossibleConvoys;
};

// A ship: its identifier is the address's object identifier (above 0xFFFFFFFF; temporary ships
// have the top bit set). Until the ship code lands this is the least form that the universe
// needs: registry, positions (from its course while one runs), owner kind and flags.
class SpaceShip : public SpaceObjectWithTerrain
{
public:
    enum EOwnerType : int32_t
    {
        EOwnerType_Player = 0,
        EOwnerType_Temporary = 1,
        EOwnerType_Other = 2,
    };

    static constexpr unsigned long FIRST_TEMPORARY_ID = 1ul << 63;
    // (ship, its position at the tick's universe time, a distance) as the sector tick lists them.
    using TickList_t = std::vector<std::tuple<SharedPointer<SpaceShip>, UniversePosition_t, double>>;

    SpaceShip(unsigned long id, unsigned long shipType, EOwnerType owner, UniversePositionHighPrecision_t const& position,
              Vector3d_t const& view, Vector3d_t const& up, double maxVelocity);
    ~SpaceShip() override;

    uint8_t GetType() const override { return TYPE_SHIP; }
    EBuffCauser GetEntityType() const override { return EBuffCauser_SpaceShip; }
    bool IsStationary() const override { return false; }
    UniversePosition_t GetPosition(double t) const override;
    UniversePositionHighPrecision_t GetPositionHighPrecision(double t) const override;
    void GetPositionAndViewVector(double t, UniversePosition_t& position, Vector3d_t& view,
                                  Vector3d_t& up) const override;
    void GetPositionAndViewVectorHighPrecision(double t, UniversePositionHighPrecision_t& position, Vector3d_t& view,
                                               Vector3d_t& up) const override;
    // Ship terrains come with the ship code; none yet.
    SharedPointer<Terrain> CreateTerrain() override;

    // One tick of a ship with the sector's tick lists; false when the ship is to be deleted.
    static bool DoTick(SharedPointer<SpaceShip> const& ship, TickList_t const& first, TickList_t const& second,
                       TIME now, double universeTime, unsigned long run);

    // The enhancement level (0 to 7) that a hit hands on: each call advances `random` one step
    // and maps it through the equipment's enhancement table. The function refers to `random`,
    // which must outlive it.
    static std::function<unsigned short()> GetEnhancementLevelRoll(XOrShift_RNG_64& random);

    unsigned long GetShipID() const { return m_Address.z; }
    static double GetImpulsVelocity() { return 3e11; }
    double GetMaxVelocity() const { return m_MaxVelocity; }
    unsigned long GetShipType() const { return m_ShipType; }
    EOwnerType GetOwnerType() const { return m_OwnerType; }
    double GetHealth() const { return m_Health; }
    // The object the ship is parked at, INVALID_ID in open space and while a course runs.
    Address_t GetTerrainAddress(double t) const;
    // The ship as players are shown it; empty until ship packets exist.
    SharedPointer<NetworkPacket> GetNetworkPacket(bool callerHoldsStripe) const;
    // Replaces the course (the ship owns it); null clears it.
    void SetCourse(std::unique_ptr<Course_t> course);
    Course_t const* GetCourse() const { return m_Course.get(); }

    // A parking place around the object at (sector, objectId), relative to the object, with its
    // orientation angles. Without the ships table every draw counts as free.
    static bool GetRandomOrbitPosition(VECTOR3<long, long, long> const& sector, unsigned long objectId,
                                       UniversePosition_t& position, Vector3d_t& angles,
                                       DatabaseTransaction* transaction,
                                       std::vector<VECTOR3<long, long, long>> const& candidates);

    // Registry.
    static SharedPointer<SpaceShip> Get(unsigned long id, bool load);
    static bool Add(SharedPointer<SpaceShip> const& ship);
    static void ForceDelete(SharedPointer<SpaceShip> const& ship);
    // A registered temporary non-player ship ("NPC Space Ship") at the position, no course.
    static SharedPointer<SpaceShip> CreateTemporarySpaceShip(unsigned long shipType, UniversePosition_t const& position);
    // Saves every registered ship (its row and its terrain).
    static void ForceSave();

    static MUTEX RegistryMutex;
    static std::map<unsigned long, SharedPointer<SpaceShip>> Registry; // guarded by RegistryMutex
    static std::atomic<unsigned long> NextTemporaryID;

    // Set when the ship's owner is handed to another server; cleared when it is loaded again.
    std::atomic<bool> m_RemovedFromUniverse{false};

    // ---- what ability damage asks of a ship ----
    // Relative health: 1.0 for a new ship, exactly 0.0 for a destroyed one.
    void SetHealth(double relative) { m_Health.store(relative); }
    // This ship's attitude towards `other`: 0 friendly, anything else hostile. Until ships
    // carry factions, ships of one owner kind are friends and the rest foes.
    uint32_t GetAttitude(SpaceShip const& other) const { return other.m_OwnerType == m_OwnerType ? 0u : 1u; }
    // A shot from `origin` along `direction` at the block `target` will cross the ship. The
    // steering is not written yet: the ship remembers the latest warning and counts them.
    void AvoidDamage(UniversePositionHighPrecision_t const& origin, VECTOR3<double, double, double> const& direction,
                     VECTOR2<VECTOR3<long, long, long>, unsigned long> const& target);
    struct AvoidedShot_t
    {
        UniversePositionHighPrecision_t Origin;
        VECTOR3<double, double, double> Direction{0, 0, 0};
        VECTOR2<VECTOR3<long, long, long>, unsigned long> Target{};
        uint64_t Count = 0;
    };
    AvoidedShot_t GetAvoidedShot() const;

private:
    unsigned long m_ShipType;
    EOwnerType m_OwnerType;
    UniversePositionHighPrecision_t m_Position;
    Vector3d_t m_View;
    Vector3d_t m_Up;
    double m_MaxVelocity;
    std::atomic<double> m_Health{1.0};
    Address_t m_ParkedAt;
    mutable MUTEX m_AvoidMutex;
    AvoidedShot_t m_AvoidedShot; // guarded by m_AvoidMutex
    std::unique_ptr<Course_t> m_Course;
};
