// Index keys, maintenance, lookups, names and registration, and the image loader.
#include "database/database.h"
#include "server/settings.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>

namespace
{
using namespace DatabaseLayouts;

enum class EOwner : int32_t
{
    Player = 0,
    Npc = 1,
    Station = 7,
};

template <typename T>
int SignOf(T const& a, T const& b)
{
    int const c = DatabaseKey::Compare(a, b);
    return (c > 0) - (c < 0);
}

// Checks that the values stand in strictly ascending order and that order and equality agree on
// every pair.
template <typename T>
void ExpectAscending(std::vector<T> const& values)
{
    for (std::size_t i = 0; i < values.size(); ++i)
        for (std::size_t j = 0; j < values.size(); ++j)
        {
            int const expected = (i > j) - (i < j);
            EXPECT_EQ(SignOf(values[i], values[j]), expected) << "positions " << i << " and " << j;
            EXPECT_EQ(DatabaseKey::Equal(values[i], values[j]), i == j);
        }
}

TEST(DatabaseKeyOrder, EveryColumnTypeOrdersAsStored)
{
    ExpectAscending<uint64_t>({0, 1, (uint64_t(1) << 63) - 1, uint64_t(1) << 63, UINT64_MAX});
    ExpectAscending<int64_t>({INT64_MIN, -5, -1, 0, 1, 5, INT64_MAX});
    ExpectAscending<uint8_t>({0, 100, 200, 255});
    ExpectAscending<std::string>({"", "A", "AB", "B", "Z", "a", "ab", "abc", "abcd", "abd", "z", "\xC3\xA9"});
    // Pear after apple by folded form, although 'P' < 'a' as bytes.
    ExpectAscending<CaseInsensitiveString>({CaseInsensitiveString(""), CaseInsensitiveString("apple"),
                                            CaseInsensitiveString("Pear"), CaseInsensitiveString("ro ck"),
                                            CaseInsensitiveString("Rock")});
    ExpectAscending<std::string>({"Pear", "apple"});

    using A8 = std::array<uint64_t, 8>;
    ExpectAscending<A8>({A8{0, 0, 0, 0, 0, 0, 0, 0}, A8{0, 0, 0, 0, 0, 0, 0, 1}, A8{255, 9, 9, 9, 9, 9, 9, 9},
                         A8{256, 0, 0, 0, 0, 0, 0, 0}, A8{UINT64_MAX, 0, 0, 0, 0, 0, 0, 0}});
    using V3 = VECTOR3<int64_t, int64_t, int64_t>;
    ExpectAscending<V3>({V3(-1, 5, 5), V3(0, 0, 0), V3(0, 0, 1), V3(0, 1, -9)});
    using V2 = VECTOR2<uint64_t, uint8_t>;
    ExpectAscending<V2>({V2(0, 9), V2(1, 0), V2(1, 2)});
    ExpectAscending<std::vector<uint8_t>>({{}, {0}, {0, 0}, {0, 1}, {1}, {255}});
    ExpectAscending<std::set<uint64_t>>({{}, {1}, {1, 2}, {2}});
    using Owner = Network::EnumWrapper<uint8_t, EOwner>;
    ExpectAscending<Owner>({Owner(EOwner::Player), Owner(EOwner::Npc), Owner(EOwner::Station)});
    // Keys of several columns: the first column decides first.
    ExpectAscending<std::tuple<uint64_t, uint64_t>>({{1, 9}, {2, 0}, {2, 1}});
}

TEST(DatabaseKeyOrder, CaseInsensitiveNamesCompareByFoldedForm)
{
    CaseInsensitiveString const rock("rock");
    for (char const* same : {"Rock", "ROCK", " rock\t", "rock \n"})
        EXPECT_TRUE(DatabaseKey::Equal(CaseInsensitiveString(same), rock)) << same;
    EXPECT_FALSE(DatabaseKey::Equal(CaseInsensitiveString("ro ck"), rock));
    EXPECT_TRUE(DatabaseKey::Equal(CaseInsensitiveString(" \t "), CaseInsensitiveString("")));
    EXPECT_FALSE(DatabaseKey::Equal(std::string("Rock"), std::string("rock")));
}

// ---- Index maintenance and lookups, on index objects alone ----

Professions::RowTuple Profession(uint64_t c0, uint64_t c1, uint16_t c2 = 0)
{
    return Professions::RowTuple(c0, c1, c2, uint16_t(0));
}

template <typename IndexType, typename RowTuple>
std::vector<unsigned long> Lookup(IndexType const& index, RowTuple const& key)
{
    std::vector<unsigned long> ids;
    index.GetRows(ids, key);
    return ids;
}

template <typename IndexType, typename RowTuple>
std::vector<unsigned long> Range(IndexType const& index, RowTuple const& lo, RowTuple const& hi)
{
    std::vector<unsigned long> ids;
    index.GetRowsRange(ids, lo, hi);
    return ids;
}

using Ids = std::vector<unsigned long>;

TEST(DatabaseIndex, EqualKeysKeepInsertionOrderAndMoveOnChange)
{
    Professions::Index<1> index;
    Professions::Row a(12, Profession(0, 7), nullptr);
    Professions::Row b(5, Profession(1, 7), nullptr);
    Professions::Row c(9, Profession(2, 7), nullptr);
    for (auto* row : {&a, &b, &c})
        index.UpdateRow(*row);
    EXPECT_EQ(Lookup(index, Profession(0, 7)), (Ids{12, 5, 9}));

    // Unchanged key, and a change of a column outside the key: nothing moves.
    index.UpdateRow(a);
    std::get<2>(a.Columns) = 44;
    index.UpdateRow(a);
    EXPECT_EQ(Lookup(index, Profession(0, 7)), (Ids{12, 5, 9}));

    // A key that changes and changes back goes to the end of its run.
    std::get<1>(a.Columns) = 8;
    index.UpdateRow(a);
    EXPECT_EQ(Lookup(index, Profession(0, 7)), (Ids{5, 9}));
    EXPECT_EQ(Lookup(index, Profession(0, 8)), (Ids{12}));
    std::get<1>(a.Columns) = 7;
    index.UpdateRow(a);
    EXPECT_EQ(Lookup(index, Profession(0, 7)), (Ids{5, 9, 12}));
    EXPECT_TRUE(Lookup(index, Profession(0, 8)).empty());
    EXPECT_EQ(index.Entries.size(), 3u);
    EXPECT_EQ(index.RowEntries.size(), 3u);

    // Deletion by id alone; a second deletion or an unknown id changes nothing.
    index.DeleteRow(9);
    index.DeleteRow(9);
    index.DeleteRow(777);
    EXPECT_EQ(Lookup(index, Profession(0, 7)), (Ids{5, 12}));
    // Re-added after deletion: at the end of its run.
    index.UpdateRow(c);
    EXPECT_EQ(Lookup(index, Profession(0, 7)), (Ids{5, 12, 9}));

    // Appends after ids already there; columns outside the key are ignored.
    Ids ids{1000};
    index.GetRows(ids, Profession(99, 7, 31));
    EXPECT_EQ(ids, (Ids{1000, 5, 12, 9}));
}

// Thousands of rows over a few keys, so that runs of equal keys span many leaves and leaves
// split, merge and empty: every lookup, range and walk against a list kept in filing order.
TEST(DatabaseIndex, RandomizedFilingOrderAcrossLeaves)
{
    std::mt19937_64 random(0xF11E);
    Professions::Index<1> index;
    std::map<uint64_t, std::unique_ptr<Professions::Row>> rows;
    // (key, id) in the order the index filed them: a change of key files the row again.
    std::vector<std::pair<uint64_t, uint64_t>> filed;
    uint64_t nextId = 1;
    auto refile = [&filed](uint64_t id, uint64_t key) {
        std::erase_if(filed, [id](auto const& entry) { return entry.second == id; });
        filed.emplace_back(key, id);
    };
    auto expectLookups = [&](std::string const& where) {
        for (uint64_t key = 0; key < 9; ++key)
        {
            Ids expected;
            for (auto const& [k, id] : filed)
                if (k == key)
                    expected.push_back(id);
            ASSERT_EQ(Lookup(index, Profession(0, key)), expected) << where << " key " << key;
        }
        auto ordered = filed;
        std::stable_sort(ordered.begin(), ordered.end(), [](auto const& a, auto const& b) { return a.first < b.first; });
        Ids all, walked;
        for (auto const& [k, id] : ordered)
            all.push_back(id);
        for (auto const& [key, id] : index.Entries)
            walked.push_back(id);
        ASSERT_EQ(walked, all) << where;
        ASSERT_EQ(Range(index, Profession(0, 0), Profession(0, 99)), all) << where;
        Ids middle;
        for (auto const& [k, id] : ordered)
            if (k >= 3 && k <= 5)
                middle.push_back(id);
        ASSERT_EQ(Range(index, Profession(0, 3), Profession(0, 5)), middle) << where;
        ASSERT_EQ(index.RowEntries.size(), rows.size()) << where;
        for (auto const& [id, row] : rows)
            ASSERT_EQ(std::get<0>(index.RowEntries.at(id)->first), std::get<1>(row->Columns)) << where;
    };
    for (int round = 0; round < 6; ++round)
    {
        // Grow to a few thousand rows, then shrink to a few dozen, changing keys on the way.
        bool const growing = round % 2 == 0;
        for (int step = 0; step < 4000; ++step)
        {
            uint64_t const pick = random() % 10;
            if ((growing && pick < 6) || (!growing && pick < 1) || rows.empty())
            {
                uint64_t const key = random() % 7;
                uint64_t const id = nextId++;
                auto row = std::make_unique<Professions::Row>(id, Profession(0, key), nullptr);
                index.UpdateRow(*row);
                rows.emplace(id, std::move(row));
                refile(id, key);
            }
            else if (pick < 8)
            {
                auto it = rows.begin();
                std::advance(it, random() % rows.size());
                uint64_t const key = random() % 7;
                bool const changes = std::get<1>(it->second->Columns) != key;
                std::get<1>(it->second->Columns) = key;
                index.UpdateRow(*it->second);
                if (changes)
                    refile(it->first, key);
            }
            else
            {
                auto it = rows.begin();
                std::advance(it, random() % rows.size());
                uint64_t const id = it->first;
                rows.erase(it);
                index.DeleteRow(id);
                std::erase_if(filed, [id](auto const& entry) { return entry.second == id; });
            }
            if (step % 500 == 499)
                expectLookups("round " + std::to_string(round) + " step " + std::to_string(step));
        }
        expectLookups("round " + std::to_string(round));
    }
    // A rebuild files equal keys in ascending id.
    std::map<uint64_t, Professions::Row> copies;
    for (auto const& [id, row] : rows)
        copies.emplace(std::piecewise_construct, std::forward_as_tuple(id),
                       std::forward_as_tuple(id, Professions::RowTuple(row->Columns), nullptr));
    index.Clear();
    index.Rebuild(copies);
    std::sort(filed.begin(), filed.end());
    expectLookups("rebuild");
    EXPECT_TRUE(index.MatchesRows(copies));
}

TEST(DatabaseIndex, CaseInsensitiveNameChangeKeepsItsPlace)
{
    Players::Index<25> index;
    auto row = [](uint64_t id, char const* name) {
        Players::RowTuple columns{};
        std::get<25>(columns) = CaseInsensitiveString(name);
        return std::make_unique<Players::Row>(id, std::move(columns), nullptr);
    };
    auto first = row(1, "Rock");
    auto second = row(2, "rock");
    index.UpdateRow(*first);
    index.UpdateRow(*second);
    std::get<25>(first->Columns) = CaseInsensitiveString(" ROCK ");
    index.UpdateRow(*first);
    Players::RowTuple probe{};
    std::get<25>(probe) = CaseInsensitiveString("rOcK");
    EXPECT_EQ(Lookup(index, probe), (Ids{1, 2}));
    // The stored copy keeps the text it had.
    EXPECT_EQ(std::get<0>(index.RowEntries.at(1)->first).GetString(), "Rock");
}

TEST(DatabaseIndex, ApplicableOnlyToItsExactColumnList)
{
    Instances::Index<1, 2, 3, 4, 5> five;
    Instances::Index<1, 2, 3, 4, 5, 7> six;
    Instances::Index<6> single;
    Professions::Index<1, 0> reversed;
    unsigned long const list5[] = {1, 2, 3, 4, 5};
    unsigned long const list6[] = {1, 2, 3, 4, 5, 7};
    unsigned long const col6[] = {6};
    unsigned long const col1[] = {1};
    unsigned long const order10[] = {1, 0};
    unsigned long const order01[] = {0, 1};
    EXPECT_TRUE(five.IsApplicableInternal(list5, 5));
    EXPECT_FALSE(five.IsApplicableInternal(list6, 6));
    EXPECT_TRUE(six.IsApplicableInternal(list6, 6));
    EXPECT_FALSE(six.IsApplicableInternal(list5, 5));
    EXPECT_TRUE(single.IsApplicableInternal(col6, 1));
    EXPECT_FALSE(single.IsApplicableInternal(col1, 1));
    EXPECT_TRUE(reversed.IsApplicableInternal(order10, 2));
    EXPECT_FALSE(reversed.IsApplicableInternal(order01, 2));
    EXPECT_FALSE(reversed.IsApplicableInternal(order10, 1));  // a prefix never serves
    for (bool answer : {five.IsApplicableInternal(nullptr, 0), single.IsApplicableInternal(nullptr, 0)})
        EXPECT_FALSE(answer);
}

TEST(DatabaseIndex, RangesAreInclusiveAndLexicographic)
{
    Instances::Index<6> signedIndex;
    std::vector<std::unique_ptr<Instances::Row>> rows;
    auto instance = [](int64_t value) {
        Instances::RowTuple columns{};
        std::get<6>(columns) = value;
        return columns;
    };
    uint64_t id = 0;
    for (int64_t value : {10, -3, 11, -20, 0, -10})
    {
        rows.push_back(std::make_unique<Instances::Row>(++id, instance(value), nullptr));
        signedIndex.UpdateRow(*rows.back());
    }
    // ids: 10 -> 1, -3 -> 2, 11 -> 3, -20 -> 4, 0 -> 5, -10 -> 6
    struct Case
    {
        int64_t lo, hi;
        Ids expected;
    };
    for (Case const& c : std::vector<Case>{
             {-10, 10, {6, 2, 5, 1}},
             {10, -10, {}},
             {-3, -3, {2}},
             {-2, -1, {}},
             {INT64_MIN, INT64_MAX, {4, 6, 2, 5, 1, 3}},
         })
        EXPECT_EQ(Range(signedIndex, instance(c.lo), instance(c.hi)), c.expected) << c.lo << ".." << c.hi;
    EXPECT_EQ(Range(signedIndex, instance(-3), instance(-3)), Lookup(signedIndex, instance(-3)));

    Professions::Index<1, 0> pairs;
    std::vector<std::unique_ptr<Professions::Row>> professionRows;
    // key (column 1, column 0): (7,2), (7,3), (7,99), (8,0), (8,2)
    for (auto [c1, c0] : std::vector<std::pair<uint64_t, uint64_t>>{{7, 2}, {7, 3}, {7, 99}, {8, 0}, {8, 2}})
    {
        professionRows.push_back(std::make_unique<Professions::Row>(professionRows.size() + 1, Profession(c0, c1), nullptr));
        pairs.UpdateRow(*professionRows.back());
    }
    EXPECT_EQ(Range(pairs, Profession(3, 7), Profession(1, 8)), (Ids{2, 3, 4}));

    Professions::Index<1> empty;
    EXPECT_TRUE(Lookup(empty, Profession(0, 0)).empty());
    EXPECT_TRUE(Range(empty, Profession(0, 0), Profession(0, 9)).empty());
}

// ---- Index names and the order of a table's indexes ----

TEST(DatabaseIndex, NamesSpellTheColumnList)
{
    EXPECT_EQ(Accounts::Index<0>::GetNameByIndices<0>(), "0");
    EXPECT_EQ(Instances::Index<6>::GetNameByIndices<6>(), "6");
    EXPECT_EQ(Players::Index<25>::GetNameByIndices<25>(), "25");
    EXPECT_EQ((Professions::Index<1, 0>::GetNameByIndices<1, 0>()), "1_0");
    EXPECT_EQ((Quests::Index<1, 0, 4>::GetNameByIndices<1, 0, 4>()), "1_0_4");
    EXPECT_EQ((Instances::Index<1, 2, 3, 4, 5, 7>::GetNameByIndices<1, 2, 3, 4, 5, 7>()), "1_2_3_4_5_7");
}

// A world folder of its own for each test; tables are opened inside it.
class DatabaseIndexTables : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char name[] = "/tmp/vs_dbindex_XXXXXX";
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

