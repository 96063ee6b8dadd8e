// Value modifiers and combat state.
#include <cmath>
#include <cstdlib>

#include "characters/characterbuff.h"
#include "characters/npc.h"
#include "characters/party.h"
#include "characters/player.h"
#include "content/buffmanager.h"
#include "network/networkpackets_catalogue.h"
#include "server/jobmanager.h"
#include "terrain/terrain.h"
#include "terrain/terraineffect.h"

// ---------------------------------------------------------------------------------------
// Value modifiers
// ---------------------------------------------------------------------------------------

namespace
{
struct LimitedEntry_t
{
    BuffCauserID_t Key;
    SharedPointer<CharacterBuff> Buff;
    std::pair<unsigned char, float> Modifier;
};

void QueueBuffStateJob(SharedPointer<Entity> const& owner, BuffCauserID_t key, SharedPointer<CharacterBuff> buff, TIME time,
                       bool remove)
{
    JobManager::AddNewJob(QUEUE_PRIORITY_0, MakeShared<QueueJob>(new QueueJobLambda([owner, key, buff, time, remove] {
                              SharedPointer<NetworkPacketBuff> packet;
                              {
                                  LOCK lock(*owner->GetDefaultMutex(), INFINITE);
                                  AtomicParts_t parts;
                                  unsigned long const id = buff->Definition ? buff->Definition->m_ID : 0;
                                  if (remove)
                                  {
                                      owner->RemoveBuff(key, id);
                                      if (buff->Definition)
                                          packet = owner->GetRemoveBuffPacket(key, id, time, parts);
                                  }
                                  else
                                      packet = buff->GetNetworkPacket(time, key, owner, parts);
                                  Player_t* player = dynamic_cast<Player_t*>(owner.Get());
                                  if (player && player->IsFirstServerLinkIDSet())
                                      Player_t::SendAtomicPlayerAction(owner.DynamicCast<Player_t>(), std::move(parts));
                              }
                              Entity::SendNetworkPacket(packet, owner);
                          })),
                          0);
}
} // namespace

double Entity::ModifyValueBuff(SharedPointer<Entity> const& owner, SharedPointer<Entity> const& other,
                               ModifierSelector_t const& selector, double value, TIME time, LimitedFunction_t& limited)
{
    double additive = 0.0;
    double multiplier = 100.0;
    std::vector<LimitedEntry_t> limitedList;
    if (owner)
        for (auto const& [key, inner] : owner->GetBuffs())
            for (auto const& [id, buff] : inner)
            {
                if (!buff || !buff->Definition)
                    continue;
                Buff const& definition = *buff->Definition;
                ModifierList_t const list = selector(definition.m_Modifiers, buff->SourceID, value);
                for (auto const& [flags, v] : list)
                {
                    if ((flags & MODIFIER_LIMIT_TO_CAUSER) && GetBuffCauserID(other, buff->Definition) != key)
                        continue;
                    if (flags & MODIFIER_LIMIT_TO_STORED_VALUE)
                    {
                        limitedList.push_back({key, buff, {flags, v}});
                        continue;
                    }
                    double const m = (flags & MODIFIER_IS_STACKABLE) ? buff->GetNumStacks(time) : 1.0;
                    double const w = static_cast<double>(v) * m;
                    if (flags & MODIFIER_IS_PERCENT)
                        multiplier = (w + 100.0) / 100.0 * multiplier;
                    else
                        additive += w;
                }
            }
    if (!limitedList.empty())
        limited = [list = std::move(limitedList), time, owner, other](double x) {
            double cur = x;
            for (LimitedEntry_t const& entry : list)
            {
                auto const [flags, v] = entry.Modifier;
                if (!(flags & MODIFIER_IS_PERCENT))
                    continue;
                double const m = (flags & MODIFIER_IS_STACKABLE) ? entry.Buff->GetNumStacks(time) : 1.0;
                double const target = (static_cast<double>(v) * m + 100.0) * cur / 100.0;
                auto const [s, c] = entry.Buff->GetStoredValue();
                long const level = owner->GetLevelAsTarget(other.Get());
                double const cap =
                    std::pow(1.1, 1.0 / static_cast<double>(long(c) - 1)) * s * std::pow(1.1, static_cast<double>(level - 1));
                bool const validCap = !std::isnan(cap);
                double const difference = std::fabs(target - cur);
                double const step = validCap ? std::min(std::fabs(cap), difference) : difference;
                cur = cur > target ? cur - step : cur + step;
                entry.Buff->AddStoredValueUnchecked(validCap && cap < 0 ? step : -step, c);
                bool const usedUp = validCap && std::fabs(cap) == step;
                if (entry.Buff->Definition && entry.Buff->Definition->m_RemoveIfStoredValueIsZero && usedUp)
                    QueueBuffStateJob(owner, entry.Key, entry.Buff, time, true);
                else if (step != 0.0)
                    QueueBuffStateJob(owner, entry.Key, entry.Buff, time, false);
            }
            return cur;
        };
    double const m = multiplier > 0.0 ? multiplier : 0.0;
    return (value + additive) * m / 100.0;
}

