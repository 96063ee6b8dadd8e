// Tick events of the server core: the shutdown countdown, the events that keep a player going
// (saves, hunger, regeneration, crafting, the teleport cast), those that keep a loaded terrain
// going (saves and unloading, block updates, NPC ticks), the quest-interaction cast, and the
// ability events (the ability and profession casts, channels, delayed and travelling damage).
//
// `TickEventSavePlayer` runs every 5000 ms on the slow tick manager, keeps its player alive,
// saves it every `RunsPerSave` runs and at once when it departs; a save that reports the player
// gone ends the event. Each run takes only the locks `Player_t::Save` takes.
//
// Each event's members are touched only by its own runs and its completion, which never
// overlap. Events that change a player's event references (its hunger, regeneration and current
// cast) do so under the player's default lock. A terrain is held strongly only by its save
// event, which is what unloads it; the block-update and NPC events hold it weakly and end
// quietly once it is gone. `TickEventShutdown` changes only atomic flags.
//
// The ability events run on the 5 ms manager. Their runs take no lock themselves: the damage
// application they call locks the characters. A channel's completion takes its caster's default
// mutex to leave the caster's channel list. Completed events hold no character alive.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/crossplatform.h"
#include "common/serialization.h"
#include "content/abilityloader.h"
#include "content/buffmanager.h"
#include "quests/quest.h"
#include "server/system.h"
#include "server/tick.h"
#include "universe/universeposition.h"

// The type code of every tick event class, as `GetType` reports it. The abstract bases
// (`TickEvent`, the cast and buff bases) have none.
enum ETickEventType : uint32_t
{
    ETickEvent_CastAbility = 0,
    ETickEvent_CastAbilitySpaceShip = 1,
    ETickEvent_CastProfessionAbility = 2,
    ETickEvent_ItemDamage = 3,
    ETickEvent_DelayedDamage = 4,
    ETickEvent_DelayedDamageSpaceShip = 5,
    ETickEvent_NpcTick = 6,
    ETickEvent_SectorNpcTick = 7,
    ETickEvent_Hunger = 8,
    ETickEvent_Regeneration = 9,
    ETickEvent_Craft = 10,
    ETickEvent_SavePlayer = 11,
    ETickEvent_TeleportCast = 12,
    ETickEvent_Shutdown = 13,
    ETickEvent_RemoveChunk = 14,
    ETickEvent_SaveTerrain = 15,
    ETickEvent_UpdateTerrainBlocks = 16,
    ETickEvent_CumulativeDamageBuff = 17,
    ETickEvent_StackableBuff = 18,
    ETickEvent_Channel = 19,
    ETickEvent_ChannelSpaceShip = 20,
    ETickEvent_QuestInteraction = 21,
    ETickEvent_Lua = 22,
    ETickEvent_Lambda = 23,
    ETickEvent_MovingDamage = 24,
    ETickEvent_MovingDamageSpaceShip = 25,
};

class NPC_t;
class Player_t;
class Recipe;
class SpaceShip;
class TeleportOperation;
class Terrain;

class TickEventShutdown : public TickEvent
{
public:
    // `seconds` + 1 runs (at most 2,147,483,647), one second apart, the first at once.
    TickEventShutdown(unsigned int seconds, System::EShutdown kind);

    void OnCompleted() override;
    void DoTickAction() override;
    uint32_t GetType() const override { return ETickEvent_Shutdown; }

    // The announcement for `secondsLeft` seconds left, or empty when none is due.
    static std::string GetAnnouncement(int32_t secondsLeft, System::EShutdown kind);

private:
    System::EShutdown m_Kind;
};

// A player's step every second (fast manager, without end) until the step reports the player
// gone; the completion clears the player's reference to the event (under its default lock).
class TickEventPlayerStep : public TickEvent
{
public:
    static constexpr uint32_t IntervalMs = 1000;
    void DoTickAction() override;
    void OnCompleted() override;

    SharedPointer<Player_t> m_Player;

protected:
    using Step_t = bool (*)(Player_t&, TickEvent*);
    using Reference_t = SharedPointer<TickEvent> Player_t::*;
    TickEventPlayerStep(SharedPointer<Player_t> const& player, Step_t step, Reference_t reference);

private:
    Step_t m_Step;
    Reference_t m_Reference;
};