    // Creates the table file with these rows (ids 1, 2, ...), committed.
    template <typename Table>
    void Create(std::string const& file, std::vector<typename Table::RowTuple> rows)
    {
        auto table = Open<Table>(file);
        DatabaseWriteTransaction transaction;
        for (auto& columns : rows)
            ASSERT_NE(table->Insert(transaction, std::move(columns)), 0u);
        ASSERT_TRUE(transaction.Commit());
    }

    void WriteFile(std::string const& file, std::vector<uint8_t> const& bytes)
    {
        std::ofstream out(Folder + file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<char const*>(bytes.data()), std::streamsize(bytes.size()));
    }

    // A ".index" catalogue without row locations that lists these images.
    void WriteCatalogue(std::string const& tableFile, std::vector<std::pair<std::string, uint64_t>> const& images)
    {
        std::vector<uint8_t> bytes;
        Put64(bytes, 0);
        Put64(bytes, images.size());
        for (auto const& [name, offset] : images)
        {
            Put64(bytes, offset);
            Put32(bytes, uint32_t(name.size()));
            Put32(bytes, 0);
            bytes.insert(bytes.end(), name.begin(), name.end());
        }
        WriteFile(tableFile + ".index", bytes);
    }

    static void Put64(std::vector<uint8_t>& out, uint64_t value)
    {
        for (int shift = 56; shift >= 0; shift -= 8)
            out.push_back(uint8_t(value >> shift));
    }
    static void Put32(std::vector<uint8_t>& out, uint32_t value)
    {
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(uint8_t(value >> shift));
    }

