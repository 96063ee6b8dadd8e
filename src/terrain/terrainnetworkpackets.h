// Packets of the terrain that the catalogue leaves to it: column requests and contents, edit
// requests and their broadcasts, generation hints, loading progress, and the reply that tells a
// player what a block really is when an edit was refused. All numbers are big-endian.
//
// Packets are filled by one thread before they are queued; `UpdateBlockRefusal_t` belongs to the
// edit that fills it and sends at most one packet.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/math.h"
#include "network/networkpackets_catalogue.h"
#include "terrain/terrain.h"

// Types 19 (a block changed) and 114 (a temporary change), to clients. Fixed part: the terrain
// address (32 bytes); each element the block position (3 x i64) and its value (u32).
class NetworkPacketUpdateBlockSend : public NetworkMultiPacketSendOnly
{
public:
    static constexpr NP_Type TYPE_PERMANENT = 19;
    static constexpr NP_Type TYPE_TEMPORARY = 114;
    struct Element_t
    {
        std::array<int64_t, 3> Position{};
        uint32_t Value = 0;
    };
    VS_RECEIVE_CONSTRUCTOR(NetworkPacketUpdateBlockSend, NetworkMultiPacketSendOnly)
    NetworkPacketUpdateBlockSend(NetworkPacketID const& id, SharedPointer<Player_t> const& player, NP_Type type,
                                 uint32_t count)
        : NetworkMultiPacketSendOnly(id, player, type, count, 0xFFFFFFFFu, nullptr)
    {
    }
    VS_MULTI_PACKET_WIRE();
    TerrainAddress_t m_Terrain{};
};

// What an edit read at the position before it was refused; sent to the acting player.
struct UpdateBlockRefusal_t
{
    SharedPointer<Player_t> m_Player;
    uint32_t m_ReadValue = 0;
    bool m_HasReadValue = false;
    Terrain const* m_Terrain = nullptr;
    bool m_Temporary = false;
    VECTOR3<long, long, long> m_Position;

    // The one-element packet of the reply (type 114 for a temporary edit, else 19).
    static SharedPointer<NetworkPacketUpdateBlockSend> MakePacket(Terrain const& terrain, bool temporary,
                                                                  VECTOR3<long, long, long> const& position,
                                                                  uint32_t value, SharedPointer<Player_t> const& player);
    // Sends the reply at network priority 3; nothing without a player, terrain or value read.
    void Send() const;
};

// ---- Column requests and contents ----------------------------------------------------------------

// Types 8 and 53 (48 bytes): the column position and the terrain address. From a client 8 asks
// for a column and 53 releases it; from the server 8 marks the end of a column's contents.
class NetworkPacketGetChunk : public NetworkSinglePacket
{
public:
    static constexpr NP_Type TYPE_REQUEST = 8;
    static constexpr NP_Type TYPE_RELEASE = 53;
    VS_RECEIVE_CONSTRUCTOR(NetworkPacketGetChunk, NetworkSinglePacket)
    NetworkPacketGetChunk(NetworkPacketID const& id, SharedPointer<Player_t> const& player, NP_Type type)
        : NetworkSinglePacket(id, player, type, 0xFFFFFFFFu, nullptr)
    {
    }
    ~NetworkPacketGetChunk() override;
    VS_SINGLE_PACKET_WIRE();
    // Counts the request against the player's requests in flight; one over the limit is queued
    // but ignored when it runs.
    void AddToJobQueue(SharedPointer<QueueJob> const& self) override;
    void DoNetworkJob() override;

    int64_t m_X = 0;
    int64_t m_Z = 0;
    TerrainAddress_t m_Terrain{};

private:
    WeakPointer<Player_t> m_CountedFor;
    bool m_OverLimit = false;
};

// Type 28: the edit state of one column for one player, serialised once when built (inside the
// caller's column lock). Body: column position, terrain address; per chunk its edit boxes and
// model cells; the described models with the flags the player sees; the per-phase changes.
class NetworkPacketEditedBlocks : public NetworkSinglePacketSendOnly
{
public:
    static constexpr NP_Type TYPE = 28;
    using EditLists_t = std::array<std::vector<Terrain::EditedBlock_t> const*, 32>;
    using ModelCellMaps_t = std::array<Terrain::ModelCells_t const*, 32>;

