// Gradient noise: the order and number of draws of the table fill, noise values against a plain
// evaluator written from the lattice rules, coordinates outside the 32-bit lattice range, and the
// octave sums.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "terrain/perlin.h"

namespace
{
constexpr int SIZE = Perlin::TABLE_SIZE;

// The tables as the generator must produce them, drawn here one after the other.
struct Reference_t
{
    int32_t p[SIZE];
    double g1[SIZE];
    std::vector<double> g[7]; // g[d]: SIZE entries of d components
};

double Component(std::mt19937& rng)
{
    uint32_t const draw = rng();
    return (static_cast<double>(draw % 2048) - 1024.0) / 1024.0;
}

std::unique_ptr<Reference_t> DrawReference(std::mt19937& rng, int dimensions)
{
    auto ref = std::make_unique<Reference_t>();
    for (int i = 0; i < 1024; ++i)
    {
        ref->p[i] = i;
        ref->g1[i] = Component(rng);
    }
    for (int i = 1023; i >= 1; --i)
        std::swap(ref->p[i], ref->p[rng() % 1024]);
    for (int i = 0; i < 1026; ++i)
    {
        ref->p[1024 + i] = ref->p[i];
        ref->g1[1024 + i] = ref->g1[i];
    }
    for (int d = 2; d <= dimensions; ++d)
    {
        std::vector<double>& g = ref->g[d];
        g.resize(size_t(SIZE) * d);
        for (int i = 0; i < 1024; ++i)
        {
            double* e = &g[size_t(i) * d];
            double len2 = 0;
            for (int k = 0; k < d; ++k)
            {
                e[k] = Component(rng);
                len2 += e[k] * e[k];
            }
            double const r = 1.0 / std::sqrt(len2);
            for (int k = 0; k < d; ++k)
                e[k] *= r;
        }
        for (size_t i = 0; i < size_t(1026) * d; ++i) // entries 1024 and 1025 first, then 2048 and 2049 from them
            g[size_t(1024) * d + i] = g[i];
    }
    return ref;
}

double const* Gradient(Perlin6D const& t, int d, int index)
{
    switch (d)
    {
    case 2: return t.Gradients2()[index];
    case 3: return t.Gradients3()[index];
    case 4: return t.Gradients4()[index];
    case 5: return t.Gradients5()[index];
    case 6: return t.Gradients6()[index];
    }
    return t.Gradients1() + index;
}

double Noise(Perlin6D const& t, int d, double const* v)
{
    switch (d)
    {
    case 2: return t.noise2(v);
    case 3: return t.noise3(v);
    case 4: return t.noise4(v);
    case 5: return t.noise5(v);
    case 6: return t.noise6(v);
    }
    return t.noise1(v[0]);
}

// A plain evaluator, valid where the lattice offset keeps a coordinate inside 32 bits.
struct Plain_t
{
    Perlin6D const& t;
    int d;
    int b[6][2];
    double r[6][2];

    Plain_t(Perlin6D const& table, int dimensions, double const* v) : t(table), d(dimensions)
    {
        for (int k = 0; k < d; ++k)
        {
            double const x = v[k] + 1048576.0;
            int32_t const i = static_cast<int32_t>(x);
            b[k][0] = i & 1023;
            b[k][1] = (b[k][0] + 1) & 1023;
            r[k][0] = x - i;
            r[k][1] = r[k][0] - 1;
        }
    }

    int GradientIndex(int const* c) const
    {
        int32_t const* p = t.Permutation();
        switch (d)
        {
        case 1: return p[c[0]];
        case 2: return p[c[1] + p[c[0]]];
        case 3: return c[2] + p[c[1] + p[c[0]]];
        case 4: return c[3] + p[c[2] + p[c[1] + p[c[0]]]];
        case 5: return c[4] + p[c[3] + p[c[2] + p[c[1] + p[c[0]]]]];
        default: return c[5] + p[c[4] + p[c[3] + p[c[2] + p[c[1] + p[c[0]]]]]];
        }
    }

