// Items lying on terrains or floating in space. Start-up hands the next free dropped-item
// identifier to `Initialize`; the world globals save reads `IdCounter`.
//
// So far the least that chunk columns need: identity, place, stacks and phases, the record of a
// column's ".npcs" companion (`Create` / `WriteToFile`) and the registry by identifier. An
// item's state is guarded by its own mutex (`GetMutex`); the registry by its own mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "common/crossplatform.h"
#include "common/math.h"
#include "common/mutex.h"
#include "terrain/terrain.h"
#include "universe/universeposition.h"

class FileBase_t;
class ReadOnlyFileBase_t;
class NetworkPacket;
class SpaceShip;

class DroppedItem_t
{
public:
    // Largest stack and phase counts a record may announce.
    static constexpr uint64_t MAX_RECORD_COUNT = 0x10000;
    static constexpr uint64_t MAX_ITEM_DATA = 0x100000;
    // Length of the fixed part the writer puts.
    static constexpr uint32_t FIXED_PART = 80;

    // One stack: identifier, extra-data bytes, flags and count.
    struct Stack_t
    {
        uint64_t m_ItemID = 0;
        std::vector<uint8_t> m_Data;
        uint16_t m_Flags = 0;
        uint16_t m_Count = 0;
        bool operator==(Stack_t const&) const = default;
    };

    DroppedItem_t(uint64_t id, SharedPointer<Terrain> const& terrain, Terrain::ChunkContainer_t* column);

    static void Initialize(uint64_t nextId) { IdCounter.exchange(nextId); }
    static std::atomic<uint64_t> IdCounter;

    // Reads one record at the file's position and registers the item; empty when the record is
    // cut or damaged.
    static SharedPointer<DroppedItem_t> Create(SharedPointer<Terrain> const& terrain, Terrain::ChunkContainer_t* column,
                                               ReadOnlyFileBase_t& file, unsigned version, uint64_t instance);
    // A new item lying on a terrain: the stack at `position` (wrapped into the terrain) with its
    // rotation, velocity, phase part and instance, registered by its identifier. The caller puts
    // it into the column's item map.
    static SharedPointer<DroppedItem_t> Create(SharedPointer<Terrain> const& terrain, Terrain::ChunkContainer_t* column,
                                               VECTOR3<double, double, double> const& position, double rotation,
                                               VECTOR3<float, float, float> const& velocity,
                                               InventoryItem_t const& stack, uint64_t phaseId, uint64_t instance);
    // Writes the record; false when a write fails or is short. Caller holds GetMutex().
    bool WriteToFile(FileBase_t& file) const;

    static SharedPointer<DroppedItem_t> GetDroppedItem(uint64_t id);
    // Registers a new item by its identifier, so that it can be found (and picked up).
    static void AddToIdMap(SharedPointer<DroppedItem_t> const& item);
    void RemoveFromIdMap() const;
    MUTEX& GetMutex() const { return m_Mutex; }
    // The packet that shows the item in space; empty until the item packets exist.
    SharedPointer<NetworkPacket> GetUniverseNetworkPacket() const;

    // ---- space tick ----
    // One tick of an item floating in space, given the sector's ships of owner kinds 0 and 2
    // with their positions at universe time `t`. Items in space do nothing yet.
    static void DoTick(SharedPointer<DroppedItem_t> const& item,
                       std::vector<std::tuple<SharedPointer<SpaceShip>, UniversePosition_t, double>> const& ships, double t,
                       unsigned long run);
    // ---- end of space tick ----

    // ---- state (guarded by GetMutex()) ----
    uint64_t const m_ID;
    SharedPointer<Terrain> m_Terrain;
    Terrain::ChunkContainer_t* m_Column = nullptr;
    VECTOR3<double, double, double> m_Position{};
    float m_RotationY = 0;
    VECTOR3<float, float, float> m_Velocity{};
    int32_t m_Age = 0;
    int32_t m_PickupDelay = 40;
    uint64_t m_PhaseID = ~0ull;
    std::set<uint64_t> m_Phases;
    std::vector<Stack_t> m_Items;
    uint64_t m_InstanceID = ~0ull;

private:
    mutable MUTEX m_Mutex;
};