double Entity::ModifyValueBuff(SharedPointer<Entity> const& owner, SharedPointer<Entity> const& other, std::string const& key,
                               double value, TIME time, LimitedFunction_t& limited)
{
    return ModifyValueBuff(
        owner, other,
        [&key](ModifierMap_t const& modifiers, unsigned long, double) {
            ModifierList_t list;
            auto found = modifiers.find(key);
            if (found != modifiers.end())
                list.push_back(found->second);
            return list;
        },
        value, time, limited);
}

double Entity::ModifyValueBuff(SharedPointer<Entity> const& owner, SharedPointer<Entity> const& other,
                               std::vector<std::string> const& keys, double value, TIME time, LimitedFunction_t& limited)
{
    return ModifyValueBuff(
        owner, other,
        [&keys](ModifierMap_t const& modifiers, unsigned long, double) {
            ModifierList_t list;
            for (std::string const& key : keys)
            {
                auto found = modifiers.find(key);
                if (found != modifiers.end())
                    list.push_back(found->second);
            }
            return list;
        },
        value, time, limited);
}

double Entity::ModifyValueBuffIncludeLimited(SharedPointer<Entity> const& owner, SharedPointer<Entity> const& other,
                                             ModifierSelector_t const& selector, double value, TIME time)
{
    LimitedFunction_t limited;
    double const result = ModifyValueBuff(owner, other, selector, value, time, limited);
    return limited ? limited(result) : result;
}

double Entity::ModifyValueBuffIncludeLimited(SharedPointer<Entity> const& owner, SharedPointer<Entity> const& other,
                                             std::string const& key, double value, TIME time)
{
    LimitedFunction_t limited;
    double const result = ModifyValueBuff(owner, other, key, value, time, limited);
    return limited ? limited(result) : result;
}

double Entity::ModifyValueBuffIncludeLimited(SharedPointer<Entity> const& owner, SharedPointer<Entity> const& other,
                                             std::vector<std::string> const& keys, double value, TIME time)
{
    LimitedFunction_t limited;
    double const result = ModifyValueBuff(owner, other, keys, value, time, limited);
    return limited ? limited(result) : result;
}

double Entity::ModifyValueBuffOnlyUnlimited(SharedPointer<Entity> const& owner, SharedPointer<Entity> const& other,
                                            ModifierSelector_t const& selector, double value, TIME time)
{
    LimitedFunction_t limited;
    return ModifyValueBuff(owner, other, selector, value, time, limited);
}

double Entity::ModifyValueBuffOnlyLimited(SharedPointer<Entity> const& owner, SharedPointer<Entity> const& other,
                                          ModifierSelector_t const& selector, double value, TIME time)
{
    LimitedFunction_t limited;
    ModifyValueBuff(owner, other, selector, value, time, limited);
    return limited ? limited(value) : value;
}