// Hunger (`Player_t::AddHunger`); the player keeps it as its hunger event.
class TickEventHunger : public TickEventPlayerStep
{
public:
    explicit TickEventHunger(SharedPointer<Player_t> const& player);
    uint32_t GetType() const override { return ETickEvent_Hunger; }
};

// Health and mana regeneration (`Player_t::Regenerate`); kept as the regeneration event.
class TickEventRegeneration : public TickEventPlayerStep
{
public:
    explicit TickEventRegeneration(SharedPointer<Player_t> const& player);
    uint32_t GetType() const override { return ETickEvent_Regeneration; }
};

// Crafting in progress: one item per run, one recipe cast time apart. After each item but the
// last the client gets the begin-cast of the next; after the last, or a failed step, an abort.
class TickEventCraft : public TickEvent
{
public:
    // An inventory position to take materials from: bag, slot.
    using Slot_t = std::pair<uint8_t, uint16_t>;
    // More items than this are not made in one go: the run counter is signed and a larger
    // count would mean "without end".
    static constexpr uint32_t MaxItems = 2147483647u;

    // `count` items (at most MaxItems; 0 makes none) from `slots`; `flag` goes to every crafting step.
    TickEventCraft(SharedPointer<Player_t> const& player, SharedPointer<Recipe const> const& recipe, bool flag,
                   std::vector<Slot_t> slots, uint32_t count);
    void DoTickAction() override;
    void OnCompleted() override;
    uint32_t GetType() const override { return ETickEvent_Craft; }

    SharedPointer<Player_t> m_Player;
    SharedPointer<Recipe const> m_Recipe;
    bool m_Flag;
    std::vector<Slot_t> m_Slots;
};

// The ten-second cast of a beam: its single run ends the cast bar and finishes the teleport.
class TickEventTeleportCast : public TickEvent
{
public:
    static constexpr uint32_t CastTimeMs = 10000;
    TickEventTeleportCast(SharedPointer<TeleportOperation> const& operation, SharedPointer<Player_t> const& player);
    void DoTickAction() override;
    void OnCompleted() override;
    uint32_t GetType() const override { return ETickEvent_TeleportCast; }

    SharedPointer<TeleportOperation> m_Operation;
    SharedPointer<Player_t> m_Player;
};

// Every two minutes (slow manager) saves a loaded terrain; once the terrain is idle it tries to
// unload it from its planet or ship, and ends when that succeeded or the owner is gone.
class TickEventSaveTerrain : public TickEvent
{
public:
    static constexpr uint32_t IntervalMs = 120000;
    explicit TickEventSaveTerrain(SharedPointer<Terrain> const& terrain);
    void DoTickAction() override;
    void OnCompleted() override;
    uint32_t GetType() const override { return ETickEvent_SaveTerrain; }

    SharedPointer<Terrain> m_Terrain;
};

// A terrain's block updates, every 300 ms on the slow manager (3-tick alignment). The queue is
// the event's own: pending updates live as long as the event.
class TickEventUpdateTerrainBlocks : public TickEvent
{
public:
    static constexpr uint32_t IntervalMs = 300;
    static constexpr uint64_t AlignmentTicks = 3;
    using Key_t = std::tuple<VECTOR3<long, long, long>, uint64_t, uint64_t>;
    using Queue_t = std::map<Key_t, std::vector<std::pair<Key_t, uint32_t>>>;

    explicit TickEventUpdateTerrainBlocks(WeakPointer<Terrain> const& terrain);
    void DoTickAction() override;
    void OnCompleted() override { m_Terrain = WeakPointer<Terrain>(); }
    uint32_t GetType() const override { return ETickEvent_UpdateTerrainBlocks; }
    uint32_t GetComplexity() const override { return 5; }

    Queue_t m_Queue;
    WeakPointer<Terrain> m_Terrain;
};

// A terrain's NPC tick, every 50 ms on the fast manager (10-tick alignment), the first at once.
class TickEventNpcTick : public TickEvent
{
public:
    static constexpr uint32_t IntervalMs = 50;
    static constexpr uint64_t AlignmentTicks = 10;
    explicit TickEventNpcTick(WeakPointer<Terrain> const& terrain);
    void DoTickAction() override;
    void OnCompleted() override { m_Terrain = WeakPointer<Terrain>(); }
    uint32_t GetType() const override { return ETickEvent_NpcTick; }
    uint32_t GetComplexity() const override { return 5; }

    WeakPointer<Terrain> m_Terrain;
};

