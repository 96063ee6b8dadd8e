// Transactions, the write commit over all joined tables, and the replay of the undo journal.
#include "database/database.h"

#include "server/settings.h"

#include <algorithm>
#include <cstring>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

SharedMutex DatabaseTransaction::Mutex;
std::set<DatabaseTableBase*> DatabaseTransaction::TablesToFlush;
DatabaseIoHook DatabaseTransaction::IoHook = nullptr;

namespace
{
// Guarded by DatabaseTransaction::Mutex (exclusive).
bool s_JournalKept = false;
uint64_t s_JournalGeneration = 1;

// An undo record: path length, byte count, file offset, the path, the saved bytes.
constexpr uint64_t cUndoHeaderSize = 16;
// The bytes of a journal's first record (its path length and byte count) that voiding it overwrites.
constexpr std::size_t cVoidMarkSize = 8;

uint32_t LoadU32(uint8_t const* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
uint64_t LoadU64(uint8_t const* p) { return (uint64_t(LoadU32(p)) << 32) | LoadU32(p + 4); }

// Opens the folder that holds path for a sync; -1 on failure.
int OpenFolderOf(std::string const& path)
{
    std::size_t const slash = path.rfind('/');
    std::string const folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
    return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Closes a folder descriptor when the commit leaves.
struct FolderGuard
{
    int Descriptor = -1;
    ~FolderGuard()
    {
        if (Descriptor >= 0)
            ::close(Descriptor);
    }
};
}  // namespace

// ---- Helpers ----

namespace DatabaseDetail
{
void WriteText(Network::Buffer_t& cursor, std::string const& text)
{
    Network::WriteByteField(cursor, text.data(), TextLength(text));
    Network::Serializer<uint8_t>::Write(cursor, uint8_t(0));
}

bool ReadAt(File_t& file, uint64_t offset, void* buffer, uint64_t size)
{
    if (offset > uint64_t(INT64_MAX) || size > uint64_t(INT64_MAX) - offset)
        return false;
    auto* out = static_cast<uint8_t*>(buffer);
    while (size > 0)
    {
        unsigned int const chunk = unsigned(std::min<uint64_t>(size, 1u << 30));
        unsigned int done = 0;
        if (file.ReadAt(offset, out, chunk, done) != 0 || done != chunk)
            return false;
        out += chunk;
        offset += chunk;
        size -= chunk;
    }
    return true;
}

bool WriteAt(File_t& file, uint64_t offset, void const* buffer, uint64_t size)
{
    if (offset > uint64_t(INT64_MAX) || size > uint64_t(INT64_MAX) - offset)
        return false;
    auto const* in = static_cast<uint8_t const*>(buffer);
    while (size > 0)
    {
        unsigned int const chunk = unsigned(std::min<uint64_t>(size, 1u << 30));
        unsigned int done = 0;
        if (file.WriteAt(offset, in, chunk, done) != 0 || done != chunk)
            return false;
        in += chunk;
        offset += chunk;
        size -= chunk;
    }
    return true;
}

bool ReadAll(File_t& file, std::vector<uint8_t>& data)
{
    uint64_t const size = file.GetSize();
    data.resize(size);
    return ReadAt(file, 0, data.data(), size);
}

bool SyncDirectoryOf(std::string const& path)
{
    if (!DatabaseTransaction::MayDo(EDatabaseIo::DirectorySync))
        return false;
    int const fd = OpenFolderOf(path);
    if (fd < 0)
        return false;
    bool const synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

bool RemoveDurably(std::string const& path)
{
    if (!File_t::Exists(path))
        return true;
    if (!DatabaseTransaction::MayDo(EDatabaseIo::Remove) || !File_t::Delete(path))
        return false;
    return SyncDirectoryOf(path);
}
}  // namespace DatabaseDetail

// ---- Transactions ----

DatabaseTransaction::~DatabaseTransaction()
{
    try
    {
        Commit();
    }
    catch (...)
    {
        // Commit reports by its result; nothing may leave a destructor.
    }
}

std::string DatabaseTransaction::GetCommitFilePath() { return Settings::GetWorldFolder() + "db.commit"; }

bool DatabaseTransaction::IsJournalKept() { return s_JournalKept; }

uint64_t DatabaseTransaction::GetJournalGeneration() { return s_JournalGeneration; }

void DatabaseTransaction::TakeLock()
{
    if (ReadOnly)
        Mutex.LockShared(INFINITE);
    else
        Mutex.Lock(INFINITE);
    Locked = true;
}

bool DatabaseTransaction::Begin()
{
    if (Locked)
        return false;
    TakeLock();
    return true;
}

void DatabaseTransaction::AddTable(DatabaseTableBase* table)
{
    if (!Locked)
        TakeLock();
    if (ReadOnly)
        return;
    if (!JoinedTables.insert(table).second)
        table->ProcessModifiedData();
}

bool DatabaseTransaction::Commit()
{
    if (!Locked)
        return true;
    if (ReadOnly)
    {
        Locked = false;
        Mutex.UnlockShared();
        return true;
    }
    // Whatever happens below, the hold ends here.
    struct Release
    {
        DatabaseTransaction& Transaction;
        ~Release()
        {
            Transaction.JoinedTables.clear();
            Transaction.Locked = false;
            Mutex.Unlock();
        }
    } release{*this};
    try
    {
        return CommitWrite();
    }
    catch (...)
    {
        // Only allocations throw in there, and they all happen before any table file is written.
        for (DatabaseTableBase* table : JoinedTables)
        {
            table->DropPrepared();
            table->Valid = false;
            TablesToFlush.erase(table);
        }
        return false;
    }
}

bool DatabaseTransaction::CommitWrite()
{
    for (DatabaseTableBase* table : JoinedTables)
        table->ProcessModifiedData();

    // A table that is no longer Valid is never written again in this run.
    std::vector<DatabaseTableBase*> tables;
    for (DatabaseTableBase* table : JoinedTables)
        if (table->Valid)
            tables.push_back(table);
    if (tables.empty())
        return true;
    std::sort(tables.begin(), tables.end());

    auto const fail = [this]() {
        for (DatabaseTableBase* table : JoinedTables)
            table->Valid = false;
        return false;
    };
    if (s_JournalKept)
        return fail();

    std::string const path = GetCommitFilePath();
    File_t journal;
    if (!MayDo(EDatabaseIo::JournalOpen) || journal.Open(path, 3, 0, 4, 0) != 0 || !journal.IsGood())
        return fail();
    // A journal with records is the trace of a commit that must be undone at start-up; appending
    // to it and deleting it would lose that undo.
    if (journal.GetSize() != 0)
        return fail();
    // The journal's new name must be durable before any table file changes: its folder is synced
    // together with the journal's records below.
    FolderGuard folder;
    if (MayDo(EDatabaseIo::DirectorySync))
        folder.Descriptor = OpenFolderOf(path);
    if (folder.Descriptor < 0)
    {
        journal.Close();
        DatabaseDetail::RemoveDurably(path);
        return fail();
    }

    // Removes the journal durably, through the folder descriptor that is open already.
    auto const removeJournal = [&path, &folder]() {
        if (!File_t::Exists(path))
            return true;
        if (!MayDo(EDatabaseIo::Remove) || !File_t::Delete(path))
            return false;
        return MayDo(EDatabaseIo::DirectorySync) && ::fsync(folder.Descriptor) == 0;
    };

    // Journal every table, then make the journal and its name durable before any table file is
    // touched.
    bool prepared = true;
    for (DatabaseTableBase* table : tables)
        if (!table->PrepareCommit(journal))
        {
            prepared = false;
            break;
        }
    if (prepared)
        prepared = MayDo(EDatabaseIo::JournalSync) &&
                   DatabaseDetail::SyncTogether({[&journal] { return journal.FlushData() == 0; },
                                                 [&folder] { return ::fsync(folder.Descriptor) == 0; }});
    if (!prepared)
    {
        for (DatabaseTableBase* table : tables)
            table->DropPrepared();
        journal.Close();
        // No table file was written, so the records only repeat what the files hold.
        if (!removeJournal())
            s_JournalKept = true;
        return fail();
    }

    bool written = true;
    for (DatabaseTableBase* table : tables)
    {
        TablesToFlush.insert(table);
        if (!table->WritePrepared())
        {
            written = false;
            break;
        }
    }
    if (written)
    {
        // Each table file is synced as FlushPrepared would, all of them at once: the journal
        // holds their undo whatever order the disk takes them in.
        std::vector<std::function<bool()>> syncs;
        for (DatabaseTableBase* table : tables)
        {
            if (!table->HasPreparedWrites())
                continue;
            if (!MayDo(EDatabaseIo::TableSync))
            {
                written = false;
                break;
            }
            syncs.emplace_back([table] { return table->SyncTableFile(); });
        }
        written = written && DatabaseDetail::SyncTogether(syncs);
    }
    if (!written)
    {
        // Put back what this commit overwrote; only if that is durable may its journal go.
        bool undone = true;
        for (auto it = tables.rbegin(); it != tables.rend(); ++it)
            undone = (*it)->RollBackPrepared() && undone;
        for (DatabaseTableBase* table : tables)
        {
            table->DropPrepared();
            TablesToFlush.erase(table);
        }
        journal.Close();
        if (!undone || !removeJournal())
            s_JournalKept = true;
        return fail();
    }

    for (DatabaseTableBase* table : tables)
    {
        TablesToFlush.erase(table);
        table->FinishPrepared();
    }

    // Every table file holds the commit durably. The journal is voided before it goes: the two
    // lengths of its first record are overwritten so that the record reaches past the end of the
    // file, and a replay takes a record cut short as the end of the journal, with nothing before
    // it. That overwrite changes neither the journal's size nor any name, so a data sync makes it
    // durable without a directory sync, and the removal after it need not be synced: a journal
    // that comes back after a power cut restores nothing. (A journal too long for the mark is
    // removed and its folder synced instead.)
    uint64_t const journalSize = journal.GetSize();
    uint8_t original[cVoidMarkSize];
    if (journalSize < cUndoHeaderSize || journalSize - cUndoHeaderSize >= 0xFFFFFFFFull ||
        !DatabaseDetail::ReadAt(journal, 0, original, sizeof original))
    {
        journal.Close();
        if (!removeJournal())
        {
            // The files hold the commit, but a journal that would undo it at the next start remains.
            s_JournalKept = true;
            return fail();
        }
        ++s_JournalGeneration;
        return true;
    }
    uint8_t mark[cVoidMarkSize];
    std::memset(mark, 0xFF, sizeof mark);
    if (!MayDo(EDatabaseIo::JournalWrite) || !DatabaseDetail::WriteAt(journal, 0, mark, sizeof mark))
    {
        // The journal is whole: the next start undoes the commit.
        s_JournalKept = true;
        return fail();
    }
    if (!MayDo(EDatabaseIo::JournalSync) || journal.FlushData() != 0)
    {
        // Not known to be durable: the journal is made whole again, so that the next start undoes
        // the commit. Should that write fail as well, the files still hold the whole commit.
        if (MayDo(EDatabaseIo::JournalWrite))
            DatabaseDetail::WriteAt(journal, 0, original, sizeof original);
        s_JournalKept = true;
        return fail();
    }
    journal.Close();
    if (!MayDo(EDatabaseIo::Remove) || !File_t::Delete(path))
    {
        // The commit is durable and its journal void, but the journal stays until the next start.
        s_JournalKept = true;
        return fail();
    }
    ++s_JournalGeneration;
    return true;
}

// ---- Replay at start-up ----

bool DatabaseTransaction::ApplyCommitFile(std::string const& worldFolder, std::vector<std::string> const& knownFileNames,
                                          std::string& error)
{
    std::string const path = worldFolder + "db.commit";
    struct stat status{};
    if (::lstat(path.c_str(), &status) != 0 && errno == ENOENT)
    {
        s_JournalKept = false;
        return true;
    }
    File_t journal;
    if (journal.Open(path, 3, 0, 3, File_t::FLAG_REGULAR_NO_FOLLOW) != 0)
    {
        error = "Cannot read the commit journal \"" + path + "\" (it must be a regular file).";
        return false;
    }
    uint64_t const journalSize = journal.GetSize();

    auto const known = [&](std::string const& name) {
        std::string base = name;
        if (base.size() > 5 && base.compare(base.size() - 5, 5, ".temp") == 0)
            base.resize(base.size() - 5);
        return std::find(knownFileNames.begin(), knownFileNames.end(), base) != knownFileNames.end();
    };

    // The records are read in place: their headers and paths one by one, their saved bytes in
    // bounded pieces when they are applied, so a journal costs memory by its record count only.
    struct Record
    {
        std::string Name;
        uint64_t Offset;
        uint64_t At;
        uint32_t Size;
    };
    std::vector<Record> records;
    uint64_t position = 0;
    while (journalSize - position >= cUndoHeaderSize)
    {
        uint8_t header[cUndoHeaderSize];
        if (!DatabaseDetail::ReadAt(journal, position, header, sizeof header))
        {
            error = "Cannot read the commit journal \"" + path + "\".";
            return false;
        }
        uint32_t const pathLength = LoadU32(header);
        uint32_t const count = LoadU32(header + 4);
        uint64_t const offset = LoadU64(header + 8);
        uint64_t const left = journalSize - position - cUndoHeaderSize;
        // A record cut short is one whose write never began (records are durable before the
        // writes they cover), so the reading ends there.
        if (pathLength > left || count > left - pathLength)
            break;
        // A path longer than any the world folder can give is damage, not a table of this world.
        if (pathLength > 4096)
        {
            error = "The commit journal \"" + path + "\" names a file that is not a table of this world.";
            return false;
        }
        std::string recordPath(pathLength, '\0');
        if (!DatabaseDetail::ReadAt(journal, position + cUndoHeaderSize, recordPath.data(), pathLength))
        {
            error = "Cannot read the commit journal \"" + path + "\".";
            return false;
        }
        std::size_t const slash = recordPath.rfind('/');
        std::string const name = slash == std::string::npos ? recordPath : recordPath.substr(slash + 1);
        if (recordPath.find('\0') != std::string::npos || !known(name))
        {
            error = "The commit journal \"" + path + "\" names a file that is not a table of this world.";
            return false;
        }
        if (offset > uint64_t(INT64_MAX) - count)
        {
            error = "The commit journal \"" + path + "\" holds a record beyond any file size.";
            return false;
        }
        records.push_back({name, offset, position + cUndoHeaderSize + pathLength, count});
        position += cUndoHeaderSize + pathLength + count;
    }

    // Only regular files directly in the world folder are written, and only within the size they
    // have now. The store never shortens a table file, so that size covers every byte the
    // interrupted commits overwrote; bytes of a record past it restore nothing that exists (the
    // record chain then ends at the end of the file or at an end record restored before it).
    struct Target
    {
        std::unique_ptr<File_t> File;
        uint64_t Size = 0;
        bool Missing = false;
    };
    std::map<std::string, Target> targets;
    std::vector<uint8_t> piece;
    auto const readSaved = [&](uint64_t at, uint64_t count) {
        piece.resize(count);
        return DatabaseDetail::ReadAt(journal, at, piece.data(), count);
    };
    for (Record const& record : records)
    {
        Target& target = targets[record.Name];
        if (target.File || target.Missing)
            continue;
        std::string const file = worldFolder + record.Name;
        if (::lstat(file.c_str(), &status) != 0 && errno == ENOENT)
        {
            // The commit never got to create it; nothing of it to undo.
            target.Missing = true;
            continue;
        }
        target.File = std::make_unique<File_t>();
        if (!S_ISREG(status.st_mode) || target.File->Open(file, 2, 0, 3, File_t::FLAG_REGULAR_NO_FOLLOW) != 0)
        {
            error = "Cannot open \"" + file + "\" to undo an interrupted commit" +
                    (S_ISREG(status.st_mode) ? std::string(".") : std::string(": it is not a regular file."));
            return false;
        }
        target.Size = target.File->GetSize();
    }
    // A record that begins past the end of its file must hold only what a commit puts there
    // before its first write: the end records of appended rows (zero bytes), or the header and
    // signature of a table file that is still shorter than its header. Anything else is damage.
    for (Record const& record : records)
    {
        Target const& target = targets[record.Name];
        if (target.Missing || record.Offset < target.Size || record.Size == 0)
            continue;
        bool const newTableStart = target.Size < 12 && (record.Offset == 0 || record.Offset == 12);
        bool zeros = !newTableStart && record.Size <= (1u << 20) && readSaved(record.At, record.Size) &&
                     std::all_of(piece.begin(), piece.end(), [](uint8_t b) { return b == 0; });
        if (!newTableStart && !zeros)
        {
            error = "The commit journal \"" + path + "\" holds a record past the end of \"" + worldFolder + record.Name +
                    "\" (offset " + std::to_string(record.Offset) + ", file size " + std::to_string(target.Size) + ").";
            return false;
        }
    }

    // Newest first: where two records cover the same bytes, the older saved bytes are the ones
    // from before the first commit concerned, and they must be what remains.
    for (auto it = records.rbegin(); it != records.rend(); ++it)
    {
        Target& target = targets[it->Name];
        if (target.Missing || it->Offset >= target.Size)
            continue;
        uint64_t const inside = std::min<uint64_t>(it->Size, target.Size - it->Offset);
        std::string const file = worldFolder + it->Name;
        for (uint64_t done = 0; done < inside;)
        {
            uint64_t const count = std::min<uint64_t>(inside - done, 1u << 20);
            if (!readSaved(it->At + done, count))
            {
                error = "Cannot read the commit journal \"" + path + "\".";
                return false;
            }
            if (!MayDo(EDatabaseIo::TableWrite) || !DatabaseDetail::WriteAt(*target.File, it->Offset + done, piece.data(), count))
            {
                error = "Cannot write \"" + file + "\" to undo an interrupted commit.";
                return false;
            }
            done += count;
        }
    }
    for (auto& [name, target] : targets)
        if (target.File && (!MayDo(EDatabaseIo::TableSync) || target.File->Flush() != 0))
        {
            error = "Cannot sync \"" + worldFolder + name + "\" after undoing an interrupted commit.";
            return false;
        }
    targets.clear();
    journal.Close();
    if (!DatabaseDetail::RemoveDurably(path))
    {
        error = "Cannot remove the commit journal \"" + path + "\".";
        return false;
    }
    // A journal kept by a failed commit has now done its work.
    s_JournalKept = false;
    return true;
}
