#include "universe/universeposition.h"

#include <cmath>

#include "universe/universeposition_quad.h"

namespace
{
using U128 = unsigned __int128;
using S128 = __int128;

U128 ToNative(int128_t const& a) { return (U128(static_cast<std::uint64_t>(a.m_High)) << 64) | a.m_Low; }
int128_t FromNative(U128 v) { return int128_t(static_cast<std::int64_t>(static_cast<std::uint64_t>(v >> 64)), static_cast<std::uint64_t>(v)); }

// Rounds an integer-valued-to-be quad product to an integer, halves away from zero.
UniverseQuad_t RoundHalfAway(UniverseQuad_t const& p)
{
    return p >= 0 ? floor(p + UniverseQuad_t(0.5)) : ceil(p - UniverseQuad_t(0.5));
}

// round(v * 2^scaleBits), halves away from zero, reduced modulo 2^(64 * count) into `count` words
// (most significant first); false when v or the scaled value is not finite.
template <std::size_t count>
bool WordsFromDouble(double v, int scaleBits, std::array<std::uint64_t, count>& words)
{
    words = {};
    if (!std::isfinite(v))
        return false;
    double const scaled = std::ldexp(v, scaleBits);
    if (!std::isfinite(scaled))
        return false;
    double const r = std::round(scaled);
    double m = std::fmod(std::fabs(r), std::ldexp(1.0, 64 * static_cast<int>(count)));
    for (std::size_t k = count; k-- > 0;)
    {
        words[k] = static_cast<std::uint64_t>(std::fmod(m, 0x1p64));
        m = std::floor(std::ldexp(m, -64));
    }
    if (r < 0)
    {
        bool carry = true;
        for (std::size_t k = count; k-- > 0;)
        {
            words[k] = ~words[k] + (carry ? 1 : 0);
            carry = carry && words[k] == 0;
        }
    }
    return true;
}

// The three exact pieces of a word, in the order they are added.
constexpr std::uint64_t cPieceMasks[3] = {0xFFFFFF0000000000ull, 0x000000FFFFFF0000ull, 0x000000000000FFFFull};

double ToDouble(int128_t const& c)
{
    double d = static_cast<double>(c.m_High) * 0x1p64;
    for (std::uint64_t const mask : cPieceMasks)
        d += static_cast<double>(c.m_Low & mask);
    return d * 0x1p-8;
}

double ToDouble(int256_t const& c) { return int256_t_detail::convert_to<double>(c) * 0x1p-136; }

UniverseCppInt256_t MagnitudeFromWords(std::array<std::uint64_t, 4> const& w)
{
    UniverseCppInt256_t m = 0;
    for (std::uint64_t const word : w)
        m = (m << 64) | UniverseCppInt256_t(word);
    return m;
}
} // namespace

// ---------------------------------------------------------------------------------------
// int128_t
// ---------------------------------------------------------------------------------------

int128_t& int128_t::operator+=(int128_t const& o) { return *this = *this + o; }
int128_t& int128_t::operator-=(int128_t const& o) { return *this = *this - o; }

int128_t operator+(int128_t const& a, int128_t const& b) { return FromNative(ToNative(a) + ToNative(b)); }
int128_t operator-(int128_t const& a, int128_t const& b) { return FromNative(ToNative(a) - ToNative(b)); }
int128_t operator-(int128_t const& a) { return FromNative(U128(0) - ToNative(a)); }
int128_t operator<<(int128_t const& a, unsigned long n) { return n >= 128 ? int128_t() : FromNative(ToNative(a) << n); }
int128_t operator>>(int128_t const& a, unsigned long n)
{
    return FromNative(static_cast<U128>(static_cast<S128>(ToNative(a)) >> (n >= 128 ? 127 : n)));
}

int128_t operator*(int128_t const& a, double b)
{
    if (!std::isfinite(b))
        return {};
    U128 const bits = ToNative(a);
    bool const negative = a.m_High < 0;
    U128 const magnitude = negative ? U128(0) - bits : bits;
    UniverseCppInt256_t value = (UniverseCppInt256_t(static_cast<std::uint64_t>(magnitude >> 64)) << 64) |
                                UniverseCppInt256_t(static_cast<std::uint64_t>(magnitude));
    if (negative)
        value = -value;
    UniverseQuad_t const r = RoundHalfAway(UniverseQuad_t(value) * UniverseQuad_t(b));
    if (r >= ldexp(UniverseQuad_t(1), 127) || r < -ldexp(UniverseQuad_t(1), 127))
        return {};
    UniverseCppInt256_t const result = r.convert_to<UniverseCppInt256_t>();
    UniverseCppInt256_t const m = abs(result);
    U128 const out = (U128(static_cast<std::uint64_t>(m >> 64)) << 64) |
                     static_cast<std::uint64_t>(m & UniverseCppInt256_t(~std::uint64_t(0)));
    return FromNative(result < 0 ? U128(0) - out : out);
}

