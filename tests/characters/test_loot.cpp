// Loot: the equipment data word, tagging with parties, the roll into personal and group items,
// and the hand-out with its loot window packets.
#include "character_fixture.h"

#include "content/items.h"
#include "content/species.h"
#include "terrain/flat_terrain.h"

using namespace CharacterTest;

namespace
{
constexpr uint64_t NONE = ~0ull;

SharedPointer<Item const> MakeItem(unsigned long id, Item::EQuality quality, unsigned long carryLimit = 0)
{
    auto* item = new ItemDefault();
    item->m_ID = id;
    item->m_Quality = quality;
    item->m_Unique = carryLimit;
    return SharedPointer<Item const>(MakeShared<Item>(item));
}

// A one-entry table; the roll finds the item through the item registry.
SharedPointer<LootTable const> MakeTable(SharedPointer<Item const> const& item, bool forcePersonal = false)
{
    ItemManager::Items[item->GetID()] = item;
    auto* table = new LootTable();
    LootTable::Item_t entry;
    entry.m_ItemID = item->GetID();
    entry.m_ForcePersonalLoot = forcePersonal;
    table->m_Items.push_back(entry);
    return SharedPointer<LootTable const>(MakeShared<LootTable>(table));
}

SharedPointer<Party> MakeParty(uint64_t id, uint32_t method, std::vector<std::pair<SharedPointer<Player_t>, bool>> const& members)
{
    SharedPointer<Party> party = MakeShared(new Party(id));
    party->m_LootMethod = static_cast<Party::ELootMethod>(method);
    party->m_LootQuality = Item::QUALITY_COMMON;
    for (auto const& [player, master] : members)
    {
        party->m_Members[player->GetID()].m_Desc.m_LootMaster = master;
        player->m_Party = party;
    }
    return party;
}

// Gives the player one carried bag of `slots` slots.
void GiveBag(Player_t& player, uint8_t slots)
{
    player.m_Inventory->m_Bags[0].m_SlotCount = slots;
}

struct ItemPacket_t
{
    uint64_t Id;
    uint16_t Count;
    uint16_t Slot;
    uint8_t Bag;
};

// The item packets (type 20) and error codes (type 13) sent, in order.
std::vector<std::pair<uint32_t, ItemPacket_t>> Decode(std::vector<Sent_t> const& sent)
{
    std::vector<std::pair<uint32_t, ItemPacket_t>> out;
    for (Sent_t const& s : sent)
    {
        ItemPacket_t p{};
        if (s.Type == 20)
        {
            size_t const end = s.Payload.size();
            p.Id = LoadBig64(s.Payload, 0);
            p.Bag = s.Payload[end - 1];
            p.Slot = static_cast<uint16_t>(s.Payload[end - 3] << 8 | s.Payload[end - 2]);
            p.Count = static_cast<uint16_t>(s.Payload[end - 5] << 8 | s.Payload[end - 4]);
        }
        else if (s.Type == 13)
            p.Id = LoadBig32(s.Payload, 0);
        out.push_back({s.Type, p});
    }
    return out;
}

class LootTest : public CharacterTestBase
{
protected:
    void TearDown() override
    {
        ItemManager::Items.clear();
        CharacterTestBase::TearDown();
    }
};
} // namespace

