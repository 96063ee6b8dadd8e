#include "common/algorithms.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cwctype>
#include <limits>
#include <memory>
#include <new>

#include <boost/locale/encoding_utf.hpp>
#include <netdb.h>
#include <zlib.h>

// The SDK's headers define short macros (True, False, RINOK); keep them last.
#include "LzmaDec.h"
#include "LzmaEnc.h"

// ---------------------------------------------------------------------------------------------------
// Locale and Unicode conversions

std::locale SetDefaultLocale()
{
    try
    {
        return std::locale("en_US.UTF-8");
    }
    catch (std::exception const&)
    {
        return std::locale();
    }
}

std::locale const& GetDefaultLocale()
{
    static std::locale const locale = SetDefaultLocale();
    return locale;
}

namespace
{
template <typename To, typename From>
std::basic_string<To> Convert(std::basic_string<From> const& text)
{
    try
    {
        return boost::locale::conv::utf_to_utf<To>(text, boost::locale::conv::skip);
    }
    catch (...)
    {
        return std::basic_string<To>();
    }
}
}  // namespace

std::string ToUTF8(std::u16string const& text) { return Convert<char>(text); }
std::string ToUTF8(std::wstring const& text) { return Convert<char>(text); }
std::string ToUTF8(std::u32string const& text) { return Convert<char>(text); }
std::u16string ToUTF16(std::string const& text) { return Convert<char16_t>(text); }
std::u16string ToUTF16(std::u32string const& text) { return Convert<char16_t>(text); }
std::u16string ToUTF16(std::wstring const& text) { return Convert<char16_t>(text); }
std::u32string ToUTF32(std::string const& text) { return Convert<char32_t>(text); }
std::u32string ToUTF32(std::u16string const& text) { return Convert<char32_t>(text); }
std::u32string ToUTF32(std::wstring const& text) { return Convert<char32_t>(text); }
std::wstring ToWideChar(std::string const& text) { return Convert<wchar_t>(text); }
std::wstring ToWideChar(std::u16string const& text) { return Convert<wchar_t>(text); }
std::wstring ToWideChar(std::u32string const& text) { return Convert<wchar_t>(text); }

// ---------------------------------------------------------------------------------------------------
// CaseInsensitiveString

void CaseInsensitiveString::Convert()
{
    std::u32string wide = ToUTF32(m_String);
    for (char32_t& c : wide)
        c = static_cast<char32_t>(std::towlower(static_cast<wint_t>(c)));
    std::string folded = ToUTF8(wide);

    std::locale const& locale = GetDefaultLocale();
    size_t begin = 0;
    size_t end = folded.size();
    while (begin < end && std::isspace(folded[begin], locale))
        ++begin;
    while (end > begin && std::isspace(folded[end - 1], locale))
        --end;
    m_Folded = folded.substr(begin, end - begin);
}

// ---------------------------------------------------------------------------------------------------
// Address lookup

void SortAddressesByFamily(addrinfo** list)
{
    if (list == nullptr)
        return;
    addrinfo* v4Head = nullptr;
    addrinfo** v4Tail = &v4Head;
    addrinfo* otherHead = nullptr;
    addrinfo** otherTail = &otherHead;
    for (addrinfo* entry = *list; entry != nullptr;)
    {
        addrinfo* const next = entry->ai_next;
        entry->ai_next = nullptr;
        if (entry->ai_family == AF_INET)
        {
            *v4Tail = entry;
            v4Tail = &entry->ai_next;
        }
        else
        {
            *otherTail = entry;
            otherTail = &entry->ai_next;
        }
        entry = next;
    }
    *v4Tail = otherHead;
    *list = v4Head;
}

int getaddrinfosorted(char const* host, char const* service, addrinfo const* hints, addrinfo** result)
{
    int const rc = ::getaddrinfo(host, service, hints, result);
    if (rc != 0)
        return rc;
    SortAddressesByFamily(result);
    return 0;
}

// ---------------------------------------------------------------------------------------------------
// LZMA

namespace
{
constexpr size_t LZMA_HEADER_SIZE = LZMA_PROPS_SIZE + 8;
constexpr unsigned long LZMA_MAX_DICTIONARY = 1u << 20;
constexpr int LZMA_FAST_BYTES = 40;
constexpr uint64_t LZMA_SIZE_UNKNOWN = std::numeric_limits<uint64_t>::max();
// First output allocation of the decoder relative to the compressed size; it doubles from there.
constexpr uint64_t LZMA_FIRST_GUESS_RATIO = 8;
constexpr uint64_t LZMA_FIRST_GUESS_MIN = 64 * 1024;

void* LzmaAlloc(void*, size_t size)
{
    return new (std::nothrow) unsigned char[size];
}

void LzmaFree(void*, void* address)
{
    delete[] static_cast<unsigned char*>(address);
}

ISzAlloc g_LzmaAllocator = {&LzmaAlloc, &LzmaFree};
}  // namespace

