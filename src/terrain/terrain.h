// The abstract block world that every planet, station and ship carries, with its chunk store.
//
// Blocks: one 32-bit `Terrain::BlockDataType` per cell; chunks of 128^3 cells in 256 slots of
// 32 x 8 x 32, each slot a run list or an expanded array (`ChunkHorizontal`). A column stacks
// 32 chunks (block y 0..4095) and holds one `PhaseChunkContainer_t` per phase combination.
// Coordinates: block = floor(2 * world position); chunk position (world units) = floor(block /
// 128) * 64 on x and z, (block y / 128) * 64 on y; big chunks are 8 x 8 columns (multiples of
// 512). Terrain kinds may first map positions into their own range (the virtual mappings).
//
// Locks: four 32 x 32 stripe tables (big-chunk, init, block, character) chosen by position
// modulo 32 (also for negative positions); several stripes are always taken together through
// one MULTILOCK. Nothing in the chunk store, the edit lists, the model descriptions or the
// block rule locks: callers hold the column's stripes. The occupancy mutex of a phase container
// guards only its occupied-cell maps. Failures are results (null, false, empty), never
// exceptions, and nothing here logs.
#pragma once

#include <array>
#include <atomic>
#include <bitset>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/algorithms.h"
#include "common/crossplatform.h"
#include "common/math.h"
#include "common/mutex.h"
#include "common/serialization.h"
#include "terrain/terrainmodelposition.h"

#include "network/networkpriority.h"
class Ability;
class AnimatedModel;
class NetworkPacket;
class CharacterBase;
class DroppedItem_t;
class InventoryItem_t;
class Item;
class ItemBlockLiquid;
struct CollisionAABB;
template <class T>
struct CollisionRay;
class ItemModel;
class NPC_t;
class Character_t;
class NetworkPacketCharacterPositionEx;
class Player_t;
class TickEventRemoveChunk;
struct UpdateBlockRefusal_t;
class Terrain;
class TerrainEffect;
class Vehicle;
class PerlinNoise6D;
class Recipe;
class TickEvent;
class VehicleType;
class XOrShift_RNG_64;
struct LootGroupDesc_t;
struct QueueThreadMemory_t;
struct TerrainThreadMemory_t;
struct TerrainChunkSlot_t;
class ReadOnlyFileBase_t;
class BiomeIdentifierWithVersions;
struct UniversePositionHighPrecision_t;

// Cells inside a chunk hash as x * 65536 + y * 256 + z.
template<>
struct std::hash<VECTOR3<unsigned char, unsigned char, unsigned char>>
{
    std::size_t operator()(VECTOR3<unsigned char, unsigned char, unsigned char> const& c) const noexcept
    {
        return std::size_t(c.x) * 65536 + std::size_t(c.y) * 256 + c.z;
    }
};

// Identity order of weak references (sets of subscribers).
struct WeakPointerAddressLess
{
    template<class T>
    bool operator()(WeakPointer<T> const& a, WeakPointer<T> const& b) const
    {
        return a.GetUnsafe() < b.GetUnsafe();
    }
};

// ---- Quest information of spawns and generated models ------------------------------------------

class TerrainQuestSpawnInfo
{
public:
    struct QuestInfo_t
    {
        uint16_t m_Flags = 0;
        uint16_t m_Index = 0;
        std::string m_Text;
    };
    // One entry of an NPC's or model's quest-entry list (filled by quest placement).
    struct QuestEntry_t
    {
        uint64_t m_QuestID = 0;
        uint16_t m_Flags = 0;
        uint16_t m_Index = 0;
        bool operator==(QuestEntry_t const&) const = default;
    };
    // A quest item that an NPC or model hands out for an objective (column files keep these
    // four fields; the item's typed extra data is not stored).
    struct QuestItem_t
    {
        double m_DropChance = 0;
        uint64_t m_ItemID = 0;
        uint16_t m_Count = 0;
        uint16_t m_Flags = 0;
        bool operator==(QuestItem_t const&) const = default;
    };
    struct NpcQuestInfo_t
    {
        uint16_t m_Flags = 0;
        std::vector<QuestEntry_t> m_Entries;
        std::string m_Text;
        std::vector<QuestItem_t> m_QuestItems{};
    };
    // Per quest id, per index. Equal maps: same keys, flags and entry lists; texts do not count.
    using NpcQuestInfoMap_t = std::map<uint64_t, std::map<uint16_t, NpcQuestInfo_t>>;
    static bool Equal(NpcQuestInfoMap_t const& a, NpcQuestInfoMap_t const& b);

    // primary: the primary quest becomes this one. An existing key ORs the flags and takes the
    // text only when its own is empty.
    void SetQuestInfo(uint64_t questId, QuestInfo_t&& info, bool primary);
    // The merge rule of spawns and generated models on one map.
    static void UpdateQuestInfo(NpcQuestInfoMap_t& map, uint64_t questId, uint16_t index, NpcQuestInfo_t const& info);

    std::map<std::pair<uint64_t, uint16_t>, QuestInfo_t> m_QuestInfo;
    uint64_t m_PrimaryQuestID = 0;
    uint32_t m_PrimaryQuestWord = 0; // index << 16 | flags
    std::string m_PrimaryText;
};

// ---- Additional model data records ---------------------------------------------------------------

// A typed record of a model's additional data. Bytes: type (1), payload length n (8), payload.
class AdditionalModelData_t
{
public:
    enum EType : uint32_t
    {
        TYPE_TEXT = 0,
        TYPE_LOOT = 1,
    };
    explicit AdditionalModelData_t(uint32_t type) : m_Type(type) {}
    virtual uint64_t GetSerializedSize() const = 0;
    // Writes the payload into a buffer of exactly GetSerializedSize() bytes.
    virtual void Serialize(Network::Buffer_t const& out) const = 0;
    // Reads the payload; never reads past the cursor's bytes.
    virtual void Deserialize(Network::CBuffer_t const& in) = 0;
    virtual ~AdditionalModelData_t() = default;

    uint32_t m_Type;
};

// Type 0: a client's text. The whole payload is kept and written back unchanged.
class AdditionalModelDataText_t : public AdditionalModelData_t
{
public:
    AdditionalModelDataText_t() : AdditionalModelData_t(TYPE_TEXT) {}
    uint64_t GetSerializedSize() const override { return m_Payload.size(); }
    void Serialize(Network::Buffer_t const& out) const override;
    void Deserialize(Network::CBuffer_t const& in) override;

    uint8_t m_LeadingByte = 0;
    std::string m_Text;
    std::vector<uint8_t> m_Payload;
};

// Type 1: loot waiting to be taken from a model.
class AdditionalModelDataLoot_t : public AdditionalModelData_t
{
public:
    AdditionalModelDataLoot_t();
    ~AdditionalModelDataLoot_t() override;
    uint64_t GetSerializedSize() const override;
    void Serialize(Network::Buffer_t const& out) const override;
    // Every count is bounded by the bytes left (an entry needs at least its fixed bytes), each
    // loop stops when the payload is exhausted, and an entry cut short is dropped.
    void Deserialize(Network::CBuffer_t const& in) override;

    std::map<uint64_t, std::vector<InventoryItem_t>> m_PersonalLoot;
    std::map<uint64_t, std::vector<std::pair<InventoryItem_t, uint64_t>>> m_GroupLoot;
    std::map<uint64_t, std::unordered_map<std::string, uint64_t>> m_NamedValues;
    std::map<uint64_t, uint64_t> m_GroupMembership;
    std::map<uint64_t, LootGroupDesc_t> m_GroupDescriptions;

    // ---- hand-out (terrain_modelloot.cpp) ----
    // Whether the player (by character identifier) has anything to take here: only players
    // with a group membership entry do.
    bool HasLoot(uint64_t playerId) const;
    // Hands the loot to the player through the character loot hand-out (nothing for a dead
    // player), then drops the emptied entries. Runs inside the model edit of the interaction.
    void GetLoot(std::set<VECTOR2<unsigned char, unsigned short>>& changedSlots, SharedPointer<Player_t> const& player,
                 bool takeAll, Terrain const& terrain, TerrainModelPosition_t const& position, unsigned long editValue,
                 unsigned int finalizeValue);
    // Applies `take` to the item of the loot records of the model at `position` on the terrain
    // (found again by its address) for the player, then re-serialises the model's additional
    // data; does nothing when the terrain or model is gone or the player left the terrain. By
    // default `EditModelOnTerrain`; tests may replace it; empty: taking does nothing.
    using ModelEdit_t = std::function<void(Player_t const& player, VECTOR2<VECTOR3<long, long, long>, unsigned long> const& terrain,
                                           TerrainModelPosition_t const& position, unsigned long editValue,
                                           std::function<void(AdditionalModelDataLoot_t&)> const& take)>;
    static ModelEdit_t EditModel;
    // The edit through `Terrain::EditModelFlags` (`editValue` is the instance): on the first copy
    // of the description, under the player's edit mutex and only while the player is on that
    // terrain, `take` runs on each loot record, then the additional data is re-serialised; the
    // further copies decode the same bytes.
    static void EditModelOnTerrain(Player_t const& player, VECTOR2<VECTOR3<long, long, long>, unsigned long> const& address,
                                   TerrainModelPosition_t const& position, unsigned long editValue,
                                   std::function<void(AdditionalModelDataLoot_t&)> const& take);
    // The same on a known terrain; false when nothing was changed (no model there, or the
    // player is not on the terrain).
    static bool EditModelLoot(Terrain& terrain, Player_t const& player, TerrainModelPosition_t const& position,
                              unsigned long editValue, std::function<void(AdditionalModelDataLoot_t&)> const& take);
};

// ---- Terrain ----------------------------------------------------------------------------------

class Terrain
{
public:
    // ---- Block values -----------------------------------------------------------------------
    // Bits 31-29 category (0 air, 1 solid, 2 liquid, 3 transparent, 4 semi-transparent, 5
    // cover), 28 protected, 27 model bit; the low bits index the item manager's block table
    // of the category; liquids and covers carry amount - 1 in bits 5-8, solids an ore in 13-20.
    struct BlockDataType
    {
        uint32_t m_Value = 0;

        constexpr BlockDataType() = default;
        constexpr BlockDataType(uint32_t value) : m_Value(value) {}
        constexpr operator uint32_t() const { return m_Value; }

        constexpr uint32_t GetCategory() const { return m_Value >> 29; }
        // The item definition of the block; empty for air, categories 6 and 7 and empty slots.
        SharedPointer<Item const> GetItem() const;
        bool CanContainOre() const;
        bool IsFullBlock() const;
    };
    static_assert(sizeof(uint32_t) == 4);

    static constexpr uint32_t CATEGORY_MASK = 0xE0000000u;
    static constexpr uint32_t SOLID = 0x20000000u;
    static constexpr uint32_t LIQUID = 0x40000000u;
    static constexpr uint32_t TRANSPARENT = 0x60000000u;
    static constexpr uint32_t SEMI_TRANSPARENT = 0x80000000u;
    static constexpr uint32_t COVER = 0xA0000000u;
    static constexpr uint32_t MIXED_MARKER = 0xE0000000u;
    static constexpr uint32_t MODEL_BIT = 1u << 27;
    static constexpr uint32_t PROTECTED_BIT = 1u << 28;
    static constexpr uint64_t INVALID_TEMPORARY_CHANGE_ID = ~0ull;
    static constexpr uint64_t INVALID_INSTANCE_ID = ~0ull;
    static constexpr uint64_t DEFAULT_PHASE = ~0ull;

    static constexpr unsigned SLOT_CELLS = 8192;
    static constexpr unsigned SLOTS = 256;
    static constexpr unsigned CHUNKS_PER_COLUMN = 32;
    static constexpr long COLUMN_HEIGHT = 4096;

    using Cell_t = VECTOR3<unsigned char, unsigned char, unsigned char>;
    using ColumnCell_t = VECTOR3<unsigned short, unsigned short, unsigned short>;
    using RunList_t = inline_vector<std::pair<BlockDataType, unsigned short>, 1>;

    // One expanded slot: 8,192 values, cell (x, y, z) at (x << 8) | (y << 5) | z, and the slot tag.
    struct ChunkHorizontal
    {
        BlockDataType m_Blocks[SLOT_CELLS];
        uint8_t m_Slot = 0;
    };

    // ---- Edits ------------------------------------------------------------------------------
    // A box of edit cells (block in chunk + 1; 0 and 129 are the neighbours' border cells) that
    // all take one value. 10 bytes in files and packets: value (u32), start x, y, z, extent x, y, z.
    struct EditedBlock_t
    {
        uint32_t m_Value = 0;
        uint8_t m_Start[3] = {0, 0, 0};
        uint8_t m_Extent[3] = {0, 0, 0};
        bool operator==(EditedBlock_t const&) const = default;
    };
    using EditList_t = std::vector<EditedBlock_t>;

    // ---- Model cells and descriptions ---------------------------------------------------------
    struct ModelDesc_t;
    class ChunkContainer_t;
    class PhaseChunkContainer_t;

    // One entry of a model-cell map: the cell word (offset encoding, or compact encoding when
    // bit 31 is set), the generated mark and the model's layer.
    struct ModelDataType
    {
        uint32_t m_CellWord = 0;
        uint8_t m_Generated = 0;
        uint8_t m_Layer = 0;

        static constexpr uint32_t COMPACT = 1u << 31;
        static constexpr uint32_t CARRIED = 1u << 30;
        static constexpr uint32_t STACKABLE = 1u << 29;
        static constexpr uint32_t GUARDED = 1u << 28;

        bool IsCompact() const { return (m_CellWord & COMPACT) != 0; }
        // Offset from the cell to the model's origin.
        VECTOR3<long, long, long> GetModelPositionRelative() const;
        TerrainModelPosition_t GetModelPosition(Terrain const* terrain, VECTOR3<long, long, long> const& cellBlock) const;
        ModelDesc_t* GetModelRef(Terrain const* terrain, PhaseChunkContainer_t* container,
                                 VECTOR3<long, long, long> const& cellBlock) const;
        ModelDesc_t GetModel(Terrain const* terrain, PhaseChunkContainer_t const* container,
                             VECTOR3<long, long, long> const& cellBlock) const;
    };
    static_assert(sizeof(ModelDataType) == 8);
    using ModelCells_t = std::unordered_multimap<Cell_t, ModelDataType>;

