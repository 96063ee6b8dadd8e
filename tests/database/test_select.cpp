// Selection, range selection, insertion and deletion through a table's indexes, and a randomized
// model of them against a brute-force scan of the rows.
#include "database/database.h"
#include "server/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <random>

namespace
{
using namespace DatabaseLayouts;
using Friends = DatabaseLayouts::FriendList;  // "friends.db" and "ignore.db"

class DatabaseSelect : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char name[] = "/tmp/vs_dbselect_XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        Folder = std::string(name) + "/";
        Settings::WorldFolder = Folder;
    }
    void TearDown() override { std::filesystem::remove_all(Folder); }

    template <typename Table>
    std::unique_ptr<Table> Open(std::string const& file)
    {
        return std::make_unique<Table>(Folder + file);
    }

    std::string Folder;
};

template <typename Container>
std::vector<uint64_t> IdsOf(Container const& rows)
{
    std::vector<uint64_t> ids;
    for (auto const* row : rows)
        ids.push_back(row->Id);
    return ids;
}

using Ids = std::vector<uint64_t>;

Professions::RowTuple ProfessionRow(uint64_t c0, uint64_t c1) { return Professions::RowTuple(c0, c1, 0, 0); }

TEST_F(DatabaseSelect, IndexServesOnlyItsExactColumnList)
{
    auto table = Open<Professions>("professions.db");
    table->AddIndex<1>();
    table->AddIndex<1, 0>();
    DatabaseWriteTransaction transaction;
    // ids 1..5; (c0, c1)
    for (auto [c0, c1] : std::vector<std::pair<uint64_t, uint64_t>>{{3, 7}, {1, 7}, {3, 7}, {3, 8}, {1, 7}})
        table->Insert(transaction, ProfessionRow(c0, c1));
    using Result = std::vector<Professions::Row*>;
    EXPECT_EQ(IdsOf(table->Select<Result, 1, 0>(7, 3)), (Ids{1, 3}));
    EXPECT_EQ(IdsOf(table->Select<Result, 0, 1>(3, 7)), (Ids{1, 3}));  // scanned, ascending id
    EXPECT_EQ(IdsOf(table->Select<Result, 1>(7)), (Ids{1, 2, 3, 5}));
    EXPECT_EQ(IdsOf(table->Select<Result, 0>(1)), (Ids{2, 5}));
    EXPECT_TRUE((table->Select<Result, 1>(9).empty()));

    // Index order is key order: a change moves a row to the end of its key's run once the
    // indexes take it in, while the scan keeps ascending id.
    std::get<0>(table->GetRow(1)->Change()) = 1;
    EXPECT_EQ(IdsOf(table->Select<Result, 1, 0>(7, 1)), (Ids{2, 5}));  // not processed yet: old key
    transaction.AddTable(table.get());
    EXPECT_EQ(IdsOf(table->Select<Result, 1, 0>(7, 1)), (Ids{2, 5, 1}));
    EXPECT_EQ(IdsOf(table->Select<Result, 0, 1>(1, 7)), (Ids{1, 2, 5}));
}

TEST_F(DatabaseSelect, NamesFindEveryCaseButAccountsOnlyTheExactBytes)
{
    auto players = Open<Players>("players.db");
    players->AddIndex<25>();
    auto accounts = Open<Accounts>("accounts.db");
    accounts->AddIndex<0>();
    DatabaseWriteTransaction transaction;
    for (char const* name : {"Rock", "Pear", "ro ck"})
    {
        Players::RowTuple player{};
        std::get<25>(player) = CaseInsensitiveString(name);
        players->Insert(transaction, std::move(player));
        accounts->Insert(transaction, Accounts::RowTuple(name, {}, "", "", "", 0, 0));
    }
    using PlayerRows = std::vector<Players::Row const*>;
    for (char const* lookup : {"rock", "ROCK", " Rock\t", "rOCK"})
    {
        auto const found = players->Select<PlayerRows, 25>(CaseInsensitiveString(lookup));
        ASSERT_EQ(IdsOf(found), (Ids{1})) << lookup;
        EXPECT_EQ(std::get<25>(found[0]->Columns).GetString(), "Rock");
    }
    EXPECT_EQ(IdsOf(players->Select<PlayerRows, 25>(CaseInsensitiveString("ro ck"))), (Ids{3}));

    using AccountRows = std::vector<Accounts::Row*>;
    EXPECT_EQ(IdsOf(accounts->Select<AccountRows, 0>("Rock")), (Ids{1}));
    EXPECT_TRUE((accounts->Select<AccountRows, 0>("rock").empty()));
    EXPECT_TRUE((accounts->Select<AccountRows, 0>(" Rock").empty()));
}