// ---------------------------------------------------------------------------------------
// Ability casts
// ---------------------------------------------------------------------------------------
//
// A cast in progress is its caster's current cast and runs once on the fast manager, at the end
// of its cast time (at once without one). The cast's caster and target are held weakly, so that a
// cast that never runs (the caster left first) keeps nobody alive. A run holds the caster's and
// the target's default mutexes only while it reads or changes them; spawns, deferred callables,
// buff changes, completion callbacks and scripts run without them.
class TickEventCastAbilityBase : public TickEvent
{
public:
    TickEventCastAbilityBase(bool startAtOnce, uint32_t intervalMs, SharedPointer<Ability const> const& ability);

    SharedPointer<Ability const> m_Ability;
    std::atomic<bool> m_CarriedOut{false};
};

class TickEventCastAbility : public TickEventCastAbilityBase
{
public:
    // Charges of one cooldown record never grow beyond this, whatever the modifiers say.
    static constexpr uint32_t MaxCharges = 100;
    // NPCs one "spawn" entry of an ability makes per cast, whatever its "Count" says.
    static constexpr uint64_t MaxSpawnsPerEntry = 100;
    // Reasons of the abort-cast packet.
    enum EAbortReason : uint8_t { EAbort_Ended = 0, EAbort_Silenced = 1, EAbort_NoMana = 2 };
    // Tells the player's client that its cast `castID` ended for `reason` (the abort-cast packet).
    static void SendAbort(SharedPointer<Player_t> const& player, uint32_t castID, uint8_t reason);

    // `castID` is the client's identifier of the cast (all bits set for triggered casts).
    TickEventCastAbility(uint32_t castTimeMs, SharedPointer<Ability const> const& ability,
                         SharedPointer<Player_t> const& caster, SharedPointer<CharacterBase> const& target,
                         uint32_t castID);
    ~TickEventCastAbility() override;
    void OnCompleted() override;
    void DoTickAction() override;
    uint32_t GetType() const override { return ETickEvent_CastAbility; }
    // False for triggered casts and for abilities whose casting stops every movement.
    bool CanBeCastWhileMoving(TIME time) const;

    WeakPointer<Player_t> m_Caster;
    WeakPointer<CharacterBase> m_Target;
    std::vector<std::function<void()>> m_CompletionCallbacks;
    bool m_LuaOnCompletion;
    bool m_HadCastTime;
    std::atomic<bool> m_Triggered{false};
    uint32_t m_RequestNumber; // the cast identifier
};

// The cast of a profession ability with a cast time (started by moving an item): when it falls
// due it runs the ability's plug-in functions with the item's position, then ends the caster's
// cast. No damage, mana, channel or charge handling. The functions run without any lock; the
// end takes the caster's default mutex.
class TickEventCastProfessionAbility : public TickEventCastAbilityBase
{
public:
    TickEventCastProfessionAbility(uint32_t castTimeMs, SharedPointer<Ability const> const& ability,
                                   SharedPointer<Player_t> const& caster,
                                   VECTOR2<unsigned char, unsigned short> const& itemPosition);
    ~TickEventCastProfessionAbility() override;
    void OnCompleted() override {}
    void DoTickAction() override;
    uint32_t GetType() const override { return ETickEvent_CastProfessionAbility; }

    // Held weakly, as by the ability cast: the caster's current-cast slot holds this event.
    WeakPointer<Player_t> m_Caster;
    VECTOR2<unsigned char, unsigned short> m_ItemPosition;
};

// The cast of a ship ability that a player aboard started (`SpaceShip::TargetOfAbility`): when
// the cast time has run out it applies the instant damage components, ends the ship's cast and
// starts the channelled components as `TickEventChannelAbilityDamageSpaceShip` events. The
// ships and the player are held weakly: the caster ship's cast slot holds this event.
class TickEventCastAbilitySpaceShip : public TickEventCastAbilityBase
{
public:
    TickEventCastAbilitySpaceShip(uint32_t castTimeMs, SharedPointer<Ability const> const& ability,
                                  SharedPointer<SpaceShip> const& casterShip, SharedPointer<SpaceShip> const& targetShip,
                                  SharedPointer<Player_t> const& casterPlayer, unsigned long cameraIndex);
    ~TickEventCastAbilitySpaceShip() override;
    // Empties the caster ship's cast slot if it still holds this event (caster stripe).
    void OnCompleted() override;
    void DoTickAction() override;
    uint32_t GetType() const override { return ETickEvent_CastAbilitySpaceShip; }

