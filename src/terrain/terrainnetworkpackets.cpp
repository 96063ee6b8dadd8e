#include "terrain/terrainnetworkpackets.h"

#include <map>

#include "characters/player.h"
#include "content/items.h"
#include "network/networkpackets_wire.h"
#include "terrain/terrain.h"

template<class Self, class IO>
void NetworkPacketUpdateBlockSend::LayoutStatic(Self& p, IO& io)
{
    io(p.m_Terrain);
}
template<class Self, class IO>
void NetworkPacketUpdateBlockSend::LayoutElement(Self& e, IO& io)
{
    io(e.Position)(e.Value);
}
VS_MULTI_PACKET_WIRE_IMPL(NetworkPacketUpdateBlockSend)

SharedPointer<NetworkPacketUpdateBlockSend> UpdateBlockRefusal_t::MakePacket(Terrain const& terrain, bool temporary,
                                                                             VECTOR3<long, long, long> const& position,
                                                                             uint32_t value,
                                                                             SharedPointer<Player_t> const& player)
{
    SharedPointer<NetworkPacketUpdateBlockSend> packet = MakeShared(new NetworkPacketUpdateBlockSend(
        NetworkPacketID(player, ~0ul), player,
        temporary ? NetworkPacketUpdateBlockSend::TYPE_TEMPORARY : NetworkPacketUpdateBlockSend::TYPE_PERMANENT, 1));
    packet->m_Terrain = TerrainAddress_t(terrain.GetSector(), terrain.GetObjectID());
    packet->m_Element.Position = {position.x, position.y, position.z};
    packet->m_Element.Value = value;
    packet->Write();
    return packet;
}

void UpdateBlockRefusal_t::Send() const
{
    if (!m_Player || !m_HasReadValue || m_Terrain == nullptr)
        return;
    SharedPointer<NetworkPacket> packet = MakePacket(*m_Terrain, m_Temporary, m_Position, m_ReadValue, m_Player);
    NetworkClass::SendPacket(packet, ENetworkPriority_3);
}

// ---- Column requests and contents ----------------------------------------------------------------

template<class Self, class IO>
void NetworkPacketGetChunk::Layout(Self& p, IO& io)
{
    io(p.m_X)(p.m_Z)(p.m_Terrain);
}
VS_SINGLE_PACKET_WIRE_IMPL(NetworkPacketGetChunk)

namespace
{
void Put(std::vector<uint8_t>& out, uint8_t v)
{
    out.push_back(v);
}
template<class T>
void Put(std::vector<uint8_t>& out, T v)
{
    using U = std::make_unsigned_t<T>;
    U const u = static_cast<U>(v);
    for (int s = int(sizeof(T)) * 8 - 8; s >= 0; s -= 8)
        out.push_back(uint8_t(u >> s));
}
void PutBytes(std::vector<uint8_t>& out, std::vector<uint8_t> const& bytes)
{
    out.insert(out.end(), bytes.begin(), bytes.end());
}
void PutAddress(std::vector<uint8_t>& out, VECTOR3<long, long, long> const& sector, unsigned long objectId)
{
    Put<int64_t>(out, sector.x);
    Put<int64_t>(out, sector.y);
    Put<int64_t>(out, sector.z);
    Put<uint64_t>(out, objectId);
}
void PutModelPosition(std::vector<uint8_t>& out, TerrainModelPosition_t const& p)
{
    Put<int64_t>(out, p.x);
    Put<uint32_t>(out, p.layer);
    Put<int32_t>(out, p.y);
    Put<int64_t>(out, p.z);
}
// Optional data: the length and the bytes, nothing at all when empty.
void PutOptional(std::vector<uint8_t>& out, std::vector<uint8_t> const& data)
{
    if (data.empty())
        return;
    Put<uint64_t>(out, data.size());
    PutBytes(out, data);
}

bool HoldsActiveQuest(Player_t const& player, uint64_t questId)
{
    auto const& accepted = player.m_QuestData->m_AcceptedQuests;
    for (auto it = accepted.lower_bound(QuestID_t{questId, 0}); it != accepted.end() && it->first.m_QuestID == questId;
         ++it)
        if (it->second.m_State == 1)
            return true;
    return false;
}

uint64_t LootBit(Terrain::ModelDesc_t const& description, uint64_t playerId)
{
    for (SharedPointer<AdditionalModelData_t> const& record : description.m_AdditionalData)
        if (record && record->m_Type == AdditionalModelData_t::TYPE_LOOT &&
            static_cast<AdditionalModelDataLoot_t const&>(*record).HasLoot(playerId))
            return uint64_t(1) << 32;
    return 0;
}

constexpr uint64_t TELEPORTER = uint64_t(1) << 34;

uint64_t TeleporterBit(uint64_t flags, Player_t const& player, VECTOR3<long, long, long> const& sector,
                       unsigned long objectId, VECTOR3<long, long, long> const& position)
{
    if ((flags & TELEPORTER) != 0 && player.m_KnownTeleporters.count(std::make_tuple(sector, uint64_t(objectId), position)) != 0)
        return 4;
    return 0;
}

VECTOR3<long, long, long> BlockOf(TerrainModelPosition_t const& p)
{
    return VECTOR3<long, long, long>(p.x, p.y, p.z);
}
} // namespace

