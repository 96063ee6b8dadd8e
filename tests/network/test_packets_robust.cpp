// Every packet reader against damaged payloads: every truncation of a valid payload and
// seeded random mutations per class. Under AddressSanitizer a read past the payload fails
// the run; the bytes a decoded packet holds are checked against what its payload could
// describe.
//
// The mutation count per class is 10,000 (VS_PACKET_MUTATIONS overrides it).
#include <cstdlib>
#include <random>

#include "test_packets_examples.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count of bytes currently allocated.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#define VS_COUNTS_ALLOCATIONS 1
#endif

using namespace PacketExamples;

namespace
{
uint64_t MutationsPerClass()
{
	if (char const* text = std::getenv("VS_PACKET_MUTATIONS"))
		return std::strtoull(text, nullptr, 10);
	return 10000;
}

uint64_t HeldBytes()
{
#ifdef VS_COUNTS_ALLOCATIONS
	return __sanitizer_get_current_allocated_bytes();
#else
	return 0;
#endif
}

// One in-memory element per wire byte at most, each at most 64 bytes, on top of the packet
// object and its receive buffer.
uint64_t AllowedBytes(uint64_t payload)
{
	return 64 * payload + 64 * 1024;
}

// Reads a payload as a received packet of the case's class and runs its job (handlers are
// empty): everything a client's bytes reach.
void ReadAsReceived(Case const& c, std::vector<uint8_t> const& payload)
{
	uint64_t const before = HeldBytes();
	SharedPointer<NetworkPacket> packet = Received(c.Make, c.Type, payload);
	packet->DoJob();
	uint64_t const held = HeldBytes() - before;
	if (held > AllowedBytes(payload.size()))
		ADD_FAILURE() << c.Name << ": " << held << " bytes held for a payload of " << payload.size();
}

std::vector<uint8_t> Mutate(std::vector<uint8_t> bytes, std::mt19937_64& random)
{
	auto pick = [&](uint64_t n) { return n == 0 ? 0 : random() % n; };
	int const steps = 1 + int(pick(4));
	for (int s = 0; s < steps; ++s)
	{
		switch (pick(7))
		{
		case 0: // flip a bit
			if (!bytes.empty())
				bytes[pick(bytes.size())] ^= uint8_t(1u << pick(8));
			break;
		case 1: // a random byte
			if (!bytes.empty())
				bytes[pick(bytes.size())] = uint8_t(random());
			break;
		case 2: // a run of 0xFF: huge counts and lengths
		case 3: // a run of zeros: missing terminators move, empty counts
		{
			if (bytes.empty())
				break;
			size_t const at = pick(bytes.size());
			size_t const length = std::min<size_t>(1 + pick(8), bytes.size() - at);
			std::fill_n(bytes.begin() + at, length, s % 2 ? 0x00 : 0xFF);
			break;
		}
		case 4: // cut
			bytes.resize(pick(bytes.size() + 1));
			break;
		case 5: // insert random bytes
		{
			size_t const at = pick(bytes.size() + 1);
			std::vector<uint8_t> extra(1 + pick(16));
			for (uint8_t& b : extra)
				b = uint8_t(random());
			bytes.insert(bytes.begin() + at, extra.begin(), extra.end());
			break;
		}
		default: // repeat a slice
		{
			if (bytes.empty())
				break;
			size_t const at = pick(bytes.size());
			size_t const length = std::min<size_t>(1 + pick(32), bytes.size() - at);
			std::vector<uint8_t> const slice(bytes.begin() + at, bytes.begin() + at + length);
			bytes.insert(bytes.begin() + at, slice.begin(), slice.end());
			break;
		}
		}
	}
	return bytes;
}
} // namespace

TEST(PacketRobustness, EveryTruncationOfEveryPayload)
{
	for (Case const& c : AllCases())
	{
		SCOPED_TRACE(c.Name);
		std::vector<uint8_t> const payload = c.Encode();
		for (size_t length = 0; length <= payload.size(); ++length)
			ReadAsReceived(c, std::vector<uint8_t>(payload.begin(), payload.begin() + length));
	}
}

TEST(PacketRobustness, SeededRandomMutations)
{
	uint64_t const mutations = MutationsPerClass();
	for (Case const& c : AllCases())
	{
		SCOPED_TRACE(c.Name);
		std::vector<uint8_t> const payload = c.Encode();
		std::mt19937_64 random(0x5EED0000u + c.Type * 131 + c.Name.size());
		for (uint64_t i = 0; i < mutations; ++i)
			ReadAsReceived(c, Mutate(payload, random));
	}
}

// Counts and lengths at their largest: nothing is reserved for what is not there.
TEST(PacketRobustness, HugeCountsAllocateNothing)
{
	for (Case const& c : AllCases())
	{
		SCOPED_TRACE(c.Name);
		std::vector<uint8_t> const payload = c.Encode();
		for (size_t at = 0; at + 8 <= payload.size(); ++at)
		{
			std::vector<uint8_t> damaged = payload;
			std::fill_n(damaged.begin() + at, 8, 0xFF);
			ReadAsReceived(c, damaged);
			damaged[at] = 0x00; // a large count that still does not fit
			ReadAsReceived(c, damaged);
		}
	}
}
