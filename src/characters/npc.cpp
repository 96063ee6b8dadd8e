#include "characters/npc.h"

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

NPC_t::NPC_t(unsigned long id, double scale) : Character_t(scale, {}, {}, {}), m_ID(id) {}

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
    info.BaseAttitude = m_BaseAttitude;
    info.Character = this;
    return info;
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