    // The description of a placed model. Flags: bits 0-1 rotation, 2 active, 16 compact,
    // 17 per-player storage, 18 additional data present (exactly when the bytes are not
    // empty), 22-31 state index, 33 replaceable, 37/38 one extra block along x/z.
    struct ModelDesc_t
    {
        enum ESource : uint32_t
        {
            SOURCE_EDIT = 0,
            SOURCE_GENERATION = 1,
            SOURCE_GENERATED_MODELS = 2,
        };
        static constexpr uint64_t FLAG_ACTIVE = 1ull << 2;
        static constexpr uint64_t FLAG_COMPACT = 1ull << 16;
        static constexpr uint64_t FLAG_PER_PLAYER_STORAGE = 1ull << 17;
        static constexpr uint64_t FLAG_ADDITIONAL_DATA = 1ull << 18;
        static constexpr uint64_t FLAG_REPLACEABLE = 1ull << 33;
        static constexpr uint64_t FLAG_EXTRA_X = 1ull << 37;
        static constexpr uint64_t FLAG_EXTRA_Z = 1ull << 38;

        using QuestInfo_t = TerrainQuestSpawnInfo::NpcQuestInfoMap_t;
        using VariationBox_t = std::tuple<VECTOR3<float, float, float>, VECTOR3<float, float, float>, std::string>;

        ModelDesc_t();
        ModelDesc_t(SharedPointer<AnimatedModel> const& model, SharedPointer<ItemModel const> const& itemModel,
                    uint64_t flags, ESource source, std::vector<uint8_t> const& additionalData);
        ModelDesc_t(SharedPointer<AnimatedModel> const& model, SharedPointer<ItemModel const> const& itemModel,
                    uint64_t flags, QuestInfo_t&& questInformation, ESource source,
                    std::vector<uint8_t> const& additionalData);
        ModelDesc_t(ModelDesc_t const& other);
        ModelDesc_t(ModelDesc_t&& other) noexcept;
        ModelDesc_t& operator=(ModelDesc_t const& other);
        ModelDesc_t& operator=(ModelDesc_t&& other) noexcept;
        ~ModelDesc_t();

        bool IsImmutable() const;
        bool WasModified() const;
        VECTOR3<long, long, long> GetModelSizeInBlocks() const;
        static VECTOR3<long, long, long> GetModelSizeInBlocks(SharedPointer<AnimatedModel> const& model, uint64_t flags);
        QuestInfo_t const& GetQuestInfo() const { return m_QuestInfo ? *m_QuestInfo : EmptyQuestInfo; }
        // The edit of ToggleModelActive: cycles the state index of a several-state model, else
        // inverts the active bit.
        void Toggle();

        std::vector<uint8_t> SerializeStoredItems() const;
        // Replaces the shared and per-player lists; bounded by the bytes (never reads past them).
        void DeserializeStoredItems(Network::CBuffer_t const& data, unsigned int fileVersion);
        std::vector<InventoryItem_t>& GetStoredItemsMutable(uint64_t playerId);
        void SerializeAdditionalData();
        void DeserializeAdditionalData();
        static void SerializeAdditionalData(AdditionalModelData_t const& record, std::vector<uint8_t>& bytes);
        static void SerializeAdditionalData(std::vector<SharedPointer<AdditionalModelData_t>> const& records,
                                            std::vector<uint8_t>& bytes);
        // Sets or clears flags bit 18 by the additional-data bytes.
        void UpdateAdditionalDataFlag();
        // True as soon as one loot record of the model has loot for the player.
        bool HasLoot(uint64_t playerId) const;

        static QuestInfo_t const EmptyQuestInfo;

        SharedPointer<AnimatedModel> m_Model;
        SharedPointer<ItemModel const> m_ItemModel;
        uint64_t m_Flags = 0;
        std::optional<std::map<uint64_t, std::vector<InventoryItem_t>>> m_PerPlayerStoredItems;
        std::vector<WeakPointer<NPC_t>> m_SpawnedNPCs;
        std::array<std::pair<uint64_t, uint64_t>, 3> m_VariationWords{};
        std::array<std::vector<VariationBox_t>, 3> m_VariationBoxes;
        std::array<uint8_t, 6> m_VariationMarks{};
        uint32_t m_Extra = 0;
        std::vector<InventoryItem_t> m_StoredItems;
        std::vector<InventoryItem_t> m_InitialStoredItems;
        std::vector<SharedPointer<AdditionalModelData_t>> m_AdditionalData;
        ESource m_Source = SOURCE_EDIT;
        uint64_t m_InitialFlags = 0;
        std::vector<uint8_t> m_AdditionalDataBytes;
        std::vector<uint8_t> m_InitialAdditionalDataBytes;
        std::optional<QuestInfo_t> m_QuestInfo;
    };
    using PlacedModels_t = std::map<TerrainModelPosition_t, ModelDesc_t>;

    // A saved change of a generated model: flags, stored-items bytes, additional-data bytes.
    struct ModelOverride_t
    {
        uint64_t m_Flags = 0;
        std::vector<uint8_t> m_StoredItems;
        std::vector<uint8_t> m_AdditionalData;
    };
    using ModelOverrides_t = std::map<TerrainModelPosition_t, ModelOverride_t>;

    // 4 x 4 row-major float matrix placing a model's geometry in the block grid.
    using Matrix4_t = std::array<std::array<float, 4>, 4>;
    static Matrix4_t GetModelMatrix(ModelDesc_t const& description);
    // Stores the entry for its layer in the cell (replacing that layer's entry).
    static ModelCells_t::iterator SetModelBlock(ModelCells_t& cells, Cell_t const& cell, ModelDataType const& entry);
    // Erases the cell's first entry of that layer; the iterator after it, or the cell's range end.
    static ModelCells_t::iterator RemoveModelBlock(ModelCells_t& cells, Cell_t const& cell, unsigned char layer);

    // ---- Special blocks ---------------------------------------------------------------------
    struct SpecialBlock_t;
    using BlockPosition_t = VECTOR3<long, long, long>;
    using SpecialBlockList_t = std::vector<std::pair<BlockPosition_t, std::unique_ptr<SpecialBlock_t>>>;
    struct SpecialBlockAddResult_t
    {
        SpecialBlockList_t m_Blocks;
        bool m_Store = true;
    };
    struct SpecialBlockChangeResult_t
    {
        SpecialBlockList_t m_Blocks;
        uint8_t m_Action = 0; // 0 retain, 1 retain (waiting to decay), 2 remove
    };
    struct SpecialBlock_t
    {
        virtual uint8_t GetType() const = 0;
        virtual SpecialBlockAddResult_t OnAdd(BlockPosition_t const& position,
                                              std::vector<std::unique_ptr<SpecialBlock_t>>& existing);
        virtual SpecialBlockChangeResult_t OnChangeBlock(Terrain const& terrain, BlockPosition_t const& position,
                                                         uint64_t a, uint64_t b, uint64_t since, BlockDataType& value);
        virtual ~SpecialBlock_t() = default;
    };
    struct SpecialBlockTreeLeaves : SpecialBlock_t
    {
        uint8_t GetType() const override { return 0; }
        SpecialBlockAddResult_t OnAdd(BlockPosition_t const& position,
                                      std::vector<std::unique_ptr<SpecialBlock_t>>& existing) override;
        SpecialBlockChangeResult_t OnChangeBlock(Terrain const& terrain, BlockPosition_t const& position, uint64_t a,
                                                 uint64_t b, uint64_t since, BlockDataType& value) override;
        std::vector<BlockPosition_t> m_LogPositions;
        BlockDataType m_Value;
    };
    struct SpecialBlockTreeLeavesRemoveLog : SpecialBlock_t
    {
        uint8_t GetType() const override { return 1; }
        SpecialBlockAddResult_t OnAdd(BlockPosition_t const& position,
                                      std::vector<std::unique_ptr<SpecialBlock_t>>& existing) override;
        BlockPosition_t m_LogPosition;
    };
    struct SpecialBlockTreeLog : SpecialBlock_t
    {
        uint8_t GetType() const override { return 2; }
        SpecialBlockAddResult_t OnAdd(BlockPosition_t const& position,
                                      std::vector<std::unique_ptr<SpecialBlock_t>>& existing) override;
        SpecialBlockChangeResult_t OnChangeBlock(Terrain const& terrain, BlockPosition_t const& position, uint64_t a,
                                                 uint64_t b, uint64_t since, BlockDataType& value) override;
        std::vector<BlockPosition_t> m_LeavesPositions;
        BlockDataType m_Value;
    };

    // ---- Phases, generation records ---------------------------------------------------------
    struct TerrainPhases_t
    {
        using NpcPhases_t = std::vector<uint64_t>;
        std::vector<NpcPhases_t> m_Phases;
        bool operator<(TerrainPhases_t const& o) const { return m_Phases < o.m_Phases; }
        bool operator==(TerrainPhases_t const& o) const = default;
    };

    // A spawn description of a column: how many NPCs (density times the free places found,
    // clamped to [minimum, maximum]) and where (areas in column-local blocks). The terrain kinds
    // fill it; spawning reads it (terrain_spawn.cpp).
    struct NPCSpawnDesc
    {
        struct Spawn_t
        {
            void UpdateQuestInfo(uint64_t questId, uint16_t index, TerrainQuestSpawnInfo::NpcQuestInfo_t const& info);
            TerrainQuestSpawnInfo::NpcQuestInfoMap_t m_QuestInfo;
            VECTOR3<uint8_t, uint8_t, uint8_t> m_Size{1, 1, 1}; // the NPC's box in blocks
            uint64_t m_Species = 0;                              // 0: none
            uint64_t m_AI = 0;
            std::string m_Name;                                  // empty: the species' name
            uint64_t m_Flags = 0;
            uint64_t m_FlagsMask = ~0ull;                        // bits taken from m_Flags
            bool m_OnceOnly = false;
        };
        struct InstanceData_t
        {
            VECTOR3<double, double, double> m_Position{0, 0, 0};
            uint8_t m_Flags = 0; // bit 7: m_Level replaces the terrain's level
            uint8_t m_Level = 0;
        };
        struct Area_t
        {
            VECTOR3<uint16_t, uint16_t, uint16_t> m_Position{0, 0, 0};
            VECTOR3<uint16_t, uint16_t, uint16_t> m_Size{0, 0, 0};
            uint8_t m_Flags = 0; // bits 0-2 movement kind (3: fixed positions)
            std::set<uint64_t> m_Phases{DEFAULT_PHASE};
            std::vector<Spawn_t> m_Spawns;
        };
        double m_Density = 0;
        uint64_t m_Minimum = 0;
        uint64_t m_Maximum = ~0ull;
        std::map<std::string, InstanceData_t> m_Instances;
        std::vector<Area_t> m_Areas;
        std::vector<Spawn_t> m_Spawns;
    };
    // A model placed by generation, with its quest information.
    struct GeneratedModel_t
    {
        // Out of line: the model types are only declared here.
        GeneratedModel_t();
        GeneratedModel_t(GeneratedModel_t const&);
        GeneratedModel_t(GeneratedModel_t&&) noexcept;
        GeneratedModel_t& operator=(GeneratedModel_t const&);
        GeneratedModel_t& operator=(GeneratedModel_t&&) noexcept;
        ~GeneratedModel_t();
        void UpdateQuestInfo(uint64_t questId, uint16_t index, TerrainQuestSpawnInfo::NpcQuestInfo_t const& info);
        TerrainModelPosition_t m_Position;
        uint64_t m_ItemID = 0;
        uint64_t m_Flags = 0;
        TerrainQuestSpawnInfo::NpcQuestInfoMap_t m_QuestInfo;

        // One placement of this model kind in the column: x and z in blocks from the column's
        // first block, y absolute.
        struct Placement_t
        {
            VECTOR3<long, long, long> m_Position{0, 0, 0};
            uint64_t m_Flags = 0;
            bool m_ScenarioOnly = false;
        };
        SharedPointer<AnimatedModel> m_Model;
        SharedPointer<ItemModel const> m_ItemModel;
        std::vector<uint8_t> m_AdditionalData;
        std::vector<Placement_t> m_Placements;
    };
    struct MovementStep_t
    {
        VECTOR3<double, double, double> m_Position;
        double m_Duration = 0;
    };
    // A spawn candidate: position and radius. Ordered nearest first to a requested position.
    using SpawnCandidate_t = std::pair<VECTOR3<double, double, double>, double>;
    void SortSpawnCandidates(std::vector<SpawnCandidate_t>& candidates, VECTOR3<double, double, double> const& requested) const;

    // ---- Big chunks (8 x 8 columns; terrain_bigchunk.cpp) -----------------------------------
    // Kind data of a big chunk (the terrain kinds derive theirs).
    struct BigChunkContainerBase_t
    {
        virtual ~BigChunkContainerBase_t() = default;
        virtual void DoTick() {}
    };
    // Members other than the reference count are guarded by the big chunk's stripe, the map
    // entry and the step events by the big-chunk map lock.
    struct BigChunkContainer_t
    {
        struct AABB_t
        {
            VECTOR3<double, double, double> m_Min{0, 0, 0};
            VECTOR3<double, double, double> m_Max{0, 0, 0};
        };
        std::atomic<uint64_t> m_ReferenceCount{0};
        VECTOR2<long, long> m_Position{0, 0};
        std::unique_ptr<BigChunkContainerBase_t> m_KindData;
        std::map<VECTOR3<long, long, long>, std::map<uint64_t, std::map<uint64_t, AABB_t>>> m_BoundingBoxes;
        // Manual-reset events, one per request byte whose run has started; signalled when done.
        std::map<unsigned char, Event_t> m_StepEvents;
        std::atomic<float> m_LoadingProgress{0.0f};
    };
    static constexpr long BIG_CHUNK_GRID = 13;     // run grid, big chunks per side
    static constexpr long BIG_CHUNK_SIZE = 512;    // world units
    static constexpr unsigned char BIG_CHUNK_MAX_RADIUS = 5;

    // Terrain-wide records of the ".globals" file: type (u8), key (u64), the kind's data. The
    // terrain keeps them by (type, key) under its globals lock; a record itself is not locked.
    class Globals
    {
    public:
        enum ESerializedType : uint32_t
        {
            TYPE_DUNGEON = 0,
            TYPE_ALREADY_GENERATED_QUESTS = 1,
            TYPE_ALREADY_GENERATED_POIS = 2,
            TYPE_VILLAGE = 3,
            TYPE_NPC_TICK_COUNTER = 4,
        };
        Globals(ESerializedType type, uint64_t key) : m_Type(type), m_Key(key) {}
        virtual ~Globals() = default;
        virtual void SendToPlayer(SharedPointer<Player_t> const&) const {}
        // isNew: the record was added rather than replaced.
        virtual bool ShouldSendToPlayer(bool) const { return false; }
        // Reads the kind's data; never reads past the cursor's bytes.
        virtual void Deserialize(Network::CBuffer_t& in) = 0;
        virtual void SerializeInternal(Network::DynamicBuffer_t& out) const = 0;
        // Type, key, then the kind's data.
        void Serialize(Network::DynamicBuffer_t& out) const;

