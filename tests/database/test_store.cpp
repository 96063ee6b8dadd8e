// Table files as commits shape them: the exact bytes, where rows are placed, and what a commit
// leaves in the table's bookkeeping.
#include "test_store_fixture.h"

namespace
{
using Pair = DatabaseTable<uint64_t, uint64_t>;
using Named = DatabaseTable<uint64_t, std::string>;

std::string const cPairSignature = "uint64_t uint64_t";
std::string const cNamedSignature = "uint64_t std::string";

// Payload of a Named row: 8 bytes, the text and its zero byte.
std::string TextForPayload(uint32_t payload) { return std::string(payload - 9, 'x'); }

uint32_t U32At(std::vector<uint8_t> const& bytes, uint64_t at)
{
    return (uint32_t(bytes[at]) << 24) | (uint32_t(bytes[at + 1]) << 16) | (uint32_t(bytes[at + 2]) << 8) | bytes[at + 3];
}
uint64_t U64At(std::vector<uint8_t> const& bytes, uint64_t at) { return (uint64_t(U32At(bytes, at)) << 32) | U32At(bytes, at + 4); }
}  // namespace

TEST(DatabaseStore, FirstCommitWritesTheWorkedExampleByteForByte)
{
    TempWorld world;
    {
        Pair table(world.Path("pair.db"));
        EXPECT_EQ(table.LastRowId, 0u);
        EXPECT_EQ(table.EndRecordOffset, -1);
        DatabaseWriteTransaction transaction;
        EXPECT_EQ(AddRow(table, transaction, {5, 7}), 1u);
        EXPECT_TRUE(transaction.Commit());
        EXPECT_TRUE(table.ModifiedRows.empty());
        EXPECT_EQ(table.EndRecordOffset, 57);
    }
    std::vector<uint8_t> expected;
    PutU64(expected, 1);
    PutU32(expected, 17);
    PutText(expected, cPairSignature);
    PutU32(expected, 16);
    PutU64(expected, 1);
    PutU64(expected, 5);
    PutU64(expected, 7);
    expected.resize(69, 0);
    EXPECT_EQ(ReadBytes(world.Path("pair.db")), expected);
    EXPECT_FALSE(File_t::Exists(world.Journal()));
    EXPECT_TRUE(DatabaseTransaction::TablesToFlush.empty());

    Pair reopened(world.Path("pair.db"));
    ASSERT_EQ(reopened.Rows.size(), 1u);
    EXPECT_EQ(reopened.Rows.at(1).Columns, std::make_tuple(uint64_t(5), uint64_t(7)));
    EXPECT_EQ(reopened.LastRowId, 1u);
    EXPECT_EQ(reopened.EndRecordOffset, 57);
}

TEST(DatabaseStore, RowsStayInPlaceWhileTheyFitAndMoveWhenTheyGrow)
{
    TempWorld world;
    std::string const path = world.Path("named.db");
    uint64_t const first = 12 + cNamedSignature.size();
    {
        Named table(path);
        DatabaseWriteTransaction transaction;
        AddRow(table, transaction, {1, "abcd"});  // payload 13
        AddRow(table, transaction, {2, "z"});
        ASSERT_TRUE(transaction.Commit());
        ASSERT_EQ(table.RowOffsets.at(1), first);

        // Shrinking keeps the record and its capacity.
        std::get<1>(table.GetRow(1)->Change()) = "ab";
        transaction.AddTable(&table);
        ASSERT_TRUE(transaction.Commit());
        EXPECT_EQ(table.RowOffsets.at(1), first);
        // Growing back to the capacity still fits.
        std::get<1>(table.GetRow(1)->Change()) = "wxyz";
        transaction.AddTable(&table);
        ASSERT_TRUE(transaction.Commit());
        EXPECT_EQ(table.RowOffsets.at(1), first);
    }
    std::vector<uint8_t> bytes = ReadBytes(path);
    EXPECT_EQ(U32At(bytes, first), 13u);
    {
        Named table(path);
        EXPECT_EQ(std::get<1>(table.Rows.at(1).Columns), "wxyz");
        // One byte more than the capacity moves the row; the old record becomes free.
        DatabaseWriteTransaction transaction;
        transaction.AddTable(&table);
        std::get<1>(table.GetRow(1)->Change()) = "vwxyz";
        ASSERT_TRUE(transaction.Commit());
        EXPECT_NE(table.RowOffsets.at(1), first);
    }
    bytes = ReadBytes(path);
    EXPECT_EQ(U32At(bytes, first), 13u);
    EXPECT_EQ(U64At(bytes, first + 4), 0u);
    Named reopened(path);
    EXPECT_EQ(std::get<1>(reopened.Rows.at(1).Columns), "vwxyz");
    EXPECT_EQ(std::get<1>(reopened.Rows.at(2).Columns), "z");
    ASSERT_EQ(reopened.FreeRecords.size(), 1u);
    EXPECT_EQ(reopened.FreeRecords.begin()->first, 13u);
    EXPECT_EQ(reopened.FreeRecords.begin()->second, first);
}

