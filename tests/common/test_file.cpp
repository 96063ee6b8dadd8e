// Files, memory files, listings and directories against a real temporary folder.
#include "common/file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
class FileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/vs_file_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_Dir = pattern;
    }
    void TearDown() override { RmDir(m_Dir, true); }

    std::string Path(std::string const& name) const { return m_Dir + "/" + name; }
    void WriteFile(std::string const& name, std::string const& content) const
    {
        std::ofstream(Path(name), std::ios::binary) << content;
    }
    std::string ReadFile(std::string const& name) const
    {
        std::ifstream in(Path(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::string m_Dir;
};

std::vector<std::string> Names(FileList_t const& list)
{
    std::vector<std::string> names;
    for (FileList_t::FileDesc_t const& entry : list)
        names.push_back(entry.Name);
    return names;
}
}  // namespace

TEST_F(FileTest, OpenResultCodes)
{
    WriteFile("existing", "data");
    struct Case
    {
        char const* name;
        unsigned int access, share, creation;
        int expected;
    };
    Case const cases[] = {
        {"existing", 3, 0, File_t::CREATE_NEW, FILE_RESULT_ALREADY_EXISTS},
        {"missing", 1, 0, File_t::OPEN_EXISTING, FILE_RESULT_OPEN_FAILED},
        {"missing", 3, 0, 7, FILE_RESULT_BAD_CREATION_MODE},
        {"missing", 3, 0, 0, FILE_RESULT_BAD_CREATION_MODE},
        {"nodir/file", 3, 0, File_t::OPEN_ALWAYS, FILE_RESULT_OPEN_FAILED},
        {"existing", 1, 1, File_t::OPEN_EXISTING, FILE_RESULT_SUCCESS},
        {"created", 2, 0, File_t::CREATE_NEW, FILE_RESULT_SUCCESS},
        {"existing", 3, 0, File_t::OPEN_ALWAYS, FILE_RESULT_SUCCESS},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(std::string(c.name) + " creation " + std::to_string(c.creation));
        File_t file;
        EXPECT_EQ(file.Open(Path(c.name), c.access, c.share, c.creation), c.expected);
        EXPECT_EQ(file.IsGood(), c.expected == FILE_RESULT_SUCCESS);
    }
    EXPECT_FALSE(File_t::Exists(Path("missing")));  // a refused mode creates nothing
    EXPECT_EQ(ReadFile("existing"), "data");        // OPEN_ALWAYS keeps the contents
}

TEST_F(FileTest, AdvisoryLockRefusesSecondHolder)
{
    File_t first;
    ASSERT_EQ(first.Open(Path("locked"), 3, 0, File_t::OPEN_ALWAYS), 0);

    // Exclusive and shared requests are both refused while an exclusive holder exists, even in the
    // same process; the refused object stays closed.
    for (unsigned int share : {0u, 1u})
    {
        File_t second;
        EXPECT_EQ(second.Open(Path("locked"), 1, share, File_t::OPEN_EXISTING), FILE_RESULT_LOCK_REFUSED);
        EXPECT_FALSE(second.IsGood());
        EXPECT_EQ(second.Flush(), FILE_RESULT_NOT_OPEN);
    }
    first.Close();
    File_t third;
    EXPECT_EQ(third.Open(Path("locked"), 1, 0, File_t::OPEN_EXISTING), 0);

    // Shared holders coexist, and keep an exclusive one out.
    File_t s1, s2, x;
    WriteFile("shared", "x");
    EXPECT_EQ(s1.Open(Path("shared"), 1, 1, File_t::OPEN_EXISTING), 0);
    EXPECT_EQ(s2.Open(Path("shared"), 1, 1, File_t::OPEN_EXISTING), 0);
    EXPECT_EQ(x.Open(Path("shared"), 3, 0, File_t::OPEN_EXISTING), FILE_RESULT_LOCK_REFUSED);
}

TEST_F(FileTest, TruncatingOpenLeavesLockedFileIntact)
{
    WriteFile("table", "rows that another holder still uses");
    File_t holder;
    ASSERT_EQ(holder.Open(Path("table"), 3, 0, File_t::OPEN_EXISTING), 0);

    File_t intruder;
    EXPECT_EQ(intruder.Open(Path("table"), 2, 0, File_t::CREATE_ALWAYS), FILE_RESULT_LOCK_REFUSED);
    EXPECT_EQ(ReadFile("table"), "rows that another holder still uses");

    holder.Close();
    EXPECT_EQ(intruder.Open(Path("table"), 2, 0, File_t::CREATE_ALWAYS), 0);
    EXPECT_EQ(intruder.GetSize(), 0u);
    // Read-only access with truncation empties the file as well.
    WriteFile("log", "old");
    File_t ro;
    EXPECT_EQ(ro.Open(Path("log"), 1, 0, File_t::CREATE_ALWAYS), 0);
    EXPECT_EQ(ro.GetSize(), 0u);
}

TEST_F(FileTest, ReadWritePositionsAndShortTransfers)
{
    File_t file;
    ASSERT_EQ(file.Open(Path("f"), 3, 0, File_t::CREATE_ALWAYS), 0);
    std::string const sixty(60, 'a');
    unsigned int done = 99;
    EXPECT_EQ(file.Write(sixty.data(), 60, done), 0);
    EXPECT_EQ(done, 60u);
    EXPECT_EQ(file.GetSize(), 60u);
    EXPECT_EQ(file.GetFilePointer(), 60);

    EXPECT_EQ(file.MoveFilePointer(0, ReadOnlyFileBase_t::FILE_BEGIN), 0);
    char buffer[100];
    EXPECT_EQ(file.Read(buffer, 100, done), FILE_RESULT_SHORT_TRANSFER);
    EXPECT_EQ(done, 60u);
    EXPECT_EQ(file.Read(buffer, 1, done), FILE_RESULT_SHORT_TRANSFER);  // at the end
    EXPECT_EQ(done, 0u);

    EXPECT_EQ(file.MoveFilePointer(-10, ReadOnlyFileBase_t::FILE_END), 0);
    EXPECT_EQ(file.GetFilePointer(), 50);
    EXPECT_EQ(file.MoveFilePointer(5, ReadOnlyFileBase_t::FILE_CURRENT), 0);
    EXPECT_EQ(file.GetFilePointer(), 55);
    EXPECT_EQ(file.MoveFilePointer(-100, ReadOnlyFileBase_t::FILE_BEGIN), EINVAL);
    EXPECT_EQ(file.GetFilePointer(), 55);
    EXPECT_EQ(file.Flush(), 0);

    // Writing through a read-only handle fails without moving anything.
    File_t ro;
    ASSERT_EQ(ro.Open(Path("ro"), 1, 0, File_t::OPEN_ALWAYS), 0);
    EXPECT_EQ(ro.Write("x", 1, done), FILE_RESULT_SHORT_TRANSFER);
    EXPECT_EQ(done, 0u);

    File_t closed;
    EXPECT_EQ(closed.Flush(), FILE_RESULT_NOT_OPEN);
    EXPECT_EQ(closed.Read(buffer, 1, done), FILE_RESULT_SHORT_TRANSFER);
    EXPECT_EQ(closed.GetSize(), 0u);
    EXPECT_EQ(closed.GetFilePointer(), -1);
}

TEST_F(FileTest, NewFilesAreOwnerOnly)
{
    File_t file;
    ASSERT_EQ(file.Open(Path("private"), 2, 0, File_t::CREATE_NEW), 0);
    struct stat st;
    ASSERT_EQ(stat(Path("private").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(MemoryFileTest, PositionRules)
{
    MemoryFile_t file(std::vector<unsigned char>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    using P = ReadOnlyFileBase_t;
    struct Case
    {
        int64_t start;
        long offset;
        P::EFilePointerPosition origin;
        int result;
        int64_t position;
    };
    Case const cases[] = {
        {5, 4, P::FILE_BEGIN, 0, 4},     {5, 11, P::FILE_BEGIN, 160, 0},   {5, -1, P::FILE_BEGIN, 160, 0},
        {5, 10, P::FILE_BEGIN, 0, 10},   {5, -3, P::FILE_END, 0, 7},       {5, 1, P::FILE_END, 160, 10},
        {5, -11, P::FILE_END, 160, 10},  {5, 2, P::FILE_CURRENT, 0, 7},    {5, 6, P::FILE_CURRENT, 160, 5},
        {5, -6, P::FILE_CURRENT, 160, 5}, {5, -5, P::FILE_CURRENT, 0, 0},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.offset) + " from " + std::to_string(c.origin));
        ASSERT_EQ(file.MoveFilePointer(c.start, P::FILE_BEGIN), 0);
        EXPECT_EQ(file.MoveFilePointer(c.offset, c.origin), c.result);
        EXPECT_EQ(file.GetFilePointer(), c.position);
    }
}

TEST(MemoryFileTest, ReadAndWriteAtTheEdges)
{
    MemoryFile_t file(std::vector<unsigned char>(10, 7));
    unsigned char buffer[20];
    unsigned int done = 0;
    ASSERT_EQ(file.MoveFilePointer(4, ReadOnlyFileBase_t::FILE_BEGIN), 0);
    EXPECT_EQ(file.Read(buffer, 20, done), 0);  // never 30, unlike a disk file
    EXPECT_EQ(done, 6u);
    EXPECT_EQ(file.GetFilePointer(), 10);
    EXPECT_EQ(file.Read(buffer, 1, done), 0);
    EXPECT_EQ(done, 0u);

    ASSERT_EQ(file.MoveFilePointer(8, ReadOnlyFileBase_t::FILE_BEGIN), 0);
    unsigned char const five[] = {1, 2, 3, 4, 5};
    EXPECT_EQ(file.Write(five, 5, done), 0);
    EXPECT_EQ(done, 5u);
    EXPECT_EQ(file.GetSize(), 13u);
    EXPECT_EQ(file.GetData(), (std::vector<unsigned char>{7, 7, 7, 7, 7, 7, 7, 7, 1, 2, 3, 4, 5}));

    // The view follows the same rules over bytes it does not own.
    std::vector<unsigned char> const bytes{9, 8, 7};
    MemoryFileView_t view(bytes);
    EXPECT_EQ(view.MoveFilePointer(-1, ReadOnlyFileBase_t::FILE_END), 0);
    EXPECT_EQ(view.Read(buffer, 5, done), 0);
    EXPECT_EQ(done, 1u);
    EXPECT_EQ(buffer[0], 7);
    EXPECT_EQ(view.MoveFilePointer(4, ReadOnlyFileBase_t::FILE_BEGIN), FILE_RESULT_POSITION_OUT_OF_RANGE);
}

TEST_F(FileTest, MemoryFileTakesTheRestOfADiskFile)
{
    std::string content(40000, 0);
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 31);
    WriteFile("big", content);
    File_t file;
    ASSERT_EQ(file.Open(Path("big"), 1, 0, File_t::OPEN_EXISTING), 0);
    ASSERT_EQ(file.MoveFilePointer(100, ReadOnlyFileBase_t::FILE_BEGIN), 0);
    MemoryFile_t memory(file);
    EXPECT_EQ(memory.GetFilePointer(), 0);
    ASSERT_EQ(memory.GetSize(), content.size() - 100);
    EXPECT_EQ(std::string(memory.GetData().begin(), memory.GetData().end()), content.substr(100));
    EXPECT_EQ(file.GetFilePointer(), static_cast<int64_t>(content.size()));

    MemoryFile_t empty(file);  // at the end already
    EXPECT_EQ(empty.GetSize(), 0u);
}

TEST_F(FileTest, ListingPutsDirectoriesFirstInBothOrders)
{
    WriteFile("b", "12345");
    WriteFile("a", "");
    WriteFile("B", "x");
    ASSERT_EQ(MkDir(Path("z")), 0);
    ASSERT_EQ(MkDir(Path("ab")), 0);
    ASSERT_EQ(symlink(Path("b").c_str(), Path("link").c_str()), 0);  // other kinds are skipped

    FileList_t const ascending(m_Dir.c_str(), true, FileList_t::SORT_BY_NAME, FileList_t::SORT_ASCENDING);
    EXPECT_EQ(Names(ascending), (std::vector<std::string>{".", "..", "ab", "z", "B", "a", "b"}));
    FileList_t const descending(m_Dir.c_str(), true, FileList_t::SORT_BY_NAME, FileList_t::SORT_DESCENDING);
    EXPECT_EQ(Names(descending), (std::vector<std::string>{"z", "ab", "..", ".", "b", "a", "B"}));

    for (FileList_t::FileDesc_t const& entry : ascending)
    {
        SCOPED_TRACE(entry.Name);
        if (entry.Name == "b")
        {
            EXPECT_EQ(entry.Size, 5u);
        }
        EXPECT_EQ(entry.IsDirectory, entry.Name == "." || entry.Name == ".." || entry.Name == "ab" || entry.Name == "z");
        if (entry.IsDirectory)
        {
            EXPECT_EQ(entry.Size, 0u);
        }
    }

    FileList_t const unsorted(m_Dir.c_str(), true, FileList_t::SORT_BY_NONE, FileList_t::SORT_ASCENDING);
    EXPECT_EQ(unsorted.size(), 7u);
    EXPECT_EQ(FileList_t(Path("missing").c_str()).size(), 0u);
    EXPECT_GT(FileList_t(nullptr).size(), 2u);  // lists "/"
}

TEST(QuickSortTest, MatchesStdSortOnAwkwardInputs)
{
    std::mt19937 random(12345);
    std::function<bool(int const&, int const&)> const greater = [](int const& a, int const& b) { return a > b; };
    std::function<bool(int const&, int const&)> const equal = [](int const& a, int const& b) { return a == b; };
    std::vector<std::vector<int>> inputs;
    for (int n : {0, 1, 2, 4, 5, 6, 17, 100, 1000})
    {
        std::vector<int> v(static_cast<size_t>(n));
        for (int& x : v)
            x = static_cast<int>(random() % 50);  // many duplicates
        inputs.push_back(v);
        std::vector<int> sorted(v);
        std::sort(sorted.begin(), sorted.end());
        inputs.push_back(sorted);
        inputs.push_back(std::vector<int>(sorted.rbegin(), sorted.rend()));
        inputs.push_back(std::vector<int>(static_cast<size_t>(n), 3));
    }
    std::vector<int> large(3000);  // already sorted: the deepest recursion of a last-element pivot
    for (size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<int>(i);
    inputs.push_back(large);

    for (std::vector<int> v : inputs)
    {
        std::vector<int> expected(v);
        std::sort(expected.begin(), expected.end());
        QuickSort<int>(v.data(), v.size(), greater, equal);
        EXPECT_EQ(v, expected);
    }
}

TEST_F(FileTest, MkDirAndRecursiveRmDir)
{
    EXPECT_EQ(MkDir(Path("d")), 0);
    EXPECT_EQ(MkDir(Path("d")), FILE_RESULT_ALREADY_EXISTS);
    EXPECT_EQ(MkDir(Path("missing/child")), FILE_RESULT_DIRECTORY_NOT_CREATED);

    ASSERT_EQ(MkDir(Path("d/e")), 0);
    ASSERT_EQ(MkDir(Path("d/e/f")), 0);
    WriteFile("d/1", "one");
    WriteFile("d/e/2", "two");
    WriteFile("d/e/f/3", "three");
    EXPECT_EQ(RmDir(Path("d"), false), ENOTEMPTY);
    EXPECT_EQ(RmDir(Path("d"), true), 0);
    EXPECT_FALSE(File_t::Exists(Path("d")));
    EXPECT_EQ(RmDir(Path("d"), true), ENOENT);

    // A link inside is neither followed nor removed: the target survives and the removal fails.
    ASSERT_EQ(MkDir(Path("keep")), 0);
    WriteFile("keep/precious", "p");
    ASSERT_EQ(MkDir(Path("g")), 0);
    ASSERT_EQ(symlink(Path("keep").c_str(), Path("g/link").c_str()), 0);
    EXPECT_EQ(RmDir(Path("g"), true), ENOTEMPTY);
    EXPECT_EQ(ReadFile("keep/precious"), "p");
}

TEST_F(FileTest, PathHelpers)
{
    WriteFile("src", "content");
    EXPECT_TRUE(File_t::Exists(Path("src")));
    EXPECT_TRUE(File_t::Exists(m_Dir));
    EXPECT_GT(File_t::GetWriteTime(Path("src")), 1600000000u);
    EXPECT_EQ(File_t::GetWriteTime(Path("missing")), 0u);

    EXPECT_TRUE(File_t::Copy(Path("src"), Path("copy"), false));
    EXPECT_EQ(ReadFile("copy"), "content");
    WriteFile("src", "new");
    EXPECT_TRUE(File_t::Copy(Path("src"), Path("copy"), false));  // replaces
    EXPECT_EQ(ReadFile("copy"), "new");
    EXPECT_FALSE(File_t::Copy(Path("src"), Path("src"), false));  // never truncates its own source
    EXPECT_EQ(ReadFile("src"), "new");
    EXPECT_FALSE(File_t::Copy(Path("missing"), Path("copy2"), false));
    EXPECT_FALSE(File_t::Exists(Path("copy2")));
    // A name with shell syntax is just a name.
    EXPECT_TRUE(File_t::Copy(Path("src"), Path("a b;$(touch x)"), false));
    EXPECT_EQ(ReadFile("a b;$(touch x)"), "new");
    EXPECT_FALSE(File_t::Exists(Path("x")));

    ASSERT_EQ(chmod(Path("copy").c_str(), 0400), 0);
    if (geteuid() != 0)  // root may write a read-only file anyway
    {
        EXPECT_FALSE(File_t::Copy(Path("src"), Path("copy"), false));
    }
    EXPECT_TRUE(File_t::Copy(Path("src"), Path("copy"), true));

    WriteFile("target", "old");
    EXPECT_TRUE(File_t::Move(Path("copy"), Path("target"), false));  // rename replaces a file by itself
    EXPECT_EQ(ReadFile("target"), "new");
    EXPECT_FALSE(File_t::Move(Path("copy"), Path("target"), true));  // source gone
    EXPECT_EQ(ReadFile("target"), "new");

    ASSERT_EQ(MkDir(Path("dir")), 0);
    ASSERT_EQ(MkDir(Path("full")), 0);
    WriteFile("full/x", "");
    EXPECT_FALSE(File_t::Move(Path("dir"), Path("full"), true));  // a non-empty directory cannot go
    ASSERT_EQ(MkDir(Path("empty")), 0);
    EXPECT_TRUE(File_t::Move(Path("dir"), Path("empty"), true));

    EXPECT_TRUE(File_t::Delete(Path("target")));
    EXPECT_FALSE(File_t::Delete(Path("target")));
    EXPECT_FALSE(File_t::Delete(Path("full")));  // not empty
    EXPECT_TRUE(File_t::Delete(Path("empty")));
}
