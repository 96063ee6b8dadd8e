// Small helpers used as black boxes: Unicode conversions, the case-insensitive name type, host lookup
// that prefers IPv4, and the LZMA and zlib wrappers with their fixed framings.
//
// All functions are thread safe (no shared state besides the default locale, fixed at first use).
// Conversions skip invalid input and never throw; the compression wrappers report failure as false and
// leave the caller's output untouched where stated. Nothing here logs.
//
// LZMA blob (file and wire format, written by CompressDataLZMA):
//   offset 0   5 bytes   LZMA properties (lc/lp/pb byte, dictionary size as 32-bit little-endian)
//   offset 5   8 bytes   uncompressed size, 64-bit unsigned LITTLE-endian (unlike the rest of our files)
//   offset 13  rest      raw LZMA stream without end marker
// This is the stand-alone ("lzma-alone") layout that xz --format=lzma reads and writes.
// zlib blob (CompressDataLibZ): a plain RFC 1950 stream.
#pragma once

#include <locale>
#include <string>
#include <vector>

struct addrinfo;

// The named locale "en_US.UTF-8", or the current global locale when the system lacks it.
std::locale SetDefaultLocale();
// SetDefaultLocale() taken once, at first use.
std::locale const& GetDefaultLocale();

std::string ToUTF8(std::u16string const& text);
std::string ToUTF8(std::wstring const& text);
std::string ToUTF8(std::u32string const& text);
std::u16string ToUTF16(std::string const& text);
std::u16string ToUTF16(std::u32string const& text);
std::u16string ToUTF16(std::wstring const& text);
std::u32string ToUTF32(std::string const& text);
std::u32string ToUTF32(std::u16string const& text);
std::u32string ToUTF32(std::wstring const& text);
std::wstring ToWideChar(std::string const& text);
std::wstring ToWideChar(std::u16string const& text);
std::wstring ToWideChar(std::u32string const& text);

// A name compared without regard to case: comparison and equality use only the folded form (lower-cased
// through towlower under the process locale, outer white space stripped), byte-wise. The display text is
// what is stored and sent; whoever changes it calls Convert().
class CaseInsensitiveString
{
public:
    CaseInsensitiveString() = default;
    CaseInsensitiveString(std::string const& text) : m_String(text) { Convert(); }
    CaseInsensitiveString(std::string&& text) : m_String(std::move(text)) { Convert(); }
    CaseInsensitiveString(char const* text) : m_String(text ? text : "") { Convert(); }

    // Recomputes the folded form from the display text.
    void Convert();

    std::string const& GetString() const { return m_String; }
    std::string const& GetFoldedString() const { return m_Folded; }
    // Replaces the display text and recomputes the folded form.
    void Set(std::string text)
    {
        m_String = std::move(text);
        Convert();
    }
    // Direct access for readers that fill the text in place; they call Convert() afterwards.
    std::string& GetStringRef() { return m_String; }

    bool operator<(CaseInsensitiveString const& other) const { return m_Folded < other.m_Folded; }
    bool operator==(CaseInsensitiveString const& other) const { return m_Folded == other.m_Folded; }
    bool operator!=(CaseInsensitiveString const& other) const { return m_Folded != other.m_Folded; }

private:
    std::string m_String;  // display text, as given
    std::string m_Folded;  // comparison form
};

// getaddrinfo, then the list relinked so that all IPv4 entries come first, each group in the resolver's
// order. Returns 0 or getaddrinfo's error; release the list with freeaddrinfo as usual.
int getaddrinfosorted(char const* host, char const* service, addrinfo const* hints, addrinfo** result);
// The same stable reordering on an existing list.
void SortAddressesByFamily(addrinfo** list);

// Level-5 defaults, dictionary min(size, 1 MiB), 40 fast bytes, no end marker. On failure `out` is
// untouched.
bool CompressDataLZMA(unsigned char const* data, unsigned long size, std::vector<unsigned char>& out);
// Refuses blobs of 12 bytes or less and blobs that announce more than maxSize bytes; succeeds only when
// the stream decodes to exactly the announced size. A blob whose size field is all ones (size unknown,
// stream ends with an end marker, as xz writes them) is accepted while it stays within maxSize. Memory
// grows with the data actually decoded, not with what a damaged header announces. On failure `out` is
// untouched.
bool DecompressDataLZMA(unsigned char const* data, unsigned long size, std::vector<unsigned char>& out,
                        unsigned long maxSize);

// zlib format at `level` (0-9). True when the stream was finished.
bool CompressDataLibZ(std::vector<unsigned char>& in, std::vector<unsigned char>& out, unsigned char level);
// False for anything that is not a complete zlib stream; `out` then holds what was produced so far.
bool DecompressDataLibZ(std::vector<unsigned char>& in, std::vector<unsigned char>& out);
