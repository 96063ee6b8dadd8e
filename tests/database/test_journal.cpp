// The undo journal: the records a commit appends, and the replay at start-up.
#include "test_store_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

namespace
{
using Pair = DatabaseTable<uint64_t, uint64_t>;
std::string const cSignature = "uint64_t uint64_t";
std::vector<std::string> const cKnown = {"pair.db", "other.db"};

void UndoRecord(std::vector<uint8_t>& out, std::string const& path, uint64_t offset, std::vector<uint8_t> const& bytes)
{
    PutU32(out, uint32_t(path.size()));
    PutU32(out, uint32_t(bytes.size()));
    PutU64(out, offset);
    PutText(out, path);
    out.insert(out.end(), bytes.begin(), bytes.end());
}

std::vector<uint8_t> Bytes(std::string const& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

bool FailJournalWrites(EDatabaseIo operation) { return operation != EDatabaseIo::JournalWrite; }
bool FailTableWrites(EDatabaseIo operation) { return operation != EDatabaseIo::TableWrite; }

struct JournalHookGuard
{
    explicit JournalHookGuard(DatabaseIoHook hook) { DatabaseTransaction::IoHook = hook; }
    ~JournalHookGuard() { DatabaseTransaction::IoHook = nullptr; }
};
}  // namespace

TEST(DatabaseJournal, CommitWithoutChangesJournalsHeaderAndSignature)
{
    TempWorld world;
    std::string const path = world.Path("pair.db");
    {
        Pair table(path);
        DatabaseWriteTransaction transaction;
        AddRow(table, transaction, {5, 7});
    }
    std::vector<uint8_t> const before = ReadBytes(path);
    Pair table(path);
    File_t journal;
    ASSERT_EQ(journal.Open(world.Journal(), 3, 0, 4, 0), 0);
    ASSERT_TRUE(table.Commit(journal));
    journal.Close();

    std::vector<uint8_t> expected;
    UndoRecord(expected, path, 0, std::vector<uint8_t>(before.begin(), before.begin() + 12));
    UndoRecord(expected, path, 12, Bytes(cSignature));
    EXPECT_EQ(ReadBytes(world.Journal()), expected);
    EXPECT_EQ(ReadBytes(path), before);
}

TEST(DatabaseJournal, FirstCommitJournalsAnEmptyHeaderTheSignatureAndEachEndRecordItReplaces)
{
    TempWorld world;
    std::string const path = world.Path("pair.db");
    Pair table(path);
    DatabaseWriteTransaction transaction;
    AddRow(table, transaction, {1, 2});
    AddRow(table, transaction, {3, 4});
    transaction.AddTable(&table);
    File_t journal;
    ASSERT_EQ(journal.Open(world.Journal(), 3, 0, 4, 0), 0);
    table.ProcessModifiedData();
    ASSERT_TRUE(table.Commit(journal));
    journal.Close();

    std::vector<uint8_t> emptyHeader;
    PutU64(emptyHeader, 0);
    PutU32(emptyHeader, uint32_t(cSignature.size()));
    uint64_t const first = 12 + cSignature.size();
    std::vector<uint8_t> expected;
    UndoRecord(expected, path, 0, emptyHeader);
    UndoRecord(expected, path, 12, Bytes(cSignature));
    UndoRecord(expected, path, first, std::vector<uint8_t>(12, 0));
    UndoRecord(expected, path, first + 12 + 16, std::vector<uint8_t>(12, 0));
    EXPECT_EQ(ReadBytes(world.Journal()), expected);
    EXPECT_EQ(ReadBytes(path).size(), first + 2 * 28 + 12);

    // A journal left in place would block the transaction's own commit.
    File_t::Delete(world.Journal());
    ASSERT_TRUE(transaction.Commit());
}

TEST(DatabaseJournal, UndoOfAFirstCommitLeavesAnEmptyTable)
{
    TempWorld world;
    std::string const path = world.Path("pair.db");
    std::vector<uint8_t> journal;
    {
        Pair table(path);
        DatabaseWriteTransaction transaction;
        AddRow(table, transaction, {1, 2});
        AddRow(table, transaction, {3, 4});
        table.ProcessModifiedData();
        File_t handle;
        ASSERT_EQ(handle.Open(world.Journal(), 3, 0, 4, 0), 0);
        ASSERT_TRUE(table.Commit(handle));
        journal = ReadBytes(world.Journal());
        File_t::Delete(world.Journal());
        table.Valid = false;  // the transaction must not commit it again
    }
    WriteBytes(world.Journal(), journal);
    std::string error;
    ASSERT_TRUE(DatabaseTransaction::ApplyCommitFile(world.Folder, cKnown, error)) << error;
    Pair table(path);
    EXPECT_TRUE(table.Rows.empty());
    EXPECT_EQ(table.LastRowId, 0u);
    EXPECT_EQ(table.EndRecordOffset, int64_t(12 + cSignature.size()));
}

TEST(DatabaseJournal, ReplayAppliesCompleteRecordsNewestFirstAndDeletesTheJournal)
{
    TempWorld world;
    std::string const path = world.Path("pair.db");
    std::vector<uint8_t> const original = Bytes("0123456789abcdef");
    std::vector<uint8_t> journal;
    UndoRecord(journal, path, 0, Bytes("AAAA"));   // oldest: what stays
    UndoRecord(journal, path, 2, Bytes("BBBB"));
    UndoRecord(journal, path, 0, Bytes("CC"));     // newest: applied first, then overwritten
    UndoRecord(journal, "/some/other/folder/pair.db", 14, Bytes("DD"));

    // Every cut of the journal: the whole records before the cut are applied, the rest ignored.
    std::vector<std::size_t> ends = {0};
    for (std::size_t at = 0, n = 0; n < 4; ++n)
    {
        at += 16 + (journal[at + 3] | journal[at + 2] << 8) + journal[at + 7];
        ends.push_back(at);
    }
    for (std::size_t cut = 0; cut <= journal.size(); ++cut)
    {
        SCOPED_TRACE(cut);
        WriteBytes(path, original);
        WriteBytes(world.Journal(), std::vector<uint8_t>(journal.begin(), journal.begin() + cut));
        std::string error;
        ASSERT_TRUE(DatabaseTransaction::ApplyCommitFile(world.Folder, cKnown, error)) << error;
        EXPECT_FALSE(File_t::Exists(world.Journal()));
        std::size_t whole = 0;
        while (whole + 1 < ends.size() && ends[whole + 1] <= cut)
            ++whole;
        // Newest first: the oldest record's bytes win where records overlap.
        std::vector<uint8_t> model = original;
        for (std::size_t r = whole; r-- > 0;)
        {
            static std::vector<std::pair<uint64_t, std::string>> const records = {
                {0, "AAAA"}, {2, "BBBB"}, {0, "CC"}, {14, "DD"}};
            std::copy(records[r].second.begin(), records[r].second.end(), model.begin() + records[r].first);
        }
        EXPECT_EQ(ReadBytes(path), model);
    }
}

TEST(DatabaseJournal, ReplayRefusesUnknownFilesAndUnwritableTargetsAndKeepsTheJournal)
{
    TempWorld world;
    std::string const path = world.Path("pair.db");
    WriteBytes(path, Bytes("0123456789"));
    std::vector<uint8_t> journal;
    UndoRecord(journal, path, 0, Bytes("AA"));
    UndoRecord(journal, world.Path("../../etc/passwd"), 0, Bytes("BB"));
    WriteBytes(world.Journal(), journal);
    std::string error;
    EXPECT_FALSE(DatabaseTransaction::ApplyCommitFile(world.Folder, cKnown, error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(ReadBytes(path), Bytes("0123456789"));
    EXPECT_EQ(ReadBytes(world.Journal()), journal);

    // A table file that is held open cannot be restored: stop, keep the journal.
    journal.clear();
    UndoRecord(journal, path, 0, Bytes("AA"));
    WriteBytes(world.Journal(), journal);
    {
        File_t held;
        ASSERT_EQ(held.Open(path, 3, 0, 3, 0), 0);
        EXPECT_FALSE(DatabaseTransaction::ApplyCommitFile(world.Folder, cKnown, error));
        EXPECT_EQ(ReadBytes(world.Journal()), journal);
    }
    EXPECT_TRUE(DatabaseTransaction::ApplyCommitFile(world.Folder, cKnown, error)) << error;
    EXPECT_EQ(ReadBytes(path), Bytes("AA23456789"));
}

TEST(DatabaseJournal, ReplaySkipsRecordsOfMissingFilesAndNeverCreatesThem)
{
    TempWorld world;
    WriteBytes(world.Path("pair.db"), Bytes("0123"));
    std::vector<uint8_t> journal;
    UndoRecord(journal, world.Path("other.db"), 0, Bytes("XX"));
    UndoRecord(journal, world.Path("pair.db.temp"), 0, Bytes("YY"));
    UndoRecord(journal, world.Path("pair.db"), 1, Bytes("ZZ"));
    // A damaged tail whose path length cannot be met ends the reading without an allocation.
    PutU32(journal, 0xFFFFFFFFu);
    PutU32(journal, 0xFFFFFFFFu);
    PutU64(journal, 0);
    WriteBytes(world.Journal(), journal);
    std::string error;
    EXPECT_TRUE(DatabaseTransaction::ApplyCommitFile(world.Folder, cKnown, error)) << error;
    EXPECT_FALSE(File_t::Exists(world.Path("other.db")));
    EXPECT_FALSE(File_t::Exists(world.Path("pair.db.temp")));
    EXPECT_EQ(ReadBytes(world.Path("pair.db")), Bytes("0ZZ3"));
    EXPECT_FALSE(File_t::Exists(world.Journal()));
    // No journal at all is nothing to do.
    EXPECT_TRUE(DatabaseTransaction::ApplyCommitFile(world.Folder, cKnown, error));
}

TEST(DatabaseJournal, FailedAppendLeavesTheJournalEndingWithItsLastWholeRecord)
{
    TempWorld world;
    Pair table(world.Path("pair.db"));
    File_t journal;
    ASSERT_EQ(journal.Open(world.Journal(), 3, 0, 4, 0), 0);
    unsigned char const bytes[4] = {1, 2, 3, 4};
    ASSERT_TRUE(table.AddToCommitFile(journal, bytes, 4, 99));
    std::vector<uint8_t> const whole = ReadBytes(world.Journal());
    EXPECT_EQ(whole.size(), 16 + world.Path("pair.db").size() + 4);
    {
        JournalHookGuard guard(FailJournalWrites);
        EXPECT_FALSE(table.AddToCommitFile(journal, bytes, 4, 100));
    }
    EXPECT_EQ(ReadBytes(world.Journal()), whole);
    EXPECT_TRUE(table.AddToCommitFile(journal, bytes, 4, 101));
    EXPECT_EQ(ReadBytes(world.Journal()).size(), 2 * whole.size());
}

// A journal names table files by their place in the world folder; what lies there must be the
// table file itself, and a record must not reach past the file's end. Otherwise nothing is
// written, the journal stays and start-up stops with the reason.
TEST(DatabaseJournal, ReplayRefusesLinksAndRecordsPastTheEndAndWritesNothing)
{
    TempWorld world;
    std::string const outside = world.Path("outside.txt");
    std::string const path = world.Path("pair.db");
    std::vector<uint8_t> const original = Bytes("0123456789abcdefghij");
    struct Case
    {
        char const* What;
        std::string Target;  // the journal's record names this file
        uint64_t Offset;
        std::vector<uint8_t> Saved;
        bool Link;           // the target is a symbolic link to `outside`
    };
    std::vector<Case> const cases = {
        {"link named like a table file", world.Path("other.db"), 0, Bytes("XX"), true},
        {"link named like a rewrite file", world.Path("pair.db.temp"), 0, Bytes("XX"), true},
        {"offset of 2^40", path, uint64_t(1) << 40, Bytes("XX"), false},
        {"offset of 2^30", path, uint64_t(1) << 30, Bytes("XX"), false},
        {"record just past the end", path, original.size() + 1, Bytes("X"), false},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.What);
        WriteBytes(path, original);
        WriteBytes(outside, original);
        ::unlink(world.Path("other.db").c_str());
        ::unlink(world.Path("pair.db.temp").c_str());
        if (c.Link)
        {
            ASSERT_EQ(::symlink(outside.c_str(), c.Target.c_str()), 0);
        }
        std::vector<uint8_t> journal;
        UndoRecord(journal, path, 0, Bytes("AA"));
        UndoRecord(journal, c.Target, c.Offset, c.Saved);
        WriteBytes(world.Journal(), journal);
        std::string error;
        EXPECT_FALSE(DatabaseTransaction::ApplyCommitFile(world.Folder, cKnown, error));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(ReadBytes(world.Journal()), journal);
        EXPECT_EQ(ReadBytes(path), original);
        EXPECT_EQ(ReadBytes(outside), original);
        struct stat status{};
        ASSERT_EQ(::stat(path.c_str(), &status), 0);
        EXPECT_EQ(uint64_t(status.st_size), original.size());
    }

    // A journal that is itself a link is refused as well.
    ::unlink(world.Path("other.db").c_str());
    ::unlink(world.Path("pair.db.temp").c_str());
    std::vector<uint8_t> journal;
    UndoRecord(journal, path, 0, Bytes("AA"));
    WriteBytes(outside, journal);
    File_t::Delete(world.Journal());
    ASSERT_EQ(::symlink(outside.c_str(), world.Journal().c_str()), 0);
    std::string error;
    EXPECT_FALSE(DatabaseTransaction::ApplyCommitFile(world.Folder, cKnown, error));
    EXPECT_EQ(ReadBytes(path), original);
}

// A commit interrupted after its journal was durable but before it wrote anything leaves records
// past the end (the end records of appended rows, a new file's header and signature): they are
// no damage, the file keeps its size and opens as it was.
TEST(DatabaseJournal, RecordsOfWritesThatNeverHappenedLeaveTheFileAsItWas)
{
    TempWorld world;
    std::string const path = world.Path("pair.db");
    for (bool existing : {false, true})
    {
        SCOPED_TRACE(existing);
        File_t::Delete(path);
        if (existing)
        {
            Pair table(path);
            DatabaseWriteTransaction transaction;
            AddRow(table, transaction, {5, 7});
        }
        std::vector<uint8_t> const before = File_t::Exists(path) ? ReadBytes(path) : std::vector<uint8_t>();
        std::vector<uint8_t> journal;
        {
            Pair table(path);
            DatabaseWriteTransaction transaction;
            AddRow(table, transaction, {1, 2});
            AddRow(table, transaction, {3, 4});
            table.ProcessModifiedData();
            File_t handle;
            ASSERT_EQ(handle.Open(world.Journal(), 3, 0, 4, 0), 0);
            {
                JournalHookGuard guard(FailTableWrites);
                ASSERT_FALSE(table.Commit(handle));
            }
            journal = ReadBytes(world.Journal());
            File_t::Delete(world.Journal());
            table.Valid = false;
        }
        WriteBytes(world.Journal(), journal);
        std::string error;
        ASSERT_TRUE(DatabaseTransaction::ApplyCommitFile(world.Folder, cKnown, error)) << error;
        EXPECT_EQ(ReadBytes(path), before);
        Pair table(path);
        EXPECT_EQ(table.Rows.size(), existing ? 1u : 0u);
    }
}

namespace
{
// The journal as it stands when a commit is about to remove it.
std::vector<uint8_t> s_JournalAtRemoval;
bool CopyJournalAtRemoval(EDatabaseIo operation)
{
    if (operation == EDatabaseIo::Remove)
        s_JournalAtRemoval = ReadBytes(DatabaseTransaction::GetCommitFilePath());
    return true;
}
}  // namespace

// A commit removes its journal without syncing the folder, so after a power cut the journal can
// come back. It must then restore nothing: the commit had been reported durable.
TEST(DatabaseJournal, JournalOfADurableCommitThatComesBackRestoresNothing)
{
    TempWorld world;
    std::string const path = world.Path("pair.db");
    std::vector<uint8_t> committed;
    uint64_t id = 0;
    {
        Pair table(path);
        DatabaseWriteTransaction transaction;
        id = AddRow(table, transaction, {5, 7});
        AddRow(table, transaction, {6, 8});
        ASSERT_TRUE(transaction.Commit());
        std::get<1>(table.GetRow(id)->Change()) = 70;
        transaction.AddTable(&table);
        s_JournalAtRemoval.clear();
        {
            JournalHookGuard guard(CopyJournalAtRemoval);
            ASSERT_TRUE(transaction.Commit());
        }
        committed = ReadBytes(path);
    }
    ASSERT_GT(s_JournalAtRemoval.size(), 16u);
    WriteBytes(world.Journal(), s_JournalAtRemoval);
    std::string error;
    ASSERT_TRUE(DatabaseTransaction::ApplyCommitFile(world.Folder, cKnown, error)) << error;
    EXPECT_FALSE(File_t::Exists(world.Journal()));
    EXPECT_EQ(ReadBytes(path), committed);
    Pair reopened(path);
    ASSERT_NE(reopened.GetRow(id), nullptr);
    EXPECT_EQ(std::get<1>(reopened.GetRow(id)->Columns), 70u);
}
