// Field-list machinery of the packet catalogue, for the networkpackets_<topic>.cpp files
// (and tests) only; networkpackets.h stays free of template bodies.
//
// Every catalogue class writes its wire layout once, as a `Layout(p, io)` that names the
// fields in wire order. The same list sizes the payload (`Sizer`), writes it (`Writer`) and
// reads it (`Reader`), so the three can never disagree. Reading follows the house rule for
// received packets: a field that does not fit keeps its value and the cursor stays where it
// was; every count and length is checked against the bytes that remain before anything is
// allocated, so a damaged payload can never make the reader allocate more than it could
// describe.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "common/serialization.h"
#include "network/networkpackets_catalogue.h"

namespace PacketWire
{
// The one place where the catalogue's word order of a high-precision coordinate meets the
// universe's: packets carry the four words least significant first, `int256_t` keeps them most
// significant first.
inline void ToWireWords(int256_t const& c, uint64_t* words)
{
	for (std::size_t i = 0; i < 4; ++i)
		words[i] = c.m_Words[3 - i];
}
inline int256_t FromWireWords(uint64_t const* words)
{
	return int256_t({words[3], words[2], words[1], words[0]});
}

// ---- Field wrappers -------------------------------------------------------------------------

// The rest of the payload, without length or terminator (must be the last field).
template<class S>
struct Trailing
{
	S& m_Value;
};
template<class S>
Trailing(S&) -> Trailing<S>;

// A uint64 byte count, then the bytes.
template<class S>
struct Counted
{
	S& m_Value;
};
template<class S>
Counted(S&) -> Counted<S>;

// Exactly N big-endian UTF-16 units, ended by a zero unit when the text is shorter.
template<uint64_t N, class S>
struct FixedUTF16
{
	S& m_Value;
};
template<uint64_t N, class S>
FixedUTF16<N, S> Utf16(S& value)
{
	return FixedUTF16<N, S>{value};
}

// ---- Field visitors -------------------------------------------------------------------------

struct Sizer
{
	static constexpr bool IsReader = false;
	uint64_t m_Size = 0;
	template<class T>
	Sizer& operator()(T const& value)
	{
		m_Size += Network::Serializer<std::remove_cvref_t<T>>::Size(value);
		return *this;
	}
	uint64_t Remaining() const { return ~0ull; }
};

struct Writer
{
	static constexpr bool IsReader = false;
	Network::Buffer_t m_Out;
	template<class T>
	Writer& operator()(T const& value)
	{
		Network::Serializer<std::remove_cvref_t<T>>::Write(m_Out, value);
		return *this;
	}
	uint64_t Remaining() const { return m_Out.m_Size; }
};

struct Reader
{
	static constexpr bool IsReader = true;
	Network::CBuffer_t m_In;
	uint64_t m_Failures = 0; // fields that could not be read
	template<class T>
	Reader& operator()(T&& value)
	{
		if (!Network::Serializer<std::remove_cvref_t<T>>::Read(m_In, value))
			++m_Failures;
		return *this;
	}
	uint64_t Remaining() const { return m_In.m_Size; }
};

// A list whose count `count` has already been visited: the elements, each through
// `element(io, e)`. Writing and sizing visit at most `count` elements (so a count cut to a
// narrower wire type stays in step with what follows). Reading refuses a count that cannot
// fit `minElementSize` bytes per element in what remains, and stops at the first element
// that does not read whole; elements read completely are kept.
template<class IO, class Vec, class Fn>
void Each(IO& io, Vec& items, uint64_t count, uint64_t minElementSize, Fn&& element)
{
	if constexpr (IO::IsReader)
	{
		if (count == 0 || minElementSize == 0 || count > io.Remaining() / minElementSize)
		{
			if (count != 0)
				++io.m_Failures;
			return;
		}
		items.reserve(items.size() + count);
		for (uint64_t i = 0; i < count; ++i)
		{
			typename std::remove_cvref_t<Vec>::value_type e{};
			uint64_t const before = io.m_Failures;
			element(io, e);
			if (io.m_Failures != before)
				return;
			items.push_back(std::move(e));
		}
	}
	else
	{
		uint64_t n = 0;
		for (auto const& e : items)
		{
			if (n++ == count)
				break;
			element(io, e);
		}
	}
}

// Size, write and read of a whole layout.
template<class P, class L>
uint64_t SizeOf(P const& p, L layout)
{
	Sizer io;
	layout(p, io);
	return io.m_Size;
}
template<class P, class L>
Network::Buffer_t WriteOf(P const& p, Network::Buffer_t const& out, L layout)
{
	Writer io{out};
	layout(p, io);
	return io.m_Out;
}
template<class P, class L>
Network::CBuffer_t ReadOf(P& p, Network::CBuffer_t const& in, L layout)
{
	Reader io{in};
	layout(p, io);
	return io.m_In;
}
} // namespace PacketWire

