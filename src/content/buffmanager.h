// Buff definitions: the class family read from "data/buffs.xml", their registries and the making
// of active buffs from them.
//
// `Buff::Initialize` fills the registries once on the start-up thread; afterwards definitions and
// registries are read without change from every thread (a shared mutex still guards the maps so
// that tests may register and clear). Lookups return shared references that stay valid.
// Creating and feeding active buffs takes no lock of the holder: callers hold the holder's
// default mutex and enter the result into its buffs themselves. Buff changes recorded during a
// value computation (`ModifyValueTalentBuffDesc_t`) are carried out later, after the caller has
// released its locks; their callable takes the character's default mutex itself.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "characters/character.h"
#include "common/serialization.h"
#include "content/abilityloader.h"
#include "formula/compiled_formula.h"
#include "server/tick.h"

class BuffTrigger;
class CharacterBase;

// How an NPC that carries the buff steers.
struct BuffAI {
  // Positive: keep this far from allies ("keepDistanceFromAllies"); negative: stay near them.
  double m_AIDistance = 0.0;
  std::set<unsigned long> m_MoveToNpcs;
  std::map<unsigned long, double> m_KeepDistanceToNpcs;
  bool m_DoNotAttack = false;
  bool m_DoNotHeal = false;
};

class Buff : public BuffAI {
 public:
  // Context of buff value formulas: the input damage, and whether the formula read it.
  struct Context_t {
    bool m_Cleared = false;  // set by "Input:GetDamage()"
    double m_Damage = 0.0;
  };
  using Formula_t = CompiledFormula<double, Context_t, unsigned long, std::string>;

  // One damage-on-hit or damage-on-heal entry (m_Heal tells which).
  struct DamageOnHit_t {
    bool m_Heal = false;
    std::unique_ptr<Formula_t> m_MinAmount;
    std::unique_ptr<Formula_t> m_MaxAmount;
    double m_Probability = 1.0;
    std::string m_DamageType;
    uint32_t m_Target = 0;  // 1: the attacker
    bool m_Flag2 = false;
    uint64_t m_Mask = ~0ull;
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

  // The class of a definition (not the file's "Type" code).
  enum EBuffType : uint32_t { EBuffType_Default = 0, EBuffType_Stackable = 1, EBuffType_CumulativeDamage = 2 };
  enum EOnAddStack : uint32_t { EOnAddStack_KeepDuration = 0, EOnAddStack_ResetDuration = 1, EOnAddStack_IncreaseDuration = 2 };

  static constexpr unsigned char MODIFIER_TYPE = 1;
  static constexpr unsigned char MODIFIER_TYPE_ABSOLUTE = 0;
  static constexpr unsigned char MODIFIER_TYPE_PERCENT = 1;
  static constexpr unsigned char MODIFIER_FLAG_IS_STACKABLE = 16;
  static constexpr unsigned char MODIFIER_FLAG_LIMIT_TO_STORED_VALUE = 32;
  static constexpr unsigned char MODIFIER_FLAG_LIMIT_TO_CAUSER = 64;

  // A "Ticks" range in the data file covers at most this many ticks; longer ranges are cut with
  // a warning (a range such as "0-4294967295" would otherwise make billions of entries).
  static constexpr uint32_t MaxTickRange = 10000;

  // The damage batches of a cumulative damage buff: batch k is dealt on the k-th next tick.
  using DamageBatches_t = std::list<std::map<std::string, int32_t>>;

  explicit Buff(EBuffType type) : m_Type(type) {}
  Buff(Buff const&) = delete;
  Buff& operator=(Buff const&) = delete;
  virtual ~Buff();

  // Loads `Path` ("data/buffs.xml") into the registries; false when the file cannot be read.
  // Start-up thread only.
  static bool Initialize();
  static std::string Path;

  // Feeds an amount into an instance the target already holds.
  virtual void AddDamage(double amount, unsigned long abilityID, SharedPointer<CharacterBuff> const& buff, double factor,
                         unsigned char level) const;
  // Immunities apply only to buffs that allow them and deal no damage of their own.
  virtual bool CanHaveImmunity() const;
  // A new instance with its tick event queued on the fast manager from `now`.
  virtual SharedPointer<CharacterBuff> CreateBuffInternal(SharedPointer<Entity> const& target,
                                                          SharedPointer<Entity> const& causer,
                                                          SharedPointer<Buff const> const& self, TIME now, double amount,
                                                          double factor, unsigned long abilityID,
                                                          QuestID_t const& quest, unsigned char level) const = 0;
  // An instance from a stored record; `in` is advanced past it.
  virtual SharedPointer<CharacterBuff> CreateBuffInternal(Network::CBuffer_t& in, SharedPointer<Entity> const& owner,
                                                          SharedPointer<Entity> const& causer, BuffCauserID_t const& key,
                                                          SharedPointer<Buff const> const& self, TIME const& start,
                                                          unsigned int version) const = 0;