VECTOR3<int128_t, int128_t, int128_t> operator<<(VECTOR3<int128_t, int128_t, int128_t> const& v, unsigned long n)
{
    return {v.x << n, v.y << n, v.z << n};
}

// ---------------------------------------------------------------------------------------
// int256_t
// ---------------------------------------------------------------------------------------

std::strong_ordering int256_t::operator<=>(int256_t const& o) const
{
    if (auto const c = static_cast<std::int64_t>(m_Words[0]) <=> static_cast<std::int64_t>(o.m_Words[0]); c != 0)
        return c;
    for (std::size_t k = 1; k < 4; ++k)
        if (m_Words[k] != o.m_Words[k])
            return m_Words[k] <=> o.m_Words[k];
    return std::strong_ordering::equal;
}

int256_t& int256_t::operator+=(int256_t const& o)
{
    std::uint64_t carry = 0;
    for (std::size_t k = 4; k-- > 0;)
    {
        std::uint64_t const sum = m_Words[k] + o.m_Words[k];
        std::uint64_t const total = sum + carry;
        carry = (sum < m_Words[k] ? 1 : 0) + (total < sum ? 1 : 0);
        m_Words[k] = total;
    }
    return *this;
}

int256_t& int256_t::operator-=(int256_t const& o) { return *this += -o; }

int256_t operator+(int256_t const& a, int256_t const& b)
{
    int256_t r = a;
    return r += b;
}
int256_t operator-(int256_t const& a, int256_t const& b)
{
    int256_t r = a;
    return r -= b;
}
int256_t operator-(int256_t const& a)
{
    int256_t r;
    for (std::size_t k = 0; k < 4; ++k)
        r.m_Words[k] = ~a.m_Words[k];
    return r + int256_t::FromInt64(1);
}

int256_t operator*(int256_t const& a, double b)
{
    if (!std::isfinite(b))
        return {};
    UniverseQuad_t const r = RoundHalfAway(UniverseQuad_t(Int256ToCppInt(a)) * UniverseQuad_t(b));
    if (r >= ldexp(UniverseQuad_t(1), 255) || r < -ldexp(UniverseQuad_t(1), 255))
        return {};
    return Int256FromCppInt(r.convert_to<UniverseCppInt256_t>());
}

int256_t Int256FromCppInt(UniverseCppInt256_t const& v)
{
    UniverseCppInt256_t const m = abs(v);
    UniverseCppInt256_t const mask(~std::uint64_t(0));
    int256_t r;
    for (std::size_t k = 0; k < 4; ++k)
        r.m_Words[k] = static_cast<std::uint64_t>((m >> (64 * (3 - k))) & mask);
    return v < 0 ? -r : r;
}

UniverseCppInt256_t Int256ToCppInt(int256_t const& v)
{
    // The magnitude of -2^255 is 2^255, which the signed-magnitude type holds.
    if (v.IsNegative())
        return -MagnitudeFromWords((-v).m_Words);
    return MagnitudeFromWords(v.m_Words);
}

int256_t Int256FromQuad(UniverseQuad_t const& q)
{
    if (!isfinite(q))
        return {};
    UniverseQuad_t const a = trunc(abs(q));
    UniverseQuad_t const wordRange = ldexp(UniverseQuad_t(1), 64);
    int256_t r;
    for (std::size_t k = 0; k < 4; ++k)
    {
        UniverseQuad_t const word = fmod(floor(ldexp(a, -64 * static_cast<int>(3 - k))), wordRange);
        r.m_Words[k] = word.convert_to<std::uint64_t>();
    }
    return q < 0 ? -r : r;
}

namespace int256_t_detail
{
template <typename F>
F convert_to(int256_t const& v)
{
    using std::ldexp;
    F d = ldexp(F(static_cast<std::int64_t>(v.m_Words[0])), 192);
    for (std::size_t k = 1; k < 4; ++k)
        for (std::uint64_t const mask : cPieceMasks)
            d += ldexp(F(v.m_Words[k] & mask), 64 * static_cast<int>(3 - k));
    return d;
}
template double convert_to<double>(int256_t const& v);
template UniverseQuad_t convert_to<UniverseQuad_t>(int256_t const& v);
} // namespace int256_t_detail