    VS_RECEIVE_CONSTRUCTOR(NetworkPacketEditedBlocks, NetworkSinglePacketSendOnly)
    // Serialises the body at once (the caller holds the column's block stripe) and keeps no
    // reference to the column. `phaseChanges` may be null; null list pointers count as empty.
    NetworkPacketEditedBlocks(SharedPointer<Player_t> const& player, VECTOR2<long, long> const& columnPosition, VECTOR3<long, long, long> const& sector,
                              unsigned long objectId, EditLists_t const& edits, ModelCellMaps_t const& modelCells,
                              Terrain::PlacedModels_t const& descriptions,
                              Terrain::ModelOverrides_t const* phaseChanges);
    VS_SINGLE_PACKET_WIRE();

    // Whether a description goes into a column packet: it has an item model and is not still
    // exactly as generated.
    static bool IsSent(Terrain::ModelDesc_t const& description);
    // The flag word of a description as `player` sees it in a column packet (loot, source,
    // teleporter bits), with the quest entries to write for it appended to `questEntries`.
    static uint64_t GetModelFlags(Terrain::ModelDesc_t const& description, Player_t const& player,
                                  VECTOR3<long, long, long> const& sector, unsigned long objectId,
                                  TerrainModelPosition_t const& position, std::vector<uint8_t>* questEntries);

    std::vector<uint8_t> m_Body;
};

// Type 19 from a client: the terrain address, the inventory slot (255: a removal) and the
// placement options, then one 24-byte model position per block or model to change. Runs on the
// sender's serial queue (handlers in terrain_editrequests.cpp).
class NetworkPacketUpdateBlockReceive : public CharacterNetworkMultiPacket
{
public:
    struct Element_t
    {
        TerrainModelPosition_t Position{};
    };
    NetworkPacketUpdateBlockReceive(SharedPointer<Player_t> const& player, NetworkPacketHeader const& header);
    ~NetworkPacketUpdateBlockReceive() override;
    VS_MULTI_PACKET_WIRE();
    bool DoJobStaticBefore() override;
    void DoJobPerPacket() override;
    void DoJobStaticAfter() override;
    // Bits 20 to 23 of the placement options plus one (1 to 16).
    uint32_t GetPlaceBlockHeight() const { return uint32_t((m_Options >> 20) & 0xF) + 1; }
    uint64_t GetNumElementsReceived() const { return GetReceivedElementCount(); }

    TerrainAddress_t m_Terrain{};
    uint8_t m_Slot = 0;
    uint64_t m_Options = 0;

    // State between the three steps.
    struct State_t;
    std::unique_ptr<State_t> m_State;

private:
    // One element's model or plant placement; `first` reseeds the model rotations.
    void PlaceModel(State_t& state, bool first);
    void PlacePlant(State_t& state);
};

// Type 31 from a client: a model position, then the model's new additional data (the rest).
class NetworkPacketUpdateModelReceive : public NetworkSinglePacketReceiveOnly
{
public:
    VS_RECEIVE_CONSTRUCTOR(NetworkPacketUpdateModelReceive, NetworkSinglePacketReceiveOnly)
    VS_SINGLE_PACKET_WIRE();
    void DoNetworkJob() override;

    TerrainModelPosition_t m_Position{};
    std::vector<uint8_t> m_Data;
};

// Type 31 from the server, one per receiving player: terrain address, model position, item
// identifier, the flags that player sees, the edit byte, the quest entries (count and entries),
// then the additional data as the rest.
class NetworkPacketUpdateModelSend : public NetworkSinglePacketSendOnly
{
public:
    static constexpr NP_Type TYPE = 31;
    VS_RECEIVE_CONSTRUCTOR(NetworkPacketUpdateModelSend, NetworkSinglePacketSendOnly)
    NetworkPacketUpdateModelSend(NetworkPacketID const& id, SharedPointer<Player_t> const& player)
        : NetworkSinglePacketSendOnly(id, player, TYPE, 0xFFFFFFFFu, nullptr)
    {
    }
    VS_SINGLE_PACKET_WIRE();
    // The flag word for this packet: stored flags, bit 35 from `extra`, bit 20 for source 2, the
    // loot bit and the teleporter bit. Takes the player's edit mutex.
    static uint64_t GetModelFlags(VECTOR3<long, long, long> const& sector, unsigned long objectId,
                                  VECTOR3<long, long, long> const& position, Terrain::ModelDesc_t const& description,
                                  Player_t const& player, bool extra);

