#include "common/logger.h"

#include "common/file.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <vector>

namespace
{
char const* const LOG_LEVEL_NAMES[] = {"ERROR", "WARNING", "INFO", "DEBUG"};

// Registry and flusher. Created on first use and never destroyed, so that writes from other static
// destructors at exit still find a valid (if no longer flushed) registry.
struct LoggerState
{
    MUTEX LoggerMutex;                                        // guards Loggers
    std::map<Logger::EFile, SharedPointer<Logger>> Loggers;  // ordered: start-up, initialization, error
    std::atomic<int> EchoLevel[3] = {-1, -1, -1};             // per EFile: most verbose level echoed

    MUTEX FlusherMutex;  // guards the flusher's start and stop (never held while taking LoggerMutex)
    THREAD Flusher;
    bool FlusherRunning = false;
    bool ExitHookInstalled = false;
    std::atomic<bool> StopFlusher{false};
    Event_t Wake{false, false};
};

LoggerState& State()
{
    static LoggerState* const state = new LoggerState;
    return *state;
}

std::vector<SharedPointer<Logger>> SnapshotLoggers()
{
    LoggerState& state = State();
    LOCK lock(state.LoggerMutex);
    std::vector<SharedPointer<Logger>> logs;
    logs.reserve(state.Loggers.size());
    for (auto const& entry : state.Loggers)
        logs.push_back(entry.second);
    return logs;
}

void* FlusherMain(void*)
{
    LoggerState& state = State();
    while (!state.StopFlusher.load())
    {
        state.Wake.Wait(Logger::FLUSH_INTERVAL_MS);
        // Flush outside LoggerMutex: writers of other logs only need the registry for a lookup.
        for (SharedPointer<Logger> const& log : SnapshotLoggers())
            log->Flush();
    }
    return nullptr;
}

void StopFlusher()
{
    LoggerState& state = State();
    LOCK lock(state.FlusherMutex);
    if (!state.FlusherRunning)
        return;
    state.StopFlusher.store(true);
    state.Wake.SetSignaled();
    WaitForSingleObject(state.Flusher, INFINITE);
    state.FlusherRunning = false;
}

void FlushAllAtExit()
{
    StopFlusher();
    for (SharedPointer<Logger> const& log : SnapshotLoggers())
        log->Flush();
}

void StartFlusher()
{
    LoggerState& state = State();
    LOCK lock(state.FlusherMutex);
    if (state.FlusherRunning)
        return;
    if (!state.ExitHookInstalled)
    {
        // A process that ends without Shutdown must not leave the thread running into exit.
        std::atexit(&FlushAllAtExit);
        state.ExitHookInstalled = true;
    }
    state.StopFlusher.store(false);
    state.Wake.Reset();
    state.FlusherRunning = CreateThread(state.Flusher, &FlusherMain, nullptr);
}

void AppendTime(std::string& out)
{
    std::time_t const now = std::time(nullptr);
    std::tm local;
    char text[64];
    if (localtime_r(&now, &local) != nullptr && std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local) > 0)
        out += text;
}
}  // namespace

Logger::Logger(std::string const& path, bool truncate) : m_Path(path)
{
    File_t file;
    file.Open(m_Path, File_t::ACCESS_READ, 0, truncate ? File_t::CREATE_ALWAYS : File_t::CREATE_NEW);
}

namespace
{
std::string FormatLine(ELogLevel level, std::string const& text)
{
    std::string line;
    line.reserve(text.size() + 40);
    line += '[';
    AppendTime(line);
    line += "] [";
    if (level >= LOGLEVEL_ERROR && level <= LOGLEVEL_DEBUG)
        line += LOG_LEVEL_NAMES[level];
    line += "]: ";
    line += text;
    line += '\n';
    return line;
}
}  // namespace

void Logger::Write(ELogLevel level, std::string const& text)
{
    std::string const line = FormatLine(level, text);
    LOCK lock(m_Mutex);
    m_Buffer += line;
    if (m_Buffer.size() >= m_NextSizeFlush)
    {
        FlushLocked();
        // When the file cannot be written, try again only after another FLUSH_SIZE bytes, not on
        // every line.
        m_NextSizeFlush = m_Buffer.size() + FLUSH_SIZE;
    }
}

void Logger::Flush()
{
    LOCK lock(m_Mutex);
    FlushLocked();
}

void Logger::FlushLocked()
{
    if (m_Buffer.empty())
        return;
    File_t file;
    if (file.Open(m_Path, File_t::ACCESS_WRITE, 0, File_t::OPEN_ALWAYS) != FILE_RESULT_SUCCESS)
        return;  // kept for the next attempt
    if (file.MoveFilePointer(0, ReadOnlyFileBase_t::FILE_END) != FILE_RESULT_SUCCESS)
        return;
    size_t written = 0;
    while (written < m_Buffer.size())
    {
        size_t const left = m_Buffer.size() - written;
        unsigned int const piece = left > (1u << 30) ? (1u << 30) : static_cast<unsigned int>(left);
        unsigned int done = 0;
        file.Write(m_Buffer.data() + written, piece, done);
        written += done;
        if (done < piece)
            break;
    }
    // Whatever did not reach the file stays, so that a later flush appends it after what did.
    m_Buffer.erase(0, written);
    if (m_Buffer.capacity() > 4 * FLUSH_SIZE && m_Buffer.size() < FLUSH_SIZE)
        m_Buffer.shrink_to_fit();
    m_NextSizeFlush = m_Buffer.size() + FLUSH_SIZE;
}

void Logger::Initialize(std::string const& worldFolder)
{
    AddLogger(INITIALIZATION_LOG, worldFolder + "initialization-log.txt", false);
    AddLogger(ERROR_LOG, worldFolder + "error-log.txt", false);
    AddLogger(STARTUP_LOG, "startup-log.txt", false);
}

SharedPointer<Logger> Logger::AddLogger(EFile file, std::string const& path, bool truncate, unsigned int)
{
    SharedPointer<Logger> log;
    {
        LoggerState& state = State();
        LOCK lock(state.LoggerMutex);
        auto const it = state.Loggers.find(file);
        if (it != state.Loggers.end())
            return it->second;
        log = MakeShared(new Logger(path, truncate));
        state.Loggers[file] = log;
    }
    StartFlusher();
    return log;
}

void Logger::Write(EFile file, ELogLevel level, std::string const& text)
{
    if (file >= STARTUP_LOG && file <= ERROR_LOG && level <= State().EchoLevel[file].load())
    {
        std::string const line = FormatLine(level, text);
        std::fwrite(line.data(), 1, line.size(), stderr);  // one call: lines of threads do not interleave
        std::fflush(stderr);
    }
    SharedPointer<Logger> const log = GetLogger(file);
    if (log)
        log->Write(level, text);
}

void Logger::SetEchoToStandardError(EFile file, int maxLevel)
{
    if (file >= STARTUP_LOG && file <= ERROR_LOG)
        State().EchoLevel[file].store(maxLevel);
}

SharedPointer<Logger> Logger::GetLogger(EFile file)
{
    LoggerState& state = State();
    LOCK lock(state.LoggerMutex);
    auto const it = state.Loggers.find(file);
    return it != state.Loggers.end() ? it->second : SharedPointer<Logger>();
}

void Logger::Flush(EFile file)
{
    SharedPointer<Logger> const log = GetLogger(file);
    if (log)
        log->Flush();
}

void Logger::Shutdown()
{
    StopFlusher();
    LoggerState& state = State();
    LOCK lock(state.LoggerMutex);
    for (auto const& entry : state.Loggers)
        entry.second->Flush();
    state.Loggers.clear();
}
