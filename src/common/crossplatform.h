// Portability layer: threads, events, sleeping, the monotonic clock, process start,
// a few socket helpers and byte-order helpers, plus the reference-counted pointers
// SharedPointer / WeakPointer that every shared object of the server is held through.
//
// Contract for callers:
// - All waits and time-outs run on the monotonic clock; changing the wall clock neither
//   stretches nor cuts a wait.
// - Time-outs are milliseconds with the Win32 meaning: 0 tries once, INFINITE (0xFFFFFFFF)
//   waits without limit.
// - SharedPointer/WeakPointer counts are atomic: copies, releases and promotions of
//   different variables sharing one object may run on any threads. One variable itself
//   (its two words) is not atomic and must be guarded by the lock of its owner.
// - A THREAD is joined by one thread only; Event_t may be used from any thread.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

constexpr unsigned int INFINITE = 0xFFFFFFFFu;

// ---------------------------------------------------------------------------------------
// Reference-counted pointers
// ---------------------------------------------------------------------------------------

// Separately allocated counts of one shared object. Weak counts the weak pointers plus
// one for the whole group of strong references, so the block outlives the object for as
// long as any weak pointer may still try to promote.
struct SharedPointerCounts_t
{
    std::atomic<std::int64_t> Strong{1};
    std::atomic<std::int64_t> Weak{1};
};
static_assert(sizeof(SharedPointerCounts_t) == 16);

template <class T> class WeakPointer;

template <class T> class SharedPointer
{
public:
    using element_type = T;

    SharedPointer() noexcept = default;
    SharedPointer(std::nullptr_t) noexcept {}

    SharedPointer(SharedPointer const& other) noexcept : m_Object(other.m_Object), m_Counts(other.m_Counts)
    {
        AddStrong();
    }
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    SharedPointer(SharedPointer<U> const& other) noexcept : m_Object(other.m_Object), m_Counts(other.m_Counts)
    {
        AddStrong();
    }
    SharedPointer(SharedPointer&& other) noexcept : m_Object(other.m_Object), m_Counts(other.m_Counts)
    {
        other.m_Object = nullptr;
        other.m_Counts = nullptr;
    }
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    SharedPointer(SharedPointer<U>&& other) noexcept : m_Object(other.m_Object), m_Counts(other.m_Counts)
    {
        other.m_Object = nullptr;
        other.m_Counts = nullptr;
    }

    ~SharedPointer() { Release(); }

    SharedPointer& operator=(SharedPointer const& other) noexcept
    {
        Assign(other.m_Object, other.m_Counts);
        return *this;
    }
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    SharedPointer& operator=(SharedPointer<U> const& other) noexcept
    {
        Assign(other.m_Object, other.m_Counts);
        return *this;
    }
    SharedPointer& operator=(SharedPointer&& other) noexcept
    {
        MoveFrom(other);
        return *this;
    }
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    SharedPointer& operator=(SharedPointer<U>&& other) noexcept
    {
        MoveFrom(other);
        return *this;
    }
    SharedPointer& operator=(std::nullptr_t) noexcept
    {
        Reset();
        return *this;
    }

    // Releases the current reference and takes ownership of an object made with `new`.
    // A null object leaves the pointer empty. If the counts cannot be allocated the
    // object is deleted and the allocation failure propagates.
    void Set(T* object)
    {
        Reset();
        if (object == nullptr)
            return;
        SharedPointerCounts_t* counts;
        try {
            counts = new SharedPointerCounts_t;
        } catch (...) {
            delete object;
            throw;
        }
        m_Object = object;
        m_Counts = counts;
    }

    // Gives back this pointer's strong reference and leaves the pointer empty, so that
    // the destructor of the same variable releases nothing a second time.
    void Destruct() noexcept { Reset(); }

    void Reset() noexcept
    {
        Release();
        m_Object = nullptr;
        m_Counts = nullptr;
    }

    template <class U> SharedPointer<U> DynamicCast() const noexcept
    {
        SharedPointer<U> result;
        if (m_Object == nullptr)
            return result;
        U* cast = dynamic_cast<U*>(m_Object);
        if (cast == nullptr)
            return result;
        m_Counts->Strong.fetch_add(1);
        result.m_Object = cast;
        result.m_Counts = m_Counts;
        return result;
    }

    T* Get() const noexcept { return m_Object; }
    T* operator->() const noexcept { return m_Object; }
    std::add_lvalue_reference_t<T> operator*() const noexcept { return *m_Object; }
    explicit operator bool() const noexcept { return m_Object != nullptr; }
    bool IsEmpty() const noexcept { return m_Object == nullptr; }
    bool IsValid() const noexcept { return m_Object != nullptr; }

    // Number of strong references, for diagnostics and tests only (it may change at once).
    std::int64_t GetStrongCount() const noexcept { return m_Counts ? m_Counts->Strong.load() : 0; }

private:
    template <class U> friend class SharedPointer;
    template <class U> friend class WeakPointer;

    void AddStrong() noexcept
    {
        if (m_Counts != nullptr)
            m_Counts->Strong.fetch_add(1);
    }

    // The last strong release first gives back the group's weak reference and then
    // destroys the object: from the moment strong reaches 0 no weak pointer can promote.
    void Release() noexcept
    {
        if (m_Counts == nullptr)
            return;
        if (m_Counts->Strong.fetch_sub(1) != 1)
            return;
        T* object = m_Object;
        // With strong at 0 and weak at 1 no weak pointer exists and none can appear any
        // more, so the block can go without a second locked operation.
        if (m_Counts->Weak.load() == 1 || m_Counts->Weak.fetch_sub(1) == 1)
            delete m_Counts;
        delete object;
    }

    template <class U> void Assign(U* object, SharedPointerCounts_t* counts) noexcept
    {
        if (counts == m_Counts) {
            m_Object = object;
            return;
        }
        // Take the new reference before the old one goes: releasing the old object may
        // destroy the owner of the pointer we copy from.
        if (counts != nullptr)
            counts->Strong.fetch_add(1);
        T* oldObject = m_Object;
        SharedPointerCounts_t* oldCounts = m_Counts;
        m_Object = object;
        m_Counts = counts;
        SharedPointer old;
        old.m_Object = oldObject;
        old.m_Counts = oldCounts;
    }

    template <class U> void MoveFrom(SharedPointer<U>& other) noexcept
    {
        if (static_cast<void*>(&other) == static_cast<void*>(this))
            return;
        SharedPointer old;
        old.m_Object = m_Object;
        old.m_Counts = m_Counts;
        m_Object = other.m_Object;
        m_Counts = other.m_Counts;
        other.m_Object = nullptr;
        other.m_Counts = nullptr;
    }

    T* m_Object = nullptr;
    SharedPointerCounts_t* m_Counts = nullptr;
};

