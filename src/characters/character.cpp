#include "characters/character.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "characters/characterbuff.h"
#include "characters/npc.h"
#include "characters/party.h"
#include "characters/player.h"
#include "content/buffmanager.h"
#include "content/factions.h"
#include "content/items.h"
#include "network/networkpackets_catalogue.h"
#include "quests/quest.h"
#include "scripting/luafunctions_common.h"
#include "terrain/terraineffect.h"
#include "server/jobmanager.h"
#include "terrain/terrain.h"

// ---------------------------------------------------------------------------------------
// Random numbers
// ---------------------------------------------------------------------------------------

XOrShift_RNG_64::XOrShift_RNG_64(uint64_t seed) : m_State(seed == 0 ? 1 : seed)
{
    for (int i = 0; i < 20; ++i)
        (*this)();
}

uint64_t XOrShift_RNG_64::operator()()
{
    uint64_t x = m_State;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    m_State = x;
    return x;
}

double XOrShift_RNG_64::GetDouble()
{
    double const value = static_cast<double>((*this)()) * 0x1p-64;
    return value >= 1.0 ? 0.9999999999999999 : value;
}

XOrShift_RNG_64 GetGoodFastRandomNumberGenerator()
{
    return XOrShift_RNG_64(static_cast<uint64_t>(GetHighPrecisionTime().m_Ticks));
}

thread_local LockedEntities_t LockedEntities_t::Empty;

LockedEntities_t& LockedEntities_t::None()
{
    Empty.Entities.clear();
    Empty.ScriptCallsAllowed = true;
    Empty.ScriptCallRequested = false;
    return Empty;
}

// ---------------------------------------------------------------------------------------
// Entity
// ---------------------------------------------------------------------------------------

Entity::Mutexes_t Entity::Mutexes;
std::atomic<uint64_t> Entity::CurrentUniqueCastID{0};
BuffCauserID_t const Entity::INVALID_BUFF_CAUSER_ID{EBuffCauser_NPC, ~0ul};
Entity::BuffUniqueMap_t Entity::BuffUniqueMap;
MUTEX Entity::BuffUniqueMutex;

Entity::~Entity()
{
    m_AttachedPackets.clear();
    m_Data.clear();
    m_TemporaryData.clear();
}

double Entity::ModifyValueEquipment(SharedPointer<Entity> const&, SharedPointer<Entity> const&, SharedPointer<Entity> const&,
                                    std::string const&, double value, unsigned long, TIME, XOrShift_RNG_64&,
                                    std::vector<ModifyValueTalentBuffDesc_t>&, DeferredActions_t&, LockedEntities_t&)
{
    return value;
}

double Entity::ModifyValueEquipment(SharedPointer<Entity> const&, SharedPointer<Entity> const&, SharedPointer<Entity> const&,
                                    std::vector<std::string> const&, double value, unsigned long, TIME, XOrShift_RNG_64&,
                                    std::vector<ModifyValueTalentBuffDesc_t>&, DeferredActions_t&, LockedEntities_t&)
{
    return value;
}

double Entity::ModifyValueEquipment(std::string const&, double value)
{
    return value;
}

double Entity::ModifyValueEquipment(std::vector<std::string> const&, double value)
{
    return value;
}

double Entity::ModifyValueBuffAndTalent(SharedPointer<Entity> const& self, SharedPointer<Entity> const& other,
                                        std::string const& key, double value, TIME time) const
{
    // No talents here: the buffs' modifiers, limited ones included.
    return ModifyValueBuffIncludeLimited(self, other, key, value, time);
}

double Entity::ModifyValueBuffAndTalent(SharedPointer<Entity> const& self, SharedPointer<Entity> const& other,
                                        std::vector<std::string> const& keys, double value, TIME time) const
{
    return ModifyValueBuffIncludeLimited(self, other, keys, value, time);
}

double Entity::ModifyValueBuffAndTalent(SharedPointer<Entity> const& self, SharedPointer<Entity> const& causer,
                                        SharedPointer<Entity> const&, std::string const& key, double value, unsigned long,
                                        TIME time, XOrShift_RNG_64&, std::vector<ModifyValueTalentBuffDesc_t>&,
                                        DeferredActions_t&, LockedEntities_t&) const
{
    return ModifyValueBuffAndTalent(self, causer, key, value, time);
}

