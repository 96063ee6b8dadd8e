#include "characters/npc.h"
#include "content/model.h"
#include "content/species.h"
#include "terrain/specialterrains.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "characters/characterbuff.h"

#include "characters/player.h"
#include "network/network.h"
#include "scripting/luafunctions_common.h"
#include "terrain/terrain.h"

std::atomic<uint64_t> NPC_t::IdCounter{0};
std::atomic<uint64_t> NPC_t::TemporaryIdCounter{0};

namespace
{
SharedMutex NpcIdMapMutex;
// Weak: the column owns the NPC; an entry whose NPC is gone counts as absent.
std::unordered_map<uint64_t, WeakPointer<NPC_t>> NpcIdMap; // guarded by NpcIdMapMutex
} // namespace

void NPC_t::RaiseIdCounter(uint64_t id)
{
    uint64_t current = IdCounter.load();
    while (current < id && !IdCounter.compare_exchange_weak(current, id))
    {
    }
}

std::size_t NPC_t::GetIdMapSize()
{
    SHAREDLOCK lock(NpcIdMapMutex);
    return NpcIdMap.size();
}

NPCReplaceAttitudeMutexTable NPC_t::ReplaceAttitudeMutexes;

NPC_t::NPC_t(unsigned long id, double scale)
    : Character_t(scale, {}, {}, {}), m_ID(id), m_IndividualAttitudes(MakeShared(new IndividualAttitudeMap_t()))
{
}

NPC_t::NPC_t(unsigned long id, SharedPointer<Terrain> const& terrain, Terrain::ChunkContainer_t* column,
             std::string const& name, unsigned long species, AnimatedModel const& model,
             std::pair<unsigned long, unsigned long> const& variation, unsigned long faction, double healthRelative,
             double healthFactor, unsigned int displayValue, VECTOR3<double, double, double> const& position,
             VECTOR3<double, double, double> const& homePosition, double yaw, SharedPointer<Character_t> const& master,
             unsigned char masterFlags, unsigned char minLevel, unsigned char maxLevel, signed char levelOffset,
             unsigned long flags, TerrainQuestSpawnInfo::NpcQuestInfoMap_t&& questInfo, PersonalLoot_t&& personalLoot,
             GroupLoot_t&& groupLoot, CurrencyAmounts_t&& currencies, std::map<unsigned long, unsigned long>&& lootRights,
             std::map<unsigned long, LootGroupDesc_t>&& lootGroups, int elapsedCounter, unsigned int despawnDelay,
             unsigned int respawnThreshold, std::set<unsigned long>&& defaultPhases,
             std::set<unsigned long>&& currentPhases, unsigned long aiId, unsigned long instance,
             unsigned long encounterIndex, std::set<std::pair<unsigned long, unsigned short>>&& pairs, double scale,
             unsigned long lastTick)
    : Character_t(scale, std::move(pairs), std::move(lootRights), std::move(lootGroups)), m_ID(id),
      m_IndividualAttitudes(MakeShared(new IndividualAttitudeMap_t()))
{
    m_Column = column;
    m_Terrain = terrain;
    m_Master = master;
    m_Name = name;
    m_SpeciesID = species;
    m_DefaultSpeciesID = species;
    m_HalfWidths = model.GetHalfExtent();
    m_SizeInBlocks = VECTOR3<long, long, long>(long(std::ceil(4.0 * m_HalfWidths.x)), long(std::ceil(4.0 * m_HalfWidths.y)),
                                               long(std::ceil(4.0 * m_HalfWidths.z)));
    m_Variation = variation;
    m_DefaultVariation = variation;
    m_FactionID = faction;
    m_EncounterIndex = int64_t(encounterIndex);
    m_AIID = aiId;
    m_DefaultAIID = aiId;
    m_DefaultPhases = std::move(defaultPhases);
    m_Phases = std::move(currentPhases);
    m_HealthRelative = healthRelative;
    m_Dead = healthRelative == 0.0;
    m_HealthFactor = healthFactor;
    m_HealthMultiplier = healthFactor;
    m_HomePosition = homePosition;
    m_HomeYaw = float(yaw);
    m_DisplayValue = displayValue;
    m_Flags = flags & ~FLAG_TEMPORARY_CHANGE;
    m_MasterFlags = masterFlags;
    m_MinLevel = minLevel;
    m_MaxLevel = maxLevel;
    m_LevelOffset = levelOffset;
    if (elapsedCounter != NO_ELAPSED_COUNTER)
        m_ElapsedCounter = elapsedCounter;
    m_DespawnDelay = std::min<unsigned int>(despawnDelay, 0x7FFFFFFFu);
    m_RespawnThreshold = respawnThreshold;
    m_PersonalLoot = std::move(personalLoot);
    m_GroupLoot = std::move(groupLoot);
    m_NamedValues = std::move(currencies);
    m_QuestInfo = std::move(questInfo);
    m_InstanceID = instance;
    m_Position = position;
    m_Rotation = VECTOR3<double, double, double>(0.0, yaw, 0.0);
    if (lastTick != 0)
        m_LastTickNumber = lastTick;
}