bool CompressDataLZMA(unsigned char const* data, unsigned long size, std::vector<unsigned char>& out)
{
    CLzmaEncProps props;
    LzmaEncProps_Init(&props);
    props.level = 5;
    props.dictSize = static_cast<UInt32>(std::min(size, LZMA_MAX_DICTIONARY));
    props.fb = LZMA_FAST_BYTES;

    size_t const scratchSize = std::max<size_t>(size + size / 2, 1024);
    std::unique_ptr<unsigned char[]> scratch(new unsigned char[scratchSize]);
    SizeT destLen = scratchSize;
    unsigned char encodedProps[LZMA_PROPS_SIZE];
    SizeT propsSize = LZMA_PROPS_SIZE;
    static unsigned char const empty = 0;
    SRes const res = LzmaEncode(scratch.get(), &destLen, data ? data : &empty, size, &props, encodedProps, &propsSize,
                                0, nullptr, &g_LzmaAllocator, &g_LzmaAllocator);
    if (res != SZ_OK || propsSize != LZMA_PROPS_SIZE)
        return false;

    out.resize(LZMA_HEADER_SIZE + destLen);
    std::memcpy(out.data(), encodedProps, LZMA_PROPS_SIZE);
    uint64_t const length = size;
    for (int i = 0; i < 8; ++i)
        out[LZMA_PROPS_SIZE + i] = static_cast<unsigned char>(length >> (8 * i));
    if (destLen > 0)
        std::memcpy(out.data() + LZMA_HEADER_SIZE, scratch.get(), destLen);
    return true;
}

bool DecompressDataLZMA(unsigned char const* data, unsigned long size, std::vector<unsigned char>& out,
                        unsigned long maxSize)
{
    if (data == nullptr || size <= 12 || size < LZMA_HEADER_SIZE)
        return false;
    uint64_t announced = 0;
    for (int i = 0; i < 8; ++i)
        announced |= static_cast<uint64_t>(data[LZMA_PROPS_SIZE + i]) << (8 * i);
    bool const sizeKnown = announced != LZMA_SIZE_UNKNOWN;
    if (sizeKnown && announced > maxSize)
        return false;
    // Half the address space is more than any allocation can get; it also keeps the doubling below
    // from overflowing.
    uint64_t const addressable = std::numeric_limits<size_t>::max() / 2;
    if (sizeKnown && announced > addressable)
        return false;
    uint64_t const limit = sizeKnown ? announced : std::min<uint64_t>(maxSize, addressable);

    CLzmaDec decoder;
    LzmaDec_Construct(&decoder);
    if (LzmaDec_AllocateProbs(&decoder, data, LZMA_PROPS_SIZE, &g_LzmaAllocator) != SZ_OK)
        return false;

    // The output buffer is the decoder's dictionary; the stream never wraps it, because it grows (and
    // the decoder is re-pointed at it) before the decoder reaches its end. So a damaged header can make
    // us allocate at most about twice what the stream really decodes to.
    std::vector<unsigned char> buffer;
    uint64_t const compressed = size - LZMA_HEADER_SIZE;
    uint64_t guess = std::max(LZMA_FIRST_GUESS_MIN, compressed > UINT64_MAX / LZMA_FIRST_GUESS_RATIO
                                                        ? UINT64_MAX
                                                        : compressed * LZMA_FIRST_GUESS_RATIO);
    buffer.resize(static_cast<size_t>(std::max<uint64_t>(1, std::min(limit, guess))));
    decoder.dic = buffer.data();
    decoder.dicBufSize = buffer.size();
    LzmaDec_Init(&decoder);

    unsigned char const* in = data + LZMA_HEADER_SIZE;
    size_t inLeft = compressed;
    bool ok = false;
    while (true)
    {
        size_t const dicLimit = static_cast<size_t>(std::min<uint64_t>(limit, buffer.size()));
        bool const last = dicLimit == limit;
        SizeT inLen = inLeft;
        ELzmaStatus status;
        SRes const res = LzmaDec_DecodeToDic(&decoder, dicLimit, in, &inLen, last ? LZMA_FINISH_END : LZMA_FINISH_ANY,
                                             &status);
        in += inLen;
        inLeft -= inLen;
        if (res != SZ_OK)
            break;
        if (status == LZMA_STATUS_FINISHED_WITH_MARK)
        {
            ok = !sizeKnown || decoder.dicPos == announced;
            break;
        }
        if (decoder.dicPos == dicLimit)
        {
            if (last)
            {
                // Known size: all bytes are there. Unknown size: the limit was reached without the end
                // marker, so the stream is longer than the caller allows.
                ok = sizeKnown && status == LZMA_STATUS_MAYBE_FINISHED_WITHOUT_MARK;
                break;
            }
            uint64_t const grown = std::min<uint64_t>(limit, static_cast<uint64_t>(buffer.size()) * 2);
            buffer.resize(static_cast<size_t>(grown));
            decoder.dic = buffer.data();
            decoder.dicBufSize = buffer.size();
            continue;
        }
        // Output space is left, so the decoder stopped for want of input: the stream is cut short.
        break;
    }
    size_t const produced = decoder.dicPos;
    decoder.dic = nullptr;  // the buffer is ours; only the probabilities belong to the decoder
    LzmaDec_FreeProbs(&decoder, &g_LzmaAllocator);
    if (!ok)
        return false;
    buffer.resize(produced);
    buffer.shrink_to_fit();
    out.swap(buffer);
    return true;
}

