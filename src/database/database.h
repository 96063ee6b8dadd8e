// The table store: typed tables held whole in memory, one file per table in the world folder,
// changed under one process-wide reader/writer lock and written back through the undo journal
// "db.commit".
//
// What a caller may rely on:
// - Every table and row is guarded by DatabaseTransaction::Mutex: a read transaction holds it
//   shared, a write transaction exclusively, from its first AddTable (or Begin) to its Commit.
//   Tables and rows have no locks of their own. A thread never takes a read transaction while it
//   holds a write transaction or the other way round (either waits for ever).
// - A write commit returns true only when every joined table's changes are on stable storage and
//   the journal that covered them can no longer undo them (it is voided durably, then removed); a
//   crash or power cut at any point leaves each table as it was before the commit or after it (the
//   journal is replayed at the next start with DatabaseTransaction::ApplyCommitFile, before any
//   table is opened).
// - A failed commit returns false, leaves the files as they were before it (or keeps a journal
//   that restores them at the next start) and marks every joined table not Valid for the rest of
//   the run; such a table is never written again until it is reopened.
// - Opening a table throws std::runtime_error with one of four messages; nothing else here throws
//   beyond allocation failures (AddColumns passes on what its conversion function throws).
// - A row's address stays valid until the row is deleted or its table destroyed; rows are changed
//   in place after their address went into their table's UnindexedRows (DatabaseRow::Change).
#pragma once

#include "common/algorithms.h"
#include "common/file.h"
#include "common/math.h"
#include "common/mutex.h"
#include "common/serialization.h"
#include "universe/universeposition.h"

#include <algorithm>
#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

class NetworkPacket;
class NetworkPacketCreateCharacter;
class PlayableSpecies;
class Player_t;
class SpaceShip;
class Vehicle;

// ---- Row layout signatures ----
// The word of one column type in a table file's signature text; nested types carry no blanks.
template <typename T, typename Enable = void>
struct GetFormatStringStruct;

template <> struct GetFormatStringStruct<uint8_t> { static std::string Get() { return "uint8_t"; } };
template <> struct GetFormatStringStruct<uint16_t> { static std::string Get() { return "uint16_t"; } };
template <> struct GetFormatStringStruct<uint32_t> { static std::string Get() { return "uint32_t"; } };
template <> struct GetFormatStringStruct<uint64_t> { static std::string Get() { return "uint64_t"; } };
template <> struct GetFormatStringStruct<int64_t> { static std::string Get() { return "int64_t"; } };
template <> struct GetFormatStringStruct<float> { static std::string Get() { return "float"; } };
template <> struct GetFormatStringStruct<double> { static std::string Get() { return "double"; } };
template <> struct GetFormatStringStruct<std::string> { static std::string Get() { return "std::string"; } };
template <> struct GetFormatStringStruct<CaseInsensitiveString> { static std::string Get() { return "std::string"; } };
template <typename U, typename E>
struct GetFormatStringStruct<Network::EnumWrapper<U, E>>
{
    static std::string Get() { return GetFormatStringStruct<U>::Get(); }
};
template <typename T>
struct GetFormatStringStruct<std::vector<T>>
{
    static std::string Get() { return "std::vector<" + GetFormatStringStruct<T>::Get() + ">"; }
};
template <typename T>
struct GetFormatStringStruct<std::set<T>>
{
    static std::string Get() { return "std::set<" + GetFormatStringStruct<T>::Get() + ">"; }
};
template <typename T, std::size_t N>
struct GetFormatStringStruct<std::array<T, N>>
{
    static std::string Get() { return "std::array<" + GetFormatStringStruct<T>::Get() + "," + std::to_string(N) + ">"; }
};
template <typename A, typename B>
struct GetFormatStringStruct<VECTOR2<A, B>>
{
    static std::string Get() { return "VECTOR2<" + GetFormatStringStruct<A>::Get() + "," + GetFormatStringStruct<B>::Get() + ">"; }
};
template <typename A, typename B, typename C>
struct GetFormatStringStruct<VECTOR3<A, B, C>>
{
    static std::string Get()
    {
        return "VECTOR3<" + GetFormatStringStruct<A>::Get() + "," + GetFormatStringStruct<B>::Get() + "," +
               GetFormatStringStruct<C>::Get() + ">";
    }
};

// The signature text of a row layout: the column words joined by single blanks.
template <typename... Cols>
std::string const GetFormatString()
{
    std::string text;
    ((text += (text.empty() ? "" : " ") + GetFormatStringStruct<Cols>::Get()), ...);
    return text;
}

// ---- Test seam ----
// Every write and sync of the store passes this hook first when it is set (it is null outside
// tests): returning false makes that operation fail as if the system call had failed. Crash tests
// count the calls and end a forked child with _exit at the chosen one.
enum class EDatabaseIo
{
    JournalOpen,
    JournalWrite,
    JournalSync,
    Remove,
    DirectorySync,
    TableWrite,
    TableSync,
    Rename,
};
using DatabaseIoHook = bool (*)(EDatabaseIo);

class DatabaseTransaction;
class DatabaseWriteTransaction;
template <typename... Cols> class DatabaseTable;
template <typename... Cols> class DatabaseRow;

// What a transaction sees of a table of any layout.
class DatabaseTableBase
{
public:
    DatabaseTableBase() = default;
    DatabaseTableBase(DatabaseTableBase const&) = delete;
    DatabaseTableBase& operator=(DatabaseTableBase const&) = delete;
    virtual ~DatabaseTableBase() = default;

    // Writes this one table's pending changes: journals every range it overwrites, syncs the
    // journal, writes, syncs the table file. True when all of it succeeded.
    virtual bool Commit(File_t& journal) = 0;
    // Syncs the table file; true on success.
    virtual bool Flush() = 0;
    // Pushes the rows changed in place into every index and merges them into ModifiedRows.
    virtual void ProcessModifiedData() = 0;

    // False after a failed commit that joined the table: callers leave its rows alone, and no
    // commit writes it again in this run.
    bool Valid = true;

protected:
    friend class DatabaseTransaction;
    // The phases of a commit, so that a transaction journals every table, syncs the journal once
    // and only then overwrites any table file.
    virtual bool PrepareCommit(File_t& journal) = 0;  // plan the writes, append their undo records
    virtual bool WritePrepared() = 0;                 // carry out the planned writes
    virtual bool FlushPrepared() = 0;                 // sync the table file if anything was written
    virtual bool RollBackPrepared() = 0;              // write the saved bytes back (newest first) and sync
    virtual void FinishPrepared() = 0;                // the commit is durable: update the bookkeeping
    virtual void DropPrepared() = 0;                  // forget a plan that will not be finished
    // FlushPrepared in two halves, so that a commit can sync several table files at once:
    // whether anything was written, and the sync itself (without the test seam's hook).
    virtual bool HasPreparedWrites() const = 0;
    virtual bool SyncTableFile() = 0;
};

// A read (shared) or write (exclusive) hold of the table lock, living on its caller's stack.
class DatabaseTransaction
{
public:
    DatabaseTransaction() : DatabaseTransaction(true) {}
    explicit DatabaseTransaction(bool readOnly) : ReadOnly(readOnly) {}
    DatabaseTransaction(DatabaseTransaction const&) = delete;
    DatabaseTransaction& operator=(DatabaseTransaction const&) = delete;
    // Commits (ignoring the result); never throws.
    virtual ~DatabaseTransaction();

    // Takes the lock now; false when this transaction holds it already.
    bool Begin();
    // Joins a table, taking the lock first if needed. A repeated join of a write transaction
    // brings the table's indexes up to date with the rows changed in place.
    void AddTable(DatabaseTableBase* table);
    // Ends the current hold. For a write transaction: writes every joined table that is still
    // Valid, durably; false when that failed (the joined tables are then not Valid).
    bool Commit();

    bool IsReadOnly() const { return ReadOnly; }
    bool IsLocked() const { return Locked; }

    // The one lock of every table, every row and the journal.
    static SharedMutex Mutex;
    // Tables written by the commit in progress whose file has not been synced yet. Empty between
    // commits; a table removes itself when it is destroyed, under the exclusive lock (so a thread
    // must not destroy a table while it holds a read transaction).
    static std::set<DatabaseTableBase*> TablesToFlush;
    // Test seam, see EDatabaseIo.
    static DatabaseIoHook IoHook;

    // The world folder's text followed by "db.commit".
    static std::string GetCommitFilePath();

    // Start-up: undoes what the journal of an interrupted commit records, newest record first,
    // syncs the restored files and deletes the journal. Only records whose path names one of
    // knownFileNames (or such a name followed by ".temp") are accepted, and they are applied to
    // that file in worldFolder, whatever folder the record names. A missing journal, an empty one
    // and a torn last record are ordinary. Returns false with a message in error when the journal
    // cannot be read or a record for an existing file cannot be applied; the journal is then kept.
    static bool ApplyCommitFile(std::string const& worldFolder, std::vector<std::string> const& knownFileNames,
                                std::string& error);

    // True once a failed commit could not be undone in this run: its journal stays for the next
    // start, and every later write commit fails rather than delete it.
    static bool IsJournalKept();

    // The generation of the journal: it grows each time a journal is removed after a durable
    // commit. Records freed under an older generation may be reused.
    static uint64_t GetJournalGeneration();

    // Calls the hook for one operation; true when the operation may go ahead.
    static bool MayDo(EDatabaseIo operation) { return IoHook == nullptr || IoHook(operation); }

protected:
    bool Locked = false;
    bool ReadOnly = true;
    std::unordered_set<DatabaseTableBase*> JoinedTables;

private:
    void TakeLock();
    bool CommitWrite();
};

class DatabaseWriteTransaction : public DatabaseTransaction
{
public:
    DatabaseWriteTransaction() : DatabaseTransaction(false) {}
};

// One planned commit of one table: the bytes to write and the bytes they overwrite, both kept in
// one arena, and the bookkeeping that takes effect once the commit is durable.
struct DatabaseCommitPlan
{
    struct Range
    {
        uint64_t FileOffset;
        uint64_t DataOffset;
        uint32_t Size;
    };
    std::vector<uint8_t> Data;
    std::vector<Range> Writes;  // in the order they are written
    std::vector<Range> Undo;    // in journal order; rolled back newest first
    std::vector<std::pair<uint64_t, uint64_t>> NewOffsets;       // row id, record offset
    std::vector<std::pair<uint32_t, uint64_t>> TakenFreeRecords;  // reused: removed from FreeRecords
    std::vector<std::pair<uint32_t, uint64_t>> FreedRecords;      // held back until the journal is gone
    int64_t EndRecordOffset = -1;
    bool Prepared = false;
    bool Written = false;  // at least one write was attempted

    uint64_t Stash(void const* bytes, uint64_t size);
    void AddWrite(uint64_t fileOffset, void const* bytes, uint32_t size);
    void AddUndo(uint64_t fileOffset, void const* bytes, uint32_t size);
    void Clear();
};

// The layout-independent part of a table: its files, record bookkeeping and commit machinery.
// Member names are those the rest of the system uses; DatabaseTable<Cols...> adds the rows.
class DatabaseTableStore : public DatabaseTableBase
{
public:
    ~DatabaseTableStore() override;

    bool Commit(File_t& journal) final;
    bool Flush() final;

    // Appends one undo record for this table's file to the journal; true when written whole. A
    // record cut short is cut off the journal again.
    bool AddToCommitFile(File_t& journal, unsigned char const* bytes, unsigned int count, unsigned long offset);