    TerrainAddress_t m_Terrain{};
    TerrainModelPosition_t m_Position{};
    uint64_t m_ItemID = 0;
    uint64_t m_Flags = 0;
    uint8_t m_Edit = 0;
    uint64_t m_QuestEntryCount = 0;
    std::vector<uint8_t> m_QuestEntries; // already in wire form
    std::vector<uint8_t> m_Data;
};

// ---- Hints and progress --------------------------------------------------------------------------

// One terrain object a client generates itself (a planet generator record).
struct TerrainObjectGenerateInfo
{
    VECTOR3<long, long, long> m_Position{0, 0, 0}; // block position
    uint64_t m_DefinitionID = 0;
    uint64_t m_Value = 0;
    std::array<int16_t, 3> m_Second{};
    uint32_t m_Flags = 0;
    std::vector<uint8_t> m_Extra;
};

// Type 6: terrain address, base position (3 x i64), then per object with no count in front:
// relative position (3 x i16), definition (u64), value (u64), second triple (3 x i16), flags
// (u32, bit 25 set exactly when extra bytes follow as u64 length and bytes).
class NetworkPacketGenerateObject : public NetworkSinglePacketSendOnly
{
public:
    static constexpr NP_Type TYPE = 6;
    static constexpr uint32_t FLAG_EXTRA = 1u << 25;
    VS_RECEIVE_CONSTRUCTOR(NetworkPacketGenerateObject, NetworkSinglePacketSendOnly)
    NetworkPacketGenerateObject(SharedPointer<Player_t> const& player, VECTOR3<long, long, long> const& sector,
                                unsigned long objectId, VECTOR3<long, long, long> const& basePosition,
                                std::vector<TerrainObjectGenerateInfo> const& objects, Terrain const& terrain);
    VS_SINGLE_PACKET_WIRE();
    std::vector<uint8_t> m_Body;
};

// Type 7: terrain address, chunk position (3 x i64), the cave group's key (u8); per cave its
// packed point (u32) and three bytes.
class NetworkPacketGenerateCave : public NetworkMultiPacketSendOnly
{
public:
    static constexpr NP_Type TYPE = 7;
    struct Element_t
    {
        uint32_t Point = 0;
        std::array<uint8_t, 3> Bytes{};
    };
    VS_RECEIVE_CONSTRUCTOR(NetworkPacketGenerateCave, NetworkMultiPacketSendOnly)
    NetworkPacketGenerateCave(NetworkPacketID const& id, SharedPointer<Player_t> const& player, uint32_t count)
        : NetworkMultiPacketSendOnly(id, player, TYPE, count, 0xFFFFFFFFu, nullptr)
    {
    }
    VS_MULTI_PACKET_WIRE();
    TerrainAddress_t m_Terrain{};
    std::array<int64_t, 3> m_ChunkPosition{};
    uint8_t m_Group = 0;
};

// Type 124 (4 bytes): the loading progress summed over the awaited columns' big chunks.
class NetworkPacketChunkLoadingProgress : public NetworkSinglePacketSendOnly
{
public:
    static constexpr NP_Type TYPE = 124;
    VS_RECEIVE_CONSTRUCTOR(NetworkPacketChunkLoadingProgress, NetworkSinglePacketSendOnly)
    NetworkPacketChunkLoadingProgress(NetworkPacketID const& id, SharedPointer<Player_t> const& player)
        : NetworkSinglePacketSendOnly(id, player, TYPE, 0xFFFFFFFFu, nullptr)
    {
    }
    VS_SINGLE_PACKET_WIRE();
    // The sum over the columns' big chunks (each big chunk asked once, added per column).
    static float ComputeProgress(Terrain& terrain, std::vector<VECTOR2<long, long>> const& columns);
    float m_Progress = 0;
};
