// Lock classes and scoped guards, and the sizes and index rules of the lock-stripe tables.
//
// Return senses (easy to confuse, so stated once): a lock's Lock()/LockShared() returns 0
// when taken and 1 when not; a guard's Lock() returns true (1) when it holds and false (0)
// when it does not. Unlock() of a lock returns the holds the caller had before (0 when the
// caller is not the owner, in which case nothing changes).
//
// Time-outs are milliseconds on the monotonic clock: 0 tries once, INFINITE waits without
// limit. MUTEX and the exclusive side of SharedMutex are recursive for the owning thread;
// shared holds are not (a thread must not ask for a shared hold of a lock it holds
// exclusively, nor for the exclusive lock while it holds a shared one).
//
// MUTEX and SharedMutex spin; a spin yields the processor after a few attempts and then
// sleeps, so a real-time thread never starves the holder on a small machine.
// Several locks at once are taken through MULTILOCK/SHAREDMULTILOCK, which take them in
// ascending address order; two threads with overlapping sets therefore cannot deadlock.
// Guards belong to the thread that made them and must be released on that thread.
#pragma once

#include "common/crossplatform.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class MutexBase
{
public:
    virtual int Lock(unsigned int ms) = 0;
    virtual std::uint64_t Unlock() = 0;
    virtual ~MutexBase() = default;
    virtual std::uint64_t GetNumRecursiveLocks() const = 0;
};

// Recursive spin lock: the common lock of registries, per-object stripes and buffers.
class MUTEX : public MutexBase
{
public:
    MUTEX() = default;
    MUTEX(MUTEX const&) = delete;
    MUTEX& operator=(MUTEX const&) = delete;

    int Lock(unsigned int ms = INFINITE) override;
    std::uint64_t Unlock() override;
    std::uint64_t GetNumRecursiveLocks() const override { return m_RecursiveCount.load(std::memory_order_relaxed); }
    // True when the calling thread holds this lock.
    bool IsOwnedByCurrentThread() const { return m_Owner.load() == GetCurrentThreadId(); }

private:
    std::atomic<std::uint8_t> m_Locked{0};
    std::atomic<std::uint64_t> m_RecursiveCount{0}; // changed only by the owner
    std::atomic<std::int64_t> m_Owner{-1};
};

// Reader/writer spin lock with writer preference for writers that wait without limit.
// State word: low 32 bits 0 = held exclusively, 1 = free, 1 + n = n readers; high 32 bits
// count writers waiting without limit (while non-zero no new reader gets in).
class SharedMutex : public MutexBase
{
public:
    SharedMutex() = default;
    SharedMutex(SharedMutex const&) = delete;
    SharedMutex& operator=(SharedMutex const&) = delete;

    int Lock(unsigned int ms = INFINITE) override;
    std::uint64_t Unlock() override;
    int LockShared(unsigned int ms = INFINITE);
    void UnlockShared();
    std::uint64_t GetNumRecursiveLocks() const override { return m_RecursiveCount.load(std::memory_order_relaxed); }
    bool IsOwnedByCurrentThread() const { return m_Owner.load() == GetCurrentThreadId(); }
    // Number of shared holds right now (diagnostics and tests; may change at once).
    std::uint32_t GetNumSharedHolds() const;

private:
    static constexpr std::uint64_t cWaitingWriter = std::uint64_t(1) << 32;
    static constexpr std::uint64_t cLowMask = 0xFFFFFFFFu;

    std::atomic<std::uint64_t> m_State{1};
    std::atomic<std::int64_t> m_Owner{-1};
    std::atomic<std::uint64_t> m_RecursiveCount{0}; // changed only by the owner
};

// Fair blocking lock: a thread that held it for long hands it to a waiting thread instead
// of taking it straight back.
class FAIR_MUTEX : public MutexBase
{
public:
    FAIR_MUTEX() = default;
    FAIR_MUTEX(FAIR_MUTEX const&) = delete;
    FAIR_MUTEX& operator=(FAIR_MUTEX const&) = delete;

    int Lock(unsigned int ms = INFINITE) override;
    std::uint64_t Unlock() override { return Unlock(100); }
    // On the last release after a long hold, waits up to `handOverUs` microseconds for a
    // waiting thread to become the owner.
    std::uint64_t Unlock(unsigned long handOverUs);
    std::uint64_t GetNumRecursiveLocks() const override { return m_RecursiveCount.load(std::memory_order_relaxed); }
    // Threads currently inside Lock (diagnostics and tests).
    std::int64_t GetNumThreadsInLock() const { return m_ThreadsInLock.load(); }
    bool IsOwnedByCurrentThread() const { return m_Owner.load() == GetCurrentThreadId(); }

private:
    std::recursive_timed_mutex m_Mutex;
    std::atomic<std::uint64_t> m_RecursiveCount{0};
    std::atomic<std::int64_t> m_LastOwner{-1};
    std::atomic<std::int64_t> m_ThreadsInLock{0};
    std::atomic<std::int64_t> m_Owner{-1};
    TIME m_OwnershipStart; // written and read only by the owner
};