NPC_t::~NPC_t()
{
    Destruct(m_Buffs);
}

SharedPointer<NPC_t> NPC_t::GetNpcByID(uint64_t id)
{
    SHAREDLOCK lock(NpcIdMapMutex);
    auto found = NpcIdMap.find(id);
    return found == NpcIdMap.end() ? SharedPointer<NPC_t>() : found->second.GetShared();
}

bool NPC_t::AddToIdMap(SharedPointer<NPC_t> const& npc)
{
    if (!npc)
        return false;
    LOCK lock(NpcIdMapMutex);
    auto [entry, inserted] = NpcIdMap.try_emplace(npc->m_ID, npc);
    if (inserted)
        return true;
    if (entry->second.GetShared())
        return false;
    entry->second = npc;
    return true;
}

void NPC_t::RemoveFromIdMap() const
{
    LOCK lock(NpcIdMapMutex);
    auto found = NpcIdMap.find(m_ID);
    if (found != NpcIdMap.end() && found->second.GetUnsafe() == this)
        NpcIdMap.erase(found);
}

void NPC_t::ForceDeletion(SharedPointer<NPC_t> const& npc, bool)
{
    if (!npc)
        return;
    LOCK lock(*npc->GetDefaultMutex());
    npc->m_BeingRemoved = true;
    if (SharedPointer<Character_t> master = npc->m_Master.GetShared().DynamicCast<Character_t>())
        master->RemoveFollower(npc->m_ID);
    npc->RemoveFromIdMap();
}

void NPC_t::ClearOnEvade(SharedPointer<NPC_t> const& npc)
{
    if (!npc)
        return;
    npc->m_TemporaryData.clear();
    npc->m_Taggers.clear();
    npc->m_LootGroups.clear();
    npc->m_Data.clear();
    npc->m_AttachedPackets.clear();
}

std::vector<SharedPointer<Player_t>> NPC_t::GetSubscribedPlayers() const
{
    std::vector<SharedPointer<Player_t>> players;
    for (WeakPointer<Player_t> const& viewer : m_Viewers)
        if (SharedPointer<Player_t> player = viewer.GetShared())
            players.push_back(player);
    return players;
}

void NPC_t::SendNpcInfo(SharedPointer<Player_t> const& player) const
{
    // The description itself lands with the NPC code; the attached packets follow it.
    ReplayAttachedPackets(player);
}

bool NPC_t::CountAsPlayerForBuffDuration() const
{
    if (SharedPointer<CharacterBase> master = m_Master.GetShared())
        return master->CountAsPlayerForBuffDuration();
    return (m_Flags & 0x10000) != 0;
}

bool NPC_t::CountAsPlayerForAttackable() const
{
    if (SharedPointer<CharacterBase> master = m_Master.GetShared())
        return master->CountAsPlayerForAttackable();
    return (m_Flags & 0x30000) != 0;
}

namespace
{
uint8_t ClampNpcLevel(uint8_t base, uint8_t minLevel, uint8_t maxLevel, int8_t offset)
{
    // When the minimum exceeds the maximum the minimum wins.
    int const clamped = std::max<int>(std::min<int>(base, maxLevel), minLevel);
    int const level = clamped + offset;
    return level <= 1 ? 1 : level > 254 ? 255 : static_cast<uint8_t>(level);
}
} // namespace