    WeakPointer<SpaceShip> m_CasterShip;
    WeakPointer<SpaceShip> m_TargetShip;
    WeakPointer<Player_t> m_CasterPlayer;
    unsigned long m_CameraIndex;
};

// A running channel of a ship: listed in the caster ship's channel events; its completion
// leaves the list and, as the last channel, tells the player that channelling ended.
class TickEventChannelSpaceShip : public TickEvent
{
public:
    TickEventChannelSpaceShip(uint32_t intervalMs, int32_t runs, SharedPointer<SpaceShip> const& casterShip,
                              SharedPointer<Player_t> const& casterPlayer);
    ~TickEventChannelSpaceShip() override;
    void OnCompleted() override;
    uint32_t GetType() const override { return ETickEvent_ChannelSpaceShip; }

    WeakPointer<SpaceShip> m_CasterShip;
    WeakPointer<Player_t> m_CasterPlayer;
};

// One channelled damage component of a ship ability: each run resolves it afresh.
class TickEventChannelAbilityDamageSpaceShip : public TickEventChannelSpaceShip
{
public:
    TickEventChannelAbilityDamageSpaceShip(uint32_t intervalMs, int32_t runs, SharedPointer<SpaceShip> const& casterShip,
                                           SharedPointer<Player_t> const& casterPlayer,
                                           SharedPointer<SpaceShip> const& targetShip,
                                           SharedPointer<Ability const> const& ability, unsigned long damageIndex,
                                           unsigned long cameraIndex);
    ~TickEventChannelAbilityDamageSpaceShip() override;
    void DoTickAction() override;

    WeakPointer<SpaceShip> m_TargetShip;
    SharedPointer<Ability const> m_SourceAbility;
    unsigned long m_DamageIndex;
    unsigned long m_CameraIndex;
};

// The cast shown while a player interacts with an NPC for a quest: a single run after the cast
// time. What the run and the completion do belongs to the quest code.
class TickEventQuestInteraction : public TickEventCastAbility
{
public:
    TickEventQuestInteraction(bool startAtOnce, unsigned int castTimeMs, SharedPointer<Player_t> const& player,
                              SharedPointer<NPC_t> const& npc, SharedPointer<Ability const> const& ability,
                              QuestID_t const& quest, unsigned short objectiveValue);
    ~TickEventQuestInteraction() override;
    uint32_t GetType() const override { return ETickEvent_QuestInteraction; }

    SharedPointer<NPC_t> m_Npc;
    QuestID_t m_Quest;
    uint16_t m_ObjectiveValue;
    std::atomic<bool> m_Finished{false};
};

// A channel of a player's cast: ticks `runs` times, `interval` ms apart, and leaves the caster's
// channel list when it ends; the last channel of the list to end tells the client.
class TickEventChannel : public TickEvent
{
public:
    TickEventChannel(uint32_t interval, int32_t runs, SharedPointer<Player_t> const& caster, int32_t castID);
    ~TickEventChannel() override;
    void OnCompleted() override;
    uint32_t GetType() const override { return ETickEvent_Channel; }
    virtual bool IsCastableWhileMoving(TIME time) = 0;

    SharedPointer<Player_t> m_Caster;
    int32_t m_CastID;
};

// A channelled damage component: one application per tick; a refused one ends the channel.
class TickEventChannelAbilityDamage : public TickEventChannel
{
public:
    // `channelMs` split into `ticks` runs of channelMs / ticks (whole milliseconds).
    TickEventChannelAbilityDamage(uint32_t channelMs, uint32_t ticks, SharedPointer<Player_t> const& caster,
                                  int32_t castID, SharedPointer<CharacterBase> const& target,
                                  SharedPointer<Ability const> const& ability, uint64_t damageIndex, bool triggered);
    void DoTickAction() override;
    bool IsCastableWhileMoving(TIME time) override;

    SharedPointer<CharacterBase> m_Target;
    SharedPointer<Ability const> m_Ability;
    uint64_t m_DamageIndex;
    bool m_Triggered;
};

// A consumed item's effect as a channel of the player: `runs` runs `interval` ms apart, each
// giving the per-run health, mana and hunger; ends early when the player is offline or dead.
// Moving never ends it.
class TickEventItemDamageChanneled : public TickEventChannel
{
public:
    TickEventItemDamageChanneled(int32_t runs, uint32_t intervalMs, SharedPointer<Player_t> const& player, int64_t health,
                                 int64_t mana, int64_t hunger, uint64_t itemID);
    void DoTickAction() override;
    bool IsCastableWhileMoving(TIME) override { return true; }