        // An identifier map: count (u64), then ascending (key, value) pairs. A count of 0, or
        // one whose pairs do not fit in the bytes left, reads nothing (the cursor passes the
        // count); present keys keep their values.
        static void ReadIdentifierMap(Network::CBuffer_t& in, std::map<uint64_t, uint64_t>& map);
        static void WriteIdentifierMap(Network::DynamicBuffer_t& out, std::map<uint64_t, uint64_t> const& map);

        ESerializedType m_Type;
        uint64_t m_Key;
    };
    using GlobalsKey_t = std::pair<Globals::ESerializedType, uint64_t>;
    static constexpr GlobalsKey_t GlobalNpcTickCounterMapKey{Globals::TYPE_NPC_TICK_COUNTER, 0};
    class GlobalsAlreadyGeneratedQuests : public Globals
    {
    public:
        GlobalsAlreadyGeneratedQuests() : Globals(TYPE_ALREADY_GENERATED_QUESTS, 0) {}
        void Deserialize(Network::CBuffer_t& in) override;
        void SerializeInternal(Network::DynamicBuffer_t& out) const override;
        std::map<uint64_t, uint64_t> m_Quests;
    };
    class GlobalsAlreadyGeneratedPoIs : public Globals
    {
    public:
        GlobalsAlreadyGeneratedPoIs() : Globals(TYPE_ALREADY_GENERATED_POIS, 0) {}
        // Entries naming a biome that the biome registry lacks are dropped.
        void Deserialize(Network::CBuffer_t& in) override;
        void SerializeInternal(Network::DynamicBuffer_t& out) const override;
        std::map<BiomeIdentifierWithVersions const*, std::map<uint64_t, uint64_t>> m_PoIs;
    };
    class GlobalsNPCTickCounter : public Globals
    {
    public:
        explicit GlobalsNPCTickCounter(uint64_t counter = 0) : Globals(TYPE_NPC_TICK_COUNTER, 0), m_Counter(counter) {}
        void Deserialize(Network::CBuffer_t& in) override;
        void SerializeInternal(Network::DynamicBuffer_t& out) const override;
        uint64_t m_Counter;
    };

    // A point of interest that a teleporter leads to (the terrain kinds derive theirs).
    struct PointOfInterest_t
    {
        virtual ~PointOfInterest_t() = default;
    };

    // Kind-specific column data.
    class ChunkContainerBase_t
    {
    public:
        virtual ~ChunkContainerBase_t() = default;
        virtual std::array<double, 4> CheckSpawnpoint(Terrain const&, VECTOR3<long, long, long> const&,
                                                      VECTOR3<long, long, long> const&, PhaseChunkContainer_t const&,
                                                      bool, bool) const;
        virtual std::optional<std::pair<uint64_t, std::string>> GetInstanceDataFromDungeonPortal(
            Terrain const&, VECTOR3<double, double, double> const&, VECTOR3<double, double, double> const&,
            unsigned char) const;
        virtual SharedPointer<PointOfInterest_t> GetPoIFromTeleporter(Terrain const&, VECTOR3<long, long, long> const&) const;
    };

    // ---- Chunks -----------------------------------------------------------------------------
    struct Chunk_t
    {
        Chunk_t();
        ~Chunk_t();
        Chunk_t(Chunk_t const&) = delete;
        Chunk_t& operator=(Chunk_t const&) = delete;

        VECTOR3<long, long, long> m_Position;
        ChunkContainer_t* m_Column = nullptr;
        PhaseChunkContainer_t* m_PhaseContainer = nullptr;
        std::array<BlockDataType, SLOTS> m_Summary{};
        std::array<RunList_t, SLOTS> m_RunLists;
        std::map<Cell_t, BlockDataType> m_PreEditValues;
        std::map<Cell_t, std::vector<std::pair<BlockDataType, uint64_t>>> m_TemporaryChanges;
        std::vector<ChunkHorizontal> m_FullArrays;
        std::array<uint8_t, SLOTS> m_ArrayIndex{};
        uint16_t m_ArrayCount = 0;
        ModelCells_t m_ModelCells;
        ModelCells_t m_PhaseModelCells;
        EditList_t m_CombinedEdits;
        EditList_t m_OwnEdits;
        std::set<Cell_t> m_BlockUpdateQueue;

        bool IsExpanded(unsigned char slot) const
        {
            return m_ArrayCount != 0 && m_ArrayIndex[slot] < m_FullArrays.size() &&
                   m_FullArrays[m_ArrayIndex[slot]].m_Slot == slot;
        }
        // Expands a slot that is a run list (appends its array); returns the array.
        ChunkHorizontal& ExpandSlot(unsigned char slot);
        // Heap and inline bytes of the block store (for memory accounting).
        std::size_t GetBlockStoreBytes() const;
    };

    struct ThreadMemory_t
    {
        std::vector<ChunkHorizontal> m_Arrays = std::vector<ChunkHorizontal>(SLOTS);
    };

    // The generation buffer of one chunk.
    class FullChunk_t
    {
    public:
        FullChunk_t();
        ~FullChunk_t();
        FullChunk_t(FullChunk_t const&) = delete;
        FullChunk_t& operator=(FullChunk_t const&) = delete;

        static std::size_t Index(unsigned x, unsigned y, unsigned z) { return std::size_t(x) * 16384 + y * 128 + z; }
        BlockDataType& At(unsigned x, unsigned y, unsigned z) { return m_Blocks[Index(x, y, z)]; }
        BlockDataType const& At(unsigned x, unsigned y, unsigned z) const { return m_Blocks[Index(x, y, z)]; }
        void Fill(BlockDataType value);

        // Position relative to the chunk origin; stored at the mapped absolute position.
        void AddSpecialBlock(BlockPosition_t const& position, std::unique_ptr<SpecialBlock_t> block);

        void AddModelAbsolutePosition(TerrainModelPosition_t const& position, SharedPointer<AnimatedModel> const& model,
                                      SharedPointer<ItemModel const> const& itemModel, uint64_t flags,
                                      std::vector<uint8_t> const& additionalData,
                                      std::vector<InventoryItem_t> const& storedItems, bool force, bool guard,
                                      bool overlapGuarded, bool stackable);
        void AddModel(VECTOR3<long, long, long> const& block, SharedPointer<AnimatedModel> const& model,
                      SharedPointer<ItemModel const> const& itemModel, uint64_t flags,
                      std::vector<uint8_t> const& additionalData, std::vector<InventoryItem_t> const& storedItems,
                      unsigned char layer, bool force, bool guard, bool overlapGuarded, bool stackable);
        void AddModel(VECTOR3<long, long, long> const& block, uint64_t itemId, uint64_t flags,
                      std::vector<uint8_t> const& additionalData, std::vector<InventoryItem_t> const& storedItems,
                      unsigned char layer, bool force, bool guard, bool overlapGuarded, bool stackable);
        bool RemoveModel(TerrainModelPosition_t const& position, bool onlyReplaceable,
                         ModelCells_t::iterator const* alsoErase);
        bool RemoveModelOnlyReplaceable(TerrainModelPosition_t const& position, ModelCells_t::iterator const* alsoErase)
        {
            return RemoveModel(position, true, alsoErase);
        }
        bool RemoveModelAny(TerrainModelPosition_t const& position, ModelCells_t::iterator const* alsoErase)
        {
            return RemoveModel(position, false, alsoErase);
        }
        // Adds an effect whose position (world units) lies in this chunk's 64-unit cube.
        bool AddTerrainEffect(SharedPointer<TerrainEffect> const& effect);
        // Erases the compact entries of a cell (guarded ones only when forced) with the rest of
        // their single-column model, here and in the companion chunk.
        void RemovePlants(Cell_t const& cell, bool force);
        // The chunk's ores, asked of the terrain's ore hook once per buffer (terrain_caves.cpp);
        // the form with a height function and a factor builds a new map and leaves the chunk alone.
        std::map<Cell_t, uint8_t> const& GetOres();
        std::map<Cell_t, uint8_t> GetOres(std::function<long(VECTOR2<long, long> const&)> const& height,
                                          double factor) const;
        bool GetModelLayerStep(Cell_t const& cell, std::bitset<256>& usedLayers, uint32_t maxModels,
                               bool refuseCompact) const;

        std::unique_ptr<BlockDataType[]> m_Blocks;
        VECTOR3<long, long, long> m_Position;
        PhaseChunkContainer_t* m_PhaseContainer = nullptr;
        BigChunkContainer_t* m_BigChunk = nullptr;
        std::set<uint64_t> m_Phases;
        Terrain const* m_Terrain = nullptr;
        ModelOverrides_t const* m_ModelOverrides = nullptr;
        unsigned int m_FileVersion = 6;
        FullChunk_t* m_Companion = nullptr;
        ModelCells_t m_ModelCells;
        PlacedModels_t m_Models;
        std::set<Cell_t> m_CaveCells;
        std::set<Cell_t> m_PlantBlockedCells;
        std::map<Cell_t, uint8_t> m_Ores;
        bool m_OresGenerated = false;
        std::map<BlockPosition_t, std::vector<std::unique_ptr<SpecialBlock_t>>> m_SpecialBlocks;
        std::vector<SharedPointer<TerrainEffect>> m_TerrainEffects;
        bool m_SingleValue = false;

    private:
        bool InChunk(VECTOR3<long, long, long> const& block, FullChunk_t const& chunk) const;
        void ClearCellEntries(FullChunk_t& chunk, VECTOR3<long, long, long> const& block, unsigned char layer,
                              ModelCells_t::iterator const* alsoErase);
    };

    // ---- Columns ----------------------------------------------------------------------------
    class PhaseChunkContainer_t
    {
    public:
        PhaseChunkContainer_t();
        ~PhaseChunkContainer_t();
        PhaseChunkContainer_t(PhaseChunkContainer_t const&) = delete;
        PhaseChunkContainer_t& operator=(PhaseChunkContainer_t const&) = delete;

        // Occupied cells (cells are column-local blocks rounded down to even coordinates).
        bool AddOccupied(ColumnCell_t const& cell, SharedPointer<CharacterBase> const& character, bool force);
        bool CheckOccupied(ColumnCell_t const& cell, CharacterBase const* character);
        void RemoveOccupied(CharacterBase const* character);
        // Drops the cells of every character that is no longer online.
        void RemoveOccupied();

        uint64_t m_ID = 0;
        std::array<Chunk_t, CHUNKS_PER_COLUMN> m_Chunks;
        PlacedModels_t m_Models;
        ModelOverrides_t m_ModelOverrides;
        std::set<SharedPointer<TerrainEffect>> m_TerrainEffects;

        // ---- Path-finding grids (terrain_grids.cpp) -------------------------------------------
        // Per block column (index x * 128 + z), heights in levels: 16 per block, level 0 the lowest
        // sixteenth of block 0, 65,535 the top. The grids take no lock: callers hold the column's
        // block stripe (shared to read, exclusive to change). Look-ups return copies.
        using Interval_t = std::pair<unsigned int, unsigned int>; // free levels, both ends included
        using GridCell_t = VECTOR3<unsigned char, unsigned char, unsigned char>;
        // (model size in blocks, offset from the model's origin block, cell flags)
        using SpecialEntry_t = std::tuple<GridCell_t, GridCell_t, unsigned int>;
        struct SpecialPathFindingGrid_t
        {
            unsigned int m_MinLevel = 0;
            unsigned int m_MaxLevel = 0;
            unsigned int m_LiquidValue = 0; // (liquid type << 12) | 1, or 0
            std::vector<SpecialEntry_t> m_Entries;
            // Re-bases the entries' y offsets (modulo 256) to a new lowest level.
            void SetMin(unsigned int minLevel);
            bool SameContent(unsigned int liquidValue, std::vector<SpecialEntry_t> const& entries) const;
        };
        static constexpr unsigned int GRID_COLUMNS = 128 * 128;
        static constexpr unsigned int TOP_LEVEL = 65535;
        static constexpr unsigned int CELL_CENTRE_BLOCKED_TOGGLES = 0x2;
        static constexpr unsigned int CELL_ACTIVATABLE = 0x4;

        // Recomputes the 16 levels of one block from its value and the model cells covering it.
        void UpdatePathFindingGrid(Terrain const& terrain, ColumnCell_t const& position, BlockDataType const& block,
                                   ModelDataType const* cells, unsigned long count);
        void UpdatePathFindingGrid(Terrain const& terrain, ColumnCell_t const& position, BlockDataType const& block,
                                   std::pair<ModelDesc_t, TerrainModelPosition_t> const* models, unsigned long count);
        // One level: free unless `modelFlag` or the value blocks.
        void UpdatePathFindingGrid(VECTOR2<unsigned char, unsigned char> const& column, unsigned int level,
                                   BlockDataType const& value, bool modelFlag);
        void UpdateSpecialPathFindingGrid(VECTOR2<unsigned char, unsigned char> const& column, unsigned int level,
                                          unsigned int liquidValue, std::vector<SpecialEntry_t> const& entries);
        // Intervals / runs overlapping [minLevel, maxLevel], ascending; empty when max < min.
        std::vector<Interval_t> FindInPathfindingGrid(VECTOR2<unsigned char, unsigned char> const& column,
                                                      unsigned int minLevel, unsigned int maxLevel) const;
        std::vector<SpecialPathFindingGrid_t> FindInSpecialPathfindingGrid(
            VECTOR2<unsigned char, unsigned char> const& column, unsigned int minLevel, unsigned int maxLevel) const;
        std::optional<Interval_t> FindInPathfindingGridInternal(VECTOR2<unsigned char, unsigned char> const& column,
                                                                unsigned int level) const;
        SpecialPathFindingGrid_t const* FindInSpecialPathFindingGridInternal(
            VECTOR2<unsigned char, unsigned char> const& column, unsigned int level) const;
        // Fills both grids from a column grid of path-finding codes (Terrain::GetPathFindingCode,
        // index (x * 128 + z) * 4096 + y), replacing what they held.
        void BuildPathFindingGrids(uint16_t const* columnGrid);

        std::vector<std::vector<Interval_t>> m_PathFindingGrid = std::vector<std::vector<Interval_t>>(GRID_COLUMNS);
        std::vector<std::vector<SpecialPathFindingGrid_t>> m_SpecialPathFindingGrid =
            std::vector<std::vector<SpecialPathFindingGrid_t>>(GRID_COLUMNS);

