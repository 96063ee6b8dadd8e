// Helpers shared by the benchmark programs.
//
// FsyncFloorMicros: the machine's durability floor, the median time of one 4-KiB
// overwrite followed by fsync on the file system of `dir`. Every durability ratio a
// benchmark prints is shown beside it, so a reader sees how far each side is from
// what the disk allows.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

inline double FsyncFloorMicros(const std::string& dir, int rounds = 101)
{
    const std::string path = dir + "/fsync_floor.tmp";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1.0;
    std::vector<char> page(4096, 'x');
    if (::pwrite(fd, page.data(), page.size(), 0) != static_cast<ssize_t>(page.size()) || ::fsync(fd) != 0) {
        ::close(fd);
        ::unlink(path.c_str());
        return -1.0;
    }
    std::vector<double> us;
    us.reserve(rounds);
    for (int i = 0; i < rounds; ++i) {
        page[0] = static_cast<char>(i);
        auto t0 = std::chrono::steady_clock::now();
        bool ok = ::pwrite(fd, page.data(), page.size(), 0) == static_cast<ssize_t>(page.size()) && ::fsync(fd) == 0;
        auto t1 = std::chrono::steady_clock::now();
        if (!ok)
            break;
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    ::close(fd);
    ::unlink(path.c_str());
    if (us.empty())
        return -1.0;
    std::nth_element(us.begin(), us.begin() + us.size() / 2, us.end());
    return us[us.size() / 2];
}

inline void PrintFsyncFloor(const std::string& dir)
{
    std::printf("fsync floor (4-KiB overwrite + fsync, median): %.1f us\n", FsyncFloorMicros(dir));
}