uint8_t NPC_t::GetLevelAsTarget(Entity const* causer) const
{
    uint8_t base = 50;
    if (SharedPointer<CharacterBase> master = m_Master.GetShared())
        base = master->GetLevelAsTarget(causer);
    else if (causer)
        base = causer->GetMasterOrSelf()->GetLevelAsCauser(nullptr);
    return ClampNpcLevel(base, m_MinLevel, m_MaxLevel, m_LevelOffset);
}

uint8_t NPC_t::GetLevelAsCauser(Entity const* target) const
{
    uint8_t base = 50;
    if (SharedPointer<CharacterBase> master = m_Master.GetShared())
        base = master->GetLevelAsCauser(target);
    else if (target)
        base = target->GetMasterOrSelf()->GetLevelAsCauser(nullptr);
    return ClampNpcLevel(base, m_MinLevel, m_MaxLevel, m_LevelOffset);
}

Entity* NPC_t::GetMasterOrSelf() const
{
    if (SharedPointer<CharacterBase> master = m_Master.GetShared())
        return master->GetMasterOrSelf();
    return const_cast<NPC_t*>(this);
}

SharedMutex* NPC_t::GetDefaultMutex() const
{
    if (SharedPointer<CharacterBase> master = m_Master.GetShared())
        return master->GetDefaultMutex();
    return GetMutex(m_ID);
}

CharacterBase::AttitudeInfo_t NPC_t::GetAttitudeInfo()
{
    if (SharedPointer<CharacterBase> master = m_Master.GetShared())
        return master->GetAttitudeInfo();
    AttitudeInfo_t info;
    info.CharacterKind = 0;
    info.FactionID = m_FactionID;
    info.IsPlayer = false;
    info.AttitudeFlags = m_Flags;
    if (m_EncounterIndex != -1)
        info.AttitudeFlags |= 1ull << 24;
    if (m_HealthRelative >= m_BehaviourHealthThreshold) // false while there is no threshold (NaN)
        info.AttitudeFlags |= 1ull << 18;
    info.BaseAttitude = std::min<uint32_t>(m_BaseAttitude & 3, 2);
    info.Character = this;
    SHAREDLOCK lock(GetReplaceAttitudeMutex());
    if (!m_IndividualAttitudes->empty())
        info.IndividualAttitudes = MakeShared(new IndividualAttitudes_t(m_IndividualAttitudes, &GetReplaceAttitudeMutex()));
    return info;
}

void NPC_t::ReplaceForPlayer(SharedPointer<CharacterBase> const& character, std::string const& key,
                             AttitudeTowardsIndividual_t const& attitude)
{
    if (!character)
        return;
    LOCK lock(GetReplaceAttitudeMutex());
    auto& entry = (*m_IndividualAttitudes)[character.Get()];
    entry.first = character;
    entry.second.emplace_back(key, attitude);
}

void NPC_t::UndoReplaceForPlayer(CharacterBase const* character, std::string const& key)
{
    LOCK lock(GetReplaceAttitudeMutex());
    auto found = m_IndividualAttitudes->find(character);
    if (found == m_IndividualAttitudes->end())
        return;
    auto& list = found->second.second;
    std::erase_if(list, [&key](auto const& item) { return item.first == key; });
    if (list.empty())
        m_IndividualAttitudes->erase(found);
}

uint64_t NPC_t::GetThreat(CharacterBase const* other) const
{
    SharedPointer<CharacterBase> taunter = m_Taunter.GetShared();
    if (taunter && taunter.Get() == other)
        return ~0ull;
    return CharacterBase::GetThreat(other);
}

bool NPC_t::IsInCombat() const
{
    if (!m_InCombatWith.empty() || !m_AlliesInCombat.empty())
        return true;
    if (SharedPointer<CharacterBase> master = m_Master.GetShared())
        return master->IsInCombat();
    return false;
}


SharedPointer<Terrain> NPC_t::GetTerrain() const
{
    return m_Terrain;
}