    std::string FileName;
    std::map<std::string, uint64_t> StoredIndexOffsets;
    std::map<uint64_t, uint64_t> RowOffsets;
    std::map<uint64_t, uint64_t> DeletedRows;
    std::multimap<uint32_t, uint64_t> FreeRecords;
    uint64_t LastRowId = 0;
    int64_t EndRecordOffset = -1;
    File_t TableFile;
    File_t IndexFile;
    File_t IndexDataFile;

    // Records freed by commits whose journal may still be replayed, with the journal generation
    // they were freed under: reusing one before that journal is gone would let a replay write a
    // stale record header over a live row.
    std::vector<std::tuple<uint64_t, uint32_t, uint64_t>> HeldFreeRecords;
    // Live records whose row id an earlier record of the file carries already; the next commit
    // frees them so that they can never come back as the row.
    std::vector<uint64_t> StaleRecords;

protected:
    // Opens and locks the three files; throws "Cannot open database files.".
    explicit DatabaseTableStore(std::string const& file);

    // Reads the header, the record chain and ".index" (layout-independent part of opening).
    // addRow receives each live record whose id is new, with its record offset and payload.
    using AddRowFunction = std::function<void(uint64_t id, uint8_t const* payload, uint32_t size)>;
    void Load(std::string const& signature, AddRowFunction const& addRow);

    // Reads the record at the table file's current position; false for a free record, the end
    // record or a short read.
    bool ReadRecordHere(uint64_t& id, std::vector<uint8_t>& payload);

    // Layout part of a commit: merges UnindexedRows into ModifiedRows and encodes every row of
    // ModifiedRows as (row id, data offset, size) into plan.Data; false for a row of 4 GiB or more.
    struct EncodedRow
    {
        uint64_t Id;
        uint64_t DataOffset;
        uint32_t Size;
    };
    virtual bool EncodeRows(DatabaseCommitPlan& plan, std::vector<EncodedRow>& rows) = 0;
    // The commit is durable: the written rows leave ModifiedRows.
    virtual void ClearWrittenRows() = 0;

    bool PrepareCommit(File_t& journal) final;
    bool WritePrepared() final;
    bool FlushPrepared() final;
    bool RollBackPrepared() final;
    void FinishPrepared() final;
    void DropPrepared() final;
    bool HasPreparedWrites() const final { return !Plan.Writes.empty(); }
    bool SyncTableFile() final;

    std::string Signature;
    DatabaseCommitPlan Plan;

private:
    bool PlanCommit(std::vector<EncodedRow> const& rows);
    bool ReadAt(uint64_t offset, void* buffer, uint32_t size);
};

namespace DatabaseDetail
{
// The bytes a text column stores: its text up to the first zero byte, which the format cannot
// carry (a reader stops there), then one zero byte.
inline uint64_t TextLength(std::string const& text)
{
    std::size_t const zero = text.find('\0');
    return zero == std::string::npos ? text.size() : zero;
}
template <typename T>
inline uint64_t ColumnSize(T const& value)
{
    return Network::Serializer<T>::Size(value);
}
inline uint64_t ColumnSize(std::string const& text) { return TextLength(text) + 1; }
inline uint64_t ColumnSize(CaseInsensitiveString const& text) { return TextLength(text.GetString()) + 1; }

template <typename T>
inline void WriteColumn(Network::Buffer_t& cursor, T const& value)
{
    Network::Serializer<T>::Write(cursor, value);
}
void WriteText(Network::Buffer_t& cursor, std::string const& text);
inline void WriteColumn(Network::Buffer_t& cursor, std::string const& text) { WriteText(cursor, text); }
inline void WriteColumn(Network::Buffer_t& cursor, CaseInsensitiveString const& text) { WriteText(cursor, text.GetString()); }

template <typename... Cols>
inline uint64_t RowSize(std::tuple<Cols...> const& columns)
{
    return std::apply([](Cols const&... c) { return (uint64_t(0) + ... + ColumnSize(c)); }, columns);
}
template <typename... Cols>
inline void WriteRow(Network::Buffer_t& cursor, std::tuple<Cols...> const& columns)
{
    std::apply([&](Cols const&... c) { (WriteColumn(cursor, c), ...); }, columns);
}

// Whole reads and writes at a file offset, leaving the file pointer alone: true only when every
// byte was moved.
bool ReadAt(File_t& file, uint64_t offset, void* buffer, uint64_t size);
bool WriteAt(File_t& file, uint64_t offset, void const* buffer, uint64_t size);
// Reads a whole file from its start; false when it could not be read whole.
bool ReadAll(File_t& file, std::vector<uint8_t>& data);
// Syncs the directory that holds path, so that a created, renamed or removed entry is durable.
bool SyncDirectoryOf(std::string const& path);
// Runs the syncs side by side (the disk takes their writes and cache flushes together rather than
// one after another); true when every one returned true. Helper threads are started once and
// reused; the calling thread takes a share of the syncs itself.
bool SyncTogether(std::vector<std::function<bool()>> const& syncs);
// Removes a file and makes the removal durable; true also when there was no such file.
bool RemoveDurably(std::string const& path);
}  // namespace DatabaseDetail

// A row of a table: its identifier, its column values and the table that owns it.
template <typename... Cols>
class DatabaseRow
{
public:
    DatabaseRow(uint64_t id, std::tuple<Cols...>&& columns, DatabaseTable<Cols...>* table)
        : Id(id), Columns(std::move(columns)), Table(table)
    {
    }
    DatabaseRow(DatabaseRow const&) = delete;
    DatabaseRow& operator=(DatabaseRow const&) = delete;
    virtual ~DatabaseRow() = default;

    // Announces a change in place and gives write access to the columns. Change the columns
    // before the table is joined again.
    std::tuple<Cols...>& Change();

    uint64_t const Id;
    std::tuple<Cols...> Columns;
    DatabaseTable<Cols...>* const Table;
};

// A table of rows over one row layout, held whole in memory.
template <typename... Cols>
class DatabaseTable : public DatabaseTableStore
{
public:
    using Row = DatabaseRow<Cols...>;
    using RowTuple = std::tuple<Cols...>;
    class IndexBase;

    // Opens (creating when missing) and locks the table file and its ".index" and ".indexdata"
    // companions and reads every row. Throws std::runtime_error: "Cannot open database files.",
    // "Invalid database file.", "Incompatible database format." or "Cannot read database files.".
    explicit DatabaseTable(std::string const& file);
    ~DatabaseTable() override = default;

    void ProcessModifiedData() override;

    // The row with that identifier, or null. Reads memory only: every stored row is loaded at open.
    Row* GetRow(unsigned long id);
    // Joins the table first; null when it is not Valid.
    Row* GetRow(DatabaseWriteTransaction& transaction, unsigned long id);
    // Reads the record at the table file's current position into Rows (unless the id is there
    // already) and returns the row Rows holds under its id; null for a free or end record or a
    // short read.
    Row* LoadRowFromFileLocation();

    // Rewrites the table file at path into the layout with NewCols appended, their values given
    // per row by convert. The old file stays as it was unless the whole new file is durable.
    template <typename... NewCols>
    static bool AddColumns(std::string const& path,
                           std::function<std::tuple<NewCols...>(std::tuple<Cols...> const&)> const& convert);
    // Rewrites the table file at path into the layout of NewTable, each row converted by
    // convert and kept under its row identifier (the last row identifier is kept too). The old
    // file stays as it was unless the whole new file is durable.
    template <typename NewTable>
    static bool RewriteAs(std::string const& path,
                          std::function<typename NewTable::RowTuple(std::tuple<Cols...> const&)> const& convert);

    std::map<uint64_t, Row> Rows;
    std::set<Row*> ModifiedRows;
    std::set<Row*> UnindexedRows;
    std::map<std::string, std::unique_ptr<IndexBase>> Indexes;

    // ---- Index members ----
    // Indexes and queries (defined in the "Indexes" section below). None of them takes a lock: the
    // caller's transaction holds DatabaseTransaction::Mutex, shared for selections, exclusive for
    // everything that changes the table; AddIndex runs while the table is opened, before any
    // other thread can reach it.
    template <std::size_t... ColumnIndices> class Index;
    template <std::size_t Column> using ColumnType = std::tuple_element_t<Column, RowTuple>;
    // Registers the index over those columns (in that key order) and fills it.
    template <std::size_t... ColumnIndices> bool AddIndex();
    // The rows whose columns ColumnIndices equal the values; with no columns, every row.
    template <typename Container, std::size_t... ColumnIndices>
    Container Select(ColumnType<ColumnIndices> const&... values);
    // The rows whose column lies in [lo, hi].
    template <typename Container, std::size_t Column>
    Container SelectRange(ColumnType<Column> lo, ColumnType<Column> hi);
    // Adds a row under a new identifier; 0 when the table is not Valid.
    uint64_t Insert(DatabaseWriteTransaction& transaction, RowTuple&& columns);
    // Deletes every row whose columns ColumnIndices equal the values; returns how many.
    template <std::size_t... ColumnIndices>
    uint64_t Delete(DatabaseWriteTransaction& transaction, ColumnType<ColumnIndices> const&... values);
    // Deletes the row at position (the caller joined the table and found it Valid); returns the
    // position of the next row.
    typename std::map<uint64_t, Row>::iterator DeleteRow(typename std::map<uint64_t, Row>::iterator position);
    void DeleteRowById(DatabaseWriteTransaction& transaction, uint64_t id);
    // ---- End of index members ----

protected:
    bool EncodeRows(DatabaseCommitPlan& plan, std::vector<EncodedRow>& rows) override;
    void ClearWrittenRows() override { ModifiedRows.clear(); }
};

// Set union in place: adds every element of right that left does not hold yet.
template <typename T, typename Compare1, typename Compare2, typename Allocator>
std::set<T, Compare1, Allocator>& operator+=(std::set<T, Compare1, Allocator>& left,
                                             std::set<T, Compare2, Allocator> const& right)
{
    for (auto const& element : right)
        left.insert(element);
    return left;
}

// ---- Indexes ----
// Secondary indexes of a table and the queries on top of them.
//
// An index over columns I... maps the key (the values of those columns, in that order) to the ids
// of the rows holding it; equal keys keep their insertion order. It is named by its column numbers
// joined by "_" ("0", "1_0_4") and serves only a selection over exactly its columns in its order.
// Indexes hold copies of key values and row ids. Beside each id an index keeps the address of
// that row in Rows, so that a selection hands out rows without searching Rows once per id: a row
// never moves while it exists, and every index hears of its deletion before anything can select
// again. GetRows and GetRowsRange deal in ids alone.
//
// Every column type has one order and one equality (DatabaseKey::Compare), and two values are
// equal exactly when neither orders before the other, so an index lookup and a scan of the rows
// always agree on which rows match. Strings order byte-wise (unsigned bytes), a
// CaseInsensitiveString by its folded form alone, arrays, vectors, sets and tuples element by
// element, VECTOR2/VECTOR3 component by component, numbers numerically.
//
// Index images (".indexdata"): the system never writes them, but reads one when the table's
// ".index" catalogue lists it. An image is refused unless it is a well-formed tree within the
// file and agrees with the rows in memory; a refused image is left on disk as it is and the index
// is rebuilt from the rows, so a stale or foreign image can never make a query return wrong rows.
//
// Queries read rows from memory only (every stored row is loaded at open) and never touch a file,
// so any number of readers may run them at once under the shared lock.

