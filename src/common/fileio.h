// Exact reads over the file classes of common/file.h.
#pragma once

#include <cstdint>

class ReadOnlyFileBase_t;

// Reads exactly `count` bytes (in pieces of at most 1 MiB); false on a failed or short read.
bool ReadExact(ReadOnlyFileBase_t& file, void* buffer, uint64_t count);