TEST_F(DatabaseSelect, AllRowsInAscendingIdWithOrWithoutIndexes)
{
    auto indexed = Open<Players>("players.db");
    for (bool added : {indexed->AddIndex<0>(), indexed->AddIndex<19>(), indexed->AddIndex<21>(),
                       indexed->AddIndex<25>(), indexed->AddIndex<31>()})
        ASSERT_TRUE(added);
    auto plain = Open<Players>("players_plain.db");
    DatabaseWriteTransaction transaction;
    for (int i = 0; i < 5; ++i)
    {
        Players::RowTuple player{};
        std::get<0>(player) = uint64_t(5 - i);
        indexed->Insert(transaction, Players::RowTuple(player));
        plain->Insert(transaction, std::move(player));
    }
    indexed->DeleteRowById(transaction, 3);
    indexed->DeleteRowById(transaction, 4);
    using Rows = std::vector<Players::Row const*>;
    auto const all = indexed->Select<Rows>();
    EXPECT_EQ(IdsOf(all), (Ids{1, 2, 5}));
    EXPECT_EQ(indexed->Select<Rows>(), all);  // the same pointers again
    EXPECT_EQ(IdsOf(plain->Select<Rows>()), (Ids{1, 2, 3, 4, 5}));
    Players::RowTuple extra{};
    indexed->Insert(transaction, std::move(extra));
    EXPECT_EQ(IdsOf(indexed->Select<Rows>()), (Ids{1, 2, 5, 6}));

    // Deleting listed rows while walking the list leaves the other pointers valid.
    auto const listed = indexed->Select<std::vector<Players::Row*>>();
    for (auto* row : listed)
        if (row->Id % 2 == 1)
            indexed->DeleteRowById(transaction, row->Id);
    EXPECT_EQ(std::get<0>(listed[1]->Columns), 4u);
    EXPECT_EQ(IdsOf(indexed->Select<Rows>()), (Ids{2, 6}));

    auto empty = Open<Quests>("quests.db");
    EXPECT_TRUE(empty->Select<std::vector<Quests::Row*>>().empty());
}

Instances::RowTuple Instance(int64_t value, uint8_t flag = 0)
{
    Instances::RowTuple columns{};
    std::get<6>(columns) = value;
    std::get<7>(columns) = flag;
    return columns;
}

TEST_F(DatabaseSelect, RangesOnIndexAndScan)
{
    auto indexed = Open<Instances>("instances.db");
    indexed->AddIndex<6>();
    auto scanned = Open<Instances>("instances_scan.db");
    scanned->AddIndex<0, 1>();
    DatabaseWriteTransaction transaction;
    // ids 1..7
    for (int64_t value : {10, -3, 11, -20, 0, -10, -3})
    {
        indexed->Insert(transaction, Instance(value));
        scanned->Insert(transaction, Instance(value));
    }
    using Rows = std::vector<Instances::Row const*>;
    struct Case
    {
        int64_t Lo, Hi;
        Ids ByIndex, ByScan;
    };
    for (Case const& c : std::vector<Case>{
             {-10, 10, {6, 2, 7, 5, 1}, {1, 2, 5, 6, 7}},
             {10, -10, {}, {}},
             {-3, -3, {2, 7}, {2, 7}},
             {INT64_MIN, INT64_MAX, {4, 6, 2, 7, 5, 1, 3}, {1, 2, 3, 4, 5, 6, 7}},
             {12, 100, {}, {}},
         })
    {
        EXPECT_EQ(IdsOf(indexed->SelectRange<Rows, 6>(c.Lo, c.Hi)), c.ByIndex) << c.Lo << ".." << c.Hi;
        EXPECT_EQ(IdsOf(scanned->SelectRange<Rows, 6>(c.Lo, c.Hi)), c.ByScan) << c.Lo << ".." << c.Hi;
    }
    // A value changed in place and not yet taken in: the index finds the old value, a scan the new.
    std::get<6>(indexed->GetRow(1)->Change()) = 50;
    std::get<6>(scanned->GetRow(1)->Change()) = 50;
    EXPECT_EQ(IdsOf(indexed->SelectRange<Rows, 6>(10, 10)), (Ids{1}));
    EXPECT_TRUE((scanned->SelectRange<Rows, 6>(10, 10).empty()));
    transaction.AddTable(indexed.get());
    EXPECT_TRUE((indexed->SelectRange<Rows, 6>(10, 10).empty()));
    EXPECT_EQ(IdsOf(indexed->SelectRange<Rows, 6>(50, 50)), (Ids{1}));
}