        // ---- Model-variation queue (terrain_caves.cpp); guarded by the column's block stripe ----
        void AddToModelVariationQueue(Terrain const& terrain, BlockPosition_t const& position);
        // After a change at `position` (the caller holds its column's block stripe): queues it
        // and every footprint cell of the models covering it, in their columns.
        void AddToModelVariationQueueModifiedTerrain(Terrain& terrain, BlockPosition_t const& position);
        std::deque<BlockPosition_t> m_ModelVariationQueue;
        std::set<BlockPosition_t> m_ModelVariationQueued;

        // ---- columns: loading (the first model table is m_Models, the one that is saved) ----
        PlacedModels_t m_Models2;
        TerrainPhases_t m_Phases;
        std::set<uint64_t> m_NpcPhases;
        ChunkContainer_t* m_Column = nullptr;
        uint64_t m_CreationTime = 0;

    private:
        void RemoveOccupiedLocked(CharacterBase const* character);

        MUTEX m_OccupancyMutex;
        // guarded by m_OccupancyMutex
        std::map<ColumnCell_t, std::map<CharacterBase const*, SharedPointer<CharacterBase>>> m_OccupiedCells;
        std::map<CharacterBase const*, ColumnCell_t> m_CharacterCells;
    };

    class ChunkContainer_t
    {
    public:
        ChunkContainer_t();
        ~ChunkContainer_t();
        ChunkContainer_t(ChunkContainer_t const&) = delete;
        ChunkContainer_t& operator=(ChunkContainer_t const&) = delete;

        // The container serving a character with these active phases; null without containers.
        PhaseChunkContainer_t* GetPhaseChunk(std::set<uint64_t> const& phases);
        // Adds the container of a phase combination (identifiers count up from 0).
        PhaseChunkContainer_t& AddPhase(TerrainPhases_t const& phases);

        struct ChunkPart_t
        {
            ModelCells_t m_ModelCells;
            EditList_t m_BaseEdits;
            std::set<Cell_t> m_Cells;
        };

        VECTOR2<long, long> m_Position;
        uint64_t m_Instance = INVALID_INSTANCE_ID;
        SharedPointer<ChunkContainerBase_t> m_KindData;
        std::array<ChunkPart_t, CHUNKS_PER_COLUMN> m_ChunkParts;
        std::atomic<uint32_t> m_InitState{0};
        uint32_t m_FileVersion = 0;
        uint64_t m_WorldTickStamp = 0;
        std::map<TerrainPhases_t, uint64_t> m_PhaseCombinations;
        std::map<uint64_t, PhaseChunkContainer_t> m_PhaseContainers;
        std::set<WeakPointer<Player_t>, WeakPointerAddressLess> m_Viewers;
        std::set<WeakPointer<Player_t>, WeakPointerAddressLess> m_NearPlayers;
        std::unordered_map<NPC_t*, SharedPointer<NPC_t>> m_NPCs;
        std::unordered_map<DroppedItem_t*, SharedPointer<DroppedItem_t>> m_DroppedItems;
        std::vector<WeakPointer<Vehicle>> m_Vehicles;
        PlacedModels_t m_Models;
        std::array<uint8_t, 169> m_BigChunkReferences{};
        std::atomic<uint8_t> m_ModelVariationJobQueued{0}; // 1 while a processing job is queued or runs

        // ---- columns: registry, file, loading ----
        // "x_<X>_z_<Z>.chunk" in the folder, X and Z the column indices (position / 64).
        std::string GetFilePath(std::string const& folder) const;
        bool m_CharactersInitialized = false;
        // The ".npcs" companion held a damaged record: what came before it was loaded, and the
        // file is left as it is (saves of the column do not overwrite it).
        bool m_CompanionDamaged = false;
        bool m_WorldTickStampValid = false;
        std::vector<uint8_t> m_FileBuffer;

        // ---- streaming (T1) ----
        // The one removal event allowed to unload the column (guarded by its init stripe).
        WeakPointer<TickEventRemoveChunk> m_PendingRemoval;
    };

    // ---- Construction -----------------------------------------------------------------------
    Terrain(std::string const& name, VECTOR3<long, long, long> const& sector, uint64_t objectId, bool solidBelow);
    Terrain(Terrain const&) = delete;
    Terrain& operator=(Terrain const&) = delete;

    // Stores the counter, sets the block constants and provides the cave-noise table (from the
    // cache "data/cache/cave_noise" or computed and cached). Start-up, before any terrain exists;
    // always true.
    static bool Initialize(uint64_t nextQuestSpawnId);
    static std::atomic<uint64_t> CurrentQuestSpawnID;
    static uint32_t gAir;
    static uint32_t gSolid;
    static uint32_t gLiquid;

    // ---- Grids, spawning, big chunks, caves ----------------------------------------------------
    // Column grid of a phase part during completion: one 16-bit path-finding code per block,
    // index (x * 128 + z) * 4096 + y (128 MiB). Code bits: 0 model mark (value bit 27), 1 a
    // blocking model covers the cell, 2-4 the category (kind = code & 0x1C = 4 x category), 5-8
    // the fill height, 9-13 the liquid type, 15 blocked air or liquid.
    static constexpr std::size_t COLUMN_GRID_SIZE = std::size_t(128) * 128 * 4096;
    static constexpr uint16_t PATHCODE_MODEL = 0x2;
    static constexpr uint16_t PATHCODE_BLOCKING = 0x8016;
    static std::size_t ColumnGridIndex(unsigned x, unsigned z, unsigned y) { return (std::size_t(x) * 128 + z) * 4096 + y; }
    static uint16_t GetPathFindingCode(BlockDataType value);

    // One NPC that spawning asks for (what NPC creation needs beyond the column).
    struct NPCSpawnRequest_t
    {
        NPCSpawnDesc::Spawn_t const* m_Spawn = nullptr;
        VECTOR3<double, double, double> m_Position{0, 0, 0};
        double m_Facing = 0;
        uint8_t m_Level = 1;
        uint8_t m_LevelRange = 0;
        uint8_t m_MovementFlags = 0; // the area's flags with the rotation in bits 3 and 4
        uint64_t m_Flags = 0;
        TerrainQuestSpawnInfo::NpcQuestInfoMap_t m_QuestInfo;
        std::set<uint64_t> m_Phases;
        uint64_t m_Instance = INVALID_INSTANCE_ID;
    };
    // Deterministic plan of the NPCs spawned from descriptions in one phase part (the picks come
    // from MT19937-64 seeded with 1; `fast` serves the heights of movement kind 4).
    std::vector<NPCSpawnRequest_t> PlanNPCSpawns(ChunkContainer_t const& column, std::set<uint64_t> const& npcPhases,
                                                 uint16_t const* columnGrid, std::vector<NPCSpawnDesc> const& descs,
                                                 XOrShift_RNG_64& fast) const;
    // NPC creation at a position (terrain_npcs.cpp): the column of the position is fetched
    // (loaded or generated if needed) and held for its characters; the created NPC joins the
    // column's NPC map. With useTerrainLevel the terrain picks the level range of the place. A
    // temporary NPC with a master becomes its follower under the given names. Empty when there
    // is no column or the NPC cannot be made.
    static SharedPointer<NPC_t> CreateNPC(SharedPointer<Terrain> const& terrain, std::string const& name,
                                          unsigned long species,
                                          std::pair<unsigned long, unsigned long> const& variation,
                                          unsigned long faction, double relativeHealth, double healthFactor,
                                          unsigned int displayValue, VECTOR3<double, double, double> const& position,
                                          double yaw, unsigned char minLevel, unsigned char maxLevel,
                                          bool useTerrainLevel, signed char levelOffset, unsigned long flags,
                                          TerrainQuestSpawnInfo::NpcQuestInfoMap_t const& questInfo,
                                          std::set<unsigned long> const& phases, unsigned long aiId,
                                          unsigned long instanceId, unsigned long encounterIndex);
    static SharedPointer<NPC_t> CreateTemporaryNPC(
        SharedPointer<Terrain> const& terrain, std::string const& name, unsigned long species,
        std::pair<unsigned long, unsigned long> const& variation, unsigned long faction, double relativeHealth,
        double healthFactor, unsigned int displayValue, VECTOR3<double, double, double> const& position, double yaw,
        SharedPointer<Character_t> const& master, bool despawnOnMasterDeath,
        std::vector<std::string> const& followerNames, unsigned long flags,
        TerrainQuestSpawnInfo::NpcQuestInfoMap_t const& questInfo, unsigned long aiId, unsigned long instanceId,
        unsigned long encounterIndex, bool despawnOnMasterOutOfCombat, unsigned long despawnMs, uint32_t dependency,
        std::map<uint64_t, std::vector<std::pair<uint16_t, VECTOR2<uint16_t, uint16_t>>>>&& characterMap,
        std::set<std::pair<unsigned long, unsigned short>>&& pairSet);
    // Plans and creates the NPCs (NPC_t::CreateNPC); created ones join the column's NPC map.
    void SpawnNPCs(ChunkContainer_t& column, PhaseChunkContainer_t& part, std::set<uint64_t> const& npcPhases,
                   uint16_t const* columnGrid, std::vector<NPCSpawnDesc> const& descs, XOrShift_RNG_64& fast);
    // The model NPC pass over the part's models (temporary NPCs, never saved).
    void SpawnModelNPCs(ChunkContainer_t& column, PhaseChunkContainer_t& part, XOrShift_RNG_64& fast);
    // Index in [0, count) from MT19937-64 draws: high word of draw x count, redrawn while the low
    // word is below 2^64 mod count. count > 0.
    static uint64_t PickIndex(std::mt19937_64& rng, uint64_t count);

    // Drives the big chunk of a column through preparation, steps and the final pass; callers for
    // the same big chunk and request byte wait for the first. Null for request 0.
    BigChunkContainer_t* GenerateBigChunkContainer(VECTOR2<long, long> const& chunkPosition, QueueThreadMemory_t& memory,
                                                   unsigned char request, ChunkContainer_t& column);
    float GetBigChunkLoadingProgress(VECTOR2<long, long> const& bigChunk);

    // Cave-noise table: 128^3 bytes, cell (x, y, z) at x * 16384 + y * 128 + z; read-only after
    // Initialize.
    static constexpr uint64_t CaveNoiseSize = 128;
    static uint8_t CaveNoiseData[128 * 128 * 128];
    // Fills the x slices [first, end) of the table (or of `table`); disjoint ranges may run on
    // several threads.
    static void GenerateCaveNoise(unsigned first, unsigned end, PerlinNoise6D const& noise);
    static void GenerateCaveNoise(unsigned first, unsigned end, PerlinNoise6D const& noise, uint8_t* table);
    // One cell of the table.
    static uint8_t CaveNoiseValue(unsigned x, unsigned y, unsigned z, PerlinNoise6D const& noise);
    // The [first, end) x slices of each thread: 128 / n each, the last one up to 128 (n in 1..128).
    static std::vector<std::pair<unsigned, unsigned>> CaveNoiseSlices(unsigned threads);
    // Fills `table` (128^3) on `threads` threads (slices split as start-up does).
    static void ComputeCaveNoise(uint8_t* table, unsigned threads);
    // Reads a cache file into `table` (128^3): "" when it is whole, of version 0 and its sampled
    // cells equal the noise, else the reason it cannot be used ("missing" when absent).
    static std::string ReadCaveNoiseCache(std::string const& path, uint8_t* table);
    // Loads the cache at `path` into the table or computes the table and rewrites the cache;
    // false when it had to compute.
    static bool LoadOrComputeCaveNoise(std::string const& path, unsigned threads);
    // Carves one cave element into a generation buffer (terrain_caves.cpp).
    void SetCave(FullChunk_t& chunk, VECTOR3<long, long, long> const& chunkPosition,
                 VECTOR3<double, double, double> const& centre, VECTOR3<float, float, float> const& radii,
                 BlockDataType fill, std::function<BlockDataType(unsigned char, unsigned char)> const& levelValue,
                 int16_t level) const;
    // Queues the column's model-variation processing once (priority 1); the job works off the
    // column's queues under its block stripe.
    void QueueProcessingOfModelVariationUpdate(ChunkContainer_t& column);
    // Queues every cell of a footprint and its one-cell margin for model variation, each in the
    // column holding it among `columns`, then each column's processing once. The caller holds
    // the block stripes of those columns.
    void QueueModelVariationAroundFootprint(std::set<VECTOR2<long, long>> const& columns, uint64_t instance,
                                            BlockPosition_t const& origin, VECTOR3<long, long, long> const& size);
    void ProcessModelVariationUpdate(std::pair<VECTOR2<long, long>, uint64_t> const& key);
    // Default liquid filter of path searches: 3 without damage, 0 for damaging liquids.
    static unsigned char GetShortestPathLiquidFlagsDefaultFunction(SharedPointer<ItemBlockLiquid const> const& liquid);

    // Marks the terrain in use until the guard placed in `use` runs.
    void UseTerrain(std::optional<guaranteed_execution>& use);

    // ---- Virtual interface, in table order --------------------------------------------------
    virtual bool CanGenerateTerrainAhead() const { return false; }
    virtual bool GenerateTerrainAhead(VECTOR2<long, long> const&) { return false; }
    virtual ~Terrain();
    virtual void Initialize() {}
    virtual uint8_t GetType() const = 0;
    virtual std::vector<MovementStep_t> GetTakeOffSequence(VECTOR3<double, double, double> const& from,
                                                           VECTOR3<double, double, double> const& to) const = 0;
    virtual std::vector<MovementStep_t> GetLandingSequence(VECTOR3<double, double, double> const& from,
                                                           VECTOR3<double, double, double> const& to) const = 0;
    virtual bool AllowLeavingVehicleThatHasTakenOff() const = 0;
    virtual bool HasVehicleTakeOffCost() const = 0;
    virtual bool CheckForTransition(VECTOR3<double, double, double> const& position, bool flag) const = 0;
    virtual double CheckForIntersection(UniversePositionHighPrecision_t const& from,
                                        UniversePositionHighPrecision_t const& to) const = 0;
    virtual VECTOR2<long, long> BlockPositionToTerrainBlockPosition(VECTOR2<long, long> const& p) const { return p; }
    virtual VECTOR3<long, long, long> BlockPositionToTerrainBlockPosition(VECTOR3<long, long, long> const& p) const
    {
        return p;
    }
    virtual VECTOR3<double, double, double> PositionToTerrainPosition(VECTOR3<double, double, double> const& p) const
    {
        return p;
    }
    virtual VECTOR3<double, double, double> GetVectorBetweenPositions(VECTOR3<double, double, double> const& from,
                                                                      VECTOR3<double, double, double> const& to) const
    {
        return to - from;
    }
    virtual VECTOR2<long, long> GetVectorBetweenBlockPositions(VECTOR2<long, long> const& from,
                                                               VECTOR2<long, long> const& to) const
    {
        return to - from;
    }
    virtual std::pair<uint16_t, uint16_t> GetLevelRange() const { return {1, 50}; }
    virtual void GenerateBigChunkContainer(BigChunkContainer_t* bigChunk, QueueThreadMemory_t& memory,
                                           unsigned char flags) = 0;
    virtual float GetGravity() const = 0;

