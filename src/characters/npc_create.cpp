// NPC creation: from a spawn description, as a temporary NPC, and the steps every path shares.
#include "characters/npc.h"

#include <cmath>

#include "characters/ai.h"
#include "characters/characterbuff.h"
#include "content/buffmanager.h"
#include "content/model.h"
#include "content/species.h"
#include "quests/quest.h"

namespace
{
// The species and its model; false when either is missing.
bool NpcCreateLookUp(unsigned long speciesId, SharedPointer<Species const>& species,
                     SharedPointer<AnimatedModel>& model)
{
    species = Species::Get(speciesId);
    if (!species)
        return false;
    model = AnimatedModel::LoadFromFile(species->m_FileName);
    return static_cast<bool>(model);
}

void NpcCreateApplyBuff(SharedPointer<NPC_t> const& npc, uint64_t buffId, TIME now)
{
    SharedPointer<Buff const> definition = Buff::GetBuff(buffId);
    if (!definition)
        return;
    uint8_t const level = npc->GetLevelAsCauser(nullptr);
    SharedPointer<CharacterBuff> buff =
        Buff::CreateBuff(npc, SharedPointer<Entity>(), definition, now, 0.0, 0.0, 0, NO_QUEST_ID, level);
    if (buff)
        Entity::AddBuff(npc, npc, buff);
}
} // namespace

void NPC_t::FinishCreation(SharedPointer<NPC_t> const& npc, Species const& species)
{
    TIME const now = GetHighPrecisionTime();
    SharedPointer<AI_Base const> const ai = AI_Base::Get(npc->m_AIID);
    if (!ai || !ai->m_DisableSpeciesBuffs)
        for (uint64_t buffId : species.m_Buffs)
            NpcCreateApplyBuff(npc, buffId, now);
    if (ai)
        for (uint64_t buffId : ai->m_Buffs)
            NpcCreateApplyBuff(npc, buffId, now);
}

SharedPointer<NPC_t> NPC_t::CreateNPC(SharedPointer<Terrain> const& terrain, Terrain::ChunkContainer_t* column,
                                      std::string const& name, unsigned long species,
                                      std::pair<unsigned long, unsigned long> const& variation, unsigned long faction,
                                      double relativeHealth, double healthFactor, unsigned int displayValue,
                                      VECTOR3<double, double, double> const& position, double yaw,
                                      unsigned char minLevel, unsigned char maxLevel, signed char levelOffset,
                                      unsigned long flags, TerrainQuestSpawnInfo::NpcQuestInfoMap_t const& questInfo,
                                      std::set<unsigned long> const& phases, unsigned long aiId,
                                      unsigned long instanceId, unsigned long encounterIndex)
{
    SharedPointer<Species const> definition;
    SharedPointer<AnimatedModel> model;
    if (!NpcCreateLookUp(species, definition, model))
        return SharedPointer<NPC_t>();
    unsigned long const id = IdCounter.fetch_add(1) + 1;
    std::set<unsigned long> const chosen = phases.empty() ? std::set<unsigned long>{DEFAULT_QUEST_PHASE} : phases;
    SharedPointer<NPC_t> npc = MakeShared(new NPC_t(
        id, terrain, column, name, species, *model, variation, faction, relativeHealth, healthFactor, displayValue,
        position, position, yaw, SharedPointer<Character_t>(), 0, minLevel, maxLevel, levelOffset,
        flags & ~FLAG_DESPAWN_AFTER_TIME, TerrainQuestSpawnInfo::NpcQuestInfoMap_t(questInfo), {}, {}, {}, {}, {}, 0,
        1200, 2400, std::set<unsigned long>(chosen), std::set<unsigned long>(chosen), aiId, instanceId, encounterIndex,
        {}, definition->m_Scale, 0));
    FinishCreation(npc, *definition);
    AddToIdMap(npc);
    return npc;
}

SharedPointer<NPC_t> NPC_t::CreateTemporaryNPC(
    SharedPointer<Terrain> const& terrain, Terrain::ChunkContainer_t* column, std::string const& name,
    unsigned long species, std::pair<unsigned long, unsigned long> const& variation, unsigned long faction,
    double relativeHealth, double healthFactor, unsigned int displayValue, VECTOR3<double, double, double> const& position,
    double yaw, SharedPointer<Character_t> const& master, bool despawnOnMasterDeath, unsigned long flags,
    TerrainQuestSpawnInfo::NpcQuestInfoMap_t const& questInfo, unsigned long aiId, unsigned long instanceId,
    unsigned long encounterIndex, bool despawnOnMasterOutOfCombat, unsigned long despawnMs,
    ENPCMasterDependency dependency, QuestAreaLimits_t&& characterMap,
    std::set<std::pair<unsigned long, unsigned short>>&& pairSet)
{
    SharedPointer<Species const> definition;
    SharedPointer<AnimatedModel> model;
    if (!NpcCreateLookUp(species, definition, model))
        return SharedPointer<NPC_t>();
    unsigned long const id = (TemporaryIdCounter.fetch_add(1) + 1) + TEMPORARY_NPC_ID_OFFSET;
    uint8_t masterFlags = 0;
    if (despawnOnMasterDeath)
        masterFlags |= MASTER_FLAG_DESPAWN_ON_MASTER_DEATH;
    if (despawnOnMasterOutOfCombat)
        masterFlags |= MASTER_FLAG_DESPAWN_ON_MASTER_OUT_OF_COMBAT;
    if (dependency == ENPCMasterDependency_Full)
        masterFlags |= MASTER_FLAG_FOLLOW_MASTER_STATE | MASTER_FLAG_OWN_COMBAT_STATE;
    else if (dependency == ENPCMasterDependency_State)
        masterFlags |= MASTER_FLAG_FOLLOW_MASTER_STATE;
    uint32_t despawnTicks = static_cast<uint32_t>(despawnMs / 50);
    unsigned long ownFlags = flags & ~FLAG_DESPAWN_AFTER_TIME;
    if (despawnTicks != 0)
        ownFlags |= FLAG_DESPAWN_AFTER_TIME;
    else
        despawnTicks = 1200;
    SharedPointer<NPC_t> npc = MakeShared(new NPC_t(
        id, terrain, column, name, species, *model, variation, faction, relativeHealth, healthFactor, displayValue,
        position, position, yaw, master, masterFlags, 0, 50, 0, ownFlags,
        TerrainQuestSpawnInfo::NpcQuestInfoMap_t(questInfo), {}, {}, {}, {}, {}, 0, despawnTicks, 2400,
        std::set<unsigned long>{DEFAULT_QUEST_PHASE}, std::set<unsigned long>{DEFAULT_QUEST_PHASE}, aiId, instanceId,
        encounterIndex, std::move(pairSet), definition->m_Scale, 0));
    FinishCreation(npc, *definition);
    npc->m_LimitToQuestAreas = std::move(characterMap);
    AddToIdMap(npc);
    return npc;
}
