// Lock classes and guards: recursion, time-outs, return senses, multi-lock order and
// rollback, writer preference, and that spinning waiters give the processor away.
#include "common/mutex.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
// Generous upper bound for "gave up near its time-out": only catches a wait that hangs.
constexpr std::int64_t cSlackMs = 5000;

std::int64_t ElapsedMs(TIME start) { return (GetHighPrecisionTime() - start).GetTimeInMs(); }

// Holds a lock on its own thread until released: the test thread is then "another thread".
class Holder
{
public:
    explicit Holder(std::function<void()> lock, std::function<void()> unlock)
    {
        m_Thread = std::thread([this, lock = std::move(lock), unlock = std::move(unlock)] {
            lock();
            m_Taken.SetSignaled();
            m_Release.Wait(INFINITE);
            unlock();
        });
        m_Taken.Wait(INFINITE);
    }
    ~Holder() { Release(); }
    void Release()
    {
        if (m_Thread.joinable()) {
            m_Release.SetSignaled();
            m_Thread.join();
        }
    }

private:
    Event_t m_Taken{false, true};
    Event_t m_Release{false, true};
    std::thread m_Thread;
};

// Records the order of Lock and Unlock calls; fails Lock when told to.
class RecordingMutex : public MutexBase
{
public:
    RecordingMutex(std::string name, std::vector<std::string>* log) : m_Name(std::move(name)), m_Log(log) {}
    int Lock(unsigned int) override
    {
        m_Log->push_back("lock " + m_Name);
        if (m_Fail)
            return 1;
        ++m_Holds;
        return 0;
    }
    std::uint64_t Unlock() override
    {
        m_Log->push_back("unlock " + m_Name);
        return m_Holds > 0 ? m_Holds-- : 0;
    }
    std::uint64_t GetNumRecursiveLocks() const override { return m_Holds; }
    bool m_Fail = false;

private:
    std::string m_Name;
    std::vector<std::string>* m_Log;
    std::uint64_t m_Holds = 0;
};
} // namespace

TEST(Mutex, RecursionForTheOwnerAndForeignUnlockIgnored)
{
    MUTEX mutex;
    ASSERT_EQ(mutex.Lock(INFINITE), 0);
    ASSERT_EQ(mutex.Lock(0), 0);
    ASSERT_EQ(mutex.Lock(10), 0);
    EXPECT_EQ(mutex.GetNumRecursiveLocks(), 3u);

    std::thread([&] {
        EXPECT_EQ(mutex.Unlock(), 0u); // not the owner: nothing happens
        EXPECT_EQ(mutex.Lock(0), 1);
    }).join();
    EXPECT_EQ(mutex.GetNumRecursiveLocks(), 3u);

    EXPECT_EQ(mutex.Unlock(), 3u);
    EXPECT_EQ(mutex.GetNumRecursiveLocks(), 2u);
    EXPECT_EQ(mutex.Unlock(), 2u);
    EXPECT_EQ(mutex.Unlock(), 1u);
    EXPECT_EQ(mutex.GetNumRecursiveLocks(), 0u);
    std::thread([&] {
        EXPECT_EQ(mutex.Lock(0), 0);
        mutex.Unlock();
    }).join();
}

TEST(SharedMutex, ExclusiveSideIsRecursiveForTheOwner)
{
    SharedMutex mutex;
    ASSERT_EQ(mutex.Lock(INFINITE), 0);
    ASSERT_EQ(mutex.Lock(0), 0);
    EXPECT_EQ(mutex.GetNumRecursiveLocks(), 2u);
    std::thread([&] {
        EXPECT_EQ(mutex.Unlock(), 0u); // a foreign release must not free the lock
        EXPECT_EQ(mutex.Lock(0), 1);
        EXPECT_EQ(mutex.LockShared(0), 1);
    }).join();
    EXPECT_EQ(mutex.Unlock(), 2u);
    std::thread([&] { EXPECT_EQ(mutex.LockShared(0), 1); }).join();
    EXPECT_EQ(mutex.Unlock(), 1u);
    std::thread([&] {
        EXPECT_EQ(mutex.LockShared(0), 0);
        mutex.UnlockShared();
    }).join();
}

