#include "common/math.h"

VECTOR3<double, double, double> RollPitchYawMatrixToRotation(MATRIX3X3<double> const& m)
{
    double const s = m.m[5];
    if (s > -1.0 && s < 1.0)
        return VECTOR3<double, double, double>(std::asin(-s), std::atan2(m.m[2], m.m[8]), std::atan2(m.m[3], m.m[4]));
    if (s <= -1.0)
        return VECTOR3<double, double, double>(FastSinDetail::HALF_PI, -std::atan2(-m.m[1], m.m[0]), 0.0);
    // s >= 1, or NaN
    return VECTOR3<double, double, double>(-FastSinDetail::HALF_PI, std::atan2(-m.m[1], m.m[0]), 0.0);
}

VECTOR3<double, double, double> GetNormalToVector(VECTOR3<double, double, double> const& v)
{
    double const infinity = std::numeric_limits<double>::infinity();
    if (v.x == 0.0 && v.y == 0.0 && v.z == 0.0)
    {
        double const nan = std::numeric_limits<double>::quiet_NaN();
        return VECTOR3<double, double, double>(nan, nan, nan);
    }
    // Three candidates, each with one free component chosen so that the dot product with v is zero;
    // the one with the smallest squared length wins (the later one on ties).
    VECTOR3<double, double, double> n1, n2, n3;
    double k1 = infinity, k2 = infinity, k3 = infinity;
    if (v.x != 0.0)
    {
        double const f = -(v.y + v.z) / v.x;
        n1 = VECTOR3<double, double, double>(f, 1.0, 1.0);
        k1 = f * f + 2.0;
    }
    if (v.y != 0.0)
    {
        double const f = -(v.x + v.z) / v.y;
        n2 = VECTOR3<double, double, double>(1.0, f, 1.0);
        k2 = f * f + 2.0;
    }
    if (v.z != 0.0)
    {
        double const f = -(v.x + v.y) / v.z;
        n3 = VECTOR3<double, double, double>(1.0, 1.0, f);
        k3 = f * f + 2.0;
    }
    VECTOR3<double, double, double> const* chosen = &n3;
    double key = k3;
    if (k1 < k2 && k1 < k3)
    {
        chosen = &n1;
        key = k1;
    }
    else if (k2 <= k1 && k2 < k3)
    {
        chosen = &n2;
        key = k2;
    }
    double const length = std::sqrt(key);
    return VECTOR3<double, double, double>(chosen->x / length, chosen->y / length, chosen->z / length);
}

void FindRoot(double a, double b, double c, ComplexNumber& root1, ComplexNumber& root2)
{
    if (a != 0.0 || std::isnan(a))
    {
        double const d = -b / (2.0 * a);
        double const discriminant = b * b - c * 4.0 * a;
        if (discriminant < 0.0)
        {
            double const im = std::sqrt(-discriminant) / (2.0 * a);
            root1 = ComplexNumber{d, im};
            root2 = ComplexNumber{d, -im};
        }
        else
        {
            double const re = std::sqrt(discriminant) / (2.0 * a);
            root1 = ComplexNumber{d + re, 0.0};
            root2 = ComplexNumber{d - re, 0.0};
        }
        return;
    }
    if (b != 0.0)
    {
        root1 = ComplexNumber{-c / b, 0.0};
        root2 = root1;
        return;
    }
    double const nan = std::numeric_limits<double>::quiet_NaN();
    root1 = ComplexNumber{nan, nan};
    root2 = ComplexNumber{nan, nan};
}

unsigned long Faculty(unsigned long n)
{
    unsigned long result = 1;
    for (unsigned long i = 2; i <= n; ++i)
        result *= i;
    return result;
}

unsigned long Faculty(unsigned long n, unsigned long k)
{
    unsigned long result = 1;
    for (unsigned long i = k + 1; i <= n && i > k; ++i)
        result *= i;
    return result;
}

unsigned long BinomialCoefficient(unsigned long n, unsigned long k)
{
    if (k > n)
        return 1;
    unsigned long const m = n - k;
    // Multiply the larger tail and divide by the factorial of the smaller part.
    if (m < k)
    {
        unsigned long const product = Faculty(n, k);
        return m <= 1 ? product : product / Faculty(m);
    }
    unsigned long const product = Faculty(n, m);
    return k <= 1 ? product : product / Faculty(k);
}

namespace
{
double SnapToWhole(double v)
{
    double const r = std::round(v);
    return std::fabs(v - r) <= 9.999999974752427e-7 ? r : v;
}
} // namespace

MATRIX3X3<double> RotationNormalAngle(VECTOR3<double, double, double> const& axis, double angle)
{
    double const c = SnapToWhole(std::cos(angle));
    double const s = SnapToWhole(std::sin(angle));
    double const t = 1.0 - c;
    double const x = axis.x, y = axis.y, z = axis.z;
    MATRIX3X3<double> r;
    r.m[0] = x * x * t + c;
    r.m[1] = x * y * t - z * s;
    r.m[2] = x * z * t + y * s;
    r.m[3] = x * y * t + z * s;
    r.m[4] = y * y * t + c;
    r.m[5] = y * z * t - x * s;
    r.m[6] = x * z * t - y * s;
    r.m[7] = y * z * t + x * s;
    r.m[8] = z * z * t + c;
    return r;
}

MATRIX3X3<double> MatrixRollPitchYaw(VECTOR3<double, double, double> const& angles)
{
    double const cx = std::cos(angles.x), sx = std::sin(angles.x);
    double const cy = std::cos(angles.y), sy = std::sin(angles.y);
    double const cz = std::cos(angles.z), sz = std::sin(angles.z);
    MATRIX3X3<double> r;
    r.m[0] = cy * cz + sy * sx * sz;
    r.m[1] = -cy * sz + sy * sx * cz;
    r.m[2] = cx * sy;
    r.m[3] = cx * sz;
    r.m[4] = cx * cz;
    r.m[5] = -sx;
    r.m[6] = -sy * cz + cy * sx * sz;
    r.m[7] = sy * sz + cy * sx * cz;
    r.m[8] = cx * cy;
    return r;
}
