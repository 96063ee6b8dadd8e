#include "server/tickevents.h"

#include <algorithm>

#include "characters/chat.h"
#include "characters/npc.h"
#include "characters/player.h"
#include "characters/player_progress.h"
#include "content/buffmanager.h"
#include "content/professions.h"
#include "network/network.h"
#include "network/networkpackets.h"
#include "network/networkpackets_catalogue.h"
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
        SharedPointer<NetworkPacketAbortCast> abort =
            MakeShared(new NetworkPacketAbortCast(NetworkPacketID(caster, ~0ul), caster));
        abort->m_CastValue = static_cast<uint32_t>(m_CastID);
        abort->m_Reason = 0;
        NetworkClass::SendPacketToClient(abort, caster, ENetworkPriority_0);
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