    std::string Folder;
};

template <typename Table>
std::vector<std::string> IndexNames(Table const& table)
{
    std::vector<std::string> names;
    for (auto const& [name, index] : table.Indexes)
        names.push_back(name);
    return names;
}

TEST_F(DatabaseIndexTables, TablesListIndexesInNameOrder)
{
    auto instances = Open<Instances>("instances.db");
    instances->AddIndex<1, 2, 3, 4, 5, 7>();
    instances->AddIndex<1, 2, 3, 4, 5>();
    instances->AddIndex<0, 1>();
    instances->AddIndex<0>();
    instances->AddIndex<6>();
    EXPECT_EQ(IndexNames(*instances), (std::vector<std::string>{"0", "0_1", "1_2_3_4_5", "1_2_3_4_5_7", "6"}));

    auto ships = Open<SpaceShips>("spaceships.db");
    ships->AddIndex<3, 4>();
    ships->AddIndex<0, 1>();
    EXPECT_EQ(IndexNames(*ships), (std::vector<std::string>{"0_1", "3_4"}));

    auto players = Open<Players>("players.db");
    for (bool added : {players->AddIndex<0>(), players->AddIndex<19>(), players->AddIndex<21>(),
                       players->AddIndex<25>(), players->AddIndex<31>()})
        EXPECT_TRUE(added);
    EXPECT_EQ(IndexNames(*players), (std::vector<std::string>{"0", "19", "21", "25", "31"}));
    EXPECT_FALSE(players->AddIndex<25>());
    EXPECT_EQ(players->Indexes.size(), 5u);
}