    int64_t m_Health;
    int64_t m_Mana;
    int64_t m_Hunger;
    uint64_t m_ItemID;
};

// One hit that lands `delay` ms after its damage call.
class TickEventDelayedDamage : public TickEvent
{
public:
    TickEventDelayedDamage(uint32_t delayMs, SharedPointer<CharacterBase> const& target,
                           SharedPointer<CharacterBase> const& caster, SharedPointer<Ability const> const& ability,
                           uint64_t damageIndex, std::vector<AbilityDamage_DamageDesc_t> const& descriptions,
                           int16_t levelOffset, bool allowDeadCauser, bool allowDeadTarget, bool triggered);
    void DoTickAction() override;
    void OnCompleted() override;
    uint32_t GetType() const override { return ETickEvent_DelayedDamage; }

    SharedPointer<CharacterBase> m_Caster;
    SharedPointer<CharacterBase> m_Target;
    SharedPointer<Ability const> m_Ability;
    uint64_t m_DamageIndex;
    int16_t m_LevelOffset;
    std::vector<AbilityDamage_DamageDesc_t> m_Descriptions;
    bool m_Triggered;
    bool m_AllowDeadCauser;
    bool m_AllowDeadTarget;
};

// One step of travelling damage: when due, the component chooses the hits of this step.
class TickEventMovingDamage : public TickEvent
{
public:
    TickEventMovingDamage(uint32_t stepMs, uint32_t elapsedMs, SharedPointer<CharacterBase> const& caster,
                          SharedPointer<CharacterBase> const& target, SharedPointer<Ability const> const& ability,
                          uint64_t damageIndex, UniversePositionHighPrecision_t const& origin,
                          UniversePositionHighPrecision_t const& targetPosition,
                          VECTOR3<double, double, double> const& direction, std::set<CharacterBase*> const& hit,
                          uint64_t damageID, bool allowStartCombat, int16_t levelOffset, bool ignoreStats,
                          bool triggered);
    void DoTickAction() override;
    void OnCompleted() override;
    uint32_t GetType() const override { return ETickEvent_MovingDamage; }

    SharedPointer<CharacterBase> m_Caster;
    SharedPointer<CharacterBase> m_Target;
    SharedPointer<Ability const> m_Ability;
    uint64_t m_DamageIndex;
    uint32_t m_ElapsedMs; // time travelled when this step falls due
    UniversePositionHighPrecision_t m_Origin;
    UniversePositionHighPrecision_t m_TargetPosition;
    VECTOR3<double, double, double> m_Direction;
    std::set<CharacterBase*> m_Hit; // identity only, never dereferenced
    uint64_t m_DamageID;
    bool m_AllowStartCombat;
    int16_t m_LevelOffset;
    bool m_IgnoreStats;
    bool m_Triggered;
};

// A player's save rhythm.
class TickEventSavePlayer : public TickEvent
{
public:
    static constexpr uint32_t IntervalMs = 5000;
    static constexpr uint16_t RunsPerSave = 24;

    explicit TickEventSavePlayer(SharedPointer<Player_t> const& player);
    ~TickEventSavePlayer() override;

    void OnCompleted() override {}
    void DoTickAction() override;
    uint32_t GetType() const override { return ETickEvent_SavePlayer; }

    SharedPointer<Player_t> const m_Player;
    uint16_t m_RunsSinceSave = 0;
};

// ---------------------------------------------------------------------------------------
// Buff events and ability casts
// ---------------------------------------------------------------------------------------
//
// A buff event belongs to one active buff (`CharacterBuffWithEvent`) and runs every 50 ms
// (stackable) or once per "TimeBetweenTicks" (cumulative damage) on the fast manager until the
// buff goes. It holds holder and causer weakly and the definition strongly. A run holds the
// holder's and the causer's default mutexes while it changes its fields or removes the buff, and
// releases them before damage is applied. `AddStack`, `AddDamage`, `AddStoredValue`, the
// duration queries and `Serialize` take no lock: their callers hold the holder's default mutex.
//
// Stored record (big-endian): kind u8 (0 cumulative damage, 1 stackable), stored value f64,
// stored level u8 (record version > 3; older records read 50); then for a stackable event the
// start and expiry as i64 offsets from the moment of saving (100 ns ticks); for a cumulative
// event the batch count u64 and per batch its entry count u64 and entries (damage type with a
// closing zero byte, amount i32). Counts beyond what the record can hold refuse the record.
class TickEventBuffBase : public TickEvent
{
public:
    // A stored value level read from records older than version 4.
    static constexpr uint8_t DefaultStoredLevel = 50;