bool NetworkPacketEditedBlocks::IsSent(Terrain::ModelDesc_t const& d)
{
    if (!d.m_ItemModel)
        return false;
    bool const asGenerated = d.m_Source == Terrain::ModelDesc_t::SOURCE_GENERATION && (d.m_Flags & TELEPORTER) == 0 &&
                             !d.m_QuestInfo && d.m_Flags == d.m_InitialFlags &&
                             d.m_AdditionalDataBytes == d.m_InitialAdditionalDataBytes;
    return !asGenerated;
}

uint64_t NetworkPacketEditedBlocks::GetModelFlags(Terrain::ModelDesc_t const& d, Player_t const& player,
                                                  VECTOR3<long, long, long> const& sector, unsigned long objectId,
                                                  TerrainModelPosition_t const& position,
                                                  std::vector<uint8_t>* questEntries)
{
    uint64_t flags = d.m_Flags;
    if (d.m_Source == Terrain::ModelDesc_t::SOURCE_GENERATED_MODELS)
        flags |= uint64_t(1) << 20;
    flags |= LootBit(d, player.GetID());
    for (auto const& [questId, entries] : d.GetQuestInfo())
    {
        if (HoldsActiveQuest(player, questId))
            continue;
        if (questEntries == nullptr)
            continue;
        for (auto const& [index, entry] : entries)
        {
            Put<uint64_t>(*questEntries, questId);
            Put<uint16_t>(*questEntries, index);
            Put<uint16_t>(*questEntries, entry.m_Flags);
            questEntries->insert(questEntries->end(), entry.m_Text.begin(), entry.m_Text.end());
            questEntries->push_back(0);
        }
    }
    return flags | TeleporterBit(flags, player, sector, objectId, BlockOf(position));
}

