#include "common/file.h"
#include "common/fileio.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// Reads of the disk file into a memory file go in pieces of this size.
constexpr unsigned int MEMORY_FILE_READ_PIECE = 16384;

// Position rules shared by the memory file and the view: see MemoryFileBase_t::MoveFilePointer.
int MoveMemoryPosition(uint64_t& position, uint64_t size, long offset, ReadOnlyFileBase_t::EFilePointerPosition origin)
{
    // A memory file never exceeds the address space, so its size fits a signed 64-bit value.
    int64_t const length = static_cast<int64_t>(size);
    int64_t base;
    switch (origin)
    {
    case ReadOnlyFileBase_t::FILE_BEGIN:
        position = 0;
        base = 0;
        break;
    case ReadOnlyFileBase_t::FILE_END:
        position = size;
        base = length;
        break;
    default:
        base = static_cast<int64_t>(position);
        break;
    }
    int64_t target;
    if (__builtin_add_overflow(base, static_cast<int64_t>(offset), &target) || target < 0 || target > length)
        return FILE_RESULT_POSITION_OUT_OF_RANGE;
    position = static_cast<uint64_t>(target);
    return FILE_RESULT_SUCCESS;
}

unsigned int ReadMemory(std::vector<unsigned char> const& data, uint64_t& position, void* buffer, unsigned int count)
{
    uint64_t const left = position < data.size() ? data.size() - position : 0;
    unsigned int const n = left < count ? static_cast<unsigned int>(left) : count;
    if (n > 0)
        std::memcpy(buffer, data.data() + position, n);
    position += n;
    return n;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// File_t

File_t::~File_t()
{
    Close();
}

int File_t::Open(std::string const& path, unsigned int access, unsigned int share, unsigned int creation,
                 unsigned int openFlags)
{
    Close();

    bool const regularOnly = (openFlags & FLAG_REGULAR_NO_FOLLOW) != 0;
    int flags = O_CLOEXEC | (regularOnly ? O_NOFOLLOW : 0);  // the updater and other started programs must not inherit our files or locks
    switch (access)
    {
    case ACCESS_READ: flags |= O_RDONLY; break;
    case ACCESS_WRITE: flags |= O_WRONLY; break;
    default: flags |= O_RDWR; break;
    }
    bool truncate = false;
    switch (creation)
    {
    case CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
    // Truncation waits until the lock is granted (below): truncating in open() would empty a file that
    // another holder has locked and is still using, and then report the refused lock.
    case CREATE_ALWAYS: flags |= O_CREAT; truncate = true; break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: flags |= O_CREAT; break;
    default: return FILE_RESULT_BAD_CREATION_MODE;
    }

    int const fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0)
        return errno == EEXIST ? FILE_RESULT_ALREADY_EXISTS : FILE_RESULT_OPEN_FAILED;
    struct stat status{};
    if (regularOnly && (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)))
    {
        ::close(fd);
        return FILE_RESULT_OPEN_FAILED;
    }

    if (::flock(fd, (share == 0 ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0)
    {
        ::close(fd);
        return FILE_RESULT_LOCK_REFUSED;
    }
    if (truncate)
    {
        // Linux's open(O_TRUNC) empties the file whatever the access mode; a read-only descriptor
        // cannot ftruncate, so that case goes by the path.
        int const rc = (flags & O_ACCMODE) == O_RDONLY ? ::truncate(path.c_str(), 0) : ::ftruncate(fd, 0);
        if (rc != 0)
        {
            ::flock(fd, LOCK_UN);
            ::close(fd);
            return FILE_RESULT_OPEN_FAILED;
        }
    }
    m_Descriptor = fd;
    m_Locked = true;
    return FILE_RESULT_SUCCESS;
}

void File_t::Close()
{
    if (m_Descriptor < 0)
        return;
    if (m_Locked)
        ::flock(m_Descriptor, LOCK_UN);
    ::close(m_Descriptor);
    m_Descriptor = -1;
    m_Locked = false;
}

int File_t::Read(void* buffer, unsigned int count, unsigned int& done)
{
    done = 0;
    if (m_Descriptor < 0)
        return count == 0 ? FILE_RESULT_SUCCESS : FILE_RESULT_SHORT_TRANSFER;
    ssize_t const n = ::read(m_Descriptor, buffer, count);
    if (n > 0)
        done = static_cast<unsigned int>(n);
    return done == count ? FILE_RESULT_SUCCESS : FILE_RESULT_SHORT_TRANSFER;
}

int File_t::Write(void const* buffer, unsigned int count, unsigned int& done)
{
    done = 0;
    if (m_Descriptor < 0)
        return count == 0 ? FILE_RESULT_SUCCESS : FILE_RESULT_SHORT_TRANSFER;
    ssize_t const n = ::write(m_Descriptor, buffer, count);
    if (n > 0)
        done = static_cast<unsigned int>(n);
    return done == count ? FILE_RESULT_SUCCESS : FILE_RESULT_SHORT_TRANSFER;
}

int File_t::ReadAt(uint64_t offset, void* buffer, unsigned int count, unsigned int& done)
{
    done = 0;
    if (m_Descriptor < 0 || offset > uint64_t(INT64_MAX))
        return count == 0 ? FILE_RESULT_SUCCESS : FILE_RESULT_SHORT_TRANSFER;
    ssize_t const n = ::pread(m_Descriptor, buffer, count, static_cast<off_t>(offset));
    if (n > 0)
        done = static_cast<unsigned int>(n);
    return done == count ? FILE_RESULT_SUCCESS : FILE_RESULT_SHORT_TRANSFER;
}

int File_t::WriteAt(uint64_t offset, void const* buffer, unsigned int count, unsigned int& done)
{
    done = 0;
    if (m_Descriptor < 0 || offset > uint64_t(INT64_MAX))
        return count == 0 ? FILE_RESULT_SUCCESS : FILE_RESULT_SHORT_TRANSFER;
    ssize_t const n = ::pwrite(m_Descriptor, buffer, count, static_cast<off_t>(offset));
    if (n > 0)
        done = static_cast<unsigned int>(n);
    return done == count ? FILE_RESULT_SUCCESS : FILE_RESULT_SHORT_TRANSFER;
}

uint64_t File_t::GetSize() const
{
    struct stat st;
    if (m_Descriptor < 0 || ::fstat(m_Descriptor, &st) != 0 || st.st_size < 0)
        return 0;
    return static_cast<uint64_t>(st.st_size);
}

int File_t::MoveFilePointer(long offset, EFilePointerPosition origin)
{
    if (::lseek(m_Descriptor, offset, static_cast<int>(origin)) < 0)
        return errno;
    return FILE_RESULT_SUCCESS;
}

int64_t File_t::GetFilePointer() const
{
    return ::lseek(m_Descriptor, 0, SEEK_CUR);
}

int File_t::Flush()
{
    if (!IsGood())
        return FILE_RESULT_NOT_OPEN;
    if (::fsync(m_Descriptor) != 0)
        return errno;
    return FILE_RESULT_SUCCESS;
}

int File_t::FlushData()
{
    if (!IsGood())
        return FILE_RESULT_NOT_OPEN;
    if (::fdatasync(m_Descriptor) != 0)
        return errno;
    return FILE_RESULT_SUCCESS;
}

bool File_t::Exists(std::string const& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

uint64_t File_t::GetWriteTime(std::string const& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || st.st_mtime < 0)
        return 0;
    return static_cast<uint64_t>(st.st_mtime);
}

bool File_t::Delete(std::string const& path)
{
    return ::remove(path.c_str()) == 0;
}

bool File_t::Move(std::string const& from, std::string const& to, bool replace)
{
    if (::rename(from.c_str(), to.c_str()) == 0)
        return true;
    // rename() replaces a file by itself; it refuses only for a target such as a non-empty directory.
    if (!replace || (errno != EEXIST && errno != ENOTEMPTY))
        return false;
    if (::remove(to.c_str()) != 0)
        return false;
    return ::rename(from.c_str(), to.c_str()) == 0;
}

bool File_t::Copy(std::string const& from, std::string const& to, bool force)
{
    int const in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    struct stat src;
    if (::fstat(in, &src) != 0 || !S_ISREG(src.st_mode))
    {
        ::close(in);
        return false;
    }
    // Copying a file onto itself would truncate it before reading it.
    struct stat dst;
    if (::stat(to.c_str(), &dst) == 0 && dst.st_dev == src.st_dev && dst.st_ino == src.st_ino)
    {
        ::close(in);
        return false;
    }
    mode_t const mode = src.st_mode & 0777;
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (out < 0 && force)
    {
        ::unlink(to.c_str());
        out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    }
    if (out < 0)
    {
        ::close(in);
        return false;
    }
    std::vector<unsigned char> buffer(65536);
    bool ok = true;
    while (true)
    {
        ssize_t const n = ::read(in, buffer.data(), buffer.size());
        if (n == 0)
            break;
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            ok = false;
            break;
        }
        if (!WriteExact(out, buffer.data(), static_cast<size_t>(n)))
        {
            ok = false;
            break;
        }
    }
    ::close(in);
    if (::close(out) != 0)
        ok = false;
    return ok;
}

