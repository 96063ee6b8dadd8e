#include "characters/player.h"

#include <cmath>

#include <algorithm>

#include "characters/characterbuff.h"
#include "characters/party.h"
#include "content/abilityloader.h"
#include "network/networkpackets_catalogue.h"
#include "server/jobmanager.h"
#include "terrain/terrain.h"

std::atomic<int32_t> Player_t::DefaultGameMode{0};
std::atomic<uint64_t> Player_t::ServerIdCounter{0};
std::atomic<uint64_t> Player_t::AtomicClientID{0};

namespace
{
SharedMutex PlayersMutex;
std::map<unsigned long long, WeakPointer<Player_t>> Players; // guarded by PlayersMutex
} // namespace

Player_t::Player_t(SharedPointer<Client_t> const&, uint64_t linkId, uint64_t, SharedPointer<Player_t> const&)
    : Character_t(1.0, {}, {}, {}), m_ClientID(AtomicClientID.fetch_add(1)), m_FirstServerLinkID(linkId)
{
}

Player_t::Player_t() : Player_t(SharedPointer<Client_t>(), ~0ull, ~0ull, SharedPointer<Player_t>()) {}

Player_t::~Player_t()
{
    Destruct(m_Buffs);
}

SharedPointer<Player_t> Player_t::GetPlayer(unsigned long long id)
{
    SHAREDLOCK lock(PlayersMutex);
    auto found = Players.find(id);
    return found == Players.end() ? SharedPointer<Player_t>() : found->second.GetShared();
}

void Player_t::AddPlayer(SharedPointer<Player_t> const& player)
{
    if (!player)
        return;
    LOCK lock(PlayersMutex);
    Players[player->m_ID] = player;
}

void Player_t::RemovePlayer(unsigned long long id)
{
    LOCK lock(PlayersMutex);
    Players.erase(id);
}

SharedMutex* Player_t::GetEditMutex(EPlayerMutex kind) const
{
    return GetEditMutex(kind, m_ClientID);
}

SharedMutex* Player_t::GetEditMutex(EPlayerMutex kind, uint64_t clientId)
{
    return &Mutexes.Get(kind, clientId);
}

void Player_t::SendAtomicPlayerAction(SharedPointer<Player_t> const& player, AtomicParts_t&& parts)
{
    // The batch goes over the player's home link, which lands with the server links; until
    // then the parts are consumed here.
    (void)player;
    parts.clear();
}

void Player_t::SendPacketsToGroupAndNearby(SharedPointer<Player_t> const& player, SharedPointer<NetworkPacket> const* packets,
                                           unsigned long count, Lockable*, SharedPointer<Terrain> const&, uint32_t priority)
{
    if (!player)
        return;
    std::vector<SharedPointer<Player_t>> audience{player};
    if (SharedPointer<Party> party = player->m_Party)
    {
        LOCK lock(Party::GetMutex(party->m_ID));
        for (auto const& [id, member] : party->m_Members)
            if (member.m_Player && member.m_Player != player)
                audience.push_back(member.m_Player);
    }
    // The players near the player on its terrain are reached through the terrain's nearby
    // lists once those land.
    for (SharedPointer<Player_t> const& target : audience)
        for (unsigned long i = 0; i < count; ++i)
            NetworkClass::SendPacketToClient(packets[i], target, static_cast<ENetworkPriority>(priority));
}

bool Player_t::AbilityIsLearned(Ability const& ability, std::string& weaponType, bool& offHand) const
{
    offHand = false;
    weaponType.clear();
    return m_LearnedAbilities.count(ability.GetID()) != 0;
}

void Player_t::CheckForCooldowns(TIME const& castStart, ECooldownType type, unsigned long id, unsigned long,
                                 std::function<bool(Cast_t&, Cooldown_t&)> const& start,
                                 std::function<void(unsigned int)> const& retry, unsigned int globalCooldownMs,
                                 unsigned long charges)
{
    Cooldown_t& cooldown = m_Cooldowns[{type, id}];
    unsigned long const wanted = std::max<unsigned long>(charges, 1);
    while (cooldown.m_Charges.size() < wanted)
        cooldown.m_Charges.insert(cooldown.m_Charges.begin(), Cooldown_t::Charge_t{});
    std::sort(cooldown.m_Charges.begin(), cooldown.m_Charges.end(),
              [](auto const& a, auto const& b) { return a.m_End < b.m_End; });
    TIME const readyAt = std::max({m_Cast.m_End, m_GlobalCooldownEnd, cooldown.m_Charges.front().m_End});
    if (readyAt <= castStart)
    {
        m_RetryPending = false;
        if (start(m_Cast, cooldown))
            m_GlobalCooldownEnd = castStart + TIME::FromMs(globalCooldownMs);
        return;
    }
    if (m_RetryPending)
        return;
    int64_t const remaining = (readyAt - castStart).m_Ticks;
    retry(static_cast<unsigned int>((remaining + TIME::TicksPerMs - 1) / TIME::TicksPerMs));
}

