// Readers and writers on several threads: readers always see whole transactions, and every
// committed change is in the file afterwards.
#include "test_store_fixture.h"

#include <atomic>
#include <random>
#include <thread>

TEST(DatabaseStoreStress, ReadersSeeWholeTransactionsWhileWritersCommit)
{
    using Accounts = DatabaseTable<uint64_t, uint64_t>;  // owner, balance
    TempWorld world;
    std::string const path = world.Path("accounts.db");
    constexpr uint64_t cRows = 20;
    constexpr uint64_t cTotal = cRows * 100;
    constexpr int cCommitsPerWriter = 40;
    auto table = std::make_unique<Accounts>(path);
    {
        DatabaseWriteTransaction transaction;
        for (uint64_t i = 0; i < cRows; ++i)
            AddRow(*table, transaction, {i, 100});
        ASSERT_TRUE(transaction.Commit());
    }

    std::atomic<int> writersLeft{2};
    std::atomic<int> failures{0};
    std::atomic<uint64_t> reads{0};
    auto writer = [&](unsigned seed) {
        std::mt19937 random(seed);
        for (int n = 0; n < cCommitsPerWriter; ++n)
        {
            DatabaseWriteTransaction transaction;
            transaction.AddTable(table.get());
            uint64_t const from = 1 + random() % cRows;
            uint64_t const to = 1 + random() % cRows;
            uint64_t const amount = random() % 10;
            Accounts::Row* source = table->GetRow(from);
            Accounts::Row* target = table->GetRow(to);
            if (std::get<1>(source->Columns) < amount)
                continue;
            std::get<1>(source->Change()) -= amount;
            std::get<1>(target->Change()) += amount;
            if (!transaction.Commit())
                ++failures;
        }
        --writersLeft;
    };
    auto reader = [&]() {
        for (int n = 0; n < 100000 && writersLeft.load() > 0; ++n)
        {
            DatabaseTransaction transaction;
            transaction.AddTable(table.get());
            uint64_t sum = 0;
            for (auto const& [id, row] : table->Rows)
                sum += std::get<1>(row.Columns);
            if (sum != cTotal)
                ++failures;
            ++reads;
        }
    };
    std::vector<std::thread> threads;
    threads.emplace_back(writer, 1u);
    threads.emplace_back(writer, 2u);
    threads.emplace_back(reader);
    threads.emplace_back(reader);
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(reads.load(), 0u);

    auto const committed = Snapshot(*table);
    table.reset();
    Accounts reopened(path);
    EXPECT_EQ(Snapshot(reopened), committed);
    EXPECT_FALSE(File_t::Exists(world.Journal()));
}