// ---------------------------------------------------------------------------------------------------
// Memory files

int MemoryFileBase_t::Read(void* buffer, unsigned int count, unsigned int& done)
{
    done = ReadMemory(m_Data, m_Position, buffer, count);
    return FILE_RESULT_SUCCESS;
}

int MemoryFileBase_t::Write(void const* buffer, unsigned int count, unsigned int& done)
{
    done = 0;
    if (count == 0)
        return FILE_RESULT_SUCCESS;
    uint64_t const end = m_Position + count;
    if (m_Data.size() < end)
        m_Data.resize(end, 0);
    std::memcpy(m_Data.data() + m_Position, buffer, count);
    m_Position = end;
    done = count;
    return FILE_RESULT_SUCCESS;
}

int MemoryFileBase_t::MoveFilePointer(long offset, EFilePointerPosition origin)
{
    return MoveMemoryPosition(m_Position, m_Data.size(), offset, origin);
}

MemoryFile_t::MemoryFile_t(File_t& file) : MemoryFileBase_t(m_OwnData, m_OwnPosition)
{
    int64_t const position = file.GetFilePointer();
    uint64_t const size = file.GetSize();
    if (position < 0 || static_cast<uint64_t>(position) >= size)
        return;
    m_OwnData.resize(size - static_cast<uint64_t>(position));
    uint64_t filled = 0;
    while (filled < m_OwnData.size())
    {
        uint64_t const left = m_OwnData.size() - filled;
        unsigned int const piece = left < MEMORY_FILE_READ_PIECE ? static_cast<unsigned int>(left) : MEMORY_FILE_READ_PIECE;
        unsigned int done = 0;
        file.Read(m_OwnData.data() + filled, piece, done);
        filled += done;
        if (done < piece)
            break;  // the file shrank or failed: keep only what was really read, never zero filler
    }
    m_OwnData.resize(filled);
}