TEST_F(LootTest, EquipmentDataWordHoldsLevelGradeSourceAndBinding)
{
    struct Case_t
    {
        uint8_t level, grade;
        std::string encounter;
        uint32_t source;
    };
    for (Case_t const& c : {Case_t{50, 9, "", 0}, Case_t{12, 9, "", 2}, Case_t{64, 3, "Crypt:Warden", 1}})
    {
        SCOPED_TRACE(int(c.level));
        XOrShift_RNG_64 rng(12345), copy(12345);
        uint16_t const word = Character_t::RollEquipmentData(c.encounter, c.level, c.grade, rng, c.source);
        // One step of the generator, its draw giving the enhancement level.
        uint8_t const e = ItemEquipment::GetEnhancementLevel(copy.GetDouble(), c.grade);
        EXPECT_EQ(rng.GetState(), copy.GetState());
        EXPECT_EQ(word & 7u, e);
        if (c.level == 50)
        {
            EXPECT_EQ(word & 0x1000u, 0x1000u);
            EXPECT_EQ((word >> 3) & 0xFFu, c.grade);
            EXPECT_EQ(word & 0x0800u, 0u);
        }
        else
        {
            EXPECT_EQ(word & 0x1000u, 0u);
            EXPECT_EQ((word >> 3) & 7u, c.grade & 7u);
            EXPECT_EQ((word >> 6) & 0x3Fu, c.level - 1u);
        }
        EXPECT_EQ((word >> 13) & 3u, c.source);
        EXPECT_EQ((word >> 15) != 0, !c.encounter.empty());
    }
    // The two words of the loot rules: level 12 grade 9 gives 1 in bits 3-5 and 11 in bits 6-11.
    XOrShift_RNG_64 rng(1);
    EXPECT_EQ(Character_t::RollEquipmentData("", 12, 9, rng, 0) & 0xFF8u, (11u << 6) | (1u << 3));
    EXPECT_EQ(Character_t::RollEquipmentData("", 50, 9, rng, 0) & 0x1FF8u, 0x1000u | (9u << 3));
}

TEST_F(LootTest, TaggingJoinsPartyMembersPresentAndKeepsTheFirstKey)
{
    TestPlayer a = MakePlayer(1), b = MakePlayer(2), c = MakePlayer(3), d = MakePlayer(4);
    SharedPointer<NPC_t> npc = MakeNPC(100);
    SharedPointer<Party> party = MakeParty(7, 0, {{a.Player, false}, {b.Player, true}, {d.Player, false}});
    MakeParty(8, 0, {{c.Player, false}});
    std::vector<SharedPointer<CharacterBase>> present{a.Player, b.Player, c.Player, npc};

    // A hit before joining a party stays under the key of that hit.
    CharacterBase::TagCharacterForLoot(npc, d.Player, NONE, present);
    CharacterBase::TagCharacterForLoot(npc, a.Player, 7, present);
    CharacterBase::TagCharacterForLoot(npc, d.Player, 7, present);

    EXPECT_EQ(npc->m_Taggers, (std::map<unsigned long, unsigned long>{{1, 7}, {2, 7}, {4, NONE}}));
    ASSERT_EQ(npc->m_LootGroups.count(7), 1u);
    LootGroupDesc_t const& group = npc->m_LootGroups[7];
    EXPECT_EQ(group.m_Members, (std::set<uint64_t>{1, 2, 4}));
    EXPECT_EQ(group.m_LootMaster, 2u);
    EXPECT_EQ(group.m_LootMethod, 0u);
    // The member who never hit is in combat with the NPC; the player of the other party is not.
    EXPECT_EQ(npc->m_InCombatWith.count(b.Player.Get()), 1u);
    EXPECT_EQ(npc->m_InCombatWith.count(c.Player.Get()), 0u);
    EXPECT_EQ(npc->m_Taggers.count(3), 0u);

    // Any method other than 0 has no loot master.
    SharedPointer<NPC_t> other = MakeNPC(101);
    party->m_LootMethod = static_cast<Party::ELootMethod>(1);
    CharacterBase::TagCharacterForLoot(other, a.Player, 7, {});
    EXPECT_EQ(other->m_LootGroups[7].m_LootMaster, NONE);
}

TEST_F(LootTest, RollSplitsPersonalAndGroupItemsByTheGroupRules)
{
    TestPlayer a = MakePlayer(1);
    SharedPointer<Item const> rare = MakeItem(500, Item::QUALITY_RARE);
    SharedPointer<Item const> trash = MakeItem(501, Item::QUALITY_TRASH);
    struct Case_t
    {
        char const* name;
        SharedPointer<Item const> item;
        bool forcePersonal;
        bool withGroup;
        uint32_t method;
        bool expectGroup;
    };
    for (Case_t const& c : {Case_t{"shared", rare, false, true, 0, true}, Case_t{"method 2 shares too", rare, false, true, 2, true},
                            Case_t{"method 1 is personal", rare, false, true, 1, false},
                            Case_t{"below the threshold", trash, false, true, 0, false},
                            Case_t{"marked personal", rare, true, true, 0, false},
                            Case_t{"no group", rare, false, false, 0, false}})
    {
        SCOPED_TRACE(c.name);
        LootGroupDesc_t group;
        group.m_Members = {1, 2};
        group.m_LootMethod = c.method;
        group.m_LootQuality = Item::QUALITY_COMMON;
        XOrShift_RNG_64 rng(7);
        std::vector<InventoryItem_t> personal;
        Character_t::GroupItems_t groupItems;
        Character_t::CreateLoot({{MakeTable(c.item, c.forcePersonal), {{1, 1.0}}}}, a.Player, 10, 0, 0, "",
                                c.withGroup ? &group : nullptr, rng, personal, groupItems);
        EXPECT_EQ(groupItems.size(), c.expectGroup ? 1u : 0u);
        EXPECT_EQ(personal.size(), c.expectGroup ? 0u : 1u);
        if (c.expectGroup)
        {
            EXPECT_EQ(groupItems[0].second, NONE);
        }
    }
}

