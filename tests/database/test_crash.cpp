// A scripted commit over three tables, stopped at every write and every sync in turn: in a forked
// child that ends with _exit there, and in process by making that operation fail. After the
// journal is replayed every table opens and holds its rows from before the commit or from after it.
#include "test_store_fixture.h"

#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
using Names = DatabaseTable<uint64_t, std::string>;
using Pairs = DatabaseTable<uint64_t, uint64_t>;
using Blobs = DatabaseTable<uint64_t, std::vector<uint8_t>>;
std::vector<std::string> const cFiles = {"names.db", "pairs.db", "blobs.db"};

struct State
{
    std::map<uint64_t, Names::RowTuple> NameRows;
    std::map<uint64_t, Pairs::RowTuple> PairRows;
    std::map<uint64_t, Blobs::RowTuple> BlobRows;
    bool operator==(State const&) const = default;
};

struct Tables
{
    explicit Tables(std::string const& folder)
        : NameTable(folder + cFiles[0]), PairTable(folder + cFiles[1]), BlobTable(folder + cFiles[2])
    {
    }
    State Snapshot() const { return {::Snapshot(NameTable), ::Snapshot(PairTable), ::Snapshot(BlobTable)}; }
    Names NameTable;
    Pairs PairTable;
    Blobs BlobTable;
};

// Rows with free records between them, as a world has after some play.
void BuildStart(std::string const& folder)
{
    Tables tables(folder);
    DatabaseWriteTransaction transaction;
    for (uint64_t i = 1; i <= 6; ++i)
        AddRow(tables.NameTable, transaction, {i, std::string(i * 3, char('a' + i))});
    for (uint64_t i = 1; i <= 5; ++i)
        AddRow(tables.PairTable, transaction, {i, i * i});
    for (uint64_t i = 1; i <= 3; ++i)
        AddRow(tables.BlobTable, transaction, {i, std::vector<uint8_t>(i * 5, uint8_t(i))});
    ASSERT_TRUE(transaction.Commit());
    RemoveRow(tables.NameTable, transaction, 5);
    RemoveRow(tables.BlobTable, transaction, 2);
    ASSERT_TRUE(transaction.Commit());
}

// The commit under test: deletes, rows that grow out of their records, changes in place, rows
// that take free records and rows appended at the end, in all three tables.
bool RunScript(Tables& tables)
{
    DatabaseWriteTransaction transaction;
    RemoveRow(tables.NameTable, transaction, 2);
    std::get<1>(tables.NameTable.GetRow(3)->Change()) = std::string(40, 'G');  // grows, moves
    std::get<0>(tables.NameTable.GetRow(4)->Change()) = 444;                   // in place
    AddRow(tables.NameTable, transaction, {70, std::string(14, 'f')});        // the free record of row 5
    AddRow(tables.NameTable, transaction, {80, std::string(30, 'n')});        // appended

    transaction.AddTable(&tables.PairTable);
    RemoveRow(tables.PairTable, transaction, 1);
    std::get<1>(tables.PairTable.GetRow(2)->Change()) = 2222;
    AddRow(tables.PairTable, transaction, {6, 36});

    transaction.AddTable(&tables.BlobTable);
    std::get<1>(tables.BlobTable.GetRow(1)->Change()).resize(50, 9);  // grows, moves
    AddRow(tables.BlobTable, transaction, {4, std::vector<uint8_t>(10, 4)});
    return transaction.Commit();
}

void CopyFolder(std::string const& from, std::string const& to)
{
    std::filesystem::create_directory(to);
    for (std::string const& name : cFiles)
        std::filesystem::copy_file(from + name, to + name, std::filesystem::copy_options::overwrite_existing);
}

int s_StopAt = -1;
int s_Count = 0;
bool StopHere(EDatabaseIo)
{
    if (s_Count++ == s_StopAt)
        _exit(3);
    return true;
}
bool FailHere(EDatabaseIo)
{
    return s_Count++ != s_StopAt;
}

struct HookGuard
{
    explicit HookGuard(DatabaseIoHook hook) { DatabaseTransaction::IoHook = hook; }
    ~HookGuard() { DatabaseTransaction::IoHook = nullptr; }
};

// Replays, reopens and compares; every table must open.
State Recover(std::string const& folder)
{
    std::string error;
    EXPECT_TRUE(DatabaseTransaction::ApplyCommitFile(folder, cFiles, error)) << error;
    EXPECT_FALSE(File_t::Exists(folder + "db.commit"));
    Tables tables(folder);
    return tables.Snapshot();
}