// Takes ownership of an object already created with `new`. A null object gives the empty
// pointer and allocates nothing.
template <class T> SharedPointer<T> MakeShared(T* object)
{
    SharedPointer<T> result;
    result.Set(object);
    return result;
}

template <class T, class U> bool operator==(SharedPointer<T> const& a, SharedPointer<U> const& b) noexcept
{
    return a.Get() == b.Get();
}
template <class T> bool operator==(SharedPointer<T> const& a, std::nullptr_t) noexcept { return a.Get() == nullptr; }
// Ordered containers key on the object's address, compared as unsigned integers.
template <class T, class U> bool operator<(SharedPointer<T> const& a, SharedPointer<U> const& b) noexcept
{
    return reinterpret_cast<std::uintptr_t>(static_cast<void const volatile*>(a.Get())) <
           reinterpret_cast<std::uintptr_t>(static_cast<void const volatile*>(b.Get()));
}
template <class T, class U> bool operator>(SharedPointer<T> const& a, SharedPointer<U> const& b) noexcept { return b < a; }
template <class T, class U> bool operator<=(SharedPointer<T> const& a, SharedPointer<U> const& b) noexcept { return !(b < a); }
template <class T, class U> bool operator>=(SharedPointer<T> const& a, SharedPointer<U> const& b) noexcept { return !(a < b); }

namespace std {
template <class T> struct hash<SharedPointer<T>>
{
    std::size_t operator()(SharedPointer<T> const& p) const noexcept { return std::hash<T*>()(p.Get()); }
};
} // namespace std