// Bodies of the wire members that VS_SINGLE_PACKET_WIRE / VS_MULTI_PACKET_WIRE declare.
#define VS_SINGLE_PACKET_WIRE_IMPL(Class)                                                                              \
	uint64_t Class::GetSerializedSize() const                                                                          \
	{                                                                                                                  \
		return PacketWire::SizeOf(*this, [](auto& p, auto& io) { Layout(p, io); });                                    \
	}                                                                                                                  \
	Network::Buffer_t Class::Serialize(Network::Buffer_t const& out)                                                  \
	{                                                                                                                  \
		return PacketWire::WriteOf(*this, out, [](auto& p, auto& io) { Layout(p, io); });                              \
	}                                                                                                                  \
	Network::CBuffer_t Class::Deserialize(Network::CBuffer_t const& in)                                               \
	{                                                                                                                  \
		return PacketWire::ReadOf(*this, in, [](auto& p, auto& io) { Layout(p, io); });                                \
	}

#define VS_MULTI_PACKET_WIRE_IMPL(Class)                                                                               \
	uint64_t Class::GetSerializedSizeStatic() const                                                                    \
	{                                                                                                                  \
		return PacketWire::SizeOf(*this, [](auto& p, auto& io) { LayoutStatic(p, io); });                              \
	}                                                                                                                  \
	uint64_t Class::GetSerializedSizePerElement() const                                                                \
	{                                                                                                                  \
		static uint64_t const size = PacketWire::SizeOf(Element_t{}, [](auto& e, auto& io) { LayoutElement(e, io); }); \
		return size;                                                                                                   \
	}                                                                                                                  \
	Network::Buffer_t Class::SerializeStatic(Network::Buffer_t const& out)                                            \
	{                                                                                                                  \
		return PacketWire::WriteOf(*this, out, [](auto& p, auto& io) { LayoutStatic(p, io); });                        \
	}                                                                                                                  \
	Network::CBuffer_t Class::DeserializeStatic(Network::CBuffer_t const& in)                                         \
	{                                                                                                                  \
		return PacketWire::ReadOf(*this, in, [](auto& p, auto& io) { LayoutStatic(p, io); });                          \
	}                                                                                                                  \
	Network::Buffer_t Class::Serialize(Network::Buffer_t const& out)                                                  \
	{                                                                                                                  \
		return PacketWire::WriteOf(m_Element, out, [](auto& e, auto& io) { LayoutElement(e, io); });                  \
	}                                                                                                                  \
	Network::CBuffer_t Class::Deserialize(Network::CBuffer_t const& in)                                               \
	{                                                                                                                  \
		m_Element = Element_t{};                                                                                       \
		return PacketWire::ReadOf(m_Element, in, [](auto& e, auto& io) { LayoutElement(e, io); });                     \
	}

