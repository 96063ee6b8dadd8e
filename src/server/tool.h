// Small helpers of the server core: the seeded 64-bit Mersenne Twister that start-up and
// terrain generation share, and cryptographic random bytes. All thread safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>

// A standard mt19937_64 seeded through a seed sequence of the seed's high 32 bits, then
// its low 32 bits.
std::mt19937_64 SetupMT19937_64(uint64_t seed);

// Fills `buffer` from the system's cryptographic generator; false when it cannot.
bool GenerateSecureRandomBytes(unsigned char* buffer, size_t count);
