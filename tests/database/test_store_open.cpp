// Opening damaged and unusual table files: each gives its exact message or outcome, and opening
// never changes the file.
#include "test_store_fixture.h"

#include <cstring>
#include <unistd.h>

namespace
{
using Named = DatabaseTable<uint64_t, std::string>;
std::string const cOpenSignature = "uint64_t std::string";

std::vector<uint8_t> Header(uint64_t lastRowId, std::string const& signature, uint32_t length)
{
    std::vector<uint8_t> out;
    PutU64(out, lastRowId);
    PutU32(out, length);
    PutText(out, signature);
    return out;
}
std::vector<uint8_t> Header(uint64_t lastRowId) { return Header(lastRowId, cOpenSignature, uint32_t(cOpenSignature.size())); }

// A live record of a Named row, or any record header with the given payload.
void Row(std::vector<uint8_t>& out, uint64_t id, uint64_t value, std::string const& text)
{
    PutU32(out, uint32_t(8 + text.size() + 1));
    PutU64(out, id);
    PutU64(out, value);
    PutText(out, text);
    out.push_back(0);
}
void Record(std::vector<uint8_t>& out, uint32_t size, uint64_t id, std::size_t payloadBytes)
{
    PutU32(out, size);
    PutU64(out, id);
    out.resize(out.size() + payloadBytes, 0xAB);
}

struct OpenCase
{
    char const* Name;
    std::vector<uint8_t> Bytes;
    char const* Error;  // null: opens
    std::size_t Rows;
    int64_t EndRecordOffset;
    std::size_t FreeRecords;
};

std::vector<OpenCase> Cases()
{
    uint64_t const chain = 12 + cOpenSignature.size();
    std::vector<OpenCase> cases;
    for (std::size_t size = 0; size < 12; ++size)
        cases.push_back({"short file", std::vector<uint8_t>(size, 0x5A), nullptr, 0, -1, 0});

    cases.push_back({"signature longer than the file", Header(0, cOpenSignature.substr(0, 5), 1000), "Invalid database file.", 0, -1, 0});
    cases.push_back({"signature length at its maximum", Header(0, "", 0xFFFFFFFFu), "Invalid database file.", 0, -1, 0});
    cases.push_back({"another layout", Header(0, "uint64_t uint64_t", 17), "Incompatible database format.", 0, -1, 0});
    cases.push_back({"signature with a trailing zero", Header(0, cOpenSignature + '\0', uint32_t(cOpenSignature.size() + 1)),
                     "Incompatible database format.", 0, -1, 0});
    cases.push_back({"header only", Header(3), nullptr, 0, -1, 0});

    std::vector<uint8_t> bytes = Header(2);
    Row(bytes, 1, 10, "a");
    bytes.resize(bytes.size() + 5, 0);
    cases.push_back({"record header cut short", bytes, nullptr, 1, int64_t(chain + 12 + 10), 0});

    bytes = Header(2);
    Row(bytes, 1, 10, "abc");
    bytes.resize(bytes.size() - 2);
    cases.push_back({"payload cut short", bytes, "Cannot read database files.", 0, -1, 0});

    bytes = Header(2);
    Record(bytes, 0xFFFFFFF0u, 1, 20);
    cases.push_back({"live record longer than the file", bytes, "Cannot read database files.", 0, -1, 0});

    bytes = Header(2);
    Row(bytes, 1, 10, "a");
    Record(bytes, 0xFFFFFFF0u, 0, 20);
    cases.push_back({"free record longer than the file", bytes, nullptr, 1, int64_t(chain + 22), 0});

    bytes = Header(3);
    Row(bytes, 1, 10, "a");
    Record(bytes, 7, 0, 7);
    Record(bytes, 0, 0, 0);
    Row(bytes, 2, 20, "after the end");
    cases.push_back({"records after the end record", bytes, nullptr, 1, int64_t(chain + 22 + 19), 1});

    bytes = Header(3);
    Row(bytes, 1, 10, "first");
    Row(bytes, 1, 11, "stale");
    cases.push_back({"duplicate row id", bytes, nullptr, 1, -1, 0});

    bytes = Header(3);
    PutU32(bytes, 8);
    PutU64(bytes, 1);
    PutU64(bytes, 10);  // the text column is missing
    cases.push_back({"payload shorter than the row", bytes, nullptr, 1, -1, 0});
    return cases;
}
}  // namespace

TEST(DatabaseStoreOpen, DamagedFilesGiveTheirMessageOrOutcomeAndStayUnchanged)
{
    TempWorld world;
    for (OpenCase const& c : Cases())
    {
        SCOPED_TRACE(c.Name);
        std::string const path = world.Path("case.db");
        WriteBytes(path, c.Bytes);
        if (c.Error)
        {
            try
            {
                Named table(path);
                ADD_FAILURE() << "opened";
            }
            catch (std::runtime_error const& e)
            {
                EXPECT_STREQ(e.what(), c.Error);
            }
        }
        else
        {
            Named table(path);
            EXPECT_EQ(table.Rows.size(), c.Rows);
            EXPECT_EQ(table.EndRecordOffset, c.EndRecordOffset);
            EXPECT_EQ(table.FreeRecords.size(), c.FreeRecords);
            if (c.Bytes.size() < 12)
            {
                EXPECT_EQ(table.LastRowId, 0u);
            }
        }
        EXPECT_EQ(ReadBytes(path), c.Bytes);
        File_t::Delete(path);
    }
}

