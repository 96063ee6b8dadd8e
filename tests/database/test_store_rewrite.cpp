// Rewriting a table file into a layout with appended columns.
#include "test_store_fixture.h"

namespace
{
using Old = DatabaseTable<uint64_t, std::string>;
using New = DatabaseTable<uint64_t, std::string, uint64_t>;
using Convert = std::function<std::tuple<uint64_t>(std::tuple<uint64_t, std::string> const&)>;

std::tuple<uint64_t> Doubled(std::tuple<uint64_t, std::string> const& row) { return {std::get<0>(row) * 2}; }

bool FailTableSyncs(EDatabaseIo operation) { return operation != EDatabaseIo::TableSync; }

// Rows 3, 7 and 12 with LastRowId 15 and free records left by the others.
void BuildOld(std::string const& path)
{
    Old table(path);
    DatabaseWriteTransaction transaction;
    for (uint64_t i = 1; i <= 15; ++i)
        AddRow(table, transaction, {i, "row " + std::to_string(i)});
    ASSERT_TRUE(transaction.Commit());
    for (uint64_t i = 1; i <= 15; ++i)
        if (i != 3 && i != 7 && i != 12)
            RemoveRow(table, transaction, i);
}

std::vector<std::string> Leftovers(TempWorld const& world, std::string const& name)
{
    std::vector<std::string> found;
    for (char const* suffix : {".index", ".indexdata", ".temp", ".temp.index", ".temp.indexdata"})
        if (File_t::Exists(world.Path(name + suffix)))
            found.push_back(name + suffix);
    if (File_t::Exists(world.Journal()))
        found.push_back("db.commit");
    return found;
}
}  // namespace

TEST(DatabaseRewrite, RowsKeepTheirIdsAndValuesGainTheNewColumnsAndTheFileIsCompacted)
{
    TempWorld world;
    std::string const path = world.Path("t.db");
    BuildOld(path);
    std::size_t const oldSize = ReadBytes(path).size();
    // A ".temp" left by an interrupted rewrite is not taken over.
    {
        New stale(path + ".temp");
        DatabaseWriteTransaction transaction;
        AddRow(stale, transaction, {700, "stale", 1});
    }
    ASSERT_TRUE(Old::AddColumns<uint64_t>(path, Convert(Doubled)));
    EXPECT_TRUE(Leftovers(world, "t.db").empty());

    New table(path);
    EXPECT_EQ(table.LastRowId, 15u);
    EXPECT_TRUE(table.FreeRecords.empty());
    ASSERT_EQ(table.Rows.size(), 3u);
    for (uint64_t id : {3u, 7u, 12u})
        EXPECT_EQ(table.Rows.at(id).Columns, std::make_tuple(id, "row " + std::to_string(id), id * 2));
    EXPECT_LT(ReadBytes(path).size(), oldSize);
    DatabaseWriteTransaction transaction;
    EXPECT_EQ(AddRow(table, transaction, {1, "next", 0}), 16u);
}

TEST(DatabaseRewrite, MissingFileBecomesAnEmptyTableOfTheNewLayout)
{
    TempWorld world;
    std::string const path = world.Path("t.db");
    EXPECT_TRUE(Old::AddColumns<uint64_t>(path, Convert()));  // no row: the converter is never called
    EXPECT_TRUE(Leftovers(world, "t.db").empty());
    std::vector<uint8_t> expected;
    PutU64(expected, 0);
    std::string const signature = "uint64_t std::string uint64_t";
    PutU32(expected, uint32_t(signature.size()));
    PutText(expected, signature);
    EXPECT_EQ(ReadBytes(path), expected);
}

TEST(DatabaseRewrite, FailuresLeaveTheOldFileAndNoTemporaryFiles)
{
    TempWorld world;
    std::string const path = world.Path("t.db");
    BuildOld(path);
    std::vector<uint8_t> const before = ReadBytes(path);

    int calls = 0;
    Convert const throwsOnThird = [&](std::tuple<uint64_t, std::string> const& row) {
        if (++calls == 3)
            throw std::runtime_error("conversion failed");
        return Doubled(row);
    };
    EXPECT_THROW(Old::AddColumns<uint64_t>(path, throwsOnThird), std::runtime_error);
    EXPECT_THROW(Old::AddColumns<uint64_t>(path, Convert()), std::bad_function_call);
    EXPECT_EQ(ReadBytes(path), before);
    EXPECT_EQ(Leftovers(world, "t.db"), (std::vector<std::string>{"t.db.index", "t.db.indexdata"}));

    // Syncs that fail also fail the undo, so the journal stays for the next start.
    DatabaseTransaction::IoHook = FailTableSyncs;
    EXPECT_FALSE(Old::AddColumns<uint64_t>(path, Convert(Doubled)));
    DatabaseTransaction::IoHook = nullptr;
    EXPECT_TRUE(DatabaseTransaction::IsJournalKept());
    EXPECT_EQ(ReadBytes(path), before);
    EXPECT_EQ(Leftovers(world, "t.db"), (std::vector<std::string>{"t.db.index", "t.db.indexdata", "db.commit"}));
    EXPECT_TRUE(DatabaseTransaction::TablesToFlush.empty());
    std::string error;
    EXPECT_TRUE(DatabaseTransaction::ApplyCommitFile(world.Folder, {"t.db"}, error)) << error;
    EXPECT_FALSE(DatabaseTransaction::IsJournalKept());
    EXPECT_FALSE(File_t::Exists(path + ".temp"));

    // A file of another layout is refused before anything is written, deleted or moved.
    try
    {
        New::AddColumns<uint64_t>(path, {});
        ADD_FAILURE() << "rewrote";
    }
    catch (std::runtime_error const& e)
    {
        EXPECT_STREQ(e.what(), "Incompatible database format.");
    }
    EXPECT_EQ(ReadBytes(path), before);
}
