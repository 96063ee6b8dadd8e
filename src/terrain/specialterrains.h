// Instanced terrains. Start-up hands the last instance identifier handed out to
// `Initialize`; the world globals save reads `CurrentInstanceID`; the global save calls
// `Save`.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "characters/character.h"

#include "terrain/terrain.h"
#include "universe/spaceobject.h"

class NPC_t;
class Player_t;
class File_t;
class ReadOnlyFileBase_t;
class FileBase_t;

// Locks: `InstancesMutex` guards the registry map (held only to copy, look up or erase);
// the stripe `GetMutex(id)` (identifier AND 63) guards an instance's players, encounters and
// scenario state. Lock order: stripe, then `InstancesMutex`.
class Quest;
class QuestObjective;
class ItemBlockLiquid;

class TerrainInstance
{
public:
    static constexpr uint64_t INVALID_ID = ~0ull;
    static constexpr uint32_t ENCOUNTERS_FILE_VERSION = 1;
    static constexpr uint64_t EMPTY_LIFETIME_SECONDS = 3600;
    static constexpr int64_t EXPIRED_GRACE_SECONDS = 86400;
    static constexpr uint32_t SAVE_INTERVAL_MS = 120000;

    // Stores the counter, then registers the instances' periodic save (every two minutes).
    static void Initialize(uint64_t currentInstanceId);
    // Writes "encounters.dat" of every live instance, deletes instances empty for an hour and
    // those whose database records have expired.
    static void Save();
    static std::atomic<uint64_t> CurrentInstanceID;

    struct Encounter_t
    {
        // Context of encounter condition formulas; the formula only hands the pointer on.
        struct ConditionFormulaContext_t;

        // One boundary of the encounter's area: followers stay on the front side of the plane
        // once they crossed it, and out of the box.
        struct Element_t
        {
            VECTOR3<double, double, double> m_PlanePoint{0, 0, 0};
            VECTOR3<double, double, double> m_PlaneNormal{0, 0, 0};
            VECTOR3<double, double, double> m_BoxCentre{0, 0, 0};
            VECTOR3<double, double, double> m_BoxHalfExtent{0, 0, 0};
        };

        // Kept per follower NPC: a bit per element once it stood entirely in front of its plane.
        struct CheckFollowerPositionData_t
        {
            std::vector<bool> m_Crossed;
            SharedPointer<Encounter_t const> m_Encounter;

            void UpdateNPCPosition(VECTOR3<double, double, double> const& position,
                                   VECTOR3<double, double, double> const& halfExtent, Terrain const* terrain);
        };

        bool CheckFollowerPosition(VECTOR3<double, double, double> const& position,
                                   VECTOR3<double, double, double> const& halfExtent, Terrain const* terrain,
                                   CheckFollowerPositionData_t const& data, bool checkPlanes) const;
        // s of the plane test: >= 0 when the box lies entirely in front of the element's plane.
        static double PlaneDistance(Element_t const& element, VECTOR3<double, double, double> const& position,
                                    VECTOR3<double, double, double> const& halfExtent, Terrain const* terrain);

        std::string m_Name;
        std::vector<Element_t> m_Elements;
    };

    struct EncounterData_t
    {
        // A player fighting in the encounter with the achievement conditions counted inside it.
        struct PlayerInEncounter_t
        {
            SharedPointer<Player_t> m_Player;
            std::vector<Achievement::EventInfo_t> m_Events;

            void OnEvent(std::string const& name, std::function<bool(std::string const&, unsigned long)> const& filter);
            void OnEvent(std::string const& name, double value, unsigned long id);
            // Finalises the conditions, adds "DefeatEncounter:<name>" and sends the changes.
            void DefeatEncounter(std::string const& encounterName, AtomicParts_t& actions) const;
        };

        static constexpr uint64_t FLAG_DEFEATED = 1;
        static constexpr uint64_t FLAG_ACTIVATED = 2;
        static constexpr unsigned RECORD_SIZE = 32;