class DatabaseCrash : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Start = World.Folder + "start/";
        std::filesystem::create_directory(Start);
        Settings::WorldFolder = Start;
        BuildStart(Start);
        {
            Tables tables(Start);
            Before = tables.Snapshot();
        }
        std::string const dry = World.Folder + "dry/";
        CopyFolder(Start, dry);
        Settings::WorldFolder = dry;
        Tables tables(dry);
        ASSERT_TRUE(RunScript(tables));
        After = tables.Snapshot();
        ASSERT_NE(Before, After);
    }

    TempWorld World;
    std::string Start;
    State Before;
    State After;
};
}  // namespace

TEST_F(DatabaseCrash, StopAtEveryWriteAndSyncLeavesTheStateBeforeOrAfter)
{
    int stops = 0;
    bool finished = false;
    for (int at = 0; !finished && at < 1000; ++at)
    {
        SCOPED_TRACE(at);
        std::string const folder = World.Folder + "crash" + std::to_string(at) + "/";
        CopyFolder(Start, folder);
        Settings::WorldFolder = folder;
        pid_t const child = fork();
        ASSERT_GE(child, 0);
        if (child == 0)
        {
            s_StopAt = at;
            s_Count = 0;
            DatabaseTransaction::IoHook = StopHere;
            Tables tables(folder);
            _exit(RunScript(tables) ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        int const code = WEXITSTATUS(status);
        ASSERT_TRUE(code == 0 || code == 3) << code;
        finished = code == 0;
        stops += code == 3;
        State const recovered = Recover(folder);
        if (finished)
            EXPECT_EQ(recovered, After);
        else
            EXPECT_TRUE(recovered == Before || recovered == After);
        std::filesystem::remove_all(folder);
    }
    EXPECT_TRUE(finished);
    EXPECT_GT(stops, 15);  // journal, three tables' writes and syncs, directory syncs
}

TEST_F(DatabaseCrash, FailureAtEveryWriteAndSyncReturnsFalseAndIsUndone)
{
    bool finished = false;
    int undone = 0;
    for (int at = 0; !finished && at < 1000; ++at)
    {
        SCOPED_TRACE(at);
        std::string const folder = World.Folder + "fail" + std::to_string(at) + "/";
        CopyFolder(Start, folder);
        Settings::WorldFolder = folder;
        bool committed = false;
        {
            Tables tables(folder);
            s_StopAt = at;
            s_Count = 0;
            HookGuard guard(FailHere);
            committed = RunScript(tables);
            finished = s_Count <= at;
            EXPECT_EQ(committed, finished);
            if (!committed)
            {
                // No joined table is used or written again in this run.
                EXPECT_FALSE(tables.NameTable.Valid);
                EXPECT_FALSE(tables.PairTable.Valid);
                EXPECT_FALSE(tables.BlobTable.Valid);
                DatabaseWriteTransaction later;
                EXPECT_EQ(AddRow(tables.PairTable, later, {1, 1}), 0u);
            }
            EXPECT_TRUE(DatabaseTransaction::TablesToFlush.empty());
        }
        // Undone, unless the failure hit the sync after the journal was removed: the outcome is
        // then not known to be durable, but it is whole.
        State const recovered = Recover(folder);
        if (committed)
            EXPECT_EQ(recovered, After);
        else
            EXPECT_TRUE(recovered == Before || recovered == After);
        undone += !committed && recovered == Before;
        std::filesystem::remove_all(folder);
    }
    EXPECT_TRUE(finished);
    EXPECT_GT(undone, 15);
}

TEST_F(DatabaseCrash, FailedJournalOpenTouchesNoTable)
{
    std::string const folder = World.Folder + "journal/";
    CopyFolder(Start, folder);
    Settings::WorldFolder = folder;
    std::map<std::string, std::vector<uint8_t>> files;
    for (std::string const& name : cFiles)
        files[name] = ReadBytes(folder + name);
    {
        // Another holder of the journal's lock.
        File_t holder;
        ASSERT_EQ(holder.Open(folder + "db.commit", 3, 0, 4, 0), 0);
        Tables tables(folder);
        EXPECT_FALSE(RunScript(tables));
    }
    for (std::string const& name : cFiles)
        EXPECT_EQ(ReadBytes(folder + name), files[name]);
    EXPECT_EQ(Recover(folder), Before);
}
