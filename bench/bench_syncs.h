// Counts the file syncs of the whole process, so that a durability benchmark can check that
// each side really synced what it claims: fsync and fdatasync are wrapped here (the program's
// own definitions take precedence over the C library's, also for calls from shared libraries
// such as SQLite) and forwarded to the C library's.
//
// Include in exactly one file of a benchmark program.
#pragma once

#include <dlfcn.h>

#include <atomic>
#include <cstdint>

inline std::atomic<uint64_t> g_FileSyncs{0};

inline uint64_t FileSyncs() { return g_FileSyncs.load(); }

extern "C" int fsync(int fd)
{
    using Sync = int (*)(int);
    static Sync const next = reinterpret_cast<Sync>(dlsym(RTLD_NEXT, "fsync"));
    g_FileSyncs.fetch_add(1);
    return next(fd);
}

extern "C" int fdatasync(int fd)
{
    using Sync = int (*)(int);
    static Sync const next = reinterpret_cast<Sync>(dlsym(RTLD_NEXT, "fdatasync"));
    g_FileSyncs.fetch_add(1);
    return next(fd);
}