NetworkPacketEditedBlocks::NetworkPacketEditedBlocks(SharedPointer<Player_t> const& player,
                                                     VECTOR2<long, long> const& columnPosition,
                                                     VECTOR3<long, long, long> const& sector, unsigned long objectId,
                                                     EditLists_t const& edits, ModelCellMaps_t const& modelCells,
                                                     Terrain::PlacedModels_t const& descriptions,
                                                     Terrain::ModelOverrides_t const* phaseChanges)
    : NetworkSinglePacketSendOnly(NetworkPacketID(player, ~0ul), player, TYPE, 0xFFFFFFFFu, nullptr)
{
    std::vector<uint8_t>& out = m_Body;
    Put<int64_t>(out, columnPosition.x);
    Put<int64_t>(out, columnPosition.z);
    PutAddress(out, sector, objectId);
    for (unsigned i = 0; i < 32; ++i)
    {
        Terrain::EditList_t const* list = edits[i];
        Put<uint32_t>(out, list ? uint32_t(list->size()) : 0u);
        if (list)
            for (Terrain::EditedBlock_t const& box : *list)
            {
                Put<uint32_t>(out, box.m_Value);
                for (uint8_t b : box.m_Start)
                    Put(out, b);
                for (uint8_t b : box.m_Extent)
                    Put(out, b);
            }
        Terrain::ModelCells_t const* cells = modelCells[i];
        Put<uint32_t>(out, cells ? uint32_t(cells->size()) : 0u);
        if (cells)
            for (auto const& [cell, entry] : *cells)
            {
                Put(out, cell.x);
                Put(out, cell.y);
                Put(out, cell.z);
                Put<uint32_t>(out, entry.m_CellWord);
            }
    }
    std::size_t const countAt = out.size();
    Put<uint32_t>(out, 0u);
    uint32_t written = 0;
    if (player)
        for (auto const& [position, d] : descriptions)
        {
            if (!IsSent(d))
                continue;
            std::vector<uint8_t> quests;
            uint64_t const flags = GetModelFlags(d, *player, sector, objectId, position, &quests);
            uint64_t entryCount = 0;
            for (auto const& [questId, entries] : d.GetQuestInfo())
                if (!HoldsActiveQuest(*player, questId))
                    entryCount += entries.size();
            PutModelPosition(out, position);
            Put<uint64_t>(out, d.m_ItemModel ? uint64_t(d.m_ItemModel->GetID()) : 0);
            Put<uint64_t>(out, flags);
            PutOptional(out, d.m_AdditionalDataBytes);
            Put<uint64_t>(out, entryCount);
            PutBytes(out, quests);
            ++written;
        }
    for (int s = 0; s < 4; ++s)
        out[countAt + std::size_t(s)] = uint8_t(written >> (24 - 8 * s));
    Put<uint32_t>(out, phaseChanges ? uint32_t(phaseChanges->size()) : 0u);
    if (phaseChanges && player)
        for (auto const& [position, change] : *phaseChanges)
        {
            PutModelPosition(out, position);
            Put<uint64_t>(out, change.m_Flags | TeleporterBit(change.m_Flags, *player, sector, objectId, BlockOf(position)));
            PutOptional(out, change.m_AdditionalData);
        }
}

template<class Self, class IO>
void NetworkPacketEditedBlocks::Layout(Self& p, IO& io)
{
    io(PacketWire::Trailing{p.m_Body});
}
VS_SINGLE_PACKET_WIRE_IMPL(NetworkPacketEditedBlocks)

// ---- Edit requests and their broadcasts -----------------------------------------------------------

template<class Self, class IO>
void NetworkPacketUpdateBlockReceive::LayoutStatic(Self& p, IO& io)
{
    io(p.m_Terrain)(p.m_Slot)(p.m_Options);
}
template<class Self, class IO>
void NetworkPacketUpdateBlockReceive::LayoutElement(Self& e, IO& io)
{
    io(e.Position);
}
VS_MULTI_PACKET_WIRE_IMPL(NetworkPacketUpdateBlockReceive)

template<class Self, class IO>
void NetworkPacketUpdateModelReceive::Layout(Self& p, IO& io)
{
    io(p.m_Position)(PacketWire::Trailing{p.m_Data});
}
VS_SINGLE_PACKET_WIRE_IMPL(NetworkPacketUpdateModelReceive)

template<class Self, class IO>
void NetworkPacketUpdateModelSend::Layout(Self& p, IO& io)
{
    io(p.m_Terrain)(p.m_Position)(p.m_ItemID)(p.m_Flags)(p.m_Edit)(p.m_QuestEntryCount);
    // The entries carry no length of their own: a reader takes them together with the data.
    io(PacketWire::Trailing{p.m_QuestEntries})(PacketWire::Trailing{p.m_Data});
}
VS_SINGLE_PACKET_WIRE_IMPL(NetworkPacketUpdateModelSend)