TEST_F(LootTest, RollCutsAPersonalStackToTheCarryLimit)
{
    TestPlayer a = MakePlayer(1);
    GiveBag(*a.Player, 4);
    SharedPointer<Item const> limited = MakeItem(600, Item::QUALITY_COMMON, 2);
    a.Player->m_Inventory->m_Bags[0].m_Slots[0] = InventoryItem_t(600, {}, 0, 1, limited);
    XOrShift_RNG_64 rng(3);
    std::vector<InventoryItem_t> personal;
    Character_t::GroupItems_t groupItems;
    // A stack of three, of which the player may carry one more.
    Character_t::CreateLoot({{MakeTable(limited), {{3, 1.0}}}}, a.Player, 10, 0, 0, "", nullptr, rng, personal,
                            groupItems);
    ASSERT_EQ(personal.size(), 1u);
    EXPECT_EQ(personal[0].GetCount(), 1u);

    // At the limit nothing is rolled into the list at all.
    a.Player->m_Inventory->m_Bags[0].m_Slots[0] = InventoryItem_t(600, {}, 0, 2, limited);
    personal.clear();
    Character_t::CreateLoot({{MakeTable(limited), {{3, 1.0}}}}, a.Player, 10, 0, 0, "", nullptr, rng, personal,
                            groupItems);
    EXPECT_TRUE(personal.empty());
}

TEST_F(LootTest, GroupWindowShowsTheLootMasterAssigningStateAndHidesOthersItems)
{
    TestPlayer a = MakePlayer(1), b = MakePlayer(2), c = MakePlayer(3);
    SharedPointer<Item const> item = MakeItem(700, Item::QUALITY_RARE);
    std::map<unsigned long, unsigned long> taggers{{1, 7}, {2, 7}, {3, 7}};
    std::map<unsigned long, LootGroupDesc_t> groups;
    groups[7].m_Members = {1, 2, 3};
    groups[7].m_LootMethod = 0;
    groups[7].m_LootMaster = 2;
    Character_t::GroupLoot_t lists;
    lists[7] = {{InventoryItem_t(700, {}, 0, 1, item), NONE},
                {InventoryItem_t(700, {}, 0, 2, item), 1},
                {InventoryItem_t(700, {}, 0, 3, item), 3}};

    auto window = [&](TestPlayer const& p) {
        std::vector<CharacterBase::CurrentLoot_t> entries;
        std::vector<InventoryItem_t> stored;
        Character_t::ChangedSlots_t changed;
        bool hasLoot = false, left = false;
        Character_t::GetLoot(p.Player, lists, false, {}, taggers, groups, changed, stored, entries, hasLoot, left);
        std::vector<std::pair<int, int>> states;  // (count, state)
        for (auto const& e : entries)
            states.emplace_back(e.Item.GetCount(), e.InventoryPosition);
        EXPECT_TRUE(hasLoot);
        return states;
    };
    EXPECT_EQ(window(a), (std::vector<std::pair<int, int>>{{1, 103}, {2, 101}}));
    EXPECT_EQ(window(b), (std::vector<std::pair<int, int>>{{1, 104}}));
    EXPECT_EQ(window(c), (std::vector<std::pair<int, int>>{{1, 103}, {3, 101}}));
    // A loot master who left the group: everybody sees 103.
    groups[7].m_Members.erase(2);
    EXPECT_EQ(window(b), (std::vector<std::pair<int, int>>{{1, 103}}));
    // The group list is never emptied by the hand-out.
    EXPECT_EQ(lists[7].size(), 3u);
}

