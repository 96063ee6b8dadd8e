// libFuzzer target over the packet readers; see tests/network/fuzz/run.
#include "../test_packets_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
	PacketFuzz::ReadPacket(data, size);
	return 0;
}