    // Interpolates coordinate k over the corners chosen so far (`side`), coordinate 0 innermost.
    double Eval(int k, int* side) const
    {
        if (k < 0)
        {
            int c[6];
            for (int j = 0; j < d; ++j)
                c[j] = b[j][side[j]];
            double const* g = Gradient(t, d, GradientIndex(c));
            double dot = r[0][side[0]] * g[0];
            for (int j = 1; j < d; ++j)
                dot += r[j][side[j]] * g[j];
            return dot;
        }
        side[k] = 0;
        double const a = Eval(k - 1, side);
        side[k] = 1;
        double const bb = Eval(k - 1, side);
        double const r0 = r[k][0];
        double const s = r0 * r0 * (3 - 2 * r0);
        return a + s * (bb - a);
    }

    double Value() const
    {
        int side[6] = {};
        return Eval(d - 1, side);
    }
};

bool SameBits(double a, double b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

class PerlinTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        std::mt19937 rng(20261217);
        s_Table = std::make_unique<Perlin6D>(rng).release();
    }
    static void TearDownTestSuite()
    {
        delete s_Table;
        s_Table = nullptr;
    }

    static Perlin6D* s_Table;
};

Perlin6D* PerlinTest::s_Table = nullptr;
} // namespace

TEST(PerlinTables, FillDrawsEveryTableInOrderFromTheGenerator)
{
    std::mt19937 rng(7), refRng(7), counted(7);
    auto table = std::make_unique<Perlin6D>(rng);
    auto ref = DrawReference(refRng, 6);

    counted.discard(22527);
    EXPECT_TRUE(rng == counted) << "a Perlin6D takes 22,527 draws";
    EXPECT_TRUE(rng == refRng);

    EXPECT_EQ(0, std::memcmp(table->Permutation(), ref->p, sizeof ref->p));
    EXPECT_EQ(0, std::memcmp(table->Gradients1(), ref->g1, sizeof ref->g1));
    for (int d = 2; d <= 6; ++d)
        EXPECT_EQ(0, std::memcmp(Gradient(*table, d, 0), ref->g[d].data(), sizeof(double) * SIZE * d))
            << "gradients of dimension " << d;

    // The permutation is one: every index once in the lower half.
    std::vector<int> seen(1024);
    for (int i = 0; i < 1024; ++i)
        ++seen.at(table->Permutation()[i]);
    EXPECT_EQ(std::vector<int>(1024, 1), seen);
}

TEST(PerlinTables, EachLevelTakesItsDrawsAndTheNextObjectContinues)
{
    struct Case_t
    {
        int dimensions;
        unsigned long long draws;
    };
    for (Case_t c : {Case_t{1, 2047}, {2, 4095}, {3, 7167}, {4, 11263}, {5, 16383}, {6, 22527}})
    {
        std::mt19937 rng(99), expected(99);
        std::unique_ptr<Perlin> table;
        switch (c.dimensions)
        {
        case 1: table = std::make_unique<Perlin>(rng); break;
        case 2: table = std::make_unique<Perlin2D>(rng); break;
        case 3: table = std::make_unique<Perlin3D>(rng); break;
        case 4: table = std::make_unique<Perlin4D>(rng); break;
        case 5: table = std::make_unique<Perlin5D>(rng); break;
        default: table = std::make_unique<Perlin6D>(rng); break;
        }
        expected.discard(c.draws);
        EXPECT_TRUE(rng == expected) << c.dimensions << " dimensions";
    }

    // Same state, same tables; a second object from the same generator continues where the
    // first stopped.
    std::mt19937 a(5), b(5), skipped(5);
    auto first = std::make_unique<Perlin3D>(a);
    auto same = std::make_unique<Perlin3D>(b);
    auto second = std::make_unique<Perlin3D>(a);
    skipped.discard(7167);
    auto fromSkipped = std::make_unique<Perlin3D>(skipped);
    EXPECT_EQ(0, std::memcmp(first->Gradients3(), same->Gradients3(), sizeof(double) * SIZE * 3));
    EXPECT_NE(0, std::memcmp(first->Gradients3(), second->Gradients3(), sizeof(double) * SIZE * 3));
    EXPECT_EQ(0, std::memcmp(second->Gradients3(), fromSkipped->Gradients3(), sizeof(double) * SIZE * 3));
    EXPECT_EQ(0, std::memcmp(second->Permutation(), fromSkipped->Permutation(), sizeof(int32_t) * SIZE));
}