// ---------------------------------------------------------------------------------------
// UniversePosition_t
// ---------------------------------------------------------------------------------------

UniversePosition_t::UniversePosition_t(VECTOR3<long, long, long> const& sector,
                                       VECTOR3<unsigned long, unsigned long, unsigned long> const& position)
{
    x = (int128_t::FromInt64(sector.x) << 63) + int128_t(0, position.x);
    y = (int128_t::FromInt64(sector.y) << 63) + int128_t(0, position.y);
    z = (int128_t::FromInt64(sector.z) << 63) + int128_t(0, position.z);
}

UniversePosition_t::UniversePosition_t(VECTOR3<double, double, double> const& v)
{
    int128_t* const out[3] = {&x, &y, &z};
    double const in[3] = {v.x, v.y, v.z};
    for (int i = 0; i < 3; ++i)
    {
        std::array<std::uint64_t, 2> words;
        WordsFromDouble(in[i], 8, words);
        *out[i] = int128_t(static_cast<std::int64_t>(words[0]), words[1]);
    }
}

UniversePosition_t& UniversePosition_t::operator+=(UniversePosition_t const& o) { return *this = *this + o; }
UniversePosition_t& UniversePosition_t::operator+=(VECTOR3<long, long, long> const& steps) { return *this = *this + steps; }

UniversePosition_t::operator VECTOR3<double, double, double>() const { return {ToDouble(x), ToDouble(y), ToDouble(z)}; }

double UniversePosition_t::SquaredLength() const
{
    VECTOR3<double, double, double> const d(*this);
    return (d.x * d.x + d.y * d.y) + d.z * d.z;
}
double UniversePosition_t::Length() const { return std::sqrt(SquaredLength()); }

namespace
{
long SectorOf(int128_t const& c)
{
    return static_cast<long>((static_cast<std::uint64_t>(c.m_High) << 1) | (c.m_Low >> 63));
}
} // namespace

VECTOR3<long, long, long> UniversePosition_t::GetSector() const { return {SectorOf(x), SectorOf(y), SectorOf(z)}; }

VECTOR3<unsigned long, unsigned long, unsigned long> UniversePosition_t::GetPositionInSector() const
{
    constexpr std::uint64_t mask = ~(std::uint64_t(1) << 63);
    return {x.m_Low & mask, y.m_Low & mask, z.m_Low & mask};
}

VECTOR3<unsigned long, unsigned long, unsigned long> UniversePosition_t::GetPositionInSector(VECTOR3<long, long, long> const& sector) const
{
    UniversePosition_t const d = *this - UniversePosition_t(sector, VECTOR3<unsigned long, unsigned long, unsigned long>());
    return {d.x.m_Low, d.y.m_Low, d.z.m_Low};
}

UniversePosition_t operator+(UniversePosition_t const& a, UniversePosition_t const& b)
{
    return UniversePosition_t(VECTOR3<int128_t, int128_t, int128_t>(a.x + b.x, a.y + b.y, a.z + b.z));
}
UniversePosition_t operator-(UniversePosition_t const& a, UniversePosition_t const& b)
{
    return UniversePosition_t(VECTOR3<int128_t, int128_t, int128_t>(a.x - b.x, a.y - b.y, a.z - b.z));
}
UniversePosition_t operator+(UniversePosition_t const& a, VECTOR3<long, long, long> const& s)
{
    return UniversePosition_t(VECTOR3<int128_t, int128_t, int128_t>(a.x + int128_t::FromInt64(s.x), a.y + int128_t::FromInt64(s.y),
                                                                    a.z + int128_t::FromInt64(s.z)));
}
UniversePosition_t operator-(UniversePosition_t const& a, VECTOR3<long, long, long> const& s)
{
    return UniversePosition_t(VECTOR3<int128_t, int128_t, int128_t>(a.x - int128_t::FromInt64(s.x), a.y - int128_t::FromInt64(s.y),
                                                                    a.z - int128_t::FromInt64(s.z)));
}

// ---------------------------------------------------------------------------------------
// UniversePositionHighPrecision_t
// ---------------------------------------------------------------------------------------

UniversePositionHighPrecision_t::UniversePositionHighPrecision_t(VECTOR3<long, long, long> const& sector,
                                                                 VECTOR3<unsigned long, unsigned long, unsigned long> const& position)
    : UniversePositionHighPrecision_t(UniversePosition_t(sector, position))
{
}

