// Big-endian encoding shared by every packet and by the server's own files.
//
// Fields are written back to back, most significant byte first, with no alignment, tags or
// separators: writer and reader must agree on the field sequence. Cursors (`Buffer_t`,
// `CBuffer_t`) are two-word values over caller-owned memory; every `Serialize`/`Deserialize`
// takes one by const reference and returns the advanced copy. A field that does not fit is
// skipped silently: the returned cursor equals the one passed in and the read target keeps its
// value (a `CaseInsensitiveString` becomes empty), so the next field is tried at the same
// position. Callers that must know whether a whole record was read use `TryDeserialize` /
// `TrySerialize`, which advance the cursor in place and return false if any field fell short.
//
//   Network::Buffer_t out(bytes, size);   out = Network::Serialize(out, id, name, items);
//   Network::CBuffer_t in(bytes, size);   if (!Network::TryDeserialize(in, id, name, items)) refuse;
//   Network::DynamicBuffer_t blob;        Network::Serialize(blob, id, name);  // bytes: blob.m_Data
//   Network::GetSerializedSize(id, name, items) sizes a buffer before writing.
//
// Container readers (vector, set, map) are all-or-nothing: the element count is refused unless
// count x (smallest encoding of an element) fits in what is left, and a container whose
// elements do not all read completely is left as it was; in both cases the cursor stands just
// after the 8 count bytes. So a damaged count can neither allocate far beyond the input nor
// produce zero-filled elements.
//
// Everything here is stateless; a cursor or `DynamicBuffer_t` belongs to one thread at a time.
// New kinds are added by specialising `Network::Serializer<T>` (Size, Write, Read, MinSize).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/math.h"

class CaseInsensitiveString;

// Byte-order helpers. The host is little-endian, so each is a byte reversal.
int16_t signed_htons(int16_t value);
int16_t signed_ntohs(uint16_t value);
int32_t signed_htonl(int32_t value);
int32_t signed_ntohl(uint32_t value);
int64_t signed_htonll(int64_t value);
int64_t signed_ntohll(uint64_t value);
// Writes `count` code units big-endian into `destination` (2 x count bytes).
void htonwchar(uint8_t* destination, char16_t const* source, uint64_t count);
// Reads `count` big-endian code units from `source` (2 x count bytes).
void ntohwchar(char16_t* destination, uint8_t const* source, uint64_t count);

namespace Network
{

// Write cursor: next byte to write and the number of bytes that may still be written.
struct Buffer_t
{
	uint8_t* m_Data = nullptr;
	uint64_t m_Size = 0;

	Buffer_t() = default;
	Buffer_t(void* data, uint64_t size) : m_Data(static_cast<uint8_t*>(data)), m_Size(size) {}
	bool operator==(Buffer_t const&) const = default;
};

// Read cursor: next byte to read and the number of bytes left.
struct CBuffer_t
{
	uint8_t const* m_Data = nullptr;
	uint64_t m_Size = 0;

	CBuffer_t() = default;
	CBuffer_t(void const* data, uint64_t size) : m_Data(static_cast<uint8_t const*>(data)), m_Size(size) {}
	explicit CBuffer_t(std::vector<uint8_t> const& bytes) : m_Data(bytes.data()), m_Size(bytes.size()) {}
	bool operator==(CBuffer_t const&) const = default;
};

// Growing output buffer: owns the bytes written so far; m_Position is where the next value goes.
struct DynamicBuffer_t
{
	std::vector<uint8_t> m_Data;
	uint64_t m_Position = 0;
};

// An enumeration stored on the wire and in files as the integer type U (only U's width is kept;
// reading does not check that the value names a member of E).
template<class U, class E>
struct EnumWrapper
{
	E m_Value{};

