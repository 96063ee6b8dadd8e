#include "content/buffmanager.h"
#include "content/xmlnames.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "characters/characterbuff.h"
#include "characters/npc.h"
#include "characters/player.h"
#include "characters/vehicles.h"
#include "common/logger.h"
#include "common/saturating.h"
#include "content/abilityloader.h"
#include "network/networkpackets_atomic.h"
#include "network/networkpackets_catalogue.h"
#include "server/system.h"
#include "server/tickevents.h"
#include "universe/spaceobject.h"

std::string Buff::Path = "data/buffs.xml";
std::map<std::string, SharedPointer<std::set<unsigned long>>> Buff::ConflictingBuffs;

Buff::~Buff() = default;

bool Buff::CanHaveImmunity() const {
  if (m_NoImmunity) return false;
  if (!m_DamageOnHit.empty()) return false;
  return m_DamageSchedule.empty();
}

void Buff::JoinConflictGroup(std::string const& name) {
  if (name.empty()) return;
  SharedPointer<std::set<unsigned long>>& group = ConflictingBuffs[name];
  if (!group) group = MakeShared(new std::set<unsigned long>());
  group->insert(m_ID);
  m_ConflictGroup = group;
}

// ---------------------------------------------------------------------------------------
// Registries
// ---------------------------------------------------------------------------------------

namespace {
SharedMutex BuffRegistryMutex;
std::map<unsigned long, SharedPointer<Buff const>> BuffsByID;     // guarded by BuffRegistryMutex
std::map<std::string, SharedPointer<Buff const>> BuffsByName;     // guarded by BuffRegistryMutex
std::map<std::string, std::vector<BuffTrigger>> TriggersByEvent;  // guarded by BuffRegistryMutex
std::vector<BuffTrigger> const NoTriggers;
}  // namespace

SharedPointer<Buff const> Buff::GetBuff(unsigned long id) {
  SHAREDLOCK lock(BuffRegistryMutex);
  auto found = BuffsByID.find(id);
  return found == BuffsByID.end() ? SharedPointer<Buff const>() : found->second;
}

SharedPointer<Buff const> Buff::GetBuff(std::string const& name) {
  SHAREDLOCK lock(BuffRegistryMutex);
  auto found = BuffsByName.find(name);
  return found == BuffsByName.end() ? SharedPointer<Buff const>() : found->second;
}

unsigned long Buff::GetIDByName(std::string const& name) {
  SharedPointer<Buff const> buff = GetBuff(name);
  return buff ? buff->m_ID : 0;
}

void Buff::Register(SharedPointer<Buff const> const& definition) {
  if (!definition) return;
  LOCK lock(BuffRegistryMutex);
  BuffsByID[definition->m_ID] = definition;
  if (!definition->m_Name.empty()) BuffsByName[definition->m_Name] = definition;
}

void Buff::RegisterTrigger(std::string const& event, BuffTrigger const& trigger) {
  LOCK lock(BuffRegistryMutex);
  TriggersByEvent[event].push_back(trigger);
}

void Buff::ClearRegistry() {
  LOCK lock(BuffRegistryMutex);
  BuffsByID.clear();
  BuffsByName.clear();
  TriggersByEvent.clear();
  ConflictingBuffs.clear();
}

std::vector<BuffTrigger> const& Buff::GetBuffsByTrigger(std::string const& event) {
  // The trigger lists only change while definitions are (re)loaded, before the world runs.
  SHAREDLOCK lock(BuffRegistryMutex);
  auto found = TriggersByEvent.find(event);
  return found == TriggersByEvent.end() ? NoTriggers : found->second;
}

// ---------------------------------------------------------------------------------------
// The data file
// ---------------------------------------------------------------------------------------