TEST_F(PerlinTest, NormalizeScalesToUnitLengthAndLeavesAZeroVector)
{
    Perlin6D const& t = *s_Table;
    double v[6] = {0.5, -0.25, 1.0, 0.0, -1.0, 0.125};
    t.normalize6(v);
    double len2 = 0;
    for (double x : v)
        len2 += x * x;
    EXPECT_NEAR(1.0, len2, 1e-15);

    double zero[3] = {0, 0, 0};
    t.normalize3(zero);
    for (double x : zero)
        EXPECT_EQ(0.0, x);
}

TEST_F(PerlinTest, NoiseMatchesThePlainEvaluatorBitForBit)
{
    std::mt19937 rng(1234);
    auto coordinate = [&rng] { return static_cast<double>(rng() % 1200000) / 200.0 - 3000.0; };
    // Extremes of the lattice range: below -2^20 the truncation toward zero makes r0 negative;
    // the upper end is the last cell inside 32 bits.
    double const edges[] = {-1048576.0 - 1023.75, -1048576.0 - 0.5, -1048576.0 + 0.5, 2146435071.5, 0.999, -0.001};
    for (int d = 1; d <= 6; ++d)
    {
        for (int n = 0; n < 300; ++n)
        {
            double v[6];
            for (double& x : v)
                x = coordinate();
            if (n < 6 * 6)
                v[n % d] = edges[n / 6];
            double const expected = Plain_t(*s_Table, d, v).Value();
            double const got = Noise(*s_Table, d, v);
            ASSERT_TRUE(SameBits(expected, got))
                << d << " dimensions, point " << n << ": " << got << " instead of " << expected;
        }
    }
}

TEST_F(PerlinTest, NoiseIsZeroAtLatticePoints)
{
    double const points[][6] = {{0, 0, 0, 0, 0, 0}, {3, -7, 12, 1023, 1024, -1048576}, {-1, 2, 2146435071, 5, -5, 9}};
    for (auto const& v : points)
        for (int d = 1; d <= 6; ++d)
            EXPECT_EQ(0.0, Noise(*s_Table, d, v)) << d << " dimensions";
}

// The cell index keeps its low bits wherever the coordinate lies: past the 32-bit range the noise
// repeats with the period of the table (1024 cells) as it does inside it, and coordinates that
// are no number give no number instead of undefined behaviour.
TEST_F(PerlinTest, CoordinatesOutsideThe32BitLatticeRangeKeepTheLowBits)
{
    double const bases[] = {0.25, 17.625, -1048576.0 - 1023.75, 2146435071.5};
    // Truncation is toward zero, so a shift keeps the side of the offset coordinate.
    double const shifts[] = {4294967296.0, 1099511627776.0, 1024.0 * 3000000000.0};
    for (int d = 1; d <= 6; ++d)
        for (int k = 0; k < d; ++k)
            for (double base : bases)
                for (double magnitude : shifts)
                {
                    double const shift = base + 1048576.0 < 0 ? -magnitude : magnitude;
                    double v[6] = {0.5, 1.25, 2.75, 3.375, 4.5, 5.0625};
                    v[k] = base;
                    double const inside = Noise(*s_Table, d, v);
                    v[k] = base + shift;
                    ASSERT_EQ(base + shift - shift, base);
                    EXPECT_TRUE(SameBits(inside, Noise(*s_Table, d, v)))
                        << d << " dimensions, coordinate " << k << " = " << base << " + " << shift;
                }

    double const huge[] = {1e30, -1e30, 1e300, -std::numeric_limits<double>::max()};
    for (double h : huge)
    {
        double v[6] = {h, h, h, h, h, h};
        for (int d = 1; d <= 6; ++d)
            EXPECT_EQ(0.0, Noise(*s_Table, d, v)) << "integral coordinate " << h;
    }
    double const notNumbers[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                                 -std::numeric_limits<double>::infinity()};
    for (double x : notNumbers)
        for (int d = 1; d <= 6; ++d)
        {
            double v[6] = {0.5, 0.5, 0.5, 0.5, 0.5, 0.5};
            v[d - 1] = x;
            EXPECT_TRUE(std::isnan(Noise(*s_Table, d, v))) << d << " dimensions, " << x;
        }
}