TEST_F(DatabaseIndexTables, RebuildFilesEqualKeysInAscendingId)
{
    {
        auto table = Open<Professions>("professions.db");
        table->AddIndex<1>();
        DatabaseWriteTransaction transaction;
        for (uint64_t i = 0; i < 5; ++i)
            table->Insert(transaction, Profession(i, 7));
        // Row 1 leaves key 7 and comes back: in this run it now stands last.
        std::get<1>(table->GetRow(1)->Change()) = 8;
        transaction.AddTable(table.get());
        std::get<1>(table->GetRow(1)->Change()) = 7;
        transaction.AddTable(table.get());
        auto const rows = table->Select<std::vector<Professions::Row const*>, 1>(7);
        ASSERT_EQ(rows.size(), 5u);
        EXPECT_EQ(rows.back()->Id, 1u);
        ASSERT_TRUE(transaction.Commit());
    }
    auto table = Open<Professions>("professions.db");
    table->AddIndex<1>();
    table->AddIndex<1>();  // a second registration changes nothing
    auto const& index = dynamic_cast<Professions::Index<1> const&>(*table->Indexes.at("1"));
    EXPECT_EQ(Lookup(index, Profession(0, 7)), (Ids{1, 2, 3, 4, 5}));
    EXPECT_EQ(index.RowEntries.size(), 5u);
}

