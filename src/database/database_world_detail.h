// Small helpers shared by the world database's source files: the calls into the index and query
// layer in one place, and the join-and-check step every operation starts with. Not for use
// outside src/database/database_*.cpp.
#pragma once

#include "database/database.h"

#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace WorldDetail
{
template <typename Table>
using RowList = std::vector<typename Table::Row*>;

// Joins the table to the transaction; true when it exists and is Valid.
template <typename Table>
inline bool Join(DatabaseTransaction& transaction, std::unique_ptr<Table> const& table)
{
    if (!table)
        return false;
    transaction.AddTable(table.get());
    return table->Valid;
}

// The rows whose columns I... equal the values (an index over exactly those columns when there
// is one).
template <auto... I, typename Table, typename... Values>
inline RowList<Table> Select(Table& table, Values const&... values)
{
    return table.template Select<RowList<Table>, I...>(values...);
}

// Every row, in ascending row id.
template <typename Table>
inline RowList<Table> SelectAll(Table& table)
{
    return table.template Select<RowList<Table>>();
}

// The rows whose column I lies in [low, high].
template <auto I, typename Table, typename Value>
inline RowList<Table> SelectRange(Table& table, Value const& low, Value const& high)
{
    return table.template SelectRange<RowList<Table>, I>(low, high);
}

// A new row under the next row id; 0 when nothing was inserted.
template <typename Table>
inline uint64_t Insert(Table& table, DatabaseWriteTransaction& transaction, typename Table::RowTuple&& values)
{
    return table.Insert(transaction, std::move(values));
}

// Deletes the row with that id if the table holds it.
template <typename Table>
inline void DeleteById(Table& table, DatabaseWriteTransaction& transaction, uint64_t id)
{
    table.DeleteRowById(transaction, id);
}

// Builds one table into its global. The old table goes first: its file locks would refuse the
// new one.
template <typename Table>
Table& OpenTable(std::unique_ptr<Table>& global, std::string const& folder, char const* file)
{
    global.reset();
    try
    {
        global = std::make_unique<Table>(folder + file);
    }
    catch (std::runtime_error const& error)
    {
        throw std::runtime_error("\"" + folder + file + "\": " + error.what());
    }
    return *global;
}

// The world's tables in three groups, opened in this order by Database::Initialize; each group
// lives in its own file (database_world_open_*.cpp) so that the table templates of the 22
// layouts are compiled in parallel and no one file needs gigabytes to compile.
void OpenAccountTables(std::string const& folder);
void OpenProgressTables(std::string const& folder);
void OpenSocialTables(std::string const& folder);
}  // namespace WorldDetail
