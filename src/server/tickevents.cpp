#include "server/tickevents.h"

#include <algorithm>
#include <cmath>

#include "characters/chat.h"
#include "characters/npc.h"
#include "characters/player.h"
#include "characters/player_progress.h"
#include "common/saturating.h"
#include "content/buffmanager.h"
#include "content/model.h"
#include "content/professions.h"
#include "content/species.h"
#include "network/network.h"
#include "network/networkpackets.h"
#include "network/networkpackets_catalogue.h"
#include "scripting/luafunctions_common.h"
#include "server/jobmanager.h"
#include "server/teleportoperation.h"
#include "terrain/terrain.h"
#include "universe/sector.h"
#include "universe/spaceobject.h"
#include "universe/universe.h"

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

// ---- Player events ----------------------------------------------------------------------------

namespace
{
// Clears `reference` under the player's default lock when it is this event.
void ClearPlayerEvent(Player_t& player, SharedPointer<TickEvent>& reference, TickEvent const* self)
{
    LOCK lock(*player.GetDefaultMutex(), INFINITE);
    if (reference.Get() == self)
        reference = SharedPointer<TickEvent>();
}

void Send(NetworkPacket* packet)
{
    NetworkClass::SendPacket(MakeShared(packet), static_cast<ENetworkPriority>(0));
}

NetworkPacket* MakeAbortCast(SharedPointer<Player_t> const& player)
{
    auto* packet = new NetworkPacketAbortCast(NetworkPacketID(player, ~0ul), player);
    packet->m_CastValue = ~0u;
    packet->m_Reason = 0;
    return packet;
}
} // namespace

TickEventPlayerStep::TickEventPlayerStep(SharedPointer<Player_t> const& player, Step_t step, Reference_t reference)
    : TickEvent(false, IntervalMs, -1), m_Player(player), m_Step(step), m_Reference(reference)
{
}

void TickEventPlayerStep::DoTickAction()
{
    if (!m_Player || !m_Step(*m_Player, this))
        RequestDeletion();
}

void TickEventPlayerStep::OnCompleted()
{
    if (m_Player)
        ClearPlayerEvent(*m_Player, (*m_Player).*m_Reference, this);
    m_Player = SharedPointer<Player_t>();
}

TickEventHunger::TickEventHunger(SharedPointer<Player_t> const& player)
    : TickEventPlayerStep(player, &PlayerSteps::AddHunger, &Player_t::m_HungerEvent)
{
}

TickEventRegeneration::TickEventRegeneration(SharedPointer<Player_t> const& player)
    : TickEventPlayerStep(player, &PlayerSteps::Regenerate, &Player_t::m_RegenerationEvent)
{
}

TickEventCraft::TickEventCraft(SharedPointer<Player_t> const& player, SharedPointer<Recipe const> const& recipe,
                               bool flag, std::vector<Slot_t> slots, uint32_t count)
    : TickEvent(false, recipe ? recipe->m_CraftingDuration : Recipe::DefaultCraftingDurationMs,
                static_cast<int32_t>(std::min(count, MaxItems))),
      m_Player(player), m_Recipe(recipe), m_Flag(flag), m_Slots(std::move(slots))
{
}

void TickEventCraft::DoTickAction()
{
    if (!m_Player || !m_Recipe || !PlayerSteps::Craft(m_Player, m_Recipe, m_Flag, m_Slots))
    {
        RequestDeletion();
        if (m_Player)
            Send(MakeAbortCast(m_Player));
        return;
    }
    if (IsDeletionRequested() || m_RemainingRuns == 0)
    {
        Send(MakeAbortCast(m_Player));
        return;
    }
    auto* next = new NetworkPacketBeginCast(NetworkPacketID(m_Player, ~0ul), m_Player);
    next->m_CastSubjectID = m_Recipe->m_ID;
    next->m_CastTime = m_Recipe->m_CraftingDuration;
    next->m_SecondTime = 0;
    next->m_CasterID = m_Player->m_CharacterID;
    next->m_TargetID = ~0ull;
    next->m_TargetDetail = ~0u;
    next->m_CastKind = 2;
    Send(next);
}

void TickEventCraft::OnCompleted()
{
    if (m_Player)
        ClearPlayerEvent(*m_Player, m_Player->m_CurrentCastEvent, this);
    m_Player = SharedPointer<Player_t>();
    m_Recipe = SharedPointer<Recipe const>();
}

TickEventTeleportCast::TickEventTeleportCast(SharedPointer<TeleportOperation> const& operation,
                                             SharedPointer<Player_t> const& player)
    : TickEvent(false, CastTimeMs, 1), m_Operation(operation), m_Player(player)
{
}

void TickEventTeleportCast::DoTickAction()
{
    if (!m_Player)
        return;
    LOCK lock(*m_Player->GetDefaultMutex(), INFINITE);
    Send(MakeAbortCast(m_Player));
    if (m_Player->m_CurrentCastEvent.Get() == this)
        m_Player->m_CurrentCastEvent = SharedPointer<TickEvent>();
    if (m_Operation)
        TeleportOperation::FinishTeleport(m_Operation);
}

void TickEventTeleportCast::OnCompleted()
{
    if (m_Player)
        ClearPlayerEvent(*m_Player, m_Player->m_CurrentCastEvent, this);
    m_Operation = SharedPointer<TeleportOperation>();
    m_Player = SharedPointer<Player_t>();
}

