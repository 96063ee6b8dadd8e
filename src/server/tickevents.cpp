#include "server/tickevents.h"

#include <algorithm>

#include "characters/chat.h"
#include "characters/player.h"
#include "network/network.h"
#include "network/networkpackets_catalogue.h"

namespace
{
constexpr unsigned int kMaxCountdownSeconds = 2147483646u;
}

TickEventShutdown::TickEventShutdown(unsigned int seconds, System::EShutdown kind)
    : TickEvent(true, 1000, static_cast<int32_t>(std::min(seconds, kMaxCountdownSeconds) + 1)), m_Kind(kind)
{
}

std::string TickEventShutdown::GetAnnouncement(int32_t s, System::EShutdown kind)
{
    bool const stop = kind == System::Stop;
    if (s == 1)
        return stop ? "SERVER_SHUTDOWN_S" : "SERVER_RESTART_S";
    if (s == 60)
        return stop ? "SERVER_SHUTDOWN_M" : "SERVER_RESTART_M";
    if (s == 2 || s == 3 || s == 4 || s == 5 || s == 10 || s == 15 || s == 30)
        return std::string(stop ? "SERVER_SHUTDOWN_SP|t=" : "SERVER_RESTART_SP|t=") + std::to_string(s);
    if (s > 60 && ((s % 300 == 0 && s <= 3600) || (s % 60 == 0 && s <= 300)))
        return std::string(stop ? "SERVER_SHUTDOWN_MP|t=" : "SERVER_RESTART_MP|t=") + std::to_string(s / 60);
    return {};
}

void TickEventShutdown::DoTickAction()
{
    // The manager has already counted this run off, so the remaining runs are the seconds left.
    std::string const text = GetAnnouncement(m_RemainingRuns, m_Kind);
    if (!text.empty())
        Chat::BroadcastMessage(static_cast<Chat::EMessageType>(3), 0, text);
}

void TickEventShutdown::OnCompleted()
{
    switch (m_Kind)
    {
    case System::RestartForUpdate:
        // Auto-update stays on, so the teardown takes the update path.
        System::m_Shutdown = 2;
        break;
    case System::Stop:
        System::AutoUpdate = false;
        System::m_Shutdown = 1;
        break;
    case System::Restart:
    default:
        System::AutoUpdate = false;
        System::m_Shutdown = 2;
        break;
    }
}

// ---- channels ----------------------------------------------------------------------------------

TickEventChannel::TickEventChannel(uint32_t interval, int32_t runs, SharedPointer<Player_t> const& caster, int32_t castID)
    : TickEvent(false, interval, runs), m_Caster(caster), m_CastID(castID)
{
}

TickEventChannel::~TickEventChannel() = default;

void TickEventChannel::OnCompleted()
{
    SharedPointer<Player_t> caster = std::move(m_Caster);
    if (!caster)
        return;
    LOCK lock(*caster->GetDefaultMutex());
    std::vector<SharedPointer<TickEvent>>& channels = caster->m_ChannelledCasts;
    bool found = false;
    for (size_t i = 0; i < channels.size(); ++i)
        if (channels[i].Get() == this)
        {
            if (i + 1 != channels.size())
                channels[i] = std::move(channels.back());
            channels.pop_back();
            found = true;
            break;
        }
    if (found && channels.empty())
    {
        SharedPointer<NetworkPacketAbortCast> abort =
            MakeShared(new NetworkPacketAbortCast(NetworkPacketID(caster, ~0ul), caster));
        abort->m_CastValue = static_cast<uint32_t>(m_CastID);
        abort->m_Reason = 0;
        NetworkClass::SendPacketToClient(abort, caster, ENetworkPriority_0);
    }
}

TickEventChannelAbilityDamage::TickEventChannelAbilityDamage(uint32_t channelMs, uint32_t ticks,
                                                             SharedPointer<Player_t> const& caster, int32_t castID,
                                                             SharedPointer<CharacterBase> const& target,
                                                             SharedPointer<Ability const> const& ability,
                                                             uint64_t damageIndex, bool triggered)
    : TickEventChannel(ticks == 0 ? channelMs : channelMs / ticks, static_cast<int32_t>(std::min<uint32_t>(ticks, INT32_MAX)),
                       caster, castID),
      m_Target(target), m_Ability(ability), m_DamageIndex(damageIndex), m_Triggered(triggered)
{
}

