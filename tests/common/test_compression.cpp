// LZMA and zlib wrappers, checked against second implementations: xz (lzma-alone format) and python3's
// zlib, run as child processes on files in a temporary folder.
#include "common/algorithms.h"

#include "common/file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
class CompressionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/vs_compress_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_Dir = pattern;
    }
    void TearDown() override { RmDir(m_Dir, true); }

    std::string Path(std::string const& name) const { return m_Dir + "/" + name; }

    static void Write(std::string const& path, std::vector<unsigned char> const& data)
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<char const*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    static std::vector<unsigned char> Read(std::string const& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Runs a program with arguments (no shell), standard input and output redirected to files.
    static int Run(std::vector<std::string> const& args, std::string const& input, std::string const& output)
    {
        pid_t const pid = fork();
        if (pid == 0)
        {
            FILE* in = freopen(input.c_str(), "rb", stdin);
            FILE* out = freopen(output.c_str(), "wb", stdout);
            if (in == nullptr || out == nullptr)
                _exit(126);
            std::vector<char*> argv;
            for (std::string const& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
            return -1;
        return WEXITSTATUS(status);
    }

    std::string m_Dir;
};

// Data that compresses somewhat but not trivially: text-like runs mixed with noise.
std::vector<unsigned char> Sample(size_t size, unsigned int seed)
{
    std::mt19937 random(seed);
    std::vector<unsigned char> data(size);
    for (size_t i = 0; i < size; ++i)
        data[i] = (random() % 4 == 0) ? static_cast<unsigned char>(random()) : static_cast<unsigned char>('a' + i % 23);
    return data;
}

std::string const PYTHON_INFLATE = "import sys,zlib; sys.stdout.buffer.write(zlib.decompress(sys.stdin.buffer.read()))";
std::string const PYTHON_DEFLATE = "import sys,zlib; sys.stdout.buffer.write(zlib.compress(sys.stdin.buffer.read(), 9))";
}  // namespace

TEST_F(CompressionTest, LzmaBlobLayoutAndRoundTrip)
{
    for (size_t size : {size_t(0), size_t(1), size_t(5000), size_t((1u << 20) + 4096)})
    {
        SCOPED_TRACE(size);
        std::vector<unsigned char> const data = Sample(size, 7);
        std::vector<unsigned char> blob;
        ASSERT_TRUE(CompressDataLZMA(data.data(), data.size(), blob));
        ASSERT_GT(blob.size(), 13u);
        uint64_t announced = 0;
        for (int i = 0; i < 8; ++i)
            announced |= uint64_t(blob[5 + i]) << (8 * i);  // little-endian, unlike our other formats
        EXPECT_EQ(announced, size);
        uint32_t dictionary = 0;
        for (int i = 0; i < 4; ++i)
            dictionary |= uint32_t(blob[1 + i]) << (8 * i);
        if (size >= (1u << 20))
        {
            EXPECT_EQ(dictionary, 1u << 20);
        }
        EXPECT_EQ(blob[0], 0x5D);  // lc 3, lp 0, pb 2

        std::vector<unsigned char> back{42};
        ASSERT_TRUE(DecompressDataLZMA(blob.data(), blob.size(), back, size));
        EXPECT_EQ(back, data);
        if (size > 0)
        {
            std::vector<unsigned char> untouched{1, 2, 3};
            EXPECT_FALSE(DecompressDataLZMA(blob.data(), blob.size(), untouched, size - 1));
            EXPECT_EQ(untouched, (std::vector<unsigned char>{1, 2, 3}));
        }
    }
}

TEST_F(CompressionTest, LzmaBlobIsReadByXz)
{
    std::vector<unsigned char> const data = Sample(300000, 11);
    std::vector<unsigned char> blob;
    ASSERT_TRUE(CompressDataLZMA(data.data(), data.size(), blob));
    Write(Path("ours.lzma"), blob);
    ASSERT_EQ(Run({"xz", "--format=lzma", "-d", "-c"}, Path("ours.lzma"), Path("decoded")), 0);
    EXPECT_EQ(Read(Path("decoded")), data);
}

TEST_F(CompressionTest, XzOutputIsReadByUs)
{
    std::vector<unsigned char> const data = Sample(200000, 13);
    Write(Path("plain"), data);
    ASSERT_EQ(Run({"xz", "--format=lzma", "-z", "-c"}, Path("plain"), Path("theirs.lzma")), 0);
    std::vector<unsigned char> const blob = Read(Path("theirs.lzma"));
    ASSERT_GT(blob.size(), 13u);

    // xz writes "size unknown" and ends the stream with a marker; the limit still applies.
    std::vector<unsigned char> out;
    ASSERT_TRUE(DecompressDataLZMA(blob.data(), blob.size(), out, 1ul << 32));
    EXPECT_EQ(out, data);
    out.clear();
    ASSERT_TRUE(DecompressDataLZMA(blob.data(), blob.size(), out, ~0ul));  // "no limit"
    EXPECT_EQ(out, data);
    std::vector<unsigned char> limited{9};
    EXPECT_FALSE(DecompressDataLZMA(blob.data(), blob.size(), limited, data.size() - 1));
    EXPECT_EQ(limited, std::vector<unsigned char>{9});

    // The same stream with its real size filled in decodes too (the marker after the data is fine).
    std::vector<unsigned char> sized = blob;
    for (int i = 0; i < 8; ++i)
        sized[5 + i] = static_cast<unsigned char>(uint64_t(data.size()) >> (8 * i));
    out.clear();
    ASSERT_TRUE(DecompressDataLZMA(sized.data(), sized.size(), out, data.size()));
    EXPECT_EQ(out, data);
}

TEST_F(CompressionTest, DamagedLzmaBlobsAreRefusedWithoutTouchingTheOutput)
{
    std::vector<unsigned char> const data = Sample(100000, 17);
    std::vector<unsigned char> blob;
    ASSERT_TRUE(CompressDataLZMA(data.data(), data.size(), blob));
    std::vector<unsigned char> const sentinel{1, 2, 3};

    auto refused = [&](std::vector<unsigned char> const& bad, unsigned long maxSize) {
        std::vector<unsigned char> out = sentinel;
        bool const ok = DecompressDataLZMA(bad.data(), bad.size(), out, maxSize);
        EXPECT_EQ(out, sentinel);
        return !ok;
    };
    EXPECT_TRUE(refused(std::vector<unsigned char>(blob.begin(), blob.begin() + 12), 1ul << 32));
    // Every cut of the stream fails (fewer bytes than announced).
    for (size_t cut = 13; cut < blob.size(); cut += 997)
        EXPECT_TRUE(refused(std::vector<unsigned char>(blob.begin(), blob.begin() + cut), 1ul << 32)) << cut;
    EXPECT_TRUE(refused(std::vector<unsigned char>(blob.begin(), blob.end() - 1), 1ul << 32));

    // A header that announces more than the stream holds, up to the caller's 4 GiB limit, fails
    // without allocating the announced size (ASan would report an allocation of that size).
    std::vector<unsigned char> inflated = blob;
    inflated[5 + 4] = 0xFF;  // about 1 TiB
    EXPECT_TRUE(refused(inflated, ~0ul));
    inflated[5 + 4] = 0;
    inflated[5 + 3] = 0xFF;  // about 4 GiB
    EXPECT_TRUE(refused(inflated, 1ul << 32));

    // Bad properties and flipped stream bytes are results, not crashes.
    std::vector<unsigned char> badProps = blob;
    badProps[0] = 0xFF;
    EXPECT_TRUE(refused(badProps, 1ul << 32));
    std::mt19937 random(5);
    for (int i = 0; i < 50; ++i)
    {
        std::vector<unsigned char> flipped = blob;
        flipped[13 + random() % (blob.size() - 13)] ^= static_cast<unsigned char>(1 + random() % 255);
        std::vector<unsigned char> out;
        if (DecompressDataLZMA(flipped.data(), flipped.size(), out, 1ul << 32))
        {
            EXPECT_EQ(out.size(), data.size());
        }
    }
    std::vector<unsigned char> garbage(64, 0xA5);
    EXPECT_TRUE(refused(garbage, 1ul << 32));
}

TEST_F(CompressionTest, ZlibAgainstPython)
{
    std::vector<unsigned char> const data = Sample(700000, 19);  // more than two 256 KiB steps
    std::vector<unsigned char> input = data;
    std::vector<unsigned char> ours;
    ASSERT_TRUE(CompressDataLibZ(input, ours, 6));
    EXPECT_EQ(ours[0], 0x78);  // a plain zlib header, nothing added
    Write(Path("ours.z"), ours);
    ASSERT_EQ(Run({"python3", "-c", PYTHON_INFLATE}, Path("ours.z"), Path("decoded")), 0);
    EXPECT_EQ(Read(Path("decoded")), data);

    Write(Path("plain"), data);
    ASSERT_EQ(Run({"python3", "-c", PYTHON_DEFLATE}, Path("plain"), Path("theirs.z")), 0);
    std::vector<unsigned char> theirs = Read(Path("theirs.z"));
    std::vector<unsigned char> back;
    ASSERT_TRUE(DecompressDataLibZ(theirs, back));
    EXPECT_EQ(back, data);

    // Highly compressible data: a small stream that expands past several output steps at the end.
    std::vector<unsigned char> zeros(1u << 20, 0);
    std::vector<unsigned char> packed;
    ASSERT_TRUE(CompressDataLibZ(zeros, packed, 9));
    ASSERT_LT(packed.size(), 262144u);
    ASSERT_TRUE(DecompressDataLibZ(packed, back));
    EXPECT_EQ(back, zeros);
}

TEST_F(CompressionTest, ZlibEdgesAndBadInput)
{
    std::vector<unsigned char> empty;
    std::vector<unsigned char> stream;
    ASSERT_TRUE(CompressDataLibZ(empty, stream, 6));
    EXPECT_EQ(stream.size(), 8u);
    std::vector<unsigned char> back{1};
    EXPECT_TRUE(DecompressDataLibZ(stream, back));
    EXPECT_TRUE(back.empty());

    std::vector<unsigned char> notZlib{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'};
    EXPECT_FALSE(DecompressDataLibZ(notZlib, back));
    EXPECT_FALSE(DecompressDataLibZ(empty, back));

    std::vector<unsigned char> data = Sample(50000, 23);
    ASSERT_TRUE(CompressDataLibZ(data, stream, 6));
    std::vector<unsigned char> cut(stream.begin(), stream.end() - 5);  // checksum missing
    EXPECT_FALSE(DecompressDataLibZ(cut, back));
    std::vector<unsigned char> corrupt = stream;
    corrupt[corrupt.size() - 1] ^= 1;  // checksum wrong
    EXPECT_FALSE(DecompressDataLibZ(corrupt, back));

    EXPECT_FALSE(CompressDataLibZ(data, stream, 42));  // not a level
}
