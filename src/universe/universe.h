// The universe: the world seed, universe time and the loaded sectors. Start-up calls
// `Initialize` once before any other world subsystem; the save of the world globals reads
// `Seed` and `GetCurrentTimeMs`.
//
// Universe time is milliseconds since the world began; it runs with the monotonic clock and
// grows by scheduled additions, each spread linearly over its duration and folded into
// `TimeOffsetMs` by the first read after it ends; it never runs backwards.
//
// Thread safety: `Seed`, `SectorVersions`, `StartTime` and `ClockSource` are written only by
// `Initialize` (and tests) before other threads run. `TimeMutex` guards `TimeOffsetMs`,
// `TimeToAdd`, `TimeAddStartTime` and `TimeAddDuration`; every time read takes it (a read may
// fold a finished addition) and no other lock is taken while it is held.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <vector>

#include "common/crossplatform.h"
#include "common/mutex.h"
#include "network/networkpriority.h"
#include "universe/universeposition.h"

#include <unordered_map>

class CourseCircle_t;
class DroppedItem_t;
class SpaceObjectWithCourse;
struct Course_t;
class NetworkPacket;
class NetworkPacketSectorVersion;
class NetworkPacketSectorVersionInfo;
class PlayableSpecies;
class Terrain;
class Player_t;
class Sector;
class SpaceObject;
class SpaceShip;
class Vehicle;

class Universe
{
public:
    // The universe time offset (ms, from "server.info"), the world seed and the planet-type
    // version list (taken over). Records the current monotonic time as the universe start.
    static void Initialize(uint64_t timeOffsetMs, uint64_t seed, std::vector<std::map<uint32_t, uint32_t>>&& versions);
    // Universe time now in milliseconds: offset, elapsed time and the part of a pending
    // addition already due.
    static uint64_t GetCurrentTimeMs();
    // Universe time in seconds at a clock reading, and now.
    static double GetTime(TIME const& t);
    static double GetTime();
    // Schedules `amount` ms of universe time, spread from universe time `start` over
    // `duration` ms. A still pending addition is first applied in full.
    static void AddTime(uint64_t start, uint64_t amount, uint64_t duration);
    // Saves the terrains of the objects of every loaded sector.
    static void ForceSave();

    static uint64_t Seed;
    static uint64_t TimeOffsetMs;
    static uint64_t TimeToAdd;
    static uint64_t TimeAddStartTime;
    static uint64_t TimeAddDuration;
    static MUTEX TimeMutex;
    static TIME StartTime;
    // Stands for "no time" wherever a universe time is optional.
    static constexpr double InvalidTime = std::numeric_limits<double>::infinity();
    // The monotonic clock that universe time follows (tests put their own clock here).
    static TIME (*ClockSource)();
    // Entry i maps planet-type file number to file version for sector version i.
    static std::vector<std::map<uint32_t, uint32_t>> SectorVersions;

    // ---- sector registry (universe_registry.cpp) ----
    // Sectors are generated on first use (`AddSector`) and registered in `Sectors` until their
    // tick finds them unused. Generation runs under `SectorMutex`, so one sector is generated
    // once however many threads ask for it. `SectorMutex` guards `Sectors` and, after start-up,
    // `GeneratedSectorVersions`; a sector's stripe (`Sector::GetMutex`) is taken before it,
    // never while it is held (an operation that holds it only tries stripes).
    enum class EForPotentialStartSectorsDo : uint32_t
    {
        Continue = 0,
        Stop = 1,
    };
    using StartSectorCallback_t = std::function<EForPotentialStartSectorsDo(SharedPointer<Sector> const&)>;

    // The start search visits the shells of sectors around the origin, nearest first, and
    // gives up after this many: every sector of a shell is generated, and a species whose start
    // planet types exist at all finds one in the first shell. Without the limit a search that
    // never succeeds would generate 64 shells (about 2.1 million sectors) under the registry lock.
    static constexpr unsigned int StartSearchShellLimit = 2;

    // The loaded sector, generated and registered first when needed. Never empty.
    static SharedPointer<Sector> AddSector(VECTOR3<long, long, long> const& coordinates);
    // The loaded sector or empty; never generates.
    static SharedPointer<Sector> GetSector(VECTOR3<long, long, long> const& coordinates);
    // Unloads a sector that nobody but the registry and its tick holds, after saving and
    // dropping its terrains; true also when it was no longer registered.
    static bool RemoveSector(SharedPointer<Sector> const& sector);
    // The object at an address: its sector (generated when needed) holds it at that index. Null
    // for open space, a ship's address or an index beyond the sector's objects. The sector's
    // shared pointer keeps the object alive; hold it while using the object.
    static SpaceObject* GetSpaceObject(TerrainAddress_t const& address, SharedPointer<Sector>* keep);
    // The loaded terrain of a sector object (generating its sector when needed) or of a ship.
    static SharedPointer<Terrain> GetTerrainIfExists(TerrainAddress_t const& address);
    // Visits candidate start sectors (shells around the origin, in random order inside a shell,
    // sectors of an outdated generation version left out) until the callback answers Stop.
    // True when it did.
    static bool ForPotentialStartSectorsDo(StartSectorCallback_t const& callback);
    // A planet of level 1 whose type the species may start on, near the origin. False (outputs
    // untouched, an error logged) when the searched shells hold none.
    static bool GetStartPlanet(VECTOR3<long, long, long>& sector, unsigned long& objectId, PlayableSpecies const& species);
    // Reads the "info.dat" files of the world folder's sector folders into
    // `GeneratedSectorVersions` and builds the version packets (part of `Initialize`).
    static void LoadSectorVersions();
    static SharedPointer<NetworkPacketSectorVersion> const& GetSectorVersionPacket();
    static void SendSectorVersionInfoPackets(SharedPointer<Player_t> const& player);

