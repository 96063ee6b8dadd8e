// Active buffs, their bookkeeping on entities and buff triggers.
#include <algorithm>

#include "characters/characterbuff.h"
#include "characters/player.h"
#include "common/saturating.h"
#include "content/buffmanager.h"
#include "network/networkpackets_catalogue.h"
#include "server/jobmanager.h"
#include "server/system.h"
#include "server/tickevents.h"

namespace
{
SharedPointer<NetworkPacketBuff> NewBuffPacket(uint32_t count)
{
    return MakeShared(new NetworkPacketBuff(NetworkPacketID(0xFFFFFFFFu, ~0ull), SharedPointer<Player_t>(), count));
}

Player_t* LinkedPlayer(Entity* entity)
{
    if (!entity || entity->GetEntityType() != EBuffCauser_Player)
        return nullptr;
    Player_t* player = dynamic_cast<Player_t*>(entity);
    return player && player->IsFirstServerLinkIDSet() ? player : nullptr;
}

void AddUpdateBuffPart(Entity* owner, TIME time, BuffCauserID_t const& key, unsigned long buffID, CharacterBuff const* buff,
                       AtomicParts_t& parts)
{
    if (!LinkedPlayer(owner))
        return;
    auto part = std::make_unique<PlayerActionUpdateBuff>();
    part->m_CauserKind = static_cast<uint8_t>(key.first);
    part->m_CauserID = key.second;
    part->m_BuffID = buffID;
    if (buff)
    {
        part->m_BuffData.resize(buff->GetSerializedSize());
        buff->Serialize(Network::Buffer_t(part->m_BuffData.data(), part->m_BuffData.size()), time);
    }
    parts.push_back(std::move(part));
}
} // namespace

// ---------------------------------------------------------------------------------------
// CharacterBuff
// ---------------------------------------------------------------------------------------

CharacterBuff::CharacterBuff(SharedPointer<Buff const> const& definition, SharedPointer<Entity> const& causer_,
                             unsigned long abilityID_, QuestID_t const& quest, bool countAsPlayer_)
    : UniqueCastID(Entity::CurrentUniqueCastID.fetch_add(1)), TargetCountsAsPlayer(countAsPlayer_), Definition(definition),
      Causer(causer_), SourceID(abilityID_)
{
    if (!(quest == NO_QUEST_ID))
        Quests.insert(quest);
}

CharacterBuff::~CharacterBuff() = default;

uint32_t CharacterBuff::GetNumStacks(TIME time) const
{
    uint32_t const duration = GetDurationMs(time);
    if (duration != 0 && GetProgressMs(time) >= duration)
        return 0;
    return NumStacks;
}

uint64_t CharacterBuff::GetSerializedSize() const
{
    return 20 + 16 * Quests.size();
}

Network::Buffer_t CharacterBuff::Serialize(Network::Buffer_t const& out, TIME) const
{
    Network::Buffer_t c = Network::Serialize(out, NumStacks, uint64_t(SourceID), uint64_t(Quests.size()));
    for (QuestID_t const& quest : Quests)
        c = Network::Serialize(c, quest.m_QuestID, quest.m_ServerID);
    return c;
}

Network::CBuffer_t CharacterBuff::DeserializeInternal(Network::CBuffer_t const& in, unsigned int version)
{
    Network::CBuffer_t c = in;
    if (c.m_Size >= 4)
        c = Network::Deserialize(c, NumStacks);
    else
        return c;
    if (c.m_Size >= 8)
    {
        uint64_t ability = 0;
        c = Network::Deserialize(c, ability);
        SourceID = ability;
    }
    else
        return c;
    if (version > 7 && c.m_Size >= 8)
    {
        uint64_t count = 0;
        c = Network::Deserialize(c, count);
        for (uint64_t i = 0; i < count && c.m_Size >= 16; ++i)
        {
            QuestID_t quest;
            c = Network::Deserialize(c, quest.m_QuestID, quest.m_ServerID);
            Quests.insert(quest);
        }
    }
    return c;
}

