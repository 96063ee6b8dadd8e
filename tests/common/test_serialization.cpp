#include "common/serialization.h"

#include "common/algorithms.h"
#include "common/math.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

using Network::Buffer_t;
using Network::CBuffer_t;
using Network::DynamicBuffer_t;

namespace
{
using Bytes = std::vector<uint8_t>;

// Writes the values into a buffer of exactly their serialized size and returns its bytes.
template<class... T>
Bytes Encode(T const&... values)
{
	Bytes out(Network::GetSerializedSize(values...));
	Buffer_t end = Network::Serialize(Buffer_t(out.data(), out.size()), values...);
	EXPECT_EQ(end.m_Size, 0u);
	EXPECT_EQ(end.m_Data, out.data() + out.size());
	return out;
}

// A copy of the bytes in a heap block of exactly that size, so AddressSanitizer flags any read
// past the end.
struct ExactCopy
{
	std::unique_ptr<uint8_t[]> m_Bytes;
	uint64_t m_Size;
	ExactCopy(Bytes const& bytes, uint64_t size) : m_Bytes(new uint8_t[size ? size : 1]), m_Size(size)
	{
		if (size)
			std::memcpy(m_Bytes.get(), bytes.data(), size);
	}
	CBuffer_t Cursor() const { return CBuffer_t(m_Bytes.get(), m_Size); }
};

enum class EColour : uint8_t
{
	Red = 1,
	Green = 2,
	Blue = 300 % 256
};
} // namespace

TEST(Serialization, ScalarsAndTextsMatchTheReferenceBytes)
{
	Bytes const expected = {
		0x07,                                           // uint8_t 7
		0x12, 0x34,                                     // uint16_t 4660
		0x00, 0x01, 0x02, 0x03,                         // uint32_t 66051
		0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, // uint64_t 3
		0xFF, 0xFE,                                     // int16_t -2
		0xFF, 0xFF, 0xFF, 0xFF,                         // int32_t -1
		0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x2C, // int64_t 300
		0x3F, 0x80, 0x00, 0x00,                         // float 1.0
		0x3F, 0xF0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // double 1.0
		0x01,                                           // bool true
		0x61, 0x62, 0x63, 0x00,                         // "abc"
		0x00, 0x48, 0x00, 0x69, 0x00, 0x00,             // u"Hi"
	};
	ASSERT_EQ(expected.size(), 52u);
	Bytes const written = Encode(uint8_t(7), uint16_t(4660), uint32_t(66051), uint64_t(3), int16_t(-2), int32_t(-1),
		int64_t(300), 1.0f, 1.0, true, std::string("abc"), std::u16string(u"Hi"));
	EXPECT_EQ(written, expected);

	// The same bytes through a growing buffer, one append per value.
	DynamicBuffer_t grown;
	Network::Serialize(grown, uint8_t(7), uint16_t(4660), uint32_t(66051), uint64_t(3), int16_t(-2), int32_t(-1),
		int64_t(300), 1.0f, 1.0, true, std::string("abc"), std::u16string(u"Hi"));
	EXPECT_EQ(grown.m_Data, expected);
	EXPECT_EQ(grown.m_Position, 52u);

	uint8_t a = 0;
	uint16_t b = 0;
	uint32_t c = 0;
	uint64_t d = 0;
	int16_t e = 0;
	int32_t f = 0;
	int64_t g = 0;
	float h = 0;
	double i = 0;
	bool j = false;
	std::string k;
	std::u16string l;
	CBuffer_t end = Network::Deserialize(CBuffer_t(expected), a, b, c, d, e, f, g, h, i, j, k, l);
	EXPECT_EQ(end.m_Size, 0u);
	EXPECT_EQ(std::make_tuple(a, b, c, d, e, f, g, h, i, j, k, l),
		std::make_tuple(uint8_t(7), uint16_t(4660), uint32_t(66051), uint64_t(3), int16_t(-2), int32_t(-1), int64_t(300),
			1.0f, 1.0, true, std::string("abc"), std::u16string(u"Hi")));
}