	EnumWrapper() = default;
	EnumWrapper(E value) : m_Value(value) {}
	EnumWrapper& operator=(E value)
	{
		m_Value = value;
		return *this;
	}
	operator E() const { return m_Value; }
	E Get() const { return m_Value; }
};

// One specialisation per kind of value:
//   static constexpr uint64_t MinSize;               smallest encoding (bounds container counts)
//   static uint64_t Size(T const&);                  exact encoded size
//   static bool Write(Buffer_t&, T const&);          advances over what fitted; true if all did
//   static bool Read(CBuffer_t&, T&);                likewise for reading
template<class T, class Enable = void>
struct Serializer;

namespace detail
{
template<class T>
inline constexpr bool IsWireScalar =
	std::is_same_v<T, bool> || std::is_same_v<T, char> || std::is_same_v<T, signed char> ||
	std::is_same_v<T, unsigned char> || std::is_same_v<T, int16_t> || std::is_same_v<T, uint16_t> ||
	std::is_same_v<T, char16_t> || std::is_same_v<T, int32_t> || std::is_same_v<T, uint32_t> ||
	std::is_same_v<T, long> || std::is_same_v<T, unsigned long> || std::is_same_v<T, long long> ||
	std::is_same_v<T, unsigned long long> || std::is_same_v<T, float> || std::is_same_v<T, double>;

// Scalars whose in-memory form is the wire form after a byte reversal (bulk-copyable in arrays).
template<class T>
inline constexpr bool IsPlainScalar = IsWireScalar<T> && !std::is_same_v<T, bool>;

template<unsigned W>
struct UnsignedOf;
template<>
struct UnsignedOf<1> { using Type = uint8_t; };
template<>
struct UnsignedOf<2> { using Type = uint16_t; };
template<>
struct UnsignedOf<4> { using Type = uint32_t; };
template<>
struct UnsignedOf<8> { using Type = uint64_t; };

template<class U>
inline U ByteSwap(U value)
{
	if constexpr (sizeof(U) == 1)
		return value;
	else if constexpr (sizeof(U) == 2)
		return __builtin_bswap16(value);
	else if constexpr (sizeof(U) == 4)
		return __builtin_bswap32(value);
	else
		return __builtin_bswap64(value);
}

template<class T>
inline void StoreBig(uint8_t* out, T value)
{
	using U = typename UnsignedOf<sizeof(T)>::Type;
	U bits;
	std::memcpy(&bits, &value, sizeof(T));
	bits = ByteSwap(bits);
	std::memcpy(out, &bits, sizeof(T));
}

template<class T>
inline T LoadBig(uint8_t const* in)
{
	using U = typename UnsignedOf<sizeof(T)>::Type;
	U bits;
	std::memcpy(&bits, in, sizeof(T));
	bits = ByteSwap(bits);
	T value;
	std::memcpy(&value, &bits, sizeof(T));
	return value;
}

// True when `count` elements of at least `minSize` bytes each can fit in `left` bytes.
inline bool CountFits(uint64_t count, uint64_t minSize, uint64_t left)
{
	return count <= left / minSize;
}

inline void Advance(CBuffer_t& c, uint64_t n)
{
	c.m_Data += n;
	c.m_Size -= n;
}
inline void Advance(Buffer_t& c, uint64_t n)
{
	c.m_Data += n;
	c.m_Size -= n;
}
} // namespace detail

// ---- Scalars -----------------------------------------------------------------------------

template<class T>
struct Serializer<T, std::enable_if_t<detail::IsWireScalar<T>>>
{
	static constexpr uint64_t MinSize = sizeof(T);
	static uint64_t Size(T const&) { return sizeof(T); }
	// The cursor is copied into locals so that the byte stores, which may alias anything, do
	// not force it to be reloaded from memory.
	static bool Write(Buffer_t& c, T const& value)
	{
		uint8_t* const p = c.m_Data;
		uint64_t const n = c.m_Size;
		if (n < sizeof(T))
			return false;
		if constexpr (std::is_same_v<T, bool>)
			*p = value ? 1 : 0;
		else
			detail::StoreBig(p, value);
		c.m_Data = p + sizeof(T);
		c.m_Size = n - sizeof(T);
		return true;
	}
	static bool Read(CBuffer_t& c, T& value)
	{
		static_assert(!std::is_same_v<T, char16_t>, "read UTF-16 through std::u16string or a fixed UTF-16 field");
		uint8_t const* const p = c.m_Data;
		uint64_t const n = c.m_Size;
		if (n < sizeof(T))
			return false;
		if constexpr (std::is_same_v<T, bool>)
			value = *p != 0;
		else
			value = detail::LoadBig<T>(p);
		c.m_Data = p + sizeof(T);
		c.m_Size = n - sizeof(T);
		return true;
	}
};

// ---- Fields given as (address, count) pairs -----------------------------------------------
// Byte field: exactly `count` bytes from the address; a null address writes nothing.
// Reading into (char*, n) copies n bytes and stores a zero after them (the array holds n + 1).
inline bool WriteByteField(Buffer_t& c, void const* data, uint64_t count)
{
	uint8_t* const p = c.m_Data;
	uint64_t const n = c.m_Size;
	if (data == nullptr || count > n)
		return false;
	if (count)
		std::memcpy(p, data, count);
	c.m_Data = p + count;
	c.m_Size = n - count;
	return true;
}
bool ReadCharArray(CBuffer_t& c, char* out, uint64_t count);
// UTF-16 field: count >= 0 writes that many units; a negative count writes up to and including
// the first zero unit. Reading into (char16_t*, n) reads n units and stores a zero unit after.
bool WriteUTF16Field(Buffer_t& c, char16_t const* data, int64_t count);
bool ReadUTF16Array(CBuffer_t& c, char16_t* out, uint64_t count);
// count >= 0 reads exactly that many bytes (units); a negative count reads a terminated text.
bool ReadString(CBuffer_t& c, std::string& s, int64_t count);
bool ReadU16String(CBuffer_t& c, std::u16string& s, int64_t count);

// ---- Texts: terminated by one zero byte (zero code unit); no length prefix ------------------

template<>
struct Serializer<std::string>
{
	static constexpr uint64_t MinSize = 1;
	static uint64_t Size(std::string const& s) { return s.size() + 1; }
	// The terminator is part of the field: text and zero go out together or not at all.
	static bool Write(Buffer_t& c, std::string const& s) { return WriteByteField(c, s.c_str(), s.size() + 1); }
	static bool Read(CBuffer_t& c, std::string& s);
};

template<>
struct Serializer<std::u16string>
{
	static constexpr uint64_t MinSize = 2;
	static uint64_t Size(std::u16string const& s) { return 2 * (s.size() + 1); }
	static bool Write(Buffer_t& c, std::u16string const& s);
	static bool Read(CBuffer_t& c, std::u16string& s);
};

// Only the display text travels; reading rebuilds the folded form. A read that fails leaves the
// target empty (the text is replaced whether or not a terminator was found).
template<>
struct Serializer<CaseInsensitiveString>
{
	static constexpr uint64_t MinSize = 1;
	static uint64_t Size(CaseInsensitiveString const& s);
	static bool Write(Buffer_t& c, CaseInsensitiveString const& s);
	static bool Read(CBuffer_t& c, CaseInsensitiveString& s);
};

template<class P>
struct ByteFieldSerializer
{
	static uint64_t Size(std::pair<P, uint64_t> const& f) { return f.second; }
	static bool Write(Buffer_t& c, std::pair<P, uint64_t> const& f) { return WriteByteField(c, f.first, f.second); }
};
template<>
struct Serializer<std::pair<uint8_t const*, uint64_t>> : ByteFieldSerializer<uint8_t const*> {};
template<>
struct Serializer<std::pair<uint8_t*, uint64_t>> : ByteFieldSerializer<uint8_t*> {};
template<>
struct Serializer<std::pair<char const*, uint64_t>> : ByteFieldSerializer<char const*> {};
template<>
struct Serializer<std::pair<char*, uint64_t>> : ByteFieldSerializer<char*>
{
	static bool Read(CBuffer_t& c, std::pair<char*, uint64_t> const& f) { return ReadCharArray(c, f.first, f.second); }
};

template<class P>
struct UTF16FieldSerializer
{
	static uint64_t Size(std::pair<P, int64_t> const& f)
	{
		if (f.first == nullptr)
			return 0;
		uint64_t units = f.second >= 0 ? uint64_t(f.second) : std::char_traits<char16_t>::length(f.first) + 1;
		return 2 * units;
	}
	static bool Write(Buffer_t& c, std::pair<P, int64_t> const& f) { return WriteUTF16Field(c, f.first, f.second); }
};
template<>
struct Serializer<std::pair<char16_t const*, int64_t>> : UTF16FieldSerializer<char16_t const*> {};
template<>
struct Serializer<std::pair<char16_t*, int64_t>> : UTF16FieldSerializer<char16_t*> {};
template<>
struct Serializer<std::pair<char16_t*, uint64_t>>
{
	static uint64_t Size(std::pair<char16_t*, uint64_t> const& f) { return 2 * f.second; }
	static bool Write(Buffer_t& c, std::pair<char16_t*, uint64_t> const& f)
	{
		return f.second <= uint64_t(INT64_MAX) && WriteUTF16Field(c, f.first, int64_t(f.second));
	}
	static bool Read(CBuffer_t& c, std::pair<char16_t*, uint64_t> const& f) { return ReadUTF16Array(c, f.first, f.second); }
};
template<>
struct Serializer<std::pair<std::string&, int64_t>>
{
	static bool Read(CBuffer_t& c, std::pair<std::string&, int64_t> const& f) { return ReadString(c, f.first, f.second); }
};
template<>
struct Serializer<std::pair<std::u16string&, int64_t>>
{
	static bool Read(CBuffer_t& c, std::pair<std::u16string&, int64_t> const& f)
	{
		return ReadU16String(c, f.first, f.second);
	}
};

// ---- Composites: the concatenation of their elements --------------------------------------

namespace detail
{
// Composites work on a local copy of the cursor: once the element writers are inlined it lives
// in registers instead of being reloaded after every byte store.
template<std::size_t I, class Tuple, std::size_t... J>
inline bool WriteTupleFrom(Buffer_t& c, Tuple const& t, std::index_sequence<J...>)
{
	Buffer_t local = c;
	bool ok = true;
	((ok = Serializer<std::tuple_element_t<I + J, Tuple>>::Write(local, std::get<I + J>(t)) && ok), ...);
	c = local;
	return ok;
}
template<std::size_t I, class Tuple, std::size_t... J>
inline bool ReadTupleFrom(CBuffer_t& c, Tuple& t, std::index_sequence<J...>)
{
	CBuffer_t local = c;
	bool ok = true;
	((ok = Serializer<std::tuple_element_t<I + J, Tuple>>::Read(local, std::get<I + J>(t)) && ok), ...);
	c = local;
	return ok;
}
} // namespace detail

template<class A, class B>
struct Serializer<std::pair<A, B>>
{
	static constexpr uint64_t MinSize = Serializer<A>::MinSize + Serializer<B>::MinSize;
	static uint64_t Size(std::pair<A, B> const& p) { return Serializer<A>::Size(p.first) + Serializer<B>::Size(p.second); }
	static bool Write(Buffer_t& c, std::pair<A, B> const& p)
	{
		Buffer_t local = c;
		bool ok = Serializer<A>::Write(local, p.first);
		ok = Serializer<B>::Write(local, p.second) && ok;
		c = local;
		return ok;
	}
	static bool Read(CBuffer_t& c, std::pair<A, B>& p)
	{
		CBuffer_t local = c;
		bool ok = Serializer<A>::Read(local, p.first);
		ok = Serializer<B>::Read(local, p.second) && ok;
		c = local;
		return ok;
	}
};

template<class... T>
struct Serializer<std::tuple<T...>>
{
	static constexpr uint64_t MinSize = (uint64_t(0) + ... + Serializer<T>::MinSize);
	static uint64_t Size(std::tuple<T...> const& t)
	{
		return std::apply([](T const&... e) { return (uint64_t(0) + ... + Serializer<T>::Size(e)); }, t);
	}
	static bool Write(Buffer_t& c, std::tuple<T...> const& t)
	{
		return detail::WriteTupleFrom<0>(c, t, std::index_sequence_for<T...>{});
	}
	static bool Read(CBuffer_t& c, std::tuple<T...>& t)
	{
		return detail::ReadTupleFrom<0>(c, t, std::index_sequence_for<T...>{});
	}
};

template<class X, class Z>
struct Serializer<VECTOR2<X, Z>>
{
	static constexpr uint64_t MinSize = Serializer<X>::MinSize + Serializer<Z>::MinSize;
	static uint64_t Size(VECTOR2<X, Z> const& v) { return Serializer<X>::Size(v.x) + Serializer<Z>::Size(v.z); }
	static bool Write(Buffer_t& c, VECTOR2<X, Z> const& v)
	{
		Buffer_t local = c;
		bool ok = Serializer<X>::Write(local, v.x);
		ok = Serializer<Z>::Write(local, v.z) && ok;
		c = local;
		return ok;
	}
	static bool Read(CBuffer_t& c, VECTOR2<X, Z>& v)
	{
		CBuffer_t local = c;
		bool ok = Serializer<X>::Read(local, v.x);
		ok = Serializer<Z>::Read(local, v.z) && ok;
		c = local;
		return ok;
	}
};

template<class X, class Y, class Z>
struct Serializer<VECTOR3<X, Y, Z>>
{
	static constexpr uint64_t MinSize = Serializer<X>::MinSize + Serializer<Y>::MinSize + Serializer<Z>::MinSize;
	static uint64_t Size(VECTOR3<X, Y, Z> const& v)
	{
		return Serializer<X>::Size(v.x) + Serializer<Y>::Size(v.y) + Serializer<Z>::Size(v.z);
	}
	static bool Write(Buffer_t& c, VECTOR3<X, Y, Z> const& v)
	{
		Buffer_t local = c;
		bool ok = Serializer<X>::Write(local, v.x);
		ok = Serializer<Y>::Write(local, v.y) && ok;
		ok = Serializer<Z>::Write(local, v.z) && ok;
		c = local;
		return ok;
	}
	static bool Read(CBuffer_t& c, VECTOR3<X, Y, Z>& v)
	{
		CBuffer_t local = c;
		bool ok = Serializer<X>::Read(local, v.x);
		ok = Serializer<Y>::Read(local, v.y) && ok;
		ok = Serializer<Z>::Read(local, v.z) && ok;
		c = local;
		return ok;
	}
};

template<class T, std::size_t N>
struct Serializer<std::array<T, N>>
{
	static constexpr uint64_t MinSize = N * Serializer<T>::MinSize;
	static uint64_t Size(std::array<T, N> const& a)
	{
		if constexpr (detail::IsPlainScalar<T>)
			return N * sizeof(T);
		uint64_t s = 0;
		for (auto const& e : a)
			s += Serializer<T>::Size(e);
		return s;
	}
	static bool Write(Buffer_t& c, std::array<T, N> const& a)
	{
		Buffer_t local = c;
		bool ok = true;
		for (auto const& e : a)
			ok = Serializer<T>::Write(local, e) && ok;
		c = local;
		return ok;
	}
	static bool Read(CBuffer_t& c, std::array<T, N>& a)
	{
		CBuffer_t local = c;
		bool ok = true;
		for (auto& e : a)
			ok = Serializer<T>::Read(local, e) && ok;
		c = local;
		return ok;
	}
};

template<class U, class E>
struct Serializer<EnumWrapper<U, E>>
{
	static constexpr uint64_t MinSize = sizeof(U);
	static uint64_t Size(EnumWrapper<U, E> const&) { return sizeof(U); }
	static bool Write(Buffer_t& c, EnumWrapper<U, E> const& e) { return Serializer<U>::Write(c, static_cast<U>(e.m_Value)); }
	static bool Read(CBuffer_t& c, EnumWrapper<U, E>& e)
	{
		U raw{};
		if (!Serializer<U>::Read(c, raw))
			return false;
		e.m_Value = static_cast<E>(raw);
		return true;
	}
};

// ---- Containers: a uint64_t element count, then the elements ------------------------------

namespace detail
{
template<class Container>
inline uint64_t CountedSize(Container const& c)
{
	using T = typename Container::value_type;
	if constexpr (IsPlainScalar<T>)
		return 8 + c.size() * sizeof(T);
	uint64_t s = 8;
	for (auto const& e : c)
		s += Serializer<std::remove_const_t<T>>::Size(e);
	return s;
}

template<class Container>
inline bool WriteCounted(Buffer_t& c, Container const& items)
{
	Buffer_t local = c;
	bool ok = Serializer<uint64_t>::Write(local, uint64_t(items.size()));
	for (auto const& e : items)
		ok = Serializer<std::remove_const_t<typename Container::value_type>>::Write(local, e) && ok;
	c = local;
	return ok;
}

// Reads the count and checks that `count` elements of the smallest encoding fit in what is left.
template<class T>
inline bool ReadCount(CBuffer_t& c, uint64_t& count)
{
	static_assert(Serializer<T>::MinSize > 0, "container elements must have a non-empty encoding");
	if (!Serializer<uint64_t>::Read(c, count))
		return false;
	return CountFits(count, Serializer<T>::MinSize, c.m_Size);
}

template<class Tree, class K, class V>
inline bool ReadTree(CBuffer_t& c, Tree& target)
{
	using Entry = std::conditional_t<std::is_void_v<V>, K, std::pair<K, V>>;
	uint64_t count;
	if (!ReadCount<Entry>(c, count))
		return false;
	CBuffer_t const afterCount = c;
	Tree read;
	for (uint64_t i = 0; i < count; ++i)
	{
		if constexpr (std::is_void_v<V>)
		{
			K key{};
			if (!Serializer<K>::Read(c, key))
			{
				c = afterCount;
				return false;
			}
			read.insert(std::move(key));
		}
		else
		{
			std::pair<K, V> entry{};
			if (!Serializer<std::pair<K, V>>::Read(c, entry))
			{
				c = afterCount;
				return false;
			}
			read.insert(std::move(entry));
		}
	}
	// merge keeps what the target already holds for a key, as reading one by one would.
	target.merge(read);
	return true;
}
} // namespace detail

template<class T, class A>
struct Serializer<std::vector<T, A>>
{
	static constexpr uint64_t MinSize = 8;
	static uint64_t Size(std::vector<T, A> const& v) { return detail::CountedSize(v); }
	static bool Write(Buffer_t& c, std::vector<T, A> const& v)
	{
		if constexpr (detail::IsPlainScalar<T>)
		{
			bool ok = Serializer<uint64_t>::Write(c, uint64_t(v.size()));
			uint8_t* const p = c.m_Data;
			uint64_t const fit = std::min<uint64_t>(v.size(), c.m_Size / sizeof(T));
			if constexpr (sizeof(T) == 1)
			{
				if (fit)
					std::memcpy(p, v.data(), fit);
			}
			else
			{
				T const* const items = v.data();
				for (uint64_t i = 0; i < fit; ++i)
					detail::StoreBig(p + i * sizeof(T), items[i]);
			}
			detail::Advance(c, fit * sizeof(T));
			return ok && fit == v.size();
		}
		else
			return detail::WriteCounted(c, v);
	}
	static bool Read(CBuffer_t& c, std::vector<T, A>& v)
	{
		uint64_t count;
		if (!detail::ReadCount<T>(c, count))
			return false;
		std::size_t const old = v.size();
		if constexpr (detail::IsPlainScalar<T>)
		{
			// The count check guarantees every element is there.
			uint8_t const* const p = c.m_Data;
			if constexpr (sizeof(T) == 1)
			{
				T const* const from = reinterpret_cast<T const*>(p);
				v.insert(v.end(), from, from + count);
			}
			else
			{
				v.resize(old + count);
				T* const items = v.data() + old;
				for (uint64_t i = 0; i < count; ++i)
					items[i] = detail::LoadBig<T>(p + i * sizeof(T));
			}
			detail::Advance(c, count * sizeof(T));
			return true;
		}
		else
		{
			CBuffer_t const afterCount = c;
			v.reserve(old + count);
			for (uint64_t i = 0; i < count; ++i)
			{
				T element{};
				if (!Serializer<T>::Read(c, element))
				{
					v.resize(old);
					c = afterCount;
					return false;
				}
				v.push_back(std::move(element));
			}
			return true;
		}
	}
};

template<class T, class C, class A>
struct Serializer<std::set<T, C, A>>
{
	static constexpr uint64_t MinSize = 8;
	static uint64_t Size(std::set<T, C, A> const& s) { return detail::CountedSize(s); }
	static bool Write(Buffer_t& c, std::set<T, C, A> const& s) { return detail::WriteCounted(c, s); }
	static bool Read(CBuffer_t& c, std::set<T, C, A>& s) { return detail::ReadTree<std::set<T, C, A>, T, void>(c, s); }
};

template<class K, class V, class C, class A>
struct Serializer<std::map<K, V, C, A>>
{
	static constexpr uint64_t MinSize = 8;
	static uint64_t Size(std::map<K, V, C, A> const& m)
	{
		if constexpr (detail::IsPlainScalar<K> && detail::IsPlainScalar<V>)
			return 8 + m.size() * (sizeof(K) + sizeof(V));
		uint64_t s = 8;
		for (auto const& [k, v] : m)
			s += Serializer<K>::Size(k) + Serializer<V>::Size(v);
		return s;
	}
	static bool Write(Buffer_t& c, std::map<K, V, C, A> const& m)
	{
		bool ok = Serializer<uint64_t>::Write(c, uint64_t(m.size()));
		for (auto const& [k, v] : m)
		{
			ok = Serializer<K>::Write(c, k) && ok;
			ok = Serializer<V>::Write(c, v) && ok;
		}
		return ok;
	}
	static bool Read(CBuffer_t& c, std::map<K, V, C, A>& m) { return detail::ReadTree<std::map<K, V, C, A>, K, V>(c, m); }
};

// ---- The interface callers use ------------------------------------------------------------

template<class T>
inline uint64_t GetSerializedSize(T const& value)
{
	return Serializer<T>::Size(value);
}
template<class A, class B, class... R>
inline uint64_t GetSerializedSize(A const& a, B const& b, R const&... rest)
{
	return GetSerializedSize(a) + GetSerializedSize(b, rest...);
}

// Writes the values in argument order.
template<class T>
inline Buffer_t Serialize(Buffer_t const& buffer, T const& value)
{
	Buffer_t c = buffer;
	Serializer<T>::Write(c, value);
	return c;
}
template<class A, class B, class... R>
inline Buffer_t Serialize(Buffer_t const& buffer, A const& a, B const& b, R const&... rest)
{
	Buffer_t c = buffer;
	Serializer<A>::Write(c, a);
	Serializer<B>::Write(c, b);
	(Serializer<R>::Write(c, rest), ...);
	return c;
}

// Reads into the values in argument order. Field pairs such as
// std::pair<std::string&, int64_t>(text, -1) may be passed as temporaries.
template<class T>
inline CBuffer_t Deserialize(CBuffer_t const& buffer, T&& value)
{
	CBuffer_t c = buffer;
	Serializer<std::remove_cvref_t<T>>::Read(c, value);
	return c;
}
template<class A, class B, class... R>
inline CBuffer_t Deserialize(CBuffer_t const& buffer, A&& a, B&& b, R&&... rest)
{
	CBuffer_t c = buffer;
	Serializer<std::remove_cvref_t<A>>::Read(c, a);
	Serializer<std::remove_cvref_t<B>>::Read(c, b);
	(Serializer<std::remove_cvref_t<R>>::Read(c, rest), ...);
	return c;
}

// The container readers under their own names (Deserialize<T>(cursor, vector) and the like).
template<class T>
inline CBuffer_t Deserialize(CBuffer_t const& buffer, std::vector<T>& value)
{
	CBuffer_t c = buffer;
	Serializer<std::vector<T>>::Read(c, value);
	return c;
}
template<class T>
inline CBuffer_t Deserialize(CBuffer_t const& buffer, std::set<T>& value)
{
	CBuffer_t c = buffer;
	Serializer<std::set<T>>::Read(c, value);
	return c;
}
template<class K, class V>
inline CBuffer_t Deserialize(CBuffer_t const& buffer, std::map<K, V>& value)
{
	CBuffer_t c = buffer;
	Serializer<std::map<K, V>>::Read(c, value);
	return c;
}

// Tuple elements from index I to the last (I = 0 for a whole record).
template<std::size_t I, class... T>
	requires(I < sizeof...(T))
inline Buffer_t Serialize(Buffer_t const& buffer, std::tuple<T...> const& t)
{
	Buffer_t c = buffer;
	detail::WriteTupleFrom<I>(c, t, std::make_index_sequence<sizeof...(T) - I>{});
	return c;
}
template<std::size_t I, class... T>
	requires(I < sizeof...(T))
inline CBuffer_t Deserialize(CBuffer_t const& buffer, std::tuple<T...>& t)
{
	CBuffer_t c = buffer;
	detail::ReadTupleFrom<I>(c, t, std::make_index_sequence<sizeof...(T) - I>{});
	return c;
}

// Appends each value to the growing buffer: grow by its size, write at the position, advance.
template<class T>
inline void Append(DynamicBuffer_t& buffer, T const& value)
{
	uint64_t const size = Serializer<T>::Size(value);
	std::vector<uint8_t>& bytes = buffer.m_Data;
	bytes.resize(bytes.size() + size);
	uint64_t const left = buffer.m_Position <= bytes.size() ? bytes.size() - buffer.m_Position : 0;
	Buffer_t c(bytes.data() + (bytes.size() - left), left);
	Serializer<T>::Write(c, value);
	if (left >= size)
		buffer.m_Position += size;
}
template<class T, class... R>
inline void Serialize(DynamicBuffer_t& buffer, T const& value, R const&... rest)
{
	Append(buffer, value);
	(Append(buffer, rest), ...);
}

// Like Serialize/Deserialize, but advance the cursor in place and report whether every value
// was written or read whole. Use these where a short or damaged record must be refused.
template<class... T>
inline bool TrySerialize(Buffer_t& cursor, T const&... values)
{
	bool ok = true;
	((ok = Serializer<T>::Write(cursor, values) && ok), ...);
	return ok;
}
template<class... T>
inline bool TryDeserialize(CBuffer_t& cursor, T&&... values)
{
	bool ok = true;
	((ok = Serializer<std::remove_cvref_t<T>>::Read(cursor, values) && ok), ...);
	return ok;
}

} // namespace Network