        // The 32-byte record: flags, last activation, last engagement, engagements (big-endian).
        bool Save(FileBase_t& file) const;
        // Leaves the record as it is on a short read; a clear flag bit never clears a flag.
        void Load(ReadOnlyFileBase_t& file, unsigned int version);
        // Adds an NPC to the members unless it has a master or its flag byte has bit 7 set.
        void AddNPC(SharedPointer<NPC_t> const& npc);
        // Records a member as defeated and updates the status.
        void AddDefeatedNPC(SharedPointer<NPC_t> const& npc);
        // Once every member is down the encounter is defeated: every player in it gets the defeat
        // events. Stripe held.
        void UpdateStatus();

        uint64_t m_InstanceID = INVALID_ID;
        uint64_t m_LastActivationTime = 0;
        bool m_Engaged = false;
        bool m_Defeated = false;
        bool m_Activated = false;
        uint64_t m_LastEngagementTime = 0;
        uint64_t m_EngagementCount = 0;
        std::map<unsigned long, WeakPointer<NPC_t>> m_NPCs;
        std::set<unsigned long> m_DefeatedNPCs;
        std::set<unsigned long> m_RequiredCharacters;
        std::map<Player_t*, SharedPointer<PlayerInEncounter_t>> m_Players;
        SharedPointer<Encounter_t const> m_Encounter;

        // ---- reachability (specialterrains_reachability.cpp; stripe held) ----
        // Set when no NPC of the engagement could reach any of its players.
        bool m_Unreachable = false;
        // 1 while a check of the engagement runs; the check clears it (atomic exchange) at its end.
        std::shared_ptr<std::atomic<uint8_t>> m_ReachabilityCheckRunning = std::make_shared<std::atomic<uint8_t>>(0);
    };

    TerrainInstance();
    ~TerrainInstance();
    // One encounter record per definition; reads the instance's "encounters.dat" when there is one.
    TerrainInstance(uint64_t id, std::vector<SharedPointer<Encounter_t const>> const& encounters);

    // ---- registry of live instances ----
    // The instance of that identifier; empty for the open world and unknown identifiers.
    static SharedPointer<TerrainInstance> Get(uint64_t id);
    static void Add(SharedPointer<TerrainInstance> const& instance);
    static void Remove(uint64_t id);
    static MUTEX& GetMutex(uint64_t id);
    static MUTEX InstancesMutex;
    static std::map<uint64_t, SharedPointer<TerrainInstance>> Instances; // guarded by InstancesMutex

    // "<world folder>instance/<id>" and its encounter file.
    static std::string GetFolder(uint64_t id);
    static std::string GetEncountersFileName(uint64_t id);
    // Removes the instance's database record, its folder and its registry entry. Stripe held.
    static void Delete(uint64_t id);
    // Writes the encounter file (backup kept until the new file is synced). Stripe held.
    bool SaveEncounters() const;
    // Reads the encounter file; stops at its end and bounds every length by the bytes left.
    void LoadEncounters();

    // The loaded terrain the instance copies; empty when it is not loaded.
    SharedPointer<Terrain> GetTerrain() const;
    // False for a null player or one that is not in the instance. Stripe held.
    bool RemovePlayer(SharedPointer<Player_t> const& player);

    uint64_t m_ID = ~0ull;
    // "Scenario.<quest>.<objective>" for a scenario instance.
    std::string m_Name;
    VECTOR3<long, long, long> m_Position{0, 0, 0};
    VECTOR3<long, long, long> m_TerrainSector{0, 0, 0};
    uint64_t m_TerrainObjectID = ~0ull;
    uint64_t m_QuestID = 0;
    uint16_t m_ObjectiveIndex = 0;
    // Seconds since the epoch: creation, then the last time a player was in it.
    uint64_t m_TimeStamp = 0;
    uint8_t m_Grade = 0;
    uint64_t m_Size = 0;
    std::map<unsigned long, SharedPointer<Player_t>> m_Players;
    std::vector<EncounterData_t> m_Encounters;
    // Per scenario phase: the saved data of its actions by action key.
    std::vector<std::map<uint64_t, std::vector<uint8_t>>> m_ScenarioProgress;
    uint64_t m_ScenarioValue = 0;