TEST(Serialization, ValueThatDoesNotFitLeavesCursorAndTargetUnchanged)
{
	// Writing: a uint64_t into 7 bytes is skipped and the next field lands at the same place.
	uint8_t out[7] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
	Buffer_t const start(out, sizeof out);
	Buffer_t after = Network::Serialize(start, uint64_t(0x0102030405060708));
	EXPECT_EQ(after, start);
	EXPECT_EQ(out[0], 0xAA);
	after = Network::Serialize(after, uint16_t(0x1234));
	EXPECT_EQ(after, Buffer_t(out + 2, 5));
	EXPECT_EQ(out[0], 0x12);
	EXPECT_EQ(out[1], 0x34);
	EXPECT_EQ(out[2], 0xAA);

	// Every kind of read from too few bytes: cursor identical, target as it was.
	Bytes const three = {0x41, 0x42, 0x43};
	CBuffer_t const in(three);
	uint32_t u32 = 99;
	EXPECT_EQ(Network::Deserialize(in, u32), in);
	EXPECT_EQ(u32, 99u);
	bool flag = true;
	EXPECT_EQ(Network::Deserialize(CBuffer_t(three.data(), 0), flag), CBuffer_t(three.data(), 0));
	EXPECT_TRUE(flag);
	std::string text = "kept";
	EXPECT_EQ(Network::Deserialize(in, text), in); // no terminator
	EXPECT_EQ(text, "kept");
	EXPECT_EQ(Network::Deserialize(in, std::pair<std::string&, int64_t>(text, 4)), in);
	EXPECT_EQ(text, "kept");
	std::u16string wide = u"kept";
	EXPECT_EQ(Network::Deserialize(in, wide), in);
	EXPECT_EQ(wide, u"kept");
	Network::EnumWrapper<uint8_t, EColour> colour(EColour::Green);
	EXPECT_EQ(Network::Deserialize(CBuffer_t(three.data(), 0), colour), CBuffer_t(three.data(), 0));
	EXPECT_EQ(colour.Get(), EColour::Green);
	std::vector<uint8_t> vec = {9};
	EXPECT_EQ(Network::Deserialize(in, vec), in); // count unreadable: nothing consumed
	EXPECT_EQ(vec, Bytes{9});

	// Text writes are whole or nothing too: the terminator never goes out alone.
	uint8_t small[3] = {};
	Buffer_t const smallStart(small, sizeof small);
	EXPECT_EQ(Network::Serialize(smallStart, std::string("abc")), smallStart);
	EXPECT_EQ(Network::Serialize(smallStart, std::u16string(u"a")), smallStart);
	Buffer_t tryCursor = smallStart;
	EXPECT_FALSE(Network::TrySerialize(tryCursor, uint16_t(1), uint16_t(2)));
	EXPECT_EQ(tryCursor, Buffer_t(small + 2, 1));
}

