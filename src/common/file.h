// Files, in-memory files, directory listings and directory creation/removal.
//
// Readers and writers of the stored formats take ReadOnlyFileBase_t / FileBase_t, so the same code
// writes to disk (File_t) or to memory (MemoryFile_t). Every operation reports a numeric result
// (0 = success, see EFileResult); nothing here logs or throws except allocation failures.
//
// A File_t is either closed or open *and* holding its advisory whole-file lock (flock): a file one
// holder opened with share 0 cannot be opened again - by another process or by this one - until it is
// closed. The world folder's "lock" file and the table files rely on that.
//
// None of these objects is thread safe; share one between threads only under an outer lock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// Result codes of the file layer (the numbers of the Win32 codes they stand for). Any other positive
// value is the errno of a failed system call.
enum EFileResult : int
{
    FILE_RESULT_SUCCESS = 0,
    FILE_RESULT_OPEN_FAILED = 2,
    FILE_RESULT_DIRECTORY_NOT_CREATED = 3,
    FILE_RESULT_NOT_OPEN = 22,
    FILE_RESULT_SHORT_TRANSFER = 30,
    FILE_RESULT_POSITION_OUT_OF_RANGE = 160,
    FILE_RESULT_ALREADY_EXISTS = 183,
    FILE_RESULT_LOCK_REFUSED = -15,
    FILE_RESULT_BAD_CREATION_MODE = -16,
};

class ReadOnlyFileBase_t
{
public:
    // Same numbers as SEEK_SET, SEEK_CUR and SEEK_END.
    enum EFilePointerPosition : int
    {
        FILE_BEGIN = 0,
        FILE_CURRENT = 1,
        FILE_END = 2,
    };

    virtual ~ReadOnlyFileBase_t() = default;
    virtual int Read(void* buffer, unsigned int count, unsigned int& done) = 0;
    virtual uint64_t GetSize() const = 0;
    virtual int MoveFilePointer(long offset, EFilePointerPosition origin) = 0;
    virtual int64_t GetFilePointer() const = 0;
};

class FileBase_t : public ReadOnlyFileBase_t
{
public:
    virtual int Write(void const* buffer, unsigned int count, unsigned int& done) = 0;
};

class File_t : public FileBase_t
{
public:
    // Access modes.
    static constexpr unsigned int ACCESS_READ = 1;
    static constexpr unsigned int ACCESS_WRITE = 2;
    static constexpr unsigned int ACCESS_READ_WRITE = 3;
    // Creation modes.
    static constexpr unsigned int CREATE_NEW = 1;         // fails with 183 when the file exists
    static constexpr unsigned int CREATE_ALWAYS = 2;      // create or truncate
    static constexpr unsigned int OPEN_EXISTING = 3;      // fails with 2 when the file is missing
    static constexpr unsigned int OPEN_ALWAYS = 4;        // open, creating when missing
    // Open flags (the Win32 numbers). FLAG_REGULAR_NO_FOLLOW opens only a regular file reached
    // without following a symbolic link in its last component.
    static constexpr unsigned int FLAG_REGULAR_NO_FOLLOW = 0x00200000;

    File_t() = default;
    ~File_t() override;
    File_t(File_t const&) = delete;
    File_t& operator=(File_t const&) = delete;

    // share 0 asks for an exclusive lock, anything else a shared one; the lock is never waited for.
    // flags: FLAG_REGULAR_NO_FOLLOW or 0; other Win32 flags are accepted and ignored.
    int Open(std::string const& path, unsigned int access, unsigned int share, unsigned int creation,
             unsigned int flags = 0);
    void Close();
    bool IsGood() const { return m_Descriptor >= 0 && m_Locked; }

    // One system call each; a transfer shorter than count is result 30 (no retry).
    int Read(void* buffer, unsigned int count, unsigned int& done) override;
    int Write(void const* buffer, unsigned int count, unsigned int& done) override;
    // The same at a given offset, in one system call, leaving the file pointer where it was.
    int ReadAt(uint64_t offset, void* buffer, unsigned int count, unsigned int& done);
    int WriteAt(uint64_t offset, void const* buffer, unsigned int count, unsigned int& done);
    uint64_t GetSize() const override;
    int MoveFilePointer(long offset, EFilePointerPosition origin) override;
    int64_t GetFilePointer() const override;  // -1 on error
    int Flush();
    // Like Flush, but leaves out what reading the data back does not need (time stamps): the
    // bytes and the size reach stable storage.
    int FlushData();

    static bool Exists(std::string const& path);
    static uint64_t GetWriteTime(std::string const& path);
    static bool Delete(std::string const& path);
    static bool Move(std::string const& from, std::string const& to, bool replace);
    static bool Copy(std::string const& from, std::string const& to, bool force);

private:
    int m_Descriptor = -1;
    bool m_Locked = false;
};

class MemoryFileBase_t : public FileBase_t
{
public:
    // Never returns 30: a read past the end moves what is there and reports it in done.
    int Read(void* buffer, unsigned int count, unsigned int& done) override;
    // Extends the data with zero bytes when the write passes its end.
    int Write(void const* buffer, unsigned int count, unsigned int& done) override;
    uint64_t GetSize() const override { return m_Data.size(); }
    int MoveFilePointer(long offset, EFilePointerPosition origin) override;
    int64_t GetFilePointer() const override { return static_cast<int64_t>(m_Position); }

protected:
    MemoryFileBase_t(std::vector<unsigned char>& data, uint64_t& position) : m_Data(data), m_Position(position) {}

