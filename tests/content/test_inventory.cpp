// Inventory item value type and the byte form of its extra-data records.
#include <gtest/gtest.h>

#include "characters/player.h"
#include "content/inventory.h"
#include "content/items.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes Serialize(InventoryItemData_t* record) {
  InventoryItem_t::DataList_t records;
  records.emplace_back(record);
  return InventoryItem_t::SerializeData(records);
}

InventoryItem_t::DataList_t Parse(Bytes const& bytes) { return InventoryItem_t(1, bytes, 0, 1, {}).ParseData(); }

SharedPointer<Item const> Definition() {
  auto* item = new ItemDefault();
  item->m_ID = 5;
  return MakeShared<Item const>(item);
}

}  // namespace

// ---- Value type ----------------------------------------------------------------------------------

TEST(InventoryItem, ConstructionFromValues) {
  SharedPointer<Item const> item = Definition();
  InventoryItem_t stack(5, {1, 2}, 9, 3, item);
  EXPECT_EQ(stack.GetID(), 5u);
  EXPECT_EQ(stack.GetCount(), 3);
  EXPECT_EQ(stack.GetItem(), item);

  InventoryItem_t noCount(5, {1, 2}, 9, 0, item);
  EXPECT_EQ(noCount.GetID(), 0u);
  EXPECT_EQ(noCount.GetCount(), 0);
  EXPECT_FALSE(noCount.GetItem());
  EXPECT_EQ(noCount.GetData(), (Bytes{1, 2}));
  EXPECT_EQ(noCount.GetFlags(), 9);

  InventoryItem_t noId(0, {}, 0, 4, item);
  EXPECT_EQ(noId.GetCount(), 0);
  EXPECT_FALSE(noId.GetItem());
}

TEST(InventoryItem, CopiesDropHandlersAndAssignmentsCallTheTargets) {
  SharedPointer<Item const> item = Definition();
  int sourceCalls = 0, targetCalls = 0;
  InventoryItem_t source(5, {}, 0, 3, item);
  source.AddEventHandler(0, [&](InventoryItem_t&) { ++sourceCalls; });
  InventoryItem_t copy(source);
  copy.HandleItemChanged();
  EXPECT_EQ(sourceCalls, 0);

  InventoryItem_t target;
  target.AddEventHandler(0, [&](InventoryItem_t&) { ++targetCalls; });
  target = source;
  EXPECT_EQ(targetCalls, 1);
  EXPECT_EQ(sourceCalls, 0);
  EXPECT_EQ(target.GetCount(), 3);

  target = std::move(source);
  EXPECT_EQ(targetCalls, 2);
  EXPECT_EQ(sourceCalls, 0);
  EXPECT_TRUE(source.IsEmpty());
  EXPECT_FALSE(source.GetItem());
  EXPECT_EQ(source.GetFlags(), 0);
  source.HandleItemChanged();
  EXPECT_EQ(sourceCalls, 1);  // the moved-from slot keeps its own handler

  target.AddEventHandler(1, {});  // a handler that holds nothing is refused, not called
  target.HandleItemChanged();
  EXPECT_EQ(targetCalls, 3);
}

TEST(InventoryItem, StackWith) {
  SharedPointer<Item const> item = Definition();
  struct Row {
    unsigned short here, there, max;
    bool result;
    unsigned short hereAfter, thereAfter;
  };
  const Row rows[] = {{80, 30, 100, true, 100, 10}, {80, 15, 100, true, 95, 0}, {100, 5, 100, false, 100, 5},
                      {0, 150, 100, true, 100, 50}};
  for (Row const& row : rows) {
    std::vector<std::string> calls;
    InventoryItem_t here(row.here ? 5 : 0, {}, 0, row.here, item);
    InventoryItem_t there(5, {}, 0, row.there, item);
    here.AddEventHandler(0, [&](InventoryItem_t&) { calls.push_back("here"); });
    there.AddEventHandler(0, [&](InventoryItem_t&) { calls.push_back("there"); });
    EXPECT_EQ(here.StackWith(there, row.max), row.result);
    EXPECT_EQ(here.GetCount(), row.hereAfter);
    EXPECT_EQ(there.GetCount(), row.thereAfter);
    if (row.result)
      EXPECT_EQ(calls, (std::vector<std::string>{"here", "there"}));
    else
      EXPECT_TRUE(calls.empty());
    if (row.result && row.thereAfter == 0) {
      EXPECT_EQ(there.GetID(), 0u);
      EXPECT_FALSE(there.GetItem());
      EXPECT_TRUE(there.GetData().empty());
    }
  }
  InventoryItem_t a(5, {1}, 0, 1, item), b(5, {2}, 0, 1, item), c(5, {1}, 4, 1, item), d(6, {1}, 0, 1, item);
  EXPECT_FALSE(a.StackWith(b, 100));
  EXPECT_FALSE(a.StackWith(c, 100));
  EXPECT_FALSE(a.StackWith(d, 100));
  EXPECT_EQ(a.GetCount(), 1);
}

