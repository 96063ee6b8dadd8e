#include "common/mutex.h"

#include <errno.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>

namespace
{
inline void CpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Back-off of a spinning waiter. A short burst of pure spinning serves the common case of
// a lock held for a few instructions; then the waiter yields, and soon after it sleeps.
// Sleeping matters for real-time threads: sched_yield only lets threads of the same
// real-time priority run, so a spinning real-time thread would otherwise keep a normal
// lock holder off the processor on a machine with few cores.
class SpinBackoff
{
public:
    explicit SpinBackoff(TIME deadline = TIME(INT64_MAX)) : m_Deadline(deadline) {}

    void Pause()
    {
        ++m_Attempts;
        if (m_Attempts <= cSpinAttempts) {
            CpuRelax();
            return;
        }
        if (m_Attempts <= cSpinAttempts + cYieldAttempts) {
            sched_yield();
            return;
        }
        std::int64_t sleepUs = m_SleepUs;
        if (m_Deadline.m_Ticks != INT64_MAX) {
            std::int64_t leftUs = (m_Deadline - GetHighPrecisionTime()).GetTimeInUs();
            sleepUs = std::clamp<std::int64_t>(leftUs, 1, sleepUs);
        }
        timespec ts{0, static_cast<long>(sleepUs) * 1000L};
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
        m_SleepUs = std::min<std::int64_t>(m_SleepUs * 2, cMaxSleepUs);
    }

    bool Expired() const { return m_Deadline.m_Ticks != INT64_MAX && GetHighPrecisionTime() >= m_Deadline; }

private:
    static constexpr unsigned cSpinAttempts = 64;
    static constexpr unsigned cYieldAttempts = 16;
    static constexpr std::int64_t cMaxSleepUs = 500;

    TIME m_Deadline;
    unsigned m_Attempts = 0;
    std::int64_t m_SleepUs = 20;
};

TIME DeadlineFor(unsigned int ms)
{
    if (ms == INFINITE)
        return TIME(INT64_MAX);
    return GetHighPrecisionTime() + TIME::FromMs(ms);
}
} // namespace

// ---------------------------------------------------------------------------------------
// MUTEX
// ---------------------------------------------------------------------------------------