double Entity::ModifyValueAll(SharedPointer<Entity> const& self, SharedPointer<Entity> const& causer,
                              SharedPointer<Entity> const& target, std::vector<std::string> const& keys, double value,
                              unsigned long abilityID, TIME time, XOrShift_RNG_64& random,
                              std::vector<ModifyValueTalentBuffDesc_t>& talentBuffs, DeferredActions_t& deferred,
                              LockedEntities_t& locked)
{
    double const equipped =
        self->ModifyValueEquipment(self, causer, target, keys, value, abilityID, time, random, talentBuffs, deferred, locked);
    return self->ModifyValueBuffAndTalent(self, causer, target, keys, equipped, abilityID, time, random, talentBuffs,
                                          deferred, locked);
}

bool Entity::IsImmortal(SharedPointer<Entity> const& entity, TIME time)
{
    if (!entity)
        return false;
    return entity->ModifyValueBuffAndTalent(entity, entity, "Immortality", entity->ModifyValueEquipment("Immortality", 0.0),
                                            time) != 0.0;
}

double Entity::GetLevelScaling(std::string const& name)
{
    if (name == "PlayerHealth")
        return static_cast<double>(1.1f);
    if (name == "NpcHealth")
        return 1.1;
    if (name == "PlayerDamage")
        return 1.09;
    if (name == "NpcDamage")
        return 1.1;
    if (name == "Stat")
        return 1.07728400388;
    return std::strtod(name.c_str(), nullptr);
}

std::vector<SharedPointer<TerrainEffect>> CharacterBase::GetCurrentBuffEffects(SharedPointer<CharacterBase> const&, TIME)
{
    // The attack areas that buffs project are terrain effects; they join once terrain effects land.
    return {};
}

// ---------------------------------------------------------------------------------------
// Combat state
// ---------------------------------------------------------------------------------------

namespace
{
void SendEvent(CharacterBase* character, uint32_t eventID)
{
    Player_t* player = dynamic_cast<Player_t*>(character);
    if (!player)
        return;
    SharedPointer<Player_t> shared = Player_t::GetPlayer(player->m_CharacterID);
    SharedPointer<NetworkPacketEventSend> packet = MakeShared(new NetworkPacketEventSend(shared, 1, 0xFFFFFFFFu));
    packet->m_Element = eventID;
    packet->Write();
    NetworkClass::SendPacketToClient(packet, shared, ENetworkPriority_0);
}

void SendCharacterEvent23(CharacterBase* playerCharacter, uint64_t npcID)
{
    Player_t* player = dynamic_cast<Player_t*>(playerCharacter);
    if (!player)
        return;
    SharedPointer<Player_t> shared = Player_t::GetPlayer(player->m_CharacterID);
    SharedPointer<NetworkPacketCharacterEvent> packet = MakeShared(new NetworkPacketCharacterEvent(shared, 23, 1));
    packet->m_Element = npcID;
    packet->Write();
    NetworkClass::SendPacketToClient(packet, shared, ENetworkPriority_0);
}

bool IsPlayer(CharacterBase const& c)
{
    return c.GetType() == ECharacterType_Player;
}
bool IsNPC(CharacterBase const& c)
{
    return c.GetType() == ECharacterType_NPC;
}
} // namespace