double Entity::ModifyValueBuffAndTalent(SharedPointer<Entity> const& self, SharedPointer<Entity> const& causer,
                                        SharedPointer<Entity> const&, std::vector<std::string> const& keys, double value,
                                        unsigned long, TIME time, XOrShift_RNG_64&, std::vector<ModifyValueTalentBuffDesc_t>&,
                                        DeferredActions_t&, LockedEntities_t&) const
{
    return ModifyValueBuffAndTalent(self, causer, keys, value, time);
}

namespace
{
template <class Flag>
bool AnyBuffDefinitionHas(BuffMap_t const& buffs, Flag flag)
{
    for (auto const& [key, inner] : buffs)
        for (auto const& [id, buff] : inner)
            if (buff && buff->Definition && flag(*buff->Definition))
                return true;
    return false;
}
} // namespace

bool Entity::GetAIDoNotAttack() const
{
    return AnyBuffDefinitionHas(GetBuffs(), [](Buff const& b) { return b.m_DoNotAttack; });
}

bool Entity::GetAIDoNotHeal() const
{
    return AnyBuffDefinitionHas(GetBuffs(), [](Buff const& b) { return b.m_DoNotHeal; });
}

// ---- attached packets -------------------------------------------------------------------

void Entity::AttachNetworkPacket(SharedPointer<NetworkPacket> const& packet, SharedPointer<Entity> const& entity)
{
    if (!packet || !entity)
        return;
    entity->m_AttachedPackets.push_back(packet);
    JobManager::AddNewJob(QUEUE_PRIORITY_1,
                          MakeShared<QueueJob>(new QueueJobLambda([packet, entity] { SendNetworkPacket(packet, entity); })), 0);
}

void Entity::SendNetworkPacket(SharedPointer<NetworkPacket> const& packet, SharedPointer<Entity> const& entity)
{
    if (!packet || !entity)
        return;
    LOCK lock(*entity->GetDefaultMutex(), INFINITE);
    switch (entity->GetEntityType())
    {
    case EBuffCauser_NPC:
        // The column's subscribers; an NPC on no column reaches nobody.
        if (NPC_t* npc = dynamic_cast<NPC_t*>(entity.Get()))
            for (SharedPointer<Player_t> const& player : npc->GetSubscribedPlayers())
                NetworkClass::SendPacketToClient(packet, player, ENetworkPriority_2);
        break;
    case EBuffCauser_Player:
    {
        SharedPointer<Player_t> player = entity.DynamicCast<Player_t>();
        if (player)
            Player_t::SendPacketsToGroupAndNearby(player, &packet, 1, &lock, player->m_Position->m_Terrain, ENetworkPriority_2);
        break;
    }
    default:
        break; // vehicles, ships, other space objects: the packet waits for replay
    }
}

void Entity::ReplayAttachedPackets(SharedPointer<Player_t> const& player) const
{
    for (SharedPointer<NetworkPacket> const& packet : m_AttachedPackets)
        NetworkClass::SendPacketToClient(packet, player, ENetworkPriority_3);
}

// ---------------------------------------------------------------------------------------
// CharacterBase
// ---------------------------------------------------------------------------------------


CharacterBase::CharacterBase(double scale, std::set<std::pair<unsigned long, unsigned short>>&& pairs,
                             std::map<unsigned long, unsigned long>&& taggers,
                             std::map<unsigned long, LootGroupDesc_t>&& lootGroups)
    : m_Scale(scale), m_QuestSpawnPairs(std::move(pairs)), m_Taggers(std::move(taggers)), m_LootGroups(std::move(lootGroups))
{
}

CharacterBase::~CharacterBase() = default;

uint64_t CharacterBase::GetThreat(CharacterBase const* other) const
{
    auto found = m_InCombatWith.find(other);
    return found == m_InCombatWith.end() ? 0 : found->second.Threat;
}

std::vector<SharedPointer<TerrainEffect>> CharacterBase::GetCurrentAttackEffectsInternal(SharedPointer<CharacterBase> const& self,
                                                                                        TIME const& time) const
{
    return GetCurrentBuffEffects(self, time);
}

std::pair<uint32_t, bool> CharacterBase::GetAttitude(CharacterBase* other)
{
    if (!other)
        return {0, true};
    return GetAttitude(GetAttitudeInfo(), other->GetAttitudeInfo());
}