SharedPointer<NetworkPacketBuff> CharacterBuff::GetNetworkPacket(TIME time, BuffCauserID_t const& key,
                                                                 SharedPointer<Entity> const& owner, AtomicParts_t& parts) const
{
    SharedPointer<NetworkPacketBuff> packet = NewBuffPacket(1);
    if (owner)
        owner->WriteBuffElement(*packet, time, key, Definition ? Definition->m_ID : 0, this, parts);
    return packet;
}

SharedPointer<NetworkPacketBuff> CharacterBuff::GetNetworkPacket(TIME time, SharedPointer<Entity> const& causer_,
                                                                 SharedPointer<Entity> const& owner, AtomicParts_t& parts) const
{
    BuffCauserID_t key = Entity::INVALID_BUFF_CAUSER_ID;
    if (causer_ && Definition && Definition->m_DistinctCausers)
        key = Entity::GetOwnCauserID(*causer_);
    return GetNetworkPacket(time, key, owner, parts);
}

// ---------------------------------------------------------------------------------------
// CharacterBuffWithEvent
// ---------------------------------------------------------------------------------------

CharacterBuffWithEvent::~CharacterBuffWithEvent() = default;

double CharacterBuffWithEvent::GetRemainingDamage() const
{
    if (event && event->GetType() == 17)
        return static_cast<TickEventCumulativeDamageBuff const&>(*event).GetRemainingDamage();
    return 0.0;
}

double CharacterBuffWithEvent::GetDamageForSending() const
{
    if (!event)
        return 0.0;
    if (event->GetType() == 17)
        return static_cast<TickEventCumulativeDamageBuff const&>(*event).GetRemainingDamage();
    return event->m_StoredValue;
}

std::pair<double, uint8_t> CharacterBuffWithEvent::GetStoredValue() const
{
    return event ? std::pair<double, uint8_t>(event->m_StoredValue, event->m_StoredLevel) : std::pair<double, uint8_t>(0.0, 0);
}

void CharacterBuffWithEvent::AddStoredValueUnchecked(double amount, uint8_t level)
{
    if (!event)
        return;
    event->m_StoredValue += amount;
    event->m_StoredLevel = level;
}

void CharacterBuffWithEvent::AddStack(TIME time, unsigned long ability, QuestID_t const& quest)
{
    uint32_t const effective = GetNumStacks(time);
    if (Definition && Definition->m_MaxStacks > effective)
        NumStacks = effective + 1;
    if (ability != 0)
        SourceID = ability;
    if (!(quest == NO_QUEST_ID))
        Quests.insert(quest);
    if (event && event->GetType() == 18)
        static_cast<TickEventStackableBuff&>(*event).AddStack();
}

bool CharacterBuffWithEvent::RemoveStacks(TIME time, uint32_t n)
{
    if (n >= GetNumStacks(time) || n >= NumStacks)
        return false;
    NumStacks -= n;
    return true;
}

uint32_t CharacterBuffWithEvent::GetNumStacks(TIME time) const
{
    uint32_t const duration = GetDurationMs(time);
    if (duration != 0 && GetProgressMs(time) >= duration)
        return 0;
    if (!Definition || !Definition->GetStacksDecrease() || !event)
        return NumStacks;
    uint32_t const d = Definition->GetDuration(TargetCountsAsPlayer);
    // A definition duration of 0 has no decreasing steps: the stored count stands.
    if (d == 0)
        return NumStacks;
    uint32_t const remaining = event->GetRemainingDurationMs(time);
    return std::min<uint32_t>(NumStacks, remaining / d + 1);
}

uint32_t CharacterBuffWithEvent::GetDurationMs(TIME time) const
{
    if (!event)
        return 0xFFFFFFFFu;
    return event->GetProgressMs(time) + event->GetRemainingDurationMs(time);
}

uint32_t CharacterBuffWithEvent::GetProgressMs(TIME time) const
{
    return event ? event->GetProgressMs(time) : 0;
}

void CharacterBuffWithEvent::OnRemove()
{
    if (event)
        event->RequestDeletion();
}

uint64_t CharacterBuffWithEvent::GetSerializedSize() const
{
    return 21 + 16 * Quests.size() + (event ? event->GetSerializedSize() : 0);
}