TEST(InventoryItem, RemoveItems) {
  SharedPointer<Item const> item = Definition();
  int calls = 0;
  InventoryItem_t stack(5, {7}, 3, 4, item);
  stack.AddEventHandler(0, [&](InventoryItem_t&) { ++calls; });
  EXPECT_TRUE(stack.RemoveItems(0).IsEmpty());
  EXPECT_TRUE(stack.RemoveItems(5).IsEmpty());
  EXPECT_EQ(calls, 0);
  InventoryItem_t one = stack.RemoveItems(1);
  EXPECT_EQ(one.GetCount(), 1);
  EXPECT_EQ(stack.GetCount(), 3);
  InventoryItem_t rest = stack.RemoveItems(3);
  EXPECT_EQ(rest.GetID(), 5u);
  EXPECT_EQ(rest.GetData(), (Bytes{7}));
  EXPECT_EQ(rest.GetFlags(), 3);
  EXPECT_TRUE(stack.IsEmpty());
  EXPECT_FALSE(stack.GetItem());
  EXPECT_TRUE(stack.GetData().empty());
  EXPECT_EQ(stack.GetFlags(), 3);  // left for whoever fills the slot next
  EXPECT_EQ(calls, 2);
}

// ---- Record bytes --------------------------------------------------------------------------------