// Every kind of acquisition against a lock held by another thread: 0 tries once, a time
// limit gives up no earlier than the limit (and long before the slack).
TEST(Locks, TimeOutsAgainstAHolderOnAnotherThread)
{
    struct Case
    {
        char const* name;
        std::function<void()> hold, release;
        std::function<int(unsigned)> attempt; // 0 taken, 1 not taken
        std::function<void()> giveBack;       // undoes a successful attempt
    };
    MUTEX mutex;
    SharedMutex shared;
    FAIR_MUTEX fair;
    auto lockMutex = [&] { mutex.Lock(INFINITE); };
    auto unlockMutex = [&] { mutex.Unlock(); };
    auto lockShared = [&] { shared.Lock(INFINITE); };
    auto unlockShared = [&] { shared.Unlock(); };
    std::vector<Case> cases = {
        {"MUTEX", lockMutex, unlockMutex, [&](unsigned ms) { return mutex.Lock(ms); }, unlockMutex},
        {"SharedMutex exclusive vs exclusive", lockShared, unlockShared, [&](unsigned ms) { return shared.Lock(ms); },
         unlockShared},
        {"SharedMutex shared vs exclusive", lockShared, unlockShared, [&](unsigned ms) { return shared.LockShared(ms); },
         [&] { shared.UnlockShared(); }},
        {"SharedMutex exclusive vs shared", [&] { shared.LockShared(INFINITE); }, [&] { shared.UnlockShared(); },
         [&](unsigned ms) { return shared.Lock(ms); }, unlockShared},
        {"FAIR_MUTEX", [&] { fair.Lock(INFINITE); }, [&] { fair.Unlock(); }, [&](unsigned ms) { return fair.Lock(ms); },
         [&] { fair.Unlock(); }},
        {"LOCK guard", lockMutex, unlockMutex, [&](unsigned ms) { return LOCK(mutex, ms).IsHeld() ? 0 : 1; }, [] {}},
        {"SHAREDLOCK guard", lockShared, unlockShared,
         [&](unsigned ms) { return SHAREDLOCK(shared, ms).IsHeld() ? 0 : 1; }, [] {}},
        {"MULTILOCK guard", lockShared, unlockShared,
         [&](unsigned ms) {
             MutexBase* list[2] = {&shared, &mutex};
             return MULTILOCK(list, ms).IsHeld() ? 0 : 1;
         },
         [] {}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        Holder holder(c.hold, c.release);
        TIME start = GetHighPrecisionTime();
        EXPECT_EQ(c.attempt(0), 1);
        EXPECT_LT(ElapsedMs(start), cSlackMs);
        start = GetHighPrecisionTime();
        EXPECT_EQ(c.attempt(50), 1);
        std::int64_t elapsed = ElapsedMs(start);
        EXPECT_GE(elapsed, 50);
        EXPECT_LT(elapsed, 50 + cSlackMs);
        holder.Release();
        EXPECT_EQ(c.attempt(0), 0);
        c.giveBack();
        EXPECT_EQ(mutex.GetNumRecursiveLocks(), 0u);
        EXPECT_EQ(shared.GetNumRecursiveLocks(), 0u);
        EXPECT_EQ(shared.GetNumSharedHolds(), 0u);
    }
}

TEST(Locks, ReturnSensesOfLocksAndGuardsAreInverted)
{
    MUTEX mutex;
    SharedMutex shared;
    EXPECT_EQ(mutex.Lock(0), 0); // a lock: 0 = taken
    {
        LOCK guard(mutex, 0);
        EXPECT_TRUE(guard.IsHeld());
        EXPECT_EQ(guard.Lock(0), true); // a guard: 1 = holds (already held: at once)
    }
    mutex.Unlock();
    EXPECT_EQ(shared.LockShared(0), 0);
    shared.UnlockShared();

    Holder holder([&] { mutex.Lock(INFINITE); }, [&] { mutex.Unlock(); });
    EXPECT_EQ(mutex.Lock(0), 1); // a lock: 1 = not taken
    LOCK guard(mutex, 0);
    EXPECT_FALSE(guard.IsHeld());
    EXPECT_EQ(guard.Lock(0), false); // a guard: 0 = does not hold
    holder.Release();
    EXPECT_EQ(guard.Lock(0), true); // a guard that did not hold may retry
    guard.Unlock();
    EXPECT_EQ(mutex.GetNumRecursiveLocks(), 0u);
    guard.Unlock(); // unlocking a guard that does not hold does nothing
}

TEST(SharedMutex, WaitingWriterKeepsNewReadersOutAndGetsTheLock)
{
    SharedMutex mutex;
    ASSERT_EQ(mutex.LockShared(0), 0);
    ASSERT_EQ(mutex.LockShared(0), 0); // a second reader
    std::atomic<bool> writerHolds{false};
    std::thread writer([&] {
        mutex.Lock(INFINITE);
        writerHolds = true;
        mutex.Unlock();
    });
    // Once the writer has announced itself, a new shared hold is refused.
    bool refused = false;
    for (int i = 0; i < 100000 && !refused; ++i) {
        if (mutex.LockShared(0) == 0)
            mutex.UnlockShared();
        else
            refused = true;
        if (!refused)
            sched_yield();
    }
    EXPECT_TRUE(refused);
    EXPECT_EQ(mutex.LockShared(20), 1); // a timed reader gives up as well
    EXPECT_FALSE(writerHolds.load());
    mutex.UnlockShared();
    mutex.UnlockShared();
    writer.join();
    EXPECT_TRUE(writerHolds.load());
    EXPECT_EQ(mutex.LockShared(0), 0);
    mutex.UnlockShared();
}

TEST(Guards, MovingALockTransfersTheHold)
{
    MUTEX mutex;
    {
        LOCK first(mutex, INFINITE);
        LOCK second(std::move(first));
        EXPECT_FALSE(first.IsHeld());
        EXPECT_TRUE(second.IsHeld());
        first.Unlock();
        EXPECT_EQ(mutex.GetNumRecursiveLocks(), 1u);
    }
    EXPECT_EQ(mutex.GetNumRecursiveLocks(), 0u);
    SharedMutex shared;
    {
        SHAREDLOCK first(shared, INFINITE);
        SHAREDLOCK second(std::move(first));
        first.Unlock();
        EXPECT_EQ(shared.GetNumSharedHolds(), 1u);
    }
    EXPECT_EQ(shared.GetNumSharedHolds(), 0u);
}

TEST(MultiLock, AscendingAddressOrderAndRollback)
{
    std::vector<std::string> log;
    RecordingMutex pair[2] = {RecordingMutex("A", &log), RecordingMutex("B", &log)}; // A at the lower address
    RecordingMutex& a = pair[0];
    RecordingMutex& b = pair[1];
    {
        MutexBase* list[2] = {&b, &a};
        MULTILOCK lock(list, INFINITE);
        EXPECT_TRUE(lock.IsHeld());
    }
    EXPECT_EQ(log, (std::vector<std::string>{"lock A", "lock B", "unlock A", "unlock B"}));

    log.clear();
    b.m_Fail = true;
    {
        MutexBase* list[2] = {&b, &a};
        MULTILOCK lock(list, 0);
        EXPECT_FALSE(lock.IsHeld());
        EXPECT_EQ(a.GetNumRecursiveLocks(), 0u);
        b.m_Fail = false;
        EXPECT_TRUE(lock.Lock(0)); // retry after a failure
    }
    EXPECT_EQ(log, (std::vector<std::string>{"lock A", "lock B", "unlock A", "lock A", "lock B", "unlock A", "unlock B"}));

    log.clear();
    {
        MULTILOCK empty(static_cast<MutexBase* const*>(nullptr), 0, 0);
        EXPECT_TRUE(empty.IsHeld());
        empty.Unlock();
    }
    EXPECT_TRUE(log.empty());
}

TEST(MultiLock, SameLockTwiceCountsTwoHolds)
{
    MUTEX mutex;
    SharedMutex shared;
    {
        MutexBase* list[3] = {&mutex, &shared, &mutex};
        MULTILOCK lock(list, INFINITE); // an array of any length: its length is the count
        ASSERT_TRUE(lock.IsHeld());
        EXPECT_EQ(mutex.GetNumRecursiveLocks(), 2u);
    }
    EXPECT_EQ(mutex.GetNumRecursiveLocks(), 0u);
    {
        SharedMutex* list[2] = {&shared, &shared};
        SHAREDMULTILOCK lock(list, 2, INFINITE);
        ASSERT_TRUE(lock.IsHeld());
        EXPECT_EQ(shared.GetNumSharedHolds(), 2u);
    }
    EXPECT_EQ(shared.GetNumSharedHolds(), 0u);
}

TEST(SharedMultiLock, FailureGivesBackTheSharedHoldsTaken)
{
    SharedMutex pair[2];
    Holder holder([&] { pair[1].Lock(INFINITE); }, [&] { pair[1].Unlock(); });
    SharedMutex* list[2] = {&pair[1], &pair[0]};
    SHAREDMULTILOCK lock(list, 2, 0);
    EXPECT_FALSE(lock.IsHeld());
    EXPECT_EQ(pair[0].GetNumSharedHolds(), 0u);
    holder.Release();
    EXPECT_TRUE(lock.Lock(0));
    EXPECT_EQ(pair[0].GetNumSharedHolds(), 1u);
    EXPECT_EQ(pair[1].GetNumSharedHolds(), 1u);
}

// Two threads lock one pair in opposite orders many times; the multi-lock must order
// them so that neither waits for the other forever, and the counter proves exclusion.
TEST(MultiLock, OppositeOrdersOnTwoThreadsDoNotDeadlock)
{
    constexpr int cRounds = 20000;
    MUTEX m1, m2;
    SharedMutex s1, s2;
    std::vector<std::pair<MutexBase*, MutexBase*>> pairs = {{&m1, &m2}, {&s1, &s2}, {&m1, &s2}};
    for (auto [x, y] : pairs) {
        long counter = 0;
        auto run = [&, x = x, y = y](bool reversed) {
            for (int i = 0; i < cRounds; ++i) {
                MutexBase* list[2] = {reversed ? y : x, reversed ? x : y};
                MULTILOCK lock(list, INFINITE);
                ASSERT_TRUE(lock.IsHeld());
                ++counter;
            }
        };
        std::thread t1(run, false), t2(run, true);
        t1.join();
        t2.join();
        EXPECT_EQ(counter, 2L * cRounds);
    }
}

TEST(CombinedLock, FailureOfOneMemberReleasesAll)
{
    MUTEX blocks;
    SharedMutex characters;
    Holder holder([&] { characters.Lock(INFINITE); }, [&] { characters.Unlock(); });
    std::vector<std::unique_ptr<Lockable>> members;
    members.push_back(std::make_unique<LOCK>(blocks, 0));
    members.push_back(std::make_unique<SHAREDLOCK>(characters, 0));
    CombinedLock combined(std::move(members));
    EXPECT_EQ(blocks.GetNumRecursiveLocks(), 1u); // the first member holds from its construction
    EXPECT_FALSE(combined.Lock(0));
    EXPECT_EQ(blocks.GetNumRecursiveLocks(), 0u);
    holder.Release();
    EXPECT_TRUE(combined.Lock(0));
    EXPECT_EQ(blocks.GetNumRecursiveLocks(), 1u);
    EXPECT_EQ(characters.GetNumSharedHolds(), 1u);
    EXPECT_TRUE(CombinedLock().Lock(0));
}

TEST(FairMutex, RecursionAndHandOverAfterALongHold)
{
    FAIR_MUTEX mutex;
    ASSERT_EQ(mutex.Lock(INFINITE), 0);
    ASSERT_EQ(mutex.Lock(0), 0);
    EXPECT_EQ(mutex.GetNumRecursiveLocks(), 2u);
    EXPECT_EQ(mutex.Unlock(), 2u);

    std::atomic<bool> waiterHolds{false};
    Event_t releaseWaiter(false, true);
    std::thread waiter([&] {
        mutex.Lock(INFINITE);
        waiterHolds = true;
        releaseWaiter.Wait(INFINITE);
        mutex.Unlock();
    });
    // The waiter must be inside Lock before the long hold ends.
    for (int i = 0; i < 1000000 && mutex.GetNumThreadsInLock() == 0; ++i)
        sched_yield();
    ASSERT_EQ(mutex.GetNumThreadsInLock(), 1);
    Sleep(300); // the hold that is longer than any hand-over threshold (at most 255 ms)
    TIME start = GetHighPrecisionTime();
    EXPECT_EQ(mutex.Unlock(), 1u);
    std::int64_t waitedUs = (GetHighPrecisionTime() - start).GetTimeInUs();
    // Either the waiter became the owner before Unlock returned, or the hand-over time ran out.
    bool waiterOwns = mutex.Lock(0) == 1;
    if (!waiterOwns)
        mutex.Unlock();
    EXPECT_TRUE(waiterOwns || waitedUs >= 100) << waitedUs;
    releaseWaiter.SetSignaled();
    waiter.join();
    EXPECT_TRUE(waiterHolds.load());
}

// A waiter on a lock held for long must give the processor away instead of spinning: a
// real-time spinner would otherwise starve a normal holder on a small machine. The
// waiter runs real-time where the system allows it (the fault shows there).
TEST(Locks, WaitersSleepInsteadOfBurningTheProcessor)
{
    struct Case
    {
        char const* name;
        std::function<void()> hold, release, wait, done;
    };
    MUTEX mutex;
    SharedMutex shared;
    std::vector<Case> cases = {
        {"MUTEX", [&] { mutex.Lock(INFINITE); }, [&] { mutex.Unlock(); }, [&] { mutex.Lock(INFINITE); },
         [&] { mutex.Unlock(); }},
        {"SharedMutex writer", [&] { shared.LockShared(INFINITE); }, [&] { shared.UnlockShared(); },
         [&] { shared.Lock(INFINITE); }, [&] { shared.Unlock(); }},
        {"SharedMutex timed reader", [&] { shared.Lock(INFINITE); }, [&] { shared.Unlock(); },
         [&] {
             if (shared.LockShared(150) == 0)
                 shared.UnlockShared();
         },
         [] {}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        Holder holder(c.hold, c.release);
        std::int64_t cpuUs = 0, wallUs = 0;
        Event_t waiting(false, true);
        std::thread waiter([&] {
            sched_param param{};
            param.sched_priority = 1;
            (void)pthread_setschedparam(pthread_self(), SCHED_RR, &param); // may be refused
            timespec cpu0, cpu1;
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu0);
            TIME start = GetHighPrecisionTime();
            waiting.SetSignaled();
            c.wait();
            wallUs = (GetHighPrecisionTime() - start).GetTimeInUs();
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu1);
            cpuUs = (cpu1.tv_sec - cpu0.tv_sec) * 1000000 + (cpu1.tv_nsec - cpu0.tv_nsec) / 1000;
            c.done();
        });
        waiting.Wait(INFINITE);
        Sleep(200); // how long the lock stays held after the waiter began
        holder.Release();
        waiter.join();
        EXPECT_GE(wallUs, 150000);
        EXPECT_LT(cpuUs, wallUs / 2) << "the waiter spun for most of its wait";
    }
}

