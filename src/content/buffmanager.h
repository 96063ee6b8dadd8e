// Buff definitions and the timed events of active buffs.
//
// A definition is read-only once registered, so its fields and CanHaveImmunity may be read
// from any thread. The registries (by identifier, by name, triggers by event name) are guarded
// by one shared mutex; lookups return shared references that stay valid after a reload.
// The buff events keep their timing and stored value; they are read and changed under their
// owner's default mutex, like the active buff that holds them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "characters/character.h"
#include "common/serialization.h"
#include "server/tick.h"

class BuffTrigger;
class CharacterBase;

class Buff {
 public:
  // Context of buff value formulas: the domain functions read the incoming damage and may set the
  // cleared flag; the formula itself only hands the pointer on.
  struct Context_t {
    bool m_Cleared = false;
    double m_Damage = 0.0;
  };

  // One damage-on-hit or damage-on-heal entry (m_Heal tells which).
  struct DamageOnHit_t {
    bool m_Heal = false;
  };

  // One timed damage entry of the periodic damage schedule.
  struct DamageScheduleEntry_t {
    unsigned int m_DelayMs = 0;
    unsigned long m_DamageIndex = 0;
  };

  // A "removeTrigger" element.
  struct RemoveBuffTrigger_t {
    double m_Probability = 1.0;
    uint64_t m_Stacks = ~0ull;
    uint64_t m_Mask = ~0ull;
  };

  enum EBuffType : uint32_t { EBuffType_Default = 0, EBuffType_Stackable = 1, EBuffType_CumulativeDamage = 2 };
  enum EOnAddStack : uint32_t { EOnAddStack_KeepDuration = 0, EOnAddStack_ResetDuration = 1, EOnAddStack_IncreaseDuration = 2 };

  virtual ~Buff() = default;

  // Loads "data/buffs.xml" into the buff registry at start-up; the result is not examined.
  static void Initialize();

  // Immunities apply only to buffs that allow them and deal no damage of their own.
  virtual bool CanHaveImmunity() const;

  // ---- registry ----
  static SharedPointer<Buff const> GetBuff(unsigned long id);
  static SharedPointer<Buff const> GetBuff(std::string const& name);
  // Adds or replaces a definition (and its triggers, in registration order).
  static void Register(SharedPointer<Buff const> const& definition);
  static void RegisterTrigger(std::string const& event, BuffTrigger const& trigger);
  static void ClearRegistry();
  // The triggers registered for an event name, in loading order; a shared empty vector otherwise.
  static std::vector<BuffTrigger> const& GetBuffsByTrigger(std::string const& event);

  // ---- active buffs ----
  // A new active buff with one stack and a started event (scheduled at `now`); never empty.
  static SharedPointer<CharacterBuff> CreateBuff(SharedPointer<Entity> const& target, SharedPointer<Entity> const& causer,
                                                 SharedPointer<Buff const> const& definition, TIME now, double amount,
                                                 double factor, unsigned long abilityID, QuestID_t const& quest,
                                                 unsigned char level);
  // Refresh of an existing buff: ability id, and for type 0 buffs the capped stored value.
  virtual void AddDamage(double amount, unsigned long abilityID, SharedPointer<CharacterBuff> const& buff, double factor,
                         unsigned char level) const;
  // An active buff from a stored record (durations chosen by the owner's kind).
  SharedPointer<CharacterBuff> CreateBuffInternal(Network::CBuffer_t& in, SharedPointer<Entity> const& owner,
                                                  SharedPointer<Entity> const& causer, BuffCauserID_t const& key,
                                                  TIME const& start, unsigned int version) const;

  uint32_t GetDuration(bool countAsPlayer) const { return countAsPlayer ? m_DurationPlayer : m_Duration; }
  // "StacksDecrease" on a "Stackable" definition whose "OnAddStack" is "IncreaseDuration".
  bool GetStacksDecrease() const {
    return m_Type == EBuffType_Stackable && m_StacksDecrease && m_OnAddStack == EOnAddStack_IncreaseDuration;
  }
  // "PersistsThroughDeath" counts only when "LimitToCombat" is off.
  bool PersistsThroughDeath() const { return m_PersistsThroughDeath && !m_LimitToCombat; }
  // Kept in the saved character: "PersistsOnLogout", limited neither to combat nor to dungeons,
  // and no "MaxTargets".
  bool IsSavedOnLogout() const { return m_PersistsOnLogout && !m_LimitToCombat && !m_LimitToDungeon && m_MaxTargets == 0; }

  bool m_NoImmunity = false;  // "AllowImmunity" was false; false when the attribute is absent
  std::vector<DamageOnHit_t> m_DamageOnHit;
  std::vector<DamageScheduleEntry_t> m_DamageSchedule;