namespace DatabaseKey
{
template <typename T> struct IsSequence : std::false_type {};
template <typename T, std::size_t N> struct IsSequence<std::array<T, N>> : std::true_type {};
template <typename T, typename A> struct IsSequence<std::vector<T, A>> : std::true_type {};
template <typename T, typename C, typename A> struct IsSequence<std::set<T, C, A>> : std::true_type {};
template <typename T> struct IsTuple : std::false_type {};
template <typename... T> struct IsTuple<std::tuple<T...>> : std::true_type {};
template <typename A, typename B> struct IsTuple<std::pair<A, B>> : std::true_type {};
template <typename T> struct IsVector : std::false_type {};
template <typename X, typename Y, typename Z> struct IsVector<VECTOR3<X, Y, Z>> : std::true_type {};
template <typename X, typename Z> struct IsVector<VECTOR2<X, Z>> : std::true_type {};  // members x, z
template <typename T> struct IsEnumWrapper : std::false_type {};
template <typename U, typename E> struct IsEnumWrapper<Network::EnumWrapper<U, E>> : std::true_type {};

inline int Sign(int value) { return (value > 0) - (value < 0); }

// Three-way comparison: negative, 0 or positive.
template <typename T>
int Compare(T const& a, T const& b);

template <typename Tuple, std::size_t... J>
int CompareElements(Tuple const& a, Tuple const& b, std::index_sequence<J...>)
{
    int result = 0;
    static_cast<void>((((result = Compare(std::get<J>(a), std::get<J>(b))) != 0) || ...));
    return result;
}

template <typename T>
int Compare(T const& a, T const& b)
{
    if constexpr (std::is_integral_v<T> || std::is_enum_v<T>)
        return (b < a) - (a < b);
    else if constexpr (std::is_floating_point_v<T>)
    {
        // A total order in which equivalence is identity of the value, so that NaN still has a
        // place; no stored key is a floating-point number, but selections may name one.
        auto const order = std::strong_order(a, b);
        return (order > 0) - (order < 0);
    }
    else if constexpr (std::is_same_v<T, std::string>)
        return Sign(a.compare(b));  // char_traits<char> compares bytes as unsigned values
    else if constexpr (std::is_same_v<T, CaseInsensitiveString>)
        return Sign(a.GetFoldedString().compare(b.GetFoldedString()));
    else if constexpr (IsEnumWrapper<T>::value)
        return Compare(a.m_Value, b.m_Value);
    else if constexpr (IsVector<T>::value)
    {
        if (int const x = Compare(a.x, b.x))
            return x;
        if constexpr (requires { a.y; })
        {
            if (int const y = Compare(a.y, b.y))
                return y;
        }
        return Compare(a.z, b.z);
    }
    else if constexpr (IsTuple<T>::value)
        return CompareElements(a, b, std::make_index_sequence<std::tuple_size_v<T>>{});
    else if constexpr (IsSequence<T>::value)
    {
        auto left = a.begin();
        auto right = b.begin();
        for (; left != a.end() && right != b.end(); ++left, ++right)
            if (int const c = Compare(*left, *right))
                return c;
        return (right == b.end()) - (left == a.end());
    }
    else
    {
        static_assert(sizeof(T) == 0, "no key order for this column type");
        return 0;
    }
}

template <typename T>
bool Equal(T const& a, T const& b)
{
    return Compare(a, b) == 0;
}

template <typename T>
struct Less
{
    bool operator()(T const& a, T const& b) const { return Compare(a, b) < 0; }
};
}  // namespace DatabaseKey

// The containers of an index (Index<I...>::Entries and ::RowEntries).
//
// Entries keeps (key, row id) pairs in key order, equal keys in insertion order, in leaves of at
// most LeafCapacity pairs stored inline; a sorted array of every leaf's last key leads a search to
// its leaf, so a lookup touches the key array, one leaf and nothing else. RowEntries maps a row id
// to the leaf that holds its pair (the handle), in a flat array ordered by row id. Both are built
// in one pass from a list of pairs (rebuild, image) and kept up to date pair by pair.
namespace DatabaseIndexDetail
{
template <typename Key>
class EntryTree
{
public:
    using value_type = std::pair<Key, unsigned long>;
    static constexpr std::size_t LeafCapacity = 64;
    // Leaves filled by a bulk build leave room for a few insertions before they split.
    static constexpr std::size_t BuildFill = 56;
    // A leaf left with fewer pairs takes in its right neighbour when both fit in half a leaf.
    static constexpr std::size_t MergeBelow = LeafCapacity / 4;

    struct Leaf
    {
        std::size_t Position = 0;  // its place in Leaves
        std::size_t Size = 0;
        // Only [0, Size) is ever read; a leaf made by new Leaf leaves the rest uninitialised
        // (make_unique<Leaf>() clears it).
        std::array<value_type, LeafCapacity> Items;
        // Beside each pair, the address of its row (see Index<I...>::Rows).
        std::array<void const*, LeafCapacity> Rows;
    };

    // Receives the row id of every pair that moved to another leaf, with its new leaf.
    using MoveFunction = std::function<void(unsigned long id, Leaf* leaf)>;

    class const_iterator
    {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = EntryTree::value_type;
        using difference_type = std::ptrdiff_t;
        using pointer = value_type const*;
        using reference = value_type const&;

        const_iterator() = default;
        const_iterator(EntryTree const* tree, std::size_t leaf, std::size_t item) : Tree(tree), LeafAt(leaf), Item(item)
        {
            Settle();
        }
        reference operator*() const { return Tree->Leaves[LeafAt]->Items[Item]; }
        pointer operator->() const { return &**this; }
        void const* GetRow() const { return Tree->Leaves[LeafAt]->Rows[Item]; }
        const_iterator& operator++()
        {
            ++Item;
            Settle();
            return *this;
        }
        const_iterator operator++(int)
        {
            const_iterator const before = *this;
            ++*this;
            return before;
        }
        bool operator==(const_iterator const& other) const { return LeafAt == other.LeafAt && Item == other.Item; }
        bool operator!=(const_iterator const& other) const { return !(*this == other); }

    private:
        // Steps over the end of a leaf into the next one.
        void Settle()
        {
            while (LeafAt < Tree->Leaves.size() && Item >= Tree->Leaves[LeafAt]->Size)
            {
                ++LeafAt;
                Item = 0;
            }
            if (LeafAt >= Tree->Leaves.size())
            {
                LeafAt = Tree->Leaves.size();
                Item = 0;
            }
        }
        EntryTree const* Tree = nullptr;
        std::size_t LeafAt = 0;
        std::size_t Item = 0;
    };

    EntryTree() = default;
    EntryTree(EntryTree const&) = delete;
    EntryTree& operator=(EntryTree const&) = delete;

    std::size_t size() const { return Count; }
    bool empty() const { return Count == 0; }
    const_iterator begin() const { return const_iterator(this, 0, 0); }
    const_iterator end() const { return const_iterator(this, Leaves.size(), 0); }
    void clear()
    {
        Leaves.clear();
        LastKeys.clear();
        Count = 0;
    }

    // The first pair whose key is not less than key.
    template <typename Less>
    const_iterator LowerBound(Key const& key, Less const& less) const
    {
        std::size_t const leaf = std::size_t(
            std::lower_bound(LastKeys.begin(), LastKeys.end(), key, less) - LastKeys.begin());
        if (leaf == Leaves.size())
            return end();
        Leaf const& found = *Leaves[leaf];
        auto const first = found.Items.begin();
        auto const at = std::lower_bound(first, first + found.Size, key,
                                         [&less](value_type const& item, Key const& k) { return less(item.first, k); });
        return const_iterator(this, leaf, std::size_t(at - first));
    }

    // Files the pair after every pair with an equivalent key; returns its leaf. Pairs that a
    // split moves to a new leaf are reported through moved before the new pair is placed.
    template <typename Less>
    Leaf* Insert(value_type&& entry, void const* row, Less const& less, MoveFunction const& moved)
    {
        if (Leaves.empty())
        {
            auto leaf = std::make_unique<Leaf>();
            Key last = entry.first;
            LastKeys.reserve(1);
            Leaves.reserve(1);
            leaf->Items[0] = std::move(entry);
            leaf->Rows[0] = row;
            leaf->Size = 1;
            LastKeys.push_back(std::move(last));
            Leaves.push_back(std::move(leaf));
            ++Count;
            return Leaves.back().get();
        }
        // The first leaf whose last key is greater, or the last leaf.
        std::size_t index = std::size_t(
            std::upper_bound(LastKeys.begin(), LastKeys.end(), entry.first, less) - LastKeys.begin());
        if (index == Leaves.size())
            --index;
        if (Leaves[index]->Size == LeafCapacity)
        {
            Split(index, moved);
            if (!less(entry.first, LastKeys[index]))
                ++index;
        }
        Leaf& leaf = *Leaves[index];
        auto const first = leaf.Items.begin();
        std::size_t const at = std::size_t(
            std::upper_bound(first, first + leaf.Size, entry.first,
                             [&less](Key const& k, value_type const& item) { return less(k, item.first); }) -
            first);
        if (at == leaf.Size && less(LastKeys[index], entry.first))
            LastKeys[index] = entry.first;  // may throw: nothing has changed yet
        std::move_backward(first + at, first + leaf.Size, first + leaf.Size + 1);
        std::move_backward(leaf.Rows.begin() + at, leaf.Rows.begin() + leaf.Size, leaf.Rows.begin() + leaf.Size + 1);
        leaf.Items[at] = std::move(entry);
        leaf.Rows[at] = row;
        ++leaf.Size;
        ++Count;
        return &leaf;
    }

    // Removes the pair of that id from the leaf (when there are two, the one whose key is not
    // equivalent to keep, used while a pair moves to a new key). Allocates nothing.
    template <typename Equal>
    bool Erase(Leaf* leaf, unsigned long id, Equal const& isKept, MoveFunction const& moved)
    {
        std::size_t at = 0;
        while (at < leaf->Size && (leaf->Items[at].second != id || isKept(leaf->Items[at].first)))
            ++at;
        if (at == leaf->Size)
            return false;
        auto const first = leaf->Items.begin();
        std::move(first + at + 1, first + leaf->Size, first + at);
        std::move(leaf->Rows.begin() + at + 1, leaf->Rows.begin() + leaf->Size, leaf->Rows.begin() + at);
        --leaf->Size;
        leaf->Items[leaf->Size] = value_type{};
        leaf->Rows[leaf->Size] = nullptr;
        --Count;
        std::size_t const index = leaf->Position;
        if (leaf->Size == 0)
        {
            RemoveLeaf(index);
            return true;
        }
        if (leaf->Size < MergeBelow && index + 1 < Leaves.size() && leaf->Size + Leaves[index + 1]->Size <= LeafCapacity / 2)
        {
            Leaf& next = *Leaves[index + 1];
            for (std::size_t k = 0; k < next.Size; ++k)
            {
                moved(next.Items[k].second, leaf);
                leaf->Rows[leaf->Size] = next.Rows[k];
                leaf->Items[leaf->Size++] = std::move(next.Items[k]);
            }
            std::swap(LastKeys[index], LastKeys[index + 1]);
            RemoveLeaf(index + 1);
        }
        return true;
    }

    // Replaces the content with the keys, which come sorted (key order, equal keys in insertion
    // order), each with its number k below keys.size(): the pair is (key, slots[k].first), its
    // row address rows[k] (rows may be empty: no addresses yet), and slots[k].second receives
    // its leaf. The keys are moved out.
    void Build(std::vector<std::pair<Key, std::uint32_t>>& keys, std::vector<void const*> const& rows,
               std::vector<std::pair<unsigned long, Leaf*>>& slots)
    {
        clear();
        std::size_t const count = (keys.size() + BuildFill - 1) / BuildFill;
        Leaves.reserve(count);
        LastKeys.reserve(count);
        for (std::size_t start = 0; start < keys.size(); start += BuildFill)
        {
            std::size_t const stop = std::min(keys.size(), start + BuildFill);
            // Default-initialised: the pairs past Size are never read, so the leaf is written
            // once instead of cleared first.
            std::unique_ptr<Leaf> leaf(new Leaf);
            leaf->Position = Leaves.size();
            LastKeys.push_back(keys[stop - 1].first);
            for (std::size_t k = start; k < stop; ++k)
            {
                auto& slot = slots[keys[k].second];
                slot.second = leaf.get();
                leaf->Rows[leaf->Size] = rows.empty() ? nullptr : rows[keys[k].second];
                leaf->Items[leaf->Size].first = std::move(keys[k].first);
                leaf->Items[leaf->Size++].second = slot.first;
            }
            Leaves.push_back(std::move(leaf));
        }
        Count = keys.size();
    }

