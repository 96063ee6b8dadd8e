// Exact reads and writes over the file classes of common/file.h and over descriptors.
#pragma once

#include <cstddef>
#include <cstdint>

class FileBase_t;
class ReadOnlyFileBase_t;

// Reads exactly `count` bytes (in pieces of at most 1 MiB); false on a failed or short read.
bool ReadExact(ReadOnlyFileBase_t& file, void* buffer, uint64_t count);

// Reads exactly `count` bytes from a descriptor, retrying interrupted reads; false on an error or
// the end of the file.
bool ReadExact(int fd, void* buffer, std::size_t count);

// Writes exactly `count` bytes (in pieces of at most 1 GiB); false on a failed or short write.
bool WriteExact(FileBase_t& file, void const* buffer, uint64_t count);

// Writes exactly `count` bytes to a descriptor, retrying interrupted writes; false on an error or
// a write that makes no progress.
bool WriteExact(int fd, void const* buffer, std::size_t count);