TEST_F(DatabaseIndexTables, EmptyTableGetsEmptyIndex)
{
    auto table = Open<Accounts>("accounts.db");
    table->AddIndex<0>();
    EXPECT_TRUE(dynamic_cast<Accounts::Index<0> const&>(*table->Indexes.at("0")).Entries.empty());
}

// ---- Index images ----

struct Node
{
    std::vector<uint64_t> Ids;
    uint64_t First = 0;
    uint64_t Second = 0;
    std::vector<uint8_t> Key;
    uint32_t KeySizeField = UINT32_MAX;  // the stored k; UINT32_MAX: the key's real length
};

std::vector<uint8_t> Text(std::string const& text)
{
    std::vector<uint8_t> bytes(text.begin(), text.end());
    bytes.push_back(0);
    return bytes;
}

std::vector<uint8_t> BigEndian(uint64_t value, int width = 8)
{
    std::vector<uint8_t> bytes;
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8)
        bytes.push_back(uint8_t(value >> shift));
    return bytes;
}

void AppendNode(std::vector<uint8_t>& image, Node const& node)
{
    auto add = [&image](std::vector<uint8_t> const& bytes) { image.insert(image.end(), bytes.begin(), bytes.end()); };
    add(BigEndian(node.Ids.size()));
    add(BigEndian(node.First));
    add(BigEndian(node.Second));
    add(BigEndian(node.KeySizeField == UINT32_MAX ? node.Key.size() : node.KeySizeField, 4));
    add(node.Key);
    for (uint64_t id : node.Ids)
        add(BigEndian(id));
}