void CharacterBase::AddInCombatWith(SharedPointer<CharacterBase> const& a, SharedPointer<CharacterBase> const& b)
{
    if (!a || !b)
        return;
    uint32_t const attitude = a->GetAttitude(b.Get()).first;
    if (attitude != 0)
    {
        auto entry = [](SharedPointer<CharacterBase> const& partner) {
            InCombatWith_t record;
            record.Character = partner;
            return record;
        };
        if (IsNPC(*a) && IsPlayer(*b))
        {
            if (b->m_InCombatWith.emplace(a.Get(), entry(a)).second)
                SendCharacterEvent23(b.Get(), a->GetID());
            InCombatWith_t record = entry(b);
            record.Events = static_cast<Player_t&>(*b).GetAchievementEventsOnNpcCombat(static_cast<NPC_t&>(*a).GetSpeciesID());
            a->m_InCombatWith.emplace(b.Get(), std::move(record));
        }
        else if (IsPlayer(*a) && IsNPC(*b))
        {
            InCombatWith_t record = entry(a);
            record.Events = static_cast<Player_t&>(*a).GetAchievementEventsOnNpcCombat(static_cast<NPC_t&>(*b).GetSpeciesID());
            b->m_InCombatWith.emplace(a.Get(), std::move(record));
            if (a->m_InCombatWith.emplace(b.Get(), entry(b)).second)
                SendCharacterEvent23(a.Get(), b->GetID());
        }
        else
        {
            if (b->m_InCombatWith.emplace(a.Get(), entry(a)).second && b->m_InCombatWith.size() == 1)
                SendEvent(b.Get(), 700);
            if (a->m_InCombatWith.emplace(b.Get(), entry(b)).second && a->m_InCombatWith.size() == 1)
                SendEvent(a.Get(), 700);
        }
        return;
    }
    if (IsNPC(*a) && IsPlayer(*b))
    {
        if (b->m_AlliesInCombat.emplace(a.Get(), WeakPointer<CharacterBase>(a)).second)
            SendCharacterEvent23(b.Get(), a->GetID());
        a->m_AlliesInCombat.emplace(b.Get(), WeakPointer<CharacterBase>(b));
    }
    else if (IsPlayer(*a) && IsNPC(*b))
    {
        b->m_AlliesInCombat.emplace(a.Get(), WeakPointer<CharacterBase>(a));
        if (a->m_AlliesInCombat.emplace(b.Get(), WeakPointer<CharacterBase>(b)).second)
            SendCharacterEvent23(a.Get(), b->GetID());
    }
    else
    {
        if (b->m_AlliesInCombat.emplace(a.Get(), WeakPointer<CharacterBase>(a)).second && b->m_InCombatWith.size() == 1)
            SendEvent(b.Get(), 700);
        if (a->m_AlliesInCombat.emplace(b.Get(), WeakPointer<CharacterBase>(b)).second && a->m_InCombatWith.size() == 1)
            SendEvent(a.Get(), 700);
    }
}

std::pair<std::map<CharacterBase const*, CharacterBase::InCombatWith_t>::iterator, bool>
CharacterBase::AddInCombatWith(NPC_t& npc, SharedPointer<CharacterBase> const& c)
{
    InCombatWith_t record;
    record.Character = c;
    return npc.m_InCombatWith.emplace(c.Get(), std::move(record));
}

bool CharacterBase::WillStartCombat(SharedPointer<CharacterBase> const& actor, SharedPointer<CharacterBase> const& target)
{
    if (!actor || !target)
        return false;
    auto const [attitude, flag] = target->GetAttitude(actor.Get());
    if (!flag)
        return false;
    if (attitude != 0)
        return actor->m_InCombatWith.count(target.Get()) == 0;
    if (IsPlayer(*actor) && IsPlayer(*target))
    {
        SharedPointer<Party> party = static_cast<Player_t&>(*actor).GetParty();
        if (party && party == static_cast<Player_t&>(*target).GetParty())
            return false;
    }
    if (IsPlayer(*actor) && IsNPC(*target) && (static_cast<NPC_t&>(*target).m_Flags & NPC_t::FLAG_HELP_INSTANCE_GROUP))
        return false;
    if (IsNPC(*actor))
    {
        NPC_t& npc = static_cast<NPC_t&>(*actor);
        if (IsPlayer(*target) && (npc.m_Flags & NPC_t::FLAG_HELP_INSTANCE_GROUP))
            return false;
        if (npc.m_Master.GetUnsafe() == target.Get() && !npc.m_Master.IsExpired())
            return false;
    }
    if (IsNPC(*target))
    {
        NPC_t& npc = static_cast<NPC_t&>(*target);
        if (npc.m_Master.GetUnsafe() == actor.Get() && !npc.m_Master.IsExpired())
            return false;
    }
    for (auto const& [partner, record] : target->m_InCombatWith)
        if (actor->m_InCombatWith.count(partner) == 0)
            return true;
    return false;
}

void CharacterBase::InCombatWith_t::OnEvent(std::string const& name) const
{
    OnEvent(name, std::vector<uint8_t>());
}