namespace {
using XmlNames::Is;

uint64_t Hex(pugi::xml_attribute const& a) { return std::strtoull(a.value(), nullptr, 16); }

std::unique_ptr<Buff::Formula_t> CompileBuffFormula(char const* text) {
  return CompileFormula<double, Buff::Context_t, unsigned long, std::string>(
      std::string(text), FormulaDataOffsets_t(), Buff::Formula_t::FunctionHandler_t(&GetBuffFunctionHandler));
}

struct TickRange_t {
  uint32_t m_Low = 0;
  uint32_t m_High = 0;
};

// "a-b" (a to max(a, b)) or "n"; tick numbers above Buff::MaxTickRange are cut with a warning.
TickRange_t ReadTicks(char const* text, std::string const& buffName) {
  auto number = [](std::string const& s) { return static_cast<uint32_t>(std::strtoull(s.c_str(), nullptr, 10)); };
  std::string const value(text);
  TickRange_t range;
  std::size_t const dash = value.find('-');
  if (dash == std::string::npos) {
    range.m_Low = range.m_High = number(value);
  } else {
    range.m_Low = number(value.substr(0, dash));
    range.m_High = std::max(range.m_Low, number(value.substr(dash + 1)));
  }
  if (range.m_High > Buff::MaxTickRange) {
    Logger::Write(Logger::INITIALIZATION_LOG, LOGLEVEL_WARNING,
                  "Ticks \"" + value + "\" of buff \"" + buffName + "\" go beyond tick " +
                      std::to_string(Buff::MaxTickRange) + "; the range is cut there.");
    range.m_High = Buff::MaxTickRange;
    range.m_Low = std::min(range.m_Low, range.m_High);
  }
  return range;
}

// A "damageEx" element waiting until every buff is registered.
struct DeferredDamage_t {
  pugi::xml_node m_Node;
  uint32_t m_TickMs = 0;
  TickRange_t m_Ticks;
};

void ReadModifier(pugi::xml_node const& node, Entity::ModifierMap_t& modifiers) {
  std::string name;
  float value = 0.0f;
  unsigned char flags = 0;
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
    char const* n = a.name();
    auto flag = [&](unsigned char bit) { flags = a.as_bool() ? (flags | bit) : (flags & ~bit); };
    if (Is(n, "Name"))
      name = a.value();
    else if (Is(n, "Value"))
      value = a.as_float();
    else if (Is(n, "IsPercent"))
      flag(Buff::MODIFIER_TYPE_PERCENT);
    else if (Is(n, "IsStackable"))
      flag(Buff::MODIFIER_FLAG_IS_STACKABLE);
    else if (Is(n, "LimitToStoredValue"))
      flag(Buff::MODIFIER_FLAG_LIMIT_TO_STORED_VALUE);
    else if (Is(n, "LimitToCauser"))
      flag(Buff::MODIFIER_FLAG_LIMIT_TO_CAUSER);
  }
  if (!name.empty()) modifiers.emplace(name, std::make_pair(flags, value));
}

// "Name", "Probability", "Stacks" and "TriggerMask" of a trigger or removal trigger.
template <class Trigger_t>
std::string ReadTriggerAttributes(pugi::xml_node const& node, Trigger_t& trigger) {
  std::string name;
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
    if (Is(a.name(), "Name"))
      name = a.value();
    else if (Is(a.name(), "Probability"))
      trigger.m_Probability = a.as_double();
    else if (Is(a.name(), "Stacks"))
      trigger.m_Stacks = a.as_ullong();
    else if (Is(a.name(), "TriggerMask"))
      trigger.m_Mask = Hex(a);
  }
  return name;
}

void ReadRemoveTrigger(pugi::xml_node const& node, std::map<std::string, Buff::RemoveBuffTrigger_t>& triggers) {
  Buff::RemoveBuffTrigger_t trigger;
  std::string const name = ReadTriggerAttributes(node, trigger);
  if (!name.empty()) triggers.emplace(name, trigger);
}