  // ---- registry ----
  static SharedPointer<Buff const> GetBuff(unsigned long id);
  static SharedPointer<Buff const> GetBuff(std::string const& name);
  static unsigned long GetIDByName(std::string const& name);
  // Adds or replaces a definition (the file reader keeps the first one itself).
  static void Register(SharedPointer<Buff const> const& definition);
  static void RegisterTrigger(std::string const& event, BuffTrigger const& trigger);
  static void ClearRegistry();
  // The triggers registered for an event name, in loading order; a shared empty vector otherwise.
  static std::vector<BuffTrigger> const& GetBuffsByTrigger(std::string const& event);
  // Conflict group name -> the shared set of its definitions' identifiers.
  static std::map<std::string, SharedPointer<std::set<unsigned long>>> ConflictingBuffs;
  // Puts the definition into the conflict group `name` (nothing for an empty name).
  void JoinConflictGroup(std::string const& name);

  // ---- active buffs ----
  // A new instance; empty without a definition.
  static SharedPointer<CharacterBuff> CreateBuff(SharedPointer<Entity> const& target, SharedPointer<Entity> const& causer,
                                                 SharedPointer<Buff const> const& definition, TIME now, double amount,
                                                 double factor, unsigned long abilityID, QuestID_t const& quest,
                                                 unsigned char level);
  // An instance from a stored record; the causer is found again from its key (254: the target).
  static SharedPointer<CharacterBuff> CreateBuff(SharedPointer<Entity> const& target, BuffCauserID_t const& key,
                                                 SharedPointer<Buff const> const& definition, TIME start,
                                                 Network::CBuffer_t& record, unsigned int version);

  uint32_t GetDuration(bool countAsPlayer) const { return countAsPlayer ? m_DurationPlayer : m_Duration; }
  bool GetStacksDecrease() const { return m_StacksDecrease; }
  // "PersistsThroughDeath" counts only when "LimitToCombat" is off.
  bool PersistsThroughDeath() const { return m_PersistsThroughDeath && !m_LimitToCombat; }
  // Kept in the saved character: "PersistsOnLogout", limited neither to combat nor to dungeons,
  // and no "MaxTargets".
  bool IsSavedOnLogout() const { return m_PersistsOnLogout && !m_LimitToCombat && !m_LimitToDungeon && m_MaxTargets == 0; }

  EBuffType const m_Type;
  bool m_NoImmunity = false;  // "AllowImmunity" was false; false when the attribute is absent
  std::vector<DamageOnHit_t> m_DamageOnHit;
  std::vector<DamageScheduleEntry_t> m_DamageSchedule;
  // Carries the components of "damageEx"; not in the ability registries.
  SharedPointer<Ability const> m_PeriodicDamageAbility;

  unsigned long m_ID = 0;
  std::string m_Name;
  uint32_t m_Duration = 0;        // "Duration" ms
  uint32_t m_DurationPlayer = 0;  // "DurationPlayer" ms
  uint32_t m_MaxStacks = 1;       // "MaxStacks" (1 for "Default")
  bool m_DistinctCausers = false;
  // A "Stackable" definition whose "OnAddStack" is "IncreaseDuration" with "StacksDecrease".
  bool m_StacksDecrease = false;
  bool m_RemoveIfStoredValueIsZero = false;
  double m_MaxStoredValue = std::numeric_limits<double>::infinity();
  uint32_t m_MaxTargets = 0;  // 0: no limit
  std::string m_MaxTargetsShareID;
  // The conflict group of "ConflictID" (definition ids), shared by the group's definitions.
  SharedPointer<std::set<unsigned long> const> m_ConflictGroup;
  std::map<std::string, RemoveBuffTrigger_t> m_RemoveTriggers;
  Entity::ModifierMap_t m_Modifiers;
  EOnAddStack m_OnAddStack = EOnAddStack_ResetDuration;
  bool m_LimitToCombat = false;
  bool m_LimitToQuest = false;
  bool m_RemoveOnQuestAbort = false;
  bool m_TimePassesWhenOffline = false;
  bool m_PersistsThroughDeath = false;
  bool m_PersistsOnLogout = false;  // "PersistsOnLogout"
  bool m_LimitToDungeon = false;    // "LimitToDungeon"
};

// A buff with stacks whose event counts its duration down every 50 ms.
class StackableBuff : public Buff {
 public:
  StackableBuff() : Buff(EBuffType_Stackable) {}
  SharedPointer<CharacterBuff> CreateBuffInternal(SharedPointer<Entity> const& target, SharedPointer<Entity> const& causer,
                                                  SharedPointer<Buff const> const& self, TIME now, double amount,
                                                  double factor, unsigned long abilityID, QuestID_t const& quest,
                                                  unsigned char level) const override;
  SharedPointer<CharacterBuff> CreateBuffInternal(Network::CBuffer_t& in, SharedPointer<Entity> const& owner,
                                                  SharedPointer<Entity> const& causer, BuffCauserID_t const& key,
                                                  SharedPointer<Buff const> const& self, TIME const& start,
                                                  unsigned int version) const override;