    // Whether the scenario action of (phase, key) of the instance's objective keeps that data in
    // the file; empty: no scenario objective (nothing is written). Set by the scenario code.
    static std::function<bool(TerrainInstance const&, size_t phase, uint64_t key, std::vector<uint8_t> const&)>
        ScenarioActionCanBeSaved;
    // Phases of the instance's scenario objective; 0 without one.
    static std::function<size_t(TerrainInstance const&)> ScenarioPhaseCount;

    // ---- reachability of an engagement (specialterrains_reachability.cpp) ----
    // Tests whether any living NPC of the encounter can walk to any engaged player (the path
    // search with a line of sight to the player as its goal). When no pair has a route and at
    // least one pair counted (a dead player counts, a dead NPC is skipped), and the encounter is
    // still engaged with the same engagement (its engagement count), the encounter is marked
    // unreachable. The in-progress flag is cleared in every case. Takes the instance stripe to
    // read and mark, and each NPC's mutex with a player's edit mutex only while reading them.
    static void CheckEncounterReachability(uint64_t instanceId, std::size_t encounterIndex, uint64_t engagement);
    // Queues the check (priority 3) unless one runs for the encounter; stripe held.
    static void QueueEncounterReachabilityCheck(uint64_t instanceId, std::size_t encounterIndex,
                                                EncounterData_t& encounter);

    // ---- small actions of engagement, creation and the scenario tick (specialterrains_actions.cpp) ----
    using ModelEdit_t = std::function<bool(Terrain::ModelDesc_t&)>;
    using ObjectiveCredit_t = std::function<bool(std::vector<uint8_t>&, uint64_t, Quest const&, QuestObjective const&)>;
    // Sets or clears the placed model's active bit (flags bit 2).
    static ModelEdit_t MakeSetModelActiveAction(bool active);
    // Appends the bytes to the model's additional data, sets flags bit 18 by the result and
    // decodes the additional data again.
    static ModelEdit_t MakeAddModelDataAction(std::vector<uint8_t> bytes);
    // The liquids that the path search of encounter followers may use: every liquid (3).
    static unsigned char FollowerPathLiquidFlags(SharedPointer<ItemBlockLiquid const> const& liquid);
    // Credits the first objective of the player's quests that counts the defeat of the named
    // encounter; `once` is shared by all calls of one pass and cleared by that objective.
    static ObjectiveCredit_t MakeEncounterObjectiveCredit(SharedPointer<bool> const& once, std::string encounterName);
    // Credits the objectives that belong to the scenario.
    static ObjectiveCredit_t MakeScenarioObjectiveCredit(uint64_t scenarioID);
};

// ---- space-object terrains --------------------------------------------------------------------
// Terrains of objects in space (ships, stations): nothing below y = 0, gravity 10, no staged
// big-chunk generation. Blocks and marked places come from a ship terrain file; everything read
// from it is fixed at construction and only read afterwards (generation workers, handlers).
class SpaceObjectTerrain : public Terrain
{
public:
    // The column part: the file's edited boxes and model cells per chunk (index y / 64).
    class ChunkContainerSpaceObject_t : public ChunkContainerBase_t
    {
    public:
        std::array<std::map<std::array<uint8_t, 3>, ModelDataType>, CHUNKS_PER_COLUMN> m_ModelCells;
        std::array<EditList_t, CHUNKS_PER_COLUMN> m_EditedBlocks;
    };

    // `name` is the terrain's folder name; `fileName` the ship terrain file, read here.
    SpaceObjectTerrain(std::string const& name, std::string const& fileName, SpaceObject::Address_t const& address);
    ~SpaceObjectTerrain() override;

