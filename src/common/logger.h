// The server's three text logs: "startup-log.txt" in the working directory, "initialization-log.txt"
// and "error-log.txt" in the world folder. A line reads
//   [%Y-%m-%d %H:%M:%S] [LEVEL]: text\n        (local time of the write; LEVEL = ERROR/WARNING/INFO/DEBUG)
//
// Any thread may write. Lines collect in a memory buffer per log and are appended to the file about
// once a second by a flusher thread, at once when a buffer passes FLUSH_SIZE, and at Shutdown - so a
// crash loses at most about a second of lines and memory stays bounded. A buffer whose file cannot be
// written is kept and retried. Writes to a log that is not set up (before Initialize, after Shutdown)
// are dropped silently; nothing here reports failures.
//
// A log can also echo its lines up to a chosen level to standard error at once (the server does so
// for the start-up log's errors and warnings, so that an operator sees why a start was refused).
//
// Locks: LoggerMutex guards the registry, each log's MUTEX its buffer; order LoggerMutex, then a log's
// MUTEX. The flusher thread is joined by Shutdown (or at process exit when Shutdown never ran).
#pragma once

#include "common/crossplatform.h"
#include "common/mutex.h"

#include <cstddef>
#include <string>

enum ELogLevel : int
{
    LOGLEVEL_ERROR = 0,
    LOGLEVEL_WARNING = 1,
    LOGLEVEL_INFO = 2,
    LOGLEVEL_DEBUG = 3,
};

class Logger
{
public:
    enum EFile : int
    {
        STARTUP_LOG = 0,
        INITIALIZATION_LOG = 1,
        ERROR_LOG = 2,
    };

    // A buffer is appended to its file at least this often...
    static constexpr unsigned int FLUSH_INTERVAL_MS = 1000;
    // ...and at once when it holds this many bytes.
    static constexpr size_t FLUSH_SIZE = 64 * 1024;

    // Makes sure the file exists (created empty when missing; emptied first when truncate is set).
    Logger(std::string const& path, bool truncate);
    Logger(Logger const&) = delete;
    Logger& operator=(Logger const&) = delete;

    void Write(ELogLevel level, std::string const& text);
    // Appends the buffer to the file; a buffer that cannot be written stays for the next attempt.
    void Flush();
    std::string const& GetPath() const { return m_Path; }

    // Adds the initialization log, the error log (both under worldFolder, which ends with a slash) and
    // the start-up log, and starts the periodic flushing.
    static void Initialize(std::string const& worldFolder);
    // The existing log of `file`, or a new one at `path`. `reserved` is not used.
    static SharedPointer<Logger> AddLogger(EFile file, std::string const& path, bool truncate,
                                           unsigned int reserved = 10000);
    static void Write(EFile file, ELogLevel level, std::string const& text);
    // Lines of `file` at `maxLevel` or more severe are also written to standard error, whole, when
    // they are written; -1 (the default) echoes nothing. Kept when the log is added later.
    static void SetEchoToStandardError(EFile file, int maxLevel);
    static SharedPointer<Logger> GetLogger(EFile file);
    static void Flush(EFile file);
    // Stops the flusher, appends every buffer to its file and empties the registry.
    static void Shutdown();

private:
    // Caller holds m_Mutex.
    void FlushLocked();

    MUTEX m_Mutex;              // guards m_Buffer and m_NextSizeFlush
    std::string m_Buffer;       // lines not yet in the file
    size_t m_NextSizeFlush = FLUSH_SIZE;  // buffer size that triggers the next flush from Write
    std::string const m_Path;
};
