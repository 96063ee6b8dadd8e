// Vector, angle and matrix helpers, combinatorics and the fast sines.
#include "common/math.h"

#include <boost/multiprecision/cpp_bin_float.hpp>
#include <gtest/gtest.h>

#include <random>

namespace
{
using V3 = VECTOR3<double, double, double>;
using Quad = boost::multiprecision::number<boost::multiprecision::cpp_bin_float<113>>;
using QV3 = VECTOR3<Quad, Quad, Quad>;

constexpr double PI = 3.141592653589793;

MATRIX3X3<double> Matrix(std::initializer_list<double> values)
{
    MATRIX3X3<double> m;
    unsigned int i = 0;
    for (double v : values)
        m[i++] = v;
    return m;
}
}  // namespace

TEST(FastSinTest, NamedPoints)
{
    EXPECT_GT(FastSin3(0.0), 0.0);
    EXPECT_LT(FastSin3(0.0), 1e-15);  // p(pi/2): about 2.2e-16, not exactly 0
    EXPECT_EQ(FastSin3(PI / 2), 1.0);
    EXPECT_EQ(FastCos(0.0), 1.0);
    EXPECT_NEAR(FastSin(-PI / 2), -1.0, 1e-12);
    EXPECT_NEAR(FastSin(7 * PI), 0.0, 1e-12);  // k = 3 leaves x = pi
    EXPECT_NEAR(FastSin2(-PI / 2), -1.0, 1e-12);
}

TEST(FastSinTest, StaysWithinItsErrorBoundEverywhere)
{
    double worst = 0;
    for (double x = -40.0; x < 40.0; x += 0.001)
    {
        worst = std::max(worst, std::fabs(FastSin(x) - std::sin(x)));
        worst = std::max(worst, std::fabs(FastCos(x) - std::cos(x)));
        if (x >= -2 * PI && x < 2 * PI)
            worst = std::max(worst, std::fabs(FastSin2(x) - std::sin(x)));
        if (x >= 0 && x < 2 * PI)
            worst = std::max(worst, std::fabs(FastSin3(x) - std::sin(x)));
    }
    EXPECT_LT(worst, 0.012);
    EXPECT_GT(worst, 0.005);  // it is an approximation, not a library call
}

TEST(CombinatoricsTest, NamedCasesAndPascalsTriangle)
{
    EXPECT_EQ(Faculty(0), 1u);
    EXPECT_EQ(Faculty(1), 1u);
    EXPECT_EQ(Faculty(20), 2432902008176640000ul);
    EXPECT_EQ(Faculty(5, 3), 20u);
    EXPECT_EQ(Faculty(3, 5), 1u);
    EXPECT_EQ(BinomialCoefficient(5, 2), 10u);
    EXPECT_EQ(BinomialCoefficient(5, 5), 1u);
    EXPECT_EQ(BinomialCoefficient(3, 4), 1u);  // 1, not 0, when k > n

    // Every coefficient that fits without wrapping agrees with Pascal's triangle.
    std::vector<unsigned long> row{1};
    for (unsigned long n = 1; n <= 20; ++n)
    {
        std::vector<unsigned long> next(n + 1, 1);
        for (unsigned long k = 1; k < n; ++k)
            next[k] = row[k - 1] + row[k];
        row = next;
        for (unsigned long k = 0; k <= n; ++k)
            EXPECT_EQ(BinomialCoefficient(n, k), row[k]) << n << " over " << k;
    }
}

TEST(FindRootTest, RealComplexLinearAndDegenerate)
{
    ComplexNumber r1, r2;
    FindRoot(1, 0, 1, r1, r2);
    EXPECT_DOUBLE_EQ(r1.real, 0);
    EXPECT_DOUBLE_EQ(r1.imaginary, 1);
    EXPECT_DOUBLE_EQ(r2.imaginary, -1);
    FindRoot(1, -3, 2, r1, r2);
    EXPECT_DOUBLE_EQ(r1.real, 2);
    EXPECT_DOUBLE_EQ(r2.real, 1);
    EXPECT_EQ(r1.imaginary, 0);
    FindRoot(0, 2, -4, r1, r2);
    EXPECT_DOUBLE_EQ(r1.real, 2);
    EXPECT_DOUBLE_EQ(r2.real, 2);
    FindRoot(0, 0, 1, r1, r2);
    EXPECT_TRUE(std::isnan(r1.real) && std::isnan(r1.imaginary) && std::isnan(r2.real) && std::isnan(r2.imaginary));
}