void ReadTrigger(pugi::xml_node const& node, std::map<std::string, BuffTrigger>& triggers,
                 std::vector<std::string>& order) {
  BuffTrigger trigger;
  std::string const name = ReadTriggerAttributes(node, trigger);
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    if (!Is(child.name(), "requiresBuff")) continue;
    BuffTrigger::RequiredBuff_t required;
    for (pugi::xml_attribute a = child.first_attribute(); a; a = a.next_attribute()) {
      if (Is(a.name(), "ID")) {
        required.m_ID = a.as_ullong();
      } else if (Is(a.name(), "Stacks")) {
        required.m_Stacks = a.as_uint();
      } else if (Is(a.name(), "BuffAbilityID")) {
        required.m_CheckAbility = true;
        if (Is(a.value(), "FromTrigger"))
          required.m_FromTrigger = true;
        else
          required.m_AbilityID = a.as_ullong();
      } else if (Is(a.name(), "RemoveStacks")) {
        required.m_RemoveStacks = Is(a.value(), "All") ? 0xFFFFFFFFu : a.as_uint();
      }
    }
    if (required.m_ID != 0) trigger.m_RequiredBuffs.push_back(required);
  }
  if (name.empty() || trigger.m_Stacks == 0) return;
  if (triggers.emplace(name, trigger).second) order.push_back(name);
}

void ReadAI(pugi::xml_node const& node, BuffAI& ai) {
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    char const* n = child.name();
    if (Is(n, "keepDistanceFromAllies")) {
      ai.m_AIDistance = child.attribute("Amount").as_double();
    } else if (Is(n, "stayNearAllies")) {
      ai.m_AIDistance = -child.attribute("Distance").as_double();
    } else if (Is(n, "moveToNpc")) {
      ai.m_MoveToNpcs.insert(child.attribute("ID").as_ullong());
    } else if (Is(n, "keepDistanceToNpc")) {
      double const amount = child.attribute("Amount").as_double();
      if (amount > 0) ai.m_KeepDistanceToNpcs.emplace(child.attribute("ID").as_ullong(), amount);
    } else if (Is(n, "doNotAttack")) {
      ai.m_DoNotAttack = true;
    } else if (Is(n, "doNotHeal")) {
      ai.m_DoNotHeal = true;
    }
  }
}

void ReadDamageOnHit(pugi::xml_node const& node, bool heal, std::vector<Buff::DamageOnHit_t>& list) {
  Buff::DamageOnHit_t entry;
  entry.m_Heal = heal;
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
    char const* n = a.name();
    if (Is(n, "Target")) {
      entry.m_Target = Is(a.value(), "Attacker") ? 1 : 0;
    } else if (Is(n, "Probability")) {
      entry.m_Probability = std::clamp(a.as_double(), 0.0, 1.0);
    } else if (Is(n, "MinAmount")) {
      entry.m_MinAmount = CompileBuffFormula(a.value());
    } else if (Is(n, "MaxAmount")) {
      entry.m_MaxAmount = CompileBuffFormula(a.value());
    } else if (Is(n, "Amount")) {
      entry.m_MinAmount = CompileBuffFormula(a.value());
      entry.m_MaxAmount = entry.m_MinAmount ? std::make_unique<Buff::Formula_t>(*entry.m_MinAmount) : nullptr;
    } else if (Is(n, "Type")) {
      entry.m_DamageType = a.value();
    } else if (Is(n, "TriggerMask")) {
      entry.m_Mask = Hex(a);
    }
  }
  if (entry.m_MinAmount && entry.m_MaxAmount) list.push_back(std::move(entry));
}

void ReadCumulativeDamage(pugi::xml_node const& element, std::string const& name, CumulativeDamageBuff& buff) {
  for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
    if (!Is(child.name(), "damage")) continue;
    std::string type;
    SharedPointer<Buff::Formula_t const> amount;
    TickRange_t ticks;
    for (pugi::xml_attribute a = child.first_attribute(); a; a = a.next_attribute()) {
      if (Is(a.name(), "Type")) {
        type = a.value();
      } else if (Is(a.name(), "Amount")) {
        std::unique_ptr<Buff::Formula_t> compiled = CompileBuffFormula(a.value());
        if (compiled)
          amount = MakeShared<Buff::Formula_t const>(compiled.release());
        else
          Logger::Write(Logger::INITIALIZATION_LOG, LOGLEVEL_ERROR,
                        "Invalid formula for damage amount in ability \"" + name + "\".");
      } else if (Is(a.name(), "Ticks")) {
        ticks = ReadTicks(a.value(), name);
      }
    }
    for (uint64_t t = ticks.m_Low; t <= ticks.m_High; ++t)
      buff.m_DamageEntries.push_back({amount, type, static_cast<uint32_t>(t)});
  }
}

