// Fixed-point universe positions: the documented vectors as one table, and differential checks on
// random values against the compiler's 128-bit integers and quad floats and Boost.Multiprecision.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <string>

#include "universe/universeposition.h"
#include "universe/universeposition_quad.h"

namespace
{
using S128 = __int128;
using U128 = unsigned __int128;
using V3L = VECTOR3<long, long, long>;
using V3U = VECTOR3<unsigned long, unsigned long, unsigned long>;
using V3D = VECTOR3<double, double, double>;
using V3I = VECTOR3<int128_t, int128_t, int128_t>;
using V3H = VECTOR3<int256_t, int256_t, int256_t>;
using HP = UniversePositionHighPrecision_t;
using Big = boost::multiprecision::cpp_int;

constexpr double cNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double cInf = std::numeric_limits<double>::infinity();

int128_t I128(S128 v) { return int128_t(static_cast<std::int64_t>(v >> 64), static_cast<std::uint64_t>(v)); }
S128 Native(int128_t const& v) { return static_cast<S128>((U128(static_cast<std::uint64_t>(v.m_High)) << 64) | v.m_Low); }

// Exact value of an int256_t, and the int256_t of an integer reduced modulo 2^256.
Big Value(int256_t const& v)
{
    Big r = 0;
    for (std::uint64_t const w : v.m_Words)
        r = (r << 64) | Big(w);
    if (v.IsNegative())
        r -= Big(1) << 256;
    return r;
}
int256_t Wrap(Big v)
{
    Big const mod = Big(1) << 256;
    v %= mod;
    if (v < 0)
        v += mod;
    int256_t r;
    for (int k = 3; k >= 0; --k, v >>= 64)
        r.m_Words[static_cast<std::size_t>(k)] = static_cast<std::uint64_t>(v & Big(~std::uint64_t(0)));
    return r;
}
Big Pow2(int n) { return Big(1) << n; }
// A 128-bit value seen as a 256-bit integer (sign-extended), so both widths share one table.
Big Value(int128_t const& v) { return Value(int256_t({v.m_High < 0 ? ~0ull : 0ull, v.m_High < 0 ? ~0ull : 0ull, static_cast<std::uint64_t>(v.m_High), v.m_Low})); }

UniversePosition_t LowX(int128_t x) { return UniversePosition_t(V3I(x, {}, {})); }
HP HighX(int256_t x) { return HP(V3H(x, {}, {})); }
UniverseQuad_t Quad(double v) { return UniverseQuad_t(v); }

struct Vector_t
{
    std::string name;
    Big actual;
    Big expected;
};

TEST(UniversePosition, DocumentedVectors)
{
    UniversePosition_t const minusOne = LowX(I128(-1));
    HP const hpMinusOne = HighX(int256_t::FromInt64(-1));
    UniversePosition_t const sector(V3L(-1, 0, 2), V3U(0, 0, 0));
    UniversePosition_t const a = LowX(I128(12345));
    HP const ha = HighX(Wrap(Big(987654321)));
    HP const hb = ha + HighX(int256_t::FromInt64(3));
    HP const far = HighX(Wrap(Pow2(200)));

    std::vector<Vector_t> const table = {
        // sector split and the sector-and-position constructor
        {"sector ctor x", Value(sector.x), -Pow2(63)},
        {"sector ctor y", Value(sector.y), 0},
        {"sector ctor z", Value(sector.z), Pow2(64)},
        {"position 2^63 reaches next sector", Value(UniversePosition_t(V3L(4, 0, 0), V3U(1ull << 63, 0, 0)).x),
         Value(UniversePosition_t(V3L(5, 0, 0), V3U(0, 0, 0)).x)},
        {"-1 step: sector", minusOne.GetSector().x, -1},
        {"-1 step: position", minusOne.GetPositionInSector().x, (Pow2(63) - 1)},
        {"2^63-1: sector", LowX(I128((S128(1) << 63) - 1)).GetSector().x, 0},
        {"position relative to the next sector", static_cast<long>(LowX(I128(5)).GetPositionInSector(V3L(1, 0, 0)).x), 5 - Pow2(63)},
        // from double, low precision
        {"1.0", Value(UniversePosition_t(V3D(1.0, 0, 0)).x), 256},
        {"half step", Value(UniversePosition_t(V3D(0.001953125, 0, 0)).x), 1},
        {"minus half step", Value(UniversePosition_t(V3D(-0.001953125, 0, 0)).x), -1},
        {"0.0019", Value(UniversePosition_t(V3D(0.0019, 0, 0)).x), 0},
        {"NaN", Value(UniversePosition_t(V3D(cNaN, 0, 0)).x), 0},
        {"+inf", Value(UniversePosition_t(V3D(cInf, 0, 0)).x), 0},
        {"-inf", Value(UniversePosition_t(V3D(-cInf, 0, 0)).x), 0},
        {"beyond the double range after scaling", Value(UniversePosition_t(V3D(0x1p1023, 0, 0)).x), 0},
        {"2^120 units wraps modulo 2^128", Value(UniversePosition_t(V3D(0x1p120 + 0x1p90, 0, 0)).x), Pow2(98)},
        {"add (-1,0,0) steps", Value((UniversePosition_t() + V3L(-1, 0, 0)).x), -1},
        // 128-bit products
        {"7 * 0.5", Value(I128(7) * 0.5), 4},
        {"-7 * 0.5", Value(I128(-7) * 0.5), -4},
        {"3 * 0.25", Value(I128(3) * 0.25), 1},
        {"0 * 1e300", Value(I128(0) * 1e300), 0},
        {"2^120+1 rounded to 113 bits", Value(I128((S128(1) << 120) + 1) * 1.0), Pow2(120)},
        {"128-bit * NaN", Value(I128(7) * cNaN), 0},
        {"128-bit * inf", Value(I128(7) * cInf), 0},
        {"128-bit overflow", Value(I128(S128(1) << 125) * 8.0), 0},
        {"-2^127 still fits", Value(I128(S128(1) << 125) * -4.0), -Pow2(127)},
        // high precision
        {"HP -1: low precision", Value(hpMinusOne.GetLowPrecision().x), -1},
        {"HP -1: sector", hpMinusOne.GetSector().x, -1},
        {"HP -1: position", hpMinusOne.GetPositionInSector().x, Pow2(63) - 1},
        {"HP -1: word 3", hpMinusOne.GetWords().x[3], ~0ull},
        {"HP -1: word 0", hpMinusOne.GetWords().x[0], ~0ull},
        {"HP 1.0", Value(HP(V3D(1.0, 0, 0)).x), Pow2(136)},
        {"HP 1.0 word 1", HP(V3D(1.0, 0, 0)).x.m_Words[1], 256},
        {"HP -1.0 word 0", HP(V3D(-1.0, 0, 0)).x.m_Words[0], ~0ull},
        {"HP -1.0 word 1", HP(V3D(-1.0, 0, 0)).x.m_Words[1], Pow2(64) - 256},
        {"HP half step", Value(HP(V3D(0x1p-137, 0, 0)).x), 1},
        {"HP minus half step", Value(HP(V3D(-0x1p-137, 0, 0)).x), -1},
        {"HP 2^-140", Value(HP(V3D(0x1p-140, 0, 0)).x), 0},
        {"HP NaN", Value(HP(V3D(cNaN, 0, 0)).x), 0},
        {"HP inf", Value(HP(V3D(-cInf, 0, 0)).x), 0},
        {"HP -0.001 low precision floors", Value(HP(V3D(-0.001, 0, 0)).GetLowPrecision().x), -1},
        {"LP -0.001 rounds", Value(UniversePosition_t(V3D(-0.001, 0, 0)).x), 0},
        {"quad NaN", Value(UniversePositionHighPrecisionFromQuad({UniverseQuad_t(cNaN), Quad(0), Quad(0)}).x), 0},
        {"quad 2^2000", Value(UniversePositionHighPrecisionFromQuad({ldexp(Quad(1), 2000), Quad(0), Quad(0)}).x), 0},
        {"quad half step", Value(UniversePositionHighPrecisionFromQuad({Quad(0x1p-137), Quad(0), Quad(0)}).x), 1},
        {"quad 2.5 steps", Value(UniversePositionHighPrecisionFromQuad({Quad(2.5 * 0x1p-136), Quad(0), Quad(0)}).x), 3},
        {"int256 from quad 2.7", Value(Int256FromQuad(Quad(2.7))), 2},
        {"int256 from quad -2.7", Value(Int256FromQuad(Quad(-2.7))), -2},
        {"int256 from quad NaN", Value(Int256FromQuad(UniverseQuad_t(cNaN))), 0},
        {"int256 from quad wraps modulo 2^256", Value(Int256FromQuad(ldexp(Quad(1), 256) + ldexp(Quad(1), 150))), Pow2(150)},
        {"2^130+1 rounded to 113 bits", Value(Wrap(Pow2(130) + 1) * 1.0), Pow2(130)},
        {"-5 * 0.5", Value(int256_t::FromInt64(-5) * 0.5), -3},
        {"256-bit * NaN", Value(int256_t::FromInt64(5) * cNaN), 0},
        {"256-bit * -inf", Value(int256_t::FromInt64(5) * -cInf), 0},
        {"256-bit overflow", Value(Wrap(Pow2(253)) * 4.0), 0},
        {"interpolate 0", Value(Interpolate(ha, hb, 0.0).x), Value(ha.x)},
        {"interpolate 1", Value(Interpolate(ha, hb, 1.0).x), Value(hb.x)},
        {"interpolate 0.5 of 3 steps", Value(Interpolate(ha, hb, 0.5).x), Value(ha.x) + 2},
        {"interpolate -1 extrapolates", Value(Interpolate(ha, hb, -1.0).x), Value(ha.x) - 3},
        {"interpolate NaN stays", Value(Interpolate(ha, hb, cNaN).x), Value(ha.x)},
        {"interpolate inf stays", Value(Interpolate(ha, hb, cInf).x), Value(ha.x)},
        {"interpolate overflow stays", Value(Interpolate(HP(), far, 0x1p60).x), 0},
        {"HP from LP keeps the words", Value(HP(a).x), 12345 * Pow2(128)},
        {"HP sector ctor", Value(HP(V3L(-1, 0, 2), V3U(7, 0, 0)).x), (-Pow2(63) + 7) * Pow2(128)},
    };
    for (Vector_t const& v : table)
        EXPECT_EQ(v.actual, v.expected) << v.name;
}

TEST(UniversePosition, OrderingLengthAndShift)
{
    auto const p = [](S128 x, S128 y, S128 z) { return UniversePosition_t(V3I(I128(x), I128(y), I128(z))); };
    std::set<UniversePosition_t> const ordered = {p(1, 0, 0), p(0, 9, 9), p(0, 0, 0), p(-5, 0, 0), p(2, 3, 5), p(2, 3, 4)};
    std::vector<UniversePosition_t> const expected = {p(-5, 0, 0), p(0, 0, 0), p(0, 9, 9), p(1, 0, 0), p(2, 3, 4), p(2, 3, 5)};
    EXPECT_TRUE(std::equal(ordered.begin(), ordered.end(), expected.begin(), expected.end()));

    UniversePosition_t const l = p(768, 1024, 0);
    EXPECT_EQ(l.Length(), 5.0);
    EXPECT_EQ(l.SquaredLength(), 25.0);
    EXPECT_EQ(HP(l).Length(), 5.0);
    EXPECT_EQ(HP(l).SquaredLength(), 25.0);

    V3I const shifted = V3I(I128(-1), I128(1), I128(0)) << 63;
    EXPECT_EQ(Native(shifted.x), -(S128(1) << 63));
    EXPECT_EQ(Native(shifted.y), S128(1) << 63);
}

class UniversePositionRandom : public ::testing::Test
{
protected:
    std::mt19937_64 m_Random{0x5eed16};
    std::uint64_t Word() { return m_Random(); }
    S128 Any128() { return static_cast<S128>((U128(Word()) << 64) | Word()); }
    // Values of every magnitude, not only near 2^127.
    S128 Spread128() { return Any128() >> (Word() % 127); }
    int256_t Any256() { return int256_t({Word(), Word(), Word(), Word()}); }
    double AnyDouble(int minExp, int maxExp)
    {
        std::uniform_real_distribution<double> mantissa(1.0, 2.0);
        std::uniform_int_distribution<int> exponent(minExp, maxExp);
        return std::ldexp(mantissa(m_Random), exponent(m_Random)) * ((Word() & 1) ? -1.0 : 1.0);
    }
};

TEST_F(UniversePositionRandom, Int128MatchesNativeArithmetic)
{
    for (int i = 0; i < 20000; ++i)
    {
        S128 const a = Spread128(), b = Spread128();
        unsigned long const n = Word() % 128;
        ASSERT_EQ(Native(I128(a) + I128(b)), static_cast<S128>(U128(a) + U128(b)));
        ASSERT_EQ(Native(I128(a) - I128(b)), static_cast<S128>(U128(a) - U128(b)));
        ASSERT_EQ(Native(I128(a) << n), static_cast<S128>(U128(a) << n));
        ASSERT_EQ(Native(I128(a) >> n), a >> n);
        ASSERT_EQ(I128(a) < I128(b), a < b);

        // Sector split and its inverse.
        UniversePosition_t const p = LowX(I128(a));
        ASSERT_EQ(p.GetSector().x, static_cast<long>(a >> 63));
        ASSERT_EQ(p.GetPositionInSector().x, static_cast<unsigned long>(U128(a) & ((U128(1) << 63) - 1)));
        // The sector index keeps 64 bits, so the split is lossless below 2^126 steps.
        if ((a >> 126) == 0 || (a >> 126) == -1)
        {
            ASSERT_EQ(UniversePosition_t(p.GetSector(), p.GetPositionInSector()).x, p.x);
        }
        ASSERT_EQ(HP(p).GetLowPrecision().x, p.x);
    }
}

TEST_F(UniversePositionRandom, ProductsMatchQuadFloat)
{
    // __float128 has the same 113-bit significand and exponent range as the product's arithmetic.
    for (int i = 0; i < 20000; ++i)
    {
        S128 const a = Spread128();
        double const b = AnyDouble(-40, 10);
        __float128 const p = static_cast<__float128>(a) * static_cast<__float128>(b);
        __float128 const limit = static_cast<__float128>(U128(1) << 126);
        if (p >= limit || p <= -limit)
            continue;
        // Truncating p + 0.5 (p - 0.5) is the floor (ceiling) on that side of zero.
        __float128 const shifted = p >= 0 ? p + __float128(0.5) : p - __float128(0.5);
        S128 const rounded = static_cast<S128>(shifted);
        ASSERT_EQ(Native(I128(a) * b), rounded) << static_cast<double>(a) << " * " << b;

        // The 256-bit product agrees for the same values, and for them scaled by 2^64 when the
        // product is exact.
        int256_t const wide = Wrap(Big(static_cast<long long>(a >> 64)) * Pow2(64) + Big(static_cast<unsigned long long>(static_cast<std::uint64_t>(a))));
        ASSERT_EQ(Value(wide * b), Big(static_cast<long long>(rounded >> 64)) * Pow2(64) + Big(static_cast<unsigned long long>(static_cast<std::uint64_t>(rounded))));
    }
}

TEST_F(UniversePositionRandom, Int256MatchesMultiprecision)
{
    for (int i = 0; i < 5000; ++i)
    {
        int256_t const a = Any256(), b = Any256();
        Big const va = Value(a), vb = Value(b);
        ASSERT_EQ(a + b, Wrap(va + vb));
        ASSERT_EQ(a - b, Wrap(va - vb));
        ASSERT_EQ(-a, Wrap(-va));
        ASSERT_EQ(a < b, va < vb);
        ASSERT_EQ(Int256FromCppInt(Int256ToCppInt(a)), a);
        ASSERT_EQ(Big(Int256ToCppInt(a)), va);

        // Words and array form are inverse; the quad form is exact for 113 significant bits.
        HP const p(V3H(a, b, a));
        ASSERT_EQ(HP(p.GetWords()).x, a);
        ASSERT_EQ(HP(p.GetWords()).y, b);
        int256_t const small = Wrap(va >> (143 + Word() % 100));
        HP const q = HighX(small);
        ASSERT_EQ(UniversePositionHighPrecisionFromQuad(ToQuad(q)).x, small);
    }
}

TEST_F(UniversePositionRandom, DoubleConversions)
{
    for (int i = 0; i < 20000; ++i)
    {
        // High precision holds every double from 2^-83 to below 2^119 exactly.
        double const v = AnyDouble(-83, 118);
        HP const h(V3D(v, -v, 0));
        ASSERT_EQ(V3D(h).x, v);
        ASSERT_EQ(V3D(h).y, -v);

        // Low precision: round(v * 256) with halves away from zero, checked in quad floats.
        double const w = AnyDouble(-12, 100);
        __float128 const scaled = static_cast<__float128>(w) * 256;
        __float128 const half = scaled >= 0 ? scaled + __float128(0.5) : scaled - __float128(0.5);
        ASSERT_EQ(Native(UniversePosition_t(V3D(w, 0, 0)).x), static_cast<S128>(half)) << w;

        // Multiples of a step below 2^45 convert back unchanged.
        double const m = std::ldexp(std::trunc(AnyDouble(0, 52)), -8);
        ASSERT_EQ(V3D(UniversePosition_t(V3D(m, 0, 0))).x, m);

        // To double is within rounding of the exact value.
        S128 const c = Spread128();
        double const exact = static_cast<double>(static_cast<__float128>(c) / 256);
        double const got = V3D(LowX(I128(c))).x;
        ASSERT_LE(std::fabs(got - exact), 2 * std::fabs(exact) * std::numeric_limits<double>::epsilon()) << got << " " << exact;
    }
}
} // namespace
