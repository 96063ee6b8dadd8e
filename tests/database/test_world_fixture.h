// A temporary world folder with the world database opened in it, and helpers to add character
// rows the way character creation stores them.
#pragma once

#include "database/database.h"
#include "server/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

class WorldFolder
{
public:
    WorldFolder()
    {
        char name[] = "/tmp/vs_worlddb_XXXXXX";
        char* made = mkdtemp(name);
        EXPECT_NE(made, nullptr);
        Folder = std::string(made ? made : "/tmp") + "/";
        Settings::WorldFolder = Folder;
    }
    ~WorldFolder()
    {
        Database::Close();
        std::error_code ignored;
        std::filesystem::remove_all(Folder, ignored);
    }
    WorldFolder(WorldFolder const&) = delete;
    WorldFolder& operator=(WorldFolder const&) = delete;

    std::string Path(std::string const& name) const { return Folder + name; }

    std::string Folder;
};

inline std::vector<uint8_t> ReadFileBytes(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFileBytes(std::string const& path, std::vector<uint8_t> const& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<char const*>(bytes.data()), std::streamsize(bytes.size()));
}

// A world opened in a fresh folder.
class WorldTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(Database::Initialize()); }

    // A players.db row with the columns the lookups read; returns the character identifier.
    uint64_t AddCharacter(std::string const& name, GlobalPlayerID_t const& globalId, uint64_t account = 1,
                          uint8_t level = 1, uint64_t species = 7, uint64_t party = Database::NONE, uint8_t rank = 0)
    {
        DatabaseLayouts::Players::RowTuple row{};
        std::get<0>(row) = account;
        std::get<6>(row) = level;
        std::get<8>(row) = species;
        std::get<19>(row) = party;
        std::get<20>(row) = rank;
        std::get<25>(row) = CaseInsensitiveString(name);
        std::get<31>(row) = globalId;
        std::get<33>(row) = Database::NONE;
        DatabaseWriteTransaction transaction;
        transaction.AddTable(PlayersTable.get());
        return PlayersTable->Insert(transaction, std::move(row));
    }

    // Closes the world and opens it again from its files.
    void Reopen()
    {
        Database::Close();
        ASSERT_TRUE(Database::Initialize());
    }

    WorldFolder World;
};