    static MUTEX SectorMutex;
    static std::map<VECTOR3<long, long, long>, SharedPointer<Sector>> Sectors;
    // Generation version of every sector known to be generated ("info.dat", then first use).
    static std::map<VECTOR3<long, long, long>, unsigned long> GeneratedSectorVersions;
    static SharedPointer<NetworkPacketSectorVersion> SectorVersionPacket;
    static std::vector<SharedPointer<NetworkPacketSectorVersionInfo>> SectorVersionInfoPackets;
    // ---- end of sector registry ----

    // ---- nearby lists in space (universe_nearby.cpp, universe_nearby_objects.cpp) ----
    // Players, ships, vehicles and items in space find each other through per-sector cells:
    // near cells 1024 units wide (keys: coordinates with the low 18 bits cleared) and far
    // cells 2^40 units wide (low 48 bits cleared). A player registers in the 3 x 3 x 3 cells
    // around it on both levels; every other object in the one cell holding it. Near cells
    // under a terrain address sit in that address's sector; in open space in the sector of
    // the cell key, so a player near a border is in both sectors. Far keys of anything on a
    // sector object follow that object's position at universe time 0.
    //
    // Locks: a sector's stripe (`Sector::GetMutex`) guards its `NearbyPlayers`, `NearbyCells`
    // and `Nearby2Cells`. Player operations hold one stripe at a time; object moves take the
    // old and new stripes through one MULTILOCK (a vehicle's own lock first). A stripe is
    // taken before `SectorMutex`; `RemovePlayer` holds `SectorMutex` and only tries stripes.
    // Information that needs an entity's own lock is queued as a job, never built under a
    // stripe. Nothing here fails: a sector that cannot be had skips that step.
    using Address_t = VECTOR2<VECTOR3<long, long, long>, unsigned long>;

    // One cell. The shared pointers keep every registered object alive while registered.
    struct Nearby_t
    {
        Nearby_t();
        ~Nearby_t();
        Nearby_t(Nearby_t const&) = delete;
        Nearby_t& operator=(Nearby_t const&) = delete;
        bool IsEmpty() const;

        std::unordered_map<Player_t const*, SharedPointer<Player_t>> PlayerMap;
        std::unordered_map<Vehicle const*, SharedPointer<Vehicle>> VehicleMap;
        std::unordered_map<SpaceShip const*, SharedPointer<SpaceShip>> SpaceShipMap;
        std::unordered_map<DroppedItem_t const*, SharedPointer<DroppedItem_t>> DroppedItemMap;
    };

    enum class ENearbyPlayerDistance : uint32_t
    {
        Near = 0,
        Far = 1,
    };

    // Cell keys: the near key (low 18 bits of each coordinate cleared, toward minus
    // infinity) and the far key (low 48 bits cleared).
    static UniversePosition_t GetNearbyKey(UniversePosition_t const& position);
    static UniversePosition_t GetNearby2Key(UniversePosition_t const& position);

    // Cell look-ups; the caller holds the sector's stripe. Null when absent and not `create`.
    static Nearby_t* GetNearby(SharedPointer<Sector> const& sector, UniversePosition_t const& position,
                               Address_t const& address, bool create);
    static Nearby_t* GetNearby2(SharedPointer<Sector> const& sector, UniversePosition_t const& position,
                                Address_t const& address, bool create);
    static Nearby_t* GetNearby2(SharedPointer<Sector> const& sector, UniversePosition_t const& position, bool create);
    static void RemoveNearbyIfEmpty(SharedPointer<Sector> const& sector, UniversePosition_t const& position,
                                    Address_t const& address);
    static void RemoveNearby2IfEmpty(SharedPointer<Sector> const& sector, UniversePosition_t const& position);
    static void RemoveNearby2IfEmpty(SharedPointer<Sector> const& sector, UniversePosition_t const& position,
                                     Address_t const& address);

