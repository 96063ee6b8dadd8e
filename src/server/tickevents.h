// Tick events of the server core and of abilities: the shutdown countdown, channels, and
// delayed and travelling damage.
//
// `TickEventShutdown` runs once a second on the slow tick manager; each run announces the
// seconds left to every player where a mark is reached, and its completion sets the stop
// flags. It changes only atomic flags, so it needs no lock.
//
// The ability events run on the 5 ms manager. Their runs take no lock themselves: the damage
// application they call locks the characters. A channel's completion takes its caster's default
// mutex to leave the caster's channel list. Completed events hold no character alive.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "content/abilityloader.h"
#include "server/system.h"
#include "server/tick.h"
#include "universe/universeposition.h"

class TickEventShutdown : public TickEvent
{
public:
    // `seconds` + 1 runs (at most 2,147,483,647), one second apart, the first at once.
    TickEventShutdown(unsigned int seconds, System::EShutdown kind);

    void OnCompleted() override;
    void DoTickAction() override;
    uint32_t GetType() const override { return 13; }

    // The announcement for `secondsLeft` seconds left, or empty when none is due.
    static std::string GetAnnouncement(int32_t secondsLeft, System::EShutdown kind);

private:
    System::EShutdown m_Kind;
};

// A channel of a player's cast: ticks `runs` times, `interval` ms apart, and leaves the caster's
// channel list when it ends; the last channel of the list to end tells the client.
class TickEventChannel : public TickEvent
{
public:
    TickEventChannel(uint32_t interval, int32_t runs, SharedPointer<Player_t> const& caster, int32_t castID);
    ~TickEventChannel() override;
    void OnCompleted() override;
    uint32_t GetType() const override { return 19; }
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
    uint32_t GetType() const override { return 4; }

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
    uint32_t GetType() const override { return 24; }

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
