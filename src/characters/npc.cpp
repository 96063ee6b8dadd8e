#include "characters/npc.h"
#include "content/species.h"
#include "terrain/specialterrains.h"

#include <algorithm>

#include "characters/characterbuff.h"

#include "characters/player.h"
#include "network/network.h"
#include "scripting/luafunctions_common.h"
#include "terrain/terrain.h"

std::atomic<uint64_t> NPC_t::IdCounter{0};

namespace
{
SharedMutex NpcIdMapMutex;
std::map<uint64_t, WeakPointer<NPC_t>> NpcIdMap; // guarded by NpcIdMapMutex
} // namespace

NPCReplaceAttitudeMutexTable NPC_t::ReplaceAttitudeMutexes;

NPC_t::NPC_t(unsigned long id, double scale)
    : Character_t(scale, {}, {}, {}), m_ID(id), m_IndividualAttitudes(MakeShared(new IndividualAttitudeMap_t()))
{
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

void NPC_t::AddToIdMap(SharedPointer<NPC_t> const& npc)
{
    if (!npc)
        return;
    LOCK lock(NpcIdMapMutex);
    NpcIdMap[npc->m_ID] = npc;
}

void NPC_t::RemoveFromIdMap() const
{
    LOCK lock(NpcIdMapMutex);
    NpcIdMap.erase(m_ID);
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

uint64_t NPC_t::GetMaxNumFollowers(std::string const& category) const
{
    auto found = m_FollowerLimits.find(category);
    return found == m_FollowerLimits.end() ? 0 : found->second;
}

SharedPointer<Terrain> NPC_t::GetTerrain() const
{
    return m_Terrain;
}