    // ---- Spawn points (terrain_spawnpoint.cpp) ------------------------------------------------
    // A place where a body of `sizeInBlocks` (footprint and height in blocks) can stand, as near
    // as possible to the wanted feet position: the terrain's vehicle spawn points first (vehicle
    // flag), then the wanted position itself when `minDistance` is 0 and its box stands on ground
    // and is free, then growing squares of columns (radius `minDistance` or 0.5, +30 up to 115)
    // searched on the columns' path-finding grids, generating missing columns; failing all, the
    // wanted position (wrapped into the terrain) with `rotation`. A candidate keeps at least
    // `minDistance` horizontally from `avoidPoint` and stays outside every exclusion (centre,
    // radius); `hoverBlocks` blocks of free space stay under the feet.
    using SpawnCandidates_t = std::vector<std::pair<VECTOR3<double, double, double>, double>>;
    static constexpr unsigned short GetSpawnPoint_FlagAllowUnderground = 0x1;
    static constexpr unsigned short GetSpawnPoint_FlagVehicleSpawn = 0x2;
    static constexpr unsigned short GetSpawnPoint_FlagCheckCurrentPosition = 0x4;
    static constexpr unsigned short GetSpawnPoint_FlagDoNotCheckPosition = 0x8;
    static constexpr unsigned short GetSpawnPoint_FlagTreatLiquidAsGround = 0x10;
    static constexpr unsigned short GetSpawnPoint_FlagAvoidDamagingBlocks = 0x20;
    static constexpr unsigned short GetSpawnPoint_FlagKeepHeightOverLiquid = 0x40;
    static constexpr unsigned short GetSpawnPoint_FlagKeepHeight = 0x80;
    static constexpr unsigned short GetSpawnPoint_FlagCheckNoSpawnAreas = 0x100;
    static constexpr double GetSpawnPoint_MaxRadius = 115.0;
    static constexpr double GetSpawnPoint_RadiusStep = 30.0;
    static constexpr VECTOR3<double, double, double> GetSpawnPoint_DefaultLiquidCollisionBoxRadius{0.2, 0.4, 0.2};
    virtual std::pair<VECTOR3<double, double, double>, double>
    GetSpawnPoint(VECTOR3<double, double, double> const& position, double rotation, double minDistance,
                  VECTOR2<double, double> const& avoidPoint, unsigned short flags, SharedPointer<Player_t> const& player,
                  TIME now, std::set<unsigned long> const& phases, unsigned long instanceId,
                  SpawnCandidates_t const& exclusions, unsigned int hoverBlocks,
                  VECTOR3<long, long, long> const& sizeInBlocks, VECTOR3<double, double, double> const& halfWidths,
                  VECTOR3<double, double, double> const& liquidHalfWidths,
                  VECTOR3<double, double, double> const& liquidOffset);
    // The form for a standing character at (x, 0, z): size (1, 4, 1), no hover, the height flags
    // 0x40 and 0x80 cleared.
    virtual std::pair<VECTOR3<double, double, double>, double>
    GetSpawnPoint(VECTOR2<double, double> const& position, double minDistance, VECTOR2<double, double> const& avoidPoint,
                  unsigned short flags, SharedPointer<Player_t> const& player, TIME now,
                  std::set<unsigned long> const& phases, unsigned long instanceId, SpawnCandidates_t const& exclusions);
    // The radii of the search passes for a minimum distance (a pass that found a column missing
    // is repeated once the columns are generated).
    static std::vector<double> GetSpawnPointRadii(double minDistance);
    // The free intervals common to two block columns: the longer list (the running one on equal
    // length) is the base; each base interval becomes its overlap with the first overlapping
    // interval of the other list, or goes.
    static std::vector<PhaseChunkContainer_t::Interval_t>
    IntersectSpawnIntervals(std::vector<PhaseChunkContainer_t::Interval_t> const& running,
                            std::vector<PhaseChunkContainer_t::Interval_t> const& next);

    // ---- Temporary NPCs ---------------------------------------------------------------------
    // A temporary NPC that an ability, a script or an encounter places on a terrain and
    // announces: look (name, species, variation pair), scale and health factor, the spawn
    // point and facing, its master, categories and flag word, lifetime in ms, instance, AI,
    // dependency (0 none, 1 combat, 2 threat), start time, plug-in function and the ability and
    // caster behind it. An ability passes 0 for both reserved values. Until NPC spawning lands
    // this places nothing and returns empty.
    static SharedPointer<NPC_t>
    CreateTemporaryNPC(SharedPointer<Terrain> const& terrain, std::string const& name, unsigned long species,
                       std::pair<unsigned long, unsigned long> const& variation, unsigned long reserved0, double scale,
                       double healthFactor, unsigned long reserved1, VECTOR3<double, double, double> const& position,
                       double facing, SharedPointer<CharacterBase> const& master, bool follow,
                       std::vector<std::string> const& categories, unsigned long flags, unsigned long durationMs,
                       unsigned long instance, unsigned long encounter, bool persistent, unsigned long ai,
                       uint32_t dependency, TIME time, std::string const& lua, SharedPointer<Ability const> const& ability,
                       SharedPointer<CharacterBase> const& caster);

    virtual VECTOR2<long, long> ChunkPositionToTerrainChunkPosition(VECTOR2<long, long> const& p) const { return p; }
    virtual VECTOR2<long, long> BigChunkPositionToTerrainBigChunkPosition(VECTOR2<long, long> const& p) const
    {
        return p;
    }
    virtual VECTOR2<long, long> ChunkPositionToTerrainBigChunkPosition(VECTOR2<long, long> const& p) const;
    virtual bool IsBlockPositionValid(VECTOR2<long, long> const&) const { return true; }
    virtual bool IsBlockPositionValid(VECTOR3<long, long, long> const& p) const;
    virtual bool AllowShuttle() const { return true; }
    // Where the owning object's centre lies in terrain coordinates (space-object terrains).
    virtual VECTOR3<double, double, double> GetCenterOffset() const { return {0.0, 0.0, 0.0}; }
    virtual void GenerateOres(BigChunkContainer_t*, FullChunk_t&, VECTOR3<long, long, long> const&,
                              std::map<Cell_t, uint8_t>&, std::function<long(VECTOR2<long, long> const&)> const&,
                              double)
    {
    }
    virtual std::vector<std::pair<VECTOR3<double, double, double>, double>> GetVehicleSpawnPoints() const { return {}; }
    virtual void SendChunkInfo(PhaseChunkContainer_t&, SharedPointer<Player_t> const&) {}
    virtual void GenerateChunkContainer(ChunkContainer_t& column, std::array<BigChunkContainer_t*, 9> const& bigChunks,
                                        QueueThreadMemory_t& memory, TerrainThreadMemory_t& scratch,
                                        VECTOR2<long, long> const& position, unsigned char mode) = 0;
    virtual unsigned char GetGenerateBigChunkContainerNumSteps() const = 0;
    virtual unsigned char GetGenerateBigChunkContainerSize(BigChunkContainer_t const* const* bigChunks) const = 0;
    virtual void GenerateBigChunkContainer(BigChunkContainer_t* const* near, BigChunkContainer_t* const* far,
                                           QueueThreadMemory_t& memory, unsigned char flags, unsigned char step) = 0;
    virtual bool GenerateFullChunk(QueueThreadMemory_t& memory, TerrainThreadMemory_t& scratch, FullChunk_t& chunk,
                                   VECTOR3<long, long, long> const& position, ChunkContainer_t& column,
                                   uint64_t phaseContainer, bool belowIsOpen) = 0;
    // Fills the NPC-column set from the ".chunk.npcs" files, the globals from ".globals" (a
    // leftover backup restored first) and the NPC tick counter. Called by the constructor.
    virtual void GenerateTerrainGlobals();
    virtual void OnBlockUpdate(PhaseChunkContainer_t& container, Chunk_t& chunk, Cell_t const& cell,
                               BlockDataType const& oldValue, BlockDataType const& newValue) = 0;
    virtual void OnRemoveBigChunk(VECTOR2<long, long> const& position) = 0;
    virtual std::vector<NPCSpawnDesc> GetNpcSpawnDescs(ChunkContainer_t const& column) const = 0;
    virtual std::vector<GeneratedModel_t> GetGeneratedModels(ChunkContainer_t const& column) const = 0;
    virtual std::vector<TerrainPhases_t> GetAllPhasesCombinations(ChunkContainer_t const& column) const = 0;
    virtual void GetNpcLevel(ChunkContainer_t const& column, VECTOR3<long, long, long> const& position,
                             unsigned char& level, unsigned char& levelRange) const = 0;
    virtual void OnPlayerNearChunk(SharedPointer<Player_t> const&, VECTOR2<long, long> const&) {}
    virtual void OnAddPlayer(SharedPointer<Player_t> const&) {}
    virtual void OnRemovePlayer(uint64_t) {}
    virtual void OnSave() {}

    // ---- Block lookups that read no terrain state ---------------------------------------------
    static unsigned char GetHorizontalChunkPosition(Cell_t const& cell)
    {
        return static_cast<unsigned char>((cell.x / 32) * 64 + (cell.y / 8) * 4 + cell.z / 32);
    }
    static Cell_t GetHorizontalChunkPosition(unsigned char slot)
    {
        return Cell_t(static_cast<unsigned char>((slot / 64) * 32), static_cast<unsigned char>(((slot / 4) % 16) * 8),
                      static_cast<unsigned char>((slot % 4) * 32));
    }
    static unsigned GetSlotIndex(Cell_t const& cell)
    {
        return (unsigned(cell.x % 32) << 8) | (unsigned(cell.y % 8) << 5) | unsigned(cell.z % 32);
    }
    static BlockDataType& GetBlock(ChunkHorizontal& array, Cell_t const& cell)
    {
        return array.m_Blocks[GetSlotIndex(cell)];
    }
    static BlockDataType const& GetBlock(ChunkHorizontal const& array, Cell_t const& cell)
    {
        return array.m_Blocks[GetSlotIndex(cell)];
    }
    static std::pair<BlockDataType*, bool> GetBlock(Chunk_t& chunk, Cell_t const& cell);
    static std::pair<BlockDataType const*, bool> GetBlock(Chunk_t const& chunk, Cell_t const& cell);
    static std::pair<BlockDataType const*, bool> GetBlock(PhaseChunkContainer_t const& column, ColumnCell_t const& cell);
    static BlockDataType const* GetBlockFromCompressed(RunList_t const& runs, unsigned long index);
    static void InitializeChunkHorizontal(Chunk_t& chunk, ThreadMemory_t& memory, FullChunk_t const& full,
                                          bool singleValue);
    static void InitializeChunkHorizontal(Chunk_t& chunk, unsigned char slot, ChunkHorizontal& array);
    static void UpdateHorizontalChunkArrayIndices(Chunk_t& chunk);

    // ---- Edit lists -------------------------------------------------------------------------
    static void OptimizeEditedBlocks(EditList_t& list);
    static void OptimizeEditedBlocks(ChunkContainer_t& column);

    // ---- Block-value rule -------------------------------------------------------------------
    static constexpr uint32_t RESTORE_VALUE = 0xFFFFFFFFu;
    static constexpr uint32_t REMOVE_TEMPORARY_VALUE = 0xFFFFFFFEu;
    struct BlockRuleInput_t
    {
        uint32_t m_NewValue = 0;
        Cell_t m_Cell;
        bool m_Temporary = false;
        uint64_t m_ChangeID = INVALID_TEMPORARY_CHANGE_ID;
        SharedPointer<Item const> m_Item;
        bool m_Add = false;
    };
    // Computes the cell's new value in one phase chunk; false refuses the whole edit.
    static bool ApplyBlockRule(Chunk_t& chunk, BlockRuleInput_t const& input, BlockDataType& value);
    // What an edit writes back: the rule's result with the old value's bits 27 and 28 kept.
    static BlockDataType KeepMarks(BlockDataType oldValue, BlockDataType newValue)
    {
        return BlockDataType((newValue.m_Value & ~(MODEL_BIT | PROTECTED_BIT)) |
                             (oldValue.m_Value & (MODEL_BIT | PROTECTED_BIT)));
    }

    // ---- Growth -----------------------------------------------------------------------------
    uint8_t ComputeGrowth(BlockPosition_t const& position, uint8_t stage, uint8_t stages, double p, uint64_t a,
                          uint64_t b, uint64_t since) const;