Network::Buffer_t CharacterBuffWithEvent::Serialize(Network::Buffer_t const& out, TIME time) const
{
    Network::Buffer_t c = CharacterBuff::Serialize(out, time);
    c = Network::Serialize(c, uint8_t(event ? 1 : 0));
    if (event)
        c = event->Serialize(c, time);
    return c;
}

SharedPointer<CharacterBuff> CharacterBuffWithEvent::Deserialize(Network::CBuffer_t& in, SharedPointer<Entity> const& owner,
                                                                 SharedPointer<Entity> const& causer,
                                                                 BuffCauserID_t const& key,
                                                                 SharedPointer<Buff const> const& definition,
                                                                 unsigned int durationMs, unsigned int onAddStack,
                                                                 TIME const& start, unsigned int version)
{
    SharedPointer<CharacterBuffWithEvent> buff = MakeShared(new CharacterBuffWithEvent(
        definition, causer, 0, NO_QUEST_ID, owner && owner->CountAsPlayerForBuffDuration()));
    Network::CBuffer_t c = buff->DeserializeInternal(in, version);
    uint8_t hasEvent = 0;
    if (c.m_Size >= 1)
        c = Network::Deserialize(c, hasEvent);
    if (hasEvent == 1)
    {
        buff->event =
            TickEventBuffBase::Deserialize(c, durationMs, onAddStack, owner, causer, key, definition, start, version);
        if (buff->event)
            System::AddTickEvent(buff->event, System::TickEvent::Fast, &start, 0);
    }
    in = c;
    return buff;
}

// ---------------------------------------------------------------------------------------
// Buff bookkeeping on entities
// ---------------------------------------------------------------------------------------

BuffCauserID_t Entity::GetBuffCauserID(SharedPointer<Entity> const& causer, SharedPointer<Buff const> const& definition)
{
    if (causer && definition && definition->m_DistinctCausers)
        return GetOwnCauserID(*causer);
    return INVALID_BUFF_CAUSER_ID;
}

SharedPointer<CharacterBuff> Entity::GetBuff(BuffCauserID_t const& key, unsigned long id)
{
    BuffMap_t& buffs = GetBuffs();
    auto outer = buffs.find(key);
    if (outer == buffs.end())
        return SharedPointer<CharacterBuff>();
    auto inner = outer->second.find(id);
    return inner == outer->second.end() ? SharedPointer<CharacterBuff>() : inner->second;
}

SharedPointer<CharacterBuff> Entity::GetBuff(SharedPointer<Entity> const& causer, SharedPointer<Buff const> const& definition)
{
    if (!definition)
        return SharedPointer<CharacterBuff>();
    return GetBuff(GetBuffCauserID(causer, definition), definition->m_ID);
}

bool Entity::HasBuff(SharedPointer<Buff const> const& definition)
{
    if (!definition)
        return false;
    for (auto const& [key, inner] : GetBuffs())
        if (inner.count(definition->m_ID))
            return true;
    return false;
}

void Entity::AddBuff(SharedPointer<Entity> const& owner, SharedPointer<Entity> const& causer,
                     SharedPointer<CharacterBuff> const& buff)
{
    if (!buff)
        return;
    AddBuff(owner, GetBuffCauserID(causer, buff->Definition), buff);
}