TEST_F(PerlinTest, OctaveSumAddsHalvedAmplitudesAtDoubledCoordinates)
{
    Perlin6D const& t = *s_Table;
    PerlinNoise3D const noise(4, 1.5, 0.01, 0.02, 0.03, &t);
    double v[3] = {123.4, -56.7, 8.9};
    double const sum = noise.perlin_noise_3D(v);

    double x[3] = {123.4 * 0.01, -56.7 * 0.02, 8.9 * 0.03};
    double expected = 0, a = 1.5;
    for (int o = 0; o < 4; ++o)
    {
        expected += t.noise3(x) * a;
        for (double& c : x)
            c *= 2;
        a /= 2;
    }
    EXPECT_TRUE(SameBits(expected, sum));
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(x[k], v[k]) << "left holding the coordinate times its frequency times 2^octaves";

    // The single octaves 1 to n add up to the sum of n octaves, bit for bit, in every dimension.
    double const start[6] = {10.5, -20.25, 30.125, -40.0625, 50.5, 60.75};
    double const f[6] = {0.013, 0.021, 0.034, 0.055, 0.089, 0.144};
    for (int32_t n = 1; n <= 5; ++n)
    {
        PerlinNoise6D const six(n, 2.0, f[0], f[1], f[2], f[3], f[4], f[5], &t);
        struct Way_t
        {
            double (*sum)(PerlinNoise6D const&, double*);
            double (*single)(PerlinNoise6D const&, double*, int);
        };
        Way_t const ways[] = {
            {[](PerlinNoise6D const& p, double* w) { return p.perlin_noise_2D(w); },
             [](PerlinNoise6D const& p, double* w, int o) { return p.perlin_noise_2D(w, o); }},
            {[](PerlinNoise6D const& p, double* w) { return p.perlin_noise_3D(w); },
             [](PerlinNoise6D const& p, double* w, int o) { return p.perlin_noise_3D(w, o); }},
            {[](PerlinNoise6D const& p, double* w) { return p.perlin_noise_4D(w); },
             [](PerlinNoise6D const& p, double* w, int o) { return p.perlin_noise_4D(w, o); }},
            {[](PerlinNoise6D const& p, double* w) { return p.perlin_noise_5D(w); },
             [](PerlinNoise6D const& p, double* w, int o) { return p.perlin_noise_5D(w, o); }},
            {[](PerlinNoise6D const& p, double* w) { return p.perlin_noise_6D(w); },
             [](PerlinNoise6D const& p, double* w, int o) { return p.perlin_noise_6D(w, o); }},
        };
        for (size_t way = 0; way < std::size(ways); ++way)
        {
            double w[6];
            std::copy(start, start + 6, w);
            double const whole = ways[way].sum(six, w);
            double parts = 0;
            for (int o = 1; o <= n; ++o)
            {
                std::copy(start, start + 6, w);
                parts = parts + ways[way].single(six, w, o);
            }
            EXPECT_TRUE(SameBits(whole, parts)) << way + 2 << " dimensions, " << n << " octaves";
        }
    }

    // The 1-D sum takes its coordinate by value.
    PerlinNoise const one(3, 1.0, 0.5, &t);
    double const expected1 = 0.0 + t.noise1(0.75) * 1.0 + t.noise1(1.5) * 0.5 + t.noise1(3.0) * 0.25;
    EXPECT_TRUE(SameBits(expected1, one.perlin_noise_1D(1.5)));
}

TEST_F(PerlinTest, NoOctavesGiveZeroAndAnOctaveOfOneOrLessIsTheFirst)
{
    Perlin6D const& t = *s_Table;
    for (int32_t octaves : {0, -3})
    {
        PerlinNoise2D const noise(octaves, 1.0, 0.5, 0.25, &t);
        double v[2] = {10.0, 20.0};
        EXPECT_EQ(0.0, noise.perlin_noise_2D(v));
        EXPECT_EQ(5.0, v[0]) << "still scaled by the frequencies";
        EXPECT_EQ(5.0, v[1]);
        EXPECT_EQ(0.0, PerlinNoise(octaves, 1.0, 0.5, &t).perlin_noise_1D(3.3));
    }

    PerlinNoise3D const noise(6, 3.0, 0.5, 0.25, 0.125, &t);
    double const first = t.noise3(std::array<double, 3>{5.25, 2.625, 1.3125}.data()) * 3.0;
    for (int n : {1, 0, -7})
    {
        double v[3] = {10.5, 10.5, 10.5};
        EXPECT_TRUE(SameBits(first, noise.perlin_noise_3D(v, n))) << "octave " << n;
        EXPECT_EQ(5.25, v[0]);
        EXPECT_EQ(2.625, v[1]);
        EXPECT_EQ(1.3125, v[2]);
    }
}