    // Players: registers (and shows what is near, own ship and vehicle included), moves
    // (shows newly near objects except the own ship and vehicle; leaving shows nothing) and
    // removes from every loaded sector. `RemovePlayer` accepts null and unknown players.
    static void AddPlayer(Address_t const& address, UniversePositionHighPrecision_t const& position,
                          SharedPointer<Player_t> const& player);
    static void MovePlayer(Address_t const& oldAddress, UniversePositionHighPrecision_t const& oldPosition,
                           Address_t const& newAddress, UniversePositionHighPrecision_t const& newPosition,
                           SharedPointer<Player_t> const& player, SharedPointer<SpaceShip> const& ownShip,
                           SharedPointer<Vehicle> const& ownVehicle);
    static void RemovePlayer(Player_t const* player);

    // Ships, vehicles and items floating in space. A remove must name the address and
    // position of the last add or move: cells are found from them, not searched. A null
    // announcement announces nothing.
    static void AddSpaceShip(Address_t const& address, UniversePositionHighPrecision_t const& position,
                             SharedPointer<SpaceShip> const& ship, SharedPointer<NetworkPacket> const& announcement);
    static void MoveSpaceShip(Address_t const& oldAddress, UniversePositionHighPrecision_t const& oldPosition,
                              Address_t const& newAddress, UniversePositionHighPrecision_t const& newPosition,
                              SharedPointer<SpaceShip> const& ship, SharedPointer<NetworkPacket> const& announcement,
                              Player_t const* except, bool force);
    static void RemoveSpaceShip(Address_t const& address, UniversePositionHighPrecision_t const& position,
                                SharedPointer<SpaceShip> const& ship);
    static void AddVehicle(Address_t const& address, UniversePositionHighPrecision_t const& position,
                           SharedPointer<Vehicle> const& vehicle, SharedPointer<NetworkPacket> const& announcement);
    // `force` announces to the players of the new cell even when the vehicle stays in it.
    static void MoveVehicle(Address_t const& oldAddress, UniversePositionHighPrecision_t const& oldPosition,
                            Address_t const& newAddress, UniversePositionHighPrecision_t const& newPosition,
                            SharedPointer<Vehicle> const& vehicle, SharedPointer<NetworkPacket> const& announcement,
                            Player_t const* except, bool force);
    static void RemoveVehicle(Address_t const& address, UniversePositionHighPrecision_t const& position,
                              SharedPointer<Vehicle> const& vehicle);
    static void AddDroppedItem(Address_t const& address, UniversePositionHighPrecision_t const& position,
                               SharedPointer<DroppedItem_t> const& item, SharedPointer<NetworkPacket> const& announcement);
    static void MoveDroppedItem(Address_t const& oldAddress, UniversePositionHighPrecision_t const& oldPosition,
                                Address_t const& newAddress, UniversePositionHighPrecision_t const& newPosition,
                                SharedPointer<DroppedItem_t> const& item, SharedPointer<NetworkPacket> const& announcement,
                                Player_t const* except, bool force);
    static void RemoveDroppedItem(Address_t const& address, UniversePositionHighPrecision_t const& position,
                                  SharedPointer<DroppedItem_t> const& item);

    // Queries: the ships in the 27 cells of the level around a position (a ship once), and a
    // packet to every player registered in the position's near cell except `except`.
    static std::unordered_map<SpaceShip const*, SharedPointer<SpaceShip>>
    GetNearbySpaceShips(Address_t const& address, UniversePositionHighPrecision_t const& position,
                        ENearbyPlayerDistance distance);
    static void SendPacketToNearbyPlayers(SharedPointer<NetworkPacket> const& packet, ENetworkPriority priority,
                                          Address_t const& address, UniversePositionHighPrecision_t const& position,
                                          ENearbyPlayerDistance distance, Player_t const* except);
    // ---- end of nearby lists ----

    // ---- courses (course_planning.cpp) ----
    // The course of `ship` from t0: leaving `startObject` (null: open space) for `endObject`
    // (null: a point in space). With an object, endPosition/endAngles are relative to it; when
    // either is null a parking place around `endObject` is drawn. Null (no course: the caller
    // refuses the flight) without a ship, or with neither an end object nor both end values.
    // Takes no lock; reads the ship and the objects only through their position queries.
    static std::unique_ptr<Course_t> GetCourse(double t0, SharedPointer<Sector> const& startSector,
                                               SpaceObjectWithCourse* startObject,
                                               SharedPointer<Sector> const& endSector,
                                               SpaceObjectWithCourse* endObject, SpaceShip const* ship,
                                               UniversePosition_t const* endPosition,
                                               VECTOR3<double, double, double> const* endAngles,
                                               std::vector<VECTOR3<long, long, long>> const& orbitCandidates);
    // Completes a circle whose start position, start view (unit) and radius are set so that it
    // turns the view towards the unit `target`: axes, rotation axis, total angle and centre.
    static void ComputeCourseCircle(CourseCircle_t& circle, VECTOR3<double, double, double> const& target);
};
