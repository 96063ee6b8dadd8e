// Loot of defeated characters: who may take a share (taggers and their parties' loot groups),
// the roll at the kill, and the hand-out into a player's loot window or bags. Holders (NPC
// corpses, loot models) keep the lists and call the hand-out with their own store functions.
#include <algorithm>

#include "characters/currentloot.h"
#include "characters/npc.h"
#include "characters/party.h"
#include "characters/player.h"
#include "content/inventory.h"
#include "content/items.h"
#include "content/species.h"
#include "network/network.h"
#include "network/networkpackets_catalogue.h"
#include "quests/quest.h"

namespace
{
constexpr uint64_t NONE = ~0ull;

// A new loot group of the party with the player as its first member. Party mutex held.
LootGroupDesc_t MakeLootGroup(Party const& party)
{
    LootGroupDesc_t group;
    group.m_LootMethod = static_cast<uint32_t>(party.m_LootMethod);
    group.m_LootQuality = static_cast<uint32_t>(party.m_LootQuality);
    group.m_LootMaster = NONE;
    if (group.m_LootMethod == 0)
        for (auto const& [id, member] : party.m_Members)  // ascending character identifier
            if (member.m_Desc.m_LootMaster)
            {
                group.m_LootMaster = id;
                break;
            }
    return group;
}

void JoinLootGroup(CharacterBase& target, SharedPointer<Party> const& party, uint64_t groupKey, uint64_t playerId)
{
    if (!party || party->m_ID != groupKey)
        return;
    LOCK lock(Party::GetMutex(groupKey));
    auto found = target.m_LootGroups.find(groupKey);
    if (found == target.m_LootGroups.end())
        found = target.m_LootGroups.emplace(groupKey, MakeLootGroup(*party)).first;
    found->second.m_Members.insert(playerId);
}

// Merges a stored stack into the list of received items: equal or empty entries are filled up
// to the stack size in list order, the rest becomes a new entry.
void MergeStored(std::vector<InventoryItem_t>& stored, InventoryItem_t stack)
{
    unsigned short const max = stack.GetItem() ? std::max<unsigned short>(1, stack.GetItem()->GetMaxStackSize()) : 65535;
    for (InventoryItem_t& entry : stored)
    {
        if (stack.GetCount() == 0)
            return;
        bool const same = entry.GetID() == stack.GetID() && entry.GetFlags() == stack.GetFlags() &&
                          entry.GetData() == stack.GetData();
        if (entry.IsEmpty() || same)
            entry.StackWith(stack, max);
    }
    if (stack.GetCount() > 0)
        stored.push_back(std::move(stack));
}

// Window entries and take-all of a list whose items are all the player's own.
template <class List, class Access, class Factory>
void HandOutOwnList(SharedPointer<Player_t> const& player, List& list, bool takeAll, Access access, Factory factory,
                    Character_t::ChangedSlots_t& changed, std::vector<InventoryItem_t>& stored,
                    std::vector<CharacterBase::CurrentLoot_t>& window, bool& itemsLeft)
{
    bool anyLeft = false;
    for (uint64_t i = 0; i < list.size(); ++i)
    {
        InventoryItem_t& item = access(list[i]);
        if (takeAll)
            Character_t::StoreLootFunc(changed, stored, player, item);
        if (item.GetCount() > 0)
        {
            window.emplace_back(factory(i), item);
            window.back().InventoryPosition = Character_t::LOOT_STATE_OWN;
            itemsLeft = true;
            anyLeft = true;
        }
    }
    if (!anyLeft)
        list.clear();
}
} // namespace

void CharacterBase::TagCharacterForLoot(SharedPointer<CharacterBase> const& target, SharedPointer<Player_t> const& player,
                                        uint64_t groupKey, std::vector<SharedPointer<CharacterBase>> const& characters)
{
    if (!target || !player)
        return;
    target->m_Taggers.emplace(player->GetID(), groupKey);
    if (groupKey == NONE)
        return;
    JoinLootGroup(*target, player->m_Party, groupKey, player->GetID());
    for (SharedPointer<CharacterBase> const& c : characters)
    {
        if (!c || c.Get() == target.Get() || c->GetType() != ECharacterType_Player)
            continue;
        SharedPointer<Player_t> member = c.DynamicCast<Player_t>();
        if (!member || !member->m_Party || member->m_Party->m_ID != groupKey)
            continue;
        if (target->m_InCombatWith.find(c.Get()) == target->m_InCombatWith.end())
            AddInCombatWith(c, target);
        target->m_Taggers.emplace(member->GetID(), groupKey);
        JoinLootGroup(*target, member->m_Party, groupKey, member->GetID());
    }
}