    // ---- Positions --------------------------------------------------------------------------
    VECTOR2<long, long> GetChunkPositionByPlayerPosition(VECTOR2<double, double> const& position) const;
    // ---- Nearby queries and packet fan-out ----------------------------------------------------
    // The characters within `radius` of `position` (y counts in the distance, not in the column
    // range) in the columns of `instanceID` that pass `filter` (empty: all). The filter runs with
    // the candidate's mutex held in the LOCK and the column's character stripe held shared; it
    // must not take a column stripe of this terrain exclusively nor wait for the column map.
    // Players come from the columns' block subscribers (each once), NPCs from the columns. The
    // results are appended to `out`; their mutexes to `mutexes`, in ascending address order and
    // each once, ready to be locked together. Unloaded columns contribute nothing.
    using NearbyPlayerFilter_t = std::function<bool(SharedPointer<Player_t> const&, LOCK&)>;
    using NearbyNPCFilter_t = std::function<bool(SharedPointer<NPC_t> const&, LOCK&)>;
    using NearbyCharacterFilter_t = std::function<bool(SharedPointer<CharacterBase> const&, LOCK&)>;
    void GetNearbyPlayers(VECTOR3<double, double, double> const& position, double radius,
                          NearbyPlayerFilter_t const& filter, std::vector<SharedPointer<Player_t>>* out,
                          std::vector<MutexBase*>* mutexes, uint64_t instanceID);
    void GetNearbyNPCs(VECTOR3<double, double, double> const& position, double radius, NearbyNPCFilter_t const& filter,
                       std::vector<SharedPointer<NPC_t>>* out, std::vector<MutexBase*>* mutexes, uint64_t instanceID);
    void GetNearbyCharacters(VECTOR3<double, double, double> const& position, double radius,
                             NearbyCharacterFilter_t const& filter, std::vector<SharedPointer<CharacterBase>>* out,
                             std::vector<MutexBase*>* mutexes, uint64_t instanceID);
    // Sends the packets, in list order, to every player subscribed as nearby to the column that
    // holds the block (or world) position in `instance`, except the players named; y plays no
    // part. Nothing is sent when that column is not loaded.
    void SendPacketsToNearbyPlayers(VECTOR2<long, long> const& block, uint64_t instance,
                                    SharedPointer<NetworkPacket> const* packets, unsigned long count,
                                    ENetworkPriority priority, std::unordered_set<Player_t*> const& except);
    void SendPacketsToNearbyPlayers(VECTOR2<long, long> const& block, uint64_t instance,
                                    SharedPointer<NetworkPacket> const* packets, unsigned long count,
                                    ENetworkPriority priority, Player_t* except);
    void SendPacketsToNearbyPlayers(VECTOR3<double, double, double> const& position, uint64_t instance,
                                    SharedPointer<NetworkPacket> const* packets, unsigned long count,
                                    ENetworkPriority priority, std::unordered_set<Player_t*> const& except);
    void SendPacketsToNearbyPlayers(VECTOR3<double, double, double> const& position, uint64_t instance,
                                    SharedPointer<NetworkPacket> const* packets, unsigned long count,
                                    ENetworkPriority priority, Player_t* except);
    VECTOR2<long, long> GetChunkPositionByBlockPosition(VECTOR2<long, long> const& block) const;
    std::optional<VECTOR3<long, long, long>> GetChunkPositionByBlockPosition(VECTOR3<long, long, long> const& block) const;
    VECTOR3<long, long, long> GetVectorBetweenBlockPositions(VECTOR3<long, long, long> const& from,
                                                             VECTOR3<long, long, long> const& to) const;
    std::vector<TerrainPhases_t> GetAllPhasesCombinationsValidated(ChunkContainer_t const& column) const;

    // ---- Lock stripes -----------------------------------------------------------------------
    static constexpr unsigned StripeOf(long value, unsigned shift) { return unsigned((value >> shift) & 31); }
    MUTEX& GetBigChunkMutex(VECTOR2<long, long> const& bigChunk);
    MUTEX& GetChunkInitMutex(VECTOR2<long, long> const& chunk);
    SharedMutex& GetChunkBlockMutex(VECTOR2<long, long> const& chunk);
    SharedMutex& GetChunkCharacterMutex(VECTOR2<long, long> const& chunk);
    MUTEX& GetChunkInitMutexByBlockPosition(VECTOR2<long, long> const& block);
    SharedMutex& GetChunkBlockMutexByBlockPosition(VECTOR2<long, long> const& block);
    SharedMutex& GetChunkCharacterMutexByBlockPosition(VECTOR2<long, long> const& block);
    uint64_t GetChunkMutexIdentifier(VECTOR2<long, long> const& chunk) const;

    // ---- Columns: registry, column file, loading ------------------------------------------------
    // The registry maps (column position, instance) to a column; nodes never move, so a column
    // reference stays valid while any of its three stripes (init, block, character) is held.
    // Lock order: init stripe, block stripe, character stripe, registry lock (innermost); the
    // big-chunk stripes and registry lock after the column stripes.
    enum class EChunkContainerLock : uint32_t
    {
        None = 0,
        BlocksShared = 1,
        BlocksExclusive = 2,
        CharactersShared = 3,
        CharactersExclusive = 4,
        BothShared = 5,
        BothExclusive = 6,
        BlocksExclusiveCharactersShared = 7,
    };
    // A lock that already holds the stripes of the kind (unbounded waits); null for None and
    // for any value above 7.
    std::unique_ptr<Lockable> GetChunkContainerLock(VECTOR2<long, long> const& column, EChunkContainerLock kind);
    // The column, or null. With create the column is made and initialised under its init
    // stripe (never null then); complete asks for state 2. A returned column's lock goes to
    // lockOutput (replacing its content); a lookup that finds nothing leaves lockOutput alone.
    ChunkContainer_t* GetChunkContainer(VECTOR2<long, long> const& column, bool create, bool complete,
                                        std::unique_ptr<Lockable>* lockOutput, EChunkContainerLock kind,
                                        uint64_t instance);
    ChunkContainer_t* GetChunkContainerByBlockPosition(VECTOR2<long, long> const& block, bool create, bool complete,
                                                       std::unique_ptr<Lockable>* lockOutput,
                                                       EChunkContainerLock kind, uint64_t instance);
    void GenerateChunksAtBlockPosition(VECTOR2<long, long> const& block);
    // Number of columns in the registry (all instances).
    std::size_t GetNumChunkContainers();

    // Loads or generates a column (caller holds its init stripe): the first stage to state 1,
    // with complete also the second to state 2.
    void InitializeChunk(ChunkContainer_t& column, QueueThreadMemory_t& memory, VECTOR2<long, long> const& position,
                         bool complete, uint64_t instance, bool keepScratch);
    // Writes the column file and, once the column's characters are initialised, its ".npcs"
    // companion; the previous files stay as ".backup" until the new ones are on disk. The
    // caller holds the column's init and block stripes exclusively and its character stripe.
    void SaveChunk(ChunkContainer_t& column);
    // Parses a column file body (versions 0 to 6) into the column and its phase parts.
    static void InitializeEditedBlocks(ChunkContainer_t& column, std::vector<uint8_t> const& bytes);
    // ---- Terrain effects, crafting stations, phase changes, vehicles and column jobs
    // (terrain_effects.cpp, terrain_phase.cpp, terrain_columnjobs.cpp) ----
    // Puts an effect into play: loads or generates its column, attaches the effect there (once),
    // registers it by id and by column (not a column-only effect) and shows it to the column's
    // nearby players, who start their clock of a timed effect. An expired effect is not attached.
    void AddTerrainEffect(SharedPointer<TerrainEffect> const& effect, uint64_t instance);
    // Queues a job (priority 2) that adds the effects again in id order.
    void QueueAddTerrainEffects(std::map<uint64_t, SharedPointer<TerrainEffect>> effects, uint64_t instance);
    // Sends the column's effects (not column-only ones) to a player subscribing to it and starts
    // its clock of the timed ones; the caller holds the column's character stripe.
    static void SendColumnEffects(PhaseChunkContainer_t const& part, SharedPointer<Player_t> const& player, TIME now);
    // Appends the effects of the 3 x 3 columns around `column` that hold the box and share a
    // phase; columns not loaded and complete are skipped (each is locked shared in turn).
    void GatherTerrainEffects(VECTOR2<long, long> const& column, uint64_t instance,
                              VECTOR3<double, double, double> const& position,
                              VECTOR3<double, double, double> const& halfWidths, std::set<uint64_t> const& phases,
                              std::vector<SharedPointer<TerrainEffect>>& out);
    // Whether every station type the recipe needs stands within 4 blocks (Chebyshev) of the
    // position in loaded columns of the phases and instance; never loads a column.
    bool IsNearCraftingStations(SharedPointer<Recipe const> const& recipe, VECTOR3<double, double, double> const& position,
                                std::set<uint64_t> const& phases, uint64_t instance);
    // A player's phases changed from `oldPhase` to `newPhase` (its set already holds the new
    // one): the NPCs around it that vanish are unloaded (after `delayMs` when not 0), those that
    // appear are sent. Runs as a player job.
    static void ChangePlayerPhase(SharedPointer<Player_t> const& player, uint64_t oldPhase, uint64_t newPhase,
                                  uint32_t delayMs);
    using PhaseCandidates_t = std::unordered_map<NPC_t const*, SharedPointer<NPC_t>>;
    // The delayed unloading of a phase change: drops the candidates that despawned or that the
    // player sees again, then sends one event 1 packet with the rest (also when none is left).
    static std::function<bool(TickEvent const&, TIME)> MakePhaseChangeTick(PhaseCandidates_t candidates,
                                                                         SharedPointer<Player_t> const& player);
    // Unpacks a vehicle item at a position: registers it in the column there (loaded or
    // generated first) and shows it to the column's watchers; empty when that fails.
    static SharedPointer<Vehicle> CreateVehicle(SharedPointer<Terrain> const& terrain,
                                                SharedPointer<VehicleType const> const& type,
                                                std::pair<uint64_t, uint64_t> const& owner, double value,
                                                VECTOR3<double, double, double> const& position,
                                                VECTOR3<double, double, double> const& rotation, uint64_t instance,
                                                TIME time, InventoryItem_t const& item,
                                                std::map<uint64_t, uint64_t> extra, std::set<uint64_t> extraSet);
    // The NPC tick's column jobs (priority 1): forget a vanished vehicle; take a player who went
    // more than one column away (or off the terrain or instance) out of the column's nearby
    // players, telling it which NPCs and effects to forget, unless it is in a loading screen.
    void QueueForgetVehicle(VECTOR2<long, long> const& column, uint64_t instance, WeakPointer<Vehicle> const& vehicle);
    void QueueUnsubscribePlayer(VECTOR2<long, long> const& column, uint64_t instance, WeakPointer<Player_t> const& player);
    void ForgetVehicle(VECTOR2<long, long> const& column, uint64_t instance, WeakPointer<Vehicle> const& vehicle);
    void UnsubscribePlayer(VECTOR2<long, long> const& column, uint64_t instance, WeakPointer<Player_t> const& player);
    // Whether the player is off this terrain or instance or more than one column away from the
    // column (read under its edit mutex, shared).
    bool IsNearPlayerAway(VECTOR2<long, long> const& column, uint64_t instance, Player_t const& player) const;
    // Reads a ".npcs" companion into the column; false when it does not open.
    bool ReadCompanionFile(ChunkContainer_t& column, std::string const& path);
    // The same from the companion's bytes: each section stops at the end of the bytes.
    void ReadCompanion(ChunkContainer_t& column, ReadOnlyFileBase_t& content);
    // The save folder of an instance: world folder + name, or world folder + "instance/<id>/" + name.
    std::string GetSaveFilePath(uint64_t instance) const;

    // The two stages of InitializeChunk and their steps (terrain_loading.cpp).
    void InitializeChunkFirstStage(ChunkContainer_t& column, QueueThreadMemory_t& memory,
                                   TerrainThreadMemory_t& scratch, VECTOR2<long, long> const& position, bool complete,
                                   uint64_t instance, VECTOR2<long, long> const& big);
    void InitializeChunkSecondStage(ChunkContainer_t& column, QueueThreadMemory_t& memory,
                                    TerrainThreadMemory_t& scratch, VECTOR2<long, long> const& position,
                                    uint32_t stateOnEntry, VECTOR2<long, long> const& big);
    void PlaceGeneratedModel(ChunkContainer_t& column, PhaseChunkContainer_t& part, GeneratedModel_t const& kind,
                             GeneratedModel_t::Placement_t const& placement);
    void FinishChunk(ChunkContainer_t& column, PhaseChunkContainer_t& part, unsigned index, TerrainChunkSlot_t& slot,
                     TerrainThreadMemory_t& scratch, uint16_t* grid);

    // Test seam for crash tests: every write, sync, rename and removal of the column and
    // companion files asks the hook first (null outside tests); false fails that operation.
    enum class EColumnFileIo
    {
        Write,
        Sync,
        Rename,
        Remove,
        DirectorySync,
    };
    using ColumnFileIoHook_t = bool (*)(EColumnFileIo);
    static ColumnFileIoHook_t ColumnFileIoHook;

    // ---- Accessors --------------------------------------------------------------------------
    std::string const& GetName() const { return m_Name; }
    VECTOR3<long, long, long> const& GetSector() const { return m_Sector; }
    uint64_t GetObjectID() const { return m_ObjectID; }
    bool IsSolidBelow() const { return m_SolidBelow; }
    uint64_t GetWorldTick() const { return m_WorldTick; }
    void SetWorldTick(uint64_t tick) { m_WorldTick = tick; }
    int64_t GetUseCount() const { return m_UseCount.load(); }
    void SetSelf(SharedPointer<Terrain> const& self) { m_Self = self; }

    // ---- Space objects: dropping a terrain (its object's terrain mutex held) ------------------
    // True when no player is on the terrain, so that it may be dropped.
    bool IsSafeForShutdown();
    // Marks the terrain as dropped by its object; returns the previous mark.
    bool MarkRemoved() { return m_Removed.exchange(true); }
    bool IsRemoved() const { return m_Removed.load(); }

    // ---- Saving the whole terrain (universe saves and sector unloading) --------------------
    // Writes every loaded column (SaveChunk, each under its init and block stripes exclusively
    // and its character stripe shared) and schedules the removal of idle ones, rewrites
    // ".globals", calls OnSave and drops players whose objects are gone. True while the terrain
    // is in use: players or cached players, loaded columns, or a use counted by UseTerrain.
    bool Save();

    // ---- Streaming and edit requests (T1: terrain_streaming.cpp, terrain_editing.cpp) -------
    // Viewers of a column asked for its blocks (packet 8) and get its edits; nearby players have
    // it in their 3 x 3 neighbourhood and get its NPCs, vehicles and items. An idle column is
    // unloaded by the newest TickEventRemoveChunk only, ChunkRemovalDelayMs after it was scheduled.
    // Locks: as the column registry (init, block, character stripe, registry lock innermost); the
    // player's edit stripe is taken after the column stripes and never held while sending.
    void SendChunkInfo(VECTOR2<long, long> const& columnPosition, SharedPointer<Player_t> const& player);
    // True when the column was loaded and complete and has been sent (nothing sent otherwise).
    bool GenerateChunkAndSendNPCs(VECTOR2<long, long> const& columnPosition, SharedPointer<Player_t> const& player,
                                  bool create, uint64_t instance, std::set<uint64_t> const& phases);
    static void MovePlayer(SharedPointer<Terrain> const& terrain, VECTOR2<long, long> const& oldColumn,
                           uint64_t oldInstance, VECTOR2<long, long> const& newColumn, uint64_t newInstance,
                           SharedPointer<Player_t> const& player,
                           SharedPointer<NetworkPacketCharacterPositionEx> const& positionPacket, bool sendToKeepers,
                           VECTOR3<double, double, double> const& position, VECTOR3<double, double, double> const& size,
                           std::set<uint64_t> const& oldPhases, std::set<uint64_t> const& newPhases,
                           std::vector<SharedPointer<TerrainEffect>>& effectsOut);
    // Saves and unloads the column when it is idle and `event` is its pending removal.
    void RemoveChunk(VECTOR2<long, long> const& columnPosition, uint64_t instance, TickEventRemoveChunk const* event);
    // A release (packet 53): the player stops viewing the column; schedules its removal when idle.
    static void RemovePlayer(SharedPointer<Terrain> const& terrain, VECTOR2<long, long> const& columnPosition,
                             uint64_t instance, SharedPointer<Player_t> const& player);
    // Stores a new removal event as the column's pending removal and adds it to tick manager 1.
    // The caller holds the column's character stripe exclusively.
    void ScheduleChunkRemoval(ChunkContainer_t& column);
    static std::atomic<uint32_t> ChunkRemovalDelayMs;
    // Column requests for the player's own terrain farther than this many columns (in x or z)
    // from the player's column are ignored.
    static std::atomic<long> ColumnViewRadius;
    // Edit requests: the reach in blocks from the player's position to an edited block, and the
    // largest number of elements one request may carry (larger requests are refused whole).
    static std::atomic<long> EditReach;
    static std::atomic<uint32_t> MaxEditElements;
    // Largest additional data a client may set on a model (text records only).
    static constexpr uint64_t MaxClientModelData = 4096;