uint64_t NodeSize(Node const& node) { return DatabaseIndexImage::NodeHeadSize + node.Key.size() + 8 * node.Ids.size(); }

// Lays the nodes out one after another from offset `base`; children refer to other nodes by their
// position in the list (+1, 0 = none) and are turned into offsets here.
std::vector<uint8_t> Image(std::vector<Node> nodes, uint64_t base = 16)
{
    std::vector<uint64_t> offsets;
    uint64_t at = base;
    for (Node const& node : nodes)
    {
        offsets.push_back(at);
        at += NodeSize(node);
    }
    std::vector<uint8_t> image(base, 0xEE);
    for (Node node : nodes)
    {
        if (node.First != 0 && node.First <= nodes.size())
            node.First = offsets[node.First - 1];
        if (node.Second != 0 && node.Second <= nodes.size())
            node.Second = offsets[node.Second - 1];
        AppendNode(image, node);
    }
    return image;
}

class DatabaseIndexImages : public DatabaseIndexTables
{
protected:
    // Loads an image straight into an index, the way registration does.
    template <typename IndexType>
    bool Load(IndexType& index, std::vector<uint8_t> const& image, uint64_t offset)
    {
        WriteFile("image.indexdata", image);
        File_t file;
        EXPECT_EQ(file.Open(Folder + "image.indexdata", 1, 0, 3, 0), 0);
        return index.LoadFromFile(file, offset);
    }
};

TEST_F(DatabaseIndexImages, LoaderReadsNodesInTreeOrder)
{
    Accounts::Index<0> index;
    // Root: key K with ids 7, 3; first child: K with 5; second child: "b" with 1.
    auto const image = Image({{{7, 3}, 2, 3, Text("K")}, {{5}, 0, 0, Text("K")}, {{1}, 0, 0, Text("b")}});
    ASSERT_TRUE(Load(index, image, 16));
    Accounts::RowTuple probe{};
    std::get<0>(probe) = "K";
    EXPECT_EQ(Lookup(index, probe), (Ids{7, 3, 5}));
    EXPECT_EQ(index.RowEntries.size(), 4u);

    Accounts::Index<0> empty;
    EXPECT_TRUE(Load(empty, Image({{{}, 0, 0, {}}}), 16));
    EXPECT_TRUE(empty.Entries.empty());

    // Cut inside the last row id of the last node: nothing stays, although the rest was read.
    Accounts::Index<0> cut;
    EXPECT_FALSE(Load(cut, std::vector<uint8_t>(image.begin(), image.end() - 1), 16));
    EXPECT_TRUE(cut.Entries.empty());
    EXPECT_TRUE(cut.RowEntries.empty());

    for (uint64_t offset : {uint64_t(1) << 63, UINT64_MAX, uint64_t(image.size())})
    {
        Accounts::Index<0> far;
        EXPECT_FALSE(Load(far, image, offset)) << offset;
        EXPECT_TRUE(far.Entries.empty());
    }
}

