// Positions in space as exact fixed-point integers.
//
// `int128_t` and `int256_t` are our own two's-complement integers held as 64-bit words, the most
// significant (signed) word first; sums, differences and shifts wrap silently. `UniversePosition_t`
// holds three 128-bit coordinates with 8 fractional bits (one step is 1/256 unit); the sector is the
// coordinate shifted right by 63, the position in sector its low 63 bits.
// `UniversePositionHighPrecision_t` holds three 256-bit coordinates with 136 fractional bits whose
// top two words are exactly the low-precision coordinate.
//
// Conversions from doubles round halves away from zero and turn NaN, infinities and products beyond
// the double range into 0. Products with a double whose factor is not finite or whose rounded result
// does not fit the integer give 0. Everything here is a value type: no state, no locks, no allocation.
// The 113-bit floating form lives in universeposition_quad.h (include it only from .cpp files).
#pragma once

#include <array>
#include <compare>
#include <cstdint>

#include "common/math.h"

struct int128_t
{
    // Value = m_High * 2^64 + m_Low. Member order makes the defaulted comparison the signed one.
    std::int64_t m_High = 0;
    std::uint64_t m_Low = 0;

    constexpr int128_t() = default;
    constexpr int128_t(std::int64_t high, std::uint64_t low) : m_High(high), m_Low(low) {}
    // Sign-extended.
    static constexpr int128_t FromInt64(std::int64_t v) { return int128_t(v < 0 ? -1 : 0, static_cast<std::uint64_t>(v)); }

    constexpr auto operator<=>(int128_t const&) const = default;
    constexpr bool operator==(int128_t const&) const = default;

    int128_t& operator+=(int128_t const& o);
    int128_t& operator-=(int128_t const& o);
};

int128_t operator+(int128_t const& a, int128_t const& b);
int128_t operator-(int128_t const& a, int128_t const& b);
int128_t operator-(int128_t const& a);
int128_t operator<<(int128_t const& a, unsigned long n);
// Arithmetic shift.
int128_t operator>>(int128_t const& a, unsigned long n);
// The integer times the double, rounded at 113 significant bits and then to an integer with halves
// away from zero; 0 when the factor is NaN or infinite or the result does not fit in 128 bits.
int128_t operator*(int128_t const& a, double b);

struct int256_t
{
    // m_Words[0] is the most significant word and carries the sign (read it as signed);
    // value = w0 * 2^192 + w1 * 2^128 + w2 * 2^64 + w3.
    std::array<std::uint64_t, 4> m_Words{};

    constexpr int256_t() = default;
    constexpr explicit int256_t(std::array<std::uint64_t, 4> const& words) : m_Words(words) {}
    static constexpr int256_t FromInt64(std::int64_t v)
    {
        std::uint64_t const s = v < 0 ? ~std::uint64_t(0) : 0;
        return int256_t({s, s, s, static_cast<std::uint64_t>(v)});
    }
    // The low-precision coordinate in words 0 and 1, fraction words zero (that is, c * 2^128).
    static constexpr int256_t FromHigh128(int128_t const& c)
    {
        return int256_t({static_cast<std::uint64_t>(c.m_High), c.m_Low, 0, 0});
    }
    constexpr bool IsNegative() const { return (m_Words[0] >> 63) != 0; }

    std::strong_ordering operator<=>(int256_t const& o) const;
    constexpr bool operator==(int256_t const&) const = default;

    int256_t& operator+=(int256_t const& o);
    int256_t& operator-=(int256_t const& o);
};

int256_t operator+(int256_t const& a, int256_t const& b);
int256_t operator-(int256_t const& a, int256_t const& b);
int256_t operator-(int256_t const& a);
// As the 128-bit product: 113 significant bits, halves away from zero, 0 for a factor that is not
// finite or a result outside the signed 256-bit range.
int256_t operator*(int256_t const& a, double b);

// Each component shifted left, zeros entering (n = 63 turns a sector index into its first coordinate).
VECTOR3<int128_t, int128_t, int128_t> operator<<(VECTOR3<int128_t, int128_t, int128_t> const& v, unsigned long n);