void TickEventChannelAbilityDamage::DoTickAction()
{
    SharedPointer<CharacterBase> const caster = m_Caster;
    if (!CharacterBase::ApplyAbilityDamage(m_Target, caster, m_Ability, static_cast<uint16_t>(m_DamageIndex), {}, m_DueTime,
                                           true, false, 0, false, false, false, nullptr, m_Triggered))
        RequestDeletion();
}

bool TickEventChannelAbilityDamage::IsCastableWhileMoving(TIME time)
{
    if (!m_Ability || m_DamageIndex >= m_Ability->m_Damages.size() || !m_Caster)
        return false;
    return m_Ability->m_Damages[m_DamageIndex]->GetChannelingMovementSpeedFactor(m_Caster, time) != 0.0;
}

// ---- delayed and travelling damage -------------------------------------------------------------

TickEventDelayedDamage::TickEventDelayedDamage(uint32_t delayMs, SharedPointer<CharacterBase> const& target,
                                               SharedPointer<CharacterBase> const& caster,
                                               SharedPointer<Ability const> const& ability, uint64_t damageIndex,
                                               std::vector<AbilityDamage_DamageDesc_t> const& descriptions,
                                               int16_t levelOffset, bool allowDeadCauser, bool allowDeadTarget,
                                               bool triggered)
    : TickEvent(false, delayMs, 1), m_Caster(caster), m_Target(target), m_Ability(ability), m_DamageIndex(damageIndex),
      m_LevelOffset(levelOffset), m_Descriptions(descriptions), m_Triggered(triggered), m_AllowDeadCauser(allowDeadCauser),
      m_AllowDeadTarget(allowDeadTarget)
{
}

void TickEventDelayedDamage::DoTickAction()
{
    CharacterBase::ApplyAbilityDamage(m_Target, m_Caster, m_Ability, static_cast<uint16_t>(m_DamageIndex), m_Descriptions,
                                      m_DueTime, true, false, m_LevelOffset, false, m_AllowDeadCauser, m_AllowDeadTarget,
                                      nullptr, m_Triggered);
}

void TickEventDelayedDamage::OnCompleted()
{
    m_Target = SharedPointer<CharacterBase>();
    m_Caster = SharedPointer<CharacterBase>();
}

TickEventMovingDamage::TickEventMovingDamage(uint32_t stepMs, uint32_t elapsedMs, SharedPointer<CharacterBase> const& caster,
                                             SharedPointer<CharacterBase> const& target,
                                             SharedPointer<Ability const> const& ability, uint64_t damageIndex,
                                             UniversePositionHighPrecision_t const& origin,
                                             UniversePositionHighPrecision_t const& targetPosition,
                                             VECTOR3<double, double, double> const& direction,
                                             std::set<CharacterBase*> const& hit, uint64_t damageID,
                                             bool allowStartCombat, int16_t levelOffset, bool ignoreStats, bool triggered)
    : TickEvent(false, stepMs, 1), m_Caster(caster), m_Target(target), m_Ability(ability), m_DamageIndex(damageIndex),
      m_ElapsedMs(elapsedMs), m_Origin(origin), m_TargetPosition(targetPosition), m_Direction(direction), m_Hit(hit),
      m_DamageID(damageID), m_AllowStartCombat(allowStartCombat), m_LevelOffset(levelOffset), m_IgnoreStats(ignoreStats),
      m_Triggered(triggered)
{
}

void TickEventMovingDamage::DoTickAction()
{
    CharacterBase::ApplyAbilityDamage(m_Target, m_Caster, m_Ability, static_cast<uint16_t>(m_DamageIndex), m_DueTime,
                                      m_ElapsedMs, m_Origin, m_TargetPosition, m_Direction, m_Hit, m_DamageID,
                                      m_AllowStartCombat, m_LevelOffset, m_IgnoreStats, m_Triggered);
}

void TickEventMovingDamage::OnCompleted()
{
    m_Target = SharedPointer<CharacterBase>();
    m_Caster = SharedPointer<CharacterBase>();
}
