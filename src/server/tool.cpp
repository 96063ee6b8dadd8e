#include "server/tool.h"

#include <openssl/rand.h>

std::mt19937_64 SetupMT19937_64(uint64_t seed)
{
    std::seed_seq sequence{static_cast<uint32_t>(seed >> 32), static_cast<uint32_t>(seed & 0xFFFFFFFFu)};
    return std::mt19937_64(sequence);
}

bool GenerateSecureRandomBytes(unsigned char* buffer, size_t count)
{
    if (count == 0)
        return true;
    if (count > static_cast<size_t>(INT32_MAX))
        return false;
    return RAND_bytes(buffer, static_cast<int>(count)) == 1;
}
