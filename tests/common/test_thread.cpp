// Portability layer: thread joins, scheduling levels, events, time, process start,
// serialised output, socket and byte-order helpers.
#include "common/crossplatform.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace
{
constexpr std::int64_t cSlackMs = 5000;

std::int64_t ElapsedMs(TIME start) { return (GetHighPrecisionTime() - start).GetTimeInMs(); }

void* WaitForEvent(void* argument)
{
    static_cast<Event_t*>(argument)->Wait(INFINITE);
    return std::malloc(16); // the joining side frees what a start routine returns
}

class TempDir
{
public:
    TempDir()
    {
        char pattern[] = "/tmp/vs-thread-XXXXXX";
        char* made = mkdtemp(pattern);
        EXPECT_NE(made, nullptr);
        m_Path = made ? made : "";
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(m_Path, ec);
    }
    std::string const& Path() const { return m_Path; }

private:
    std::string m_Path;
};

struct SchedAttr
{
    std::uint32_t size, policy;
    std::uint64_t flags;
    std::int32_t nice;
    std::uint32_t priority;
    std::uint64_t runtime, deadline, period;
};

SchedAttr GetSched(pid_t tid)
{
    SchedAttr attr{};
    syscall(SYS_sched_getattr, tid, &attr, sizeof attr, 0);
    return attr;
}

// Whether this process may raise priorities (real time, negative nice values).
bool MayRaisePriority()
{
    bool allowed = false;
    std::thread([&] {
        SchedAttr attr{};
        attr.size = sizeof attr;
        attr.policy = SCHED_RR;
        attr.priority = 1;
        allowed = syscall(SYS_sched_setattr, 0, &attr, 0) == 0;
    }).join();
    return allowed;
}
} // namespace

TEST(Thread, JoinResultsAndHandleValidity)
{
    THREAD never;
    EXPECT_EQ(WaitForSingleObject(never, 0), 2);
    EXPECT_EQ(WaitForSingleObject(never, INFINITE), 2);

    Event_t finish(false, true);
    THREAD thread;
    ASSERT_TRUE(CreateThread(thread, WaitForEvent, &finish, 0, nullptr));
    EXPECT_TRUE(thread.m_Valid);
    EXPECT_NE(thread.m_KernelThreadId, 0);
    EXPECT_EQ(WaitForSingleObject(thread, 0), 1);
    TIME start = GetHighPrecisionTime();
    EXPECT_EQ(WaitForSingleObject(thread, 50), 1); // a timed join gives up, not before its time
    EXPECT_GE(ElapsedMs(start), 50);
    EXPECT_LT(ElapsedMs(start), 50 + cSlackMs);
    EXPECT_TRUE(thread.m_Valid);

    finish.SetSignaled();
    int result = 1;
    for (int i = 0; i < 1000000 && result == 1; ++i) {
        result = WaitForSingleObject(thread, 0);
        if (result == 1)
            sched_yield();
    }
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(thread.m_Valid);
    EXPECT_EQ(WaitForSingleObject(thread, 0), 2);

    THREAD second;
    ASSERT_TRUE(CreateThread(second, WaitForEvent, &finish));
    EXPECT_EQ(WaitForSingleObject(second, 10000), 0); // the event is still signalled
    EXPECT_EQ(WaitForSingleObject(second, INFINITE), 2);
}