    // The leaf after leaf, or null.
    Leaf* Next(Leaf const* leaf) const
    {
        return leaf->Position + 1 < Leaves.size() ? Leaves[leaf->Position + 1].get() : nullptr;
    }

private:
    void Split(std::size_t index, MoveFunction const& moved)
    {
        // Everything that may fail comes first.
        auto right = std::make_unique<Leaf>();
        Leaf& left = *Leaves[index];
        Key leftLast = left.Items[LeafCapacity / 2 - 1].first;
        Leaves.reserve(Leaves.size() + 1);
        LastKeys.reserve(LastKeys.size() + 1);
        for (std::size_t k = LeafCapacity / 2; k < left.Size; ++k)
        {
            right->Rows[right->Size] = left.Rows[k];
            left.Rows[k] = nullptr;
            right->Items[right->Size++] = std::move(left.Items[k]);
            left.Items[k] = value_type{};
        }
        left.Size = LeafCapacity / 2;
        for (std::size_t k = 0; k < right->Size; ++k)
            moved(right->Items[k].second, right.get());
        Leaves.insert(Leaves.begin() + std::ptrdiff_t(index) + 1, std::move(right));
        LastKeys.insert(LastKeys.begin() + std::ptrdiff_t(index), std::move(leftLast));
        Renumber(index + 1);
    }

    void RemoveLeaf(std::size_t index)
    {
        Leaves.erase(Leaves.begin() + std::ptrdiff_t(index));
        LastKeys.erase(LastKeys.begin() + std::ptrdiff_t(index));
        Renumber(index);
    }

    void Renumber(std::size_t from)
    {
        for (std::size_t k = from; k < Leaves.size(); ++k)
            Leaves[k]->Position = k;
    }

    std::vector<std::unique_ptr<Leaf>> Leaves;
    // LastKeys[k] is not less than any key of Leaves[k] and not greater than any key of
    // Leaves[k + 1]: a bound, not always the last key itself, so that an erasure never copies a key.
    std::vector<Key> LastKeys;
    std::size_t Count = 0;
};

// Row id -> the leaf of its pair, ordered by row id. New ids are the largest so far and are
// appended; an erased id leaves a gap that later compactions close.
template <typename Key>
class RowHandleMap
{
public:
    using Leaf = typename EntryTree<Key>::Leaf;
    using value_type = std::pair<Key, unsigned long>;

    // Where a row's pair lies; -> gives the pair.
    class Handle
    {
    public:
        Handle(Leaf* leaf, unsigned long id) : Place(leaf), Id(id) {}
        value_type const* operator->() const
        {
            for (std::size_t k = 0; k < Place->Size; ++k)
                if (Place->Items[k].second == Id)
                    return &Place->Items[k];
            return nullptr;
        }
        Leaf* GetLeaf() const { return Place; }
        // Sets the row address kept beside the pair.
        void SetRow(void const* row) const
        {
            for (std::size_t k = 0; k < Place->Size; ++k)
                if (Place->Items[k].second == Id)
                    Place->Rows[k] = row;
        }

    private:
        Leaf* Place;
        unsigned long Id;
    };

    std::size_t size() const { return Live; }
    bool empty() const { return Live == 0; }
    void clear()
    {
        Slots.clear();
        Live = 0;
    }
    bool contains(unsigned long id) const { return Find(id) != nullptr; }
    Handle at(unsigned long id) const
    {
        Leaf* const* leaf = Find(id);
        if (leaf == nullptr)
            throw std::out_of_range("no index entry for that row");
        return Handle(*leaf, id);
    }
    // The leaf slot of id, or null.
    Leaf** Find(unsigned long id)
    {
        auto const slot = Locate(id);
        return slot != Slots.end() && slot->first == id && slot->second ? &slot->second : nullptr;
    }
    Leaf* const* Find(unsigned long id) const { return const_cast<RowHandleMap*>(this)->Find(id); }

    // Adds id (not present) with its leaf.
    void Insert(unsigned long id, Leaf* leaf)
    {
        if (Slots.empty() || Slots.back().first < id)
            Slots.emplace_back(id, leaf);
        else
        {
            auto const slot = Locate(id);
            if (slot != Slots.end() && slot->first == id)
                slot->second = leaf;
            else
                Slots.emplace(slot, id, leaf);
        }
        ++Live;
    }

    void Erase(unsigned long id)
    {
        Leaf** const slot = Find(id);
        if (slot == nullptr)
            return;
        *slot = nullptr;
        --Live;
        // Gaps are closed once they outnumber the live ids; compaction allocates nothing.
        if (Slots.size() - Live > Live + 1024)
            std::erase_if(Slots, [](auto const& s) { return s.second == nullptr; });
    }

    // Replaces the content; the pairs come in ascending id, without repeats.
    void Assign(std::vector<std::pair<unsigned long, Leaf*>>&& slots)
    {
        Slots = std::move(slots);
        Live = Slots.size();
    }

    // Calls visit(id, handle) for every id in ascending order until it returns false.
    template <typename Visit>
    bool Each(Visit const& visit) const
    {
        for (auto const& [id, leaf] : Slots)
            if (leaf != nullptr && !visit(id, Handle(leaf, id)))
                return false;
        return true;
    }

private:
    typename std::vector<std::pair<unsigned long, Leaf*>>::iterator Locate(unsigned long id)
    {
        return std::lower_bound(Slots.begin(), Slots.end(), id, [](auto const& s, unsigned long v) { return s.first < v; });
    }

    std::vector<std::pair<unsigned long, Leaf*>> Slots;
    std::size_t Live = 0;
};
}  // namespace DatabaseIndexDetail

// The node walk of an index image, shared by every index type.
//
// Node record, integers big-endian, offsets from the start of ".indexdata":
//   0  8  count n of row ids        16 8  offset of the second child
//   8  8  offset of the first child 24 4  length k of the key block
//   28 k  key block (the key columns in index order, as the table file stores them)
//   28+k  8 x n row ids
// A child offset of 0 means "no child": offset 0 can only be the root of an image, never a
// child, since a node is written before its children.
namespace DatabaseIndexImage
{
inline constexpr uint64_t NodeHeadSize = 28;
inline constexpr uint64_t NoChild = 0;

// Receives one node: its key block and its row ids; returns false to stop the walk.
using NodeVisitor = std::function<bool(uint8_t const* key, uint32_t keySize, uint64_t const* ids, uint64_t count)>;

// Visits the node at offset, then the subtree of its first child, then that of its second child.
// False when the image is damaged: a node outside the file, a short read, a node reached twice (a
// cycle), nodes that together need more bytes than the file has, or a visitor that said stop.
// Memory use is bounded by the file size; nothing is allocated before it is checked against it.
bool Walk(ReadOnlyFileBase_t& file, uint64_t offset, NodeVisitor const& visit);

// Logs that the image of the named index of a table was refused and the index rebuilt.
void ReportRefused(std::string const& tableFile, std::string const& indexName);
}  // namespace DatabaseIndexImage

// The index interface a table owns; Index<I...> is its one implementation.
template <typename... Cols>
class DatabaseTable<Cols...>::IndexBase
{
public:
    // The byte length of the row's key block.
    virtual uint64_t GetSerializedSize(DatabaseRow<Cols...> const& row) const = 0;
    // Writes the row's key block at the cursor (a column that does not fit is skipped).
    virtual void Serialize(DatabaseRow<Cols...> const& row, Network::Buffer_t const& buffer) const = 0;
    // Brings the row's entry up to date with its current key columns.
    virtual void UpdateRow(DatabaseRow<Cols...> const& row) = 0;
    // Removes the entry of that row identifier, if any.
    virtual void DeleteRow(unsigned long id) = 0;
    // Fills the empty index from the image at offset; on false the index is empty.
    virtual bool LoadFromFile(File_t& file, unsigned long offset) = 0;
    virtual ~IndexBase() = default;
    // True when the index's column list is exactly columns[0..count).
    virtual bool IsApplicableInternal(unsigned long const* columns, unsigned long count) const = 0;
    // Appends the ids filed under key's index columns, in index order.
    virtual void GetRows(std::vector<unsigned long>& ids, RowTuple const& key) const = 0;
    // Appends the ids of the keys in [lo, hi] (nothing when hi < lo), in index order.
    virtual void GetRowsRange(std::vector<unsigned long>& ids, RowTuple const& lo, RowTuple const& hi) const = 0;
};

template <typename... Cols>
template <std::size_t... ColumnIndices>
class DatabaseTable<Cols...>::Index final : public DatabaseTable<Cols...>::IndexBase
{
    static_assert(sizeof...(ColumnIndices) >= 1, "an index has at least one column");
    static_assert(((ColumnIndices < sizeof...(Cols)) && ...), "index column out of range");

public:
    using KeyType = std::tuple<std::tuple_element_t<ColumnIndices, RowTuple>...>;
    using EntryTree = DatabaseIndexDetail::EntryTree<KeyType>;
    using Leaf = typename EntryTree::Leaf;
    using Entry = typename EntryTree::value_type;

    static constexpr std::size_t ColumnList[] = {ColumnIndices...};

    // Key to row id; equal keys in insertion order.
    EntryTree Entries;
    // Row id to the leaf of its element of Entries.
    DatabaseIndexDetail::RowHandleMap<KeyType> RowEntries;

    template <std::size_t First, std::size_t... Rest>
    static std::string GetNameByIndices()
    {
        if constexpr (sizeof...(Rest) == 0)
            return std::to_string(First);
        else
            return std::to_string(First) + "_" + GetNameByIndices<Rest...>();
    }

    static KeyType GetKey(RowTuple const& columns) { return KeyType(std::get<ColumnIndices>(columns)...); }

    static bool KeyMatches(KeyType const& key, RowTuple const& columns)
    {
        return KeyMatches(key, columns, std::make_index_sequence<sizeof...(ColumnIndices)>{});
    }

    uint64_t GetSerializedSize(DatabaseRow<Cols...> const& row) const override
    {
        return (uint64_t(0) + ... + DatabaseDetail::ColumnSize(std::get<ColumnIndices>(row.Columns)));
    }

    void Serialize(DatabaseRow<Cols...> const& row, Network::Buffer_t const& buffer) const override
    {
        Network::Buffer_t cursor = buffer;
        (DatabaseDetail::WriteColumn(cursor, std::get<ColumnIndices>(row.Columns)), ...);
    }

    void UpdateRow(DatabaseRow<Cols...> const& row) override
    {
        DatabaseKey::Less<KeyType> const less;
        Leaf* const* const found = RowEntries.Find(row.Id);
        if (found == nullptr)
        {
            Leaf* const leaf = Entries.Insert(Entry(GetKey(row.Columns), row.Id), &row, less, Moved());
            try
            {
                RowEntries.Insert(row.Id, leaf);
            }
            catch (...)
            {
                Entries.Erase(leaf, row.Id, [](KeyType const&) { return false; }, Moved());
                throw;
            }
            return;
        }
        if (KeyMatches(RowEntries.at(row.Id)->first, row.Columns))
            return;
        // The new element goes in before the old one goes out: when memory runs out the row
        // stays filed under its old key instead of vanishing from the index.
        Leaf* const added = Entries.Insert(Entry(GetKey(row.Columns), row.Id), &row, less, Moved());
        Leaf** const slot = RowEntries.Find(row.Id);
        Leaf* const old = *slot;
        *slot = added;
        Entries.Erase(old, row.Id, [&row](KeyType const& key) { return KeyMatches(key, row.Columns); }, Moved());
    }