uint16_t Character_t::RollEquipmentData(std::string const& encounterName, uint8_t lootLevel, uint8_t lootGrade,
                                        XOrShift_RNG_64& rng, uint32_t source)
{
    double const x = rng.GetDouble();
    uint32_t word = ItemEquipment::GetEnhancementLevel(x, lootGrade) & 7u;
    if (lootLevel == 50)
        word |= 0x1000u | (uint32_t(lootGrade) << 3);
    else
        word |= (uint32_t(lootGrade & 7u) << 3) | ((uint32_t(uint8_t(lootLevel - 1)) & 0x3Fu) << 6);
    if (!encounterName.empty())
        word |= 0x8000u;
    word |= source << 13;
    return static_cast<uint16_t>(word);
}

void Character_t::CreateLoot(LootTables_t const& tables, SharedPointer<Player_t> const& player, uint8_t lootLevel,
                             uint8_t lootGrade, uint32_t source, std::string const& encounterName,
                             LootGroupDesc_t const* group, XOrShift_RNG_64& rng, std::vector<InventoryItem_t>& personal,
                             GroupItems_t& groupItems)
{
    if (!player)
        return;
    // Encounter loot brings at most one quest item: the first objective that claims it fills it.
    if (!encounterName.empty())
    {
        InventoryItem_t questItem;
        bool open = true;
        AtomicParts_t actions;
        Player_t::AddQuestProgress(
            player,
            [&](std::vector<uint8_t>& progress, uint64_t questID, Quest const&, QuestObjective const& objective) {
                if (!open)
                    return false;
                if (!objective.DungeonEncounterCompletedLoot(progress, encounterName, questID, questItem))
                    return false;
                open = false;
                return true;
            },
            actions);
        if (!actions.empty() && player->IsFirstServerLinkIDSet())
            Player_t::SendAtomicPlayerAction(player, std::move(actions));
        if (questItem.GetCount() > 0)
            personal.push_back(std::move(questItem));
    }
    std::function<uint16_t()> const equipmentData = [&] {
        return RollEquipmentData(encounterName, lootLevel, lootGrade, rng, source);
    };
    for (auto const& [table, counts] : tables)
    {
        if (!table)
            continue;
        InventoryItem_t item;
        SharedPointer<Item const> definition;
        bool forcePersonal = false;
        if (!table->GetItem(rng, counts, item, definition, lootLevel, lootLevel, equipmentData, forcePersonal) ||
            !definition || item.GetCount() == 0)
            continue;
        if (group && definition->GetQuality(item.GetFlags()) >= group->m_LootQuality && group->m_LootMethod != 1 &&
            !forcePersonal)
        {
            groupItems.emplace_back(std::move(item), NONE);
            continue;
        }
        unsigned short const allowance = Player_t::GetNumItemsToBeStored(player, item) & 0xFFFFu;
        if (item.GetCount() > allowance)
            item = allowance > 0 ? item.RemoveItems(allowance) : InventoryItem_t();
        if (item.GetCount() > 0)
            personal.push_back(std::move(item));
    }
}

void Character_t::StoreLootFunc(ChangedSlots_t& changed, std::vector<InventoryItem_t>& stored,
                                SharedPointer<Player_t> const& player, InventoryItem_t& item)
{
    if (!player || item.IsEmpty() || item.GetCount() == 0)
        return;
    uint32_t const allowance = Player_t::GetNumItemsToBeStored(player, item);
    unsigned short const may = allowance & 0xFFFFu;
    InventoryItem_t remainder;
    if (item.GetCount() > may)
    {
        unsigned short const excess = item.GetCount() - may;
        remainder = item.RemoveItems(excess);
    }
    if (allowance & 0x10000u)
        remainder = InventoryItem_t();  // beyond the carry limit: gone for good
    unsigned short const before = item.GetCount();
    InventoryItem_t identity(item.GetID(), item.GetData(), item.GetFlags(), before, item.GetItem());
    if (before > 0)
        player->StoreItem(item, changed);
    if (item.GetCount() < before)
        MergeStored(stored, identity.RemoveItems(before - item.GetCount()));
    if (remainder.GetCount() > 0)
    {
        if (item.GetCount() == 0)
            item = std::move(remainder);
        else
            item.StackWith(remainder, 65535);
    }
}