uint32_t Player_t::GetCooldown(unsigned long id, ECooldownType type, TIME const& now) const
{
    TIME end = type == ECooldownType_Global ? m_GlobalCooldownEnd : TIME();
    auto found = m_Cooldowns.find({type, id});
    if (found != m_Cooldowns.end() && !found->second.m_Charges.empty())
        end = found->second.m_Charges.front().m_End;
    return end <= now ? 0 : static_cast<uint32_t>((end - now).GetTimeInMs());
}

CharacterBase::AttitudeInfo_t Player_t::GetAttitudeInfo()
{
    AttitudeInfo_t info;
    info.CharacterKind = 1;
    info.FactionID = m_FactionID;
    info.IsPlayer = true;
    uint64_t flags = static_cast<uint64_t>(m_GameMode) & 15;
    if (m_GameMode == 2 || m_GameMode == 4 || m_GameMode == 5)
        flags |= 16;
    if (m_GameMode == 4)
        flags |= 32;
    info.AttitudeFlags = flags;
    info.BaseAttitude = 0;
    info.Character = this;
    return info;
}

double Player_t::GetHealthRelative() const
{
    return m_Stats.m_MaxHealth == 0 ? 0.0 : static_cast<double>(m_Stats.m_Health) / m_Stats.m_MaxHealth;
}

void Player_t::InCombatWithChanged()
{
    SharedPointer<CharacterBase> target = m_CurrentTarget.GetShared();
    if (target && m_InCombatWith.count(target.Get()) == 0 && m_AlliesInCombat.count(target.Get()) == 0)
        m_CurrentTarget.Reset();
}

uint64_t Player_t::GetMaxNumFollowers(std::string const& category) const
{
    auto found = m_FollowerLimits.find(category);
    return found == m_FollowerLimits.end() ? 0 : found->second;
}

std::vector<Achievement::EventInfo_t> Player_t::GetAchievementEventsOnNpcCombat(uint64_t speciesID) const
{
    auto found = m_AchievementEventsOnNpcCombat.find(speciesID);
    return found == m_AchievementEventsOnNpcCombat.end() ? std::vector<Achievement::EventInfo_t>() : found->second;
}

void Player_t::SendAchievementChanges(SharedPointer<Player_t> const&, std::vector<Achievement::Change_t> const&,
                                      AtomicParts_t*)
{
    // Progress packets land with the achievement code.
}

void Player_t::Initialize(uint64_t serverIdCounter)
{
    ServerIdCounter.exchange(serverIdCounter);
}

void Player_t::ForceSave()
{
    // No player is registered before the client connections exist.
}

void Player_t::AddJobToQueue(SharedPointer<Player_t> const& player, SharedPointer<QueueJob> const& job)
{
    if (!player || !job)
        return;
    LOCK lock(player->m_JobQueueMutex, INFINITE);
    player->m_JobQueue.push_back(job);
    JobManager::AddNewJob(QUEUE_PRIORITY_0, MakeShared<QueueJob>(new CharacterQueueJob(player)), 0);
}

void Player_t::ProcessJobQueue()
{
    LOCK lock(m_JobQueueMutex, INFINITE);
    if (m_ProcessingJobQueue)
        return;
    m_ProcessingJobQueue = true;
    while (!m_JobQueue.empty())
    {
        SharedPointer<QueueJob> job = std::move(m_JobQueue.front());
        m_JobQueue.pop_front();
        lock.Unlock();
        // Never throws: the job system logs what a job throws and counts the run as done.
        QueueJob::ClaimAndRun(*job);
        job.Reset();
        lock.Lock(INFINITE);
    }
    m_ProcessingJobQueue = false;
}

void Player_t::ClearJobQueue()
{
    LOCK lock(m_JobQueueMutex, INFINITE);
    m_JobQueue.clear();
}

// Levels far beyond the game's range saturate instead of overflowing the conversion.
static int64_t BaseValueOfLevel(double base, int32_t level)
{
    double const value = base * std::pow(static_cast<double>(1.1f), static_cast<double>(level) - 1.0);
    if (!(value < 9.2e18))
        return INT64_MAX;
    return static_cast<int64_t>(value);
}

int64_t Player_t::GetBaseHealth(int32_t level)
{
    return BaseValueOfLevel(1000.0, level);
}

int64_t Player_t::GetBaseMana(int32_t level)
{
    return BaseValueOfLevel(1500.0, level);
}

SharedPointer<Terrain> Player_t::GetTerrain() const
{
    return m_Terrain;
}

SharedPointer<Party> Player_t::GetParty() const
{
    return m_Party;
}
