#include "common/crossplatform.h"

#include "common/mutex.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>

extern char** environ;

// ---------------------------------------------------------------------------------------
// Time
// ---------------------------------------------------------------------------------------

TIME GetHighPrecisionTime()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return TIME(static_cast<std::int64_t>(ts.tv_sec) * TIME::TicksPerSecond + ts.tv_nsec / 100);
}

namespace
{
// Deadline `ms` from now on the monotonic clock, as the timespec the POSIX timed calls take.
timespec MonotonicDeadline(unsigned int ms)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += static_cast<long>(ms % 1000) * 1'000'000L;
    if (ts.tv_nsec >= 1'000'000'000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1'000'000'000L;
    }
    return ts;
}
} // namespace

// ---------------------------------------------------------------------------------------
// Threads
// ---------------------------------------------------------------------------------------

namespace
{
thread_local std::int64_t tKernelThreadId = 0;

// A forked child runs on a new kernel thread: forget the identifier the parent cached,
// or the child would take itself for the owner of locks the parent's thread held.
int const gForgetThreadIdInChild = pthread_atfork(nullptr, nullptr, [] { tKernelThreadId = 0; });
} // namespace

std::int64_t GetCurrentThreadId()
{
    if (tKernelThreadId == 0)
        tKernelThreadId = static_cast<std::int64_t>(syscall(SYS_gettid));
    return tKernelThreadId;
}

THREAD GetCurrentThread()
{
    THREAD t;
    t.m_Handle = pthread_self();
    t.m_Valid = true;
    t.m_KernelThreadId = static_cast<pid_t>(GetCurrentThreadId());
    return t;
}

namespace
{
struct ThreadStart_t
{
    void* (*Start)(void*);
    void* Argument;
    std::promise<pid_t> KernelId;
};

void* ThreadTrampoline(void* p)
{
    ThreadStart_t* start = static_cast<ThreadStart_t*>(p);
    void* (*function)(void*) = start->Start;
    void* argument = start->Argument;
    // After set_value the creator may free `start`: touch nothing of it afterwards.
    start->KernelId.set_value(static_cast<pid_t>(GetCurrentThreadId()));
    return function(argument);
}
} // namespace

bool CreateThread(THREAD& thread, void* (*start)(void*), void* argument, unsigned int, unsigned int*)
{
    thread.m_Valid = false;
    thread.m_KernelThreadId = 0;
    auto data = std::make_unique<ThreadStart_t>();
    data->Start = start;
    data->Argument = argument;
    std::future<pid_t> kernelId = data->KernelId.get_future();
    pthread_t handle;
    if (pthread_create(&handle, nullptr, ThreadTrampoline, data.get()) != 0)
        return false;
    // Waiting for the identifier lets the creator set the new thread's scheduling at once.
    thread.m_KernelThreadId = kernelId.get();
    thread.m_Handle = handle;
    thread.m_Valid = true;
    return true;
}

namespace
{
// The record of the Linux sched_setattr system call.
struct SchedAttr_t
{
    std::uint32_t Size;
    std::uint32_t Policy;
    std::uint64_t Flags;
    std::int32_t Nice;
    std::uint32_t Priority;
    std::uint64_t Runtime;
    std::uint64_t Deadline;
    std::uint64_t Period;
};
static_assert(sizeof(SchedAttr_t) == 48);

long SchedSetAttr(pid_t pid, SchedAttr_t const* attributes, unsigned int flags)
{
    return syscall(SYS_sched_setattr, pid, attributes, flags);
}
} // namespace

void SetThreadPriority(THREAD const& thread, int level)
{
    SchedAttr_t attr{};
    attr.Size = sizeof attr;
    attr.Policy = SCHED_OTHER;
    if (level >= 0 && level <= 4) {
        attr.Nice = -level;
    } else if (level == THREAD_PRIORITY_REALTIME) {
        attr.Policy = SCHED_RR;
        attr.Priority = 1;
    } else if (level == THREAD_PRIORITY_IDLE) {
        attr.Policy = SCHED_IDLE;
    }
    pid_t pid = 0;
    if (!thread.m_Valid)
        return;
    if (!pthread_equal(thread.m_Handle, pthread_self())) {
        if (thread.m_KernelThreadId == 0)
            return;
        pid = thread.m_KernelThreadId;
    }
    // Without the privilege the call fails and the thread keeps its scheduling; that is
    // intended, not an error.
    (void)SchedSetAttr(pid, &attr, 0);
}