void CharacterBase::InCombatWith_t::OnEvent(std::string const& name, std::vector<uint8_t> const& data) const
{
    Player_t* player = dynamic_cast<Player_t*>(Character.Get());
    if (!player)
        return;
    // The pending records belong to this entry; feeding them is part of the fight's bookkeeping.
    for (Achievement::EventInfo_t& event : const_cast<std::vector<Achievement::EventInfo_t>&>(Events))
        event.OnEvent(name, data, 0.0, std::string(), 0, nullptr);
    std::vector<Achievement::Change_t> const changes =
        Achievement::OnEvent(name, data, player->m_AchievementData, 0.0, std::string(), 0);
    Player_t::SendAchievementChanges(Character.DynamicCast<Player_t>(), changes, nullptr);
}

void CharacterBase::InCombatWith_t::DefeatNPC(uint64_t speciesID) const
{
    Player_t* player = dynamic_cast<Player_t*>(Character.Get());
    if (!player)
        return;
    std::vector<Achievement::Change_t> changes;
    for (Achievement::EventInfo_t const& event : Events)
    {
        std::vector<Achievement::Change_t> more = event.Finalize(player->m_AchievementData);
        changes.insert(changes.end(), more.begin(), more.end());
    }
    std::vector<Achievement::Change_t> more = Achievement::OnEvent("DefeatNPC:" + std::to_string(speciesID), {},
                                                                   player->m_AchievementData, 0.0, std::string(), 0);
    changes.insert(changes.end(), more.begin(), more.end());
    Player_t::SendAchievementChanges(Character.DynamicCast<Player_t>(), changes, nullptr);
}

void CharacterBase::ReplaceInCombatWith(std::map<CharacterBase const*, InCombatWith_t>&& replacement)
{
    for (auto const& [partner, record] : m_InCombatWith)
    {
        if (replacement.count(partner) || !record.Character)
            continue;
        BuffCauserID_t const key = GetOwnCauserID(*record.Character);
        auto found = GetBuffs().find(key);
        if (found == GetBuffs().end())
            continue;
        auto const copy = found->second;
        for (auto const& [id, buff] : copy)
            if (buff && buff->Definition && buff->Definition->m_LimitToCombat)
                RemoveBuff(key, id);
    }
    m_InCombatWith.clear();
    m_InCombatWith = std::move(replacement);
    InCombatWithChanged();
}