    void DeleteRow(unsigned long id) override
    {
        Leaf* const* const found = RowEntries.Find(id);
        if (found == nullptr)
            return;
        Entries.Erase(*found, id, [](KeyType const&) { return false; }, Moved());
        RowEntries.Erase(id);
    }

    bool LoadFromFile(File_t& file, unsigned long offset) override
    {
        bool loaded = false;
        try
        {
            loaded = LoadFromFileInternal(file, offset);
        }
        catch (...)
        {
            Clear();
            throw;
        }
        if (!loaded)
            Clear();
        return loaded;
    }

    bool IsApplicableInternal(unsigned long const* columns, unsigned long count) const override
    {
        if (count != sizeof...(ColumnIndices))
            return false;
        for (std::size_t k = 0; k < sizeof...(ColumnIndices); ++k)
            if (columns[k] != ColumnList[k])
                return false;
        return true;
    }

    void GetRows(std::vector<unsigned long>& ids, RowTuple const& key) const override
    {
        DatabaseKey::Less<KeyType> const less;
        KeyType const wanted = GetKey(key);
        for (auto entry = Entries.LowerBound(wanted, less); entry != Entries.end() && !less(wanted, entry->first); ++entry)
            ids.push_back(entry->second);
    }

    void GetRowsRange(std::vector<unsigned long>& ids, RowTuple const& lo, RowTuple const& hi) const override
    {
        DatabaseKey::Less<KeyType> const less;
        KeyType const low = GetKey(lo);
        KeyType const high = GetKey(hi);
        if (less(high, low))
            return;
        for (auto entry = Entries.LowerBound(low, less); entry != Entries.end() && !less(high, entry->first); ++entry)
            ids.push_back(entry->second);
    }

    // Reads the image at offset into the index. False for a damaged image, also for one that
    // lists a row id twice (the second entry could never be removed again). Equal keys keep the
    // order in which the walk met them.
    bool LoadFromFileInternal(File_t& file, unsigned long offset)
    {
        std::vector<std::pair<KeyType, std::uint32_t>> keys;
        std::vector<std::pair<unsigned long, Leaf*>> slots;
        bool const walked = DatabaseIndexImage::Walk(
            file, offset, [&keys, &slots](uint8_t const* block, uint32_t size, uint64_t const* ids, uint64_t count) {
                KeyType key{};
                Network::CBuffer_t cursor(block, size);
                std::apply([&cursor](auto&... column) { (ReadKeyColumn(cursor, column), ...); }, key);
                for (uint64_t i = 0; i < count; ++i)
                {
                    keys.emplace_back(key, Number(keys.size()));
                    slots.emplace_back(ids[i], nullptr);
                }
                return true;
            });
        return walked && Fill(keys, slots, {}, false);
    }

    // True when the index holds exactly one entry per row, under the row's current key.
    bool MatchesRows(std::map<uint64_t, Row> const& rows) const
    {
        if (RowEntries.size() != rows.size() || Entries.size() != rows.size())
            return false;
        auto row = rows.begin();
        return RowEntries.Each([&row](unsigned long id, auto const& handle) {
            if (row->first != id || !KeyMatches(handle->first, row->second.Columns))
                return false;
            ++row;
            return true;
        });
    }

    // Fills the empty index from the rows, as UpdateRow on each row in ascending id would: equal
    // keys end up in ascending id. One sort and one pass, instead of a search per row.
    void Rebuild(std::map<uint64_t, Row> const& rows)
    {
        Clear();
        std::vector<std::pair<KeyType, std::uint32_t>> keys;
        std::vector<std::pair<unsigned long, Leaf*>> slots;
        std::vector<void const*> addresses;
        keys.reserve(rows.size());
        slots.reserve(rows.size());
        addresses.reserve(rows.size());
        for (auto const& [id, row] : rows)
        {
            keys.emplace_back(GetKey(row.Columns), Number(keys.size()));
            slots.emplace_back(id, nullptr);
            addresses.push_back(&row);
        }
        Fill(keys, slots, addresses, true);
    }

    // Records the row addresses after a load from an image that MatchesRows accepted.
    void AttachRows(std::map<uint64_t, Row> const& rows)
    {
        for (auto const& [id, row] : rows)
            RowEntries.at(id).SetRow(&row);
    }

    // Appends the addresses of the rows filed under key's index columns, in index order, as
    // GetRows followed by a search of Rows for each id would.
    template <typename Container>
    void GetRowAddresses(Container& result, RowTuple const& key) const
    {
        DatabaseKey::Less<KeyType> const less;
        KeyType const wanted = GetKey(key);
        for (auto entry = Entries.LowerBound(wanted, less); entry != Entries.end() && !less(wanted, entry->first); ++entry)
            result.push_back(const_cast<Row*>(static_cast<Row const*>(entry.GetRow())));
    }

    // The same for the keys in [lo, hi], as GetRowsRange would.
    template <typename Container>
    void GetRowAddressesRange(Container& result, RowTuple const& lo, RowTuple const& hi) const
    {
        DatabaseKey::Less<KeyType> const less;
        KeyType const low = GetKey(lo);
        KeyType const high = GetKey(hi);
        if (less(high, low))
            return;
        for (auto entry = Entries.LowerBound(low, less); entry != Entries.end() && !less(high, entry->first); ++entry)
            result.push_back(const_cast<Row*>(static_cast<Row const*>(entry.GetRow())));
    }

    void Clear()
    {
        RowEntries.clear();
        Entries.clear();
    }

private:
    // Keeps RowEntries pointing at the leaf of every element that Entries moves.
    typename EntryTree::MoveFunction Moved()
    {
        return [this](unsigned long id, Leaf* leaf) { *RowEntries.Find(id) = leaf; };
    }

    // The number of the next key of a fill; a table cannot hold 2^32 rows in memory, but say so
    // rather than wrap.
    static std::uint32_t Number(std::size_t count)
    {
        if (count >= UINT32_MAX)
            throw std::length_error("too many rows for one index");
        return std::uint32_t(count);
    }

    // Replaces the content with the keys, given in insertion order, each with its number and
    // slots[number] holding its row id, and with their row addresses (or none); idsAscending
    // tells that the ids come in ascending order already. False (and empty) when an id repeats.
    bool Fill(std::vector<std::pair<KeyType, std::uint32_t>>& keys, std::vector<std::pair<unsigned long, Leaf*>>& slots,
              std::vector<void const*> const& addresses, bool idsAscending)
    {
        Clear();
        std::size_t const count = keys.size();
        if (!idsAscending)
        {
            std::vector<unsigned long> ids(count);
            for (std::size_t k = 0; k < count; ++k)
                ids[k] = slots[k].first;
            std::sort(ids.begin(), ids.end());
            if (std::adjacent_find(ids.begin(), ids.end()) != ids.end())
                return false;
        }
        // Equal keys keep their insertion order through the number.
        std::sort(keys.begin(), keys.end(), [](auto const& a, auto const& b) {
            int const order = DatabaseKey::Compare(a.first, b.first);
            return order < 0 || (order == 0 && a.second < b.second);
        });
        Entries.Build(keys, addresses, slots);
        keys = {};
        if (!idsAscending)
            std::sort(slots.begin(), slots.end(), [](auto const& a, auto const& b) { return a.first < b.first; });
        RowEntries.Assign(std::move(slots));
        return true;
    }

    template <std::size_t... J>
    static bool KeyMatches(KeyType const& key, RowTuple const& columns, std::index_sequence<J...>)
    {
        return (DatabaseKey::Equal(std::get<J>(key), std::get<ColumnList[J]>(columns)) && ...);
    }

    template <typename T>
    static void ReadKeyColumn(Network::CBuffer_t& cursor, T& column)
    {
        Network::Serializer<T>::Read(cursor, column);
    }
};

template <typename... Cols>
template <std::size_t... ColumnIndices>
bool DatabaseTable<Cols...>::AddIndex()
{
    using IndexType = Index<ColumnIndices...>;
    std::string name = IndexType::template GetNameByIndices<ColumnIndices...>();
    if (Indexes.contains(name))
        return false;
    // Filled before it is registered, so that a failed allocation leaves no half-built index.
    auto index = std::make_unique<IndexType>();
    bool loaded = false;
    auto const stored = StoredIndexOffsets.find(name);
    if (stored != StoredIndexOffsets.end())
    {
        loaded = index->LoadFromFile(IndexDataFile, stored->second) && index->MatchesRows(Rows);
        if (loaded)
            index->AttachRows(Rows);
        else
        {
            index->Clear();
            DatabaseIndexImage::ReportRefused(FileName, name);
        }
    }
    if (!loaded)
        index->Rebuild(Rows);
    Indexes.emplace(std::move(name), std::move(index));
    return true;
}

template <typename... Cols>
template <typename Container, std::size_t... ColumnIndices>
Container DatabaseTable<Cols...>::Select(ColumnType<ColumnIndices> const&... values)
{
    static constexpr unsigned long columns[] = {ColumnIndices..., 0};
    Container result;
    for (auto const& [name, index] : Indexes)
    {
        if (!index->IsApplicableInternal(columns, sizeof...(ColumnIndices)))
            continue;
        // The one index over exactly these columns is an Index<ColumnIndices...> (no index
        // serves an empty column list).
        if constexpr (sizeof...(ColumnIndices) > 0)
        {
            RowTuple probe{};
            ((std::get<ColumnIndices>(probe) = values), ...);
            static_cast<Index<ColumnIndices...> const&>(*index).GetRowAddresses(result, probe);
            return result;
        }
    }
    for (auto& [id, row] : Rows)
        if ((DatabaseKey::Equal(std::get<ColumnIndices>(row.Columns), values) && ...))
            result.push_back(&row);
    return result;
}

template <typename... Cols>
template <typename Container, std::size_t Column>
Container DatabaseTable<Cols...>::SelectRange(ColumnType<Column> lo, ColumnType<Column> hi)
{
    static constexpr unsigned long columns[] = {Column};
    Container result;
    for (auto const& [name, index] : Indexes)
    {
        if (!index->IsApplicableInternal(columns, 1))
            continue;
        RowTuple low{};
        RowTuple high{};
        std::get<Column>(low) = std::move(lo);
        std::get<Column>(high) = std::move(hi);
        static_cast<Index<Column> const&>(*index).GetRowAddressesRange(result, low, high);
        return result;
    }
    for (auto& [id, row] : Rows)
    {
        auto const& value = std::get<Column>(row.Columns);
        if (DatabaseKey::Compare(lo, value) <= 0 && DatabaseKey::Compare(value, hi) <= 0)
            result.push_back(&row);
    }
    return result;
}

template <typename... Cols>
uint64_t DatabaseTable<Cols...>::Insert(DatabaseWriteTransaction& transaction, RowTuple&& columns)
{
    transaction.AddTable(this);
    if (!Valid)
        return 0;
    // Never hand out an id that a row holds already, even if the stored counter lags behind.
    uint64_t const last = Rows.empty() ? LastRowId : std::max(LastRowId, Rows.rbegin()->first);
    if (last == UINT64_MAX)
        return 0;
    uint64_t const id = last + 1;
    auto const placed = Rows.emplace(std::piecewise_construct, std::forward_as_tuple(id),
                                     std::forward_as_tuple(id, std::move(columns), this));
    Row& row = placed.first->second;
    try
    {
        for (auto& [name, index] : Indexes)
            index->UpdateRow(row);
        ModifiedRows.insert(&row);
    }
    catch (...)
    {
        // Out of memory: the row was never there.
        for (auto& [name, index] : Indexes)
            index->DeleteRow(id);
        Rows.erase(placed.first);
        throw;
    }
    LastRowId = id;
    return id;
}