void SetThreadSchedulingPosix(THREAD& thread, int level)
{
    if (!thread.m_Valid)
        return;
    sched_param param{};
    int policy = SCHED_OTHER;
    if (level == THREAD_PRIORITY_REALTIME) {
        policy = SCHED_RR;
        param.sched_priority = sched_get_priority_max(SCHED_RR);
    } else {
        param.sched_priority = level;
    }
    (void)pthread_setschedparam(thread.m_Handle, policy, &param);
}

int WaitForSingleObject(THREAD& thread, unsigned int ms)
{
    if (!thread.m_Valid)
        return 2;
    void* result = nullptr;
    int rc;
    if (ms == 0) {
        rc = pthread_tryjoin_np(thread.m_Handle, &result);
    } else if (ms == INFINITE) {
        rc = pthread_join(thread.m_Handle, &result);
    } else {
        timespec deadline = MonotonicDeadline(ms);
        rc = pthread_clockjoin_np(thread.m_Handle, &result, CLOCK_MONOTONIC, &deadline);
    }
    if (rc == EBUSY || rc == ETIMEDOUT)
        return 1;
    if (rc != 0)
        return 2;
    thread.m_Valid = false;
    std::free(result);
    return 0;
}

int WaitForSingleObject(std::recursive_timed_mutex& mutex, unsigned int ms)
{
    if (ms == 0)
        return mutex.try_lock() ? 0 : 1;
    if (ms == INFINITE) {
        mutex.lock();
        return 0;
    }
    return mutex.try_lock_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms)) ? 0 : 1;
}

void Sleep(unsigned int ms)
{
    // Sleep the whole span even when a signal interrupts the call.
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// ---------------------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------------------

Event_t::Event_t(bool signalled, bool manualReset) : m_Signalled(signalled), m_ManualReset(manualReset)
{
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&m_Condition, &attr);
    pthread_condattr_destroy(&attr);
    pthread_mutex_init(&m_Mutex, nullptr);
}

Event_t::~Event_t()
{
    pthread_cond_destroy(&m_Condition);
    pthread_mutex_destroy(&m_Mutex);
}

void Event_t::SetSignaled()
{
    pthread_mutex_lock(&m_Mutex);
    m_Signalled = true;
    if (m_ManualReset)
        pthread_cond_broadcast(&m_Condition);
    else
        pthread_cond_signal(&m_Condition);
    pthread_mutex_unlock(&m_Mutex);
}

void Event_t::SetSignaledLongLived()
{
    pthread_mutex_lock(&m_Mutex);
    m_Signalled = true;
    pthread_mutex_unlock(&m_Mutex);
    if (m_ManualReset)
        pthread_cond_broadcast(&m_Condition);
    else
        pthread_cond_signal(&m_Condition);
}

void Event_t::Reset()
{
    pthread_mutex_lock(&m_Mutex);
    m_Signalled = false;
    pthread_mutex_unlock(&m_Mutex);
}

int Event_t::Wait(unsigned int ms)
{
    pthread_mutex_lock(&m_Mutex);
    if (ms == INFINITE) {
        while (!m_Signalled)
            pthread_cond_wait(&m_Condition, &m_Mutex);
    } else if (ms != 0 && !m_Signalled) {
        timespec deadline = MonotonicDeadline(ms);
        while (!m_Signalled) {
            int rc = pthread_cond_timedwait(&m_Condition, &m_Mutex, &deadline);
            if (rc == ETIMEDOUT || rc == EINVAL)
                break;
        }
    }
    int result = m_Signalled ? 1 : 0;
    if (m_Signalled)
        m_Signalled = m_ManualReset;
    pthread_mutex_unlock(&m_Mutex);
    return result;
}

// ---------------------------------------------------------------------------------------
// Processes, output, sockets
// ---------------------------------------------------------------------------------------

bool CreateProcess(std::string const& path, std::vector<std::string> const& arguments)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return false;
    if ((st.st_mode & S_IXUSR) == 0 && chmod(path.c_str(), (st.st_mode & 07777) | S_IXUSR) != 0)
        return false;
    std::vector<std::string> copies;
    copies.reserve(arguments.size() + 1);
    copies.push_back(path);
    copies.insert(copies.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    argv.reserve(copies.size() + 1);
    for (std::string& s : copies)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_t pid;
    return posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ) == 0;
}

void OutputDebugString(std::string const& text)
{
    static MUTEX* const mutex = new MUTEX; // never destroyed: threads may print during exit
    LOCK lock(*mutex, INFINITE);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

int closesocket(int socket) { return close(socket); }

int WSAGetLastError() { return errno; }

bool SetSocketBlocking(int socket, bool blocking)
{
    if (socket < 0)
        return false;
    int flags = fcntl(socket, F_GETFL, 0);
    if (flags == -1)
        return false;
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return fcntl(socket, F_SETFL, flags) == 0;
}