int MUTEX::Lock(unsigned int ms)
{
    std::int64_t const self = GetCurrentThreadId();
    if (m_Owner.load() == self) {
        m_RecursiveCount.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    std::uint8_t expected = 0;
    if (!m_Locked.compare_exchange_strong(expected, 1)) {
        if (ms == 0)
            return 1;
        SpinBackoff backoff(DeadlineFor(ms));
        for (;;) {
            if (backoff.Expired())
                return 1;
            backoff.Pause();
            expected = 0;
            // Read before the exchange so that waiters do not bounce the cache line.
            if (m_Locked.load(std::memory_order_relaxed) == 0 && m_Locked.compare_exchange_strong(expected, 1))
                break;
        }
    }
    m_Owner.exchange(self);
    m_RecursiveCount.store(1, std::memory_order_relaxed);
    return 0;
}

std::uint64_t MUTEX::Unlock()
{
    if (m_Owner.load() != GetCurrentThreadId())
        return 0;
    std::uint64_t const before = m_RecursiveCount.load(std::memory_order_relaxed);
    m_RecursiveCount.store(before - 1, std::memory_order_relaxed);
    if (before == 1) {
        m_Owner.exchange(-1);
        m_Locked.store(0, std::memory_order_release);
    }
    return before;
}

// ---------------------------------------------------------------------------------------
// SharedMutex
// ---------------------------------------------------------------------------------------

int SharedMutex::Lock(unsigned int ms)
{
    std::int64_t const self = GetCurrentThreadId();
    if (m_Owner.load() == self) {
        m_RecursiveCount.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    auto tryAcquire = [this]() {
        std::uint64_t state = m_State.load();
        return (state & cLowMask) == 1 && m_State.compare_exchange_strong(state, state - 1);
    };
    if (!tryAcquire()) {
        if (ms == 0)
            return 1;
        if (ms == INFINITE) {
            // Announce the waiting writer: no new reader gets in until we are through.
            m_State.fetch_add(cWaitingWriter);
            SpinBackoff backoff;
            while (!tryAcquire())
                backoff.Pause();
            m_State.fetch_sub(cWaitingWriter);
        } else {
            SpinBackoff backoff(DeadlineFor(ms));
            for (;;) {
                if (backoff.Expired())
                    return 1;
                backoff.Pause();
                if (tryAcquire())
                    break;
            }
        }
    }
    m_Owner.exchange(self);
    m_RecursiveCount.store(1, std::memory_order_relaxed);
    return 0;
}

std::uint64_t SharedMutex::Unlock()
{
    // A release by a thread that does not hold the lock would mark it free while the
    // owner still works under it; ignore it as MUTEX does.
    if (m_Owner.load() != GetCurrentThreadId())
        return 0;
    std::uint64_t const before = m_RecursiveCount.load(std::memory_order_relaxed);
    m_RecursiveCount.store(before - 1, std::memory_order_relaxed);
    if (before == 1) {
        m_Owner.exchange(-1);
        m_State.fetch_add(1);
    }
    return before;
}

int SharedMutex::LockShared(unsigned int ms)
{
    auto tryAcquire = [this]() {
        std::uint64_t state = m_State.load();
        return (state & cLowMask) != 0 && (state >> 32) == 0 && m_State.compare_exchange_strong(state, state + 1);
    };
    if (tryAcquire())
        return 0;
    if (ms == 0)
        return 1;
    SpinBackoff backoff(DeadlineFor(ms));
    for (;;) {
        if (backoff.Expired())
            return 1;
        backoff.Pause();
        if (tryAcquire())
            return 0;
    }
}

void SharedMutex::UnlockShared() { m_State.fetch_sub(1); }

std::uint32_t SharedMutex::GetNumSharedHolds() const
{
    std::uint64_t low = m_State.load() & cLowMask;
    return low > 1 ? static_cast<std::uint32_t>(low - 1) : 0;
}

// ---------------------------------------------------------------------------------------
// FAIR_MUTEX
// ---------------------------------------------------------------------------------------

int FAIR_MUTEX::Lock(unsigned int ms)
{
    std::int64_t const self = GetCurrentThreadId();
    m_ThreadsInLock.fetch_add(1);
    if (WaitForSingleObject(m_Mutex, ms) != 0) {
        m_ThreadsInLock.fetch_sub(1);
        return 1;
    }
    if (m_RecursiveCount.fetch_add(1, std::memory_order_relaxed) == 0 && m_LastOwner.load() != self)
        m_OwnershipStart = GetHighPrecisionTime();
    m_Owner.store(self);
    m_LastOwner.store(self);
    m_ThreadsInLock.fetch_sub(1);
    return 0;
}

std::uint64_t FAIR_MUTEX::Unlock(unsigned long handOverUs)
{
    std::int64_t const self = GetCurrentThreadId();
    if (m_Owner.load() != self)
        return 0;
    std::uint64_t const before = m_RecursiveCount.fetch_sub(1, std::memory_order_relaxed);
    if (before > 1) {
        m_Mutex.unlock();
        return before;
    }
    m_Owner.store(-1);
    if (m_ThreadsInLock.load() == 0) {
        m_Mutex.unlock();
        return before;
    }
    TIME const now = GetHighPrecisionTime();
    TIME const threshold = TIME::FromMs(std::rand() % 128 + 128);
    if (now - m_OwnershipStart <= threshold) {
        m_Mutex.unlock();
        return before;
    }
    // Held for long while others wait: give a waiter the chance to take it before this
    // thread can come back for it. The wait is bounded by `handOverUs`.
    m_OwnershipStart = now;
    m_Mutex.unlock();
    TIME const until = now + TIME::FromUs(static_cast<std::int64_t>(handOverUs));
    for (;;) {
        std::int64_t owner = m_Owner.load();
        if ((owner != -1 && owner != self) || m_ThreadsInLock.load() == 0 || GetHighPrecisionTime() >= until)
            break;
        CpuRelax();
    }
    return before;
}

// ---------------------------------------------------------------------------------------
// Guards
// ---------------------------------------------------------------------------------------

LOCK::LOCK(MutexBase& mutex, unsigned int ms) : m_Mutex(&mutex) { m_Held = m_Mutex->Lock(ms) != 1; }

LOCK::LOCK(LOCK&& other) noexcept : m_Held(other.m_Held), m_Mutex(other.m_Mutex) { other.m_Held = false; }

LOCK::~LOCK() { Unlock(); }

void LOCK::Unlock()
{
    if (!m_Held)
        return;
    m_Mutex->Unlock();
    m_Held = false;
}

bool LOCK::Lock(unsigned int ms)
{
    if (!m_Held)
        m_Held = m_Mutex->Lock(ms) != 1;
    return m_Held;
}

SHAREDLOCK::SHAREDLOCK(SharedMutex& mutex, unsigned int ms) : m_Mutex(&mutex) { m_Held = m_Mutex->LockShared(ms) != 1; }

SHAREDLOCK::SHAREDLOCK(SHAREDLOCK&& other) noexcept : m_Held(other.m_Held), m_Mutex(other.m_Mutex) { other.m_Held = false; }

SHAREDLOCK::~SHAREDLOCK() { Unlock(); }

void SHAREDLOCK::Unlock()
{
    if (!m_Held)
        return;
    m_Mutex->UnlockShared();
    m_Held = false;
}

bool SHAREDLOCK::Lock(unsigned int ms)
{
    if (!m_Held)
        m_Held = m_Mutex->LockShared(ms) != 1;
    return m_Held;
}

namespace
{
template <class M> void SortByAddress(std::vector<M*>& mutexes)
{
    // Stable, so that equal addresses keep their order.
    std::stable_sort(mutexes.begin(), mutexes.end(),
                     [](M* a, M* b) { return reinterpret_cast<std::uintptr_t>(a) < reinterpret_cast<std::uintptr_t>(b); });
}

// Takes every lock in order; on a failure releases those already taken, newest first.
template <class M, class LockFn, class UnlockFn>
bool LockAllInOrder(std::vector<M*> const& mutexes, unsigned int ms, LockFn lock, UnlockFn unlock)
{
    for (std::size_t i = 0; i < mutexes.size(); ++i) {
        if (lock(mutexes[i], ms) != 0) {
            while (i > 0)
                unlock(mutexes[--i]);
            return false;
        }
    }
    return true;
}
} // namespace

MULTILOCK::MULTILOCK(MutexBase* const* mutexes, unsigned long count, unsigned int ms)
    : MULTILOCK(std::vector<MutexBase*>(mutexes, mutexes + count), ms)
{
}

MULTILOCK::MULTILOCK(std::vector<MutexBase*> mutexes, unsigned int ms) : m_Mutexes(std::move(mutexes))
{
    SortByAddress(m_Mutexes);
    Lock(ms);
}

MULTILOCK::~MULTILOCK() { Unlock(); }

bool MULTILOCK::Lock(unsigned int ms)
{
    if (!m_Held)
        m_Held = LockAllInOrder(
            m_Mutexes, ms, [](MutexBase* m, unsigned int t) { return m->Lock(t); },
            [](MutexBase* m) { m->Unlock(); });
    return m_Held;
}

void MULTILOCK::Unlock()
{
    if (!m_Held)
        return;
    for (MutexBase* m : m_Mutexes)
        m->Unlock();
    m_Held = false;
}

SHAREDMULTILOCK::SHAREDMULTILOCK(SharedMutex* const* mutexes, unsigned long count, unsigned int ms)
    : SHAREDMULTILOCK(std::vector<SharedMutex*>(mutexes, mutexes + count), ms)
{
}

SHAREDMULTILOCK::SHAREDMULTILOCK(std::vector<SharedMutex*> mutexes, unsigned int ms) : m_Mutexes(std::move(mutexes))
{
    SortByAddress(m_Mutexes);
    Lock(ms);
}

SHAREDMULTILOCK::~SHAREDMULTILOCK() { Unlock(); }

bool SHAREDMULTILOCK::Lock(unsigned int ms)
{
    if (!m_Held)
        m_Held = LockAllInOrder(
            m_Mutexes, ms, [](SharedMutex* m, unsigned int t) { return m->LockShared(t); },
            [](SharedMutex* m) { m->UnlockShared(); });
    return m_Held;
}

void SHAREDMULTILOCK::Unlock()
{
    if (!m_Held)
        return;
    for (SharedMutex* m : m_Mutexes)
        m->UnlockShared();
    m_Held = false;
}

CombinedLock::CombinedLock(std::vector<std::unique_ptr<Lockable>> locks) : m_Locks(std::move(locks)) {}

CombinedLock::~CombinedLock()
{
    // Front to back, each member releasing what it holds.
    for (auto& lock : m_Locks)
        lock.reset();
}

bool CombinedLock::Lock(unsigned int ms)
{
    for (auto& lock : m_Locks) {
        if (!lock->Lock(ms)) {
            Unlock();
            return false;
        }
    }
    return true;
}

void CombinedLock::Unlock()
{
    for (auto& lock : m_Locks)
        lock->Unlock();
}