template <typename... Cols>
typename std::map<uint64_t, typename DatabaseTable<Cols...>::Row>::iterator
DatabaseTable<Cols...>::DeleteRow(typename std::map<uint64_t, Row>::iterator position)
{
    uint64_t const id = position->first;
    Row* const row = &position->second;
    ModifiedRows.erase(row);
    UnindexedRows.erase(row);
    auto const next = Rows.erase(position);
    for (auto& [name, index] : Indexes)
        index->DeleteRow(id);
    // Moving the node allocates nothing, so a deletion cannot fail half-way.
    if (auto offset = RowOffsets.extract(id))
        DeletedRows.insert(std::move(offset));
    return next;
}

template <typename... Cols>
template <std::size_t... ColumnIndices>
uint64_t DatabaseTable<Cols...>::Delete(DatabaseWriteTransaction& transaction, ColumnType<ColumnIndices> const&... values)
{
    static_assert(sizeof...(ColumnIndices) >= 1, "name the columns to match");
    transaction.AddTable(this);
    if (!Valid)
        return 0;
    static constexpr unsigned long columns[] = {ColumnIndices..., 0};
    // The values may live in a row that this call deletes: compare against copies.
    std::tuple<ColumnType<ColumnIndices>...> const wanted(values...);
    uint64_t deleted = 0;
    for (auto const& [name, index] : Indexes)
    {
        if (!index->IsApplicableInternal(columns, sizeof...(ColumnIndices)))
            continue;
        std::vector<unsigned long> ids;
        {
            RowTuple probe{};
            ((std::get<ColumnIndices>(probe) = values), ...);
            index->GetRows(ids, probe);
        }
        for (unsigned long const id : ids)
        {
            auto const row = Rows.find(id);
            if (row != Rows.end())
            {
                DeleteRow(row);
                ++deleted;
            }
        }
        return deleted;
    }
    for (auto row = Rows.begin(); row != Rows.end();)
    {
        if (Index<ColumnIndices...>::KeyMatches(wanted, row->second.Columns))
        {
            row = DeleteRow(row);
            ++deleted;
        }
        else
            ++row;
    }
    return deleted;
}

template <typename... Cols>
void DatabaseTable<Cols...>::DeleteRowById(DatabaseWriteTransaction& transaction, uint64_t id)
{
    transaction.AddTable(this);
    if (!Valid)
        return;
    auto const row = Rows.find(id);
    if (row != Rows.end())
        DeleteRow(row);
}
// ---- End of indexes ----

// ---- Table store: template members ----

template <typename... Cols>
std::tuple<Cols...>& DatabaseRow<Cols...>::Change()
{
    Table->UnindexedRows.insert(this);
    return Columns;
}

template <typename... Cols>
DatabaseTable<Cols...>::DatabaseTable(std::string const& file) : DatabaseTableStore(file)
{
    Load(GetFormatString<Cols...>(), [this](uint64_t id, uint8_t const* payload, uint32_t size) {
        RowTuple columns{};
        Network::CBuffer_t cursor(payload, size);
        Network::Deserialize<0>(cursor, columns);
        Rows.emplace(std::piecewise_construct, std::forward_as_tuple(id),
                     std::forward_as_tuple(id, std::move(columns), this));
    });
}

template <typename... Cols>
void DatabaseTable<Cols...>::ProcessModifiedData()
{
    if (!Indexes.empty())
        for (Row* row : UnindexedRows)
            for (auto& [name, index] : Indexes)
                index->UpdateRow(*row);
    ModifiedRows += UnindexedRows;
    UnindexedRows.clear();
}

template <typename... Cols>
typename DatabaseTable<Cols...>::Row* DatabaseTable<Cols...>::GetRow(unsigned long id)
{
    auto found = Rows.find(id);
    return found == Rows.end() ? nullptr : &found->second;
}

template <typename... Cols>
typename DatabaseTable<Cols...>::Row* DatabaseTable<Cols...>::GetRow(DatabaseWriteTransaction& transaction,
                                                                     unsigned long id)
{
    transaction.AddTable(this);
    if (!Valid)
        return nullptr;
    return GetRow(id);
}

template <typename... Cols>
typename DatabaseTable<Cols...>::Row* DatabaseTable<Cols...>::LoadRowFromFileLocation()
{
    uint64_t id = 0;
    std::vector<uint8_t> payload;
    if (!ReadRecordHere(id, payload))
        return nullptr;
    auto found = Rows.find(id);
    if (found != Rows.end())
        return &found->second;
    RowTuple columns{};
    Network::CBuffer_t cursor(payload.data(), payload.size());
    Network::Deserialize<0>(cursor, columns);
    auto placed = Rows.emplace(std::piecewise_construct, std::forward_as_tuple(id),
                               std::forward_as_tuple(id, std::move(columns), this));
    return &placed.first->second;
}

template <typename... Cols>
bool DatabaseTable<Cols...>::EncodeRows(DatabaseCommitPlan& plan, std::vector<EncodedRow>& rows)
{
    ModifiedRows += UnindexedRows;
    UnindexedRows.clear();
    rows.clear();
    rows.reserve(ModifiedRows.size());
    for (Row* row : ModifiedRows)
    {
        uint64_t const size = DatabaseDetail::RowSize(row->Columns);
        if (size > 0xFFFFFFFFull)
            return false;  // the record header holds a 32-bit payload size
        uint64_t const at = plan.Stash(nullptr, size);
        Network::Buffer_t cursor(plan.Data.data() + at, size);
        DatabaseDetail::WriteRow(cursor, row->Columns);
        rows.push_back({row->Id, at, static_cast<uint32_t>(size)});
    }
    return true;
}

template <typename... Cols>
template <typename... NewCols>
bool DatabaseTable<Cols...>::AddColumns(std::string const& path,
                                        std::function<std::tuple<NewCols...>(std::tuple<Cols...> const&)> const& convert)
{
    using NewTable = DatabaseTable<Cols..., NewCols...>;
    return RewriteAs<NewTable>(path, [&convert](std::tuple<Cols...> const& columns) {
        return std::tuple_cat(columns, convert(columns));
    });
}

template <typename... Cols>
template <typename NewTable>
bool DatabaseTable<Cols...>::RewriteAs(std::string const& path,
                                       std::function<typename NewTable::RowTuple(std::tuple<Cols...> const&)> const& convert)
{
    std::string const temp = path + ".temp";
    // A ".temp" left by an interrupted rewrite is redundant (the old file is whole until the last
    // rename), so the rewrite always starts from a clean one.
    for (char const* suffix : {"", ".index", ".indexdata"})
        if (!DatabaseDetail::RemoveDurably(temp + suffix))
            return false;

    std::unique_ptr<DatabaseTable> oldTable(new DatabaseTable(path));
    std::unique_ptr<NewTable> newTable(new NewTable(temp));
    bool committed = false;
    {
        DatabaseWriteTransaction transaction;
        transaction.AddTable(newTable.get());
        try
        {
            for (auto& [id, row] : oldTable->Rows)
            {
                typename NewTable::RowTuple columns = convert(row.Columns);
                auto placed = newTable->Rows.emplace(std::piecewise_construct, std::forward_as_tuple(id),
                                                     std::forward_as_tuple(id, std::move(columns), newTable.get()));
                newTable->ModifiedRows.insert(&placed.first->second);
                newTable->UnindexedRows.insert(&placed.first->second);
            }
        }
        catch (...)
        {
            // Nothing of a half-converted table reaches the disk.
            newTable->Valid = false;
            transaction.Commit();
            newTable.reset();
            oldTable.reset();
            for (char const* suffix : {"", ".index", ".indexdata"})
                DatabaseDetail::RemoveDurably(temp + suffix);
            throw;
        }
        newTable->LastRowId = oldTable->LastRowId;
        committed = transaction.Commit();
    }
    newTable.reset();
    oldTable.reset();
    if (!committed)
    {
        for (char const* suffix : {"", ".index", ".indexdata"})
            DatabaseDetail::RemoveDurably(temp + suffix);
        return false;
    }
    // The rename is the one step that swaps layouts; the stale companions go after it, so that a
    // stop in between leaves the old file with everything it had.
    if (!DatabaseTransaction::MayDo(EDatabaseIo::Rename) || !File_t::Move(temp, path, true) ||
        !DatabaseDetail::SyncDirectoryOf(path))
        return false;
    bool removed = true;
    for (char const* suffix : {".index", ".indexdata"})
    {
        removed = DatabaseDetail::RemoveDurably(path + suffix) && removed;
        removed = DatabaseDetail::RemoveDurably(temp + suffix) && removed;
    }
    return removed;
}