struct UniversePosition_t : VECTOR3<int128_t, int128_t, int128_t>
{
    UniversePosition_t() = default;
    explicit UniversePosition_t(int) {}
    // sector * 2^63 + position; a position of 2^63 or more reaches into the next sector.
    UniversePosition_t(VECTOR3<long, long, long> const& sector, VECTOR3<unsigned long, unsigned long, unsigned long> const& position);
    UniversePosition_t(VECTOR3<int128_t, int128_t, int128_t> const& v) : VECTOR3(v) {}
    explicit UniversePosition_t(VECTOR3<double, double, double> const& v);

    UniversePosition_t& operator+=(UniversePosition_t const& o);
    // A signed offset counted in steps (not scaled).
    UniversePosition_t& operator+=(VECTOR3<long, long, long> const& steps);

    explicit operator VECTOR3<double, double, double>() const;
    double Length() const;
    double SquaredLength() const;
    VECTOR3<long, long, long> GetSector() const;
    VECTOR3<unsigned long, unsigned long, unsigned long> GetPositionInSector() const;
    // Low 64 bits of the offset from the origin of `sector` (outside 0..2^63-1 for a neighbour's point).
    VECTOR3<unsigned long, unsigned long, unsigned long> GetPositionInSector(VECTOR3<long, long, long> const& sector) const;
};

UniversePosition_t operator+(UniversePosition_t const& a, UniversePosition_t const& b);
UniversePosition_t operator-(UniversePosition_t const& a, UniversePosition_t const& b);
UniversePosition_t operator+(UniversePosition_t const& a, VECTOR3<long, long, long> const& steps);
UniversePosition_t operator-(UniversePosition_t const& a, VECTOR3<long, long, long> const& steps);

// The terrain of a space object: the sector coordinates and an object identifier. Identifiers up
// to 0xFFFFFFFF index the sector's object list; larger ones are ship identifiers, and the address
// then names that ship's own terrain whatever the sector says. Ordered by x, y, z, then identifier.
using TerrainAddress_t = VECTOR2<VECTOR3<long, long, long>, unsigned long>;

// One coordinate of a high-precision position: the four words, element 0 most significant.
// Packets that speak least significant word first reverse it in their one conversion.
using UniverseWords_t = std::array<unsigned long, 4>;

struct UniversePositionHighPrecision_t : VECTOR3<int256_t, int256_t, int256_t>
{
    UniversePositionHighPrecision_t() = default;
    explicit UniversePositionHighPrecision_t(int) {}
    UniversePositionHighPrecision_t(VECTOR3<long, long, long> const& sector, VECTOR3<unsigned long, unsigned long, unsigned long> const& position);
    explicit UniversePositionHighPrecision_t(UniversePosition_t const& low);
    UniversePositionHighPrecision_t(VECTOR3<int256_t, int256_t, int256_t> const& v) : VECTOR3(v) {}
    explicit UniversePositionHighPrecision_t(VECTOR3<UniverseWords_t, UniverseWords_t, UniverseWords_t> const& words);
    explicit UniversePositionHighPrecision_t(VECTOR3<double, double, double> const& v);

    UniversePositionHighPrecision_t& operator+=(UniversePositionHighPrecision_t const& o);

    explicit operator VECTOR3<double, double, double>() const;
    // Words 0 to 3 into elements 0 to 3 (most significant first).
    VECTOR3<UniverseWords_t, UniverseWords_t, UniverseWords_t> GetWords() const;
    double Length() const;
    double SquaredLength() const;
    // floor(c / 2^128): a negative fraction rounds toward minus infinity.
    UniversePosition_t GetLowPrecision() const;
    VECTOR3<long, long, long> GetSector() const;
    VECTOR3<unsigned long, unsigned long, unsigned long> GetPositionInSector() const;
};

UniversePositionHighPrecision_t operator+(UniversePositionHighPrecision_t const& a, UniversePositionHighPrecision_t const& b);
UniversePositionHighPrecision_t operator-(UniversePositionHighPrecision_t const& a, UniversePositionHighPrecision_t const& b);

template <typename P, typename T>
P Interpolate(P const& a, P const& b, T const& t);
// a + (b - a) * t per axis (t outside 0..1 extrapolates); an axis whose product is undefined (t not
// finite, or a result beyond 256 bits) does not move, so the result stays at a there.
template <>
UniversePositionHighPrecision_t Interpolate<UniversePositionHighPrecision_t, double>(
    UniversePositionHighPrecision_t const& a, UniversePositionHighPrecision_t const& b, double const& t);