template <class T> class WeakPointer
{
public:
    WeakPointer() noexcept = default;
    WeakPointer(std::nullptr_t) noexcept {}
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    WeakPointer(SharedPointer<U> const& shared) noexcept : m_Object(shared.m_Object), m_Counts(shared.m_Counts)
    {
        AddWeak();
    }
    WeakPointer(WeakPointer const& other) noexcept : m_Object(other.m_Object), m_Counts(other.m_Counts) { AddWeak(); }
    WeakPointer(WeakPointer&& other) noexcept : m_Object(other.m_Object), m_Counts(other.m_Counts)
    {
        other.m_Object = nullptr;
        other.m_Counts = nullptr;
    }
    ~WeakPointer() { Release(); }

    WeakPointer& operator=(WeakPointer const& other) noexcept
    {
        if (other.m_Counts != nullptr)
            other.m_Counts->Weak.fetch_add(1);
        Release();
        m_Object = other.m_Object;
        m_Counts = other.m_Counts;
        return *this;
    }
    WeakPointer& operator=(WeakPointer&& other) noexcept
    {
        if (&other != this) {
            Release();
            m_Object = other.m_Object;
            m_Counts = other.m_Counts;
            other.m_Object = nullptr;
            other.m_Counts = nullptr;
        }
        return *this;
    }
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    WeakPointer& operator=(SharedPointer<U> const& shared) noexcept
    {
        if (shared.m_Counts != nullptr)
            shared.m_Counts->Weak.fetch_add(1);
        Release();
        m_Object = shared.m_Object;
        m_Counts = shared.m_Counts;
        return *this;
    }

    // Promotion: succeeds only while the strong count is not zero, so an object whose
    // last strong reference is gone is never brought back.
    SharedPointer<T> GetShared() const noexcept
    {
        SharedPointer<T> result;
        if (m_Counts == nullptr)
            return result;
        std::int64_t strong = m_Counts->Strong.load();
        while (strong != 0) {
            if (m_Counts->Strong.compare_exchange_weak(strong, strong + 1)) {
                result.m_Object = m_Object;
                result.m_Counts = m_Counts;
                return result;
            }
        }
        return result;
    }

    void Destruct() noexcept { Reset(); }
    void Reset() noexcept
    {
        Release();
        m_Object = nullptr;
        m_Counts = nullptr;
    }
    bool IsEmpty() const noexcept { return m_Counts == nullptr; }
    // True when the object is gone (or the pointer never named one).
    bool IsExpired() const noexcept { return m_Counts == nullptr || m_Counts->Strong.load() == 0; }
    // The object's address, for identity comparisons only; never dereference it.
    T* GetUnsafe() const noexcept { return m_Object; }

private:
    void AddWeak() noexcept
    {
        if (m_Counts != nullptr)
            m_Counts->Weak.fetch_add(1);
    }
    void Release() noexcept
    {
        if (m_Counts != nullptr && m_Counts->Weak.fetch_sub(1) == 1)
            delete m_Counts;
    }

    T* m_Object = nullptr;
    SharedPointerCounts_t* m_Counts = nullptr;
};

// ---------------------------------------------------------------------------------------
// Time
// ---------------------------------------------------------------------------------------

// A point in time (ticks of the monotonic clock) or a span, in 100-nanosecond ticks.
struct TIME
{
    std::int64_t m_Ticks = 0;

    constexpr TIME() = default;
    constexpr explicit TIME(std::int64_t ticks) : m_Ticks(ticks) {}

    static constexpr std::int64_t TicksPerUs = 10;
    static constexpr std::int64_t TicksPerMs = 10'000;
    static constexpr std::int64_t TicksPerSecond = 10'000'000;

    static constexpr TIME FromMs(std::int64_t ms) { return TIME(ms * TicksPerMs); }
    static constexpr TIME FromSeconds(std::int64_t s) { return TIME(s * TicksPerSecond); }
    static constexpr TIME FromUs(std::int64_t us) { return TIME(us * TicksPerUs); }

    constexpr std::int64_t GetTimeInMs() const { return m_Ticks / TicksPerMs; }
    constexpr std::int64_t GetTimeInSeconds() const { return m_Ticks / TicksPerSecond; }
    constexpr std::int64_t GetTimeInUs() const { return m_Ticks / TicksPerUs; }
    constexpr std::int64_t GetTimeIn100Nanoseconds() const { return m_Ticks; }

    constexpr TIME& operator+=(TIME const& o)
    {
        m_Ticks += o.m_Ticks;
        return *this;
    }
    constexpr TIME& operator-=(TIME const& o)
    {
        m_Ticks -= o.m_Ticks;
        return *this;
    }
    constexpr auto operator<=>(TIME const&) const = default;
};

constexpr TIME operator+(TIME const& a, TIME const& b) { return TIME(a.m_Ticks + b.m_Ticks); }
constexpr TIME operator-(TIME const& a, TIME const& b) { return TIME(a.m_Ticks - b.m_Ticks); }

