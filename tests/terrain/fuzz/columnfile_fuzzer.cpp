// libFuzzer target over the column-file body parser and the companion reader; see
// tests/terrain/fuzz/run.
#include "../test_columnfile_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    ColumnFileFuzz::Decode(data, size);
    return 0;
}