TEST(DatabaseStoreOpen, FirstOfTwoRecordsWithOneIdWinsAndTheOtherIsFreedAtTheNextCommit)
{
    TempWorld world;
    std::string const path = world.Path("dup.db");
    std::vector<uint8_t> bytes = Header(1);
    Row(bytes, 1, 10, "first");
    Row(bytes, 1, 11, "stale");
    WriteBytes(path, bytes);
    {
        Named table(path);
        EXPECT_EQ(std::get<1>(table.Rows.at(1).Columns), "first");
        EXPECT_EQ(table.RowOffsets.at(1), 12 + cOpenSignature.size());
        DatabaseWriteTransaction transaction;
        RemoveRow(table, transaction, 1);
        ASSERT_TRUE(transaction.Commit());
    }
    Named reopened(path);
    EXPECT_TRUE(reopened.Rows.empty());  // the stale copy does not come back
    EXPECT_EQ(reopened.FreeRecords.size(), 2u);
}

TEST(DatabaseStoreOpen, RowLocationsOfTheIndexFileAreTakenOnlyWhenTheRecordCarriesThatId)
{
    TempWorld world;
    std::string const path = world.Path("located.db");
    std::vector<uint8_t> bytes = Header(9);
    Row(bytes, 1, 10, "in the chain");
    uint64_t const end = bytes.size();
    Record(bytes, 0, 0, 0);
    uint64_t const located = bytes.size();
    Row(bytes, 5, 50, "beyond the end");
    uint64_t const other = bytes.size();
    Row(bytes, 6, 60, "another id");
    WriteBytes(path, bytes);

    std::vector<uint8_t> index;
    PutU64(index, 4);
    PutU64(index, 3);
    PutU64(index, 5), PutU64(index, located);       // taken, and loaded now
    PutU64(index, 7), PutU64(index, other);         // the record there is row 6
    PutU64(index, 8), PutU64(index, 1u << 30);      // past the end of the file
    PutU64(index, 1), PutU64(index, located);       // row 1 is known from the chain
    PutU64(index, 100), PutU32(index, 3), PutU32(index, 0), PutText(index, "0_1");
    PutU64(index, 200), PutU32(index, 4096), PutU32(index, 0);  // too long: reading stops
    index.resize(index.size() + 4096, 'x');
    PutU64(index, 300), PutU32(index, 1), PutU32(index, 0), PutText(index, "1");
    WriteBytes(path + ".index", index);

    Named table(path);
    EXPECT_EQ(table.EndRecordOffset, int64_t(end));
    ASSERT_EQ(table.Rows.size(), 2u);
    EXPECT_EQ(std::get<1>(table.Rows.at(5).Columns), "beyond the end");
    EXPECT_EQ(table.RowOffsets, (std::map<uint64_t, uint64_t>{{1, 12 + cOpenSignature.size()}, {5, located}}));
    EXPECT_EQ(table.StoredIndexOffsets, (std::map<std::string, uint64_t>{{"0_1", 100}}));
    EXPECT_EQ(table.GetRow(7), nullptr);
    EXPECT_EQ(ReadBytes(path), bytes);
}

TEST(DatabaseStoreOpen, SecondOpeningOfAnOpenTableIsRefused)
{
    TempWorld world;
    Named table(world.Path("locked.db"));
    try
    {
        Named again(world.Path("locked.db"));
        ADD_FAILURE() << "opened twice";
    }
    catch (std::runtime_error const& e)
    {
        EXPECT_STREQ(e.what(), "Cannot open database files.");
    }
    EXPECT_TRUE(File_t::Exists(world.Path("locked.db.index")));
    EXPECT_TRUE(File_t::Exists(world.Path("locked.db.indexdata")));
}

namespace
{
// Resident memory of this process in KiB: the peak since the last reset, or the current value.
long ResidentKiB(char const* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0)
            return std::atol(line.c_str() + std::strlen(field));
    return -1;
}
}  // namespace

// Opening follows the record chain with bounded reads: a 1-GiB sparse file whose chain holds two
// rows and then ends costs memory for two rows, not for the file.
TEST(DatabaseStoreOpen, SparseGigabyteFileOfTwoRowsOpensInAFewMegabytes)
{
    TempWorld world;
    std::string const path = world.Path("sparse.db");
    std::vector<uint8_t> bytes = Header(2);
    Row(bytes, 1, 10, "one");
    Row(bytes, 2, 20, "two");
    WriteBytes(path, bytes);
    ASSERT_EQ(::truncate(path.c_str(), off_t(1) << 30), 0);

    std::ofstream reset("/proc/self/clear_refs");
    reset << "5" << std::flush;
    bool const peakReset = reset.good();
    long const before = ResidentKiB("VmRSS:");
    {
        Named table(path);
        EXPECT_EQ(table.Rows.size(), 2u);
        EXPECT_EQ(std::get<1>(table.Rows.at(2).Columns), "two");
        EXPECT_EQ(table.EndRecordOffset, int64_t(bytes.size()));
    }
    if (!peakReset || before < 0)
        GTEST_SKIP() << "the peak resident size of this process cannot be reset here";
    long const peak = ResidentKiB("VmHWM:");
    EXPECT_LT(peak - before, 16 * 1024) << "opening raised resident memory by " << (peak - before) << " KiB";
}