// ---- Terrain events ---------------------------------------------------------------------------

TickEventSaveTerrain::TickEventSaveTerrain(SharedPointer<Terrain> const& terrain)
    : TickEvent(false, IntervalMs, -1), m_Terrain(terrain)
{
}

void TickEventSaveTerrain::DoTickAction()
{
    if (!m_Terrain)
    {
        RequestDeletion();
        return;
    }
    if (m_Terrain->Save())
        return;
    // Idle: unload it from its owner. A removal that fails (the terrain is busy) is tried again
    // at the next run; an owner that is gone ends the event.
    uint64_t const id = m_Terrain->GetObjectID();
    VECTOR3<long, long, long> const sector = m_Terrain->GetSector();
    SpaceObjectWithTerrain* owner = nullptr;
    SharedPointer<Sector> sectorObject;
    SharedPointer<SpaceShip> ship;
    if (id <= 0xFFFFFFFFull)
    {
        // An object of a sector: only a planet's terrain is unloaded this way.
        sectorObject = Universe::GetSector(sector);
        SpaceObject* object =
            sectorObject && id < sectorObject->SpaceObjects.size() ? sectorObject->SpaceObjects[id].Get() : nullptr;
        owner = object && object->GetType() == 2 ? dynamic_cast<SpaceObjectWithTerrain*>(object) : nullptr;
    }
    else if (sector.x == 0 && sector.y == 0 && sector.z == 0)
    {
        ship = SpaceShip::Get(static_cast<unsigned long>(id), false);
        owner = ship.Get();
    }
    if (!owner)
    {
        RequestDeletion();
        return;
    }
    if (owner->RemoveTerrain(1))
        RequestDeletion();
}

void TickEventSaveTerrain::OnCompleted()
{
    m_Terrain = SharedPointer<Terrain>();
}

TickEventUpdateTerrainBlocks::TickEventUpdateTerrainBlocks(WeakPointer<Terrain> const& terrain)
    : TickEvent(false, IntervalMs, -1), m_Terrain(terrain)
{
}

void TickEventUpdateTerrainBlocks::DoTickAction()
{
    // Block updates are not scheduled by anything yet: the event lives as long as its terrain.
    SharedPointer<Terrain> const terrain = m_Terrain.GetShared();
    if (!terrain || terrain->IsRemoved())
        RequestDeletion();
}

TickEventNpcTick::TickEventNpcTick(WeakPointer<Terrain> const& terrain)
    : TickEvent(true, IntervalMs, -1), m_Terrain(terrain)
{
}

void TickEventNpcTick::DoTickAction()
{
    SharedPointer<Terrain> const terrain = m_Terrain.GetShared();
    if (!terrain || terrain->IsRemoved())
    {
        RequestDeletion();
        return;
    }
    terrain->DoNPCTick(m_DueTime);
}

// ---- Quest interaction --------------------------------------------------------------------------

TickEventQuestInteraction::TickEventQuestInteraction(bool startAtOnce, unsigned int castTimeMs,
                                                     SharedPointer<Player_t> const& player,
                                                     SharedPointer<NPC_t> const& npc,
                                                     SharedPointer<Ability const> const& ability,
                                                     QuestID_t const& quest, unsigned short objectiveValue)
    : TickEventCastAbility(castTimeMs, ability, player, npc, ~0u), m_Npc(npc), m_Quest(quest),
      m_ObjectiveValue(objectiveValue)
{
    m_Triggered = true;
    m_LuaOnCompletion = true;
    m_StartAtOnce = startAtOnce;
    m_Interval = castTimeMs;
    m_RemainingRuns = 1;
}

TickEventQuestInteraction::~TickEventQuestInteraction() = default;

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
    if (caster->m_ItemEffect.Get() == this)
        caster->m_ItemEffect = SharedPointer<TickEvent>();
    if (found && channels.empty())
    {
        TickEventCastAbility::SendAbort(caster, static_cast<uint32_t>(m_CastID), TickEventCastAbility::EAbort_Ended);
    }
}

TickEventItemDamageChanneled::TickEventItemDamageChanneled(int32_t runs, uint32_t intervalMs,
                                                           SharedPointer<Player_t> const& player, int64_t health,
                                                           int64_t mana, int64_t hunger, uint64_t itemID)
    : TickEventChannel(intervalMs, runs, player, -1), m_Health(health), m_Mana(mana), m_Hunger(hunger), m_ItemID(itemID)
{
}

