#include "content/buffmanager.h"

#include <algorithm>
#include <cmath>

#include "characters/characterbuff.h"
#include "server/system.h"

bool Buff::CanHaveImmunity() const {
  if (m_NoImmunity) return false;
  if (!m_DamageOnHit.empty()) return false;
  return m_DamageSchedule.empty();
}

void Buff::Initialize() {}

namespace {
SharedMutex RegistryMutex;
std::map<unsigned long, SharedPointer<Buff const>> BuffsByID;   // guarded by RegistryMutex
std::map<std::string, SharedPointer<Buff const>> BuffsByName;   // guarded by RegistryMutex
std::map<std::string, std::vector<BuffTrigger>> TriggersByEvent;  // guarded by RegistryMutex
std::vector<BuffTrigger> const NoTriggers;
}  // namespace

SharedPointer<Buff const> Buff::GetBuff(unsigned long id) {
  SHAREDLOCK lock(RegistryMutex);
  auto found = BuffsByID.find(id);
  return found == BuffsByID.end() ? SharedPointer<Buff const>() : found->second;
}

SharedPointer<Buff const> Buff::GetBuff(std::string const& name) {
  SHAREDLOCK lock(RegistryMutex);
  auto found = BuffsByName.find(name);
  return found == BuffsByName.end() ? SharedPointer<Buff const>() : found->second;
}

void Buff::Register(SharedPointer<Buff const> const& definition) {
  if (!definition) return;
  LOCK lock(RegistryMutex);
  BuffsByID[definition->m_ID] = definition;
  if (!definition->m_Name.empty()) BuffsByName[definition->m_Name] = definition;
}

void Buff::RegisterTrigger(std::string const& event, BuffTrigger const& trigger) {
  LOCK lock(RegistryMutex);
  TriggersByEvent[event].push_back(trigger);
}

void Buff::ClearRegistry() {
  LOCK lock(RegistryMutex);
  BuffsByID.clear();
  BuffsByName.clear();
  TriggersByEvent.clear();
}

std::vector<BuffTrigger> const& Buff::GetBuffsByTrigger(std::string const& event) {
  // The trigger lists only change while definitions are (re)loaded, before the world runs.
  SHAREDLOCK lock(RegistryMutex);
  auto found = TriggersByEvent.find(event);
  return found == TriggersByEvent.end() ? NoTriggers : found->second;
}

SharedPointer<CharacterBuff> Buff::CreateBuff(SharedPointer<Entity> const& target, SharedPointer<Entity> const& causer,
                                              SharedPointer<Buff const> const& definition, TIME now, double amount,
                                              double factor, unsigned long abilityID, QuestID_t const& quest,
                                              unsigned char level) {
  bool const countAsPlayer = target && target->CountAsPlayerForBuffDuration();
  SharedPointer<CharacterBuffWithEvent> buff =
      MakeShared(new CharacterBuffWithEvent(definition, causer, abilityID, quest, countAsPlayer));
  if (definition) {
    BuffCauserID_t const key = Entity::GetBuffCauserID(causer, definition);
    if (definition->m_Type == EBuffType_CumulativeDamage) {
      SharedPointer<TickEventCumulativeDamageBuff> event =
          MakeShared(new TickEventCumulativeDamageBuff(target, key, definition, now, definition->m_EventDuration));
      event->m_RemainingDamage = std::fabs(amount);
      buff->event = event;
    } else {
      buff->event = MakeShared<TickEventBuffBase>(new TickEventStackableBuff(
          target, key, definition, now, definition->GetDuration(countAsPlayer), definition->m_OnAddStack));
      if (definition->m_Type == EBuffType_Default || definition->m_Type == EBuffType_Stackable) {
        buff->event->m_StoredValue = std::min(std::fabs(amount), factor * definition->m_MaxStoredValue);
        buff->event->m_StoredLevel = level;
      }
    }
    System::AddTickEvent(buff->event, System::TickEvent::Fast, &now, 0);
  }
  return buff;
}

