// Helpers of the table store tests: a temporary world folder, whole-file reads and writes, and
// short forms of row insertion and deletion.
#pragma once

#include "database/database.h"
#include "server/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// A fresh world folder under /tmp, made the server's world folder for the test's lifetime.
class TempWorld
{
public:
    TempWorld()
    {
        char name[] = "/tmp/vs_dbstore_XXXXXX";
        char* made = mkdtemp(name);
        EXPECT_NE(made, nullptr);
        Folder = std::string(made ? made : "/tmp") + "/";
        Settings::WorldFolder = Folder;
    }
    ~TempWorld() { RmDir(Folder.substr(0, Folder.size() - 1), true); }
    TempWorld(TempWorld const&) = delete;
    TempWorld& operator=(TempWorld const&) = delete;

    std::string Path(std::string const& name) const { return Folder + name; }
    std::string Journal() const { return Folder + "db.commit"; }

    std::string Folder;
};

inline std::vector<uint8_t> ReadBytes(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(std::string const& path, std::vector<uint8_t> const& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<char const*>(bytes.data()), std::streamsize(bytes.size()));
}

inline void PutU32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(uint8_t(v >> shift));
}
inline void PutU64(std::vector<uint8_t>& out, uint64_t v)
{
    for (int shift = 56; shift >= 0; shift -= 8)
        out.push_back(uint8_t(v >> shift));
}
inline void PutText(std::vector<uint8_t>& out, std::string const& text) { out.insert(out.end(), text.begin(), text.end()); }

template <typename Table>
uint64_t AddRow(Table& table, DatabaseWriteTransaction& transaction, typename Table::RowTuple columns)
{
    return table.Insert(transaction, std::move(columns));
}

template <typename Table>
void RemoveRow(Table& table, DatabaseWriteTransaction& transaction, uint64_t id)
{
    transaction.AddTable(&table);
    auto found = table.Rows.find(id);
    ASSERT_NE(found, table.Rows.end());
    table.DeleteRow(found);
}

// The rows of a table as (id, columns), for comparing states.
template <typename Table>
std::map<uint64_t, typename Table::RowTuple> Snapshot(Table const& table)
{
    std::map<uint64_t, typename Table::RowTuple> rows;
    for (auto const& [id, row] : table.Rows)
        rows.emplace(id, row.Columns);
    return rows;
}