    std::vector<unsigned char>& m_Data;
    uint64_t& m_Position;
};

class MemoryFile_t : public MemoryFileBase_t
{
public:
    MemoryFile_t() : MemoryFileBase_t(m_OwnData, m_OwnPosition) {}
    explicit MemoryFile_t(std::vector<unsigned char> data)
        : MemoryFileBase_t(m_OwnData, m_OwnPosition), m_OwnData(std::move(data)) {}
    // Holds the rest of an open file, from its current position to its end; the disk file's position is
    // left after the data read. A file that yields fewer bytes than its size announced gives only those.
    explicit MemoryFile_t(File_t& file);
    MemoryFile_t(MemoryFile_t const&) = delete;
    MemoryFile_t& operator=(MemoryFile_t const&) = delete;

    std::vector<unsigned char>& GetData() { return m_OwnData; }
    std::vector<unsigned char> const& GetData() const { return m_OwnData; }

private:
    // Declared after the base on purpose: the base only keeps references, which it may hold before
    // these members are constructed.
    uint64_t m_OwnPosition = 0;
    std::vector<unsigned char> m_OwnData;
};

// Read-only view of bytes owned elsewhere; the bytes must outlive the view.
class MemoryFileView_t : public ReadOnlyFileBase_t
{
public:
    explicit MemoryFileView_t(std::vector<unsigned char> const& data) : m_Data(data) {}

    int Read(void* buffer, unsigned int count, unsigned int& done) override;
    uint64_t GetSize() const override { return m_Data.size(); }
    int MoveFilePointer(long offset, EFilePointerPosition origin) override;
    int64_t GetFilePointer() const override { return static_cast<int64_t>(m_Position); }

private:
    std::vector<unsigned char> const& m_Data;
    uint64_t m_Position = 0;
};

// One directory, not recursive. Regular files and directories are listed (with "." and ".."); other
// kinds are skipped. Sorted by name, all directories come before all files, in either order.
class FileList_t
{
public:
    enum ESortBy : int
    {
        SORT_BY_NONE = 0,
        SORT_BY_NAME = 1,
    };
    enum ESortOrder : int
    {
        SORT_ASCENDING = 0,
        SORT_DESCENDING = 1,
    };

    struct FileDesc_t
    {
        std::string Name;   // bare name, without the directory
        uint64_t Size = 0;  // 0 for directories
        bool IsDirectory = false;
    };

    // A null or empty path lists "/"; a directory that cannot be opened gives an empty list.
    FileList_t(char const* path, bool flag = true, ESortBy sortBy = SORT_BY_NAME, ESortOrder order = SORT_ASCENDING);

    std::vector<FileDesc_t> const& GetFiles() const { return m_Files; }
    size_t size() const { return m_Files.size(); }
    FileDesc_t const& operator[](size_t index) const { return m_Files[index]; }
    std::vector<FileDesc_t>::const_iterator begin() const { return m_Files.begin(); }
    std::vector<FileDesc_t>::const_iterator end() const { return m_Files.end(); }

    static bool GreaterThan_Name_Asc(FileDesc_t const& a, FileDesc_t const& b);
    static bool GreaterThan_Name_Desc(FileDesc_t const& a, FileDesc_t const& b);
    static bool Equal_Name(FileDesc_t const& a, FileDesc_t const& b);

private:
    std::vector<FileDesc_t> m_Files;
};

// 183 when the directory exists already, 3 when it cannot be created (parents are not created).
int MkDir(std::string const& path);
// 0 when the directory is gone, else the errno of the failed removal. With recursive, removes the
// regular files and subdirectories inside first. Other entries (symbolic links, devices) are left
// alone, never followed, so the removal of their directory then fails.
int RmDir(std::string const& path, bool recursive);

// In-place quicksort with caller predicates; ranges of four or fewer finish with a bubble sort.
// greaterThan must be a strict order and equal its equivalence.
template <typename T>
void QuickSort(T* items, unsigned long count, std::function<bool(T const&, T const&)> const& greaterThan,
               std::function<bool(T const&, T const&)> const& equal)
{
    while (count > 4)
    {
        T& pivot = items[count - 1];
        unsigned long left = 0;
        unsigned long right = count - 1;
        while (true)
        {
            while (left < right && !greaterThan(items[left], pivot))
                ++left;
            while (right > left && (greaterThan(items[right - 1], pivot) || equal(items[right - 1], pivot)))
                --right;
            if (left >= right)
                break;
            // items[left] > pivot, items[right - 1] < pivot
            std::swap(items[left], items[right - 1]);
            ++left;
            --right;
        }
        // left is the first element not below the pivot: everything before it is <= pivot
        if (left < count - 1 && greaterThan(items[left], pivot))
            std::swap(items[left], items[count - 1]);
        // Recurse into the smaller side and loop on the larger, so that already sorted input (the
        // worst case of a last-element pivot) cannot exhaust the stack.
        unsigned long const rightCount = count - left - 1;
        if (left < rightCount)
        {
            QuickSort(items, left, greaterThan, equal);
            items += left + 1;
            count = rightCount;
        }
        else
        {
            QuickSort(items + left + 1, rightCount, greaterThan, equal);
            count = left;
        }
    }
    for (unsigned long pass = count; pass > 1; --pass)
        for (unsigned long i = 0; i + 1 < pass; ++i)
            if (greaterThan(items[i], items[i + 1]))
                std::swap(items[i], items[i + 1]);
}