TEST_F(LootTest, OneMemberGroupBehavesLikePersonalLoot)
{
    TestPlayer a = MakePlayer(1);
    GiveBag(*a.Player, 4);
    SharedPointer<Item const> item = MakeItem(710, Item::QUALITY_RARE);
    std::map<unsigned long, unsigned long> taggers{{1, 7}};
    std::map<unsigned long, LootGroupDesc_t> groups;
    groups[7].m_Members = {1};
    Character_t::GroupLoot_t lists;
    lists[7] = {{InventoryItem_t(710, {}, 0, 2, item), NONE}};
    std::vector<CharacterBase::CurrentLoot_t> entries;
    std::vector<InventoryItem_t> stored;
    Character_t::ChangedSlots_t changed;
    bool hasLoot = false, left = false;
    Character_t::GetLoot(a.Player, lists, true, {}, taggers, groups, changed, stored, entries, hasLoot, left);
    EXPECT_TRUE(hasLoot);
    EXPECT_FALSE(left);
    EXPECT_TRUE(entries.empty());
    EXPECT_TRUE(lists[7].empty());
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].GetCount(), 2u);
    EXPECT_EQ(a.Player->m_Inventory->m_Bags[0].m_Slots[0].GetCount(), 2u);
    EXPECT_EQ(changed.size(), 1u);
}

TEST_F(LootTest, TakeAllWithFullBagsListsWhatIsLeftThenErrorThenReceivedNotices)
{
    TestPlayer a = MakePlayer(1);
    GiveBag(*a.Player, 1);  // room for one stack only
    SharedPointer<Item const> first = MakeItem(800, Item::QUALITY_COMMON);
    SharedPointer<Item const> second = MakeItem(801, Item::QUALITY_COMMON);
    Character_t::PersonalLoot_t lists;
    lists[1] = {InventoryItem_t(800, {}, 0, 5, first), InventoryItem_t(801, {}, 0, 6, second)};
    std::vector<uint64_t> factoryCalls;
    auto factory = [&](uint64_t i) -> Character_t::LootStore_t {
        factoryCalls.push_back(i);
        return {};
    };
    std::vector<CharacterBase::CurrentLoot_t> entries;
    std::vector<InventoryItem_t> stored;
    Character_t::ChangedSlots_t changed;
    bool hasLoot = false, left = false;
    a.TakeSent();
    Character_t::GetLoot(a.Player, lists, true, factory, changed, stored, entries, hasLoot, left);
    Character_t::GetLootFinalize(a.Player, true, stored, entries, 42);

    EXPECT_TRUE(hasLoot);
    EXPECT_TRUE(left);
    EXPECT_EQ(factoryCalls, std::vector<uint64_t>{1});
    EXPECT_EQ(a.Player->m_CurrentLoot.size(), 1u);
    // The stored stack stays in the list with count 0; the list is not emptied.
    ASSERT_EQ(lists[1].size(), 2u);
    EXPECT_EQ(lists[1][0].GetCount(), 0u);
    EXPECT_EQ(lists[1][1].GetCount(), 6u);

    auto packets = Decode(a.TakeSent());
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[0].first, 20u);
    EXPECT_EQ(packets[0].second.Id, 801u);
    EXPECT_EQ(packets[0].second.Bag, 101);
    EXPECT_EQ(packets[0].second.Slot, 0);
    EXPECT_EQ(packets[0].second.Count, 6);
    EXPECT_EQ(packets[1].first, 13u);
    EXPECT_EQ(packets[1].second.Id, 1100u);
    EXPECT_EQ(packets[2].first, 20u);
    EXPECT_EQ(packets[2].second.Id, 800u);
    EXPECT_EQ(packets[2].second.Bag, 105);
    EXPECT_EQ(packets[2].second.Count, 5);

    // Once the bag has room the rest goes too: the list empties and no error follows.
    GiveBag(*a.Player, 2);
    entries.clear();
    stored.clear();
    left = false;
    Character_t::GetLoot(a.Player, lists, true, factory, changed, stored, entries, hasLoot, left);
    Character_t::GetLootFinalize(a.Player, true, stored, entries, 43);
    EXPECT_TRUE(lists[1].empty());
    packets = Decode(a.TakeSent());
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].second.Bag, 105);
    EXPECT_EQ(packets[0].second.Id, 801u);
}