TEST(Serialization, TextEdgeCases)
{
	EXPECT_EQ(Encode(std::string()), Bytes{0x00});
	EXPECT_EQ(Encode(std::u16string()), (Bytes{0x00, 0x00}));

	// Two terminated strings back to back.
	Bytes const two = {0x61, 0x62, 0x63, 0x00, 0x64, 0x65, 0x66, 0x00};
	std::string first, second;
	CBuffer_t end = Network::Deserialize(CBuffer_t(two), first, second);
	EXPECT_EQ(first, "abc");
	EXPECT_EQ(second, "def");
	EXPECT_EQ(end.m_Size, 0u);

	// A counted read keeps zero bytes; count 0 reads nothing.
	std::string counted = "x";
	end = Network::Deserialize(CBuffer_t(two), std::pair<std::string&, int64_t>(counted, 5));
	EXPECT_EQ(counted, std::string("abc\0d", 5));
	EXPECT_EQ(end.m_Size, 3u);
	end = Network::Deserialize(CBuffer_t(two), std::pair<std::string&, int64_t>(counted, 0));
	EXPECT_EQ(counted, "");
	EXPECT_EQ(end, CBuffer_t(two));

	// UTF-16 units are looked for only at even offsets: 41 00 | 00 42 | 00 00.
	Bytes const odd = {0x41, 0x00, 0x00, 0x42, 0x00, 0x00};
	std::u16string units;
	end = Network::Deserialize(CBuffer_t(odd), units);
	EXPECT_EQ(units, (std::u16string{char16_t(0x4100), char16_t(0x0042)}));
	EXPECT_EQ(end.m_Size, 0u);
	// A trailing single byte is never examined as part of a unit.
	Bytes const dangling = {0x00, 0x41, 0x00};
	units = u"kept";
	EXPECT_EQ(Network::Deserialize(CBuffer_t(dangling), units), CBuffer_t(dangling));
	EXPECT_EQ(units, u"kept");

	// UTF-16 field with count -1 writes through the terminator; null addresses write nothing.
	uint8_t out[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
	Buffer_t const start(out, sizeof out);
	EXPECT_EQ(Network::Serialize(start, std::pair<char16_t const*, int64_t>(u"", -1)), Buffer_t(out + 2, 6));
	EXPECT_EQ(out[0], 0);
	EXPECT_EQ(out[1], 0);
	EXPECT_EQ(Network::Serialize(start, std::pair<uint8_t const*, uint64_t>(nullptr, 0)), start);
	EXPECT_EQ(Network::Serialize(start, std::pair<char16_t const*, int64_t>(nullptr, 3)), start);

	// Fixed fields: exactly n units out, n units plus a terminator in.
	char16_t const name[] = {u'A', u'b', 0, u'z'};
	Bytes fixed = Encode(std::pair<char16_t const*, int64_t>(name, 4), std::pair<char const*, uint64_t>("MAGIC!", 6));
	EXPECT_EQ(fixed, (Bytes{0x00, 0x41, 0x00, 0x62, 0x00, 0x00, 0x00, 0x7A, 'M', 'A', 'G', 'I', 'C', '!'}));
	char16_t nameIn[5];
	char magic[7];
	std::memset(nameIn, 0xFF, sizeof nameIn);
	std::memset(magic, 'x', sizeof magic);
	end = Network::Deserialize(CBuffer_t(fixed), std::pair<char16_t*, uint64_t>(nameIn, 4),
		std::pair<char*, uint64_t>(magic, 6));
	EXPECT_EQ(end.m_Size, 0u);
	EXPECT_EQ(nameIn[3], u'z');
	EXPECT_EQ(nameIn[4], 0);
	EXPECT_STREQ(magic, "MAGIC!");
}

TEST(Serialization, ScalarEdgeCases)
{
	Bytes const two = {0x02};
	bool flag = false;
	Network::Deserialize(CBuffer_t(two), flag);
	EXPECT_TRUE(flag);
	EXPECT_EQ(Encode(char16_t(0x1234), int8_t(-1), char('A')), (Bytes{0x12, 0x34, 0xFF, 0x41}));
	EXPECT_EQ(Encode(-0.0f), (Bytes{0x80, 0, 0, 0}));
	EXPECT_EQ(signed_htons(int16_t(0x1234)), int16_t(0x3412));
	EXPECT_EQ(signed_ntohl(0x01020304u), int32_t(0x04030201));
	EXPECT_EQ(signed_htonll(1), int64_t(0x0100000000000000));
	EXPECT_EQ(signed_ntohll(0xFFFFFFFFFFFFFFFEull), int64_t(0xFEFFFFFFFFFFFFFFull));
}

TEST(Serialization, CompositesMatchTheReferenceBytes)
{
	// A pair followed by a vector: 16 bytes.
	std::pair<std::string, uint16_t> const pair("abc", 7);
	std::vector<uint8_t> const vec = {1, 2};
	Bytes const composite = {0x61, 0x62, 0x63, 0x00, 0x00, 0x07, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x01, 0x02};
	EXPECT_EQ(Encode(pair, vec), composite);
	std::pair<std::string, uint16_t> pairIn;
	std::vector<uint8_t> vecIn;
	EXPECT_EQ(Network::Deserialize(CBuffer_t(composite), pairIn, vecIn).m_Size, 0u);
	EXPECT_EQ(pairIn, pair);
	EXPECT_EQ(vecIn, vec);

	// A tuple, whole and from an index.
	std::tuple<uint64_t, std::string, uint8_t> const row(1, "x", 2);
	Bytes const rowBytes = {0, 0, 0, 0, 0, 0, 0, 0x01, 0x78, 0x00, 0x02};
	EXPECT_EQ(Encode(row), rowBytes);
	Bytes tail(3);
	EXPECT_EQ(Network::Serialize<1>(Buffer_t(tail.data(), tail.size()), row).m_Size, 0u);
	EXPECT_EQ(tail, (Bytes{0x78, 0x00, 0x02}));
	std::tuple<uint64_t, std::string, uint8_t> rowIn(77, "", 0);
	EXPECT_EQ(Network::Deserialize<1>(CBuffer_t(tail), rowIn).m_Size, 0u);
	EXPECT_EQ(rowIn, std::make_tuple(uint64_t(77), std::string("x"), uint8_t(2)));

	// Arrays carry no count; empty containers are eight zero bytes.
	EXPECT_EQ(Encode(std::array<uint16_t, 2>{{1, 2}}), (Bytes{0, 1, 0, 2}));
	EXPECT_EQ(Encode(std::vector<uint64_t>()), Bytes(8, 0));
	std::vector<uint64_t> empty;
	EXPECT_EQ(Network::Deserialize<uint64_t>(CBuffer_t(Bytes(8, 0)), empty).m_Size, 0u);
	EXPECT_TRUE(empty.empty());

	// Enumerations keep only the width of their stored type.
	using Colour = Network::EnumWrapper<uint8_t, EColour>;
	EXPECT_EQ(Encode(Colour(EColour::Blue), Network::EnumWrapper<uint16_t, EColour>(EColour::Red)),
		(Bytes{44, 0x00, 0x01}));
	Colour colourIn;
	Network::Deserialize(CBuffer_t(Bytes{0x07}), colourIn);
	EXPECT_EQ(static_cast<int>(colourIn.Get()), 7);

	// Sets and maps go out in key order; nested containers carry their own counts.
	std::map<uint64_t, std::vector<std::string>> const nested = {{2, {"b"}}, {1, {}}};
	Bytes const nestedBytes = Encode(nested);
	EXPECT_EQ(nestedBytes, (Bytes{0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
								0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1, 'b', 0}));
	std::map<uint64_t, std::vector<std::string>> nestedIn;
	EXPECT_EQ(Network::Deserialize(CBuffer_t(nestedBytes), nestedIn).m_Size, 0u);
	EXPECT_EQ(nestedIn, nested);
}

TEST(Serialization, ContainerReadersAddAndDropDuplicates)
{
	// Set with a repeated element, map with a repeated key: the first one stays.
	Bytes const setBytes = Encode(uint64_t(3), uint64_t(5), uint64_t(5), uint64_t(9));
	std::set<uint64_t> set;
	EXPECT_EQ(Network::Deserialize<uint64_t>(CBuffer_t(setBytes), set).m_Size, 0u);
	EXPECT_EQ(set, (std::set<uint64_t>{5, 9}));

	Bytes const mapBytes = Encode(uint64_t(2), uint64_t(1), uint64_t(10), uint64_t(1), uint64_t(20));
	std::map<uint64_t, uint64_t> map;
	EXPECT_EQ((Network::Deserialize<uint64_t, uint64_t>(CBuffer_t(mapBytes), map).m_Size), 0u);
	EXPECT_EQ(map, (std::map<uint64_t, uint64_t>{{1, 10}}));
	// An entry already in the target keeps its value as well.
	std::map<uint64_t, uint64_t> held = {{1, 5}};
	Network::Deserialize(CBuffer_t(mapBytes), held);
	EXPECT_EQ(held, (std::map<uint64_t, uint64_t>{{1, 5}}));

	// Readers append to what the container already holds.
	Bytes const vecBytes = Encode(std::vector<uint8_t>{3, 4});
	std::vector<uint8_t> vec = {1, 2};
	Network::Deserialize(CBuffer_t(vecBytes), vec);
	EXPECT_EQ(vec, (Bytes{1, 2, 3, 4}));

	// A count equal to the bytes left reads them all.
	Bytes const exact = {0, 0, 0, 0, 0, 0, 0, 3, 7, 8, 9};
	std::vector<uint8_t> all;
	EXPECT_EQ(Network::Deserialize(CBuffer_t(exact), all).m_Size, 0u);
	EXPECT_EQ(all, (Bytes{7, 8, 9}));

	// A map appended as one value of 8 + 16 x entries bytes.
	DynamicBuffer_t grown;
	Network::Serialize(grown, std::map<uint64_t, uint64_t>{{1, 2}, {3, 4}});
	EXPECT_EQ(grown.m_Data.size(), 40u);
	EXPECT_EQ(grown.m_Position, 40u);
}

TEST(Serialization, DamagedCountIsRefusedWithoutAllocating)
{
	// Each case: the count bytes followed by too little data for `count` elements. The reader
	// consumes the 8 count bytes, adds nothing and reserves nothing.
	auto refused = [](auto container, Bytes const& body, uint64_t count) {
		Bytes bytes = Encode(count);
		bytes.insert(bytes.end(), body.begin(), body.end());
		ExactCopy copy(bytes, bytes.size());
		auto const before = container;
		CBuffer_t end = Network::Deserialize(copy.Cursor(), container);
		EXPECT_EQ(end.m_Data, copy.m_Bytes.get() + 8) << "count " << count;
		EXPECT_EQ(container, before) << "count " << count;
		return container;
	};
	// Count one above the bytes left.
	refused(std::vector<uint8_t>(), Bytes{1, 2, 3, 4}, 5);
	// Counts that would have passed a bytes-left check but not one of element size.
	refused(std::vector<uint64_t>(), Bytes(16, 0), 3);
	refused(std::set<uint32_t>(), Bytes(8, 0), 3);
	refused(std::map<uint64_t, uint8_t>(), Bytes(17, 0), 2);
	refused(std::vector<std::u16string>(), Bytes(5, 0), 3);
	// Counts near the top of the range must not overflow the check.
	for (uint64_t count : {uint64_t(1) << 61, uint64_t(1) << 63, ~uint64_t(0)})
	{
		auto v = refused(std::vector<uint64_t>(), Bytes(64, 0), count);
		EXPECT_EQ(v.capacity(), 0u);
		refused(std::vector<std::string>(), Bytes(64, 1), count);
	}

	// Two elements of 24 bytes with 34 bytes behind the count: refused as a whole rather than
	// filling the second element with zeros.
	using Element = VECTOR2<VECTOR2<int64_t, int64_t>, uint64_t>;
	std::vector<Element> elements;
	refused(elements, Bytes(34, 0x11), 2);

	// Variable-size elements pass the count check but run out: the container stays unchanged.
	refused(std::vector<std::string>{"old"}, Bytes{'a', 0, 'b'}, 3);
	refused(std::vector<std::vector<uint8_t>>(), Encode(uint64_t(1), uint8_t(5), uint64_t(9)), 2);
}

TEST(Serialization, EveryTruncationOfARecordIsReadSafely)
{
	using Record = std::tuple<uint32_t, std::string, std::u16string, std::vector<std::pair<uint64_t, std::string>>,
		std::set<int64_t>, std::map<uint16_t, std::vector<uint8_t>>, std::array<double, 2>, bool,
		Network::EnumWrapper<uint8_t, EColour>, std::vector<std::vector<uint32_t>>>;
	Record const full(0xDEADBEEF, "name", u"\u00e9t\u00e9", {{1, "one"}, {2, ""}, {3, "three"}}, {-5, 0, 7},
		{{1, {1, 2, 3}}, {9, {}}}, {0.5, -2.25}, true, EColour::Blue, {{1, 2}, {}, {3}});
	Bytes const bytes = Encode(full);

	{
		Record read;
		CBuffer_t cursor(bytes);
		EXPECT_TRUE(Network::TryDeserialize(cursor, read));
		EXPECT_EQ(cursor.m_Size, 0u);
		EXPECT_EQ(read, full);
	}
	for (uint64_t length = 0; length < bytes.size(); ++length)
	{
		SCOPED_TRACE(length);
		ExactCopy copy(bytes, length);
		Record read;
		CBuffer_t cursor = copy.Cursor();
		EXPECT_FALSE(Network::TryDeserialize(cursor, read));
		EXPECT_GE(cursor.m_Data, copy.m_Bytes.get());
		EXPECT_EQ(cursor.m_Data + cursor.m_Size, copy.m_Bytes.get() + length);
		// Nothing reserved beyond what the input could hold.
		EXPECT_LE(std::get<3>(read).capacity(), length);
		EXPECT_LE(std::get<9>(read).capacity(), length);
		for (auto const& inner : std::get<9>(read))
			EXPECT_LE(inner.capacity() * sizeof(uint32_t), length);
		// The plain form agrees with the checked one.
		Record again;
		EXPECT_EQ(Network::Deserialize(copy.Cursor(), again), cursor);
	}
}

TEST(Serialization, DamagedCountsInsideARecordStayBounded)
{
	// Overwrite each 8-byte window of a valid record with a huge count: whatever is read, no
	// container grows past the input and nothing is read outside it.
	using Record = std::tuple<std::vector<uint64_t>, std::vector<std::string>, std::map<uint64_t, uint64_t>,
		std::vector<std::vector<uint16_t>>>;
	Record const full({1, 2, 3}, {"a", "bc"}, {{4, 5}}, {{6}, {7, 8}});
	Bytes const bytes = Encode(full);
	for (uint64_t at = 0; at + 8 <= bytes.size(); ++at)
	{
		for (uint64_t count : {uint64_t(1) << 40, ~uint64_t(0) / 2})
		{
			Bytes damaged = bytes;
			Network::Serialize(Buffer_t(damaged.data() + at, 8), count);
			ExactCopy copy(damaged, damaged.size());
			Record read;
			Network::Deserialize(copy.Cursor(), read);
			EXPECT_LE(std::get<0>(read).capacity(), bytes.size());
			EXPECT_LE(std::get<1>(read).capacity(), bytes.size());
			EXPECT_LE(std::get<2>(read).size(), bytes.size());
			EXPECT_LE(std::get<3>(read).capacity(), bytes.size());
		}
	}
}

TEST(Serialization, VectorsAndCaseInsensitiveNames)
{
	EXPECT_EQ(Encode(VECTOR3<double, double, double>(1.0, 2.0, 3.0)),
		(Bytes{0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 0x40, 0x00, 0, 0, 0, 0, 0, 0, 0x40, 0x08, 0, 0, 0, 0, 0, 0}));
	EXPECT_EQ(Network::GetSerializedSize(VECTOR2<uint64_t, uint8_t>()), 9u);
	EXPECT_EQ(Network::GetSerializedSize(VECTOR3<uint8_t, uint64_t, uint8_t>()), 10u);
	using Nested = VECTOR2<VECTOR2<int64_t, int64_t>, uint64_t>;
	Nested const nested({-1, 2}, 3);
	Bytes const nestedBytes = Encode(nested);
	ASSERT_EQ(nestedBytes.size(), 24u);
	EXPECT_EQ(nestedBytes[7], 0xFF);
	EXPECT_EQ(nestedBytes[15], 2);
	EXPECT_EQ(nestedBytes[23], 3);
	std::vector<Nested> list;
	EXPECT_EQ(Network::Deserialize(CBuffer_t(Encode(std::vector<Nested>{nested, nested})), list).m_Size, 0u);
	ASSERT_EQ(list.size(), 2u);
	EXPECT_EQ(list[1].x.x, -1);
	EXPECT_EQ(list[1].z, 3u);

	// Only the display text is stored; reading it back restores the comparison form.
	CaseInsensitiveString const name("  Captain Nemo");
	EXPECT_EQ(Network::GetSerializedSize(name), 15u);
	Bytes const nameBytes = Encode(name);
	EXPECT_EQ(nameBytes, Encode(std::string("  Captain Nemo")));
	CaseInsensitiveString read;
	EXPECT_EQ(Network::Deserialize(CBuffer_t(nameBytes), read).m_Size, 0u);
	EXPECT_EQ(read.GetString(), "  Captain Nemo");
	EXPECT_EQ(read, CaseInsensitiveString("captain nemo"));
	// A text without terminator is not read, and the target is left empty.
	Bytes const unterminated = {'a', 'b'};
	EXPECT_EQ(Network::Deserialize(CBuffer_t(unterminated), read), CBuffer_t(unterminated));
	EXPECT_EQ(read.GetString(), "");
	// As a map key, e.g. a column of names.
	std::map<CaseInsensitiveString, uint64_t> byName;
	Network::Deserialize(CBuffer_t(Encode(std::map<CaseInsensitiveString, uint64_t>{{name, 7}})), byName);
	EXPECT_EQ(byName.at(CaseInsensitiveString("CAPTAIN NEMO")), 7u);
}
