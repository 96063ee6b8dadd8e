// NPCs of chunk columns: creation from spawns and the record of a column's ".npcs" companion.
#include "characters/npc.h"

#include "common/file.h"
#include "common/fileio.h"
#include "common/serialization.h"

SharedPointer<NPC_t> NPC_t::CreateNPC(SharedPointer<Terrain> const& terrain, Terrain::ChunkContainer_t* column,
                                      std::string const& name, uint64_t speciesId,
                                      std::pair<uint64_t, uint64_t> const& variation, uint8_t level,
                                      uint8_t levelRange, VECTOR3<double, double, double> const& position,
                                      double facing, uint8_t movementKind, uint64_t instance,
                                      TerrainQuestSpawnInfo::NpcQuestInfoMap_t const& questInfo, uint64_t aiId,
                                      std::set<uint64_t> const& phases)
{
    uint64_t const id = IdCounter.fetch_add(1);
    SharedPointer<NPC_t> npc = MakeShared(new NPC_t(id));
    npc->m_Name = name;
    npc->m_SpeciesID = speciesId;
    npc->m_Variation = variation;
    npc->m_MinLevel = level;
    npc->m_MaxLevel = uint8_t(std::min<unsigned>(255u, unsigned(level) + levelRange));
    npc->m_Position = position;
    npc->m_Rotation = VECTOR3<double, double, double>(0, facing, 0);
    npc->m_MovementKind = movementKind;
    npc->m_InstanceID = instance;
    npc->m_QuestInfo = questInfo;
    npc->m_AIID = aiId;
    npc->m_Phases = phases.empty() ? std::set<uint64_t>{Terrain::DEFAULT_PHASE} : phases;
    npc->m_Terrain = terrain;
    npc->m_Column = column;
    AddToIdMap(npc);
    return npc;
}

SharedPointer<NPC_t> NPC_t::CreateNPC(SharedPointer<Terrain> const& terrain, Terrain::ChunkContainer_t* column,
                                      ReadOnlyFileBase_t& file, unsigned, uint64_t instance)
{
    uint8_t lengthBytes[4];
    if (!ReadExact(file, lengthBytes, 4))
        return SharedPointer<NPC_t>();
    uint32_t length = 0;
    Network::CBuffer_t lengthIn(lengthBytes, 4);
    Network::TryDeserialize(lengthIn, length);
    if (length > MAX_RECORD_LENGTH || int64_t(length) > int64_t(file.GetSize()) - file.GetFilePointer())
        return SharedPointer<NPC_t>();
    std::vector<uint8_t> bytes(length);
    if (!ReadExact(file, bytes.data(), length))
        return SharedPointer<NPC_t>();

    uint64_t id = 0, speciesId = 0, flags = 0, aiId = ~0ull;
    std::pair<uint64_t, uint64_t> variation{0, 0};
    VECTOR3<double, double, double> position;
    double facing = 0, health = 1.0;
    uint8_t minLevel = 1, maxLevel = 255, movementKind = 0;
    int8_t levelOffset = 0;
    uint16_t nameLength = 0;
    Network::CBuffer_t in(bytes);
    if (!Network::TryDeserialize(in, id, speciesId, variation.first, variation.second, position.x, position.y,
                                 position.z, facing))
        return SharedPointer<NPC_t>();
    Network::TryDeserialize(in, flags, minLevel, maxLevel, levelOffset, health, movementKind, aiId);
    std::string name;
    if (Network::TryDeserialize(in, nameLength) && nameLength <= in.m_Size)
    {
        name.assign(reinterpret_cast<char const*>(in.m_Data), nameLength);
        in.m_Data += nameLength;
        in.m_Size -= nameLength;
    }
    std::set<uint64_t> phases;
    uint32_t phaseCount = 0;
    if (Network::TryDeserialize(in, phaseCount))
        for (uint32_t i = 0; i < phaseCount && in.m_Size >= 8; ++i)
        {
            uint64_t phase = 0;
            Network::TryDeserialize(in, phase);
            phases.insert(phase);
        }

    SharedPointer<NPC_t> npc = MakeShared(new NPC_t(id));
    npc->m_Name = std::move(name);
    npc->m_SpeciesID = speciesId;
    npc->m_Variation = variation;
    npc->m_Position = position;
    npc->m_Rotation = VECTOR3<double, double, double>(0, facing, 0);
    npc->m_Flags = flags;
    npc->m_MinLevel = minLevel;
    npc->m_MaxLevel = maxLevel;
    npc->m_LevelOffset = levelOffset;
    npc->m_HealthRelative = health;
    npc->m_MovementKind = movementKind;
    npc->m_AIID = aiId;
    npc->m_Phases = phases.empty() ? std::set<uint64_t>{Terrain::DEFAULT_PHASE} : std::move(phases);
    npc->m_InstanceID = instance;
    npc->m_Terrain = terrain;
    npc->m_Column = column;
    AddToIdMap(npc);
    return npc;
}

bool NPC_t::WriteToFile(FileBase_t& file) const
{
    Network::DynamicBuffer_t body;
    uint16_t const nameLength = uint16_t(std::min<std::size_t>(m_Name.size(), 0xFFFF));
    Network::Serialize(body, uint64_t(m_ID), m_SpeciesID, m_Variation.first, m_Variation.second, m_Position.x,
                       m_Position.y, m_Position.z, m_Rotation.y, m_Flags, m_MinLevel, m_MaxLevel, m_LevelOffset,
                       m_HealthRelative, m_MovementKind, m_AIID, nameLength);
    body.m_Data.insert(body.m_Data.end(), m_Name.begin(), m_Name.begin() + nameLength);
    body.m_Position = body.m_Data.size();
    Network::Serialize(body, uint32_t(m_Phases.size()));
    for (uint64_t phase : m_Phases)
        Network::Serialize(body, phase);
    Network::DynamicBuffer_t record;
    Network::Serialize(record, uint32_t(body.m_Data.size()));
    record.m_Data.insert(record.m_Data.end(), body.m_Data.begin(), body.m_Data.end());
    unsigned int done = 0;
    return file.Write(record.m_Data.data(), unsigned(record.m_Data.size()), done) == 0 &&
           done == record.m_Data.size();
}
