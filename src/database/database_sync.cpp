// Syncs of several files at once on a few long-lived helper threads.
//
// A commit hands its syncs over in one call; the calling thread takes a share of them itself, so a
// sync never waits for a helper that is slow to wake on a busy machine, and no thread is started
// per commit. Helpers are started when first needed and live as long as the process. A child made
// by fork has none of its parent's threads: it starts a crew of its own.
#include "database/database.h"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <vector>

namespace
{
class SyncCrew
{
public:
    // More helpers than this bring nothing: the disk takes the flushes in turn anyway.
    static constexpr std::size_t cMaxHelpers = 7;

    bool Run(std::vector<std::function<bool()>> const& syncs)
    {
        std::lock_guard<std::mutex> const one(RunLock);
        std::vector<char> results(syncs.size(), 0);
        StartHelpers(std::min(syncs.size() - 1, cMaxHelpers));
        {
            std::lock_guard<std::mutex> const lock(Lock);
            Jobs = &syncs;
            Results = &results;
            Next = 0;
            Running = 0;
        }
        // One helper per job beyond the one the calling thread starts with.
        for (std::size_t k = 1; k < syncs.size() && k <= Helpers.size(); ++k)
            Wake.notify_one();
        std::unique_lock<std::mutex> lock(Lock);
        while (Next < Jobs->size())
            Work(lock);
        Finished.wait(lock, [this] { return Running == 0; });
        Jobs = nullptr;
        Results = nullptr;
        lock.unlock();
        for (char result : results)
            if (result == 0)
                return false;
        return true;
    }

private:
    // Runs the next job with the lock released; the lock is held again on return.
    void Work(std::unique_lock<std::mutex>& lock)
    {
        std::size_t const job = Next++;
        ++Running;
        auto const& sync = (*Jobs)[job];
        char& result = (*Results)[job];
        lock.unlock();
        char outcome = 0;
        try
        {
            outcome = sync() ? 1 : 0;
        }
        catch (...)
        {
            // A sync that throws counts as failed.
        }
        lock.lock();
        result = outcome;
        if (--Running == 0 && Next >= Jobs->size())
            Finished.notify_all();
    }

    void Serve()
    {
        std::unique_lock<std::mutex> lock(Lock);
        while (true)
        {
            Wake.wait(lock, [this] { return Jobs != nullptr && Next < Jobs->size(); });
            Work(lock);
        }
    }

    void StartHelpers(std::size_t wanted)
    {
        while (Helpers.size() < wanted)
            try
            {
                Helpers.emplace_back([this] { Serve(); });
            }
            catch (...)
            {
                // The calling thread does the syncs that no helper takes.
                return;
            }
    }

    std::mutex RunLock;
    std::mutex Lock;
    std::condition_variable Wake;
    std::condition_variable Finished;
    std::vector<std::function<bool()>> const* Jobs = nullptr;
    std::vector<char>* Results = nullptr;
    std::size_t Next = 0;
    std::size_t Running = 0;
    // Never joined: the helpers wait for work until the process ends.
    std::vector<std::thread> Helpers;
};

// Used only by commits, which hold DatabaseTransaction::Mutex exclusively.
SyncCrew* s_SyncCrew = nullptr;
// The crew of the parent, kept reachable in a forked child (its threads are not there).
SyncCrew* s_ForkedAwayCrew = nullptr;

void ForgetCrewAfterFork()
{
    if (s_SyncCrew != nullptr)
        s_ForkedAwayCrew = s_SyncCrew;
    s_SyncCrew = nullptr;
}

SyncCrew* GetSyncCrew()
{
    if (s_SyncCrew == nullptr)
    {
        static bool const registered = pthread_atfork(nullptr, nullptr, ForgetCrewAfterFork) == 0;
        if (!registered)
            return nullptr;
        s_SyncCrew = new SyncCrew();
    }
    return s_SyncCrew;
}
}  // namespace

namespace DatabaseDetail
{
// Called by commits only, under the exclusive hold of DatabaseTransaction::Mutex.
bool SyncTogether(std::vector<std::function<bool()>> const& syncs)
{
    if (syncs.empty())
        return true;
    SyncCrew* const crew = syncs.size() > 1 ? GetSyncCrew() : nullptr;
    if (crew != nullptr)
        return crew->Run(syncs);
    bool synced = true;
    for (auto const& sync : syncs)
        synced = sync() && synced;
    return synced;
}
}  // namespace DatabaseDetail