TEST(Thread, KernelThreadIdentifierIsPerThreadAndRenewedAfterFork)
{
    std::int64_t const mine = GetCurrentThreadId();
    EXPECT_EQ(mine, static_cast<std::int64_t>(syscall(SYS_gettid)));
    std::int64_t other = 0;
    std::thread([&] { other = GetCurrentThreadId(); }).join();
    EXPECT_NE(other, mine);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(GetCurrentThreadId() == static_cast<std::int64_t>(syscall(SYS_gettid)) ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Thread, SchedulingLevels)
{
    bool const privileged = MayRaisePriority();
    struct Case
    {
        int level;
        std::uint32_t policy;
        std::int32_t nice;
        std::uint32_t priority;
        bool needsPrivilege;
    };
    Case const cases[] = {
        {0, SCHED_OTHER, 0, 0, false},        {3, SCHED_OTHER, -3, 0, true},
        {4, SCHED_OTHER, -4, 0, true},        {5, SCHED_OTHER, 0, 0, false},
        {-1, SCHED_OTHER, 0, 0, false},       {15, SCHED_RR, 0, 1, true},
        {0x10000, SCHED_IDLE, 0, 0, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.level);
        // From another thread, through the handle CreateThread filled in.
        Event_t finish(false, true);
        THREAD thread;
        ASSERT_TRUE(CreateThread(thread, WaitForEvent, &finish));
        SchedAttr before = GetSched(thread.m_KernelThreadId);
        SetThreadPriority(thread, c.level);
        SchedAttr after = GetSched(thread.m_KernelThreadId);
        if (c.needsPrivilege && !privileged) {
            // Refused without the privilege: the thread simply keeps its scheduling.
            EXPECT_EQ(after.policy, before.policy);
            EXPECT_EQ(after.nice, before.nice);
        } else {
            EXPECT_EQ(after.policy, c.policy);
            EXPECT_EQ(after.nice, c.nice);
            EXPECT_EQ(after.priority, c.priority);
        }
        finish.SetSignaled();
        EXPECT_EQ(WaitForSingleObject(thread, INFINITE), 0);

        // On the calling thread, through its own handle.
        std::thread([&] {
            SetThreadPriority(GetCurrentThread(), c.level);
            SchedAttr self = GetSched(0);
            if (!c.needsPrivilege || privileged) {
                EXPECT_EQ(self.policy, c.policy);
                EXPECT_EQ(self.nice, c.nice);
            }
        }).join();
    }
}

TEST(Event, AutoResetReleasesExactlyOneWaiter)
{
    Event_t event(false, false);
    std::atomic<int> released{0}, timedOut{0};
    event.SetSignaled();
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i)
        waiters.emplace_back([&] { (event.Wait(300) == 1 ? released : timedOut).fetch_add(1); });
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(released.load(), 1);
    EXPECT_EQ(timedOut.load(), 1);
    EXPECT_EQ(event.Wait(0), 0);
}

TEST(Event, ManualResetStaysSignalledUntilReset)
{
    Event_t event(true, true);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(event.Wait(i == 0 ? 0 : 10), 1);
    event.Reset();
    EXPECT_EQ(event.Wait(0), 0);

    std::vector<std::thread> waiters;
    std::atomic<int> released{0};
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] { released.fetch_add(event.Wait(INFINITE)); });
    event.SetSignaled();
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(released.load(), 3);
}

TEST(Event, TimedWaitRunsItsWholeTime)
{
    // Every sub-second offset at the call: the deadline must be normalised, and the wait
    // must neither return early nor hang.
    Event_t event;
    for (unsigned ms : {1u, 7u, 10u, 33u, 999u / 9}) {
        TIME start = GetHighPrecisionTime();
        EXPECT_EQ(event.Wait(ms), 0);
        std::int64_t elapsed = ElapsedMs(start);
        EXPECT_GE(elapsed, static_cast<std::int64_t>(ms)) << ms;
        EXPECT_LT(elapsed, static_cast<std::int64_t>(ms) + cSlackMs) << ms;
    }
    EXPECT_EQ(event.Wait(0), 0);
    event.SetSignaled();
    EXPECT_EQ(event.Wait(0), 1);
    EXPECT_EQ(event.Wait(0), 0); // the auto-reset event cleared itself

    std::thread signaller([&] { event.SetSignaled(); });
    EXPECT_EQ(event.Wait(INFINITE), 1);
    signaller.join();
}