    TickEventBuffBase(uint32_t intervalMs, SharedPointer<Entity> const& holder, SharedPointer<Entity> const& causer,
                      BuffCauserID_t const& key, SharedPointer<Buff const> const& definition);
    void OnCompleted() override;

    virtual uint32_t GetRemainingDurationMs(TIME now) const = 0;
    virtual uint32_t GetProgressMs(TIME now) const = 0;
    virtual uint64_t GetSerializedSize() const;
    virtual Network::Buffer_t Serialize(Network::Buffer_t const& out, TIME now) const;
    // Reads the kind's own part of a record; false refuses the record.
    virtual bool DeserializeInternal(Network::CBuffer_t& in, TIME now) = 0;

    // stored value = min(stored + amount, factor x "MaxStoredValue"); where that cap is not a
    // number (an unlimited cap times 0) the sum stands. A NaN amount adds nothing.
    void AddStoredValue(double amount, double factor, uint8_t level);

    // An event from a stored record, `first` being the duration (stackable) or the tick interval
    // (cumulative) and `second` the duration action; empty for a bad record (`in` unchanged).
    static SharedPointer<TickEventBuffBase> Deserialize(Network::CBuffer_t& in, unsigned int first, unsigned int second,
                                                        SharedPointer<Entity> const& holder,
                                                        SharedPointer<Entity> const& causer, BuffCauserID_t const& key,
                                                        SharedPointer<Buff const> const& definition, TIME const& now,
                                                        unsigned int version);

    WeakPointer<Entity> m_Owner;
    WeakPointer<Entity> m_Causer;
    BuffCauserID_t m_CauserKey;
    SharedPointer<Buff const> m_Definition;
    double m_StoredValue = 0.0;
    uint8_t m_StoredLevel = 0;
};

class TickEventStackableBuff : public TickEventBuffBase
{
public:
    static constexpr uint32_t IntervalMs = 50;

    TickEventStackableBuff(SharedPointer<Entity> const& holder, SharedPointer<Entity> const& causer,
                           BuffCauserID_t const& key, SharedPointer<Buff const> const& definition, TIME start,
                           uint32_t durationMs, uint32_t durationAction);
    void DoTickAction() override;
    uint32_t GetType() const override { return ETickEvent_StackableBuff; }
    uint32_t GetRemainingDurationMs(TIME now) const override;
    uint32_t GetProgressMs(TIME now) const override;
    uint64_t GetSerializedSize() const override;
    Network::Buffer_t Serialize(Network::Buffer_t const& out, TIME now) const override;
    bool DeserializeInternal(Network::CBuffer_t& in, TIME now) override;
    // The duration action for one more stack; returns the remaining duration in ms.
    uint32_t AddStack();

    uint32_t m_RemainingDuration;
    uint32_t m_BaseDuration;
    uint32_t m_OnAddStack;  // Buff::EOnAddStack
    TIME m_Start;
    TIME m_LastTick;
    TIME m_End;
};

class TickEventCumulativeDamageBuff : public TickEventBuffBase
{
public:
    TickEventCumulativeDamageBuff(SharedPointer<Entity> const& holder, SharedPointer<Entity> const& causer,
                                  BuffCauserID_t const& key, SharedPointer<Buff const> const& definition, TIME start,
                                  uint32_t intervalMs);
    void DoTickAction() override;
    uint32_t GetType() const override { return ETickEvent_CumulativeDamageBuff; }
    uint32_t GetRemainingDurationMs(TIME now) const override;
    uint32_t GetProgressMs(TIME now) const override;
    uint64_t GetSerializedSize() const override;
    Network::Buffer_t Serialize(Network::Buffer_t const& out, TIME now) const override;
    bool DeserializeInternal(Network::CBuffer_t& in, TIME now) override;
    // Merges new batches into the pending ones position by position; the expiry follows.
    void AddDamage(Buff::DamageBatches_t const& batches);
    // The sum of all pending amounts; 0 once the event is ending.
    double GetRemainingDamage() const;

    TIME m_Start;
    TIME m_LastTick;
    TIME m_End;
    Buff::DamageBatches_t m_Batches;
};