// ---------------------------------------------------------------------------------------------------
// zlib

namespace
{
constexpr size_t ZLIB_STEP = 262144;
}

bool CompressDataLibZ(std::vector<unsigned char>& in, std::vector<unsigned char>& out, unsigned char level)
{
    out.clear();
    out.reserve(in.size());
    z_stream stream;
    std::memset(&stream, 0, sizeof(stream));
    if (deflateInit(&stream, level) != Z_OK)
        return false;

    size_t offset = 0;
    int ret = Z_OK;
    bool failed = false;
    // One pass per input piece, then one final pass with no input and Z_FINISH.
    do
    {
        size_t const piece = std::min(ZLIB_STEP, in.size() - offset);
        bool const finish = piece == 0;
        stream.next_in = piece ? in.data() + offset : nullptr;
        stream.avail_in = static_cast<uInt>(piece);
        offset += piece;
        do
        {
            size_t const used = out.size();
            out.resize(used + ZLIB_STEP);
            stream.next_out = out.data() + used;
            stream.avail_out = static_cast<uInt>(ZLIB_STEP);
            ret = deflate(&stream, finish ? Z_FINISH : Z_NO_FLUSH);
            out.resize(used + ZLIB_STEP - stream.avail_out);
            if (ret == Z_STREAM_ERROR)
            {
                failed = true;
                break;
            }
        } while (stream.avail_out == 0 && ret != Z_STREAM_END);
        if (failed || finish)
            break;
    } while (true);
    deflateEnd(&stream);
    out.shrink_to_fit();
    return !failed && ret == Z_STREAM_END;
}

bool DecompressDataLibZ(std::vector<unsigned char>& in, std::vector<unsigned char>& out)
{
    out.clear();
    out.reserve(in.size() * 2);
    z_stream stream;
    std::memset(&stream, 0, sizeof(stream));
    if (inflateInit(&stream) != Z_OK)
        return false;

    size_t offset = 0;
    int ret = Z_OK;
    while (ret != Z_STREAM_END)
    {
        size_t const piece = std::min(ZLIB_STEP, in.size() - offset);
        stream.next_in = piece ? in.data() + offset : nullptr;
        stream.avail_in = static_cast<uInt>(piece);
        offset += piece;
        bool const noMoreInput = offset == in.size();
        do
        {
            size_t const used = out.size();
            out.resize(used + ZLIB_STEP);
            stream.next_out = out.data() + used;
            stream.avail_out = static_cast<uInt>(ZLIB_STEP);
            ret = inflate(&stream, noMoreInput ? Z_FINISH : Z_NO_FLUSH);
            out.resize(used + ZLIB_STEP - stream.avail_out);
            if (ret == Z_BUF_ERROR)
            {
                // With Z_FINISH zlib reports a full output buffer as Z_BUF_ERROR: make room and go on.
                // With room left it means no progress: more input is needed, or (last piece) the
                // input ended before the stream did.
                if (stream.avail_out == 0)
                    continue;
                if (!noMoreInput)
                    ret = Z_OK;
                break;
            }
            if (ret != Z_OK && ret != Z_STREAM_END)
                break;
        } while (stream.avail_out == 0 && ret != Z_STREAM_END);
        if (ret != Z_OK && ret != Z_STREAM_END)
            break;
        if (noMoreInput && ret != Z_STREAM_END)
        {
            ret = Z_DATA_ERROR;  // all input used, stream not finished
            break;
        }
    }
    inflateEnd(&stream);
    if (ret != Z_STREAM_END)
        return false;
    out.shrink_to_fit();
    return true;
}
