#include "common/serialization.h"

#include "common/algorithms.h"
#include "common/crossplatform.h"

int16_t signed_htons(int16_t value)
{
	return int16_t(__builtin_bswap16(uint16_t(value)));
}
int16_t signed_ntohs(uint16_t value)
{
	return int16_t(__builtin_bswap16(value));
}
int32_t signed_htonl(int32_t value)
{
	return int32_t(__builtin_bswap32(uint32_t(value)));
}
int32_t signed_ntohl(uint32_t value)
{
	return int32_t(__builtin_bswap32(value));
}
int64_t signed_htonll(int64_t value)
{
	return int64_t(htonll(uint64_t(value)));
}
int64_t signed_ntohll(uint64_t value)
{
	return int64_t(ntohll(value));
}

void htonwchar(uint8_t* destination, char16_t const* source, uint64_t count)
{
	for (uint64_t i = 0; i < count; ++i)
	{
		destination[2 * i] = uint8_t(source[i] >> 8);
		destination[2 * i + 1] = uint8_t(source[i]);
	}
}

void ntohwchar(char16_t* destination, uint8_t const* source, uint64_t count)
{
	for (uint64_t i = 0; i < count; ++i)
		destination[i] = char16_t((source[2 * i] << 8) | source[2 * i + 1]);
}

namespace Network
{

bool ReadCharArray(CBuffer_t& c, char* out, uint64_t count)
{
	if (out == nullptr || count > c.m_Size)
		return false;
	if (count)
		std::memcpy(out, c.m_Data, count);
	out[count] = 0;
	detail::Advance(c, count);
	return true;
}

bool WriteUTF16Field(Buffer_t& c, char16_t const* data, int64_t count)
{
	if (data == nullptr)
		return false;
	uint64_t const units = count >= 0 ? uint64_t(count) : std::char_traits<char16_t>::length(data) + 1;
	if (units > c.m_Size / 2)
		return false;
	htonwchar(c.m_Data, data, units);
	detail::Advance(c, 2 * units);
	return true;
}

bool ReadUTF16Array(CBuffer_t& c, char16_t* out, uint64_t count)
{
	if (out == nullptr || count > c.m_Size / 2)
		return false;
	ntohwchar(out, c.m_Data, count);
	out[count] = 0;
	detail::Advance(c, 2 * count);
	return true;
}

bool ReadString(CBuffer_t& c, std::string& s, int64_t count)
{
	if (count >= 0)
	{
		if (uint64_t(count) > c.m_Size)
			return false;
		s.assign(reinterpret_cast<char const*>(c.m_Data), std::size_t(count));
		detail::Advance(c, uint64_t(count));
		return true;
	}
	if (c.m_Size == 0)
		return false;
	void const* zero = std::memchr(c.m_Data, 0, c.m_Size);
	if (zero == nullptr)
		return false;
	uint64_t const length = uint64_t(static_cast<uint8_t const*>(zero) - c.m_Data);
	s.assign(reinterpret_cast<char const*>(c.m_Data), length);
	detail::Advance(c, length + 1);
	return true;
}

bool ReadU16String(CBuffer_t& c, std::u16string& s, int64_t count)
{
	uint64_t units;
	uint64_t consumed;
	if (count >= 0)
	{
		if (uint64_t(count) > c.m_Size / 2)
			return false;
		units = uint64_t(count);
		consumed = 2 * units;
	}
	else
	{
		// Units sit at even offsets from the cursor; a trailing odd byte is never looked at.
		uint64_t const whole = c.m_Size / 2;
		units = 0;
		while (units < whole && (c.m_Data[2 * units] | c.m_Data[2 * units + 1]) != 0)
			++units;
		if (units == whole)
			return false;
		consumed = 2 * units + 2;
	}
	s.resize(units);
	ntohwchar(s.data(), c.m_Data, units);
	detail::Advance(c, consumed);
	return true;
}


bool Serializer<std::string>::Read(CBuffer_t& c, std::string& s)
{
	return ReadString(c, s, -1);
}

bool Serializer<std::u16string>::Write(Buffer_t& c, std::u16string const& s)
{
	return WriteUTF16Field(c, s.c_str(), int64_t(s.size() + 1));
}

bool Serializer<std::u16string>::Read(CBuffer_t& c, std::u16string& s)
{
	return ReadU16String(c, s, -1);
}

uint64_t Serializer<CaseInsensitiveString>::Size(CaseInsensitiveString const& s)
{
	return s.GetString().size() + 1;
}

bool Serializer<CaseInsensitiveString>::Write(Buffer_t& c, CaseInsensitiveString const& s)
{
	return Serializer<std::string>::Write(c, s.GetString());
}

bool Serializer<CaseInsensitiveString>::Read(CBuffer_t& c, CaseInsensitiveString& s)
{
	std::string text;
	bool const ok = ReadString(c, text, -1);
	s.Set(std::move(text));
	return ok;
}

} // namespace Network