TEST_F(LootTest, StoringALimitedItemDropsWhatExceedsTheLimit)
{
    TestPlayer a = MakePlayer(1);
    GiveBag(*a.Player, 4);
    SharedPointer<Item const> limited = MakeItem(900, Item::QUALITY_COMMON, 2);
    SharedPointer<Item const> plain = MakeItem(901, Item::QUALITY_COMMON);
    InventoryItem_t item(900, {}, 0, 5, limited);
    std::vector<InventoryItem_t> stored{InventoryItem_t(901, {}, 0, 1, plain)};
    Character_t::ChangedSlots_t changed;
    Character_t::StoreLootFunc(changed, stored, a.Player, item);
    EXPECT_EQ(item.GetCount(), 0u);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[1].GetID(), 900u);
    EXPECT_EQ(stored[1].GetCount(), 2u);
    // Equal received stacks merge.
    InventoryItem_t more(901, {}, 0, 3, plain);
    Character_t::StoreLootFunc(changed, stored, a.Player, more);
    EXPECT_EQ(stored[0].GetCount(), 4u);
}

// ---- loot of placed models ----

TEST_F(LootTest, ModelLootCheckNeedsAMembershipAndSomethingLeft)
{
    SharedPointer<Item const> item = MakeItem(1000, Item::QUALITY_COMMON);
    struct Case_t
    {
        char const* name;
        bool member, personal, group, named;
        bool expected;
    };
    for (Case_t const& c : {Case_t{"personal list without membership", false, true, false, false, false},
                            Case_t{"group list only", true, false, true, false, true},
                            Case_t{"named values only", true, false, false, true, true},
                            Case_t{"personal list", true, true, false, false, true},
                            Case_t{"member with nothing", true, false, false, false, false}})
    {
        SCOPED_TRACE(c.name);
        AdditionalModelDataLoot_t record;
        if (c.member)
            record.m_GroupMembership[1] = 7;
        record.m_PersonalLoot[1] = c.personal ? std::vector<InventoryItem_t>{InventoryItem_t(1000, {}, 0, 1, item)}
                                              : std::vector<InventoryItem_t>{};
        if (c.group)
            record.m_GroupLoot[7].push_back({InventoryItem_t(1000, {}, 0, 1, item), NONE});
        if (c.named)
            record.m_NamedValues[1]["Gold"] = 5;
        EXPECT_EQ(record.HasLoot(1), c.expected);
    }
}