TEST_F(DatabaseSelect, InsertGivesNewIdsAndKeepsIndexesCurrent)
{
    auto table = Open<Professions>("professions.db");
    table->AddIndex<1>();
    {
        DatabaseWriteTransaction transaction;
        EXPECT_EQ(table->Insert(transaction, ProfessionRow(0, 1)), 1u);
        EXPECT_EQ(table->Insert(transaction, ProfessionRow(0, 1)), 2u);
        // Visible through the index at once; in ModifiedRows, not UnindexedRows.
        EXPECT_EQ(IdsOf(table->Select<std::vector<Professions::Row*>, 1>(1)), (Ids{1, 2}));
        EXPECT_EQ(table->ModifiedRows.size(), 2u);
        EXPECT_TRUE(table->UnindexedRows.empty());
        table->DeleteRowById(transaction, 2);
        EXPECT_EQ(table->Insert(transaction, ProfessionRow(0, 1)), 3u);  // ids are never reused
        ASSERT_TRUE(transaction.Commit());
    }
    table.reset();
    table = Open<Professions>("professions.db");
    table->AddIndex<1>();
    DatabaseWriteTransaction transaction;
    EXPECT_EQ(table->Insert(transaction, ProfessionRow(0, 1)), 4u);
    table->Valid = false;
    EXPECT_EQ(table->Insert(transaction, ProfessionRow(0, 1)), 0u);
    EXPECT_EQ(table->Rows.size(), 3u);
    EXPECT_EQ(table->Delete<1>(transaction, 1), 0u);
    table->DeleteRowById(transaction, 1);
    EXPECT_EQ(table->Rows.size(), 3u);
}

TEST_F(DatabaseSelect, DeletionClearsEveryTrace)
{
    auto table = Open<Professions>("professions.db");
    table->AddIndex<1>();
    table->AddIndex<0>();
    {
        DatabaseWriteTransaction transaction;
        for (uint64_t i = 1; i <= 4; ++i)
            table->Insert(transaction, ProfessionRow(i, 7));
        ASSERT_TRUE(transaction.Commit());
    }
    DatabaseWriteTransaction transaction;
    // A stored row, changed in place and then deleted: gone from both sets, its record freed.
    Professions::Row* const stored = table->GetRow(2);
    std::get<0>(stored->Change()) = 99;
    ASSERT_TRUE(table->RowOffsets.count(2));
    table->DeleteRowById(transaction, 2);
    EXPECT_FALSE(table->UnindexedRows.count(stored));
    EXPECT_FALSE(table->ModifiedRows.count(stored));
    EXPECT_FALSE(table->RowOffsets.count(2));
    EXPECT_TRUE(table->DeletedRows.count(2));
    // A row inserted and deleted in one transaction leaves nothing behind.
    uint64_t const fresh = table->Insert(transaction, ProfessionRow(5, 7));
    table->DeleteRowById(transaction, fresh);
    EXPECT_TRUE(table->ModifiedRows.empty());
    EXPECT_FALSE(table->DeletedRows.count(fresh));
    EXPECT_FALSE(table->RowOffsets.count(fresh));
    using Rows = std::vector<Professions::Row*>;
    EXPECT_EQ(IdsOf(table->Select<Rows, 1>(7)), (Ids{1, 3, 4}));
    EXPECT_TRUE((table->Select<Rows, 0>(99).empty()));
    EXPECT_TRUE((table->Select<Rows, 0>(2).empty()));

    // DeleteRow returns the next position, so a walk can delete as it goes.
    for (auto row = table->Rows.begin(); row != table->Rows.end();)
        row = row->first == 3 ? table->DeleteRow(row) : std::next(row);
    EXPECT_EQ(IdsOf(table->Select<Rows, 1>(7)), (Ids{1, 4}));
}