void TickEventItemDamageChanneled::DoTickAction()
{
    if (!Player_t::AddDamage(m_Caster, m_Health, m_Mana, m_Hunger, m_ItemID, &m_RunCount))
        RequestDeletion();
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

// ---- Saves ------------------------------------------------------------------------------------

TickEventSavePlayer::TickEventSavePlayer(SharedPointer<Player_t> const& player)
    : TickEvent(false, IntervalMs, -1), m_Player(player)
{
}

TickEventSavePlayer::~TickEventSavePlayer() = default;

void TickEventSavePlayer::DoTickAction()
{
    ++m_RunsSinceSave;
    if (!m_Player->IsBeingRemoved() && m_RunsSinceSave != RunsPerSave)
        return;
    if (!Player_t::Save(m_Player))
        RequestDeletion();
    m_RunsSinceSave = 0;
}

// ---------------------------------------------------------------------------------------
// Buff events
// ---------------------------------------------------------------------------------------

namespace
{
uint32_t TicksToMs(int64_t ticks)
{
    if (ticks <= 0)
        return 0;
    int64_t const ms = ticks / TIME::TicksPerMs;
    return ms >= 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<uint32_t>(ms);
}

// What is left of [start, end] after `now`, and how much of it has passed.
uint32_t RemainingMs(TIME start, TIME end, TIME now)
{
    TIME const t = std::max(now, start);
    return t > end ? 0 : TicksToMs((end - t).m_Ticks);
}

uint32_t ProgressMs(TIME start, TIME end, TIME now)
{
    TIME const t = std::min(std::max(now, start), end);
    return TicksToMs((t - start).m_Ticks);
}

// The holder's and (when it is another entity) the causer's default mutexes.
std::vector<MutexBase*> HolderAndCauserMutexes(SharedPointer<Entity> const& holder, SharedPointer<Entity> const& causer)
{
    std::vector<MutexBase*> mutexes{holder->GetDefaultMutex()};
    if (causer && causer->GetDefaultMutex() != holder->GetDefaultMutex())
        mutexes.push_back(causer->GetDefaultMutex());
    return mutexes;
}

// Each batch needs its entry count, each entry at least its name's zero byte and its amount.
constexpr uint64_t MinBatchBytes = 8;
constexpr uint64_t MinEntryBytes = 5;
} // namespace

TickEventBuffBase::TickEventBuffBase(uint32_t intervalMs, SharedPointer<Entity> const& holder,
                                     SharedPointer<Entity> const& causer, BuffCauserID_t const& key,
                                     SharedPointer<Buff const> const& definition)
    : TickEvent(false, intervalMs, -1), m_Owner(holder), m_Causer(causer), m_CauserKey(key), m_Definition(definition)
{
}

void TickEventBuffBase::OnCompleted()
{
    m_Owner = WeakPointer<Entity>();
    m_Causer = WeakPointer<Entity>();
}

void TickEventBuffBase::AddStoredValue(double amount, double factor, uint8_t level)
{
    double const sum = m_StoredValue + (std::isnan(amount) ? 0.0 : amount);
    double const cap = m_Definition ? factor * m_Definition->m_MaxStoredValue : std::nan("");
    double const value = std::isnan(cap) ? sum : std::min(sum, cap);
    if (!std::isnan(value))
        m_StoredValue = value;
    m_StoredLevel = level;
}

uint64_t TickEventBuffBase::GetSerializedSize() const { return 10; }

Network::Buffer_t TickEventBuffBase::Serialize(Network::Buffer_t const& out, TIME) const
{
    return Network::Serialize(out, uint8_t(GetType() == ETickEvent_CumulativeDamageBuff ? 0 : 1), m_StoredValue,
                              m_StoredLevel);
}

SharedPointer<TickEventBuffBase> TickEventBuffBase::Deserialize(Network::CBuffer_t& in, unsigned int first,
                                                                unsigned int second, SharedPointer<Entity> const& holder,
                                                                SharedPointer<Entity> const& causer,
                                                                BuffCauserID_t const& key,
                                                                SharedPointer<Buff const> const& definition,
                                                                TIME const& now, unsigned int version)
{
    Network::CBuffer_t c = in;
    uint8_t kind = 0;
    double stored = 0.0;
    uint8_t level = DefaultStoredLevel;
    if (!Network::TryDeserialize(c, kind, stored) || (version > 3 && !Network::TryDeserialize(c, level)))
        return SharedPointer<TickEventBuffBase>();
    SharedPointer<TickEventBuffBase> event;
    if (kind == 0)
        event = MakeShared(new TickEventCumulativeDamageBuff(holder, causer, key, definition, now, first));
    else if (kind == 1)
        event = MakeShared(new TickEventStackableBuff(holder, causer, key, definition, now, first, second));
    else
        return event;
    event->m_StoredLevel = level;
    event->m_StoredValue = std::isnan(stored) ? 0.0 : stored;
    if (!event->DeserializeInternal(c, now))
        return SharedPointer<TickEventBuffBase>();
    in = c;
    return event;
}

TickEventStackableBuff::TickEventStackableBuff(SharedPointer<Entity> const& holder, SharedPointer<Entity> const& causer,
                                               BuffCauserID_t const& key, SharedPointer<Buff const> const& definition,
                                               TIME start, uint32_t durationMs, uint32_t durationAction)
    : TickEventBuffBase(IntervalMs, holder, causer, key, definition), m_RemainingDuration(durationMs),
      m_BaseDuration(durationMs), m_OnAddStack(durationAction), m_Start(start), m_LastTick(start),
      m_End(start + TIME::FromMs(durationMs))
{
}

void TickEventStackableBuff::DoTickAction()
{
    if (IsDeletionRequested())
        return;
    SharedPointer<Entity> const holder = m_Owner.GetShared();
    SharedPointer<Entity> const causer = m_Causer.GetShared();
    if (!holder)
    {
        RequestDeletion();
        return;
    }
    uint32_t const old = m_RemainingDuration;
    bool countsAsPlayer = false;
    {
        MULTILOCK lock(HolderAndCauserMutexes(holder, causer));
        m_RemainingDuration = old - std::min(m_Interval, old);
        m_LastTick = m_DueTime;
        countsAsPlayer = holder->CountAsPlayerForBuffDuration();
        if ((m_RemainingDuration == 0 && m_BaseDuration != 0) || IsDeletionRequested())
        {
            RequestDeletion();
            if (m_Definition)
                holder->RemoveBuff(m_CauserKey, m_Definition->m_ID);
        }
    }
    if (!m_Definition || !m_Definition->m_PeriodicDamageAbility)
        return;
    SharedPointer<CharacterBase> const target = holder.DynamicCast<CharacterBase>();
    SharedPointer<CharacterBase> const caster = causer.DynamicCast<CharacterBase>();
    if (!target || !caster)
        return;
    Ability const& ability = *m_Definition->m_PeriodicDamageAbility;
    uint32_t const full = m_Definition->GetDuration(countsAsPlayer);
    uint32_t const before = full - std::min(full, old);
    uint32_t const after = full - std::min(full, m_RemainingDuration);
    for (Buff::DamageScheduleEntry_t const& entry : m_Definition->m_DamageSchedule)
    {
        bool const fires = before != 0 ? (before < entry.m_DelayMs && entry.m_DelayMs <= after) : entry.m_DelayMs <= after;
        if (fires && entry.m_DamageIndex < ability.m_Damages.size())
            CharacterBase::ApplyAbilityDamage(target, caster, m_Definition->m_PeriodicDamageAbility,
                                              static_cast<uint16_t>(entry.m_DamageIndex), {}, m_DueTime, true, false, 0,
                                              false, false, false, nullptr, false);
    }
}

uint32_t TickEventStackableBuff::GetRemainingDurationMs(TIME now) const { return RemainingMs(m_Start, m_End, now); }

uint32_t TickEventStackableBuff::GetProgressMs(TIME now) const { return ProgressMs(m_Start, m_End, now); }

uint64_t TickEventStackableBuff::GetSerializedSize() const { return TickEventBuffBase::GetSerializedSize() + 16; }

Network::Buffer_t TickEventStackableBuff::Serialize(Network::Buffer_t const& out, TIME now) const
{
    Network::Buffer_t c = TickEventBuffBase::Serialize(out, now);
    return Network::Serialize(c, int64_t((m_Start - now).m_Ticks), int64_t((m_End - now).m_Ticks));
}

bool TickEventStackableBuff::DeserializeInternal(Network::CBuffer_t& in, TIME now)
{
    int64_t startOffset = 0, endOffset = 0;
    if (!Network::TryDeserialize(in, startOffset, endOffset))
        return false;
    m_End = now + TIME(endOffset);
    m_Start = now + TIME(startOffset);
    m_RemainingDuration = TicksToMs(endOffset);
    return true;
}

uint32_t TickEventStackableBuff::AddStack()
{
    switch (m_OnAddStack)
    {
    case Buff::EOnAddStack_ResetDuration:
        m_RemainingDuration = m_BaseDuration;
        m_Start = m_LastTick;
        m_End = m_Start + TIME::FromMs(m_BaseDuration);
        break;
    case Buff::EOnAddStack_IncreaseDuration:
        m_RemainingDuration = uint32_t(std::min<uint64_t>(uint64_t(m_RemainingDuration) + m_BaseDuration, 0xFFFFFFFFu));
        m_End += TIME::FromMs(m_BaseDuration);
        break;
    default:
        break;
    }
    return m_RemainingDuration;
}

TickEventCumulativeDamageBuff::TickEventCumulativeDamageBuff(SharedPointer<Entity> const& holder,
                                                             SharedPointer<Entity> const& causer,
                                                             BuffCauserID_t const& key,
                                                             SharedPointer<Buff const> const& definition, TIME start,
                                                             uint32_t intervalMs)
    : TickEventBuffBase(intervalMs, holder, causer, key, definition), m_Start(start), m_LastTick(start), m_End(start)
{
}

void TickEventCumulativeDamageBuff::DoTickAction()
{
    if (IsDeletionRequested())
        return;
    SharedPointer<Entity> const holder = m_Owner.GetShared();
    SharedPointer<Entity> const causer = m_Causer.GetShared();
    if (!holder)
    {
        RequestDeletion();
        return;
    }
    SharedPointer<CharacterBase> const target = holder.DynamicCast<CharacterBase>();
    SharedPointer<CharacterBase> const caster = causer.DynamicCast<CharacterBase>();
    MULTILOCK lock(HolderAndCauserMutexes(holder, causer));
    m_LastTick = m_DueTime;
    if (!m_Batches.empty())
    {
        std::map<std::string, int32_t> const batch = std::move(m_Batches.front());
        m_Batches.pop_front();
        lock.Unlock();
        for (auto const& [type, amount] : batch)
            if (target && (!causer || caster))
                CharacterBase::ApplyBuffDamage(target, caster, double(amount), 256, type, m_Definition, true);
        lock.Lock(INFINITE);
    }
    if (m_Batches.empty() || IsDeletionRequested())
    {
        RequestDeletion();
        m_Batches.clear();
        if (m_Definition)
            holder->RemoveBuff(m_CauserKey, m_Definition->m_ID);
    }
}

void TickEventCumulativeDamageBuff::AddDamage(Buff::DamageBatches_t const& batches)
{
    auto pending = m_Batches.begin();
    for (auto const& batch : batches)
    {
        if (pending == m_Batches.end())
        {
            m_Batches.push_back(batch);
            continue;
        }
        for (auto const& [type, amount] : batch)
        {
            int32_t& total = (*pending)[type];
            total = SaturatingCast<int32_t>(double(total) + double(amount));
        }
        ++pending;
    }
    m_Start = m_LastTick;
    m_End = m_Start + TIME::FromMs(int64_t(m_Batches.size()) * m_Interval);
}

double TickEventCumulativeDamageBuff::GetRemainingDamage() const
{
    if (IsDeletionRequested())
        return 0.0;
    double sum = 0.0;
    for (auto const& batch : m_Batches)
        for (auto const& entry : batch)
            sum += entry.second;
    return sum;
}

uint32_t TickEventCumulativeDamageBuff::GetRemainingDurationMs(TIME now) const { return RemainingMs(m_Start, m_End, now); }

uint32_t TickEventCumulativeDamageBuff::GetProgressMs(TIME now) const { return ProgressMs(m_Start, m_End, now); }

uint64_t TickEventCumulativeDamageBuff::GetSerializedSize() const
{
    uint64_t size = TickEventBuffBase::GetSerializedSize() + 8 + 8 * m_Batches.size();
    for (auto const& batch : m_Batches)
        for (auto const& entry : batch)
            size += entry.first.size() + 5;
    return size;
}

Network::Buffer_t TickEventCumulativeDamageBuff::Serialize(Network::Buffer_t const& out, TIME now) const
{
    Network::Buffer_t c = TickEventBuffBase::Serialize(out, now);
    c = Network::Serialize(c, uint64_t(m_Batches.size()));
    for (auto const& batch : m_Batches)
    {
        c = Network::Serialize(c, uint64_t(batch.size()));
        for (auto const& [type, amount] : batch)
        {
            c = Network::Serialize(c, std::pair<char const*, unsigned long>(type.c_str(), type.size() + 1));
            c = Network::Serialize(c, amount);
        }
    }
    return c;
}

bool TickEventCumulativeDamageBuff::DeserializeInternal(Network::CBuffer_t& in, TIME now)
{
    uint64_t batches = 0;
    if (!Network::TryDeserialize(in, batches) || batches > in.m_Size / MinBatchBytes)
        return false;
    for (uint64_t b = 0; b < batches; ++b)
    {
        uint64_t entries = 0;
        if (!Network::TryDeserialize(in, entries) || entries > in.m_Size / MinEntryBytes)
            return false;
        std::map<std::string, int32_t>& batch = m_Batches.emplace_back();
        for (uint64_t e = 0; e < entries; ++e)
        {
            std::string type;
            int32_t amount = 0;
            if (!Network::TryDeserialize(in, std::pair<std::string&, int64_t>(type, -1), amount))
                return false;
            batch.emplace(std::move(type), amount);
        }
    }
    m_Start = m_LastTick = now;
    m_End = now + TIME::FromMs(int64_t(m_Batches.size()) * m_Interval);
    return true;
}

// ---------------------------------------------------------------------------------------
// Ability casts
// ---------------------------------------------------------------------------------------

TickEventCastAbilityBase::TickEventCastAbilityBase(bool startAtOnce, uint32_t intervalMs,
                                                   SharedPointer<Ability const> const& ability)
    : TickEvent(startAtOnce, intervalMs, 1), m_Ability(ability)
{
}

TickEventCastAbility::TickEventCastAbility(uint32_t castTimeMs, SharedPointer<Ability const> const& ability,
                                           SharedPointer<Player_t> const& caster,
                                           SharedPointer<CharacterBase> const& target, uint32_t castID)
    : TickEventCastAbilityBase(castTimeMs == 0, std::max<uint32_t>(castTimeMs, 1), ability), m_Caster(caster),
      m_Target(target), m_LuaOnCompletion(castTimeMs != 0), m_HadCastTime(castTimeMs != 0), m_RequestNumber(castID)
{
}

TickEventCastAbility::~TickEventCastAbility() = default;

void TickEventCastAbility::SendAbort(SharedPointer<Player_t> const& player, uint32_t castID, uint8_t reason)
{
    SharedPointer<NetworkPacketAbortCast> abort =
        MakeShared(new NetworkPacketAbortCast(NetworkPacketID(player, ~0ul), player));
    abort->m_CastValue = castID;
    abort->m_Reason = reason;
    NetworkClass::SendPacketToClient(abort, player, ENetworkPriority_0);
}

namespace
{
// The keys of one cast value: all abilities, this ability, [extra], the caster's weapon type.
std::vector<std::string> CastKeys(Ability const& ability, std::string const& weapon, std::string const& value,
                                  std::string const& extra = std::string())
{
    std::vector<std::string> keys{"Abilities:" + value, "Ability:" + ability.m_Name + ":" + value};
    if (!extra.empty())
        keys.push_back(extra);
    if (!weapon.empty())
        keys.push_back("WeaponType:" + weapon + ":Abilities:" + value);
    return keys;
}
} // namespace

void TickEventCastAbility::OnCompleted()
{
    SharedPointer<Player_t> const caster = m_Caster.GetShared();
    if (caster)
    {
        LOCK lock(*caster->GetDefaultMutex());
        if (caster->m_CurrentCastEvent.Get() == this)
            caster->m_CurrentCastEvent.Reset();
    }
    m_Caster = WeakPointer<Player_t>();
    m_Target = WeakPointer<CharacterBase>();
}

bool TickEventCastAbility::CanBeCastWhileMoving(TIME time) const
{
    SharedPointer<Player_t> const caster = m_Caster.GetShared();
    if (!m_Ability || !caster || m_Triggered.load())
        return false;
    return m_Ability->GetCastMovementSpeedFactor(caster, time) != 0.0;
}

void TickEventCastAbility::DoTickAction()
{
    if (!m_Ability)
        return;
    SharedPointer<Player_t> const caster = m_Caster.GetShared();
    SharedPointer<CharacterBase> const target = m_Target.GetShared();
    if (!caster || !target)
        return;
    Ability const& ability = *m_Ability;
    bool const triggered = m_Triggered.load();
    TIME const due = m_DueTime;
    SharedPointer<Entity> const self = caster;
    MULTILOCK lock(std::vector<MutexBase*>{caster->GetDefaultMutex(), target->GetDefaultMutex()});
    std::string const weapon = caster->GetMainHandWeaponType();
    auto isCurrent = [&] { return caster->m_CurrentCastEvent.Get() == this; };

    if (!triggered)
    {
        std::vector<std::string> const silenceKeys{"Silence", "Silence_IgnoreImmunity"};
        double const silence = caster->ModifyValueBuffAndTalent(self, SharedPointer<Entity>(), silenceKeys,
                                                                caster->ModifyValueEquipment(silenceKeys, 0.0), due);
        if (silence != 0.0 || std::isnan(silence))
        {
            if (isCurrent())
            {
                TickEventCastAbility::SendAbort(caster, m_RequestNumber, EAbort_Silenced);
                caster->m_CurrentCastEvent.Reset();
            }
            RequestDeletion();
            return;
        }
    }

    // The base cost grows by the single-precision 1.1 per level above the first.
    double const growth = std::pow(double(1.1f), double(caster->m_Level->m_Value) - 1.0);
    double const baseCost = double(uint32_t(SaturatingCast<int64_t>(ability.m_Mana * growth)));
    ModifyValueHelper_t helper;
    helper.m_Random = GetGoodFastRandomNumberGenerator();
    LockedEntities_t locked;
    locked.Entities = {self, target};
    std::vector<std::string> const manaKeys = CastKeys(ability, weapon, "GetManaCost");
    auto modify = [&](std::vector<std::string> const& keys, double base) {
        double const equipped = caster->ModifyValueEquipment(self, self, target, keys, base, ability.m_ID, due,
                                                             helper.m_Random, helper.m_BuffChanges,
                                                             helper.m_Callables, locked);
        return caster->ModifyValueBuffAndTalent(self, self, keys, equipped, due);
    };
    double const cost = modify(manaKeys, baseCost);
    uint32_t manaSpent = 0;
    if (!triggered)
    {
        uint32_t const due32 = SaturatingCast<uint32_t>(cost);
        if (caster->m_Stats->m_Mana < due32)
        {
            TickEventCastAbility::SendAbort(caster, m_RequestNumber, EAbort_NoMana);
            if (isCurrent())
                caster->m_CurrentCastEvent.Reset();
            return;
        }
        caster->m_Stats->m_Mana -= due32;
        manaSpent = due32;
    }

    // What the spawns need of the caster, read while it is locked.
    VECTOR3<double, double, double> const spawnCentre = caster->GetPositionDouble();
    std::set<unsigned long> const phases(caster->GetCurrentPhases().begin(), caster->GetCurrentPhases().end());
    uint64_t const spawnInstance = caster->GetInstanceID();
    SharedPointer<Terrain> const casterTerrain = caster->GetTerrain();
    uint64_t const casterSpecies = caster->GetSpeciesID();
    std::pair<unsigned long, unsigned long> const casterVariation = caster->GetVariation();
    std::set<uint16_t> const enabled = caster->GetEnabledDamageIndices(ability.m_ID);
    lock.Unlock();

    std::vector<uint64_t> channels;
    for (uint64_t i = 0; i < ability.m_Damages.size(); ++i)
    {
        AbilityDamage const& damage = *ability.m_Damages[i];
        if (damage.m_TalentOnly && (i > 0xFFFF || !enabled.count(static_cast<uint16_t>(i))))
            continue;
        if (damage.m_Time == AbilityDamage::ETime_Instant)
            CharacterBase::ApplyAbilityDamage(target, caster, m_Ability, static_cast<uint16_t>(i), {}, due, true, false,
                                              0, false, false, false, nullptr, triggered);
        else if (damage.m_Time == AbilityDamage::ETime_Channeled)
            channels.push_back(i);
    }

    for (Ability::SpawnNpc_t const& spawn : ability.m_SpawnNpcs)
    {
        if (!casterTerrain)
            break;
        bool const cloneLook = (spawn.m_Flags & 0x80000) != 0;
        uint64_t const speciesID = cloneLook ? casterSpecies : spawn.m_NpcID;
        auto const species = Species::IdMap.find(speciesID);
        if (species == Species::IdMap.end() || !species->second)
            continue;
        SharedPointer<AnimatedModel> const model = AnimatedModel::LoadFromFile(species->second->m_FileName);
        if (!model)
            continue;
        VECTOR3<double, double, double> const extent = model->GetHalfExtent();
        double const footprint = 2.0 * std::max(std::fabs(extent.x), std::fabs(extent.z));
        VECTOR3<long, long, long> const quarterBlocks(SaturatingCast<long>(std::ceil(4.0 * extent.x)),
                                                      SaturatingCast<long>(std::ceil(4.0 * extent.y)),
                                                      SaturatingCast<long>(std::ceil(4.0 * extent.z)));
        Terrain::SpawnCandidates_t taken;
        // "Count" comes from the data file: a huge one must not stall the tick manager.
        uint64_t const count = std::min(spawn.m_Count, MaxSpawnsPerEntry);
        for (uint64_t k = 0; k < count; ++k)
        {
            std::pair<VECTOR3<double, double, double>, double> const point = casterTerrain->GetSpawnPoint(
                spawnCentre, 0.0, 0.5, VECTOR2<double, double>(spawnCentre.x, spawnCentre.z), 393, caster, due, phases,
                spawnInstance, taken, 0, quarterBlocks, extent, Terrain::GetSpawnPoint_DefaultLiquidCollisionBoxRadius,
                VECTOR3<double, double, double>(0, 0, 0));
            taken.emplace_back(point.first, footprint);
            std::pair<unsigned long, unsigned long> const variation =
                cloneLook ? casterVariation : species->second->GetRandomVariation(helper.m_Random);
            Terrain::CreateTemporaryNPC(casterTerrain, cloneLook ? spawn.m_CloneName : std::string(), speciesID,
                                        variation, 0, 1.0, spawn.m_HealthFactor, 0, point.first, point.second, caster,
                                        true, spawn.m_Categories, spawn.m_Flags, spawn.m_Duration, spawnInstance, ~0ul,
                                        false, spawn.m_AI, spawn.m_Dependency, due, spawn.m_Lua, m_Ability, caster);
        }
    }

    lock.Lock(INFINITE);
    SharedPointer<Terrain> const terrain = target->GetTerrain();
    VECTOR3<double, double, double> const casterPosition = caster->GetPositionDouble();
    uint64_t const instance = caster->GetInstanceID();
    uint32_t largestChannel = 0;
    for (uint64_t i : channels)
    {
        AbilityDamage const& damage = *ability.m_Damages[i];
        VECTOR3<double, double, double> const r = target->GetRotation();
        VECTOR3<double, double, double> const direction(std::cos(r.x) * std::sin(r.y), -std::sin(r.x),
                                                        std::cos(r.x) * std::cos(r.y));
        AbilityDamage::Context_t context(caster, target, terrain, due, UniversePositionHighPrecision_t(casterPosition),
                                         UniversePositionHighPrecision_t(target->GetPositionDouble()), direction);
        double const ticksValue = damage.m_NumTicksFormula ? (*damage.m_NumTicksFormula)(&context, nullptr) : 0.0;
        double const duration = damage.m_DurationFormula ? (*damage.m_DurationFormula)(&context, nullptr) : 0.0;
        std::vector<std::string> const timeKeys =
            CastKeys(ability, weapon, "GetChanneledTime",
                     "Ability:" + ability.m_Name + ":Damage[" + std::to_string(i) + "]:GetChanneledTime");
        double const channelTime = modify(timeKeys, duration) * caster->GetHasteFactor();
        // A tick count beyond 32 bits would otherwise pass the test and divide by its low bits.
        uint32_t const ticks = SaturatingCast<uint32_t>(ticksValue);
        if (!(channelTime > 1.0) || ticks < 1)
            continue;
        uint32_t const channelMs = SaturatingCast<uint32_t>(channelTime);
        largestChannel = std::max(largestChannel, channelMs);
        SharedPointer<TickEventChannelAbilityDamage> channel = MakeShared(new TickEventChannelAbilityDamage(
            channelMs, ticks, caster, static_cast<int32_t>(m_RequestNumber), target, m_Ability, i, triggered));
        caster->m_ChannelledCasts.push_back(channel);
        System::AddTickEvent(channel, System::TickEvent::Fast, &due, 0);
    }

    std::vector<Ability::DeferredUse_t> deferredUses;
    if (largestChannel >= 1)
    {
        SharedPointer<NetworkPacketBeginCast> packet =
            MakeShared(new NetworkPacketBeginCast(NetworkPacketID(caster, ~0ul), caster));
        packet->m_CastSubjectID = ability.m_ID;
        packet->m_CastTime = largestChannel;
        int64_t const elapsed = std::max<int64_t>((GetHighPrecisionTime() - due).GetTimeInMs(), 0);
        packet->m_SecondTime = static_cast<uint32_t>(std::min<int64_t>(elapsed, largestChannel));
        packet->m_CasterID = caster->GetID();
        packet->m_TargetID = target->GetID();
        packet->m_TargetDetail = m_RequestNumber;
        packet->m_CastKind = target->GetType() == 1 ? 4 : 68;
        if (!(ability.m_AllowClientPrediction && !m_HadCastTime && !triggered))
            NetworkClass::SendPacketToClient(packet, caster, ENetworkPriority_0);
        WeakPointer<Player_t> const weakCaster = caster;
        deferredUses.push_back([packet, casterPosition, instance, weakCaster](SharedPointer<Terrain> const& where,
                                                                              Lockable*) {
            if (!where)
                return;
            SharedPointer<NetworkPacket> const packets[] = {packet};
            where->SendPacketsToNearbyPlayers(casterPosition, instance, packets, 1, ENetworkPriority_0,
                                              weakCaster.GetShared().Get());
        });
        if (isCurrent())
            caster->m_CurrentCastEvent.Reset();
    }
    else if (isCurrent())
    {
        if (!triggered)
            TickEventCastAbility::SendAbort(caster, m_RequestNumber, EAbort_Ended);
        caster->m_CurrentCastEvent.Reset();
    }

    if (manaSpent != 0)
    {
        // Kind 6: the caster's resource values after the payment.
        SharedPointer<NetworkPacketDamage> packet = MakeShared(new NetworkPacketDamage(caster, 1));
        NetworkPacketDamage::Element_t& e = packet->m_Element;
        Player_t::Stats_t const& stats = *caster->m_Stats;
        e.TargetID = caster->GetID();
        e.SourceID = 0;
        e.SourceDetail = 0;
        e.Health = stats.m_Health;
        e.StatB = stats.m_Mana;
        e.StatC = static_cast<uint16_t>(stats.m_Hunger);
        e.StatD = static_cast<uint16_t>(stats.m_Breath);
        e.KindWord = 6;
        e.DamageSequence = caster->m_DamagePacketCounter++;
        NetworkClass::SendPacketToClient(packet, caster, ENetworkPriority_2);
    }
    for (Ability::OnUse_t const& use : ability.m_OnUse)
        if (use)
            deferredUses.push_back(use(caster, target, due));
    m_CarriedOut = true;
    lock.Unlock();

    for (Ability::DeferredUse_t const& use : deferredUses)
        if (use)
            use(terrain, &lock);
    helper.Finish(caster);
    for (std::function<void()> const& callback : m_CompletionCallbacks)
        if (callback)
            callback();
    if (m_LuaOnCompletion)
    {
        QueueThreadMemory_t* memory = QueueThreadMemory_t::Get();
        LuaPluginManager* scripts = memory ? memory->PluginManager.get() : nullptr;
        for (Ability::Script_t const& script : ability.m_Scripts)
        {
            if (script.m_Function.empty())
                continue;
            unsigned long const seed = helper.m_Random();
            if (scripts)
                scripts->CallAbilityFunction(ability.GetPluginID(), script.m_Function, seed, due, m_Ability, caster,
                                             target);
        }
    }

    lock.Lock(INFINITE);
    auto record = caster->m_Cooldowns.find({Entity::ECooldownType_Ability, ability.m_ID});
    if (record == caster->m_Cooldowns.end())
        return;
    std::vector<std::string> const chargeKeys = CastKeys(ability, weapon, "GetCharges");
    double const chargesValue = caster->ModifyValueBuffAndTalent(
        self, self, chargeKeys, caster->ModifyValueEquipment(chargeKeys, double(ability.m_Charges)), due);
    uint32_t const charges = std::min(SaturatingCast<uint32_t>(chargesValue), MaxCharges);
    std::vector<Player_t::Cooldown_t::Charge_t>& list = record->second.m_Charges;
    TIME const now = GetHighPrecisionTime();
    if (list.size() < charges)
        list.insert(list.begin(), charges - list.size(), Player_t::Cooldown_t::Charge_t{now, 0});
    else if (list.size() > charges)
    {
        list.resize(charges);
        if (list.empty())
            list.push_back({now, 0});
    }
}

// ---------------------------------------------------------------------------------------
// Profession ability casts
// ---------------------------------------------------------------------------------------

TickEventCastProfessionAbility::TickEventCastProfessionAbility(uint32_t castTimeMs,
                                                               SharedPointer<Ability const> const& ability,
                                                               SharedPointer<Player_t> const& caster,
                                                               VECTOR2<unsigned char, unsigned short> const& itemPosition)
    : TickEventCastAbilityBase(false, castTimeMs, ability), m_Caster(caster), m_ItemPosition(itemPosition)
{
}

TickEventCastProfessionAbility::~TickEventCastProfessionAbility() = default;

void TickEventCastProfessionAbility::DoTickAction()
{
    SharedPointer<Player_t> const caster = m_Caster.GetShared();
    if (!caster)
        return;
    if (m_Ability)
    {
        Ability const& ability = *m_Ability;
        QueueThreadMemory_t* memory = QueueThreadMemory_t::Get();
        LuaPluginManager* scripts = memory ? memory->PluginManager.get() : nullptr;
        for (Ability::Script_t const& script : ability.m_Scripts)
        {
            if (script.m_Function.empty())
                continue;
            // A fresh seed per call, made from the time of that call.
            XOrShift_RNG_64 random = GetGoodFastRandomNumberGenerator();
            unsigned long const seed = random();
            if (scripts)
                scripts->CallProfessionAbilityFunction(ability.GetPluginID(), script.m_Function, seed, m_DueTime,
                                                       m_Ability, caster, m_ItemPosition);
        }
    }
    m_CarriedOut = true;
    LOCK lock(*caster->GetDefaultMutex(), INFINITE);
    if (caster->m_CurrentCastEvent.Get() != this)
        return;
    TickEventCastAbility::SendAbort(caster, ~0u, TickEventCastAbility::EAbort_Ended);
    caster->m_CurrentCastEvent.Reset();
}