void Buff::AddDamage(double amount, unsigned long abilityID, SharedPointer<CharacterBuff> const& buff, double factor,
                     unsigned char level) const {
  if (!buff) return;
  if (abilityID != 0) buff->SourceID = abilityID;
  if (buff->GetType() != 0) return;
  auto* withEvent = dynamic_cast<CharacterBuffWithEvent*>(buff.Get());
  if (!withEvent || !withEvent->event) return;
  if (m_Type == EBuffType_CumulativeDamage && withEvent->event->GetType() == 17) {
    static_cast<TickEventCumulativeDamageBuff&>(*withEvent->event).m_RemainingDamage += std::fabs(amount);
    return;
  }
  withEvent->event->m_StoredValue =
      std::min(withEvent->event->m_StoredValue + std::fabs(amount), factor * m_MaxStoredValue);
  withEvent->event->m_StoredLevel = level;
}

SharedPointer<CharacterBuff> Buff::CreateBuffInternal(Network::CBuffer_t& in, SharedPointer<Entity> const& owner,
                                                      SharedPointer<Entity> const& causer, BuffCauserID_t const& key,
                                                      TIME const& start, unsigned int version) const {
  SharedPointer<Buff const> self = GetBuff(m_ID);
  if (m_Type == EBuffType_CumulativeDamage)
    return CharacterBuffWithEvent::Deserialize(in, owner, causer, key, self, m_EventDuration, 0, start, version);
  bool const player = owner && owner->CountAsPlayerForBuffDuration();
  return CharacterBuffWithEvent::Deserialize(in, owner, causer, key, self, GetDuration(player), m_OnAddStack, start,
                                             version);
}

std::function<void()> ModifyValueTalentBuffDesc_t::ToFunction(SharedPointer<CharacterBase> const& causer) const {
  SharedPointer<Buff const> definition = m_Buff;
  int32_t const stacks = m_Stacks;
  return [causer, definition, stacks] {
    if (!causer || !definition) return;
    LOCK lock(*causer->GetDefaultMutex());
    TIME const now = GetHighPrecisionTime();
    SharedPointer<Entity> owner = causer;
    BuffCauserID_t const key = Entity::GetBuffCauserID(owner, definition);
    SharedPointer<CharacterBuff> buff = owner->GetBuff(key, definition->m_ID);
    if (!buff) {
      buff = Buff::CreateBuff(owner, owner, definition, now, 0.0, 1.0, 0, NO_QUEST_ID, 1);
      Entity::AddBuff(owner, key, buff);
    }
    for (int32_t i = 1; i < stacks; ++i) buff->AddStack(now, 0, NO_QUEST_ID);
  };
}

// ---------------------------------------------------------------------------------------
// Buff events
// ---------------------------------------------------------------------------------------

namespace {
uint32_t TicksToMs(int64_t ticks) {
  if (ticks <= 0) return 0;
  int64_t const ms = ticks / TIME::TicksPerMs;
  return ms >= 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<uint32_t>(ms);
}
}  // namespace

TickEventBuffBase::TickEventBuffBase(SharedPointer<Entity> const& owner, BuffCauserID_t const& key,
                                     SharedPointer<Buff const> const& definition, TIME start, uint32_t durationMs)
    : TickEvent(false, durationMs, 1), m_Owner(owner), m_CauserKey(key), m_Definition(definition), m_Start(start),
      m_DurationMs(durationMs) {}

uint64_t TickEventBuffBase::GetSerializedSize() const { return 10; }

Network::Buffer_t TickEventBuffBase::Serialize(Network::Buffer_t const& out, TIME) const {
  return Network::Serialize(out, uint8_t(GetType() == 17 ? 0 : 1), m_StoredValue, m_StoredLevel);
}