TEST_F(DatabaseSelect, DeleteByValuesThroughIndexOrScan)
{
    using Id8 = std::array<uint64_t, 8>;
    Id8 const alice{1, 2, 3, 4, 5, 6, 7, 8};
    Id8 const bob{1, 2, 3, 4, 5, 6, 7, 9};
    auto friends = Open<Friends>("friends.db");
    friends->AddIndex<0>();
    friends->AddIndex<0, 1>();
    auto ignores = Open<Friends>("ignore.db");
    DatabaseWriteTransaction transaction;
    for (auto* table : {friends.get(), ignores.get()})
    {
        table->Insert(transaction, Friends::RowTuple(10, alice, "a", "x"));
        table->Insert(transaction, Friends::RowTuple(10, bob, "b", "y"));
        table->Insert(transaction, Friends::RowTuple(10, alice, "c", "z"));  // other columns differ
        table->Insert(transaction, Friends::RowTuple(11, alice, "d", "w"));
    }
    EXPECT_EQ((friends->Delete<0, 1>(transaction, 10, alice)), 2u);
    EXPECT_EQ((ignores->Delete<0, 1>(transaction, 10, alice)), 2u);
    using Rows = std::vector<Friends::Row*>;
    EXPECT_EQ(IdsOf(friends->Select<Rows>()), (Ids{2, 4}));
    EXPECT_EQ(IdsOf(ignores->Select<Rows>()), (Ids{2, 4}));
    EXPECT_EQ(IdsOf(friends->Select<Rows, 0>(10)), (Ids{2}));
    EXPECT_EQ((friends->Delete<0, 1>(transaction, 12, alice)), 0u);

    // The values may be the columns of a row being deleted.
    Friends::Row* const victim = ignores->GetRow(2);
    EXPECT_EQ(ignores->Delete<0>(transaction, std::get<0>(victim->Columns)), 1u);
    Friends::Row* const other = friends->GetRow(4);
    EXPECT_EQ(friends->Delete<1>(transaction, std::get<1>(other->Columns)), 1u);
    EXPECT_EQ(IdsOf(ignores->Select<Rows>()), (Ids{4}));
    EXPECT_EQ(IdsOf(friends->Select<Rows>()), (Ids{2}));
}

// ---- Randomized model ----

enum class EKind : int32_t
{
    First = 0,
    Second = 1,
    Third = 2,
};

using V3 = VECTOR3<int64_t, int64_t, int64_t>;
using A8 = std::array<uint64_t, 8>;
using Kind = Network::EnumWrapper<uint8_t, EKind>;
// One column of every key type.
using ModelTable = DatabaseTable<uint64_t, int64_t, uint8_t, std::string, CaseInsensitiveString, A8, V3,
                                 std::vector<uint8_t>, Kind>;
using ModelRow = ModelTable::RowTuple;

// The oracle's own order of each column, written without the index's comparison.
struct Oracle
{
    static bool Less(uint64_t a, uint64_t b) { return a < b; }
    static bool Less(int64_t a, int64_t b) { return a < b; }
    static bool Less(uint8_t a, uint8_t b) { return a < b; }
    static bool Less(std::string const& a, std::string const& b)
    {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                            [](char x, char y) { return uint8_t(x) < uint8_t(y); });
    }
    static bool Less(CaseInsensitiveString const& a, CaseInsensitiveString const& b)
    {
        return Less(a.GetFoldedString(), b.GetFoldedString());
    }
    static bool Less(A8 const& a, A8 const& b) { return a < b; }
    static bool Less(V3 const& a, V3 const& b) { return std::tie(a.x, a.y, a.z) < std::tie(b.x, b.y, b.z); }
    static bool Less(std::vector<uint8_t> const& a, std::vector<uint8_t> const& b) { return a < b; }
    static bool Less(Kind const& a, Kind const& b) { return int32_t(a.m_Value) < int32_t(b.m_Value); }
    template <typename T>
    static bool Equal(T const& a, T const& b)
    {
        return !Less(a, b) && !Less(b, a);
    }
};

class Model
{
public:
    explicit Model(uint64_t seed) : Random(seed) {}

    uint64_t Pick(uint64_t n) { return Random() % n; }

    // Small domains, so that equal keys are common.
    ModelRow MakeRow()
    {
        ModelRow row;
        for (std::size_t column = 0; column < std::tuple_size_v<ModelRow>; ++column)
            SetColumn(row, column);
        return row;
    }

