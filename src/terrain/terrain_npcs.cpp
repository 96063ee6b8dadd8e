// NPC creation on a terrain: the column of the position is fetched (loaded or generated if
// needed) and held exclusively for its characters while the NPC is made and joins it.
#include "terrain/terrain.h"

#include <algorithm>
#include <cmath>

#include "characters/character.h"
#include "characters/npc.h"

SharedPointer<NPC_t> Terrain::CreateNPC(SharedPointer<Terrain> const& terrain, std::string const& name,
                                        unsigned long species, std::pair<unsigned long, unsigned long> const& variation,
                                        unsigned long faction, double relativeHealth, double healthFactor,
                                        unsigned int displayValue, VECTOR3<double, double, double> const& position,
                                        double yaw, unsigned char minLevel, unsigned char maxLevel,
                                        bool useTerrainLevel, signed char levelOffset, unsigned long flags,
                                        TerrainQuestSpawnInfo::NpcQuestInfoMap_t const& questInfo,
                                        std::set<unsigned long> const& phases, unsigned long aiId,
                                        unsigned long instanceId, unsigned long encounterIndex)
{
    if (!terrain)
        return SharedPointer<NPC_t>();
    std::unique_ptr<Lockable> lock;
    ChunkContainer_t* const column = terrain->GetChunkContainer(
        terrain->GetChunkPositionByPlayerPosition(VECTOR2<double, double>(position.x, position.z)), true, true, &lock,
        EChunkContainerLock::CharactersExclusive, instanceId);
    if (column == nullptr || !lock)
        return SharedPointer<NPC_t>();
    if (useTerrainLevel)
    {
        unsigned char level = minLevel, range = 0;
        terrain->GetNpcLevel(*column,
                             VECTOR3<long, long, long>(long(std::floor(position.x)), long(std::floor(position.y)),
                                                       long(std::floor(position.z))),
                             level, range);
        minLevel = level;
        maxLevel = static_cast<unsigned char>(std::min(255u, unsigned(level) + range));
    }
    SharedPointer<NPC_t> npc =
        NPC_t::CreateNPC(terrain, column, name, species, variation, faction, relativeHealth, healthFactor, displayValue,
                         position, yaw, minLevel, maxLevel, levelOffset, flags, questInfo, phases, aiId, instanceId,
                         encounterIndex);
    if (npc)
        column->m_NPCs[npc.Get()] = npc;
    return npc;
}

SharedPointer<NPC_t> Terrain::CreateTemporaryNPC(
    SharedPointer<Terrain> const& terrain, std::string const& name, unsigned long species,
    std::pair<unsigned long, unsigned long> const& variation, unsigned long faction, double relativeHealth,
    double healthFactor, unsigned int displayValue, VECTOR3<double, double, double> const& position, double yaw,
    SharedPointer<Character_t> const& master, bool despawnOnMasterDeath, std::vector<std::string> const& followerNames,
    unsigned long flags, TerrainQuestSpawnInfo::NpcQuestInfoMap_t const& questInfo, unsigned long aiId,
    unsigned long instanceId, unsigned long encounterIndex, bool despawnOnMasterOutOfCombat, unsigned long despawnMs,
    uint32_t dependency, std::map<uint64_t, std::vector<std::pair<uint16_t, VECTOR2<uint16_t, uint16_t>>>>&& characterMap,
    std::set<std::pair<unsigned long, unsigned short>>&& pairSet)
{
    if (!terrain)
        return SharedPointer<NPC_t>();
    SharedPointer<NPC_t> npc;
    {
        std::unique_ptr<Lockable> lock;
        ChunkContainer_t* const column = terrain->GetChunkContainer(
            terrain->GetChunkPositionByPlayerPosition(VECTOR2<double, double>(position.x, position.z)), true, true,
            &lock, EChunkContainerLock::CharactersExclusive, instanceId);
        if (column == nullptr || !lock)
            return SharedPointer<NPC_t>();
        npc = NPC_t::CreateTemporaryNPC(terrain, column, name, species, variation, faction, relativeHealth,
                                        healthFactor, displayValue, position, yaw, master, despawnOnMasterDeath, flags,
                                        questInfo, aiId, instanceId, encounterIndex, despawnOnMasterOutOfCombat,
                                        despawnMs, static_cast<NPC_t::ENPCMasterDependency>(dependency),
                                        std::move(characterMap), std::move(pairSet));
        if (!npc)
            return npc;
        column->m_NPCs[npc.Get()] = npc;
    }
    if (master)
        master->AddFollower(npc->GetID(), followerNames);
    return npc;
}