TEST(Time, ConversionsTruncateTowardZero)
{
    struct Case
    {
        std::int64_t ticks, ms, seconds, us;
    };
    for (Case c : {Case{19999, 1, 0, 1999}, {-19999, -1, 0, -1999}, {9999999, 999, 0, 999999},
                   {-15000, -1, 0, -1500}, {10000000, 1000, 1, 1000000}, {0, 0, 0, 0}}) {
        TIME t(c.ticks);
        EXPECT_EQ(t.GetTimeInMs(), c.ms) << c.ticks;
        EXPECT_EQ(t.GetTimeInSeconds(), c.seconds) << c.ticks;
        EXPECT_EQ(t.GetTimeInUs(), c.us) << c.ticks;
        EXPECT_EQ(t.GetTimeIn100Nanoseconds(), c.ticks);
    }
    EXPECT_EQ((TIME(5) + TIME(7)).m_Ticks, 12);
    EXPECT_EQ((TIME(5) - TIME(7)).m_Ticks, -2);

    // The clock is the monotonic one, in 100 ns ticks.
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    TIME now = GetHighPrecisionTime();
    std::int64_t reference = ts.tv_sec * 10000000LL + ts.tv_nsec / 100;
    EXPECT_GE(now.m_Ticks, reference);
    EXPECT_LT(now.m_Ticks - reference, TIME::FromSeconds(5).m_Ticks);
    TIME before = GetHighPrecisionTime();
    Sleep(20);
    EXPECT_GE((GetHighPrecisionTime() - before).GetTimeInMs(), 20);
}

TEST(Thread, WaitOnRecursiveTimedMutex)
{
    std::recursive_timed_mutex mutex;
    EXPECT_EQ(WaitForSingleObject(mutex, 0), 0);
    EXPECT_EQ(WaitForSingleObject(mutex, INFINITE), 0); // recursive for this thread
    std::thread([&] {
        EXPECT_EQ(WaitForSingleObject(mutex, 0), 1);
        TIME start = GetHighPrecisionTime();
        EXPECT_EQ(WaitForSingleObject(mutex, 50), 1);
        EXPECT_GE(ElapsedMs(start), 50);
    }).join();
    mutex.unlock();
    mutex.unlock();
}

TEST(Process, StartsAProgramAndMakesItExecutable)
{
    TempDir dir;
    std::string script = dir.Path() + "/updater";
    std::string fifo = dir.Path() + "/out";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    {
        std::ofstream out(script);
        out << "#!/bin/sh\necho \"$0|$1|$2\" > \"$3\"\n";
    }
    ASSERT_EQ(chmod(script.c_str(), 0644), 0);

    int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(CreateProcess(script, {"--restart", "a b", fifo}));
    struct stat st;
    ASSERT_EQ(stat(script.c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR);

    std::string text;
    TIME start = GetHighPrecisionTime();
    while (text.find('\n') == std::string::npos && ElapsedMs(start) < 10000) {
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 1000);
        char buffer[256];
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0)
            text.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    EXPECT_EQ(text, script + "|--restart|a b\n");

    EXPECT_FALSE(CreateProcess(dir.Path() + "/missing", {}));
}

TEST(Output, LinesOfDifferentThreadsNeverMix)
{
    testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i)
                OutputDebugString(std::string(300, static_cast<char>('a' + t)));
        });
    for (auto& t : threads)
        t.join();
    std::istringstream lines(testing::internal::GetCapturedStdout());
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        ASSERT_EQ(line.size(), 300u);
        EXPECT_EQ(line.find_first_not_of(line[0]), std::string::npos);
    }
    EXPECT_EQ(count, 800);
}

TEST(Sockets, BlockingFlagAndErrors)
{
    EXPECT_FALSE(SetSocketBlocking(-1, true));
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    EXPECT_TRUE(SetSocketBlocking(pair[0], false));
    EXPECT_TRUE(fcntl(pair[0], F_GETFL) & O_NONBLOCK);
    char c;
    EXPECT_EQ(recv(pair[0], &c, 1, 0), -1);
    EXPECT_EQ(WSAGetLastError(), EAGAIN);
    EXPECT_TRUE(SetSocketBlocking(pair[0], true));
    EXPECT_FALSE(fcntl(pair[0], F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(closesocket(pair[0]), 0);
    EXPECT_EQ(closesocket(pair[1]), 0);
    EXPECT_FALSE(SetSocketBlocking(pair[0], true)); // closed descriptor
}

TEST(ByteOrder, SixtyFourBitAndDoubleReversal)
{
    EXPECT_EQ(htonll(0x0102030405060708ull), 0x0807060504030201ull);
    EXPECT_EQ(ntohll(0x0807060504030201ull), 0x0102030405060708ull);
    EXPECT_EQ(htond(1.0), 0x000000000000F03Full);
    EXPECT_EQ(ntohd(0x000000000000F03Full), 1.0);
    for (double d : {0.0, -2.5, 1e300, 5e-324})
        EXPECT_EQ(ntohd(htond(d)), d);
}