TEST_F(LootTest, ModelLootHandOutDropsEmptiedEntriesAndTakesThroughTheModel)
{
    TestPlayer a = MakePlayer(1);
    GiveBag(*a.Player, 4);
    FlatTerrain terrain;
    SharedPointer<Item const> item = MakeItem(1100, Item::QUALITY_COMMON);
    auto fill = [&](AdditionalModelDataLoot_t& record) {
        record.m_GroupMembership = {{1, 7}, {2, 7}};
        record.m_GroupDescriptions[7].m_Members = {1, 2};
        record.m_PersonalLoot[1] = {InventoryItem_t(1100, {}, 0, 2, item)};
        record.m_GroupLoot[7] = {{InventoryItem_t(1100, {}, 0, 1, item), NONE}};
        record.m_NamedValues[1];  // an empty map of named values
    };
    TerrainModelPosition_t const position{};
    std::set<VECTOR2<unsigned char, unsigned short>> changed;

    // A dead player gets nothing and the record stays as it was.
    AdditionalModelDataLoot_t dead;
    fill(dead);
    a.Player->m_Stats->m_Health = 0;
    dead.GetLoot(changed, a.Player, true, terrain, position, 5, 9);
    EXPECT_EQ(dead.m_PersonalLoot[1].size(), 1u);
    EXPECT_EQ(dead.m_NamedValues.size(), 1u);
    EXPECT_TRUE(a.TakeSent().empty());
    a.Player->m_Stats->m_Health = 1000;

    // Take all: the personal stack is stored and its entry dropped; the group item stays.
    AdditionalModelDataLoot_t record;
    fill(record);
    record.GetLoot(changed, a.Player, true, terrain, position, 5, 9);
    EXPECT_EQ(record.m_PersonalLoot.count(1), 0u);
    EXPECT_EQ(record.m_NamedValues.count(1), 0u);
    ASSERT_EQ(record.m_GroupLoot.count(7), 1u);
    EXPECT_TRUE(record.HasLoot(1));
    ASSERT_EQ(a.Player->m_CurrentLoot.size(), 1u);
    EXPECT_EQ(a.Player->m_CurrentLoot[0].InventoryPosition, 103);

    // The window entry reaches the model again by terrain address and position.
    AdditionalModelDataLoot_t model;
    fill(model);
    std::vector<std::tuple<unsigned long, unsigned long, unsigned long>> edits;
    AdditionalModelDataLoot_t::EditModel = [&](Player_t const&, VECTOR2<VECTOR3<long, long, long>, unsigned long> const& address,
                                               TerrainModelPosition_t const& at, unsigned long editValue,
                                               std::function<void(AdditionalModelDataLoot_t&)> const& take) {
        edits.emplace_back(address.z, editValue, at == position ? 1 : 0);
        take(model);
    };
    unsigned short taken = 0;
    a.Player->m_CurrentLoot[0].Store(a.Player, [&](InventoryItem_t& it) { taken = it.GetCount(); });
    AdditionalModelDataLoot_t::EditModel = &AdditionalModelDataLoot_t::EditModelOnTerrain;
    ASSERT_EQ(edits.size(), 1u);
    EXPECT_EQ(edits[0], std::make_tuple(terrain.GetObjectID(), 5ul, 1ul));
    EXPECT_EQ(taken, 1u);
    // The terrain of the address is not in the universe: nothing happens.
    taken = 0;
    a.Player->m_CurrentLoot[0].Store(a.Player, [&](InventoryItem_t& it) { taken = it.GetCount(); });
    EXPECT_EQ(taken, 0u);
}

namespace
{
// An objective that hands out a quest item when the named encounter falls.
class EncounterLootObjective : public QuestObjective
{
public:
    explicit EncounterLootObjective(SharedPointer<Item const> item) : m_Item(std::move(item)) {}
    bool DungeonEncounterCompletedLoot(std::vector<uint8_t>&, std::string const& encounterName, uint64_t,
                                       InventoryItem_t& item) const override
    {
        if (encounterName != "Crypt:Warden")
            return false;
        item = InventoryItem_t(m_Item->GetID(), {}, 0, 1, m_Item);
        return true;
    }
    SharedPointer<Item const> m_Item;
};
} // namespace

TEST_F(LootTest, EncounterLootGivesOneQuestItemHoweverManyObjectivesMatch)
{
    TestPlayer a = MakePlayer(1);
    SharedPointer<Item const> questItem = MakeItem(1200, Item::QUALITY_QUEST);
    for (uint64_t questID : {31, 32})
    {
        SharedPointer<Quest> quest = MakeShared(new Quest());
        quest->m_ID = questID;
        quest->m_Objectives.push_back(MakeShared<QuestObjective const>(new EncounterLootObjective(questItem)));
        quest->m_Objectives.push_back(MakeShared<QuestObjective const>(new EncounterLootObjective(questItem)));
        Quest::Register(quest);
        QuestID_t id;
        id.m_QuestID = questID;
        a.Player->m_QuestData->m_AcceptedQuests[id];
    }
    XOrShift_RNG_64 rng(5);
    std::vector<InventoryItem_t> personal;
    Character_t::GroupItems_t groupItems;
    Character_t::CreateLoot({}, a.Player, 10, 0, 1, "Crypt:Warden", nullptr, rng, personal, groupItems);
    ASSERT_EQ(personal.size(), 1u);
    EXPECT_EQ(personal[0].GetID(), 1200u);
    // Without an encounter no quest item is looked for.
    personal.clear();
    Character_t::CreateLoot({}, a.Player, 10, 0, 1, "", nullptr, rng, personal, groupItems);
    EXPECT_TRUE(personal.empty());
    Quest::ClearRegistry();
}
