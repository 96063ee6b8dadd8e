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
#include <climits>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "characters/character.h"
#include "common/algorithms.h"
#include "common/math.h"
#include "common/mutex.h"
#include "content/inventory.h"
#include "terrain/biome.h"
#include "universe/universeposition.h"

class Ability;
class DatabaseTransaction;
class NetworkPacket;
class TickEvent;
struct AbilityDamage_SpaceShipDamageDesc_t;
class NetworkPacketPlanetType;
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
    // The three repeating events of a newly made terrain: its save (every 120 s, slow manager), its block
    // updates (every 300 ms, slow manager) and its NPC tick (every 50 ms, fast manager). Without a running
    // tick manager nothing is scheduled.
    static void ScheduleTerrainEvents(SharedPointer<Terrain> const& terrain);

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
    // The biomes of a planet type, by 16-bit biome index, with the borders between them. Built
    // once by `Initialize` and constant afterwards; the entries borrow their biomes from the
    // catalogue (`Biomes`), which outlives them.
    struct PossibleBiomes_t
    {
        // The border across which a block leaves a biome's ranges; the opposite is the negation.
        enum ECondition : int32_t
        {
            ECondition_None = 0,
            ECondition_HeightAbove = 1,
            ECondition_HeightBelow = -1,
            ECondition_GradientAbove = 2,
            ECondition_GradientBelow = -2,
            ECondition_TemperatureAbove = 3,
            ECondition_TemperatureBelow = -3,
        };
        struct BiomeInfo_t
        {
            enum ERiver : uint32_t
            {
                ERiver_River = 0,
                ERiver_Sink = 1,
                ERiver_None = 2,
            };
            Biome_t const* Biome = nullptr;
            BiomeIdentifierWithVersions const* Identifier = nullptr;
            // (biome index to change to, border), first match per border counts.
            std::vector<std::pair<unsigned short, ECondition>> Transitions;
            std::vector<unsigned int> Categories;
            uint8_t ProbabilityFactor = 1;
            ERiver River = ERiver_None;
            uint16_t RiverBiome = 0xFFFF;
            uint8_t RiverWidth = 2;
        };
        // What `ReplaceBiome` knows of a block.
        struct BlockInfo_t
        {
            int16_t Height = 0;
            uint32_t Temperature = 0;
            double Gradient = 0.0;
        };
        // (transition biome index or 0xFFFF, size, priority) by to-biome index (0xFFFF any).
        using TransitionRow_t = std::map<unsigned short, std::tuple<unsigned short, uint8_t, uint8_t>>;

        // The biome a block of biome `index` ends up in: one border crossing per step, at most
        // as many steps as there are biomes. Generator versions above 0 keep `index`.
        unsigned short ReplaceBiome(unsigned short index, BlockInfo_t const& block) const;
        bool empty() const { return Biomes.empty(); }

        std::vector<BiomeInfo_t> Biomes;
        uint32_t ListedBiomeCount = 0;
        std::vector<unsigned short> PoleBiomes;
        // From-biome index -> (its transition row, its widest transition size).
        std::map<unsigned short, std::pair<TransitionRow_t, uint8_t>> TransitionBiomes;
        std::vector<std::string> CategoryNames;
        uint32_t GeneratorVersion = 0;
        uint16_t LiquidLevel = 500;
    };
    // One planet type of a planet-type file.
    struct PlanetTypeInfo_t
    {
        uint32_t MinTemperature = 243;
        uint32_t MaxTemperature = 243;
        uint16_t MinLevel = 1;
        PossibleBiomes_t PossibleBiomes;
        bool HasAtmosphere = false;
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

    // Loads the biome catalogue ("data/biomes.xml") and the planet-type files of every sector
    // version from the world folder; false when a file is missing or damaged or a version's
    // planet types weigh nothing (the tables keep what was loaded until then).
    static bool Initialize();
    // The catalogue's biome of the name, else null.
    static BiomeIdentifier const* GetBiomeEx(std::string const& name);
    // The type description (or its biomes) of this planet or of (set, type); null when unknown.
    PossibleBiomes_t const* GetPossibleBiomes() const;
    PlanetTypeInfo_t const* GetTypeInfo() const;
    static PlanetTypeInfo_t const* GetTypeInfo(std::pair<unsigned int, unsigned int> const& set, unsigned long typeID);
    // Sends the planet-type packets in ascending set order (priority 2), the same packets to all.
    static void SendPlanetTypePackets(SharedPointer<Player_t> const& player);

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

// One packet per planet-type file, built when the file is read (start-up thread; read-only after).
extern std::map<Planet::TypeKey_t, SharedPointer<NetworkPacketPlanetType>> PlanetTypeNetworkPackets;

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

// A named box of a ship terrain file (a spawn point, camera point, vehicle dock, origin or hull
// box), in blocks.
struct SpaceshipSpawnpoint_t
{
    enum EKind : uint8_t
    {
        EKind_Spawn = 0,
        EKind_Camera = 1,
        EKind_VehicleDock = 3,
        EKind_Origin = 5,
        EKind_HullBox = 6,
    };
    // Directions through which a dock opens (bits 3 to 5 of the flags); 6 and 7 open nowhere.
    enum EDirection : uint8_t
    {
        EDirection_MinusX = 0,
        EDirection_PlusX = 1,
        EDirection_MinusY = 2,
        EDirection_PlusY = 3,
        EDirection_MinusZ = 4,
        EDirection_PlusZ = 5,
    };

    VECTOR3<long, long, long> Position{0, 0, 0};
    VECTOR3<unsigned long, unsigned long, unsigned long> Size{0, 0, 0};
    uint8_t Flags = 0;

    uint8_t GetKind() const { return Flags & 7; }
    uint8_t GetDirection() const { return (Flags >> 3) & 7; }
    // The box centre in world units (a block is half a unit).
    Vector3d_t GetCentre() const
    {
        return Vector3d_t(Position.x * 0.5 + Size.x * 0.25, Position.y * 0.5 + Size.y * 0.25,
                          Position.z * 0.5 + Size.z * 0.25);
    }
};

// The header and spawn-point section of a ship terrain file ("shipterr", big-endian) with the
// values derived from the records. Reading never trusts a count or a name length beyond the bytes
// the file holds.
struct ShipTerrainHeader_t
{
    uint32_t Version = 0;
    uint64_t ColumnCount = 0;
    // Where the column directory starts; 0 when the file was refused.
    uint64_t DataOffset = 0;
    std::map<std::string, SpaceshipSpawnpoint_t> Spawnpoints;
    // Hull bounds in blocks; empty while the upper x is below the lower x.
    VECTOR3<long, long, long> BoundingBoxMin{INT64_MAX, INT64_MAX, INT64_MAX};
    VECTOR3<long, long, long> BoundingBoxMax{INT64_MIN, INT64_MIN, INT64_MIN};
    Vector3d_t Origin{0.0, 40.0, 0.0};
    std::vector<Vector3d_t> CameraPoints;

    // Reads the file (a relative path without "..", not through a link). False when it cannot be
    // opened or its header is short, of another magic or a version below 2, or the spawn-point
    // count is missing; records that cannot be read whole are skipped.
    bool Read(std::string const& path);
    bool HasBounds() const { return BoundingBoxMax.x >= BoundingBoxMin.x; }
};

// A ship design of "data/spaceships.xml"; shared as `SharedPointer<SpaceShipType const>` and
// constant once registered (start-up thread; any thread reads afterwards).
class SpaceShipType
{
public:
    // Loads `path` into `Types` and `PossibleConvoys`; false only when the file is missing.
    static bool Initialize(std::string const& path = "data/spaceships.xml");
    // Reads the type's ship terrain file (`FileName`) into its spawn points, bounds, origin and
    // camera points; false when the file is refused.
    static bool LoadSpaceShip(SpaceShipType& type);
    // 0 friendly, 1 neutral, 2 hostile; the same whichever of the two types is asked.
    uint32_t GetAttitude(int32_t ownOwnerType, SpaceShipType const& other, int32_t otherOwnerType) const;

    // Slot name -> (default item, drop chance) in file order.
    std::map<std::string, std::vector<std::pair<uint64_t, double>>> ModuleSlots;
    std::string FileName;
    std::string Name;
    uint64_t ID = 0;
    uint64_t Faction = 0;
    int32_t Attitude = 0;
    double Health = 1000.0;
    std::map<std::string, SpaceshipSpawnpoint_t> Spawnpoints;
    Vector3d_t Origin{0.0, 40.0, 0.0};
    std::vector<Vector3d_t> CameraPoints;
    VECTOR3<long, long, long> BoundingBoxMin{INT64_MAX, INT64_MAX, INT64_MAX};
    VECTOR3<long, long, long> BoundingBoxMax{INT64_MIN, INT64_MIN, INT64_MIN};

    // The distance from `start` to where the segment first meets the hull's bounding box (in the
    // ship's terrain coordinates, units), infinity when it misses or the type has no bounds.
    // The ends are differences to the ship's position, so doubles carry them exactly enough.
    double CheckForIntersection(Vector3d_t const& start, Vector3d_t const& end) const;

    static std::unordered_map<uint64_t, SharedPointer<SpaceShipType const>> Types;
    // (convoy, probability), loaded with the ship types; the probabilities sum to 1.
    static std::vector<std::pair<SharedPointer<SpaceShipConvoy const>, double>> PossibleConvoys;
};

// A ship: its identifier is the address's object identifier (above 0xFFFFFFFF; temporary ships
// have the top bit set). Until the ship code lands this is the least form that the universe and
// the player's movement need: registry, owner, positions (from its course while one runs), the
// place it orbits and the course's bookkeeping.
//
// The ship's stripe (`GetDefaultMutex`, bank 4 of `Entity::Mutexes` by identifier) guards the
// course, `m_OrbitAddress`, `m_CourseStartAddress`, `m_Position` and `m_Rotation`; the position
// queries read them without it only where the caller holds it or no other thread can write.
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
    static constexpr std::size_t SHIP_MUTEX_BANK = 4;
    // `GetState`: in orbit of `m_OrbitAddress`, on a course, free in open space.
    enum EState : int32_t
    {
        EState_InOrbit = 0,
        EState_OnCourse = 1,
        EState_Free = 2,
    };
    // (ship, its position at the tick's universe time, a distance) as the sector tick lists them.
    using TickList_t = std::vector<std::tuple<SharedPointer<SpaceShip>, UniversePosition_t, double>>;

    SpaceShip(unsigned long id, unsigned long shipType, EOwnerType owner, UniversePositionHighPrecision_t const& position,
              Vector3d_t const& view, Vector3d_t const& up, double maxVelocity);
    ~SpaceShip() override;

    uint8_t GetType() const override { return TYPE_SHIP; }
    EBuffCauser GetEntityType() const override { return EBuffCauser_SpaceShip; }
    SharedMutex* GetDefaultMutex() const override { return &Mutexes.Get(SHIP_MUTEX_BANK, m_Address.z); }
    bool IsStationary() const override { return false; }
    UniversePosition_t GetPosition(double t) const override;
    UniversePositionHighPrecision_t GetPositionHighPrecision(double t) const override;
    void GetPositionAndViewVector(double t, UniversePosition_t& position, Vector3d_t& view,
                                  Vector3d_t& up) const override;
    void GetPositionAndViewVectorHighPrecision(double t, UniversePositionHighPrecision_t& position, Vector3d_t& view,
                                               Vector3d_t& up) const override;
    // The terrain of the ship's type file; temporary ships get no save folders.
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
    // On a course while it has not ended at t; otherwise in orbit, or free when the orbit
    // address is open space. Stripe held.
    EState GetState(double t) const;
    // Adds the orbited object's terrain to the cached terrains of every player with the ship.
    // Takes no lock of the ship; each player's own lock is taken in turn.
    void SetPlayersCachedOnOrbittedObject();
    // The loaded ships of an owner (kind 0: a player's), in identifier order.
    static std::vector<SharedPointer<SpaceShip>> GetShipsOfOwner(unsigned long owner, EOwnerType type);
    // The ship as players are shown it; empty until ship packets exist.
    SharedPointer<NetworkPacket> GetNetworkPacket(bool callerHoldsStripe) const;
    // Replaces the course (the ship owns it); null clears it.
    void SetCourse(std::unique_ptr<Course_t> course);
    Course_t const* GetCourse() const { return m_Course.get(); }
    Course_t* GetCourse() { return m_Course.get(); }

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

    // ---- state (guarded by the stripe) ----
    // The owner's identifier (a character for owner kind 0); none until set.
    unsigned long m_Owner = ~0ul;
    // The object it orbits now, or after its course; INVALID_ID in open space.
    Address_t m_OrbitAddress;
    // The object it orbited when its course began; INVALID_ID when none.
    Address_t m_CourseStartAddress;
    // Where it stands when no course runs (relative to `m_OrbitAddress` when that is an object).
    UniversePositionHighPrecision_t m_Position;
    Vector3d_t m_Rotation{};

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

    // ---- flight steered by a player (stripe held for all of these) ----
    // The ship's place at t: its start object before a course begins, open space while it runs
    // (both ends included), else the object it orbits (open space when free).
    Address_t GetPlaceAt(double t) const;
    // Top speed in open space (no object), near a planet (half its radius) or near another object.
    static double GetSpaceFlyingSpeed(SpaceObject const* object);
    // Ends any course and puts the ship into orbit of `address`, the position relative to it.
    static void SetInOrbit(SharedPointer<SpaceShip> const& ship, double t, UniversePositionHighPrecision_t const& position,
                           Vector3d_t const& rotation, Address_t const& address);
    // Ends any course and frees the ship in open space at an absolute position.
    void SetMoveFree(double t, UniversePositionHighPrecision_t const& position, Vector3d_t const& rotation);
    // Units per second, kept between a player's reports.
    Vector3d_t m_Velocity{};
    // The last correction sent to the client that steers the ship; its reports must echo it.
    uint32_t m_MovementSequence = 0;
    // Counts position broadcasts; every third also reaches far players.
    uint32_t m_PositionVersion = 0;
    // Identifiers of the ships it fights; cruise is refused while any is listed.
    std::set<unsigned long> m_CombatOpponents;
    // ---- end of steered flight ----

    // ---- storage: ships owned by a character or an alliance live in spaceships.db ----
    // A stored ship's identifier is its row identifier plus this.
    static constexpr unsigned long ROW_ID_OFFSET = 1ul << 32;
    // Every ship built from a row flies this fast.
    static constexpr double STORED_MAX_VELOCITY = 800000000000000.0;
    // Between the row offset and the temporary identifiers: the ship has (or had) a row.
    bool IsStored() const { return GetShipID() >= ROW_ID_OFFSET && GetShipID() < FIRST_TEMPORARY_ID; }
    // A ship built from a row: registered nowhere yet.
    static SharedPointer<SpaceShip> FromRow(unsigned long rowId, unsigned long shipType, EOwnerType ownerType,
                                            unsigned long owner, UniversePositionHighPrecision_t const& position);
    // Loads the stored ships of a character (owner kind 0) and of its alliance (~0ul: none)
    // that are not registered yet, registers them and puts them into the universe; ships the
    // hand-over to another server took out are put back.
    static void LoadShips(unsigned long character, unsigned long alliance);
    // Puts a registered ship into the universe at its current address (no announcement).
    static void AddToUniverse(SharedPointer<SpaceShip> const& ship);
    // Writes the stored ships of a character (owner kind 0) into their rows.
    static void SavePlayerShips(unsigned long character);
    // Writes the ship's row under its stripe.
    static void SaveStored(SharedPointer<SpaceShip> const& ship);

    // Guarded by the stripe, like the place above.
    std::string m_Name;
    // The ship's saved-state bytes, kept as read and written back.
    std::vector<uint8_t> m_SavedData;
    // Where the ship's last course started (with `m_CourseStartAddress`), and its rotation.
    UniversePositionHighPrecision_t m_OriginPosition;
    Vector3d_t m_OriginRotation{};
    // ---- end of storage ----

    // ---- abilities used by the player aboard (spaceobject_ship_abilities.cpp) ----
    // Kinds of `m_Cooldowns` keys: (global, 0) holds (end of the running cast, end of the
    // global cooldown); (ability, id) holds (last use, end of the ability's cooldown).
    enum ECooldownType : int32_t
    {
        ECooldownType_Global = 0,
        ECooldownType_Ability = 1,
    };
    // Every use of a ship ability blocks all of them for this long after the request.
    static constexpr uint32_t GlobalCooldownMs = 1000;
    // A request this close to its deadlines is "almost ready" (see CheckForCooldowns).
    static constexpr int64_t AlmostReadyMs = 199;
    // Flag bytes of the begin-cast packets of a ship cast and of its channels.
    static constexpr uint8_t BeginCastFlags = 240;
    static constexpr uint8_t BeginChannelFlags = 244;

    // A player's use of an ability of the ship it is aboard on another ship (or its own): the
    // checks, the cooldowns, then the cast event on the 5 ms tick manager and the begin-cast
    // packet. Refusals answer `requestNumber` with error codes (700 target gone, 701 target
    // destroyed, 702 wrong target, 704 no intact module grants it; 800 own ship destroyed);
    // unknown abilities, unknown targets, a running cast and running cooldowns get no answer.
    // Takes the player's mutex, then both ships' stripes, never together; scripts run unlocked.
    static void TargetOfAbility(SharedPointer<Player_t> const& player, unsigned long targetShipId,
                                unsigned long abilityId, uint32_t requestNumber, unsigned long cameraIndex,
                                uint32_t castTag);
    // Whether an intact module of the ship grants the ability of that name. Stripe held.
    bool AbilityIsLearned(std::string const& abilityName) const;
    // Calls `onReady` with (end of the running cast, end of the ability's cooldown), both set to
    // `now` first, when neither the global nor the ability's entry blocks a use at `now`; the
    // global cooldown then runs `GlobalCooldownMs`. Otherwise calls `onAlmostReady` (when set)
    // if every deadline is less than 200 ms away. Stripe held.
    void CheckForCooldowns(TIME const& now, ECooldownType type, unsigned long id,
                           std::function<void(TIME&, TIME&)> const& onReady,
                           std::function<void()> const& onAlmostReady);
    // Resolves damage component `index` of the ability cast by `caster` on `target`; `hits`
    // given are applied as they are, none lets the component choose. 1 when resolved, 0 when
    // nothing happened. Takes the ships' stripes itself; the caller holds none.
    static int ApplyAbilityDamage(SharedPointer<SpaceShip> const& target, SharedPointer<SpaceShip> const& caster,
                                  SharedPointer<Ability const> const& ability, unsigned short index,
                                  std::vector<AbilityDamage_SpaceShipDamageDesc_t> const& hits, TIME dueTime,
                                  double universeTime, unsigned long cameraIndex);

    // Guarded by the stripe. Module items fitted per slot name; the cast a player started
    // (`TickEventCastAbilitySpaceShip`); its running channels (`TickEventChannelSpaceShip`);
    // the cooldowns of player casts (memory only).
    std::map<std::string, std::vector<InventoryItem_t>> m_Modules;
    SharedPointer<TickEvent> m_CastEvent;
    std::vector<SharedPointer<TickEvent>> m_ChannelEvents;
    std::map<std::pair<ECooldownType, unsigned long>, std::pair<TIME, TIME>> m_Cooldowns;
    // ---- end of abilities ----

private:
    unsigned long m_ShipType;
    EOwnerType m_OwnerType;
    Vector3d_t m_View;
    Vector3d_t m_Up;
    double m_MaxVelocity;
    std::atomic<double> m_Health{1.0};
    mutable MUTEX m_AvoidMutex;
    AvoidedShot_t m_AvoidedShot; // guarded by m_AvoidMutex
    std::unique_ptr<Course_t> m_Course;
};