 protected:
  explicit StackableBuff(EBuffType type) : Buff(type) {}
};

// One stack; a new application starts the duration again.
class DefaultBuff : public StackableBuff {
 public:
  DefaultBuff() : StackableBuff(EBuffType_Default) {}
};

// Queues damage batches that its event deals one per "TimeBetweenTicks".
class CumulativeDamageBuff : public Buff {
 public:
  struct DamageEntry_t {
    SharedPointer<Formula_t const> m_Amount;  // none counts 0
    std::string m_DamageType;
    uint32_t m_Tick = 0;
  };

  CumulativeDamageBuff() : Buff(EBuffType_CumulativeDamage) {}
  void AddDamage(double amount, unsigned long abilityID, SharedPointer<CharacterBuff> const& buff, double factor,
                 unsigned char level) const override;
  bool CanHaveImmunity() const override { return false; }
  SharedPointer<CharacterBuff> CreateBuffInternal(SharedPointer<Entity> const& target, SharedPointer<Entity> const& causer,
                                                  SharedPointer<Buff const> const& self, TIME now, double amount,
                                                  double factor, unsigned long abilityID, QuestID_t const& quest,
                                                  unsigned char level) const override;
  SharedPointer<CharacterBuff> CreateBuffInternal(Network::CBuffer_t& in, SharedPointer<Entity> const& owner,
                                                  SharedPointer<Entity> const& causer, BuffCauserID_t const& key,
                                                  SharedPointer<Buff const> const& self, TIME const& start,
                                                  unsigned int version) const override;
  // The batches for an input damage: one per tick up to the highest entry tick, empty where none.
  DamageBatches_t GetDamageBatches(double input) const;

  std::vector<DamageEntry_t> m_DamageEntries;
  uint32_t m_TickIntervalMs = 0;  // "TimeBetweenTicks"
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

// The function table of buff formulas: "Input:GetDamage()" and nothing else.
using BuffFunctionHandlerResult_t =
    std::pair<std::tuple<unsigned long, std::string>, double (*)(Buff::Context_t*, std::tuple<unsigned long, std::string> const&)>;
BuffFunctionHandlerResult_t GetBuffFunctionHandler(std::string const& name);
double GetInputDamage(Buff::Context_t* context, std::tuple<unsigned long, std::string> const& arguments);

// A buff change that a value computation recorded; carried out once the caller's locks are released.
struct ModifyValueTalentBuffDesc_t {
  SharedPointer<Buff const> m_Buff;
  // 0: put the buff on or add a stack; otherwise remove this many stacks (0xFFFFFFFF: all).
  uint32_t m_Stacks = 0;
  // The change carried out on `character`, which is both causer and target.
  std::function<void()> ToFunction(SharedPointer<CharacterBase> const& character) const;
};

// The collector of a value computation: its chance rolls, and the buff changes and callables that
// must wait until the computation's locks are released.
struct ModifyValueHelper_t {
  XOrShift_RNG_64 m_Random;
  std::vector<ModifyValueTalentBuffDesc_t> m_BuffChanges;
  std::vector<std::function<void()>> m_Callables;
  // Carries out the buff changes on `character`, then runs the callables, each in recording order.
  void Finish(SharedPointer<CharacterBase> const& character) const;
};