void Entity::AddBuff(SharedPointer<Entity> const& owner, BuffCauserID_t const& key, SharedPointer<CharacterBuff> const& buff)
{
    if (!owner || !buff || !buff->Definition)
        return;
    Buff const& definition = *buff->Definition;
    auto& inner = owner->GetBuffs()[key];
    if (!inner.emplace(definition.m_ID, buff).second)
    {
        // The present buff stays; the new one must not keep its event running.
        buff->OnRemove();
        return;
    }
    if (definition.m_ConflictGroup)
        for (unsigned long other : *definition.m_ConflictGroup)
        {
            if (other == definition.m_ID)
                continue;
            auto found = inner.find(other);
            if (found == inner.end())
                continue;
            // A replaced buff is removed as every other removal does it: its event stops and its
            // target registration goes.
            SharedPointer<CharacterBuff> replaced = found->second;
            inner.erase(found);
            if (replaced)
            {
                replaced->OnRemove();
                owner->RemoveUniqueBuff(key, replaced);
            }
        }
    if (definition.m_MaxTargets != 0)
    {
        LOCK lock(BuffUniqueMutex, INFINITE);
        auto& list = BuffUniqueMap[{key, definition.m_MaxTargetsShareID}];
        if (list.size() == definition.m_MaxTargets)
        {
            auto oldest = list.front();
            list.erase(list.begin());
            SharedPointer<Entity> target = oldest.first.GetShared();
            if (target && !(target == owner && oldest.second == definition.m_ID))
            {
                unsigned long const evictedID = oldest.second;
                JobManager::AddNewJob(QUEUE_PRIORITY_0, MakeShared<QueueJob>(new QueueJobLambda([target, evictedID, key] {
                                          SharedPointer<NetworkPacketBuff> packet;
                                          {
                                              LOCK targetLock(*target->GetDefaultMutex(), INFINITE);
                                              target->RemoveBuff(key, evictedID);
                                              AtomicParts_t parts;
                                              packet = target->GetRemoveBuffPacket(key, evictedID, GetHighPrecisionTime(), parts);
                                              if (LinkedPlayer(target.Get()))
                                                  Player_t::SendAtomicPlayerAction(target.DynamicCast<Player_t>(), std::move(parts));
                                          }
                                          Entity::SendNetworkPacket(packet, target);
                                      })),
                                      0);
            }
        }
        list.emplace_back(WeakPointer<Entity>(owner), definition.m_ID);
    }
    owner->RecalculateStatsAndMaxHealthAndSend(owner);
}

void Entity::RemoveBuff(BuffCauserID_t const& key, unsigned long id)
{
    BuffMap_t& buffs = GetBuffs();
    auto outer = buffs.find(key);
    if (outer == buffs.end())
        return;
    auto inner = outer->second.find(id);
    if (inner != outer->second.end())
    {
        SharedPointer<CharacterBuff> buff = inner->second;
        if (buff)
        {
            buff->OnRemove();
            RemoveUniqueBuff(key, buff);
        }
        outer->second.erase(inner);
    }
    if (outer->second.empty())
        buffs.erase(outer);
}

uint32_t Entity::RemoveBuffStacks(BuffCauserID_t const& key, unsigned long id, uint32_t n, TIME time)
{
    SharedPointer<CharacterBuff> buff = GetBuff(key, id);
    if (!buff)
        return 0;
    uint32_t const effective = buff->GetNumStacks(time);
    if (n < effective)
        return buff->RemoveStacks(time, n) ? effective - n : 0;
    RemoveBuff(key, id);
    return 0;
}

void Entity::RemoveUniqueBuff(BuffCauserID_t const& key, SharedPointer<CharacterBuff> const& buff) const
{
    if (!buff || !buff->Definition || buff->Definition->m_MaxTargets == 0)
        return;
    LOCK lock(BuffUniqueMutex, INFINITE);
    auto found = BuffUniqueMap.find({key, buff->Definition->m_MaxTargetsShareID});
    if (found == BuffUniqueMap.end())
        return;
    auto& list = found->second;
    unsigned long const id = buff->Definition->m_ID;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](auto const& entry) {
                                  return entry.first.IsExpired() || (entry.first.GetUnsafe() == this && entry.second == id);
                              }),
               list.end());
    if (list.empty())
        BuffUniqueMap.erase(found);
}

void Entity::Destruct(BuffMap_t const& buffs) const
{
    for (auto const& [key, inner] : buffs)
        for (auto const& [id, buff] : inner)
            RemoveUniqueBuff(key, buff);
}