    void SetColumn(ModelRow& row, std::size_t column)
    {
        static char const* const texts[] = {"", "a", "A", "ab", "b", "Z", "\xC3\xA9", "ab\xC3\xA9"};
        static char const* const names[] = {"Rock", "rock", " ROCK", "Pear", "pear ", "ro ck", "", " "};
        switch (column)
        {
        case 0: std::get<0>(row) = Pick(2) ? Pick(4) : UINT64_MAX - Pick(2); break;
        case 1: std::get<1>(row) = int64_t(Pick(9)) - 4 + (Pick(8) == 0 ? INT64_MIN + 4 : 0); break;
        case 2: std::get<2>(row) = uint8_t(Pick(2) ? Pick(3) : 253 + Pick(3)); break;
        case 3: std::get<3>(row) = texts[Pick(8)]; break;
        case 4: std::get<4>(row) = CaseInsensitiveString(names[Pick(8)]); break;
        case 5:
            std::get<5>(row) = A8{};
            std::get<5>(row)[Pick(2) * 7] = Pick(3);
            break;
        case 6: std::get<6>(row) = V3(int64_t(Pick(3)) - 1, int64_t(Pick(2)), -int64_t(Pick(2))); break;
        case 7: std::get<7>(row) = std::vector<uint8_t>(Pick(3), uint8_t(Pick(2) * 200)); break;
        case 8: std::get<8>(row) = Kind(EKind(Pick(3))); break;
        }
    }

    std::mt19937_64 Random;
};

template <std::size_t Column>
void CheckColumn(ModelTable& table, Model& model, std::string const& where)
{
    using Rows = std::vector<ModelTable::Row const*>;
    // A value held by some row, or a fresh one.
    ModelRow probe = model.MakeRow();
    if (!table.Rows.empty() && model.Pick(4) != 0)
    {
        auto row = table.Rows.begin();
        std::advance(row, model.Pick(table.Rows.size()));
        probe = row->second.Columns;
    }
    auto const& value = std::get<Column>(probe);
    Ids expected;
    for (auto const& [id, row] : table.Rows)
        if (Oracle::Equal(std::get<Column>(row.Columns), value))
            expected.push_back(id);
    Ids found = IdsOf(table.Select<Rows, Column>(value));
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, expected) << where << " select column " << Column;

    ModelRow const otherRow = model.MakeRow();
    auto const& other = std::get<Column>(otherRow);
    auto const& lo = Oracle::Less(other, value) ? other : value;
    auto const& hi = Oracle::Less(other, value) ? value : other;
    Ids inRange;
    for (auto const& [id, row] : table.Rows)
        if (!Oracle::Less(std::get<Column>(row.Columns), lo) && !Oracle::Less(hi, std::get<Column>(row.Columns)))
            inRange.push_back(id);
    auto const ranged = table.SelectRange<Rows, Column>(lo, hi);
    // In key order on the index path.
    bool const indexed = table.Indexes.count(std::to_string(Column)) != 0;
    for (std::size_t i = 1; indexed && i < ranged.size(); ++i)
        EXPECT_FALSE(Oracle::Less(std::get<Column>(ranged[i]->Columns), std::get<Column>(ranged[i - 1]->Columns)))
            << where << " range order, column " << Column;
    Ids rangedIds = IdsOf(ranged);
    std::sort(rangedIds.begin(), rangedIds.end());
    EXPECT_EQ(rangedIds, inRange) << where << " range column " << Column;
    EXPECT_TRUE((table.SelectRange<Rows, Column>(hi, lo).empty() || Oracle::Equal(lo, hi))) << where;
}

template <std::size_t... Column>
void CheckAllColumns(ModelTable& table, Model& model, std::string const& where, std::index_sequence<Column...>)
{
    (CheckColumn<Column>(table, model, where), ...);
}

// Every index holds each row once, under its current key.
template <std::size_t... I>
bool IndexIsCurrent(ModelTable& table)
{
    auto const& index = dynamic_cast<ModelTable::Index<I...> const&>(
        *table.Indexes.at(ModelTable::Index<I...>::template GetNameByIndices<I...>()));
    return index.MatchesRows(table.Rows);
}

