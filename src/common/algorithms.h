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

// ---------------------------------------------------------------------------------------
// Small containers and scope helpers
// ---------------------------------------------------------------------------------------

#include <cstddef>
#include <functional>
#include <iterator>
#include <new>
#include <utility>

// A vector whose first N elements live inside the object and the rest in an ordinary heap
// vector behind them: element i < N is inline, element i >= N is heap element i - N. The
// common case of a handful of elements costs no allocation. Not thread safe.
template <class T, std::size_t N, class Alloc = std::allocator<T>>
class inline_vector
{
    static_assert(N > 0, "inline_vector needs at least one inline element");

public:
    using value_type = T;
    using size_type = std::size_t;

    template <class V, class Owner>
    class basic_iterator
    {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = std::remove_const_t<V>;
        using difference_type = std::ptrdiff_t;
        using pointer = V*;
        using reference = V&;

        basic_iterator() = default;
        basic_iterator(Owner* owner, std::size_t index) : m_Owner(owner), m_Index(index) {}
        reference operator*() const { return (*m_Owner)[m_Index]; }
        pointer operator->() const { return &(*m_Owner)[m_Index]; }
        reference operator[](difference_type n) const { return (*m_Owner)[m_Index + n]; }
        basic_iterator& operator++() { ++m_Index; return *this; }
        basic_iterator operator++(int) { basic_iterator r = *this; ++m_Index; return r; }
        basic_iterator& operator--() { --m_Index; return *this; }
        basic_iterator operator--(int) { basic_iterator r = *this; --m_Index; return r; }
        basic_iterator& operator+=(difference_type n) { m_Index += n; return *this; }
        basic_iterator& operator-=(difference_type n) { m_Index -= n; return *this; }
        basic_iterator operator+(difference_type n) const { return basic_iterator(m_Owner, m_Index + n); }
        basic_iterator operator-(difference_type n) const { return basic_iterator(m_Owner, m_Index - n); }
        difference_type operator-(basic_iterator const& o) const { return difference_type(m_Index) - difference_type(o.m_Index); }
        bool operator==(basic_iterator const& o) const { return m_Index == o.m_Index; }
        auto operator<=>(basic_iterator const& o) const { return m_Index <=> o.m_Index; }

    private:
        Owner* m_Owner = nullptr;
        std::size_t m_Index = 0;
    };
    using iterator = basic_iterator<T, inline_vector>;
    using const_iterator = basic_iterator<T const, inline_vector const>;

    inline_vector() = default;
    inline_vector(std::initializer_list<T> values)
    {
        for (T const& v : values)
            push_back(v);
    }
    inline_vector(inline_vector const& other) : m_Heap(other.m_Heap)
    {
        for (std::size_t i = 0; i < other.m_InlineCount; ++i)
            push_inline(other.inline_at(i));
    }
    inline_vector(inline_vector&& other) noexcept : m_Heap(std::move(other.m_Heap))
    {
        for (std::size_t i = 0; i < other.m_InlineCount; ++i)
            push_inline(std::move(other.inline_at(i)));
        other.clear();
    }
    inline_vector& operator=(inline_vector const& other)
    {
        if (this != &other) {
            clear();
            for (std::size_t i = 0; i < other.m_InlineCount; ++i)
                push_inline(other.inline_at(i));
            m_Heap = other.m_Heap;
        }
        return *this;
    }
    inline_vector& operator=(inline_vector&& other) noexcept
    {
        if (this != &other) {
            clear();
            for (std::size_t i = 0; i < other.m_InlineCount; ++i)
                push_inline(std::move(other.inline_at(i)));
            m_Heap = std::move(other.m_Heap);
            other.clear();
        }
        return *this;
    }
    ~inline_vector() { destroy_inline(); }

    std::size_t size() const { return m_InlineCount + m_Heap.size(); }
    bool empty() const { return m_InlineCount == 0; }
    // Number of elements stored inside the object.
    std::size_t inline_size() const { return m_InlineCount; }

    T& operator[](std::size_t i) { return i < N ? inline_at(i) : m_Heap[i - N]; }
    T const& operator[](std::size_t i) const { return i < N ? inline_at(i) : m_Heap[i - N]; }
    T& back() { return (*this)[size() - 1]; }
    T const& back() const { return (*this)[size() - 1]; }

    iterator begin() { return iterator(this, 0); }
    iterator end() { return iterator(this, size()); }
    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, size()); }

    void push_back(T const& value)
    {
        if (m_InlineCount < N)
            push_inline(value);
        else
            m_Heap.push_back(value);
    }
    void push_back(T&& value)
    {
        if (m_InlineCount < N)
            push_inline(std::move(value));
        else
            m_Heap.push_back(std::move(value));
    }
    template <class... A>
    T& emplace_back(A&&... args)
    {
        if (m_InlineCount < N) {
            push_inline(T(std::forward<A>(args)...));
            return inline_at(m_InlineCount - 1);
        }
        return m_Heap.emplace_back(std::forward<A>(args)...);
    }
    // Room in the heap part for a total of `count` elements.
    void reserve(std::size_t count)
    {
        if (count > N)
            m_Heap.reserve(count - N);
    }
    // Removes every element and gives the heap part's memory back.
    void clear()
    {
        destroy_inline();
        std::vector<T, Alloc>().swap(m_Heap);
    }
    // Heap bytes held beyond the object itself (for memory accounting).
    std::size_t heap_bytes() const { return m_Heap.capacity() * sizeof(T); }

private:
    T& inline_at(std::size_t i) { return *std::launder(reinterpret_cast<T*>(m_Inline + i * sizeof(T))); }
    T const& inline_at(std::size_t i) const { return *std::launder(reinterpret_cast<T const*>(m_Inline + i * sizeof(T))); }
    template <class U>
    void push_inline(U&& value)
    {
        ::new (static_cast<void*>(m_Inline + m_InlineCount * sizeof(T))) T(std::forward<U>(value));
        ++m_InlineCount;
    }
    void destroy_inline()
    {
        for (std::size_t i = m_InlineCount; i-- > 0;)
            inline_at(i).~T();
        m_InlineCount = 0;
    }

    alignas(T) unsigned char m_Inline[N * sizeof(T)];
    std::size_t m_InlineCount = 0;
    std::vector<T, Alloc> m_Heap;
};

// Runs its callback exactly once: on execute() or, when that never happened, on destruction.
// Kept inside a std::optional so that its holder can end it early (reset runs it).
class guaranteed_execution
{
public:
    guaranteed_execution() = default;
    explicit guaranteed_execution(std::function<void()> callback) : m_Callback(std::move(callback)) {}
    guaranteed_execution(guaranteed_execution&& other) noexcept : m_Callback(std::move(other.m_Callback))
    {
        other.m_Callback = nullptr;
    }
    guaranteed_execution(guaranteed_execution const&) = delete;
    guaranteed_execution& operator=(guaranteed_execution const&) = delete;
    guaranteed_execution& operator=(guaranteed_execution&& other) noexcept
    {
        if (this != &other) {
            execute();
            m_Callback = std::move(other.m_Callback);
            other.m_Callback = nullptr;
        }
        return *this;
    }
    ~guaranteed_execution() { execute(); }

    // Runs the callback when one is set and forgets it.
    void execute()
    {
        if (m_Callback) {
            std::function<void()> callback = std::move(m_Callback);
            m_Callback = nullptr;
            callback();
        }
    }

private:
    std::function<void()> m_Callback;
};