TEST(InventoryRecords, ByteForms) {
  const QuestID_t shortQuest{0x0102030405060708ul, QuestID_t::INVALID_SERVER_ID};
  const QuestID_t longQuest{1, 2};
  struct Row {
    char const* name;
    InventoryItemData_t* record;
    Bytes bytes;
  };
  const Row rows[] = {
      {"durability", new InventoryItemDurability(1000), {1, 0, 0, 0, 0, 0, 0, 3, 0xE8}},
      {"quest short", new InventoryItemQuestID(shortQuest), {0, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"quest", new InventoryItemQuestID(longQuest), {5, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2}},
      {"objective short", new InventoryItemQuestIDAndObjective(shortQuest, 0x0A0B), {3, 1, 2, 3, 4, 5, 6, 7, 8, 0x0A, 0x0B}},
      {"objective",
       new InventoryItemQuestIDAndObjective(longQuest, 9),
       {6, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 9}},
      {"empty upgrade", new InventoryItemUpgrade("ab", InventoryItem_t()),
       {4, 'a', 'b', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"heroic access", new InventoryItemHeroicDungeonAccess("d", 1, 0, 0),
       {7, 'd', 0, 0, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF}},
  };
  for (Row const& row : rows) {
    SCOPED_TRACE(row.name);
    const Bytes bytes = Serialize(row.record);
    EXPECT_EQ(bytes, row.bytes);
    // Read back and written again, the bytes stay the same.
    EXPECT_EQ(InventoryItem_t::SerializeData(Parse(bytes)), bytes);
  }
  const auto parsed = Parse(rows[1].bytes);
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed[0]->GetType(), InventoryItem_t::DATA_QUEST_ID);
  EXPECT_EQ(static_cast<InventoryItemQuestID const&>(*parsed[0]).m_Quest, shortQuest);
  EXPECT_TRUE(InventoryItem_t::SerializeData({}).empty());
  EXPECT_TRUE(Parse({}).empty());
}

TEST(InventoryRecords, VendorRefundWithNestedItems) {
  auto* refund = new InventoryItemVendorRefund();
  refund->m_RefundLimit = 3600;
  refund->m_Buyer = 42;
  refund->m_Currencies = {{"b", 2}, {"a", 1}};
  refund->m_Items.emplace_back(77, Bytes{1, 0, 0, 0, 0, 0, 0, 0, 5}, 0x8001, 2, SharedPointer<Item const>());
  const Bytes bytes = Serialize(refund);
  ASSERT_EQ(bytes.size(), 1 + 32 + (1 + 16) * 2 + (9 + 20));
  EXPECT_EQ(bytes[0], 2);
  EXPECT_EQ(bytes[33 + 8], 'a');  // currencies in ascending name order
  EXPECT_EQ(bytes[33 + 17 + 8], 'b');
  const auto parsed = Parse(bytes);
  ASSERT_EQ(parsed.size(), 1u);
  auto const& back = static_cast<InventoryItemVendorRefund const&>(*parsed[0]);
  EXPECT_EQ(back.m_RefundLimit, 3600u);
  EXPECT_EQ(back.m_Buyer, 42u);
  EXPECT_EQ(back.m_Currencies, (std::map<std::string, unsigned long>{{"a", 1}, {"b", 2}}));
  ASSERT_EQ(back.m_Items.size(), 1u);
  EXPECT_EQ(back.m_Items[0].GetID(), 77u);
  EXPECT_EQ(back.m_Items[0].GetFlags(), 0x8001);
  EXPECT_EQ(back.m_Items[0].GetCount(), 2);
  EXPECT_FALSE(back.m_Items[0].GetItem());  // unknown item: no definition
  EXPECT_EQ(InventoryItem_t::SerializeData(parsed), bytes);
}

TEST(InventoryRecords, UnknownTypeEndsParsing) {
  Bytes bytes{1, 0, 0, 0, 0, 0, 0, 0, 7, 9, 1, 2, 3};
  const auto parsed = Parse(bytes);
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(static_cast<InventoryItemDurability const&>(*parsed[0]).m_Durability, 7u);
}

// Every prefix of a valid record string parses without reading outside it, and the vendor refund
// counts cannot make parsing allocate or loop beyond the bytes.
TEST(InventoryRecords, TruncationsAndDamagedCounts) {
  InventoryItem_t::DataList_t records;
  auto* refund = new InventoryItemVendorRefund();
  refund->m_Currencies = {{"gold", 5}};
  refund->m_Items.emplace_back(3, Bytes{}, 0, 1, SharedPointer<Item const>());
  records.emplace_back(refund);
  records.emplace_back(new InventoryItemUpgrade("slot", InventoryItem_t(4, Bytes{1, 0, 0, 0, 0, 0, 0, 0, 1}, 0, 1, {})));
  records.emplace_back(new InventoryItemQuestIDAndObjective(QuestID_t{1, 2}, 3));
  records.emplace_back(new InventoryItemHeroicDungeonAccess("dungeon", 1, 2, 3));
  const Bytes full = InventoryItem_t::SerializeData(records);
  EXPECT_EQ(Parse(full).size(), 4u);
  for (std::size_t n = 0; n <= full.size(); ++n) {
    const Bytes cut(full.begin(), full.begin() + n);
    // Each record takes at least its type byte; what was read writes back to a fixed point.
    const auto parsed = Parse(cut);
    EXPECT_LE(parsed.size(), n);
    const Bytes written = InventoryItem_t::SerializeData(parsed);
    EXPECT_EQ(InventoryItem_t::SerializeData(Parse(written)), written) << n;
  }

  // A cut quest-and-objective record keeps objective 0.
  Bytes objective = Serialize(new InventoryItemQuestIDAndObjective(QuestID_t{1, 2}, 3));
  objective.resize(objective.size() - 2);
  auto parsed = Parse(objective);
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(static_cast<InventoryItemQuestIDAndObjective const&>(*parsed[0]).m_Objective, 0);

  // Counts of 2^63 currencies and items with no bytes behind them.
  Bytes damaged{2};
  damaged.resize(33, 0);
  damaged[17] = 0x80;
  damaged[25] = 0x80;
  parsed = Parse(damaged);
  ASSERT_EQ(parsed.size(), 1u);
  auto const& refundBack = static_cast<InventoryItemVendorRefund const&>(*parsed[0]);
  EXPECT_TRUE(refundBack.m_Currencies.empty());
  EXPECT_TRUE(refundBack.m_Items.empty());
}

TEST(InventoryRecords, UpdateDropsExpiredRefundsOnly) {
  Player_t buyer;
  buyer.m_CharacterID = 42;
  Player_t other;
  other.m_CharacterID = 43;
  auto make = [] {
    InventoryItem_t::DataList_t records;
    records.emplace_back(new InventoryItemDurability(3));
    auto* refund = new InventoryItemVendorRefund();
    refund->m_RefundLimit = 100;
    refund->m_Buyer = 42;
    records.emplace_back(refund);
    return InventoryItem_t(5, InventoryItem_t::SerializeData(records), 0, 1, {});
  };
  const Bytes durabilityOnly = Serialize(new InventoryItemDurability(3));

  InventoryItem_t stack = make();
  const Bytes before = stack.GetData();
  int calls = 0;
  stack.AddEventHandler(0, [&](InventoryItem_t&) { ++calls; });
  buyer.m_PlayTime = 100;
  stack.Update(buyer);
  EXPECT_EQ(stack.GetData(), before);  // still valid: untouched, byte for byte
  buyer.m_PlayTime = 101;
  stack.Update(buyer);
  EXPECT_EQ(stack.GetData(), durabilityOnly);
  EXPECT_EQ(calls, 0);

  InventoryItem_t foreign = make();
  foreign.Update(other);
  EXPECT_EQ(foreign.GetData(), durabilityOnly);
}