// ---- Row layouts ----
// Every row layout the store knows: the current layout of each table file and the older layouts
// that the world upgrade still reads. Enumeration columns are their 8-bit underlying type here
// (same signature word, same bytes); the world schema may use Network::EnumWrapper<uint8_t, E>.
namespace DatabaseLayouts
{
using V3D = VECTOR3<double, double, double>;
using V3I = VECTOR3<int64_t, int64_t, int64_t>;
using V3U = VECTOR3<uint64_t, uint64_t, uint64_t>;
using V3B = VECTOR3<uint8_t, uint8_t, uint8_t>;
using Blob = std::vector<uint8_t>;

// Current layouts, in the order the world opens them.
using Accounts = DatabaseTable<std::string, std::array<uint8_t, 64>, std::string, std::string, std::string, uint64_t, uint64_t>;
#define VS_PLAYERS_26 uint64_t, V3D, V3D, V3I, uint64_t, uint64_t, uint8_t, uint32_t, uint64_t, uint32_t, uint32_t, uint32_t, \
                      V3B, V3B, std::string, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint8_t, uint64_t, uint64_t, \
                      uint64_t, uint64_t
using Players = DatabaseTable<VS_PLAYERS_26, CaseInsensitiveString, uint64_t, uint64_t, uint64_t, Blob, std::set<uint64_t>,
                              std::array<uint64_t, 8>, uint32_t, uint64_t>;
using InventoryItems = DatabaseTable<uint64_t, uint8_t, uint8_t, uint64_t, Blob, uint16_t, uint16_t>;
using Parties = DatabaseTable<uint8_t, uint8_t>;
using SpaceShips = DatabaseTable<uint64_t, uint8_t, uint64_t, V3I, uint64_t, V3I, V3I, uint64_t, V3U, double, V3I, V3U, V3D, V3D,
                                 uint8_t, std::string, V3D, Blob, uint64_t>;
using Exploration = DatabaseTable<uint64_t, V3I, uint64_t, std::vector<VECTOR2<VECTOR2<int64_t, int64_t>, uint64_t>>>;
using Quests = DatabaseTable<uint64_t, uint64_t, uint64_t, Blob, uint64_t, Blob>;
using Professions = DatabaseTable<uint64_t, uint64_t, uint16_t, uint16_t>;
using PlayerRecipes = DatabaseTable<uint64_t, uint64_t>;  // also "playerabilities.db"
using WeaponAbilities = DatabaseTable<uint64_t, std::string, std::string, std::vector<VECTOR3<uint8_t, uint64_t, uint8_t>>>;
using WeaponExperience = DatabaseTable<uint64_t, std::string, uint8_t, uint32_t, uint16_t, uint16_t>;
using TalentPoints = DatabaseTable<uint64_t, std::string, std::vector<VECTOR2<uint64_t, uint8_t>>>;
using Marker = DatabaseTable<uint64_t, V3I, uint64_t, V3D, std::string, uint8_t, V3I, uint64_t, uint64_t, float>;
using FavoritePlanets = DatabaseTable<uint64_t, V3I, uint64_t, std::string, uint8_t>;
using PlayerCurrency = DatabaseTable<uint64_t, std::string, uint64_t>;
using Vehicles = DatabaseTable<uint64_t, uint64_t, V3I, uint64_t, V3I, V3U, V3D, V3D, uint8_t, Blob, uint64_t>;
using AchievementsEarned = DatabaseTable<uint64_t, uint64_t, uint64_t>;
using AchievementProgress = DatabaseTable<uint64_t, uint64_t, uint64_t, uint64_t, Blob>;
using Instances = DatabaseTable<uint64_t, uint64_t, V3I, uint64_t, V3I, std::string, int64_t, uint8_t>;
using FriendList = DatabaseTable<uint64_t, std::array<uint64_t, 8>, std::string, std::string>;  // also "ignore.db"

// Older layouts, read only by the world upgrade.
using Accounts6 = DatabaseTable<std::string, std::array<uint8_t, 64>, std::string, std::string, std::string, uint64_t>;
using Players26 = DatabaseTable<VS_PLAYERS_26, std::string>;
using Players27 = DatabaseTable<VS_PLAYERS_26, std::string, uint64_t>;
using Players29 = DatabaseTable<VS_PLAYERS_26, std::string, uint64_t, uint64_t, uint64_t>;
using Players30 = DatabaseTable<VS_PLAYERS_26, std::string, uint64_t, uint64_t, uint64_t, Blob>;
using Players31 = DatabaseTable<VS_PLAYERS_26, std::string, uint64_t, uint64_t, uint64_t, Blob, std::set<uint64_t>>;
using Players32 = DatabaseTable<VS_PLAYERS_26, std::string, uint64_t, uint64_t, uint64_t, Blob, std::set<uint64_t>,
                                std::array<uint64_t, 8>>;
using Players33 = DatabaseTable<VS_PLAYERS_26, std::string, uint64_t, uint64_t, uint64_t, Blob, std::set<uint64_t>,
                                std::array<uint64_t, 8>, uint32_t>;
using Players34 = DatabaseTable<VS_PLAYERS_26, std::string, uint64_t, uint64_t, uint64_t, Blob, std::set<uint64_t>,
                                std::array<uint64_t, 8>, uint32_t, uint64_t>;
#undef VS_PLAYERS_26
using Vehicles9 = DatabaseTable<uint64_t, uint64_t, V3I, uint64_t, V3I, V3U, V3D, V3D, uint8_t>;
using Vehicles10 = DatabaseTable<uint64_t, uint64_t, V3I, uint64_t, V3I, V3U, V3D, V3D, uint8_t, Blob>;
using SpaceShips16 = DatabaseTable<uint64_t, uint8_t, uint64_t, V3I, uint64_t, V3D, V3I, uint64_t, V3D, double, V3I, V3U, V3D,
                                   V3D, uint8_t, std::string>;
using SpaceShips17 = DatabaseTable<uint64_t, uint8_t, uint64_t, V3I, uint64_t, V3I, V3I, uint64_t, V3U, double, V3I, V3U, V3D,
                                   V3D, uint8_t, std::string, V3D>;
using SpaceShips18 = DatabaseTable<uint64_t, uint8_t, uint64_t, V3I, uint64_t, V3I, V3I, uint64_t, V3U, double, V3I, V3U, V3D,
                                   V3D, uint8_t, std::string, V3D, Blob>;
using WeaponAbilities4 = DatabaseTable<uint64_t, std::string, std::string, std::vector<VECTOR2<uint8_t, uint64_t>>>;
using Instances7 = DatabaseTable<uint64_t, uint64_t, V3I, uint64_t, V3I, std::string, int64_t>;
using Quests4 = DatabaseTable<uint64_t, uint64_t, uint64_t, Blob>;
using Marker6 = DatabaseTable<uint64_t, V3I, uint64_t, V3D, std::string, uint8_t>;
using Marker9 = DatabaseTable<uint64_t, V3I, uint64_t, V3D, std::string, uint8_t, V3I, uint64_t, uint64_t>;
}  // namespace DatabaseLayouts

// The 22 table files of a world, in the order the world opens them.
std::vector<std::string> const& GetWorldTableFileNames();

// ---- World database ----
// The 22 tables of a world and the static operations through which the game finds, creates and
// changes accounts, parties, friend and ignore lists, markers, planets of interest, instance
// memberships and exploration records.
//
// What a caller may rely on:
// - Database::Initialize runs once on the start-up thread before any other thread uses the
//   tables: it undoes an interrupted commit (DatabaseTransaction::ApplyCommitFile), opens the 22
//   tables in their fixed order with their indexes and drops quest rows whose generated quest is
//   gone. It throws std::runtime_error with the store's message when a table or the journal
//   cannot be used; start-up must then stop and leave the files as they are.
// - An operation either runs its own transaction and commits it on every way out, or works inside
//   the caller's DatabaseWriteTransaction& (or DatabaseTransaction&) and commits nothing.
// - A table that is not Valid (its last commit failed) is passed over: reads yield nothing,
//   insertions give identifier 0, nothing is reported.
// - Lock order: a player's mutex, a party stripe mutex (Party::GetMutex), then
//   Database::OfflinePlayerEditMutex, then DatabaseTransaction::Mutex (taken by the first AddTable).
//   Nobody waits for an earlier lock of this order while holding a later one.

class Party;
class FriendList;
class IgnoreList;
struct Marker;

// The table globals: empty until Database::Initialize opens them; only the world database
// touches them.
extern std::unique_ptr<DatabaseLayouts::Accounts> AccountTable;
extern std::unique_ptr<DatabaseLayouts::Players> PlayersTable;
extern std::unique_ptr<DatabaseLayouts::InventoryItems> InventoryItemTable;
extern std::unique_ptr<DatabaseLayouts::Parties> PartyTable;
extern std::unique_ptr<DatabaseLayouts::SpaceShips> SpaceShipTable;
extern std::unique_ptr<DatabaseLayouts::Exploration> ExplorationTable;
extern std::unique_ptr<DatabaseLayouts::Quests> QuestTable;
extern std::unique_ptr<DatabaseLayouts::Professions> ProfessionTable;
extern std::unique_ptr<DatabaseLayouts::PlayerRecipes> PlayerRecipeTable;
extern std::unique_ptr<DatabaseLayouts::PlayerRecipes> PlayerAbilityTable;
extern std::unique_ptr<DatabaseLayouts::WeaponAbilities> WeaponAbilitiesTable;
extern std::unique_ptr<DatabaseLayouts::WeaponExperience> WeaponExperienceTable;
extern std::unique_ptr<DatabaseLayouts::TalentPoints> TalentPointsTable;
extern std::unique_ptr<DatabaseLayouts::Marker> MarkerTable;
extern std::unique_ptr<DatabaseLayouts::FavoritePlanets> FavoritePlanetTable;
extern std::unique_ptr<DatabaseLayouts::PlayerCurrency> PlayerCurrencyTable;
extern std::unique_ptr<DatabaseLayouts::Vehicles> VehicleTable;
extern std::unique_ptr<DatabaseLayouts::AchievementsEarned> AchievementEarnedTable;
extern std::unique_ptr<DatabaseLayouts::AchievementProgress> AchievementProgressTable;
extern std::unique_ptr<DatabaseLayouts::Instances> InstanceTable;
extern std::unique_ptr<DatabaseLayouts::FriendList> FriendListTable;
extern std::unique_ptr<DatabaseLayouts::FriendList> IgnoreListTable;

using GlobalPlayerID_t = std::array<uint64_t, 8>;
using SectorCoordinates_t = VECTOR3<int64_t, int64_t, int64_t>;
// Places on the maps (favourite planets, marker caches) are the universe's TerrainAddress_t.

// Result of Database::GetAccount. Result: 0 success, 1 no account, 2 wrong password, 3 wrong
// password and the client used another salt than the stored one.
struct AccountLookup_t
{
    uint64_t Flags = 0;
    std::string Salt;
    uint64_t AccountID = 0;
    uint32_t Result = 1;
};

// The public view of an account that a server query answer carries.
struct PublicAccountInfo_t
{
    uint8_t CharacterCount = 0;
    uint64_t Reserved = ~0ull;
    uint64_t Flags = 0;
};

// A character found by name; CharacterID is all ones (and Name empty) when there is none.
struct PlayerLookup_t
{
    uint64_t CharacterID = ~0ull;
    GlobalPlayerID_t GlobalID{};
    std::string Name;
    bool Foreign = false;
    uint8_t Level = 0;
    uint64_t SpeciesID = 0;
};

// A player's planets of interest: terrain address -> (row id, 0 while unsaved; flags 1 markers,
// 2 favourite, 4 visited; favourite name).
using PlanetsOfInterest_t = std::map<TerrainAddress_t, std::tuple<uint64_t, uint8_t, std::string>>;
// A player's marker cache: terrain address -> marker id -> marker.
using MarkerCache_t = std::map<TerrainAddress_t, std::map<uint64_t, Marker>>;

class Database
{
public:
    // Account rank bits of the account flags, and the administrator's rank.
    static constexpr uint64_t ACCOUNT_RANK_MASK = 14;
    static constexpr uint64_t ACCOUNT_RANK_ADMIN = 4;
    // Bit of players.db column 5: the row was last saved for a player of another server.
    static constexpr uint64_t LOCATION_FOREIGN = 1ull << 8;
    static constexpr uint64_t NONE = ~0ull;
    // Instance claims: how far around a given time the expiry search looks.
    static constexpr int64_t INSTANCE_EXPIRY_WINDOW = 31536000;

    // Opens the world database in Settings::GetWorldFolder(). Throws std::runtime_error with the
    // message of the journal or table that cannot be used; the files stay as they are.
    static bool Initialize();
    // Closes every table (tests and benchmarks; the server keeps them until it ends).
    static void Close();

    // Taken, waiting without limit, while rows of a character that may be offline change outside
    // that character's own save. A holder may lock it again.
    static MUTEX OfflinePlayerEditMutex;