// ---------------------------------------------------------------------------------------
// Scoped guards
// ---------------------------------------------------------------------------------------

class Lockable
{
public:
    virtual void Unlock() = 0;
    // True when the guard now holds its locks; a guard that already holds answers true.
    virtual bool Lock(unsigned int ms) = 0;
    virtual ~Lockable() = default;
};

class LOCK : public Lockable
{
public:
    explicit LOCK(MutexBase& mutex, unsigned int ms = INFINITE);
    LOCK(LOCK&& other) noexcept;
    LOCK(LOCK const&) = delete;
    LOCK& operator=(LOCK const&) = delete;
    LOCK& operator=(LOCK&&) = delete;
    ~LOCK() override;

    void Unlock() override;
    bool Lock(unsigned int ms) override;
    bool IsHeld() const { return m_Held; }

private:
    bool m_Held = false;
    MutexBase* m_Mutex;
};

class SHAREDLOCK : public Lockable
{
public:
    explicit SHAREDLOCK(SharedMutex& mutex, unsigned int ms = INFINITE);
    SHAREDLOCK(SHAREDLOCK&& other) noexcept;
    SHAREDLOCK(SHAREDLOCK const&) = delete;
    SHAREDLOCK& operator=(SHAREDLOCK const&) = delete;
    SHAREDLOCK& operator=(SHAREDLOCK&&) = delete;
    ~SHAREDLOCK() override;

    void Unlock() override;
    bool Lock(unsigned int ms) override;
    bool IsHeld() const { return m_Held; }

private:
    bool m_Held = false;
    SharedMutex* m_Mutex;
};

// Takes several locks in ascending address order, each with the full time-out; when one
// fails the ones already taken are given back in reverse order and the guard holds none.
// The same lock may appear twice (recursive locks then count two holds).
class MULTILOCK : public Lockable
{
public:
    // No default time-out here: `MULTILOCK(array, ms)` must never read `ms` as a count.
    MULTILOCK(MutexBase* const* mutexes, unsigned long count, unsigned int ms);
    template <std::size_t N>
    MULTILOCK(MutexBase* const (&mutexes)[N], unsigned int ms = INFINITE) : MULTILOCK(mutexes, N, ms)
    {
    }
    MULTILOCK(std::vector<MutexBase*> mutexes, unsigned int ms = INFINITE);
    MULTILOCK(MULTILOCK const&) = delete;
    MULTILOCK& operator=(MULTILOCK const&) = delete;
    ~MULTILOCK() override;

    void Unlock() override;
    bool Lock(unsigned int ms) override;
    bool IsHeld() const { return m_Held; }
    // The locks in the order they are taken.
    std::vector<MutexBase*> const& GetMutexes() const { return m_Mutexes; }

private:
    bool m_Held = false;
    std::vector<MutexBase*> m_Mutexes;
};

class SHAREDMULTILOCK : public Lockable
{
public:
    SHAREDMULTILOCK(SharedMutex* const* mutexes, unsigned long count, unsigned int ms);
    template <std::size_t N>
    SHAREDMULTILOCK(SharedMutex* const (&mutexes)[N], unsigned int ms = INFINITE) : SHAREDMULTILOCK(mutexes, N, ms)
    {
    }
    SHAREDMULTILOCK(std::vector<SharedMutex*> mutexes, unsigned int ms = INFINITE);
    SHAREDMULTILOCK(SHAREDMULTILOCK const&) = delete;
    SHAREDMULTILOCK& operator=(SHAREDMULTILOCK const&) = delete;
    ~SHAREDMULTILOCK() override;

    void Unlock() override;
    bool Lock(unsigned int ms) override;
    bool IsHeld() const { return m_Held; }
    std::vector<SharedMutex*> const& GetMutexes() const { return m_Mutexes; }

private:
    bool m_Held = false;
    std::vector<SharedMutex*> m_Mutexes;
};

// A sequence of guards that already hold (or were built to hold) their locks, taken and
// released as one. The caller orders the members so that the sequence cannot deadlock.
class CombinedLock : public Lockable
{
public:
    CombinedLock() = default;
    explicit CombinedLock(std::vector<std::unique_ptr<Lockable>> locks);
    CombinedLock(CombinedLock const&) = delete;
    CombinedLock& operator=(CombinedLock const&) = delete;
    ~CombinedLock() override;

    // Locks the members in order; when one fails, every member is unlocked and false returned.
    bool Lock(unsigned int ms) override;
    void Unlock() override;
    void Add(std::unique_ptr<Lockable> lock) { m_Locks.push_back(std::move(lock)); }

private:
    std::vector<std::unique_ptr<Lockable>> m_Locks;
};

// ---------------------------------------------------------------------------------------
// Lock stripes: a fixed array of locks, one chosen from an identifier.
// ---------------------------------------------------------------------------------------