std::pair<uint32_t, bool> CharacterBase::AttitudeInfo_t::GetNPCAttitude(AttitudeInfo_t const& other) const
{
    uint64_t mask = 1ull << 18;
    if (other.CharacterKind == 1 || (other.CharacterKind == 0 && (other.AttitudeFlags & 0x30000) != 0))
        mask |= 1ull << 27;
    uint32_t attitude = BaseAttitude;
    bool attackable = (AttitudeFlags & mask) == 0;
    if (IndividualAttitudes && IndividualAttitudes->first && IndividualAttitudes->second)
    {
        SHAREDLOCK lock(*IndividualAttitudes->second);
        IndividualAttitudeMap_t const& overrides = *IndividualAttitudes->first;
        auto found = overrides.find(other.Character);
        if (found != overrides.end() && !found->second.second.empty())
        {
            AttitudeTowardsIndividual_t const& last = found->second.second.back().second;
            if (last.AttitudeSet != 0)
                attitude = last.Attitude;
            if (last.AttackableSet != 0)
                attackable = last.Attackable;
        }
    }
    return {attitude, attackable};
}

std::pair<uint32_t, bool> CharacterBase::GetAttitude(AttitudeInfo_t const& a, AttitudeInfo_t const& b)
{
    bool const aKnown = a.CharacterKind == 0 || a.CharacterKind == 1;
    bool const bKnown = b.CharacterKind == 0 || b.CharacterKind == 1;
    if (!aKnown || !bKnown)
        return {0, true};
    // Between two registered factions the faction rule decides; an identifier that names no
    // faction gives friendly.
    auto factions = [](AttitudeInfo_t const& x, AttitudeInfo_t const& y) -> uint32_t {
        Faction const* const fx = Faction::Get(x.FactionID);
        Faction const* const fy = Faction::Get(y.FactionID);
        if (!fx || !fy)
            return 0;
        return Faction::GetAttitude(*fx, x.Reputation.Get(), *fy, y.Reputation.Get());
    };
    if (a.CharacterKind == 1 && b.CharacterKind == 1)
    {
        bool const attackable = (a.AttitudeFlags & 32) == 0 && (b.AttitudeFlags & 32) == 0 &&
                                (a.AttitudeFlags & 15) == (b.AttitudeFlags & 15);
        return {a.FactionID != b.FactionID ? 2u : 0u, attackable};
    }
    if (a.CharacterKind != b.CharacterKind)
    {
        AttitudeInfo_t const& p = a.CharacterKind == 1 ? a : b;
        AttitudeInfo_t const& n = a.CharacterKind == 1 ? b : a;
        if (p.FactionID != 0 && n.FactionID != 0)
            return {factions(n, p), (n.AttitudeFlags & (1ull << 27)) == 0 && (p.AttitudeFlags & 32) == 0};
        auto [attitude, attackable] = n.GetNPCAttitude(p);
        if (attitude == 2 && (p.AttitudeFlags & 16) != 0)
            attitude = 1;
        return {attitude, attackable && (p.AttitudeFlags & 32) == 0};
    }
    // Two NPCs.
    if (a.FactionID != 0 && b.FactionID != 0)
        return {factions(a, b),
                (a.AttitudeFlags & (1ull << 18)) == 0 && (b.AttitudeFlags & (1ull << 18)) == 0};
    bool const aHelps = (a.AttitudeFlags & 0x30000) != 0;
    bool const bHelps = (b.AttitudeFlags & 0x30000) != 0;
    if (aHelps != bHelps)
    {
        AttitudeInfo_t const& h = aHelps ? a : b;
        AttitudeInfo_t const& o = aHelps ? b : a;
        auto [attitude, attackable] = o.GetNPCAttitude(h);
        return {attitude, attackable && (h.AttitudeFlags & (1ull << 18)) == 0};
    }
    auto const left = a.GetNPCAttitude(b);
    auto const right = b.GetNPCAttitude(a);
    bool const attackable = left.second && right.second;
    bool const a28 = (a.AttitudeFlags >> 28) & 1, b28 = (b.AttitudeFlags >> 28) & 1;
    bool const a24 = (a.AttitudeFlags >> 24) & 1, b24 = (b.AttitudeFlags >> 24) & 1;
    if ((a28 && b28) || (a28 && b24) || (b28 && a24))
        return {2, attackable};
    if ((left.first == 2 && right.first == 0) || (left.first == 0 && right.first == 2))
        return {(a24 || b24) ? 2u : 0u, attackable};
    return {0, attackable};
}