TEST(VectorTest, OperatorsAndLength)
{
    V3 const a(1, 2, 3), b(4, -5, 6);
    EXPECT_EQ(a + b, V3(5, -3, 9));
    EXPECT_EQ(a - b, V3(-3, 7, -3));
    EXPECT_EQ(-a, V3(-1, -2, -3));
    EXPECT_EQ(2.0 * a, V3(2, 4, 6));
    EXPECT_EQ(a * 0.5, V3(0.5, 1, 1.5));
    EXPECT_DOUBLE_EQ(GetLength(V3(2, 3, 6)), 7);
    EXPECT_DOUBLE_EQ(a.DotProduct(b), 12);
    EXPECT_EQ(V3(1, 0, 0).CrossProduct(V3(0, 1, 0)), V3(0, 0, 1));
    double const nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_NE(V3(nan, 0, 0), V3(nan, 0, 0));

    VECTOR3<long, long, long> const block(-3, 4, 5);
    using L3 = VECTOR3<long, long, long>;
    EXPECT_EQ(block + L3(1, 1, 1), L3(-2, 5, 6));
    EXPECT_EQ((block.Convert<double, double, double>()), V3(-3, 4, 5));
    // Key order: first component, then second, then third, each signed.
    EXPECT_TRUE(L3(-1, 9, 9) < L3(0, 0, 0));
    EXPECT_TRUE(L3(0, -1, 9) < L3(0, 0, 0));
    EXPECT_TRUE(L3(0, 0, -1) < L3(0, 0, 0));
    EXPECT_FALSE(L3(0, 0, 0) < L3(0, 0, 0));
    EXPECT_FALSE(L3(1, -9, -9) < L3(0, 0, 0));
    VECTOR2<long, long> const column(7, -8);
    using L2 = VECTOR2<long, long>;
    EXPECT_EQ(column - L2(7, 0), L2(0, -8));
    EXPECT_TRUE(L2(-1, 5) < L2(0, -5));
    EXPECT_TRUE(L2(0, -5) < L2(0, 5));
    EXPECT_FALSE(L2(0, 5) < L2(0, 5));

    ANGLE const half(PI / 2);
    EXPECT_EQ(half + half, ANGLE(PI));
    EXPECT_EQ(2 * half, ANGLE(PI));
    EXPECT_EQ(4.0 * half - half, ANGLE(3 * PI / 2));  // never wrapped into [0, 2 pi)
    EXPECT_EQ((5 * half).GetRadians(), 5 * PI / 2);
}

TEST(VectorTest, NormalToVector)
{
    V3 n = GetNormalToVector(V3(0, 0, 1));  // only the third candidate exists
    EXPECT_DOUBLE_EQ(n.x, 1 / std::sqrt(2.0));
    EXPECT_DOUBLE_EQ(n.y, 1 / std::sqrt(2.0));
    EXPECT_EQ(n.z, 0);
    n = GetNormalToVector(V3(1, 1, 1));  // equal keys: the later candidate wins
    EXPECT_DOUBLE_EQ(n.x, 1 / std::sqrt(6.0));
    EXPECT_DOUBLE_EQ(n.z, -2 / std::sqrt(6.0));
    n = GetNormalToVector(V3(0, 0, 0));
    EXPECT_TRUE(std::isnan(n.x) && std::isnan(n.y) && std::isnan(n.z));

    std::mt19937 random(3);
    std::uniform_real_distribution<double> u(-100, 100);
    for (int i = 0; i < 1000; ++i)
    {
        V3 const v(u(random), u(random), i % 7 == 0 ? 0.0 : u(random));
        V3 const normal = GetNormalToVector(v);
        EXPECT_NEAR(GetLength(normal), 1.0, 1e-12);
        EXPECT_NEAR(normal.DotProduct(v) / GetLength(v), 0.0, 1e-9);
    }
}

TEST(MatrixTest, InverseProductAndSingular)
{
    double det = 0;
    MATRIX3X3<double> const identity = MATRIX3X3<double>::Identity();
    MATRIX3X3<double> inv = MatrixInverse(&det, identity);
    EXPECT_EQ(det, 1);
    for (unsigned int i = 0; i < 9; ++i)
        EXPECT_EQ(inv[i], identity[i]);

    MATRIX3X3<double> const m = Matrix({2, -1, 0, 1, 3, 2, 0, 5, -4});
    inv = MatrixInverse(&det, m);
    EXPECT_DOUBLE_EQ(det, 2 * (3 * -4 - 2 * 5) + 1 * (1 * -4 - 0));
    MATRIX3X3<double> const product = m * inv;
    for (unsigned int i = 0; i < 9; ++i)
        EXPECT_NEAR(product[i], identity[i], 1e-12) << i;
    V3 const v(1, 2, 3);
    V3 const mv = m * v;  // rows times the column vector
    EXPECT_EQ(mv, V3(0, 13, -2));

    inv = MatrixInverse(&det, Matrix({1, 2, 3, 0, 0, 0, 4, 5, 6}));
    EXPECT_EQ(det, 0);
    EXPECT_FALSE(std::isfinite(inv[0]) && std::isfinite(inv[1]) && std::isfinite(inv[3]));
    MatrixInverse<double>(nullptr, m);  // the determinant is optional
}

