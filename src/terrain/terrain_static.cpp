// Start-up of the terrain system: block constants, the quest-spawn counter and the cave-noise
// table with its cache file.
//
// Cache file: a 4-byte big-endian version (0) and the 2,097,152 table bytes. It is a cache, not
// world data: a file of another size or version, or whose sampled cells differ from the noise,
// is recomputed and replaced (written beside it and renamed over it, so a crash never leaves a
// half-written cache under the real name).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "common/fileio.h"
#include "common/logger.h"
#include "terrain/perlin.h"
#include "terrain/terrain.h"

namespace {

constexpr std::size_t CAVE_TABLE_BYTES = 128 * 128 * 128;
constexpr std::size_t CAVE_HEADER_BYTES = 4;
constexpr char const* CAVE_NOISE_CACHE = "data/cache/cave_noise";

void Log(ELogLevel level, std::string const& text) { Logger::Write(Logger::STARTUP_LOG, level, text); }



// The folder part of a path ("" when there is none).
std::string FolderOf(std::string const& path)
{
    std::size_t const slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Reads a whole, current cache into `table`; the reason when the file cannot be used.
std::string ReadCache(std::string const& path, uint8_t* table)
{
    int const fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? "missing" : std::string("cannot open (") + std::strerror(errno) + ")";
    struct stat st;
    std::string reason;
    uint8_t header[CAVE_HEADER_BYTES];
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        reason = "not a regular file";
    else if (std::size_t(st.st_size) != CAVE_HEADER_BYTES + CAVE_TABLE_BYTES)
        reason = "size " + std::to_string(st.st_size) + " bytes instead of " +
                 std::to_string(CAVE_HEADER_BYTES + CAVE_TABLE_BYTES);
    else if (!ReadExact(fd, header, sizeof header))
        reason = "cannot read the version";
    else if (header[0] != 0 || header[1] != 0 || header[2] != 0 || header[3] != 0)
        reason = "version " + std::to_string((uint32_t(header[0]) << 24) | (uint32_t(header[1]) << 16) |
                                             (uint32_t(header[2]) << 8) | header[3]) + " instead of 0";
    else if (!ReadExact(fd, table, CAVE_TABLE_BYTES))
        reason = "cannot read the table";
    ::close(fd);
    return reason;
}

// Writes the cache beside its final name and renames it into place; the folder is created when its
// parent exists. The reason on failure.
std::string WriteCache(std::string const& path, uint8_t const* table)
{
    std::string const folder = FolderOf(path);
    if (!folder.empty() && ::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
        return "cannot create \"" + folder + "\" (" + std::strerror(errno) + ")";
    std::string const temporary = path + ".tmp";
    int const fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return "cannot create \"" + temporary + "\" (" + std::strerror(errno) + ")";
    uint8_t const header[CAVE_HEADER_BYTES] = {0, 0, 0, 0};
    bool const ok = WriteExact(fd, header, sizeof header) && WriteExact(fd, table, CAVE_TABLE_BYTES) && ::fsync(fd) == 0;
    int const error = errno;
    ::close(fd);
    if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0)
    {
        std::string const reason = std::string("cannot write \"") + temporary + "\" (" +
                                   std::strerror(ok ? errno : error) + ")";
        ::unlink(temporary.c_str());
        return reason;
    }
    int const dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0)
    {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

// The octave object of the table: 8 octaves, amplitude 1, frequency 6 on every axis, tables from
// MT19937 seeded with 7.
struct CaveNoise_t
{
    CaveNoise_t() : m_Rng(7), m_Perlin(m_Rng), m_Noise(8, 1.0, 6.0, 6.0, 6.0, 6.0, 6.0, 6.0, &m_Perlin) {}
    std::mt19937 m_Rng;
    Perlin6D m_Perlin;
    PerlinNoise6D m_Noise;
};

// A few cells spread over the table, compared with the noise when a cache is read: a damaged file
// of the right size is caught unless the damage misses all of them.
bool SpotCheck(uint8_t const* table, PerlinNoise6D const& noise)
{
    static std::vector<uint8_t> scratch(CAVE_TABLE_BYTES);
    for (unsigned x : {0u, 37u, 64u, 101u, 127u})
    {
        Terrain::GenerateCaveNoise(x, x + 1, noise, scratch.data());
        if (std::memcmp(scratch.data() + std::size_t(x) * 16384, table + std::size_t(x) * 16384, 16384) != 0)
            return false;
    }
    return true;
}

} // namespace

std::atomic<uint64_t> Terrain::CurrentQuestSpawnID{0};
uint32_t Terrain::gAir = 0;
uint32_t Terrain::gSolid = 0x20000000u;
uint32_t Terrain::gLiquid = 0x40000000u;
uint8_t Terrain::CaveNoiseData[128 * 128 * 128];

bool Terrain::Initialize(uint64_t nextQuestSpawnId)
{
    CurrentQuestSpawnID.exchange(nextQuestSpawnId);
    gAir = 0;
    gSolid = SOLID;
    gLiquid = LIQUID;
    LoadOrComputeCaveNoise(CAVE_NOISE_CACHE, std::thread::hardware_concurrency());
    return true;
}

std::vector<std::pair<unsigned, unsigned>> Terrain::CaveNoiseSlices(unsigned threads)
{
    threads = std::clamp(threads, 1u, 128u);
    unsigned const f = 128 / threads;
    std::vector<std::pair<unsigned, unsigned>> slices;
    for (unsigned j = 0; j < threads; ++j)
        slices.emplace_back(f * j, j + 1 == threads ? 128 : f * (j + 1));
    return slices;
}

void Terrain::ComputeCaveNoise(uint8_t* table, unsigned threads)
{
    CaveNoise_t const noise;
    std::vector<std::thread> workers;
    for (auto const& [first, end] : CaveNoiseSlices(threads))
    {
        unsigned const a = first, b = end;
        workers.emplace_back([a, b, &noise, table] { GenerateCaveNoise(a, b, noise.m_Noise, table); });
    }
    for (std::thread& worker : workers)
        worker.join();
}

std::string Terrain::ReadCaveNoiseCache(std::string const& path, uint8_t* table)
{
    std::string const reason = ReadCache(path, table);
    if (!reason.empty())
        return reason;
    CaveNoise_t const noise;
    return SpotCheck(table, noise.m_Noise) ? std::string() : "its cells differ from the noise";
}

bool Terrain::LoadOrComputeCaveNoise(std::string const& path, unsigned threads)
{
    std::string const why = ReadCaveNoiseCache(path, CaveNoiseData);
    if (why.empty())
        return true;
    Log(why == "missing" ? LOGLEVEL_INFO : LOGLEVEL_WARNING,
        "Cave-noise cache \"" + path + "\": " + why + "; computing the table on " +
            std::to_string(CaveNoiseSlices(threads).size()) + " threads.");
    ComputeCaveNoise(CaveNoiseData, threads);
    std::string const failure = WriteCache(path, CaveNoiseData);
    if (!failure.empty())
        Log(LOGLEVEL_WARNING, "Cave-noise cache not written: " + failure + ".");
    return false;
}