// ---- Serializers of the wire wrappers and value types ---------------------------------------
namespace Network
{
template<class S>
struct Serializer<PacketWire::Trailing<S>>
{
	static constexpr uint64_t MinSize = 0;
	static uint64_t Size(PacketWire::Trailing<S> const& f) { return f.m_Value.size(); }
	static bool Write(Buffer_t& c, PacketWire::Trailing<S> const& f)
	{
		return f.m_Value.empty() || WriteByteField(c, f.m_Value.data(), f.m_Value.size());
	}
	static bool Read(CBuffer_t& c, PacketWire::Trailing<S> const& f)
	{
		using Char = typename std::remove_cvref_t<S>::value_type;
		f.m_Value.assign(reinterpret_cast<Char const*>(c.m_Data), reinterpret_cast<Char const*>(c.m_Data + c.m_Size));
		c.m_Data += c.m_Size;
		c.m_Size = 0;
		return true;
	}
};

template<class S>
struct Serializer<PacketWire::Counted<S>>
{
	static constexpr uint64_t MinSize = 8;
	static uint64_t Size(PacketWire::Counted<S> const& f) { return 8 + f.m_Value.size(); }
	static bool Write(Buffer_t& c, PacketWire::Counted<S> const& f)
	{
		if (c.m_Size < 8 + f.m_Value.size())
			return false;
		Serializer<uint64_t>::Write(c, uint64_t(f.m_Value.size()));
		return f.m_Value.empty() || WriteByteField(c, f.m_Value.data(), f.m_Value.size());
	}
	static bool Read(CBuffer_t& c, PacketWire::Counted<S> const& f)
	{
		CBuffer_t local = c;
		uint64_t count = 0;
		if (!Serializer<uint64_t>::Read(local, count) || count > local.m_Size)
			return false;
		using Char = typename std::remove_cvref_t<S>::value_type;
		f.m_Value.assign(reinterpret_cast<Char const*>(local.m_Data),
		                 reinterpret_cast<Char const*>(local.m_Data + count));
		c.m_Data = local.m_Data + count;
		c.m_Size = local.m_Size - count;
		return true;
	}
};

template<uint64_t N, class S>
struct Serializer<PacketWire::FixedUTF16<N, S>>
{
	static constexpr uint64_t MinSize = 2 * N;
	static uint64_t Size(PacketWire::FixedUTF16<N, S> const&) { return 2 * N; }
	static bool Write(Buffer_t& c, PacketWire::FixedUTF16<N, S> const& f)
	{
		if (c.m_Size < 2 * N)
			return false;
		char16_t units[N] = {};
		std::copy_n(f.m_Value.data(), std::min<uint64_t>(N, f.m_Value.size()), units);
		return WriteUTF16Field(c, units, int64_t(N));
	}
	static bool Read(CBuffer_t& c, PacketWire::FixedUTF16<N, S> const& f)
	{
		char16_t units[N + 1];
		if (!ReadUTF16Array(c, units, N))
			return false;
		f.m_Value.assign(units, std::char_traits<char16_t>::length(units));
		return true;
	}
};

// Fixed-size value records: the fields in wire order through the same visitors.
template<class T>
struct RecordSerializer
{
	static uint64_t Size(T const& v) { return PacketWire::SizeOf(v, [](auto& r, auto& io) { T::Layout(r, io); }); }
	static bool Write(Buffer_t& c, T const& v)
	{
		PacketWire::Writer io{c};
		T::Layout(v, io);
		bool const ok = uint64_t(io.m_Out.m_Data - c.m_Data) == Size(v);
		c = io.m_Out;
		return ok;
	}
	static bool Read(CBuffer_t& c, T& v)
	{
		// All or nothing: a record that does not fit leaves the value and the cursor alone.
		if (c.m_Size < MinSizeOf())
			return false;
		PacketWire::Reader io{c};
		T::Layout(v, io);
		c = io.m_In;
		return io.m_Failures == 0;
	}
	static uint64_t MinSizeOf() { return Size(T{}); }
};
// The universe's place types travel as fixed records; a record that does not fit is neither
// written nor read (the value and the cursor stay).
namespace detail
{
template<std::size_t N>
bool WriteWords(Buffer_t& c, std::array<uint64_t, N> const& words)
{
	return c.m_Size >= 8 * N && Serializer<std::array<uint64_t, N>>::Write(c, words);
}
template<std::size_t N>
bool ReadWords(CBuffer_t& c, std::array<uint64_t, N>& words)
{
	return c.m_Size >= 8 * N && Serializer<std::array<uint64_t, N>>::Read(c, words);
}
} // namespace detail

// A terrain address (TerrainAddress_t) needs nothing of its own: the generic pair and triple
// write sector x, y, z (int64), then the object identifier (uint64), 32 bytes.

// Sector x, y, z (int64), then the position in the sector x, y, z (uint64, below 2^63): 48 bytes.
// A received position of 2^63 or more reaches into the next sector, as the universe reads it.
template<>
struct Serializer<UniversePosition_t>
{
	static constexpr uint64_t MinSize = 48;
	static uint64_t Size(UniversePosition_t const&) { return MinSize; }
	static bool Write(Buffer_t& c, UniversePosition_t const& v)
	{
		auto const sector = v.GetSector();
		auto const offset = v.GetPositionInSector();
		return detail::WriteWords<6>(c, {uint64_t(sector.x), uint64_t(sector.y), uint64_t(sector.z), offset.x, offset.y,
		                                 offset.z});
	}
	static bool Read(CBuffer_t& c, UniversePosition_t& v)
	{
		std::array<uint64_t, 6> w{};
		if (!detail::ReadWords(c, w))
			return false;
		v = UniversePosition_t(VECTOR3<long, long, long>(long(w[0]), long(w[1]), long(w[2])),
		                       VECTOR3<unsigned long, unsigned long, unsigned long>(w[3], w[4], w[5]));
		return true;
	}
};

// Per axis the 256-bit coordinate as four uint64 words in wire order (96 bytes).
template<>
struct Serializer<UniversePositionHighPrecision_t>
{
	static constexpr uint64_t MinSize = 96;
	static uint64_t Size(UniversePositionHighPrecision_t const&) { return MinSize; }
	static bool Write(Buffer_t& c, UniversePositionHighPrecision_t const& v)
	{
		std::array<uint64_t, 12> w{};
		PacketWire::ToWireWords(v.x, &w[0]);
		PacketWire::ToWireWords(v.y, &w[4]);
		PacketWire::ToWireWords(v.z, &w[8]);
		return detail::WriteWords(c, w);
	}
	static bool Read(CBuffer_t& c, UniversePositionHighPrecision_t& v)
	{
		std::array<uint64_t, 12> w{};
		if (!detail::ReadWords(c, w))
			return false;
		v = UniversePositionHighPrecision_t(VECTOR3<int256_t, int256_t, int256_t>(
		    PacketWire::FromWireWords(&w[0]), PacketWire::FromWireWords(&w[4]), PacketWire::FromWireWords(&w[8])));
		return true;
	}
};
} // namespace Network