    // ---- Accounts ----
    // Finds the account of userName (exact case), creates it when create is set, checks the
    // digest (in constant time) when checkPassword is set and stores newDigest, newSalt and the
    // flags (stored & ~mask) | (value & mask). adminGrant says that flagUpdate carries the rank
    // of a user named with "--admin": that rank is given only to an account that existed before
    // this login (a new account gets the value without its rank bits), and a grant is logged.
    static AccountLookup_t GetAccount(std::string const& userName, std::array<uint8_t, 64> const& digest,
                                      std::string const& salt, std::array<uint8_t, 64> const& newDigest,
                                      std::string const& newSalt, bool create, bool checkPassword,
                                      std::pair<uint64_t, uint64_t> const& flagUpdate, bool adminGrant = false);
    static PublicAccountInfo_t GetPublicAccountInfo(std::string const& userName);
    static PlayerLookup_t GetPlayerByName(std::string const& name);
    // ---- Characters: creation, selection, loading and saving ----
    // Writes a new character and its first ship into the caller's transaction (nothing is
    // committed here) and queues its selection entry; the caller commits and then calls
    // SendCreatedCharacter. The ship's orbit is drawn before the first table joins, so the
    // caller passes a transaction that holds no table yet. False when refused (codes 3, 24, 25
    // or none are sent at once), when players.db cannot take the row, or when no orbit is found
    // around the start planet (logged).
    static bool CreateCharacter(DatabaseWriteTransaction& transaction, NetworkPacketCreateCharacter* request,
                                VECTOR3<double, double, double> const& position, VECTOR3<long, long, long> const& startSector,
                                unsigned long startPlanet, unsigned long shipType, unsigned long appearance1,
                                unsigned long appearance2, unsigned long& characterId, unsigned long& shipId);
    // Creation on the species' start planet (`Universe::GetStartPlanet`), drawn before any table
    // joins the transaction. When the species can start nowhere the creation is refused: nothing
    // is written and the reason is logged. Otherwise as `CreateCharacter`.
    static bool CreateCharacterOfSpecies(DatabaseWriteTransaction& transaction, NetworkPacketCreateCharacter* request,
                                         PlayableSpecies const& species, VECTOR3<double, double, double> const& position,
                                         unsigned long shipType, unsigned long appearance1, unsigned long appearance2,
                                         unsigned long& characterId, unsigned long& shipId);
    // Once the creation's transaction has committed: sends the new character's selection entry
    // and code 5, both at priority 2. Not called when the commit failed.
    static void SendCreatedCharacter(NetworkPacketCreateCharacter* request, unsigned long characterId);
    // Sends the account's characters (at most 65,535 entries) and code 2; fills the player's
    // play-time map with the account's own characters.
    static void LoadPlayerSelection(unsigned long account, SharedPointer<Player_t> const& player);
    // The character state record of the player (version 8). transfer chooses the transferable
    // buffs (and numbers their causers) instead of those kept over logout.
    static std::vector<unsigned char> CreateDataForPlayer(Player_t& player, bool transfer);
    // The same as written at `now`: buffs store what remains of them from that moment.
    static std::vector<unsigned char> CreateDataForPlayer(Player_t& player, bool transfer, TIME now);
    // Fills the player from its players.db row and per-character tables; by character
    // identifier (its `CharacterID`) or by global identifier (its `GlobalID`); the other
    // identifier is filled in. False (player unchanged) when there is no such row, players.db
    // is not usable, or the row belongs to another account and the player is no game master.
    // The caller holds OfflinePlayerEditMutex; the party is read after the load's commit.
    static bool LoadPlayer(SharedPointer<Player_t> const& player, bool byCharacterId);
    // Fills the bags and storage containers from inventoryitems.db. Default mutex held.
    static void LoadBagsAndItems(Player_t* player);
    static std::vector<TerrainAddress_t> LoadPlayerVisitedPlanets(unsigned long character);

    // ---- Space ships (spaceships.db; ship identifier = row identifier + 2^32) ----
    // The ship of one row, built but not registered; empty when the table is not usable, the
    // row does not exist or its state column is not 0, 1 or 2.
    static SharedPointer<SpaceShip> LoadSpaceShip(unsigned long rowId);
    // Builds the ships of the rows of (owner, ownerType) in the caller's transaction, skipping
    // the rows whose ship identifier `known` already holds; nothing when the table is unusable.
    static std::vector<SharedPointer<SpaceShip>> LoadSpaceShipsOfOwner(DatabaseTransaction& transaction, unsigned long owner,
                                                                       uint8_t ownerType,
                                                                       std::set<unsigned long> const& known);
    // Writes the ship's state into its row in a write transaction of its own; nothing when the
    // ship has no row. The caller holds the ship's stripe.
    static void SaveSpaceShip(SharedPointer<SpaceShip> const& ship);
    // Builds the vehicles of the owner's rows in vehicles.db (a read transaction of its own) and
    // adds those whose identifier `vehicles` does not hold yet; nothing when the table is not
    // usable. A row with a state this system does not know is left out (and logged). The vehicles
    // are neither registered nor placed here.
    static void LoadVehicles(unsigned long owner, std::map<unsigned long, SharedPointer<Vehicle>>& vehicles);
    // Writes the online player back in one write transaction; false when players.db is not
    // usable or holds no row for it. The caller holds the player's default mutex and no party
    // stripe mutex.
    static bool UpdatePlayer(Player_t* player);
    // Stores one inventory slot in the caller's transaction (overwrites its row or inserts one).
    static void UpdateInventoryItem(DatabaseWriteTransaction& transaction, unsigned long item, unsigned short count,
                                    unsigned long character, unsigned char bag, unsigned char slot,
                                    std::vector<unsigned char> const& data, unsigned short flags);
    static void StoreInventoryItem(DatabaseWriteTransaction& transaction, unsigned long item, unsigned short count,
                                   unsigned long character, unsigned char bag, unsigned char slot,
                                   std::vector<unsigned char> const& data, unsigned short flags);

    // ---- World upgrades ----
    // Rewrites every table whose layout changed after storedVersion, all or nothing: the table
    // files are copied aside first and put back when a step fails (or at the next start after a
    // crash, see RecoverUpgrade). False with the store's message in error when a step failed.
    static bool UpdateVersion(unsigned int storedVersion, std::string* error = nullptr);
    // Start-up, before UpdateVersion (with the version "server.info" holds): puts back the copy
    // an interrupted upgrade left, or drops it when the raised version was stored already.
    // False with a message when the copy cannot be put back (start-up must stop).
    static bool RecoverUpgrade(unsigned int storedVersion, std::string* error = nullptr);
    // Drops the copy once the raised world version is stored.
    static void FinishUpgrade();
    // The newest stored version that still needs an upgrade step.
    static constexpr unsigned int LAST_UPGRADE_VERSION = 0x18081A;
    // The stored information packet of a character that is not online; empty when there is no row.
    static SharedPointer<NetworkPacket> LoadPlayer(unsigned long character);
    static uint64_t GetPlayerServerID(GlobalPlayerID_t const& globalId, uint64_t fallback);

    // ---- Parties ----
    static uint64_t AddParty(uint64_t character);
    static void UpdateParty(Party const* party);
    static bool LoadParty(DatabaseTransaction& transaction, SharedPointer<Party> const& party);
    static void DeleteParty(DatabaseWriteTransaction& transaction, uint64_t party);
    static void RemovePlayerFromParty(uint64_t character);

    // ---- Friend and ignore lists ----
    static void Load(FriendList& list);
    static void Load(DatabaseWriteTransaction& transaction, IgnoreList& list);
    static void AddFriend(uint64_t owner, GlobalPlayerID_t const& listed, std::string const& name, std::string const& note);
    static void AddIgnore(uint64_t owner, GlobalPlayerID_t const& listed, std::string const& name, std::string const& note);
    static void UpdateFriend(uint64_t owner, GlobalPlayerID_t const& listed, std::string const& name, std::string const& note);
    static void UpdateIgnore(uint64_t owner, GlobalPlayerID_t const& listed, std::string const& name, std::string const& note);
    static void RemoveFriend(uint64_t owner, GlobalPlayerID_t const& listed);
    static void RemoveIgnore(uint64_t owner, GlobalPlayerID_t const& listed);

    // ---- Markers, teleporters and planets of interest ----
    // Stores the marker and gives it the new row id (0 when nothing was stored).
    static void AddMarker(SectorCoordinates_t const& sector, uint64_t object, uint64_t owner, Marker& marker);
    // Deletes the owner's map marker (kind 0) with that id; false when the owner has none.
    static bool DeleteMarker(uint64_t owner, uint64_t markerId);
    // Writes the changed names of the owner's markers; rows of other owners are never touched.
    static void SaveMarkers(uint64_t owner, MarkerCache_t const& markers);
    static void GetMarkersforSpaceObject(SectorCoordinates_t const& sector, uint64_t object, uint64_t owner,
                                         std::map<uint64_t, Marker>& markers);
    // Deletes every teleporter at that block position: (owner, marker id) of each deleted row.
    static std::vector<std::pair<uint64_t, uint64_t>> DeleteTeleporters(SectorCoordinates_t const& sector, uint64_t object,
                                                                        SectorCoordinates_t const& blockPosition);
    static void GetFavoritePlanets(uint64_t owner, PlanetsOfInterest_t& planets);
    // Inserts and updates the owner's rows from the map; rows of the owner that the map no longer
    // holds are deleted, so that an entry removed in memory does not come back at the next load.
    static void SaveFavoritePlanets(DatabaseWriteTransaction& transaction, uint64_t owner, PlanetsOfInterest_t& planets);

    // ---- Instances ----
    static uint64_t AddInstance(DatabaseWriteTransaction& transaction, uint64_t characterId, SectorCoordinates_t const& sector,
                                uint64_t objectId, SectorCoordinates_t const& dungeonPosition, std::string const& name,
                                int64_t expiry, uint8_t flag);
    static void AddToInstance(DatabaseWriteTransaction& transaction, uint64_t instanceId, uint64_t characterId,
                              SectorCoordinates_t const& sector, uint64_t objectId, SectorCoordinates_t const& dungeonPosition,
                              std::string const& name, int64_t expiry, uint8_t flag);
    static std::vector<std::pair<uint64_t, int64_t>> GetInstances(DatabaseWriteTransaction& transaction, uint64_t characterId,
                                                                  SectorCoordinates_t const& sector, uint64_t objectId,
                                                                  SectorCoordinates_t const& dungeonPosition,
                                                                  std::string const& name, uint8_t flag);
    static std::vector<std::tuple<uint64_t, int64_t, uint8_t>> GetInstances(DatabaseWriteTransaction& transaction,
                                                                            uint64_t characterId,
                                                                            SectorCoordinates_t const& sector,
                                                                            uint64_t objectId,
                                                                            SectorCoordinates_t const& dungeonPosition,
                                                                            std::string const& name);
    static std::pair<uint64_t, int64_t> GetInstance(DatabaseWriteTransaction& transaction, uint64_t characterId,
                                                    SectorCoordinates_t const& sector, uint64_t objectId,
                                                    SectorCoordinates_t const& dungeonPosition, std::string const& name,
                                                    uint8_t flag);
    static std::tuple<uint64_t, int64_t, uint8_t> GetInstance(DatabaseWriteTransaction& transaction, uint64_t characterId,
                                                              SectorCoordinates_t const& sector, uint64_t objectId,
                                                              SectorCoordinates_t const& dungeonPosition,
                                                              std::string const& name);
    static void UpdateInstance(DatabaseWriteTransaction& transaction, uint64_t instanceId, uint64_t characterId, int64_t expiry);
    static void RemoveFromInstance(DatabaseWriteTransaction& transaction, uint64_t instanceId, uint64_t characterId);
    static void DeleteInstance(uint64_t instanceId);
    // Instances with a claim that ran out within the 365 days up to now and none that runs on
    // within the 365 days after it, plus instances whose every claim ran out before that window.
    static std::set<uint64_t> GetExpiredInstances(int64_t now);

    // ---- Exploration ----
    static void StoreExploredChunks(DatabaseWriteTransaction& transaction, SectorCoordinates_t const& sector, uint64_t planetId,
                                    uint64_t characterId, std::set<VECTOR2<int64_t, int64_t>> const& columns);
    static void LoadPlayerExploredChunks(SectorCoordinates_t const& sector, uint64_t planetId, uint64_t characterId,
                                         std::set<VECTOR2<int64_t, int64_t>>& columns);
    static void StoreExploredChunks(SectorCoordinates_t const& sector, uint64_t planetId,
                                    std::map<uint64_t, std::set<VECTOR2<int64_t, int64_t>>> const& columns);
    // The stored form of a set of columns: areas of 8 x 8 columns, origin and bit mask.
    static std::vector<VECTOR2<VECTOR2<int64_t, int64_t>, uint64_t>> EncodeExploredChunks(
        std::set<VECTOR2<int64_t, int64_t>> const& columns);

    // The current second of the system clock.
    static int64_t GetCurrentTime();
};
// ---- End of world database ----