void CharacterBase::EndCombatWith(SharedPointer<CharacterBase> const& a, SharedPointer<CharacterBase> const& b)
{
    if (!a || !b)
        return;
    BuffCauserID_t const keyA = GetOwnCauserID(*a);
    BuffCauserID_t const keyB = GetOwnCauserID(*b);
    auto erase = [](CharacterBase& from, CharacterBase const* who) {
        bool erased = from.m_InCombatWith.erase(who) != 0;
        if (!erased)
            erased = from.m_AlliesInCombat.erase(who) != 0;
        if (erased && from.m_InCombatWith.empty() && from.m_AlliesInCombat.empty() && IsPlayer(from))
            SendEvent(&from, 701);
    };
    erase(*b, a.Get());
    erase(*a, b.Get());
    a->InCombatWithChanged();
    b->InCombatWithChanged();

    using Removed_t = std::vector<std::pair<BuffCauserID_t, SharedPointer<Buff const>>>;
    auto removeBuffs = [](CharacterBase& x, BuffCauserID_t const& partnerKey, Removed_t& removed) {
        bool const bothEmpty = x.m_InCombatWith.empty() && x.m_AlliesInCombat.empty();
        bool const dead = x.IsDead();
        for (BuffCauserID_t const& key : {partnerKey, INVALID_BUFF_CAUSER_ID})
        {
            auto found = x.GetBuffs().find(key);
            if (found == x.GetBuffs().end())
                continue;
            auto const copy = found->second;
            for (auto const& [id, buff] : copy)
            {
                if (!buff || !buff->Definition)
                    continue;
                Buff const& definition = *buff->Definition;
                bool remove;
                if (definition.m_LimitToCombat)
                    remove = key == partnerKey || bothEmpty || dead;
                else
                    remove = dead && !definition.PersistsThroughDeath();
                if (!remove)
                    continue;
                x.RemoveBuff(key, id);
                if (!dead)
                    removed.emplace_back(key, buff->Definition);
            }
        }
    };
    Removed_t removedA, removedB;
    removeBuffs(*b, keyA, removedB);
    removeBuffs(*a, keyB, removedA);

    auto takeObjects = [](CharacterBase& x) {
        CombatObjects_t objects;
        if (x.m_InCombatWith.empty() && x.m_AlliesInCombat.empty())
        {
            objects = std::move(x.m_CombatObjects);
            x.m_CombatObjects.clear();
            x.m_CombatEffects.clear();
        }
        return objects;
    };
    CombatObjects_t objectsA = takeObjects(*a);
    CombatObjects_t objectsB = takeObjects(*b);

    auto cleanUp = [](SharedPointer<CharacterBase> c, Removed_t removed, CombatObjects_t objects) {
        JobManager::AddNewJob(
            QUEUE_PRIORITY_0,
            MakeShared<QueueJob>(new QueueJobLambda([c, removed = std::move(removed), objects = std::move(objects)] {
                std::vector<SharedPointer<NetworkPacketBuff>> packets;
                {
                    LOCK lock(*c->GetDefaultMutex(), INFINITE);
                    TIME const now = GetHighPrecisionTime();
                    AtomicParts_t parts;
                    for (auto const& [key, definition] : removed)
                        if (definition)
                            if (SharedPointer<NetworkPacketBuff> packet = c->GetRemoveBuffPacket(key, definition->m_ID, now, parts))
                                packets.push_back(packet);
                    Player_t* player = dynamic_cast<Player_t*>(c.Get());
                    if (player && player->IsFirstServerLinkIDSet())
                        Player_t::SendAtomicPlayerAction(c.DynamicCast<Player_t>(), std::move(parts));
                }
                for (SharedPointer<NetworkPacketBuff> const& packet : packets)
                    Entity::SendNetworkPacket(packet, c);
                // Restoring the blocks of the combat objects is a terrain edit; it joins with the
                // terrain's update service.
                (void)objects;
            })),
            0);
    };
    cleanUp(a, std::move(removedA), std::move(objectsA));
    cleanUp(b, std::move(removedB), std::move(objectsB));
}

void CharacterBase::UpdateAlliesInCombat(SharedPointer<CharacterBase> const& self, Lockable& lock)
{
    std::vector<MutexBase*> mutexes{self->GetDefaultMutex()};
    std::map<CharacterBase const*, SharedPointer<CharacterBase>> allies;
    for (auto it = self->m_AlliesInCombat.begin(); it != self->m_AlliesInCombat.end();)
    {
        SharedPointer<CharacterBase> ally = it->second.GetShared();
        if (!ally)
        {
            it = self->m_AlliesInCombat.erase(it);
            continue;
        }
        mutexes.push_back(ally->GetDefaultMutex());
        allies.emplace(it->first, ally);
        ++it;
    }
    lock.Unlock();
    MULTILOCK all(mutexes, INFINITE);
    SharedPointer<Terrain> const terrain = self->GetTerrain();
    for (auto const& [address, ally] : allies)
    {
        bool end = self->m_AlliesInCombat.count(address) == 0;
        SharedPointer<Terrain> const allyTerrain = ally->GetTerrain();
        if (!end)
            end = !terrain || !allyTerrain ||
                  !(terrain->GetSector() == allyTerrain->GetSector() && terrain->GetObjectID() == allyTerrain->GetObjectID());
        if (!end)
        {
            VECTOR3<double, double, double> const d =
                terrain->GetVectorBetweenPositions(self->GetPositionDouble(), ally->GetPositionDouble());
            end = d.x * d.x + d.y * d.y + d.z * d.z > 2500.0;
        }
        if (!end)
            end = !self->CanBeInCombat() || !ally->CanBeInCombat() || !ally->IsOnline();
        if (!end)
            end = self->GetInstanceID() != ally->GetInstanceID();
        if (!end)
        {
            auto const [attitude, flag] = self->GetAttitude(ally.Get());
            end = attitude != 0 || !flag;
        }
        if (end)
            EndCombatWith(ally, self);
    }
}
