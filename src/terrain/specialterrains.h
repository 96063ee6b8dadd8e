// Instanced terrains. Start-up hands the last instance identifier handed out to
// `Initialize`; the world globals save reads `CurrentInstanceID`; the global save calls
// `Save`.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "terrain/terrain.h"
#include "universe/spaceobject.h"

class TerrainInstance
{
public:
    // Stores the counter, then registers the instances' periodic tick.
    static void Initialize(uint64_t currentInstanceId);
    // Saves the instanced terrains with their encounter files.
    static void Save();
    static std::atomic<uint64_t> CurrentInstanceID;

    struct Encounter_t
    {
        // Context of encounter condition formulas; the formula only hands the pointer on.
        struct ConditionFormulaContext_t;
    };

    // ---- registry of live instances (least form: what column loading reads) ----
    // The instance of that identifier; empty for the open world and unknown identifiers.
    static SharedPointer<TerrainInstance> Get(uint64_t id);
    static void Add(SharedPointer<TerrainInstance> const& instance);
    static void Remove(uint64_t id);
    static MUTEX InstancesMutex;
    static std::map<uint64_t, SharedPointer<TerrainInstance>> Instances; // guarded by InstancesMutex

    uint64_t m_ID = ~0ull;
    // "Scenario.<quest>.<objective>" for a scenario instance.
    std::string m_Name;
    VECTOR3<long, long, long> m_Position{0, 0, 0};
    VECTOR3<long, long, long> m_TerrainSector{0, 0, 0};
    uint64_t m_TerrainObjectID = ~0ull;
    uint64_t m_QuestID = 0;
    uint16_t m_ObjectiveIndex = 0;
};

// ---- space station terrain ------------------------------------------------------------------------
// Terrains of objects in space (stations, ships): nothing below y = 0, gravity 10, no staged
// big-chunk generation. Until station files are read the world is empty (air).
class SpaceObjectTerrain : public Terrain
{
public:
    SpaceObjectTerrain(std::string const& folder, VECTOR3<long, long, long> const& sector, uint64_t objectId);
    ~SpaceObjectTerrain() override;

    std::vector<MovementStep_t> GetTakeOffSequence(VECTOR3<double, double, double> const& from,
                                                   VECTOR3<double, double, double> const& to) const override;
    std::vector<MovementStep_t> GetLandingSequence(VECTOR3<double, double, double> const& from,
                                                   VECTOR3<double, double, double> const& to) const override;
    bool AllowLeavingVehicleThatHasTakenOff() const override { return true; }
    bool HasVehicleTakeOffCost() const override { return false; }
    bool CheckForTransition(VECTOR3<double, double, double> const& position, bool flag) const override;
    double CheckForIntersection(UniversePositionHighPrecision_t const& from,
                                UniversePositionHighPrecision_t const& to) const override;
    void GenerateBigChunkContainer(BigChunkContainer_t* bigChunk, QueueThreadMemory_t& memory,
                                   unsigned char flags) override;
    float GetGravity() const override { return 10.0f; }
    void GenerateChunkContainer(ChunkContainer_t& column, std::array<BigChunkContainer_t*, 9> const& bigChunks,
                                QueueThreadMemory_t& memory, TerrainThreadMemory_t& scratch,
                                VECTOR2<long, long> const& position, unsigned char mode) override;
    unsigned char GetGenerateBigChunkContainerNumSteps() const override { return 0; }
    unsigned char GetGenerateBigChunkContainerSize(BigChunkContainer_t const* const*) const override { return 0; }
    void GenerateBigChunkContainer(BigChunkContainer_t* const* near, BigChunkContainer_t* const* far,
                                   QueueThreadMemory_t& memory, unsigned char flags, unsigned char step) override;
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
};

class SpaceStationTerrain : public SpaceObjectTerrain
{
public:
    // `fileName` names the station's block file (kept for when station files are read).
    SpaceStationTerrain(std::string const& folder, std::string const& fileName, SpaceObject::Address_t const& address,
                        SharedPointer<SpaceStation::Type_t const> const& type);
    ~SpaceStationTerrain() override;

    uint8_t GetType() const override { return 3; }
    std::string const& GetFileName() const { return m_FileName; }
    SharedPointer<SpaceStation::Type_t const> const& GetStationType() const { return m_StationType; }

private:
    std::string m_FileName;
    SharedPointer<SpaceStation::Type_t const> m_StationType;
};