TEST(DatabaseStore, NewRowTakesTheSmallestFreeRecordThatFitsAndKeepsItsCapacity)
{
    TempWorld world;
    std::string const path = world.Path("named.db");
    std::map<uint64_t, uint64_t> offsets;
    {
        Named table(path);
        DatabaseWriteTransaction transaction;
        uint64_t const a = AddRow(table, transaction, {1, TextForPayload(30)});
        uint64_t const b = AddRow(table, transaction, {2, TextForPayload(20)});
        uint64_t const c = AddRow(table, transaction, {3, TextForPayload(30)});
        AddRow(table, transaction, {4, "keep"});
        ASSERT_TRUE(transaction.Commit());
        offsets = table.RowOffsets;
        RemoveRow(table, transaction, c);
        RemoveRow(table, transaction, b);
        RemoveRow(table, transaction, a);
        ASSERT_TRUE(transaction.Commit());
    }
    uint64_t placed = 0;
    {
        Named table(path);
        ASSERT_EQ(table.FreeRecords.size(), 3u);
        DatabaseWriteTransaction transaction;
        placed = AddRow(table, transaction, {5, TextForPayload(25)});
        uint64_t const second = AddRow(table, transaction, {6, TextForPayload(30)});
        uint64_t const third = AddRow(table, transaction, {7, TextForPayload(21)});
        ASSERT_TRUE(transaction.Commit());
        // Two free records of 30 take the rows of 25 and 30; the one of 20 fits neither the row of 21.
        std::set<uint64_t> thirties = {table.RowOffsets.at(placed), table.RowOffsets.at(second)};
        EXPECT_EQ(thirties, (std::set<uint64_t>{offsets.at(1), offsets.at(3)}));
        EXPECT_EQ(int64_t(table.RowOffsets.at(third)), table.EndRecordOffset - 12 - 21);
        std::vector<uint8_t> const bytes = ReadBytes(path);
        EXPECT_EQ(U32At(bytes, table.RowOffsets.at(placed)), 30u);
        EXPECT_EQ(U64At(bytes, table.RowOffsets.at(placed) + 4), placed);
    }
    Named reopened(path);
    EXPECT_EQ(std::get<1>(reopened.Rows.at(placed).Columns), TextForPayload(25));
    ASSERT_EQ(reopened.FreeRecords.size(), 1u);
    EXPECT_EQ(reopened.FreeRecords.begin()->first, 20u);
}

TEST(DatabaseStore, RecordFreedByACommitIsNotReusedUntilItsJournalIsGone)
{
    TempWorld world;
    Named table(world.Path("named.db"));
    DatabaseWriteTransaction transaction;
    uint64_t const old = AddRow(table, transaction, {1, TextForPayload(20)});
    ASSERT_TRUE(transaction.Commit());
    uint64_t const oldOffset = table.RowOffsets.at(old);

    RemoveRow(table, transaction, old);
    uint64_t const fresh = AddRow(table, transaction, {2, TextForPayload(20)});
    ASSERT_TRUE(transaction.Commit());
    EXPECT_NE(table.RowOffsets.at(fresh), oldOffset);
    EXPECT_TRUE(table.FreeRecords.empty());

    // A later commit may take it.
    uint64_t const later = AddRow(table, transaction, {3, TextForPayload(20)});
    ASSERT_TRUE(transaction.Commit());
    EXPECT_EQ(table.RowOffsets.at(later), oldOffset);
}

TEST(DatabaseStore, CommitWritesOnlyWhatChangedSinceTheLastDurableCommit)
{
    TempWorld world;
    Pair table(world.Path("pair.db"));
    DatabaseWriteTransaction transaction;
    uint64_t const id = AddRow(table, transaction, {1, 2});
    ASSERT_TRUE(transaction.Commit());
    EXPECT_TRUE(table.ModifiedRows.empty());
    EXPECT_TRUE(table.UnindexedRows.empty());
    EXPECT_TRUE(table.DeletedRows.empty());

    // Inserted and deleted before any commit: never reaches the file.
    uint64_t const ghost = AddRow(table, transaction, {9, 9});
    RemoveRow(table, transaction, ghost);
    EXPECT_TRUE(table.DeletedRows.empty());
    std::get<0>(table.GetRow(id)->Change()) = 3;
    transaction.AddTable(&table);  // second join: indexed and merged
    EXPECT_TRUE(table.UnindexedRows.empty());
    EXPECT_EQ(table.ModifiedRows.size(), 1u);
    ASSERT_TRUE(transaction.Commit());
    EXPECT_TRUE(table.ModifiedRows.empty());
}