int MemoryFileView_t::Read(void* buffer, unsigned int count, unsigned int& done)
{
    done = ReadMemory(m_Data, m_Position, buffer, count);
    return FILE_RESULT_SUCCESS;
}

int MemoryFileView_t::MoveFilePointer(long offset, EFilePointerPosition origin)
{
    return MoveMemoryPosition(m_Position, m_Data.size(), offset, origin);
}

// ---------------------------------------------------------------------------------------------------
// Listings and directories

namespace
{
// Byte-wise comparison of the common prefix, then the shorter name is the smaller.
int CompareNames(std::string const& a, std::string const& b)
{
    size_t const n = a.size() < b.size() ? a.size() : b.size();
    int const c = n ? std::memcmp(a.data(), b.data(), n) : 0;
    if (c != 0)
        return c;
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}
}  // namespace

bool FileList_t::GreaterThan_Name_Asc(FileDesc_t const& a, FileDesc_t const& b)
{
    if (a.IsDirectory != b.IsDirectory)
        return !a.IsDirectory;  // files sort after directories
    return CompareNames(a.Name, b.Name) > 0;
}

bool FileList_t::GreaterThan_Name_Desc(FileDesc_t const& a, FileDesc_t const& b)
{
    if (a.IsDirectory != b.IsDirectory)
        return !a.IsDirectory;
    return CompareNames(a.Name, b.Name) < 0;
}