  unsigned long m_ID = 0;
  std::string m_Name;
  EBuffType m_Type = EBuffType_Default;
  uint32_t m_Duration = 0;        // "Duration" ms
  uint32_t m_DurationPlayer = 0;  // "DurationPlayer" ms
  uint32_t m_MaxStacks = 1;       // "MaxStacks" (1 for "Default")
  bool m_DistinctCausers = false;
  bool m_StacksDecrease = false;
  bool m_RemoveIfStoredValueIsZero = false;
  double m_MaxStoredValue = 0.0;
  uint32_t m_MaxTargets = 0;  // 0: no limit
  std::string m_MaxTargetsShareID;
  // The conflict group of "ConflictID" (definition ids), shared by the group's definitions.
  SharedPointer<std::set<unsigned long> const> m_ConflictGroup;
  std::map<std::string, RemoveBuffTrigger_t> m_RemoveTriggers;
  Entity::ModifierMap_t m_Modifiers;
  // "keepDistanceFromAllies" "Amount" (positive), "stayNearAllies" "Distance" (negative), else 0.
  double m_AIDistance = 0.0;
  EOnAddStack m_OnAddStack = EOnAddStack_ResetDuration;
  bool m_LimitToCombat = false;
  bool m_PersistsThroughDeath = false;
  bool m_PersistsOnLogout = false;  // "PersistsOnLogout"
  bool m_LimitToDungeon = false;    // "LimitToDungeon"
  bool m_DoNotAttack = false;
  bool m_DoNotHeal = false;
  // Cumulative damage: the event's own duration.
  uint32_t m_EventDuration = 0;
};

// A "trigger" element of a definition.
class BuffTrigger {
 public:
  struct RequiredBuff_t {
    unsigned long m_ID = 0;
    unsigned long m_AbilityID = 0;
    uint32_t m_Stacks = 1;
    uint32_t m_RemoveStacks = 0;  // "All" = 0xFFFFFFFF
    bool m_CheckAbility = false;
    bool m_FromTrigger = false;
  };
  std::vector<RequiredBuff_t> m_RequiredBuffs;
  double m_Probability = 1.0;
  uint64_t m_Stacks = 1;
  uint64_t m_Mask = ~0ull;
  SharedPointer<Buff const> m_Buff;
};

// A buff that a talent wants applied once the caller's locks are released.
struct ModifyValueTalentBuffDesc_t {
  SharedPointer<Buff const> m_Buff;
  int32_t m_Stacks = 0;
  std::function<void()> ToFunction(SharedPointer<CharacterBase> const& causer) const;
};

// Timed event of an active buff; it holds the stored value and level.
class TickEventBuffBase : public TickEvent {
 public:
  TickEventBuffBase(SharedPointer<Entity> const& owner, BuffCauserID_t const& key, SharedPointer<Buff const> const& definition,
                    TIME start, uint32_t durationMs);
  void OnCompleted() override {}
  void DoTickAction() override {}

  virtual uint32_t GetRemainingDurationMs(TIME time) const = 0;
  virtual uint32_t GetProgressMs(TIME time) const = 0;
  virtual uint64_t GetSerializedSize() const;
  // kind u8 (0 cumulative damage, else 1), stored value f64, stored level u8, the kind's fields.
  virtual Network::Buffer_t Serialize(Network::Buffer_t const& out, TIME time) const;
  // Reads a record written by Serialize; empty on a bad record.
  static SharedPointer<TickEventBuffBase> Deserialize(Network::CBuffer_t& in, unsigned int durationMs, unsigned int onAddStack,
                                                      SharedPointer<Entity> const& owner, SharedPointer<Entity> const& causer,
                                                      BuffCauserID_t const& key, SharedPointer<Buff const> const& definition,
                                                      TIME const& start, unsigned int version);

  double m_StoredValue = 0.0;
  uint8_t m_StoredLevel = 0;
  WeakPointer<Entity> m_Owner;
  BuffCauserID_t m_CauserKey;
  SharedPointer<Buff const> m_Definition;
  TIME m_Start;
  uint32_t m_DurationMs;
};

class TickEventStackableBuff : public TickEventBuffBase {
 public:
  TickEventStackableBuff(SharedPointer<Entity> const& owner, BuffCauserID_t const& key,
                         SharedPointer<Buff const> const& definition, TIME start, uint32_t durationMs, uint32_t onAddStack);
  uint32_t GetType() const override { return 18; }
  uint32_t GetRemainingDurationMs(TIME time) const override;
  uint32_t GetProgressMs(TIME time) const override;
  uint64_t GetSerializedSize() const override;
  Network::Buffer_t Serialize(Network::Buffer_t const& out, TIME time) const override;
  // Prolongs the event for one added stack by the "OnAddStack" mode.
  void AddStack(TIME now);

  TIME m_End;
  uint32_t m_OnAddStack;
};

class TickEventCumulativeDamageBuff : public TickEventBuffBase {
 public:
  using TickEventBuffBase::TickEventBuffBase;
  uint32_t GetType() const override { return 17; }
  uint32_t GetRemainingDurationMs(TIME time) const override;
  uint32_t GetProgressMs(TIME time) const override;
  uint64_t GetSerializedSize() const override;
  Network::Buffer_t Serialize(Network::Buffer_t const& out, TIME time) const override;
  double GetRemainingDamage() const { return m_RemainingDamage; }

  double m_RemainingDamage = 0.0;
};