TEST(DatabaseStore, TextIsStoredUpToItsFirstZeroByte)
{
    TempWorld world;
    using Texts = DatabaseTable<std::string, uint64_t, CaseInsensitiveString>;
    {
        Texts table(world.Path("texts.db"));
        DatabaseWriteTransaction transaction;
        AddRow(table, transaction, {std::string("ab\0cd", 5), 77, CaseInsensitiveString(std::string("Ne\0w", 4))});
        ASSERT_TRUE(transaction.Commit());
    }
    Texts reopened(world.Path("texts.db"));
    auto const& columns = reopened.Rows.at(1).Columns;
    EXPECT_EQ(std::get<0>(columns), "ab");
    EXPECT_EQ(std::get<1>(columns), 77u);
    EXPECT_EQ(std::get<2>(columns).GetString(), "Ne");
}

TEST(DatabaseStore, TransactionsTakeTheLockOnlyWhenTheyUseATable)
{
    TempWorld world;
    Pair table(world.Path("pair.db"));
    {
        DatabaseTransaction idle;
        EXPECT_TRUE(idle.Commit());
        EXPECT_FALSE(idle.IsLocked());
    }
    {
        DatabaseTransaction reader;
        reader.AddTable(&table);
        reader.AddTable(&table);
        EXPECT_TRUE(reader.IsLocked());
        EXPECT_EQ(DatabaseTransaction::Mutex.GetNumSharedHolds(), 1u);
        EXPECT_TRUE(reader.Commit());
        EXPECT_TRUE(reader.Commit());
        EXPECT_EQ(DatabaseTransaction::Mutex.GetNumSharedHolds(), 0u);
    }
    {
        DatabaseWriteTransaction writer;
        EXPECT_TRUE(writer.Begin());
        EXPECT_FALSE(writer.Begin());
        EXPECT_TRUE(writer.Commit());  // nothing joined: no file is touched
        EXPECT_FALSE(File_t::Exists(world.Journal()));
        EXPECT_FALSE(writer.IsLocked());
        // Used again: takes the lock again at the first join.
        AddRow(table, writer, {1, 1});
        EXPECT_TRUE(writer.IsLocked());
    }
    // The destructor committed.
    EXPECT_EQ(table.RowOffsets.size(), 1u);
    EXPECT_FALSE(DatabaseTransaction::Mutex.IsOwnedByCurrentThread());
}

TEST(DatabaseStore, GetRowReadsMemoryAndHonoursValid)
{
    TempWorld world;
    Pair table(world.Path("pair.db"));
    DatabaseWriteTransaction transaction;
    uint64_t const id = AddRow(table, transaction, {4, 5});
    EXPECT_EQ(table.GetRow(transaction, id), &table.Rows.at(id));
    EXPECT_EQ(table.GetRow(id + 1), nullptr);
    table.Valid = false;
    EXPECT_EQ(table.GetRow(transaction, id), nullptr);
    // A table that is not Valid is never written.
    EXPECT_TRUE(transaction.Commit());
    EXPECT_EQ(ReadBytes(world.Path("pair.db")).size(), 0u);
}

namespace
{
int s_TableWrites = 0;
int s_TableSyncs = 0;
bool CountTableIo(EDatabaseIo operation)
{
    s_TableWrites += operation == EDatabaseIo::TableWrite;
    s_TableSyncs += operation == EDatabaseIo::TableSync;
    return true;
}
}  // namespace

TEST(DatabaseStore, JoinedTableWithoutChangesIsNeitherWrittenNorSynced)
{
    TempWorld world;
    Pair changed(world.Path("changed.db"));
    Pair unchanged(world.Path("unchanged.db"));
    DatabaseWriteTransaction transaction;
    uint64_t const id = AddRow(changed, transaction, {1, 1});
    AddRow(unchanged, transaction, {2, 2});
    ASSERT_TRUE(transaction.Commit());
    std::vector<uint8_t> const before = ReadBytes(world.Path("unchanged.db"));

    DatabaseTransaction::IoHook = CountTableIo;
    transaction.AddTable(&unchanged);
    std::get<1>(changed.GetRow(id)->Change()) = 5;
    transaction.AddTable(&changed);
    bool const committed = transaction.Commit();
    DatabaseTransaction::IoHook = nullptr;
    EXPECT_TRUE(committed);
    EXPECT_EQ(s_TableWrites, 1);  // the changed row, in place; the headers are as they were
    EXPECT_EQ(s_TableSyncs, 1);
    EXPECT_EQ(ReadBytes(world.Path("unchanged.db")), before);
}