// ---- movement ------------------------------------------------------------------------

std::vector<CharacterBase::GetMaxSpeedAndAccelerationData_t>
CharacterBase::GetMaxSpeedAndAccelerationData(SharedPointer<CharacterBase> const& character, TIME time)
{
    // The numbers of the six built-in ground types, looked up once: a name that is not registered
    // by then stands for ground type 0 for the rest of the run.
    struct BuiltIn_t
    {
        unsigned long Air, Liquid, Ladder, Ice, Snow, Sand;
    };
    static BuiltIn_t const builtIn = [] {
        auto number = [](char const* name) -> unsigned long {
            auto found = ItemManager::GroundTypes.find(name);
            return found == ItemManager::GroundTypes.end() ? 0 : found->second;
        };
        return BuiltIn_t{number("air"), number("liquid"), number("ladder"), number("ice"), number("snow"), number("sand")};
    }();
    std::vector<ItemManager::GroundType_t> const& types = ItemManager::GroundTypeNames;
    std::vector<GetMaxSpeedAndAccelerationData_t> rows(types.size());
    if (rows.empty())
        return rows;
    auto row = [&rows](unsigned long g) -> GetMaxSpeedAndAccelerationData_t& { return rows[g < rows.size() ? g : 0]; };
    row(builtIn.Air) = {2.5, 0.0, 1.0, 0.0};
    row(builtIn.Liquid) = {5.0, 0.625, 0.0, 0.0};
    row(builtIn.Ladder) = {15.0, 0.625, 0.0, 0.0};
    row(builtIn.Ice).Acceleration = 5.0;
    row(builtIn.Snow).SpeedFactor = 0.75;
    row(builtIn.Sand).SpeedFactor = 0.75;
    if (!character)
        return rows;
    for (size_t g = 0; g < types.size(); ++g)
    {
        ItemManager::GroundType_t const& type = types[g];
        if (type.m_Name.empty())
            continue;
        auto modify = [&](std::string const& key, double& value) {
            value = character->ModifyValueBuffAndTalent(character, character, key, character->ModifyValueEquipment(key, value),
                                                        time);
        };
        modify(type.m_SpeedFactorKey, rows[g].SpeedFactor);
        modify(type.m_AirSpeedFactorKey, rows[g].AirSpeedFactor);
        modify(type.m_SpeedOffsetKey, rows[g].SpeedOffset);
        modify(type.m_AccelerationKey, rows[g].Acceleration);
    }
    return rows;
}

std::pair<double, double> CharacterBase::GetMaxAccelerationAndSpeed(uint64_t groundType, double speed, double airSpeed,
                                                                    std::vector<GetMaxSpeedAndAccelerationData_t> const& table)
{
    if (groundType >= table.size())
        return {40.0, speed};
    GetMaxSpeedAndAccelerationData_t const& r = table[groundType];
    return {r.Acceleration, speed * r.SpeedFactor + airSpeed * r.AirSpeedFactor + r.SpeedOffset};
}

// ---- quest areas -----------------------------------------------------------------------