void Character_t::GetLoot(SharedPointer<Player_t> const& player, PersonalLoot_t& lists, bool takeAll,
                          std::function<LootStore_t(uint64_t)> const& factory, ChangedSlots_t& changed,
                          std::vector<InventoryItem_t>& stored, std::vector<CurrentLoot_t>& window, bool& hasLoot,
                          bool& itemsLeft)
{
    if (!player)
        return;
    auto found = lists.find(player->GetID());
    if (found == lists.end())
        return;
    if (!found->second.empty())
        hasLoot = true;
    HandOutOwnList(
        player, found->second, takeAll, [](InventoryItem_t& item) -> InventoryItem_t& { return item; },
        [&](uint64_t i) { return factory ? factory(i) : LootStore_t(); }, changed, stored, window, itemsLeft);
}

void Character_t::GetLoot(SharedPointer<Player_t> const& player, GroupLoot_t& lists, bool takeAll,
                          std::function<LootStore_t(uint64_t, uint64_t)> const& factory,
                          std::map<unsigned long, unsigned long> const& taggers,
                          std::map<unsigned long, LootGroupDesc_t> const& groups, ChangedSlots_t& changed,
                          std::vector<InventoryItem_t>& stored, std::vector<CurrentLoot_t>& window, bool& hasLoot,
                          bool& itemsLeft)
{
    if (!player)
        return;
    uint64_t const id = player->GetID();
    auto tagger = taggers.find(id);
    if (tagger == taggers.end() || tagger->second == NONE)
        return;
    uint64_t const key = tagger->second;
    auto group = groups.find(key);
    auto list = lists.find(key);
    if (group == groups.end() || list == lists.end())
        return;
    if (!list->second.empty())
        hasLoot = true;
    auto make = [&](uint64_t i) { return factory ? factory(key, i) : LootStore_t(); };
    if (group->second.m_Members.size() == 1)
    {
        HandOutOwnList(
            player, list->second, takeAll,
            [](std::pair<InventoryItem_t, uint64_t>& entry) -> InventoryItem_t& { return entry.first; }, make, changed,
            stored, window, itemsLeft);
        return;
    }
    LootGroupDesc_t const& desc = group->second;
    uint64_t const master =
        desc.m_LootMethod == 0 && desc.m_Members.count(desc.m_LootMaster) != 0 ? desc.m_LootMaster : NONE;
    for (uint64_t i = 0; i < list->second.size(); ++i)
    {
        auto& [item, owner] = list->second[i];
        if (takeAll && owner == id)
            StoreLootFunc(changed, stored, player, item);
        if (item.GetCount() == 0)
            continue;
        uint8_t state;
        if (owner == id)
            state = LOOT_STATE_OWN;
        else if (owner == NONE)
            state = master != NONE && master == id ? LOOT_STATE_UNASSIGNED_MASTER : LOOT_STATE_UNASSIGNED;
        else
            continue;
        window.emplace_back(make(i), item);
        window.back().InventoryPosition = state;
        itemsLeft = true;
    }
}

void Character_t::GetLootFinalize(SharedPointer<Player_t> const& player, bool takeAll,
                                  std::vector<InventoryItem_t> const& stored, std::vector<CurrentLoot_t>& window,
                                  uint32_t replyNumber)
{
    if (!player)
        return;
    player->m_CurrentLoot = window;
    size_t const sent = std::min<size_t>(window.size(), 256);
    for (size_t i = 0; i < sent; ++i)
    {
        InventoryItem_t const& item = window[i].Item;
        NetworkClass::SendPacket(MakeShared<NetworkPacket>(new NetworkPacketItem(
                                     player, item.GetID(), item.GetData(), item.GetFlags(), item.GetCount(),
                                     static_cast<uint16_t>(i), static_cast<uint8_t>(window[i].InventoryPosition),
                                     replyNumber)),
                                 ENetworkPriority_2);
    }
    if (!window.empty() && takeAll)
        NetworkClass::SendError(player, LOOT_ERROR_NOT_ALL_STORED, ENetworkPriority_2);
    for (InventoryItem_t const& item : stored)
        NetworkClass::SendPacket(MakeShared<NetworkPacket>(new NetworkPacketItem(player, item.GetID(), item.GetData(),
                                                                                 item.GetFlags(), item.GetCount(), 0,
                                                                                 LOOT_STATE_RECEIVED, replyNumber)),
                                 ENetworkPriority_2);
}