void Entity::WriteBuffElement(NetworkPacketBuff& packet, TIME time, BuffCauserID_t const& key, unsigned long buffID,
                              CharacterBuff const* buff, AtomicParts_t& parts)
{
    NetworkPacketBuff::Element_t& e = packet.m_Element;
    e.HolderID = GetEntityID();
    e.CauserID = key.second;
    e.BuffID = buffID;
    if (buff)
    {
        e.BuffInstance = buff->SourceID;
        e.Duration = buff->GetDurationMs(time);
        e.Progress = buff->GetProgressMs(time);
        e.Stacks = buff->GetNumStacks(time);
        e.Damage = SaturatingCast<int32_t>(buff->GetDamageForSending());
    }
    else
    {
        e.BuffInstance = 0;
        e.Duration = 1;
        e.Progress = 1;
        e.Stacks = 0;
        e.Damage = 0;
    }
    e.CauserFlags = NetworkPacketBuff::GetFlags(static_cast<uint32_t>(key.first), static_cast<uint32_t>(GetEntityType()));
    packet.Write();
    AddUpdateBuffPart(this, time, key, buffID, buff, parts);
}

SharedPointer<NetworkPacketBuff> Entity::GetBuffPacketSelf(AtomicParts_t& parts)
{
    std::vector<std::pair<BuffCauserID_t, SharedPointer<CharacterBuff>>> all;
    for (auto const& [key, inner] : GetBuffs())
        for (auto const& [id, buff] : inner)
            all.emplace_back(key, buff);
    if (all.empty())
        return SharedPointer<NetworkPacketBuff>();
    TIME const time = GetHighPrecisionTime();
    SharedPointer<NetworkPacketBuff> packet = NewBuffPacket(static_cast<uint32_t>(all.size()));
    for (auto const& [key, buff] : all)
        WriteBuffElement(*packet, time, key, buff && buff->Definition ? buff->Definition->m_ID : 0, buff.Get(), parts);
    return packet;
}

SharedPointer<NetworkPacketBuff> Entity::GetRemoveBuffPacket(BuffCauserID_t const& key, unsigned long id, TIME time,
                                                             AtomicParts_t& parts)
{
    SharedPointer<NetworkPacketBuff> packet = NewBuffPacket(1);
    SharedPointer<CharacterBuff> buff = GetBuff(key, id);
    WriteBuffElement(*packet, time, key, id, buff.Get(), parts);
    return packet;
}

// ---------------------------------------------------------------------------------------
// Triggers
// ---------------------------------------------------------------------------------------