bool CharacterBase::CheckLimitToQuestArea(SharedPointer<CharacterBase> const& character, TIME time)
{
    if (!character || character->m_LimitToQuestAreas.empty())
        return true;
    SharedPointer<Terrain> terrain = character->GetTerrain();
    if (!terrain)
        return false;
    VECTOR3<long, long, long> const sector = terrain->GetSector();
    uint64_t const objectID = terrain->GetObjectID();
    VECTOR3<double, double, double> const position = character->GetPositionDouble();
    // Block positions are twice the position, truncated toward zero.
    long const px = static_cast<long>(position.x * 2.0);
    long const py = static_cast<long>(position.y * 2.0);
    long const pz = static_cast<long>(position.z * 2.0);
    double const scale = character->ModifyValueBuffAndTalent(character, character, "Scale",
                                                             character->ModifyValueEquipment("Scale", character->m_Scale), time);
    long const height = static_cast<long>(std::ceil(scale * character->GetHalfWidthsInternal().y * 4.0));
    for (auto const& [questID, limits] : character->m_LimitToQuestAreas)
    {
        std::vector<GeneratedQuestObjectiveArea_t> areas;
        {
            SHAREDLOCK lock(Quest::QuestsMutex, INFINITE);
            auto found = Quest::GeneratedQuests.find(questID);
            if (found == Quest::GeneratedQuests.end())
                continue;
            areas = found->second.m_Objectives;
        }
        for (auto const& [index, margins] : limits)
        {
            if (index >= areas.size())
                continue;
            GeneratedQuestObjectiveArea_t const& area = areas[index];
            if (area.m_SectorX != sector.x || area.m_SectorY != sector.y || area.m_SectorZ != sector.z ||
                area.m_ObjectID != objectID)
                continue;
            VECTOR3<long, long, long> const d =
                terrain->GetVectorBetweenBlockPositions({area.m_LowX, area.m_LowY, area.m_LowZ}, {px, py, pz});
            long const hm = margins.x, vm = margins.z;
            bool const inside = -hm <= d.x && d.x < static_cast<long>(area.m_SizeX) + hm && -hm <= d.z &&
                                d.z < static_cast<long>(area.m_SizeZ) + hm && d.y + height >= -vm &&
                                d.y < static_cast<long>(area.m_SizeY) + vm;
            if (inside)
                return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------------------
// Character_t: operations and followers
// ---------------------------------------------------------------------------------------

Character_t::~Character_t() = default;

SharedPointer<Party> Character_t::GetParty() const
{
    return SharedPointer<Party>();
}

SharedPointer<Alliance> Character_t::GetAlliance() const
{
    return SharedPointer<Alliance>();
}

CharacterOperation_t Character_t::BeginOperation(SharedPointer<Character_t> const& character)
{
    character->m_OperationCounter.fetch_add(1);
    CharacterOperation_t guard;
    guard.m_Character = character;
    return guard;
}

CharacterOperation_t::CharacterOperation_t(CharacterOperation_t&& other) noexcept : m_Character(std::move(other.m_Character))
{
    other.m_Character.Reset();
}

CharacterOperation_t& CharacterOperation_t::operator=(CharacterOperation_t&& other) noexcept
{
    if (this != &other)
    {
        End();
        m_Character = std::move(other.m_Character);
        other.m_Character.Reset();
    }
    return *this;
}

CharacterOperation_t::~CharacterOperation_t()
{
    End();
}

void CharacterOperation_t::End() noexcept
{
    if (m_Character)
    {
        m_Character->m_OperationCounter.fetch_sub(1);
        m_Character.Reset();
    }
}

bool Character_t::AddFollower(uint64_t id, std::vector<std::string> const& categories)
{
    LOCK lock(*GetDefaultMutex(), INFINITE);
    for (std::string const& category : categories)
    {
        std::set<uint64_t>& followers = m_Followers[category];
        followers.insert(id);
        if (GetMaxNumFollowers(category) < followers.size())
        {
            uint64_t const evicted = *followers.begin();
            RemoveFollower(evicted);
            lock.Unlock();
            if (SharedPointer<NPC_t> npc = NPC_t::GetNpcByID(evicted))
                NPC_t::ForceDeletion(npc, false);
            lock.Lock(INFINITE);
        }
    }
    return true;
}

bool Character_t::RemoveFollower(uint64_t id)
{
    bool removed = false;
    for (auto& [category, followers] : m_Followers)
        removed = followers.erase(id) != 0 || removed;
    return removed;
}

void Character_t::CheckFollowerCount()
{
    for (;;)
    {
        LOCK lock(*GetDefaultMutex(), INFINITE);
        uint64_t evicted = 0;
        bool found = false;
        for (auto const& [category, followers] : m_Followers)
            if (followers.size() > GetMaxNumFollowers(category))
            {
                evicted = *followers.begin();
                found = true;
                break;
            }
        if (!found)
            return;
        RemoveFollower(evicted);
        lock.Unlock();
        if (SharedPointer<NPC_t> npc = NPC_t::GetNpcByID(evicted))
            NPC_t::ForceDeletion(npc, false);
    }
}

uint64_t Character_t::GetAvailableFollowerCount(std::string const& category)
{
    uint64_t const n = m_Followers[category].size();
    uint64_t const m = GetMaxNumFollowers(category);
    return n < m ? m - n : 0;
}

uint64_t Character_t::GetAvailableFollowerCount(std::vector<std::string> const& categories)
{
    uint64_t answer = ~0ull;
    for (std::string const& category : categories)
    {
        uint64_t const n = m_Followers[category].size();
        uint64_t const m = GetMaxNumFollowers(category);
        if (n >= m)
            return 0;
        answer = std::min(answer, m - n);
    }
    return answer;
}