template <class M, std::size_t N> class StripedMutexes
{
    static_assert(N > 0 && (N & (N - 1)) == 0, "stripe count must be a power of two");

public:
    static constexpr std::size_t Count = N;
    static constexpr std::size_t IndexFor(std::uint64_t id) { return static_cast<std::size_t>(id & (N - 1)); }

    M& ForId(std::uint64_t id) { return m_Mutexes[IndexFor(id)]; }
    M& operator[](std::size_t index) { return m_Mutexes[index & (N - 1)]; }
    static constexpr std::size_t size() { return N; }

private:
    M m_Mutexes[N];
};

namespace LockStripes
{
// Entity::Mutexes: five banks of 128 SharedMutex plus one shared default at index 640.
// Bank k < 2 is the player lock of kind k (0 the player job queues, 1 the players);
// NPCs use bank 2, vehicles bank 3, space ships bank 4.
constexpr std::size_t EntityBankSize = 128;
constexpr std::size_t EntityBankCount = 5;
constexpr std::size_t EntityMutexCount = EntityBankSize * EntityBankCount + 1; // 641
constexpr std::size_t EntityDefaultMutex = EntityBankSize * EntityBankCount;   // 640
constexpr std::size_t EntityBankPlayerJobQueues = 0;
constexpr std::size_t EntityBankPlayers = 1;
constexpr std::size_t EntityBankNPCs = 2;
constexpr std::size_t EntityBankVehicles = 3;
constexpr std::size_t EntityBankSpaceShips = 4;
constexpr std::size_t EntityIndex(std::size_t bank, std::uint64_t id)
{
    return bank < EntityBankCount ? bank * EntityBankSize + static_cast<std::size_t>(id & (EntityBankSize - 1))
                                  : EntityDefaultMutex;
}

constexpr std::size_t DroppedItemMutexCount = 128;        // SharedMutex, identifier AND 127
constexpr std::size_t NPCReplaceAttitudeMutexCount = 128; // SharedMutex, identifier AND 127
constexpr std::size_t PartyMutexCount = 64;               // MUTEX, party identifier AND 63
constexpr std::size_t TerrainInstanceMutexCount = 64;     // MUTEX, a value of the instance AND 63
constexpr std::size_t TerrainEffectMutexCount = 128;      // SharedMutex, identifier AND 127
constexpr std::size_t SectorMutexCount = 64;              // SharedMutex, see SectorIndex

// (x AND 3) * 16 + (y AND 3) * 4 + (z AND 3), on the two's-complement bits of the sector.
constexpr std::size_t SectorIndex(std::int64_t x, std::int64_t y, std::int64_t z)
{
    return static_cast<std::size_t>((static_cast<std::uint64_t>(x) & 3) * 16 + (static_cast<std::uint64_t>(y) & 3) * 4 +
                                    (static_cast<std::uint64_t>(z) & 3));
}
} // namespace LockStripes

// Entity::Mutexes: the five banks and the shared default.
class EntityMutexTable
{
public:
    SharedMutex& Get(std::size_t bank, std::uint64_t id) { return m_Mutexes[LockStripes::EntityIndex(bank, id)]; }
    SharedMutex& GetDefault() { return m_Mutexes[LockStripes::EntityDefaultMutex]; }
    SharedMutex& operator[](std::size_t index) { return m_Mutexes[index < LockStripes::EntityMutexCount ? index : LockStripes::EntityDefaultMutex]; }
    static constexpr std::size_t size() { return LockStripes::EntityMutexCount; }

private:
    SharedMutex m_Mutexes[LockStripes::EntityMutexCount];
};

// Sector::Mutexes: 64 SharedMutex chosen by the low two bits of each sector coordinate.
class SectorMutexTable
{
public:
    SharedMutex& Get(std::int64_t x, std::int64_t y, std::int64_t z) { return m_Mutexes[LockStripes::SectorIndex(x, y, z)]; }
    SharedMutex& operator[](std::size_t index) { return m_Mutexes[index & (LockStripes::SectorMutexCount - 1)]; }
    static constexpr std::size_t size() { return LockStripes::SectorMutexCount; }

private:
    SharedMutex m_Mutexes[LockStripes::SectorMutexCount];
};

using DroppedItemMutexTable = StripedMutexes<SharedMutex, LockStripes::DroppedItemMutexCount>;
using NPCReplaceAttitudeMutexTable = StripedMutexes<SharedMutex, LockStripes::NPCReplaceAttitudeMutexCount>;
using PartyMutexTable = StripedMutexes<MUTEX, LockStripes::PartyMutexCount>;
using TerrainInstanceMutexTable = StripedMutexes<MUTEX, LockStripes::TerrainInstanceMutexCount>;
using TerrainEffectMutexTable = StripedMutexes<SharedMutex, LockStripes::TerrainEffectMutexCount>;