TEST_F(DatabaseIndexImages, KeyBlocksMatchTheTableEncoding)
{
    auto bytesOf = [](auto const& index, auto const& row) {
        std::vector<uint8_t> out(index.GetSerializedSize(row));
        index.Serialize(row, Network::Buffer_t(out.data(), out.size()));
        return out;
    };
    Accounts::RowTuple account{};
    std::get<0>(account) = "abc";
    Accounts::Row accountRow(1, std::move(account), nullptr);
    Accounts::Index<0> accounts;
    EXPECT_EQ(bytesOf(accounts, accountRow), (std::vector<uint8_t>{0x61, 0x62, 0x63, 0x00}));
    // ... and the same block decodes to the same text.
    ASSERT_TRUE(Load(accounts, Image({{{1}, 0, 0, bytesOf(accounts, accountRow)}}), 16));
    EXPECT_EQ(std::get<0>(accounts.RowEntries.at(1)->first), "abc");

    InventoryItems::Row item(1, InventoryItems::RowTuple(5, 2, 3, 0, {}, 0, 0), nullptr);
    EXPECT_EQ(bytesOf(InventoryItems::Index<0, 1, 2>(), item), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 5, 2, 3}));

    Instances::RowTuple instance{};
    std::get<6>(instance) = -2;
    Instances::Row instanceRow(1, std::move(instance), nullptr);
    EXPECT_EQ(bytesOf(Instances::Index<6>(), instanceRow),
              (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}));

    WeaponAbilities::Row ability(1, WeaponAbilities::RowTuple(4, "ax", "", {}), nullptr);
    EXPECT_EQ(bytesOf(WeaponAbilities::Index<0, 1, 2>(), ability),
              (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 4, 'a', 'x', 0, 0}));

    // A name is stored as its text, not its folded form.
    Players::RowTuple player{};
    std::get<25>(player) = CaseInsensitiveString(" Rock");
    Players::Row playerRow(1, std::move(player), nullptr);
    EXPECT_EQ(bytesOf(Players::Index<25>(), playerRow), (std::vector<uint8_t>{' ', 'R', 'o', 'c', 'k', 0}));

    // A cursor with less room than the key needs: nothing is written past it.
    std::vector<uint8_t> out(16, 0xAA);
    InventoryItems::Index<0, 1, 2>().Serialize(item, Network::Buffer_t(out.data(), 9));
    EXPECT_EQ(out, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 5, 2, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}));
}