bool FileList_t::Equal_Name(FileDesc_t const& a, FileDesc_t const& b)
{
    return a.IsDirectory == b.IsDirectory && a.Name == b.Name;
}

FileList_t::FileList_t(char const* path, bool /*flag*/, ESortBy sortBy, ESortOrder order)
{
    std::string const directory = (path == nullptr || *path == 0) ? std::string("/") : std::string(path);
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr)
        return;
    int const dirFd = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir))
    {
        FileDesc_t desc;
        if (entry->d_type == DT_DIR)
        {
            desc.IsDirectory = true;
        }
        else if (entry->d_type == DT_REG)
        {
            struct stat st;
            if (::fstatat(dirFd, entry->d_name, &st, 0) == 0 && st.st_size > 0)
                desc.Size = static_cast<uint64_t>(st.st_size);
        }
        else
        {
            continue;
        }
        desc.Name = entry->d_name;
        m_Files.push_back(std::move(desc));
    }
    ::closedir(dir);

    if (sortBy == SORT_BY_NAME && !m_Files.empty())
    {
        std::function<bool(FileDesc_t const&, FileDesc_t const&)> greater =
            order == SORT_ASCENDING ? &FileList_t::GreaterThan_Name_Asc : &FileList_t::GreaterThan_Name_Desc;
        std::function<bool(FileDesc_t const&, FileDesc_t const&)> equal = &FileList_t::Equal_Name;
        QuickSort<FileDesc_t>(m_Files.data(), m_Files.size(), greater, equal);
    }
}

int MkDir(std::string const& path)
{
    if (DIR* dir = ::opendir(path.c_str()))
    {
        ::closedir(dir);
        return FILE_RESULT_ALREADY_EXISTS;
    }
    if (::mkdir(path.c_str(), 0755) != 0)
        return FILE_RESULT_DIRECTORY_NOT_CREATED;
    return FILE_RESULT_SUCCESS;
}

int RmDir(std::string const& path, bool recursive)
{
    if (recursive)
    {
        FileList_t const list(path.c_str(), true, FileList_t::SORT_BY_NAME, FileList_t::SORT_ASCENDING);
        for (FileList_t::FileDesc_t const& entry : list)
        {
            if (entry.Name == "." || entry.Name == "..")
                continue;
            std::string const child = path + "/" + entry.Name;
            if (entry.IsDirectory)
                RmDir(child, true);
            else
                ::unlink(child.c_str());
        }
    }
    if (::rmdir(path.c_str()) != 0)
        return errno;
    return FILE_RESULT_SUCCESS;
}

bool ReadExact(ReadOnlyFileBase_t& file, void* buffer, uint64_t count)
{
    auto* bytes = static_cast<uint8_t*>(buffer);
    while (count > 0)
    {
        unsigned int const piece = count > 0x100000 ? 0x100000u : unsigned(count);
        unsigned int done = 0;
        if (file.Read(bytes, piece, done) != 0 || done != piece)
            return false;
        bytes += piece;
        count -= piece;
    }
    return true;
}

bool WriteExact(FileBase_t& file, void const* buffer, uint64_t count)
{
    auto const* bytes = static_cast<uint8_t const*>(buffer);
    while (count > 0)
    {
        unsigned int const piece = count > 0x40000000 ? 0x40000000u : unsigned(count);
        unsigned int done = 0;
        if (file.Write(bytes, piece, done) != 0 || done != piece)
            return false;
        bytes += piece;
        count -= piece;
    }
    return true;
}

bool WriteExact(int fd, void const* buffer, std::size_t count)
{
    auto const* bytes = static_cast<uint8_t const*>(buffer);
    while (count != 0)
    {
        ssize_t const n = ::write(fd, bytes, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        count -= std::size_t(n);
    }
    return true;
}

bool ReadExact(int fd, void* buffer, std::size_t count)
{
    auto* bytes = static_cast<uint8_t*>(buffer);
    while (count != 0)
    {
        ssize_t const n = ::read(fd, bytes, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        count -= std::size_t(n);
    }
    return true;
}