SharedPointer<NetworkPacketBuff>
Entity::TriggerBuffs(SharedPointer<Entity> const& causer, SharedPointer<Entity> const& owner, std::string const& event,
                     double amount, double factor, uint8_t level, unsigned long abilityID, uint64_t mask, TIME now,
                     XOrShift_RNG_64& random, AtomicParts_t& parts, std::set<CharacterBuff const*> const& excluded,
                     std::vector<std::pair<BuffCauserID_t, SharedPointer<CharacterBuff>>> const& extra)
{
    if (!owner)
        return SharedPointer<NetworkPacketBuff>();
    BuffRemovals_t triggerRemovals;
    for (auto const& [key, inner] : owner->GetBuffs())
        for (auto const& [id, buff] : inner)
        {
            if (!buff || !buff->Definition || excluded.count(buff.Get()))
                continue;
            auto trigger = buff->Definition->m_RemoveTriggers.find(event);
            if (trigger == buff->Definition->m_RemoveTriggers.end() || (mask & trigger->second.m_Mask) == 0)
                continue;
            if (trigger->second.m_Probability >= random.GetDouble())
                triggerRemovals.emplace(std::make_pair(key, id), trigger->second.m_Stacks);
        }
    for (auto const& [entry, n] : triggerRemovals)
        owner->RemoveBuffStacks(entry.first, entry.second, static_cast<uint32_t>(std::min<uint64_t>(n, 0xFFFFFFFFu)), now);

    std::vector<BuffTrigger> const& triggers = Buff::GetBuffsByTrigger(event);
    BuffRemovals_t requirementRemovals;
    std::vector<std::pair<size_t, uint64_t>> fired;
    for (size_t i = 0; i < triggers.size(); ++i)
    {
        BuffTrigger const& trigger = triggers[i];
        if ((mask & trigger.m_Mask) == 0)
            continue;
        if (trigger.m_Probability >= random.GetDouble() &&
            owner->CheckBuffRequirements(causer, trigger.m_Buff, trigger, abilityID, now, requirementRemovals))
            fired.emplace_back(i, trigger.m_Stacks);
    }
    uint32_t const n =
        static_cast<uint32_t>(fired.size() + triggerRemovals.size() + requirementRemovals.size() + extra.size());
    if (n == 0)
        return SharedPointer<NetworkPacketBuff>();

    SharedPointer<NetworkPacketBuff> packet = NewBuffPacket(n);
    for (auto const& [entry, count] : requirementRemovals)
    {
        owner->RemoveBuffStacks(entry.first, entry.second, static_cast<uint32_t>(std::min<uint64_t>(count, 0xFFFFFFFFu)), now);
        SharedPointer<CharacterBuff> buff = owner->GetBuff(entry.first, entry.second);
        owner->WriteBuffElement(*packet, now, entry.first, entry.second, buff.Get(), parts);
    }
    for (auto const& [entry, count] : triggerRemovals)
    {
        SharedPointer<CharacterBuff> buff = owner->GetBuff(entry.first, entry.second);
        owner->WriteBuffElement(*packet, now, entry.first, entry.second, buff.Get(), parts);
    }
    for (auto const& [index, s] : fired)
    {
        SharedPointer<Buff const> const& definition = triggers[index].m_Buff;
        if (!definition)
            continue;
        BuffCauserID_t const key = GetBuffCauserID(causer, definition);
        SharedPointer<CharacterBuff> buff = owner->GetBuff(key, definition->m_ID);
        if (buff)
        {
            definition->AddDamage(amount, abilityID, buff, factor, level);
            for (uint64_t k = 0; k < std::max<uint64_t>(s, 1); ++k)
                buff->AddStack(now, abilityID, NO_QUEST_ID);
        }
        else
        {
            buff = Buff::CreateBuff(owner, causer, definition, now, amount, factor, abilityID, NO_QUEST_ID, level);
            AddBuff(owner, key, buff);
            for (uint64_t k = 1; k < s; ++k)
                buff->AddStack(now, abilityID, NO_QUEST_ID);
        }
        owner->WriteBuffElement(*packet, now, key, definition->m_ID, buff.Get(), parts);
    }
    for (auto const& [key, buff] : extra)
        owner->WriteBuffElement(*packet, now, key, buff && buff->Definition ? buff->Definition->m_ID : 0, buff.Get(), parts);
    return packet;
}

bool Entity::CheckBuffRequirements(SharedPointer<Entity> const& causer, SharedPointer<Buff const> const& definition,
                                   BuffTrigger const& trigger, unsigned long abilityID, TIME now,
                                   BuffRemovals_t& removals) const
{
    std::set<BuffCauserID_t> keys;
    if (causer)
    {
        keys.insert(GetBuffCauserID(causer, definition));
        if (definition && definition->m_DistinctCausers)
            keys.insert(INVALID_BUFF_CAUSER_ID);
    }
    else
        keys.insert(INVALID_BUFF_CAUSER_ID);
    BuffRemovals_t pending = removals;
    BuffMap_t const& buffs = GetBuffs();
    for (BuffTrigger::RequiredBuff_t const& required : trigger.m_RequiredBuffs)
    {
        bool satisfied = false;
        for (BuffCauserID_t const& key : keys)
        {
            auto outer = buffs.find(key);
            if (outer == buffs.end())
                continue;
            auto inner = outer->second.find(required.m_ID);
            if (inner == outer->second.end() || !inner->second)
                continue;
            CharacterBuff const& buff = *inner->second;
            auto pendingEntry = pending.find({key, required.m_ID});
            uint64_t const alreadyTaken = pendingEntry == pending.end() ? 0 : pendingEntry->second;
            if (uint64_t(buff.GetNumStacks(now)) < uint64_t(required.m_Stacks) + alreadyTaken)
                continue;
            if (required.m_CheckAbility)
            {
                unsigned long const wanted = required.m_FromTrigger ? abilityID : required.m_AbilityID;
                if (wanted != 0 && wanted != buff.SourceID)
                    continue;
            }
            if (required.m_RemoveStacks != 0)
                pending[{key, required.m_ID}] += required.m_RemoveStacks;
            satisfied = true;
            break;
        }
        if (!satisfied)
            return false;
    }
    removals = std::move(pending);
    return true;
}