// Memory the process has ever held, in KiB.
long PeakResidentKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Registration with a stored image: a damaged, stale or foreign image ends in the index that a
// rebuild gives, without a crash and without allocating what its fields claim.
TEST_F(DatabaseIndexImages, DamagedImagesEndInARebuild)
{
    // Rows 1..4: "K", "b", "K", "c".
    Create<Accounts>("accounts.db", {Accounts::RowTuple("K", {}, "", "", "", 0, 0), Accounts::RowTuple("b", {}, "", "", "", 0, 0),
                                     Accounts::RowTuple("K", {}, "", "", "", 0, 0), Accounts::RowTuple("c", {}, "", "", "", 0, 0)});
    std::vector<std::pair<unsigned long, std::string>> const rebuilt{{1, "K"}, {3, "K"}, {2, "b"}, {4, "c"}};

    auto const valid = Image({{{3, 1}, 2, 0, Text("K")}, {{2}, 3, 0, Text("b")}, {{4}, 0, 0, Text("c")}});
    Node huge{{1}, 0, 0, Text("K")};
    huge.KeySizeField = UINT32_MAX - 1;
    Node manyIds{{1}, 0, 0, Text("K")};
    std::vector<uint8_t> manyIdsImage = Image({manyIds});
    manyIdsImage[16 + 7] = 0;  // n = 2^61 ...
    manyIdsImage[16] = 0x20;
    struct Case
    {
        char const* What;
        std::vector<uint8_t> Bytes;
        uint64_t Offset;
    };
    std::vector<Case> const cases{
        {"child points back at the root", Image({{{3, 1}, 2, 0, Text("K")}, {{2}, 3, 1, Text("b")}, {{4}, 0, 0, Text("c")}}), 16},
        {"node is its own child", Image({{{3, 1}, 1, 2, Text("K")}, {{2, 4}, 0, 0, Text("b")}}), 16},
        {"two parents share a subtree", Image({{{3, 1}, 2, 2, Text("K")}, {{2, 4}, 0, 0, Text("b")}}), 16},
        {"key length far past the file", Image({huge}), 16},
        {"row id count far past the file", manyIdsImage, 16},
        {"row id listed twice", Image({{{3, 1}, 2, 0, Text("K")}, {{2, 3}, 3, 0, Text("b")}, {{4}, 0, 0, Text("c")}}), 16},
        {"child offset 2^63", Image({{{3, 1}, uint64_t(1) << 63, 0, Text("K")}}), 16},
        {"child offset 2^64 - 1", Image({{{3, 1}, 0, UINT64_MAX, Text("K")}}), 16},
        {"root offset 2^63", valid, uint64_t(1) << 63},
        {"root offset past the end", valid, valid.size()},
        {"cut short", std::vector<uint8_t>(valid.begin(), valid.end() - 3), 16},
        {"stale key: row 4 filed under b", Image({{{3, 1}, 2, 0, Text("K")}, {{2, 4}, 0, 0, Text("b")}}), 16},
        {"a row missing", Image({{{3, 1}, 2, 0, Text("K")}, {{2}, 0, 0, Text("b")}}), 16},
        {"a row that does not exist", Image({{{3, 1, 9}, 2, 0, Text("K")}, {{2}, 3, 0, Text("b")}, {{4}, 0, 0, Text("c")}}), 16},
        {"key block of another type", Image({{{1, 2, 3, 4}, 0, 0, BigEndian(5)}}), 16},
    };
    long const before = PeakResidentKiB();
    for (Case const& c : cases)
    {
        WriteFile("accounts.db.indexdata", c.Bytes);
        WriteCatalogue("accounts.db", {{"0", c.Offset}});
        auto table = Open<Accounts>("accounts.db");
        table->AddIndex<0>();
        auto const& index = dynamic_cast<Accounts::Index<0> const&>(*table->Indexes.at("0"));
        std::vector<std::pair<unsigned long, std::string>> entries;
        for (auto const& [key, id] : index.Entries)
            entries.emplace_back(id, std::get<0>(key));
        EXPECT_EQ(entries, rebuilt) << c.What;
        EXPECT_EQ(index.RowEntries.size(), 4u) << c.What;
        // The image is refused, never rewritten.
        std::ifstream stored(Folder + "accounts.db.indexdata", std::ios::binary);
        EXPECT_EQ(std::vector<uint8_t>(std::istreambuf_iterator<char>(stored), {}), c.Bytes) << c.What;
    }
    EXPECT_LT(PeakResidentKiB() - before, 64 * 1024);

    // The valid image is taken as it is: its own order of equal keys (3 before 1).
    WriteFile("accounts.db.indexdata", valid);
    WriteCatalogue("accounts.db", {{"0", 16}});
    auto table = Open<Accounts>("accounts.db");
    table->AddIndex<0>();
    auto const rows = table->Select<std::vector<Accounts::Row const*>, 0>("K");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]->Id, 3u);
    EXPECT_EQ(rows[1]->Id, 1u);
}

// A long chain of nodes is walked without recursion.
TEST_F(DatabaseIndexImages, LongChainLoads)
{
    constexpr uint64_t count = 21000;
    std::vector<typename Professions::RowTuple> rows;
    std::vector<Node> nodes;
    for (uint64_t i = 1; i <= count; ++i)
    {
        rows.push_back(Profession(0, i % 3));
        // The chain lists the rows from the highest id down, unlike a rebuild.
        uint64_t const id = count + 1 - i;
        nodes.push_back({{id}, i < count ? i + 1 : 0, 0, BigEndian(id % 3)});
    }
    Create<Professions>("professions.db", std::move(rows));
    WriteFile("professions.db.indexdata", Image(nodes));
    WriteCatalogue("professions.db", {{"1", 16}});
    auto table = Open<Professions>("professions.db");
    table->AddIndex<1>();
    auto const selected = table->Select<std::vector<Professions::Row*>, 1>(2);
    ASSERT_EQ(selected.size(), count / 3);
    EXPECT_EQ(selected.front()->Id, count - 1);
    EXPECT_EQ(selected.back()->Id, 2u);
}

}  // namespace