    // ---- Block edits (terrain_editing.cpp) ----
    // Flags of UpdateBlock; bits 0..7 carry the amount of levels (or an ore index), bits 17..18
    // the orientation of a rotatable solid block.
    static constexpr uint64_t UpdateBlock_FlagOnlyIntoFreeCell = uint64_t(1) << 32;
    static constexpr uint64_t UpdateBlock_FlagKeepLiquid = uint64_t(1) << 33;
    static constexpr uint64_t UpdateBlock_FlagNoOverwrite = uint64_t(1) << 34;
    static constexpr uint64_t UpdateBlock_FlagLiquidCoverOnlyIntoOpen = uint64_t(1) << 35;
    static constexpr uint64_t UpdateBlock_FlagAllowProtected = uint64_t(1) << 36;
    static constexpr uint64_t UpdateBlock_FlagCheckCharacters = uint64_t(1) << 37;
    static constexpr uint64_t UpdateBlock_AllPhases = ~uint64_t(0);
    // A chunk whose edit list passes this many records has its column's lists compacted.
    static std::atomic<uint32_t> EditListCompactionSize;
    // The value a block item (type 1) places, with `amount` set to the units it uses (at most 16
    // levels of a liquid or cover); an ore item (type 8) leaves `value` as it is. False refuses.
    static bool GetBlockValueForItem(Item const& item, uint64_t flags, uint32_t& value, uint32_t& amount);
    // The check rules of an edit of `oldValue` into `newValue` under the flags: refused, allowed,
    // or allowed after the level merge (same liquid or cover, placed from an item).
    enum class EBlockEditCheck : uint8_t
    {
        Refuse,
        Allow,
        Merge,
    };
    static EBlockEditCheck CheckBlockEdit(uint32_t oldValue, uint32_t newValue, uint64_t flags, bool itemPlacement);
    // The level merge: the levels of `newValue` are cut to the room left over `oldValue`
    // (`amount` gets them, `height` the sixteenths reached); false when no room is left.
    static bool MergeBlockLevels(uint32_t oldValue, uint32_t& newValue, uint32_t& amount, unsigned& height);

    // Changes one block in the open world or an instance: checks every selected phase container
    // under the flags, applies the value step (reset 0xFFFFFFFF, undo of temporary change
    // 0xFFFFFFFE, ore, temporary stack, level merge), records the edit, sends it to the column's
    // viewers (type 19, 114 when temporary) and queues the neighbourhood for the block rules and
    // model variation. `value` -1 places `item` (or air without one); `amount` gets the units the
    // item used. A refusal after the value was read sends the acting player the block's value
    // (and fills `refusal`). `previous` gets the value before the edit. False refuses.
    bool UpdateBlock(SharedPointer<Player_t> const& player, BlockPosition_t const& position,
                     SharedPointer<Item const> const& item, uint64_t flags, UpdateBlockRefusal_t* refusal,
                     int64_t value, uint64_t instance, uint32_t& amount, uint64_t changeKey,
                     BlockDataType* previous = nullptr, uint64_t phaseCombination = UpdateBlock_AllPhases);
    // Places (through PlaceModel) or removes the model at the position. A removal takes a model
    // placed by an edit, or a compact plant placed by one, with its cells. Returns success and the
    // removed model's item identifier in `previousItem` (0 for a placement).
    bool UpdateModel(TerrainModelPosition_t const& position, SharedPointer<AnimatedModel> const& model,
                     SharedPointer<ItemModel const> const& itemModel, uint64_t flags, uint64_t itemId, bool privileged,
                     std::vector<uint8_t> const* data, uint64_t instance, bool sendToViewers, bool temporary,
                     bool placeFlag, ModelDesc_t::QuestInfo_t const* questInformation,
                     uint64_t* previousItem = nullptr);
    // Places a model by an edit (terrain_placing.cpp): a described model (`model` and `itemModel`)
    // over its block footprint, or a compact plant (`itemId` a plant item, flags bit 16) as one
    // cell per block of its height. Every cell must be air without a model entry (whatever the
    // index asked for; an unset index takes 0); the footprint may span columns, each of which
    // registers the description in its saved table and every phase part (a temporary model only
    // in the parts' placed tables). Cells get edit records; the footprint and its margin are
    // queued for model variation. False refuses (nothing changed).
    bool PlaceModel(TerrainModelPosition_t const& position, SharedPointer<AnimatedModel> const& model,
                    SharedPointer<ItemModel const> const& itemModel, uint64_t flags, uint64_t itemId,
                    std::vector<uint8_t> const* data, uint64_t instance, bool sendToViewers, bool placeFlag,
                    ModelDesc_t::QuestInfo_t const* questInformation, bool temporary = false);
    // Runs `change` on the description at the position (under the column's block stripe), then
    // records it and sends packet 31 to the viewers. False when no model is there or `change`
    // returns false.
    bool EditModelFlags(TerrainModelPosition_t const& position, std::function<bool(ModelDesc_t&)> const& change,
                        uint64_t instance, bool extra);
    // A copy of the placed model whose cells hold the position (exact origin or any cell of it).
    std::optional<std::pair<TerrainModelPosition_t, ModelDesc_t>> GetModelAt(BlockPosition_t const& position,
                                                                                std::set<uint64_t> const& phases,
                                                                                uint64_t instance);
    // Leaves a stack lying on the terrain (kept with the column's characters and saved with
    // them); the column is loaded or generated. At a block position the stack rests at the
    // block's horizontal centre on its bottom face. False when nothing was placed (a column
    // without block storage): the caller still holds the stack and must keep or restore it.
    bool DropItem(InventoryItem_t const& stack, BlockPosition_t const& position, std::set<uint64_t> const& phases,
                  uint64_t instance);
    bool DropItem(InventoryItem_t const& stack, VECTOR3<double, double, double> const& position,
                  VECTOR3<float, float, float> const& velocity, std::set<uint64_t> const& phases, uint64_t instance);
    // The block value at a position of a loaded, complete column; empty otherwise.
    std::optional<BlockDataType> GetBlockValue(BlockPosition_t const& position, uint64_t instance);
    // ---- end of streaming and edit requests ----
    // No viewer, near player or pending removal that still exists (caller holds the stripes).
    bool IsColumnIdle(ChunkContainer_t const& column) const;
    // Drops the player's column subscriptions as its standing on the terrain allows: a cached
    // player leaves the nearby sets, a player unknown to the terrain (or gone) also the viewer
    // sets; a player back on the terrain stops the walk. Busy columns are tried once while the
    // column map is held and handled afterwards; a column left without subscribers is scheduled
    // for removal. The caller holds no column, player or players lock.
    static void RemovePlayerFromChunks(Terrain& terrain, WeakPointer<Player_t> const& player);
    // Takes the player off a terrain it no longer stands on (its map entries, then its columns).
    static void RemovePlayer(SharedPointer<Terrain> const& terrain, SharedPointer<Player_t> const& player);
    // One column of RemovePlayerFromChunks (its character stripe held exclusively); false when
    // the player is on the terrain again.
    bool RemovePlayerFromColumn(ChunkContainer_t& column, WeakPointer<Player_t> const& player);
    // The records of the globals that go to players, in key order.
    void SendGlobalsToPlayer(SharedPointer<Player_t> const& player);

    // ---- Globals, player maps, ticks, interaction, block ranges (T2 block) --------------------
    // Globals (terrain_globals.cpp). LoadGlobals: the empty record of the next type in the
    // buffer (its type byte and key consumed), or null when 8 bytes or fewer remain or the type
    // is above 4.
    static SharedPointer<Globals> LoadGlobals(Network::CBuffer_t& in);
    // Reads a ".globals" file's bytes into the map: a record per LoadGlobals + Deserialize,
    // the first of a key wins.
    static void ReadGlobals(Network::CBuffer_t in, std::map<GlobalsKey_t, SharedPointer<Globals>>& globals);
    // Adds or replaces a record; a kind that goes to players is sent to them by a job.
    void AddGlobal(SharedPointer<Globals> const& global);
    SharedPointer<Globals> GetGlobal(GlobalsKey_t const& key);
    std::string GetGlobalsFilePath() const { return GetSaveFilePath(INVALID_INSTANCE_ID) + ".globals"; }
    uint64_t GetNPCTickCounter() const { return m_NPCTickCounter.load(); }
    std::set<VECTOR2<long, long>> GetNPCColumns();
    // Steps 3-5 of Save: stores the tick counter record and rewrites ".globals" behind a
    // backup; false when the previous file had to stay.
    bool WriteGlobalsFile();

    // Players (terrain_players.cpp). The players lock guards both maps.
    std::vector<SharedPointer<Player_t>> GetPlayers();
    void ForPlayersDo(std::function<void(SharedPointer<Player_t> const&)> const& action, bool copyFirst);
    bool HasPlayers();
    // 0 on the terrain, 1 cached, 2 gone or neither; the caller holds the players lock.
    uint8_t GetPlayerStatus(WeakPointer<Player_t> const& player) const;
    MUTEX& GetPlayersMutex() { return m_PlayersMutex; }
    // Moves the player from the cached map to the players on the terrain.
    static void AddPlayerOnTerrain(SharedPointer<Terrain> const& terrain, SharedPointer<Player_t> const& player);
    // Keeps the player only as cached (out of the map of players on the terrain).
    static void AddPlayerCached(SharedPointer<Terrain> const& terrain, SharedPointer<Player_t> const& player);
    void SendUnloadNPCs(ChunkContainer_t& column, SharedPointer<Player_t> const& player,
                        std::set<uint64_t> const& phases);

    // Vehicles standing on the terrain (terrain_vehicles.cpp). A vehicle is referenced by the
    // column of its position while it stands here: a move to another column or instance carries
    // the reference over (and drops it once the vehicle has left the terrain). With a packet, the
    // watchers of the new column get it when `sendToNewColumn` is set, and those of the old
    // column that do not watch the new one learn that the vehicle left their sight (event 9).
    // Locks: the character stripes of both columns, then the vehicle's; the caller holds neither.
    static void MoveVehicle(SharedPointer<Terrain> const& terrain, VECTOR2<long, long> const& oldColumn,
                            uint64_t oldInstance, VECTOR2<long, long> const& newColumn, uint64_t newInstance,
                            SharedPointer<Vehicle> const& vehicle, SharedPointer<NetworkPacket> const& packet,
                            bool sendToNewColumn);
    // The same for an NPC (only watchers sharing a phase with it, or with its master, hear of it;
    // a standing NPC takes its occupied cell along) and for a dropped item. A thing whose column
    // is gone (it left the terrain) or that its column does not hold is not moved. A missing
    // target column is loaded or generated first (terrain_columncontents.cpp).
    static void MoveNpc(SharedPointer<Terrain> const& terrain, VECTOR2<long, long> const& oldColumn,
                        uint64_t oldInstance, VECTOR2<long, long> const& newColumn, uint64_t newInstance,
                        SharedPointer<NPC_t> const& npc, SharedPointer<NetworkPacketCharacterPositionEx> const& packet,
                        bool sendToNewColumn);
    static void MoveDroppedItem(SharedPointer<Terrain> const& terrain, VECTOR2<long, long> const& oldColumn,
                                uint64_t oldInstance, VECTOR2<long, long> const& newColumn, uint64_t newInstance,
                                DroppedItem_t* item, SharedPointer<NetworkPacketCharacterPositionEx> const& packet,
                                bool sendToNewColumn);
    // Registers a vehicle standing on this terrain in a loaded column; its watchers get `packet`
    // when the vehicle was not registered there yet. Vehicles elsewhere are ignored.
    void AddVehicle(VECTOR2<long, long> const& chunkPosition, uint64_t instance, SharedPointer<Vehicle> const& vehicle,
                    SharedPointer<NetworkPacket> const& packet);
    // Forgets the vehicle in a loaded column; its watchers learn it left their sight (event 9).
    void RemoveVehicle(VECTOR2<long, long> const& chunkPosition, uint64_t instance, SharedPointer<Vehicle> const& vehicle);
    // Queues the packet (network priority 1) to the column's nearby players; with `phases`, only
    // to those sharing a phase. The caller holds the column's character stripe.
    static void SendToColumnWatchers(ChunkContainer_t const& column, SharedPointer<NetworkPacket> const& packet,
                                     std::set<uint64_t> const* phases);
    // The sends of a move: the packet to the new column's watchers (when asked), the leaving
    // event to the old column's watchers that do not watch the new one.
    static void SendMoveToWatchers(ChunkContainer_t const* oldColumn, ChunkContainer_t const* newColumn,
                                   SharedPointer<NetworkPacket> const& packet, bool sendToNewColumn, uint8_t event,
                                   uint64_t id, std::set<uint64_t> const* phases);
    // A column of the registry (caller holds one of its stripes); null when absent.
    ChunkContainer_t* FindColumnLocked(VECTOR2<long, long> const& position, uint64_t instance);
    // The character stripes of two columns together (one when they share it).
    std::unique_ptr<Lockable> LockColumnStripes(VECTOR2<long, long> const& a, VECTOR2<long, long> const& b, bool shared);