// The monotonic clock in 100-nanosecond ticks. No allocation, no lock.
TIME GetHighPrecisionTime();

// ---------------------------------------------------------------------------------------
// Threads
// ---------------------------------------------------------------------------------------

// Handle of a joinable thread. Valid from a successful CreateThread until it is joined.
// The kernel thread identifier is recorded when the thread starts so that its scheduling
// can be set from another thread.
struct THREAD
{
    pthread_t m_Handle{};
    bool m_Valid = false;
    pid_t m_KernelThreadId = 0;
};

// Kernel identifier (gettid) of the calling thread; cached per thread.
std::int64_t GetCurrentThreadId();
// A handle describing the calling thread (valid, not joinable by the caller itself).
THREAD GetCurrentThread();

// Starts a joinable thread running start(argument); `stackSize` and `threadId` exist for
// the Win32 form and are ignored. Start routines return null or memory from malloc, which
// the joining side frees. Returns false (handle invalid) when the thread cannot be made.
bool CreateThread(THREAD& thread, void* (*start)(void*), void* argument, unsigned int stackSize = 0,
                  unsigned int* threadId = nullptr);

// Scheduling levels: 0..4 normal policy with nice -level; 15 round-robin real time at
// static priority 1; 0x10000 idle; any other value normal with nice 0. Failures (for
// instance a missing privilege) are ignored: the thread keeps its scheduling.
constexpr int THREAD_PRIORITY_REALTIME = 15;
constexpr int THREAD_PRIORITY_IDLE = 0x10000;
void SetThreadPriority(THREAD const& thread, int level);
// The POSIX-parameter form: level 15 = round-robin at the highest priority, anything else
// asks for the normal policy at that priority (which the system refuses). Kept under its
// own name so that no overload on constness picks it by accident.
void SetThreadSchedulingPosix(THREAD& thread, int level);

// Joins the thread: 0 joined (handle becomes invalid), 1 still running after `ms`,
// 2 handle not valid or join failed. The time-out runs on the monotonic clock.
int WaitForSingleObject(THREAD& thread, unsigned int ms);
// Takes the mutex: 0 taken, 1 not taken within `ms` (monotonic clock).
int WaitForSingleObject(std::recursive_timed_mutex& mutex, unsigned int ms);

void Sleep(unsigned int ms);

// ---------------------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------------------

// Win32-style event. An auto-reset event releases one waiter per signal and clears itself;
// a manual-reset event stays signalled until Reset. Timed waits run on the monotonic clock.
class Event_t
{
public:
    explicit Event_t(bool signalled = false, bool manualReset = false);
    ~Event_t();
    Event_t(Event_t const&) = delete;
    Event_t& operator=(Event_t const&) = delete;

    void SetSignaled();
    // As SetSignaled, but wakes the waiter after releasing the event's own lock, so that
    // the woken thread does not have to sleep again on that lock. Only for an event that
    // outlives every thread that signals it (e.g. a static one): a waiter may return and
    // the event be destroyed before the wake-up call is made otherwise.
    void SetSignaledLongLived();
    void Reset();
    // 1 when signalled (or signalled within `ms`), 0 on time-out.
    int Wait(unsigned int ms);

private:
    bool m_Signalled;
    bool m_ManualReset;
    pthread_cond_t m_Condition;
    pthread_mutex_t m_Mutex;
};

// ---------------------------------------------------------------------------------------
// Processes, output, sockets, byte order
// ---------------------------------------------------------------------------------------

// Starts the program at `path` (no search along PATH) with `arguments`, without waiting.
// Adds the owner-execute bit when it is missing. False when the file cannot be examined,
// made executable or started.
bool CreateProcess(std::string const& path, std::vector<std::string> const& arguments);

// Writes `text` and a line feed to standard output; lines of different threads never mix.
void OutputDebugString(std::string const& text);

int closesocket(int socket);
int WSAGetLastError();
// False for a negative descriptor or when the flags cannot be read or set.
bool SetSocketBlocking(int socket, bool blocking);

constexpr std::uint64_t htonll(std::uint64_t v) { return __builtin_bswap64(v); }
constexpr std::uint64_t ntohll(std::uint64_t v) { return __builtin_bswap64(v); }
inline std::uint64_t htond(double d)
{
    std::uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return __builtin_bswap64(bits);
}
inline double ntohd(std::uint64_t v)
{
    std::uint64_t bits = __builtin_bswap64(v);
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}
