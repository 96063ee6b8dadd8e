// libFuzzer target over the additional-data and stored-items decoders; see tests/terrain/fuzz/run.
#include "../test_modeldata_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    ModelDataFuzz::Decode(data, size);
    return 0;
}