    // NPC tick work sharing: one description shared by the ticking thread and one assisting
    // job; units are claimed by fetch-and-add, so each runs once, and a follow-up runs only
    // after its own NPC's tick. Total units: 2 x NPCs + dropped items + vehicles.
    struct NPCTickJobDesc_t
    {
        explicit NPCTickJobDesc_t(std::size_t npcs);
        std::atomic<int64_t> m_NextNPC{0};
        std::atomic<int64_t> m_NextFollowUp{0};
        std::atomic<int64_t> m_NextDroppedItem{0};
        std::atomic<int64_t> m_NextVehicle{0};
        std::atomic<int64_t> m_Finished{0};
        Event_t m_Done;
        // Each NPC tick may set its follow-up; items and vehicles have one action each.
        std::vector<std::function<void(std::function<void()>& followUp)>> m_NPCTicks;
        std::vector<std::function<void()>> m_DroppedItemTicks;
        std::vector<std::function<void()>> m_VehicleTicks;
        std::unique_ptr<std::atomic<uint8_t>[]> m_NPCDone;
        std::vector<std::function<void()>> m_FollowUps;
        int64_t GetTotal() const
        {
            return 2 * int64_t(m_NPCTicks.size()) + int64_t(m_DroppedItemTicks.size()) + int64_t(m_VehicleTicks.size());
        }
    };
    static void RunNPCTickUnits(NPCTickJobDesc_t& work);
    // Queues the assisting job (priority 0), runs the units on this thread, waits for all.
    static void ShareNPCTickWork(SharedPointer<NPCTickJobDesc_t> const& work);
    // One NPC tick: advances the counter and shares the loaded columns' NPCs, dropped items
    // and vehicles out (their per-entity terrain ticks are not built yet: each unit only
    // drops its occupied cells), then queues generate-ahead when asked for.
    void DoNPCTick(TIME now);
    // Generate-ahead: at most one job per terrain (flag m_GenerateAheadQueued).
    void QueueGenerateAhead(std::set<VECTOR2<long, long>> const& columnsWithPlayers);
    void GenerateAhead(std::set<VECTOR2<long, long>> const& centres);

    // World tick building blocks.
    using BlockChangeKey_t = std::pair<std::pair<VECTOR3<long, long, long>, uint64_t>, uint64_t>;
    struct PendingBlockChanges_t
    {
        std::list<std::tuple<BlockChangeKey_t, uint32_t>> m_List;
        std::map<BlockChangeKey_t, std::list<std::tuple<BlockChangeKey_t, uint32_t>>::iterator> m_Index;
        void Schedule(VECTOR3<long, long, long> const& block, uint64_t phaseContainer, uint32_t value, uint64_t instance);
    };
    static uint32_t ComposeLiquidValue(uint32_t oldValue, uint32_t level, uint32_t flag)
    {
        uint32_t value = (oldValue & 0x1FFFF61Fu) | LIQUID;
        if (level != 0)
            value |= (((level - 1) << 5) & 0x1E0u) | ((flag & 0xFFu) << 11);
        return value;
    }
    // Raises the growth stage (flags bits 8-15) to `stage` when below it and below the item
    // model's stage count; false when nothing changed.
    static bool GrowPlant(ModelDesc_t& model, uint8_t stage);
    static void DeactivateModel(ModelDesc_t& model) { model.m_Flags &= ~0x1000000004ull; }

    // Model and storage interaction (terrain_interaction.cpp), all under the interaction lock.
    using InteractionKey_t = std::pair<TerrainModelPosition_t, uint64_t>;
    static constexpr uint64_t NO_PLACE = ~0ull;
    uint64_t StartInteractingWithModel(TerrainModelPosition_t const& model, SharedPointer<CharacterBase> const& character,
                                       uint64_t places, SharedPointer<ItemModel const> const& itemModel, bool notify,
                                       uint64_t instance);
    SharedPointer<ItemModel const> StopInteractingWithModel(TerrainModelPosition_t const& model,
                                                            SharedPointer<CharacterBase> const& character,
                                                            uint64_t place, bool notify, uint64_t instance);
    void StartInteractingWithStorage(TerrainModelPosition_t const& model, SharedPointer<Player_t> const& player,
                                     uint64_t instance);
    void StopInteractingWithStorage(TerrainModelPosition_t const& model, Player_t const* player, uint64_t instance);
    void SendPacketToPlayersInteractingWithStorage(TerrainModelPosition_t const& model, uint64_t instance,
                                                   std::vector<SharedPointer<NetworkPacket>> const& packets,
                                                   ENetworkPriority priority);
    // Tells the players concerned who uses a model's places (least form: counts the calls).
    void SendModelInteraction(TerrainModelPosition_t const& model, SharedPointer<CharacterBase> const& character,
                              uint64_t place, uint64_t instance);
    std::atomic<uint64_t> m_ModelInteractionNotices{0};

    // Block ranges (terrain_ranges.cpp).
    enum class EGetBlockResult : uint32_t
    {
        Block = 0,
        Model = 1,
        NoData = 2,
    };
    struct ModelInfo_t
    {
        TerrainModelPosition_t m_Position; // the model's origin; the index is the cell entry's
        ModelDesc_t m_Model;
        ModelDataType m_Cell{};
    };
    using ForBlocksVisit_t = std::function<void(EGetBlockResult, VECTOR3<long, long, long> const&,
                                                BlockDataType const*, ModelInfo_t const*)>;
    // Visits the half-open box [from, to) in block coordinates, y innermost, one column's block
    // stripe (shared) at a time; `visit` must not take that stripe exclusively.
    void ForBlocksDo(VECTOR3<long, long, long> const& from, VECTOR3<long, long, long> const& to, bool create,
                     std::set<uint64_t> const& phases, uint64_t instance, ForBlocksVisit_t const& visit);
    // The chunk holding a block (y 0..4095) in the phase part the phases select, or null; the
    // column's lock is handed over as GetChunkContainer does (also when the column has no parts).
    Chunk_t* GetChunkByBlockPosition(VECTOR3<long, long, long> const& block, bool create, bool complete,
                                     std::unique_ptr<Lockable>* lockOutput, EChunkContainerLock kind,
                                     std::set<uint64_t> const& phases, uint64_t instance);
    // A caller's record for runs of GetBlock: the last chunk found and its column, and what every
    // call of the run reads (phases, instance, whether missing columns are made).
    struct GetBlockRepeat_t
    {
        Chunk_t* m_Chunk = nullptr;
        long m_ColumnX = -1;
        long m_ColumnZ = -1;
        std::set<uint64_t> const* m_Phases = nullptr;
        uint64_t m_Instance = INVALID_INSTANCE_ID;
        bool m_Create = false;
    };
    // Reads a block and, with `infos`, the models covering it that match the position's model
    // index (~0: every model). `count` gives the capacity of `infos` and receives the number of
    // matching models (also beyond the capacity). Below y 0 the block is solid on terrains solid
    // below and air elsewhere, above 4095 air. With kind None, a run that stays in the chunk
    // cached in `repeat` skips the column map. Result as EGetBlockResult: 0 read, 1 read with a
    // matching model, 2 no data.
    uint32_t GetBlock(TerrainModelPosition_t const& position, BlockDataType& out, ModelInfo_t* infos,
                      unsigned& count, std::unique_ptr<Lockable>* lockOutput, EChunkContainerLock kind,
                      GetBlockRepeat_t& repeat);
    // phasePart all ones: every phase part of the column.
    void AddBlockToUpdateQueue(VECTOR3<long, long, long> const& block, uint64_t phasePart, uint64_t instance);
    SharedPointer<PointOfInterest_t> GetPoIFromTeleporter(VECTOR3<long, long, long> const& block, uint64_t instance);
    // The highest block height (in blocks) at which free space open to the sky begins over the
    // rectangle of block columns [corner, corner + size), read from the columns' path-finding
    // grids; columns are loaded or generated as needed. With `includeLiquids` a liquid surface on
    // the ground counts as ground; `opaqueOnly` changes nothing. 0 for an empty rectangle; a
    // column covered to the top of the world gives 4096.
    int16_t GetMaxBlockHeight(VECTOR2<long, long> const& corner, VECTOR2<long, long> const& size,
                              std::set<uint64_t> const& phases, uint64_t instance, bool includeLiquids,
                              bool opaqueOnly);
    // The lowest such height over the rectangle; -1 for an empty rectangle; at most 4096.
    int16_t GetMinBlockHeight(VECTOR2<long, long> const& corner, VECTOR2<long, long> const& size,
                              std::set<uint64_t> const& phases, uint64_t instance, bool includeLiquids,
                              bool opaqueOnly);

    // ---- Path search (terrain_shortestpath*.cpp) ---------------------------------------------
    // A best-first search over the block cells of the terrain for a body of `halfSize`, from
    // `start` to any cell that `isGoal` names, returning the waypoints in walking order (empty:
    // no route, or refused). It holds the block stripes of every column of its area shared for
    // the whole search (taken at once, ascending address order) and runs the callbacks under
    // them; callers must hold no character lock while calling it. Units, rules and the decided
    // details are written down in terrain/terrain_shortestpath.h.
    using ShortestPathBoxGather_t =
        std::function<void(Terrain const*, VECTOR3<long, long, long> const&, BlockDataType const&, ModelInfo_t const*,
                           SharedPointer<Player_t> const&, TIME, std::vector<CollisionAABB>&)>;
    using ShortestPathRayCast_t =
        std::function<double(CollisionRay<double> const&, double, double, ShortestPathBoxGather_t const&,
                             VECTOR3<long, long, long>&, unsigned char&, BlockDataType&)>;
    template <class Data, class Result>
    using ShortestPathGoalTest_t =
        std::function<Result(Terrain const*, VECTOR3<double, double, double>&, std::function<bool(bool)>&,
                             VECTOR3<long, long, long> const&, VECTOR2<unsigned char, unsigned char> const&,
                             ShortestPathRayCast_t const&, PhaseChunkContainer_t*, Data const&, double)>;
    template <class Data>
    using ShortestPathStepCost_t =
        std::function<double(Terrain const*, VECTOR3<double, double, double>&, VECTOR3<long, long, long> const&,
                             VECTOR2<unsigned char, unsigned char> const&, ShortestPathRayCast_t const&,
                             PhaseChunkContainer_t*, Data const&, Data&)>;
    using ShortestPathLiquidFlags_t = std::function<unsigned char(SharedPointer<ItemBlockLiquid const> const&)>;

    template <class Data, class Result>
    std::list<VECTOR3<double, double, double>>
    GetShortestPath(VECTOR3<double, double, double> const& start, VECTOR3<double, double, double> end,
                    double preferredHeight, VECTOR3<double, double, double> const& halfSize,
                    SharedPointer<Player_t> const& player, TIME time, std::set<unsigned long> const& phases,
                    unsigned long columnPhase, Data&& data, Result const& noGoal, unsigned long maxExtraCells,
                    ShortestPathGoalTest_t<Data, Result> const& isGoal, ShortestPathStepCost_t<Data> const& stepCost,
                    unsigned short maxStepUp, unsigned short maxStepDown, short flyHeight,
                    ShortestPathLiquidFlags_t const& liquidFlags);
    // The goal test of the script searches: the goal position lies inside the body's box standing
    // on the bottom of the tested block.
    template <class Data, class Result>
    static Result GetShortestPathDefaultEndTestFunction(Terrain const* terrain, VECTOR3<double, double, double>& goal,
                                                        std::function<bool(bool)>& accept,
                                                        VECTOR3<long, long, long> const& block,
                                                        VECTOR2<unsigned char, unsigned char> const& body,
                                                        ShortestPathRayCast_t const& rayCast,
                                                        PhaseChunkContainer_t* phaseChunk, Data const& data,
                                                        double length);
    // Drops every occupied-cell mark of the character in the column of `cell` (its phase part
    // for `phases`); nothing when the column is not loaded. Takes the column's character stripe
    // shared; the caller holds no character lock.
    void RemoveOccupiedCharacter(VECTOR3<long, long, long> const& cell, CharacterBase const* character,
                                 std::set<unsigned long> const& phases, unsigned long columnPhase);

protected:
    // The frame of both height queries: one column at a time under its block stripe (shared).
    int16_t AccumulateBlockHeight(VECTOR2<long, long> const& corner, VECTOR2<long, long> const& size,
                                  std::set<uint64_t> const& phases, uint64_t instance, bool includeLiquids,
                                  bool minimum);
    std::atomic<uint8_t> m_GenerateAheadQueued{0};
    bool m_SolidBelow;
    SharedMutex m_GlobalsMutex;
    MUTEX m_BigChunkMutexes[32][32];
    MUTEX m_ChunkInitMutexes[32][32];
    SharedMutex m_ChunkBlockMutexes[32][32];
    SharedMutex m_ChunkCharacterMutexes[32][32];
    SharedMutex m_ChunkMapMutex;
    MUTEX m_BigChunkMapMutex;
    MUTEX m_NPCChunksMutex;
    // guarded by m_ChunkMapMutex
    std::map<std::pair<VECTOR2<long, long>, uint64_t>, ChunkContainer_t> m_Chunks;
    // guarded by m_BigChunkMapMutex
    std::map<VECTOR2<long, long>, BigChunkContainer_t> m_BigChunks;
    // guarded by m_NPCChunksMutex
    std::set<VECTOR2<long, long>> m_NPCChunks;
    MUTEX m_PlayersMutex;
    std::atomic<int64_t> m_UseCount{0};
    std::atomic<uint64_t> m_NPCTickCounter{0};
    uint64_t m_ObjectID;
    VECTOR3<long, long, long> m_Sector;
    // guarded by m_PlayersMutex
    std::map<uint64_t, WeakPointer<Player_t>> m_Players;
    std::map<uint64_t, WeakPointer<Player_t>> m_CachedPlayers;
    std::string m_Name;
    std::atomic<bool> m_Removed{false};
    WeakPointer<Terrain> m_Self;
    uint64_t m_WorldTick = 1;
    MUTEX m_InteractionMutex;
    MUTEX m_SpecialBlockMutex;
    // guarded by m_SpecialBlockMutex
    std::map<std::pair<BlockPosition_t, uint64_t>, std::vector<std::unique_ptr<SpecialBlock_t>>> m_SpecialBlocks;
    // guarded by m_GlobalsMutex
    std::map<GlobalsKey_t, SharedPointer<Globals>> m_Globals;
    // guarded by m_InteractionMutex
    std::map<InteractionKey_t, std::vector<std::pair<WeakPointer<CharacterBase>, SharedPointer<ItemModel const>>>>
        m_ModelInteractions;
    std::map<InteractionKey_t, std::map<Player_t const*, WeakPointer<Player_t>>> m_StorageInteractions;
};

// Moves every pair of the right list to the end of the left one; the right list ends empty.
Terrain::SpecialBlockList_t& operator+=(Terrain::SpecialBlockList_t& left, Terrain::SpecialBlockList_t&& right);