UniversePositionHighPrecision_t::UniversePositionHighPrecision_t(UniversePosition_t const& low)
    : VECTOR3(int256_t::FromHigh128(low.x), int256_t::FromHigh128(low.y), int256_t::FromHigh128(low.z))
{
}

UniversePositionHighPrecision_t::UniversePositionHighPrecision_t(VECTOR3<UniverseWords_t, UniverseWords_t, UniverseWords_t> const& w)
    : VECTOR3(int256_t(w.x), int256_t(w.y), int256_t(w.z))
{
}

UniversePositionHighPrecision_t::UniversePositionHighPrecision_t(VECTOR3<double, double, double> const& v)
{
    WordsFromDouble(v.x, 136, x.m_Words);
    WordsFromDouble(v.y, 136, y.m_Words);
    WordsFromDouble(v.z, 136, z.m_Words);
}

UniversePositionHighPrecision_t& UniversePositionHighPrecision_t::operator+=(UniversePositionHighPrecision_t const& o)
{
    x += o.x;
    y += o.y;
    z += o.z;
    return *this;
}

UniversePositionHighPrecision_t::operator VECTOR3<double, double, double>() const { return {ToDouble(x), ToDouble(y), ToDouble(z)}; }

VECTOR3<UniverseWords_t, UniverseWords_t, UniverseWords_t> UniversePositionHighPrecision_t::GetWords() const
{
    return {x.m_Words, y.m_Words, z.m_Words};
}

double UniversePositionHighPrecision_t::SquaredLength() const
{
    VECTOR3<double, double, double> const d(*this);
    return (d.x * d.x + d.y * d.y) + d.z * d.z;
}
double UniversePositionHighPrecision_t::Length() const { return std::sqrt(SquaredLength()); }

UniversePosition_t UniversePositionHighPrecision_t::GetLowPrecision() const
{
    auto const top = [](int256_t const& c) { return int128_t(static_cast<std::int64_t>(c.m_Words[0]), c.m_Words[1]); };
    return UniversePosition_t(VECTOR3<int128_t, int128_t, int128_t>(top(x), top(y), top(z)));
}

VECTOR3<long, long, long> UniversePositionHighPrecision_t::GetSector() const { return GetLowPrecision().GetSector(); }

VECTOR3<unsigned long, unsigned long, unsigned long> UniversePositionHighPrecision_t::GetPositionInSector() const
{
    return GetLowPrecision().GetPositionInSector();
}

UniversePositionHighPrecision_t operator+(UniversePositionHighPrecision_t const& a, UniversePositionHighPrecision_t const& b)
{
    return UniversePositionHighPrecision_t(VECTOR3<int256_t, int256_t, int256_t>(a.x + b.x, a.y + b.y, a.z + b.z));
}
UniversePositionHighPrecision_t operator-(UniversePositionHighPrecision_t const& a, UniversePositionHighPrecision_t const& b)
{
    return UniversePositionHighPrecision_t(VECTOR3<int256_t, int256_t, int256_t>(a.x - b.x, a.y - b.y, a.z - b.z));
}

template <>
UniversePositionHighPrecision_t Interpolate<UniversePositionHighPrecision_t, double>(
    UniversePositionHighPrecision_t const& a, UniversePositionHighPrecision_t const& b, double const& t)
{
    UniversePositionHighPrecision_t const d = b - a;
    return a + UniversePositionHighPrecision_t(VECTOR3<int256_t, int256_t, int256_t>(d.x * t, d.y * t, d.z * t));
}

// ---------------------------------------------------------------------------------------
// Quad form
// ---------------------------------------------------------------------------------------

UniversePositionHighPrecision_t UniversePositionHighPrecisionFromQuad(VECTOR3<UniverseQuad_t, UniverseQuad_t, UniverseQuad_t> const& q)
{
    auto const one = [](UniverseQuad_t const& v) {
        if (!std::isfinite(v.convert_to<double>()))
            return int256_t();
        return Int256FromQuad(RoundHalfAway(ldexp(v, 136)));
    };
    return UniversePositionHighPrecision_t(VECTOR3<int256_t, int256_t, int256_t>(one(q.x), one(q.y), one(q.z)));
}

VECTOR3<UniverseQuad_t, UniverseQuad_t, UniverseQuad_t> ToQuad(UniversePositionHighPrecision_t const& p)
{
    auto const one = [](int256_t const& c) { return ldexp(int256_t_detail::convert_to<UniverseQuad_t>(c), -136); };
    return {one(p.x), one(p.y), one(p.z)};
}
