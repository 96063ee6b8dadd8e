// libFuzzer target over the item extra-data record reader; see tests/content/fuzz/run.
#include "../records_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    RecordsFuzz::ParseOne(data, size);
    return 0;
}
