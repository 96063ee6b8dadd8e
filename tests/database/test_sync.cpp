// Syncs run together on the store's helper threads: every sync runs exactly once, one failure
// fails the whole, and a child made by fork (which has none of its parent's threads) still gets
// its syncs done instead of waiting for helpers that are not there.
#include "database/database.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{
// Runs count syncs under the exclusive hold, the one numbered failing returning false; counts the
// runs of each.
bool SyncTestRun(std::size_t count, std::size_t failing, std::vector<std::atomic<int>>& runs)
{
    DatabaseWriteTransaction hold;
    hold.Begin();
    std::vector<std::function<bool()>> syncs;
    for (std::size_t k = 0; k < count; ++k)
        syncs.emplace_back([&runs, k, failing] {
            ++runs[k];
            return k != failing;
        });
    return DatabaseDetail::SyncTogether(syncs);
}
}  // namespace

TEST(DatabaseSyncTogether, RunsEverySyncOnceAndFailsWhenOneFails)
{
    constexpr std::size_t none = ~std::size_t(0);
    struct Case
    {
        std::size_t Count;
        std::size_t Failing;
        bool Synced;
    };
    for (Case const& c : {Case{0, none, true}, Case{1, none, true}, Case{1, 0, false}, Case{2, 1, false},
                          Case{7, none, true}, Case{7, 6, false}, Case{20, 0, false}, Case{20, none, true}})
    {
        SCOPED_TRACE(c.Count);
        std::vector<std::atomic<int>> runs(c.Count);
        EXPECT_EQ(SyncTestRun(c.Count, c.Failing, runs), c.Synced);
        for (std::size_t k = 0; k < c.Count; ++k)
            EXPECT_EQ(runs[k].load(), 1) << k;
    }
}

TEST(DatabaseSyncTogether, ForkedChildSyncsWithoutItsParentsHelpers)
{
    std::vector<std::atomic<int>> runs(6);
    ASSERT_TRUE(SyncTestRun(6, ~std::size_t(0), runs));  // the parent's helpers exist now
    pid_t const child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        alarm(30);  // a child left waiting for helpers ends by the signal
        std::vector<std::atomic<int>> childRuns(6);
        bool const synced = SyncTestRun(6, ~std::size_t(0), childRuns);
        for (auto const& count : childRuns)
            if (count.load() != 1)
                _exit(2);
        _exit(synced ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