SharedPointer<TickEventBuffBase> TickEventBuffBase::Deserialize(Network::CBuffer_t& in, unsigned int durationMs,
                                                                unsigned int onAddStack, SharedPointer<Entity> const& owner,
                                                                SharedPointer<Entity> const&, BuffCauserID_t const& key,
                                                                SharedPointer<Buff const> const& definition,
                                                                TIME const& start, unsigned int) {
  Network::CBuffer_t c = in;
  uint8_t kind = 0;
  double stored = 0.0;
  uint8_t level = 0;
  if (!Network::TryDeserialize(c, kind, stored, level)) return SharedPointer<TickEventBuffBase>();
  SharedPointer<TickEventBuffBase> event;
  if (kind == 0) {
    double remaining = 0.0;
    if (!Network::TryDeserialize(c, remaining)) return event;
    auto cumulative = MakeShared(new TickEventCumulativeDamageBuff(owner, key, definition, start, durationMs));
    cumulative->m_RemainingDamage = remaining;
    event = cumulative;
  } else {
    int64_t sinceStart = 0, untilEnd = 0;
    if (!Network::TryDeserialize(c, sinceStart, untilEnd)) return event;
    auto stackable = MakeShared(new TickEventStackableBuff(owner, key, definition, start - TIME(sinceStart), durationMs,
                                                           onAddStack));
    stackable->m_End = start + TIME(untilEnd);
    event = stackable;
  }
  event->m_StoredValue = stored;
  event->m_StoredLevel = level;
  in = c;
  return event;
}

TickEventStackableBuff::TickEventStackableBuff(SharedPointer<Entity> const& owner, BuffCauserID_t const& key,
                                               SharedPointer<Buff const> const& definition, TIME start, uint32_t durationMs,
                                               uint32_t onAddStack)
    : TickEventBuffBase(owner, key, definition, start, durationMs), m_End(start + TIME::FromMs(durationMs)),
      m_OnAddStack(onAddStack) {}

uint32_t TickEventStackableBuff::GetRemainingDurationMs(TIME time) const { return TicksToMs((m_End - time).m_Ticks); }

uint32_t TickEventStackableBuff::GetProgressMs(TIME time) const { return TicksToMs((time - m_Start).m_Ticks); }

uint64_t TickEventStackableBuff::GetSerializedSize() const { return TickEventBuffBase::GetSerializedSize() + 16; }

Network::Buffer_t TickEventStackableBuff::Serialize(Network::Buffer_t const& out, TIME time) const {
  Network::Buffer_t c = TickEventBuffBase::Serialize(out, time);
  return Network::Serialize(c, int64_t((time - m_Start).m_Ticks), int64_t((m_End - time).m_Ticks));
}

void TickEventStackableBuff::AddStack(TIME now) {
  switch (m_OnAddStack) {
    case Buff::EOnAddStack_ResetDuration:
      m_Start = now;
      m_End = now + TIME::FromMs(m_DurationMs);
      break;
    case Buff::EOnAddStack_IncreaseDuration:
      m_End += TIME::FromMs(m_DurationMs);
      break;
    default:
      break;
  }
}

uint32_t TickEventCumulativeDamageBuff::GetRemainingDurationMs(TIME time) const {
  return TicksToMs((m_Start + TIME::FromMs(m_DurationMs) - time).m_Ticks);
}

uint32_t TickEventCumulativeDamageBuff::GetProgressMs(TIME time) const { return TicksToMs((time - m_Start).m_Ticks); }

uint64_t TickEventCumulativeDamageBuff::GetSerializedSize() const { return TickEventBuffBase::GetSerializedSize() + 8; }

Network::Buffer_t TickEventCumulativeDamageBuff::Serialize(Network::Buffer_t const& out, TIME time) const {
  Network::Buffer_t c = TickEventBuffBase::Serialize(out, time);
  return Network::Serialize(c, m_RemainingDamage);
}
