// The layout-independent half of a table: opening its files, reading the record chain and
// committing through the undo journal.
//
// Table file: header (last row id u64, signature length u32, signature), then records of a
// 12-byte header (payload size u32, row id u64; id 0 = free record, size 0 = end record) and the
// payload. Undo record: path length u32, byte count u32, file offset u64, path, saved bytes. All
// integers big-endian.
#include "database/database.h"

#include <algorithm>
#include <cstring>
#include <unistd.h>

namespace
{
constexpr uint64_t cHeaderSize = 12;
constexpr uint64_t cRecordHeaderSize = 12;
constexpr uint64_t cUndoHeaderSize = 16;
constexpr uint32_t cMaxIndexNameLength = 4095;
uint8_t const cZeros[12] = {};
// A row up to this size is read with its record header when its commit plans an in-place write.
constexpr uint32_t cReadTogetherLimit = 64 * 1024;

uint32_t LoadU32(uint8_t const* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
uint64_t LoadU64(uint8_t const* p) { return (uint64_t(LoadU32(p)) << 32) | LoadU32(p + 4); }
void StoreU32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
void StoreU64(uint8_t* p, uint64_t v)
{
    StoreU32(p, uint32_t(v >> 32));
    StoreU32(p + 4, uint32_t(v));
}

// Reads a file front to back through a window of bounded size. A request larger than the window
// (one long payload) gets a buffer of its own size, which the next request gives back.
class WindowReader
{
public:
    static constexpr uint64_t cWindow = 1u << 20;

    WindowReader(File_t& file, uint64_t size) : m_File(file), m_Size(size) {}

    // `count` bytes at `offset`, or null when the file does not hold them or cannot be read. Valid
    // until the next call.
    uint8_t const* Get(uint64_t offset, uint64_t count)
    {
        if (offset > m_Size || count > m_Size - offset)
            return nullptr;
        if (offset >= m_Start && count <= m_Length && offset - m_Start <= m_Length - count)
            return m_Buffer.data() + (offset - m_Start);
        uint64_t const length = std::max<uint64_t>(count, std::min<uint64_t>(cWindow, m_Size - offset));
        if (m_Buffer.size() > cWindow && length < m_Buffer.size())
            Release();
        if (m_Buffer.size() < length)
            m_Buffer.resize(length);
        m_Length = 0;
        if (!DatabaseDetail::ReadAt(m_File, offset, m_Buffer.data(), length))
            return nullptr;
        m_Start = offset;
        m_Length = length;
        return m_Buffer.data();
    }

    void Release()
    {
        std::vector<uint8_t>().swap(m_Buffer);
        m_Length = 0;
    }

private:
    File_t& m_File;
    uint64_t m_Size;
    std::vector<uint8_t> m_Buffer;
    uint64_t m_Start = 0;
    uint64_t m_Length = 0;
};

// Appends the undo records to the journal in one write; a write that fails or falls short is
// cut off again, so that the journal ends with its last whole record.
bool AppendToJournal(File_t& journal, std::vector<uint8_t> const& records)
{
    int64_t const start = journal.GetFilePointer();
    if (start < 0)
        return false;
    if (DatabaseTransaction::MayDo(EDatabaseIo::JournalWrite))
    {
        // Written at the journal's position, which moves past the records.
        uint8_t const* in = records.data();
        uint64_t left = records.size();
        while (left > 0)
        {
            unsigned int const chunk = unsigned(std::min<uint64_t>(left, 1u << 30));
            unsigned int done = 0;
            if (journal.Write(in, chunk, done) != 0 || done != chunk)
                break;
            in += chunk;
            left -= chunk;
        }
        if (left == 0)
            return true;
    }
    if (::truncate(DatabaseTransaction::GetCommitFilePath().c_str(), start) == 0)
        journal.MoveFilePointer(long(start), ReadOnlyFileBase_t::FILE_BEGIN);
    return false;
}

void AddUndoRecord(std::vector<uint8_t>& out, std::string const& path, uint8_t const* bytes, uint32_t count,
                   uint64_t offset)
{
    std::size_t const at = out.size();
    out.resize(at + cUndoHeaderSize + path.size() + count);
    uint8_t* p = out.data() + at;
    StoreU32(p, uint32_t(path.size()));
    StoreU32(p + 4, count);
    StoreU64(p + 8, offset);
    std::memcpy(p + cUndoHeaderSize, path.data(), path.size());
    if (count)
        std::memcpy(p + cUndoHeaderSize + path.size(), bytes, count);
}
}  // namespace

// ---- Commit plan ----

uint64_t DatabaseCommitPlan::Stash(void const* bytes, uint64_t size)
{
    uint64_t const at = Data.size();
    Data.resize(at + size);
    if (bytes && size)
        std::memcpy(Data.data() + at, bytes, size);
    return at;
}

void DatabaseCommitPlan::AddWrite(uint64_t fileOffset, void const* bytes, uint32_t size)
{
    Writes.push_back({fileOffset, Stash(bytes, size), size});
}

void DatabaseCommitPlan::AddUndo(uint64_t fileOffset, void const* bytes, uint32_t size)
{
    Undo.push_back({fileOffset, Stash(bytes, size), size});
}

void DatabaseCommitPlan::Clear()
{
    Data.clear();
    Writes.clear();
    Undo.clear();
    NewOffsets.clear();
    TakenFreeRecords.clear();
    FreedRecords.clear();
    EndRecordOffset = -1;
    Prepared = false;
    Written = false;
}

// ---- Opening ----

DatabaseTableStore::DatabaseTableStore(std::string const& file) : FileName(file)
{
    TableFile.Open(file, 3, 0, 4, 0);
    IndexFile.Open(file + ".index", 3, 0, 4, 0);
    IndexDataFile.Open(file + ".indexdata", 3, 0, 4, 0);
    if (!TableFile.IsGood() || !IndexFile.IsGood() || !IndexDataFile.IsGood())
        throw std::runtime_error("Cannot open database files.");
}

DatabaseTableStore::~DatabaseTableStore()
{
    // The set holds bare addresses; a destroyed table must not stay in it.
    DatabaseTransaction::Mutex.Lock(INFINITE);
    DatabaseTransaction::TablesToFlush.erase(this);
    DatabaseTransaction::Mutex.Unlock();
}

void DatabaseTableStore::Load(std::string const& signature, AddRowFunction const& addRow)
{
    Signature = signature;
    // The file is read front to back through a bounded window and only as far as its record chain
    // goes, so opening costs memory by the rows it finds, not by the size of the file.
    uint64_t const size = TableFile.GetSize();
    WindowReader data(TableFile, size);
    auto const at = [&](uint64_t offset, uint64_t count) {
        uint8_t const* bytes = data.Get(offset, count);
        if (!bytes)
            throw std::runtime_error("Cannot read database files.");
        return bytes;
    };

    uint64_t chainStart = 0;
    if (size >= cHeaderSize)
    {
        uint8_t const* header = at(0, cHeaderSize);
        LastRowId = LoadU64(header);
        uint32_t const signatureLength = LoadU32(header + 8);
        if (signatureLength > size - cHeaderSize)
            throw std::runtime_error("Invalid database file.");
        // Byte for byte: a stored text with trailing zero bytes would put the chain elsewhere than
        // where a commit under this layout writes it.
        if (signatureLength != signature.size() ||
            std::memcmp(at(cHeaderSize, signatureLength), signature.data(), signatureLength) != 0)
            throw std::runtime_error("Incompatible database format.");
        chainStart = cHeaderSize + signatureLength;

        uint64_t position = chainStart;
        while (true)
        {
            uint64_t const left = size - position;
            if (left < cRecordHeaderSize)
            {
                // A record header cut short: the next record goes here, over the fragment.
                if (left > 0)
                    EndRecordOffset = int64_t(position);
                break;
            }
            uint8_t const* recordHeader = at(position, cRecordHeaderSize);
            uint32_t const payloadSize = LoadU32(recordHeader);
            uint64_t const id = LoadU64(recordHeader + 4);
            if (payloadSize == 0)
            {
                EndRecordOffset = int64_t(position);
                break;
            }
            if (payloadSize > left - cRecordHeaderSize)
            {
                // A free record claiming space past the end is where the chain really ends; a live
                // row cut short is damage that opening must not hide.
                if (id == 0)
                {
                    EndRecordOffset = int64_t(position);
                    break;
                }
                throw std::runtime_error("Cannot read database files.");
            }
            if (id == 0)
                FreeRecords.emplace(payloadSize, position);
            else if (RowOffsets.emplace(id, position).second)
                addRow(id, at(position + cRecordHeaderSize, payloadSize), payloadSize);
            else
                StaleRecords.push_back(position);
            position += cRecordHeaderSize + payloadSize;
        }
    }
    else
        LastRowId = 0;
    data.Release();

    // ".index": row locations, then stored index images. Nothing in it can fail the opening.
    uint64_t const indexSize = IndexFile.GetSize();
    WindowReader index(IndexFile, indexSize);
    uint8_t const* counts = index.Get(0, 16);
    if (!counts)
        return;
    uint64_t const locationCount = LoadU64(counts);
    uint64_t const storedCount = LoadU64(counts + 8);
    uint64_t position = 16;
    std::vector<uint8_t> payload;
    for (uint64_t i = 0; i < locationCount; ++i, position += 16)
    {
        uint8_t const* entry = index.Get(position, 16);
        if (!entry)
            return;
        uint64_t const id = LoadU64(entry);
        uint64_t const offset = LoadU64(entry + 8);
        if (id == 0 || RowOffsets.count(id) || chainStart == 0)
            continue;
        // Only a live record that carries this very id is taken, and its row is loaded now, so
        // that no reader ever has to move the file.
        if (offset < chainStart || offset > size || size - offset < cRecordHeaderSize)
            continue;
        uint8_t recordHeader[cRecordHeaderSize];
        if (!ReadAt(offset, recordHeader, sizeof recordHeader))
            continue;
        uint32_t const payloadSize = LoadU32(recordHeader);
        if (payloadSize == 0 || LoadU64(recordHeader + 4) != id || payloadSize > size - offset - cRecordHeaderSize)
            continue;
        payload.resize(payloadSize);
        if (!ReadAt(offset + cRecordHeaderSize, payload.data(), payloadSize))
            continue;
        RowOffsets.emplace(id, offset);
        addRow(id, payload.data(), payloadSize);
    }
    for (uint64_t i = 0; i < storedCount; ++i)
    {
        uint8_t const* entry = index.Get(position, 16);
        if (!entry)
            return;
        uint64_t const imageOffset = LoadU64(entry);
        uint32_t const nameLength = LoadU32(entry + 8);
        if (nameLength > cMaxIndexNameLength)
            return;
        uint8_t const* text = index.Get(position + 16, nameLength);
        if (!text)
            return;
        std::string name(reinterpret_cast<char const*>(text), nameLength);
        name.resize(std::strlen(name.c_str()));
        StoredIndexOffsets.emplace(std::move(name), imageOffset);
        position += 16 + nameLength;
    }
}

bool DatabaseTableStore::ReadRecordHere(uint64_t& id, std::vector<uint8_t>& payload)
{
    int64_t const position = TableFile.GetFilePointer();
    if (position < 0)
        return false;
    uint8_t header[cRecordHeaderSize];
    if (!DatabaseDetail::ReadAt(TableFile, uint64_t(position), header, sizeof header))
        return false;
    uint32_t const payloadSize = LoadU32(header);
    id = LoadU64(header + 4);
    uint64_t const size = TableFile.GetSize();
    if (payloadSize == 0 || id == 0 || uint64_t(position) + cRecordHeaderSize + payloadSize > size)
        return false;
    payload.resize(payloadSize);
    return DatabaseDetail::ReadAt(TableFile, uint64_t(position) + cRecordHeaderSize, payload.data(), payloadSize);
}

bool DatabaseTableStore::ReadAt(uint64_t offset, void* buffer, uint32_t size)
{
    return DatabaseDetail::ReadAt(TableFile, offset, buffer, size);
}

// ---- Committing ----

bool DatabaseTableStore::AddToCommitFile(File_t& journal, unsigned char const* bytes, unsigned int count,
                                         unsigned long offset)
{
    std::vector<uint8_t> record;
    AddUndoRecord(record, FileName, bytes, count, offset);
    return AppendToJournal(journal, record);
}

bool DatabaseTableStore::PlanCommit(std::vector<EncodedRow> const& rows)
{
    // Records freed under a journal that is gone by now can be reused.
    uint64_t const generation = DatabaseTransaction::GetJournalGeneration();
    auto held = HeldFreeRecords.begin();
    for (auto it = HeldFreeRecords.begin(); it != HeldFreeRecords.end(); ++it)
    {
        if (std::get<0>(*it) < generation)
            FreeRecords.emplace(std::get<1>(*it), std::get<2>(*it));
        else
            *held++ = *it;
    }
    HeldFreeRecords.erase(held, HeldFreeRecords.end());

    uint64_t const fileSize = TableFile.GetSize();
    uint32_t const signatureLength = uint32_t(Signature.size());

    // Header and signature. Both undo records go to the journal before either is written, also
    // for a new file (the saved header is then that of a table without rows).
    uint8_t header[cHeaderSize];
    if (fileSize >= cHeaderSize)
    {
        if (!ReadAt(0, header, sizeof header))
            return false;
    }
    else
    {
        StoreU64(header, 0);
        StoreU32(header + 8, signatureLength);
    }
    Plan.AddUndo(0, header, sizeof header);
    Plan.AddUndo(cHeaderSize, Signature.data(), signatureLength);
    {
        // A file that has its header holds this very signature (opening checked it), so only a
        // changed LastRowId needs writing; a table with nothing to write needs no sync either.
        bool const hasHeader = fileSize >= cHeaderSize;
        uint64_t const size = hasHeader ? cHeaderSize : cHeaderSize + signatureLength;
        uint64_t const at = Plan.Stash(nullptr, size);
        StoreU64(Plan.Data.data() + at, LastRowId);
        StoreU32(Plan.Data.data() + at + 8, signatureLength);
        if (!hasHeader)
            std::memcpy(Plan.Data.data() + at + cHeaderSize, Signature.data(), signatureLength);
        if (!hasHeader || std::memcmp(Plan.Data.data() + at, header, cHeaderSize) != 0)
            Plan.Writes.push_back({0, at, uint32_t(size)});
    }

    // A freed record is held back (not reusable) until this commit's journal is gone.
    auto const freeRecord = [this](uint64_t offset) {
        uint8_t recordHeader[cRecordHeaderSize];
        if (!ReadAt(offset, recordHeader, sizeof recordHeader))
            return false;
        Plan.AddUndo(offset, recordHeader, sizeof recordHeader);
        Plan.AddWrite(offset + 4, cZeros, 8);
        Plan.FreedRecords.emplace_back(LoadU32(recordHeader), offset);
        return true;
    };
    for (auto const& [id, offset] : DeletedRows)
        if (!freeRecord(offset))
            return false;
    for (uint64_t offset : StaleRecords)
        if (!freeRecord(offset))
            return false;

    Plan.EndRecordOffset = EndRecordOffset;
    uint64_t appendAt = EndRecordOffset >= 0 ? uint64_t(EndRecordOffset)
                                             : std::max<uint64_t>(fileSize, cHeaderSize + signatureLength);
    for (EncodedRow const& row : rows)
    {
        uint32_t const needed = row.Size;
        auto const stored = RowOffsets.find(row.Id);
        if (stored != RowOffsets.end())
        {
            // The record header and, for a row of modest size, the bytes it would overwrite in
            // place, in one read (which may end early at the end of the file).
            bool const together = needed <= cReadTogetherLimit;
            uint64_t const old = Plan.Stash(nullptr, cRecordHeaderSize + (together ? uint64_t(needed) : 0));
            unsigned int done = 0;
            TableFile.ReadAt(stored->second, Plan.Data.data() + old,
                             unsigned(cRecordHeaderSize + (together ? needed : 0)), done);
            if (done < cRecordHeaderSize)
                return false;
            uint8_t recordHeader[cRecordHeaderSize];
            std::memcpy(recordHeader, Plan.Data.data() + old, cRecordHeaderSize);
            if (needed <= LoadU32(recordHeader))
            {
                // In place: only the payload bytes it overwrites are saved.
                uint64_t saved = old + cRecordHeaderSize;
                if (!together)
                {
                    saved = Plan.Stash(nullptr, needed);
                    if (!ReadAt(stored->second + cRecordHeaderSize, Plan.Data.data() + saved, needed))
                        return false;
                }
                else if (done != cRecordHeaderSize + needed)
                    return false;
                Plan.Undo.push_back({stored->second + cRecordHeaderSize, saved, needed});
                Plan.Writes.push_back({stored->second + cRecordHeaderSize, row.DataOffset, needed});
                continue;
            }
            Plan.AddUndo(stored->second, recordHeader, sizeof recordHeader);
            Plan.AddWrite(stored->second + 4, cZeros, 8);
            Plan.FreedRecords.emplace_back(LoadU32(recordHeader), stored->second);
        }

        auto const fit = FreeRecords.lower_bound(needed);
        uint64_t place;
        if (fit != FreeRecords.end())
        {
            // Smallest free record that fits, the oldest among equals; it keeps its capacity.
            place = fit->second;
            uint32_t const capacity = fit->first;
            uint8_t recordHeader[cRecordHeaderSize];
            if (!ReadAt(place, recordHeader, sizeof recordHeader))
                return false;
            Plan.AddUndo(place, recordHeader, sizeof recordHeader);
            uint64_t const at = Plan.Stash(nullptr, cRecordHeaderSize + needed);
            StoreU32(Plan.Data.data() + at, capacity);
            StoreU64(Plan.Data.data() + at + 4, row.Id);
            std::memcpy(Plan.Data.data() + at + cRecordHeaderSize, Plan.Data.data() + row.DataOffset, needed);
            Plan.Writes.push_back({place, at, uint32_t(cRecordHeaderSize + needed)});
            Plan.TakenFreeRecords.emplace_back(capacity, place);
            FreeRecords.erase(fit);
        }
        else
        {
            // Over the end record: giving back an end record at this place undoes the append.
            place = appendAt;
            if (uint64_t(needed) + 2 * cRecordHeaderSize > 0xFFFFFFFFull)
                return false;
            Plan.AddUndo(place, cZeros, cRecordHeaderSize);
            uint64_t const at = Plan.Stash(nullptr, 2 * cRecordHeaderSize + needed);
            StoreU32(Plan.Data.data() + at, needed);
            StoreU64(Plan.Data.data() + at + 4, row.Id);
            std::memcpy(Plan.Data.data() + at + cRecordHeaderSize, Plan.Data.data() + row.DataOffset, needed);
            Plan.Writes.push_back({place, at, uint32_t(2 * cRecordHeaderSize + needed)});
            appendAt = place + cRecordHeaderSize + needed;
            Plan.EndRecordOffset = int64_t(appendAt);
        }
        Plan.NewOffsets.emplace_back(row.Id, place);
    }
    return true;
}

bool DatabaseTableStore::PrepareCommit(File_t& journal)
{
    Plan.Clear();
    std::vector<EncodedRow> rows;
    if (!EncodeRows(Plan, rows) || !PlanCommit(rows))
    {
        DropPrepared();
        return false;
    }
    std::vector<uint8_t> records;
    for (DatabaseCommitPlan::Range const& range : Plan.Undo)
        AddUndoRecord(records, FileName, Plan.Data.data() + range.DataOffset, range.Size, range.FileOffset);
    if (!AppendToJournal(journal, records))
    {
        DropPrepared();
        return false;
    }
    Plan.Prepared = true;
    return true;
}

bool DatabaseTableStore::WritePrepared()
{
    if (!Plan.Prepared)
        return false;
    Plan.Written = true;
    for (DatabaseCommitPlan::Range const& range : Plan.Writes)
        if (!DatabaseTransaction::MayDo(EDatabaseIo::TableWrite) ||
            !DatabaseDetail::WriteAt(TableFile, range.FileOffset, Plan.Data.data() + range.DataOffset, range.Size))
            return false;
    return true;
}

bool DatabaseTableStore::RollBackPrepared()
{
    if (!Plan.Written)
        return true;
    bool undone = true;
    for (auto it = Plan.Undo.rbegin(); it != Plan.Undo.rend(); ++it)
        undone = DatabaseTransaction::MayDo(EDatabaseIo::TableWrite) &&
                 DatabaseDetail::WriteAt(TableFile, it->FileOffset, Plan.Data.data() + it->DataOffset, it->Size) &&
                 undone;
    return Flush() && undone;
}

void DatabaseTableStore::FinishPrepared()
{
    for (auto const& [id, offset] : Plan.NewOffsets)
        RowOffsets[id] = offset;
    EndRecordOffset = Plan.EndRecordOffset;
    DeletedRows.clear();
    StaleRecords.clear();
    uint64_t const generation = DatabaseTransaction::GetJournalGeneration();
    for (auto const& [size, offset] : Plan.FreedRecords)
        HeldFreeRecords.emplace_back(generation, size, offset);
    ClearWrittenRows();
    Plan.Clear();
}

void DatabaseTableStore::DropPrepared()
{
    for (auto const& [size, offset] : Plan.TakenFreeRecords)
        FreeRecords.emplace(size, offset);
    Plan.Clear();
}

bool DatabaseTableStore::FlushPrepared() { return Plan.Writes.empty() || Flush(); }

bool DatabaseTableStore::Flush() { return DatabaseTransaction::MayDo(EDatabaseIo::TableSync) && SyncTableFile(); }

// The data and the size are what a reopened table reads; its time stamps need no sync.
bool DatabaseTableStore::SyncTableFile() { return TableFile.FlushData() == 0; }

bool DatabaseTableStore::Commit(File_t& journal)
{
    if (!Valid || !PrepareCommit(journal))
        return false;
    if (!DatabaseTransaction::MayDo(EDatabaseIo::JournalSync) || journal.FlushData() != 0)
    {
        DropPrepared();
        return false;
    }
    if (!WritePrepared() || !FlushPrepared())
    {
        RollBackPrepared();
        DropPrepared();
        return false;
    }
    FinishPrepared();
    return true;
}