// The hidden ability of a buff's "damageEx" components and its schedule.
void LoadDeferredDamage(unsigned long id, Buff& buff, std::vector<DeferredDamage_t> const& loaders) {
  std::vector<std::unique_ptr<AbilityDamage>> components;
  std::vector<Buff::DamageScheduleEntry_t> schedule;
  std::string const owner = "Buff:" + std::to_string(id);
  for (DeferredDamage_t const& loader : loaders) {
    std::size_t const first = components.size();
    for (pugi::xml_node child = loader.m_Node.first_child(); child; child = child.next_sibling()) {
      if (child.type() != pugi::node_element) continue;
      std::unique_ptr<AbilityDamage> component;
      AbilityLoader::LoadDamage(child, component, owner);
      if (component) components.push_back(std::move(component));
    }
    if (loader.m_TickMs == 0 || components.size() == first) continue;
    for (uint64_t k = loader.m_Ticks.m_Low; k <= loader.m_Ticks.m_High; ++k) {
      uint64_t const delay = (k + 1) * uint64_t(loader.m_TickMs);
      for (std::size_t i = first; i < components.size(); ++i)
        schedule.push_back({static_cast<unsigned int>(std::min<uint64_t>(delay, 0xFFFFFFFFu)), i});
    }
  }
  SharedPointer<Ability> ability;
  if (!components.empty()) {
    ability = MakeShared(new Ability());
    Ability& a = *ability;
    a.m_ID = id;
    a.m_Kind = Ability::EKind_Character;
    a.m_GlobalCooldown = 1000;
    a.m_Charges = 0;
    a.m_Mana = 0;
    a.m_TargetType = Ability::ETargetType_None;
    a.m_AllowUseInVehicle = true;
    a.m_Interruptable = false;
    a.m_AllowClientPrediction = false;
    a.m_AIType = Ability::EAIType_None;
    a.m_CastingMovementSpeed = 1.0;
    for (std::unique_ptr<AbilityDamage>& d : components) {
      d->m_Ability = ability.Get();
      d->m_Index = a.m_Damages.size();
      a.m_Damages.push_back(SharedPointer<AbilityDamage>(MakeShared(d.release())));
    }
  }
  buff.m_PeriodicDamageAbility = ability;
  buff.m_DamageSchedule = std::move(schedule);
}
}  // namespace