TEST_F(DatabaseSelect, RandomizedModelAgainstScan)
{
    Model model(0x5eed1234u);
    auto table = Open<ModelTable>("model.db");
    // One index per column except column 2 (its selections scan), and two over several columns.
    table->AddIndex<0>();
    table->AddIndex<1>();
    table->AddIndex<3>();
    table->AddIndex<4>();
    table->AddIndex<5>();
    table->AddIndex<6>();
    table->AddIndex<7>();
    table->AddIndex<8>();
    table->AddIndex<4, 1>();
    table->AddIndex<0, 3, 8>();
    DatabaseWriteTransaction transaction;
    for (int step = 0; step < 3000; ++step)
    {
        std::string const where = "step " + std::to_string(step);
        switch (model.Pick(16))
        {
        case 0:
        case 1:
        case 2:
        case 3:
        case 4:
        case 5:
        case 6:
            ASSERT_NE(table->Insert(transaction, model.MakeRow()), 0u);
            break;
        case 7:
        case 8:
        case 9:
            // Change some columns in place; the repeated join takes the change in.
            if (!table->Rows.empty())
            {
                auto row = table->Rows.begin();
                std::advance(row, model.Pick(table->Rows.size()));
                ModelRow& columns = row->second.Change();
                for (int changes = 1 + int(model.Pick(3)); changes > 0; --changes)
                    model.SetColumn(columns, model.Pick(std::tuple_size_v<ModelRow>));
                transaction.AddTable(table.get());
            }
            break;
        case 10:
        case 11:
            if (!table->Rows.empty())
            {
                auto row = table->Rows.begin();
                std::advance(row, model.Pick(table->Rows.size()));
                table->DeleteRowById(transaction, row->first);
            }
            break;
        case 12:
        {
            // Delete by values through an index (column 4) or by scan (column 2); now and then,
            // as each takes out a good part of the table.
            if (model.Pick(4) != 0)
                break;
            ModelRow const probe = model.MakeRow();
            bool const byName = model.Pick(2);
            std::size_t expected = 0;
            for (auto const& [id, row] : table->Rows)
                expected += byName ? Oracle::Equal(std::get<4>(row.Columns), std::get<4>(probe))
                                   : Oracle::Equal(std::get<2>(row.Columns), std::get<2>(probe));
            std::size_t const before = table->Rows.size();
            uint64_t const deleted = byName ? table->Delete<4>(transaction, std::get<4>(probe))
                                            : table->Delete<2>(transaction, std::get<2>(probe));
            EXPECT_EQ(deleted, expected) << where;
            EXPECT_EQ(table->Rows.size(), before - expected) << where;
            break;
        }
        default:
            CheckAllColumns(*table, model, where, std::make_index_sequence<std::tuple_size_v<ModelRow>>{});
            break;
        }
        if (step % 250 == 249)
        {
            bool const current = IndexIsCurrent<0>(*table) && IndexIsCurrent<1>(*table) && IndexIsCurrent<3>(*table) &&
                                 IndexIsCurrent<4>(*table) && IndexIsCurrent<5>(*table) && IndexIsCurrent<6>(*table) &&
                                 IndexIsCurrent<7>(*table) && IndexIsCurrent<8>(*table) &&
                                 IndexIsCurrent<4, 1>(*table) && IndexIsCurrent<0, 3, 8>(*table);
            ASSERT_TRUE(current) << where;
            // Multi-column lookups against the oracle.
            using Rows = std::vector<ModelTable::Row const*>;
            for (auto const& [id, row] : table->Rows)
            {
                auto const& c = row.Columns;
                Ids expected;
                for (auto const& [otherId, other] : table->Rows)
                    if (Oracle::Equal(std::get<4>(other.Columns), std::get<4>(c)) &&
                        Oracle::Equal(std::get<1>(other.Columns), std::get<1>(c)))
                        expected.push_back(otherId);
                Ids found = IdsOf(table->Select<Rows, 4, 1>(std::get<4>(c), std::get<1>(c)));
                std::sort(found.begin(), found.end());
                ASSERT_EQ(found, expected) << where;
                ASSERT_FALSE(IdsOf(table->Select<Rows, 0, 3, 8>(std::get<0>(c), std::get<3>(c), std::get<8>(c))).empty());
            }
        }
    }
    EXPECT_GT(table->Rows.size(), 20u);
    ASSERT_TRUE(transaction.Commit());

    // Reopened, every index is rebuilt from the stored rows and answers the same.
    std::vector<std::pair<uint64_t, ModelRow>> before;
    for (auto const& [id, row] : table->Rows)
        before.emplace_back(id, row.Columns);
    table.reset();
    table = Open<ModelTable>("model.db");
    table->AddIndex<4>();
    ASSERT_EQ(table->Rows.size(), before.size());
    CheckAllColumns(*table, model, "reopened", std::make_index_sequence<std::tuple_size_v<ModelRow>>{});
}

}  // namespace