TEST(MatrixTest, LookAtAndRotationAngles)
{
    V3 const direction = V3(1, 2, 2) * (1.0 / 3.0);
    MATRIX3X3<double> const look = LookInDirectionLH(direction, V3(0, 1, 0));
    V3 const r0(look[0], look[1], look[2]), r1(look[3], look[4], look[5]), r2(look[6], look[7], look[8]);
    EXPECT_EQ(r2, direction);
    EXPECT_NEAR(GetLength(r0), 1, 1e-12);
    EXPECT_NEAR(GetLength(r1), 1, 1e-12);
    EXPECT_NEAR(r0.DotProduct(r1), 0, 1e-12);
    EXPECT_NEAR(r0.DotProduct(r2), 0, 1e-12);
    V3 const mapped = look * direction;  // the direction maps onto the z axis
    EXPECT_NEAR(mapped.x, 0, 1e-12);
    EXPECT_NEAR(mapped.y, 0, 1e-12);
    EXPECT_NEAR(mapped.z, 1, 1e-12);

    V3 const zero = RollPitchYawMatrixToRotation(MATRIX3X3<double>::Identity());
    EXPECT_EQ(zero, V3(0, 0, 0));
    EXPECT_TRUE(std::signbit(zero.x));  // asin(-0)

    MATRIX3X3<double> gimbal = Matrix({0, -1, 0, 0, 0, 1, 0, 0, 0});  // m[5] = 1
    V3 a = RollPitchYawMatrixToRotation(gimbal);
    EXPECT_DOUBLE_EQ(a.x, -PI / 2);
    EXPECT_DOUBLE_EQ(a.y, std::atan2(1, 0));
    EXPECT_EQ(a.z, 0);
    gimbal[5] = -1;
    a = RollPitchYawMatrixToRotation(gimbal);
    EXPECT_DOUBLE_EQ(a.x, PI / 2);
    EXPECT_DOUBLE_EQ(a.y, -std::atan2(1, 0));
}

TEST(QuadVectorTest, PrecisionBeyondDouble)
{
    // 2^60 + 1 is not a double, but is exact in the 113-bit type.
    Quad const big = Quad(1ull << 60) + 1;
    QV3 const p(big, Quad(0), Quad(-3));
    QV3 const q = p + QV3(Quad(-1), Quad(1), Quad(1));
    EXPECT_EQ(q.x, Quad(1ull << 60));
    EXPECT_TRUE(p - p == QV3(Quad(0), Quad(0), Quad(0)));

    QV3 const scaled = 0.1 * QV3(Quad(1), Quad(2), Quad(3));  // the double 0.1, converted exactly
    EXPECT_EQ(scaled.x, Quad(0.1));
    EXPECT_EQ((QV3(Quad(1), Quad(2), Quad(3)) * 0.5).z, Quad(1.5));

    QV3 const n = QV3(Quad(3), Quad(4), Quad(12)).Normalize();
    EXPECT_LT(abs(n.Length() - 1), Quad(1e-32));
    EXPECT_EQ(QV3(Quad(3), Quad(4), Quad(12)).Length(), Quad(13));
    EXPECT_EQ(QV3(Quad(1), Quad(2), Quad(3)).DotProduct(QV3(Quad(4), Quad(5), Quad(6))), Quad(32));

    QV3 const zero;
    EXPECT_TRUE(zero.NormalizeSafe() == zero);
    EXPECT_TRUE(isnan(zero.Normalize().x));

    V3 const rounded = n.Convert<double, double, double>();
    EXPECT_DOUBLE_EQ(rounded.z, 12.0 / 13.0);
    VECTOR3<float, float, float> const f = n.Convert<float, float, float>();
    EXPECT_FLOAT_EQ(f.x, 3.0f / 13.0f);
    QV3 const widened = V3(0.1, 0.2, 0.3).Convert<Quad, Quad, Quad>();
    EXPECT_TRUE(widened == QV3(Quad(0.1), Quad(0.2), Quad(0.3)));

    MATRIX3X3<Quad> const m = MatrixInverse<Quad>(nullptr, MATRIX3X3<Quad>::Identity());
    EXPECT_TRUE(m * p == p);
    MATRIX3X3<Quad> const look = LookInDirectionLH(QV3(Quad(0), Quad(0), Quad(1)), QV3(Quad(0), Quad(1), Quad(0)));
    EXPECT_EQ(look[0], Quad(1));  // up x forward = +x
    EXPECT_EQ(look[4], Quad(1));
}