    std::vector<MovementStep_t> GetTakeOffSequence(VECTOR3<double, double, double> const& from,
                                                   VECTOR3<double, double, double> const& to) const override;
    std::vector<MovementStep_t> GetLandingSequence(VECTOR3<double, double, double> const& from,
                                                   VECTOR3<double, double, double> const& to) const override;
    bool AllowLeavingVehicleThatHasTakenOff() const override { return true; }
    bool HasVehicleTakeOffCost() const override { return false; }
    // onTerrain: true when a walker leaves the hull bounds (by more than 10 units), false when a
    // position in space enters them.
    bool CheckForTransition(VECTOR3<double, double, double> const& position, bool onTerrain) const override;
    double CheckForIntersection(UniversePositionHighPrecision_t const& from,
                                UniversePositionHighPrecision_t const& to) const override;
    void GenerateBigChunkContainer(BigChunkContainer_t* bigChunk, QueueThreadMemory_t& memory,
                                   unsigned char flags) override;
    float GetGravity() const override { return 10.0f; }
    // Flag bit 0 fills the column's part from the file's column blob.
    void GenerateChunkContainer(ChunkContainer_t& column, std::array<BigChunkContainer_t*, 9> const& bigChunks,
                                QueueThreadMemory_t& memory, TerrainThreadMemory_t& scratch,
                                VECTOR2<long, long> const& position, unsigned char mode) override;
    unsigned char GetGenerateBigChunkContainerNumSteps() const override { return 0; }
    unsigned char GetGenerateBigChunkContainerSize(BigChunkContainer_t const* const*) const override { return 0; }
    void GenerateBigChunkContainer(BigChunkContainer_t* const* near, BigChunkContainer_t* const* far,
                                   QueueThreadMemory_t& memory, unsigned char flags, unsigned char step) override;
    // Lays the column part's edited boxes of the chunk into it; true when there were any.
    bool GenerateFullChunk(QueueThreadMemory_t& memory, TerrainThreadMemory_t& scratch, FullChunk_t& chunk,
                           VECTOR3<long, long, long> const& position, ChunkContainer_t& column,
                           uint64_t phaseContainer, bool belowIsOpen) override;
    void OnBlockUpdate(PhaseChunkContainer_t& container, Chunk_t& chunk, Cell_t const& cell,
                       BlockDataType const& oldValue, BlockDataType const& newValue) override;
    void OnRemoveBigChunk(VECTOR2<long, long> const& position) override;
    std::vector<NPCSpawnDesc> GetNpcSpawnDescs(ChunkContainer_t const& column) const override;
    std::vector<GeneratedModel_t> GetGeneratedModels(ChunkContainer_t const& column) const override;
    std::vector<TerrainPhases_t> GetAllPhasesCombinations(ChunkContainer_t const& column) const override;
    void GetNpcLevel(ChunkContainer_t const& column, VECTOR3<long, long, long> const& position, unsigned char& level,
                     unsigned char& levelRange) const override;

    std::string const& GetFileName() const { return m_FileName; }
    ShipTerrainHeader_t const& GetHeader() const { return m_Header; }
    VECTOR3<double, double, double> GetCenterOffset() const override { return m_Header.Origin; }
    std::map<std::string, SpaceshipSpawnpoint_t> const& GetSpawnpoints() const { return m_Header.Spawnpoints; }

    // Reads the column blob of the column at (x, z) (world units) into `part`; nothing when the
    // file or the column directory has no such column.
    static void ReadColumn(std::string const& fileName, ShipTerrainHeader_t const& header, VECTOR2<long, long> const& column,
                           ChunkContainerSpaceObject_t& part);
    // Lays the part's edited boxes of the chunk at height `chunkY` (units) into `chunk`, air
    // elsewhere; true when the chunk has boxes.
    static bool FillChunk(ChunkContainerSpaceObject_t const& part, long chunkY, FullChunk_t& chunk);

private:
    std::string m_FileName;
    ShipTerrainHeader_t m_Header;
};

// The terrain of one ship, kept under "SpaceShips/<ship row>/" of the world folder.
class SpaceShipTerrain : public SpaceObjectTerrain
{
public:
    // createFolders: make the save folders (not for temporary ships).
    SpaceShipTerrain(std::string const& fileName, unsigned long shipId, bool createFolders);
    ~SpaceShipTerrain() override;

    uint8_t GetType() const override { return 1; }
};

class SpaceStationTerrain : public SpaceObjectTerrain
{
public:
    // `fileName` names the station's ship terrain file.
    SpaceStationTerrain(std::string const& folder, std::string const& fileName, SpaceObject::Address_t const& address,
                        SharedPointer<SpaceStation::Type_t const> const& type);
    ~SpaceStationTerrain() override;

    uint8_t GetType() const override { return 3; }
    SharedPointer<SpaceStation::Type_t const> const& GetStationType() const { return m_StationType; }

private:
    SharedPointer<SpaceStation::Type_t const> m_StationType;
};