uint64_t NetworkPacketUpdateModelSend::GetModelFlags(VECTOR3<long, long, long> const& sector, unsigned long objectId,
                                                     VECTOR3<long, long, long> const& position,
                                                     Terrain::ModelDesc_t const& d, Player_t const& player, bool extra)
{
    LOCK lock(*player.GetEditMutex(Player_t::EPlayerMutex_Edit), INFINITE);
    uint64_t flags = d.m_Flags;
    if (extra)
        flags |= uint64_t(1) << 35;
    if (d.m_Source == Terrain::ModelDesc_t::SOURCE_GENERATED_MODELS)
        flags |= uint64_t(1) << 20;
    flags |= LootBit(d, player.GetID());
    return flags | TeleporterBit(flags, player, sector, objectId, position);
}

// ---- Hints and progress --------------------------------------------------------------------------

NetworkPacketGenerateObject::NetworkPacketGenerateObject(SharedPointer<Player_t> const& player,
                                                         VECTOR3<long, long, long> const& sector,
                                                         unsigned long objectId,
                                                         VECTOR3<long, long, long> const& basePosition,
                                                         std::vector<TerrainObjectGenerateInfo> const& objects,
                                                         Terrain const& terrain)
    : NetworkSinglePacketSendOnly(NetworkPacketID(player, ~0ul), player, TYPE, 0xFFFFFFFFu, nullptr)
{
    std::vector<uint8_t>& out = m_Body;
    PutAddress(out, sector, objectId);
    Put<int64_t>(out, basePosition.x);
    Put<int64_t>(out, basePosition.y);
    Put<int64_t>(out, basePosition.z);
    VECTOR3<long, long, long> const from(basePosition.x * 2, basePosition.y * 2, basePosition.z * 2);
    for (TerrainObjectGenerateInfo const& o : objects)
    {
        VECTOR3<long, long, long> const v = terrain.GetVectorBetweenBlockPositions(from, o.m_Position);
        Put<int16_t>(out, int16_t(v.x));
        Put<int16_t>(out, int16_t(v.y));
        Put<int16_t>(out, int16_t(v.z));
        Put<uint64_t>(out, o.m_DefinitionID);
        Put<uint64_t>(out, o.m_Value);
        for (int16_t c : o.m_Second)
            Put<int16_t>(out, c);
        bool const extra = !o.m_Extra.empty();
        Put<uint32_t>(out, extra ? (o.m_Flags | FLAG_EXTRA) : (o.m_Flags & ~FLAG_EXTRA));
        if (extra)
        {
            Put<uint64_t>(out, o.m_Extra.size());
            PutBytes(out, o.m_Extra);
        }
    }
}

template<class Self, class IO>
void NetworkPacketGenerateObject::Layout(Self& p, IO& io)
{
    io(PacketWire::Trailing{p.m_Body});
}
VS_SINGLE_PACKET_WIRE_IMPL(NetworkPacketGenerateObject)

template<class Self, class IO>
void NetworkPacketGenerateCave::LayoutStatic(Self& p, IO& io)
{
    io(p.m_Terrain)(p.m_ChunkPosition)(p.m_Group);
}
template<class Self, class IO>
void NetworkPacketGenerateCave::LayoutElement(Self& e, IO& io)
{
    io(e.Point)(e.Bytes);
}
VS_MULTI_PACKET_WIRE_IMPL(NetworkPacketGenerateCave)

template<class Self, class IO>
void NetworkPacketChunkLoadingProgress::Layout(Self& p, IO& io)
{
    io(p.m_Progress);
}
VS_SINGLE_PACKET_WIRE_IMPL(NetworkPacketChunkLoadingProgress)

float NetworkPacketChunkLoadingProgress::ComputeProgress(Terrain& terrain, std::vector<VECTOR2<long, long>> const& columns)
{
    std::map<VECTOR2<long, long>, float> asked;
    float sum = 0;
    for (VECTOR2<long, long> const& column : columns)
    {
        VECTOR2<long, long> const big = terrain.ChunkPositionToTerrainBigChunkPosition(column);
        auto found = asked.find(big);
        if (found == asked.end())
            found = asked.emplace(big, terrain.GetBigChunkLoadingProgress(big)).first;
        sum += found->second;
    }
    return sum;
}