bool Buff::Initialize() {
  pugi::xml_document document;
  if (!document.load_file(Path.c_str())) {
    Logger::Write(Logger::STARTUP_LOG, LOGLEVEL_ERROR,
                  "Could not load buffs. The file data/buffs.xml may be missing, could not be accessed, or is invalid.");
    return false;
  }
  std::map<unsigned long, std::vector<DeferredDamage_t>> deferred;
  std::map<unsigned long, SharedPointer<Buff>> deferredTargets;
  for (pugi::xml_node element = document.child("buffs").first_child(); element; element = element.next_sibling()) {
    if (element.type() != pugi::node_element) continue;
    unsigned long id = 0;
    std::string name, conflict, shareID;
    uint32_t duration = 0, durationPlayer = 0, maxTargets = 0, kind = 0;
    bool hasDurationPlayer = false, persistsThroughDeath = false, persistsOnLogout = true, limitToCombat = false,
         limitToDungeon = false, limitToQuest = false, removeOnQuestAbort = true, timePassesWhenOffline = false,
         distinctCausers = true, allowImmunity = true, removeIfZero = false;
    double maxStoredValue = std::numeric_limits<double>::infinity();
    for (pugi::xml_attribute a = element.first_attribute(); a; a = a.next_attribute()) {
      char const* n = a.name();
      if (Is(n, "ID")) {
        id = a.as_ullong();
      } else if (Is(n, "Name")) {
        name = a.value();
      } else if (Is(n, "Duration")) {
        duration = a.as_uint();
      } else if (Is(n, "DurationPlayer")) {
        durationPlayer = a.as_uint();
        hasDurationPlayer = true;
      } else if (Is(n, "ConflictID")) {
        conflict = a.value();
      } else if (Is(n, "MaxTargets")) {
        maxTargets = a.as_uint();
      } else if (Is(n, "MaxTargetsShareID")) {
        shareID = a.value();
      } else if (Is(n, "PersistsThroughDeath")) {
        persistsThroughDeath = a.as_bool();
      } else if (Is(n, "PersistsOnLogout")) {
        persistsOnLogout = a.as_bool();
      } else if (Is(n, "LimitToCombat")) {
        limitToCombat = a.as_bool();
      } else if (Is(n, "LimitToDungeon")) {
        limitToDungeon = a.as_bool();
      } else if (Is(n, "LimitToQuest")) {
        limitToQuest = a.as_bool();
      } else if (Is(n, "RemoveOnQuestAbort")) {
        removeOnQuestAbort = a.as_bool();
      } else if (Is(n, "TimePassesWhenOffline")) {
        timePassesWhenOffline = a.as_bool();
      } else if (Is(n, "DistinctCausers")) {
        distinctCausers = a.as_bool();
      } else if (Is(n, "AllowImmunity")) {
        allowImmunity = a.as_bool();
      } else if (Is(n, "Type")) {
        static char const* const kinds[] = {"Default", "CumulativeDamage", "Stackable", "StackableDamage"};
        for (uint32_t k = 0; k < 4; ++k)
          if (Is(a.value(), kinds[k])) kind = k + 1;
      } else if (Is(n, "MaxStoredValue")) {
        maxStoredValue = a.as_double();
      } else if (Is(n, "RemoveIfStoredValueIsZero")) {
        removeIfZero = a.as_bool();
      }
    }
    if (!hasDurationPlayer) durationPlayer = duration;

    Entity::ModifierMap_t modifiers;
    std::map<std::string, RemoveBuffTrigger_t> removeTriggers;
    std::map<std::string, BuffTrigger> triggers;
    std::vector<std::string> triggerOrder;
    BuffAI ai;
    std::vector<DamageOnHit_t> damageOnHit;
    for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
      char const* n = child.name();
      if (Is(n, "modifier")) {
        ReadModifier(child, modifiers);
      } else if (Is(n, "removeTrigger")) {
        ReadRemoveTrigger(child, removeTriggers);
      } else if (Is(n, "trigger")) {
        ReadTrigger(child, triggers, triggerOrder);
      } else if (Is(n, "ai")) {
        ReadAI(child, ai);
      } else if (Is(n, "damageOnHit") || Is(n, "damageOnHeal")) {
        ReadDamageOnHit(child, Is(n, "damageOnHeal"), damageOnHit);
      } else if (Is(n, "damageEx")) {
        DeferredDamage_t loader;
        loader.m_Node = child;
        loader.m_TickMs = child.attribute("TickMs").as_uint();
        pugi::xml_attribute const ticks = child.attribute("Ticks");
        if (ticks) loader.m_Ticks = ReadTicks(ticks.value(), name);
        deferred[id].push_back(loader);
      }
    }
    if (id == 0 || name.empty()) continue;

    SharedPointer<Buff> buff;
    if (kind == 2) {
      uint32_t const interval = element.attribute("TimeBetweenTicks").as_uint();
      if (interval == 0) continue;
      auto* cumulative = new CumulativeDamageBuff();
      buff = MakeShared<Buff>(cumulative);
      ReadCumulativeDamage(element, name, *cumulative);
      cumulative->m_TickIntervalMs = interval;
      persistsThroughDeath = false;
      persistsOnLogout = true;
      timePassesWhenOffline = false;
    } else if (kind == 3) {
      uint32_t maxStacks = 1;
      bool stacksDecrease = true;
      EOnAddStack action = EOnAddStack_ResetDuration;
      for (pugi::xml_attribute a = element.first_attribute(); a; a = a.next_attribute()) {
        if (Is(a.name(), "MaxStacks")) {
          maxStacks = a.as_uint();
        } else if (Is(a.name(), "StacksDecrease")) {
          stacksDecrease = a.as_bool();
        } else if (Is(a.name(), "OnAddStack")) {
          static char const* const actions[] = {"KeepDuration", "ResetDuration", "IncreaseDuration"};
          for (uint32_t k = 0; k < 3; ++k)
            if (Is(a.value(), actions[k])) action = static_cast<EOnAddStack>(k);
        }
      }
      if (maxStacks == 0) continue;
      buff = MakeShared<Buff>(new StackableBuff());
      buff->m_MaxStacks = maxStacks;
      buff->m_StacksDecrease = action == EOnAddStack_IncreaseDuration && stacksDecrease;
      buff->m_OnAddStack = action;
    } else if (kind == 1) {
      buff = MakeShared<Buff>(new DefaultBuff());
    } else {
      continue;
    }
    Buff& b = *buff;
    b.m_ID = id;
    b.m_Name = name;
    b.m_Duration = duration;
    b.m_DurationPlayer = durationPlayer;
    b.m_PersistsThroughDeath = persistsThroughDeath;
    b.m_PersistsOnLogout = persistsOnLogout;
    b.m_TimePassesWhenOffline = timePassesWhenOffline;
    b.m_DistinctCausers = distinctCausers;
    b.m_LimitToCombat = limitToCombat;
    b.m_LimitToDungeon = limitToDungeon;
    b.m_LimitToQuest = limitToQuest;
    b.m_RemoveOnQuestAbort = removeOnQuestAbort;
    b.m_Modifiers = std::move(modifiers);
    b.m_DamageOnHit = std::move(damageOnHit);
    static_cast<BuffAI&>(b) = std::move(ai);
    b.m_MaxStoredValue = maxStoredValue;
    b.m_MaxTargets = maxTargets;
    b.m_MaxTargetsShareID = shareID;
    b.m_RemoveTriggers = std::move(removeTriggers);
    b.m_NoImmunity = !allowImmunity;
    b.m_RemoveIfStoredValueIsZero = removeIfZero;
    b.JoinConflictGroup(conflict);

    SharedPointer<Buff const> const shared = buff;
    {
      LOCK lock(BuffRegistryMutex);
      BuffsByID.emplace(id, shared);
      BuffsByName.emplace(name, shared);
      for (std::string const& event : triggerOrder) {
        BuffTrigger trigger = triggers[event];
        trigger.m_Buff = shared;
        TriggersByEvent[event].push_back(std::move(trigger));
      }
    }
    deferredTargets[id] = buff;
  }
  for (auto& [id, target] : deferredTargets) {
    auto loaders = deferred.find(id);
    LoadDeferredDamage(id, *target, loaders == deferred.end() ? std::vector<DeferredDamage_t>() : loaders->second);
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// Formula functions
// ---------------------------------------------------------------------------------------

double GetInputDamage(Buff::Context_t* context, std::tuple<unsigned long, std::string> const&) {
  context->m_Cleared = true;
  return context->m_Damage;
}

BuffFunctionHandlerResult_t GetBuffFunctionHandler(std::string const& name) {
  std::tuple<unsigned long, std::string> arguments(0, std::string());
  if (name.rfind("Input:", 0) == 0 && name.compare(6, std::string::npos, "GetDamage()") == 0)
    return {arguments, &GetInputDamage};
  return {arguments, nullptr};
}

// ---------------------------------------------------------------------------------------
// Active buffs
// ---------------------------------------------------------------------------------------

SharedPointer<CharacterBuff> Buff::CreateBuff(SharedPointer<Entity> const& target, SharedPointer<Entity> const& causer,
                                              SharedPointer<Buff const> const& definition, TIME now, double amount,
                                              double factor, unsigned long abilityID, QuestID_t const& quest,
                                              unsigned char level) {
  if (!definition) return SharedPointer<CharacterBuff>();
  return definition->CreateBuffInternal(target, causer, definition, now, amount, factor, abilityID, quest, level);
}

namespace {
SharedPointer<Entity> FindCauser(SharedPointer<Entity> const& target, BuffCauserID_t const& key) {
  if (key.second == ~0ul) return SharedPointer<Entity>();
  switch (static_cast<int32_t>(key.first)) {
    case EBuffCauser_NPC:
      return NPC_t::GetNpcByID(key.second);
    case EBuffCauser_Player:
      return Player_t::GetPlayer(key.second);
    case EBuffCauser_SpaceShip:
      return SpaceShip::Get(key.second, false);
    case EBuffCauser_Vehicle:
      return Vehicle::GetVehicle(key.second);
    case 254:
      return target;
    default:
      return SharedPointer<Entity>();
  }
}
}  // namespace

SharedPointer<CharacterBuff> Buff::CreateBuff(SharedPointer<Entity> const& target, BuffCauserID_t const& key,
                                              SharedPointer<Buff const> const& definition, TIME start,
                                              Network::CBuffer_t& record, unsigned int version) {
  if (!definition) return SharedPointer<CharacterBuff>();
  return definition->CreateBuffInternal(record, target, FindCauser(target, key), key, definition, start, version);
}

void Buff::AddDamage(double amount, unsigned long abilityID, SharedPointer<CharacterBuff> const& buff, double factor,
                     unsigned char level) const {
  if (!buff) return;
  if (abilityID != 0) buff->SourceID = abilityID;
  if (buff->GetType() != 0) return;
  auto& withEvent = static_cast<CharacterBuffWithEvent&>(*buff);
  if (withEvent.event) withEvent.event->AddStoredValue(std::fabs(amount), factor, level);
}

void CumulativeDamageBuff::AddDamage(double amount, unsigned long abilityID, SharedPointer<CharacterBuff> const& buff,
                                     double factor, unsigned char level) const {
  if (buff && buff->GetType() == 0) {
    auto& withEvent = static_cast<CharacterBuffWithEvent&>(*buff);
    if (withEvent.event && withEvent.event->GetType() == ETickEvent_CumulativeDamageBuff)
      static_cast<TickEventCumulativeDamageBuff&>(*withEvent.event).AddDamage(GetDamageBatches(amount));
  }
  Buff::AddDamage(amount, abilityID, buff, factor, level);
}

Buff::DamageBatches_t CumulativeDamageBuff::GetDamageBatches(double input) const {
  std::map<uint32_t, std::map<std::string, int32_t>> totals;
  for (DamageEntry_t const& entry : m_DamageEntries) {
    double value = 0.0;
    if (entry.m_Amount) {
      Context_t context;
      context.m_Damage = input;
      value = (*entry.m_Amount)(&context, nullptr);
    }
    int32_t& total = totals[entry.m_Tick][entry.m_DamageType];
    total = SaturatingCast<int32_t>(double(total) + double(SaturatingCast<int32_t>(value)));
  }
  DamageBatches_t batches;
  for (auto& [tick, batch] : totals) {
    while (batches.size() < tick) batches.emplace_back();
    batches.push_back(std::move(batch));
  }
  return batches;
}

SharedPointer<CharacterBuff> StackableBuff::CreateBuffInternal(SharedPointer<Entity> const& target,
                                                               SharedPointer<Entity> const& causer,
                                                               SharedPointer<Buff const> const& self, TIME now,
                                                               double amount, double factor, unsigned long abilityID,
                                                               QuestID_t const& quest, unsigned char level) const {
  bool const countAsPlayer = target && target->CountAsPlayerForBuffDuration();
  BuffCauserID_t const key = Entity::GetBuffCauserID(causer, self);
  SharedPointer<TickEventStackableBuff> event = MakeShared(
      new TickEventStackableBuff(target, causer, key, self, now, GetDuration(countAsPlayer), m_OnAddStack));
  event->AddStoredValue(std::fabs(amount), factor, level);
  System::AddTickEvent(event, System::TickEvent::Fast, &now, 0);
  SharedPointer<CharacterBuffWithEvent> buff =
      MakeShared(new CharacterBuffWithEvent(self, causer, abilityID, quest, countAsPlayer));
  buff->event = event;
  return buff;
}

SharedPointer<CharacterBuff> StackableBuff::CreateBuffInternal(Network::CBuffer_t& in, SharedPointer<Entity> const& owner,
                                                               SharedPointer<Entity> const& causer,
                                                               BuffCauserID_t const& key,
                                                               SharedPointer<Buff const> const& self, TIME const& start,
                                                               unsigned int version) const {
  bool const player = owner && owner->CountAsPlayerForBuffDuration();
  return CharacterBuffWithEvent::Deserialize(in, owner, causer, key, self, GetDuration(player), m_OnAddStack, start,
                                             version);
}

SharedPointer<CharacterBuff> CumulativeDamageBuff::CreateBuffInternal(
    SharedPointer<Entity> const& target, SharedPointer<Entity> const& causer, SharedPointer<Buff const> const& self,
    TIME now, double amount, double factor, unsigned long abilityID, QuestID_t const& quest, unsigned char level) const {
  BuffCauserID_t const key = Entity::GetBuffCauserID(causer, self);
  SharedPointer<TickEventCumulativeDamageBuff> event =
      MakeShared(new TickEventCumulativeDamageBuff(target, causer, key, self, now, m_TickIntervalMs));
  event->AddDamage(GetDamageBatches(amount));
  event->AddStoredValue(std::fabs(amount), factor, level);
  System::AddTickEvent(event, System::TickEvent::Fast, &now, 0);
  bool const countAsPlayer = target && target->CountAsPlayerForBuffDuration();
  SharedPointer<CharacterBuffWithEvent> buff =
      MakeShared(new CharacterBuffWithEvent(self, causer, abilityID, quest, countAsPlayer));
  buff->event = event;
  return buff;
}

SharedPointer<CharacterBuff> CumulativeDamageBuff::CreateBuffInternal(Network::CBuffer_t& in,
                                                                      SharedPointer<Entity> const& owner,
                                                                      SharedPointer<Entity> const& causer,
                                                                      BuffCauserID_t const& key,
                                                                      SharedPointer<Buff const> const& self,
                                                                      TIME const& start, unsigned int version) const {
  return CharacterBuffWithEvent::Deserialize(in, owner, causer, key, self, m_TickIntervalMs, 0, start, version);
}

// ---------------------------------------------------------------------------------------
// Deferred buff changes
// ---------------------------------------------------------------------------------------

std::function<void()> ModifyValueTalentBuffDesc_t::ToFunction(SharedPointer<CharacterBase> const& character) const {
  SharedPointer<Buff const> definition = m_Buff;
  uint32_t const stacks = m_Stacks;
  return [character, definition, stacks] {
    if (!definition || !character) return;
    SharedPointer<Entity> const self = character;
    LOCK lock(*character->GetDefaultMutex());
    TIME const now = GetHighPrecisionTime();
    BuffCauserID_t const key = Entity::GetBuffCauserID(self, definition);
    SharedPointer<Player_t> const player = self.DynamicCast<Player_t>();
    AtomicParts_t parts;
    SharedPointer<NetworkPacketBuff> packet;
    if (stacks != 0) {
      character->RemoveBuffStacks(key, definition->m_ID, stacks, now);
      packet = character->GetRemoveBuffPacket(key, definition->m_ID, now, parts);
    } else {
      SharedPointer<CharacterBuff> buff = character->GetBuff(key, definition->m_ID);
      if (buff) {
        buff->AddStack(now, 0, NO_QUEST_ID);
      } else {
        buff = Buff::CreateBuff(self, self, definition, now, 0.0, 0.0, 0, NO_QUEST_ID,
                                character->GetLevelAsCauser(character.Get()));
        if (buff) Entity::AddBuff(self, Entity::GetBuffCauserID(self, buff->Definition), buff);
      }
      if (!buff) return;
      packet = buff->GetNetworkPacket(now, self, self, parts);
    }
    if (player) Player_t::SendAtomicPlayerAction(player, std::move(parts));
    lock.Unlock();
    Entity::SendNetworkPacket(packet, self);
  };
}

void ModifyValueHelper_t::Finish(SharedPointer<CharacterBase> const& character) const {
  for (ModifyValueTalentBuffDesc_t const& change : m_BuffChanges) change.ToFunction(character)();
  for (std::function<void()> const& callable : m_Callables)
    if (callable) callable();
}