TEST(LockStripes, SizesAndIndexRules)
{
    using namespace LockStripes;
    static_assert(EntityMutexCount == 641 && EntityDefaultMutex == 640);
    static_assert(DroppedItemMutexCount == 128 && NPCReplaceAttitudeMutexCount == 128 && TerrainEffectMutexCount == 128);
    static_assert(PartyMutexCount == 64 && TerrainInstanceMutexCount == 64 && SectorMutexCount == 64);
    struct EntityCase
    {
        std::size_t bank;
        std::uint64_t id;
        std::size_t index;
    };
    for (EntityCase c : {EntityCase{0, 5, 5}, {1, 128 + 7, 135}, {2, 0xFFFFFFFFFFFFFFFFull, 383}, {4, 640, 512},
                         {5, 1, EntityDefaultMutex}})
        EXPECT_EQ(EntityIndex(c.bank, c.id), c.index) << c.bank << "/" << c.id;
    struct SectorCase
    {
        std::int64_t x, y, z;
        std::size_t index;
    };
    for (SectorCase c : {SectorCase{0, 0, 0, 0}, {1, 2, 3, 27}, {-1, -1, -1, 63}, {4, -4, 5, 1},
                         {INT64_MAX, INT64_MIN, 2, 50}})
        EXPECT_EQ(SectorIndex(c.x, c.y, c.z), c.index) << c.x << "," << c.y << "," << c.z;

    static EntityMutexTable entities;
    EXPECT_EQ(&entities.Get(EntityBankNPCs, 130), &entities[258]);
    EXPECT_EQ(&entities.GetDefault(), &entities[640]);
    static PartyMutexTable parties;
    EXPECT_EQ(&parties.ForId(64 + 3), &parties[3]);
    static SectorMutexTable sectors;
    EXPECT_EQ(&sectors.Get(-1, 0, 0), &sectors[48]);
}
