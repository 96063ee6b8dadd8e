// Small value types and numeric helpers shared by positions, directions, rotations and generation code:
// VECTOR3 / VECTOR2 (one type parameter per component), ANGLE (radians, never normalised), MATRIX3X3
// (row by row), complex roots of quadratics, factorials, binomial coefficients, fast polynomial sines,
// a perpendicular vector and a left-handed look-at matrix.
//
// The templates are plain inline arithmetic and work for any component type with the usual operators,
// also boost's cpp_bin_float<113> (quadruple precision) that space coordinates use: include
// <boost/multiprecision/cpp_bin_float.hpp> only in the .cpp that needs it - this header stays light.
// Nothing here allocates, locks or reports errors: singular matrices and zero vectors give non-finite
// values, and integer combinatorics wrap silently past 64 bits.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

template <typename X, typename Y = X, typename Z = X>
struct VECTOR3
{
    X x{};
    Y y{};
    Z z{};

    constexpr VECTOR3() = default;
    constexpr VECTOR3(X const& x_, Y const& y_, Z const& z_) : x(x_), y(y_), z(z_) {}

    // Each component converted (rounded to the nearest value of the target type for floating point).
    template <typename A, typename B = A, typename C = A>
    VECTOR3<A, B, C> Convert() const
    {
        return VECTOR3<A, B, C>(static_cast<A>(x), static_cast<B>(y), static_cast<C>(z));
    }

    X DotProduct(VECTOR3 const& other) const { return X(x * other.x + y * other.y + z * other.z); }
    VECTOR3 CrossProduct(VECTOR3 const& other) const
    {
        return VECTOR3(X(y * other.z - z * other.y), Y(z * other.x - x * other.z), Z(x * other.y - y * other.x));
    }
    X Length() const
    {
        using std::sqrt;
        return X(sqrt(X((x * x + y * y) + z * z)));
    }
    // A zero vector gives NaN components.
    VECTOR3 Normalize() const
    {
        X const length = Length();
        return VECTOR3(X(x / length), Y(y / length), Z(z / length));
    }
    // As Normalize, but a vector of length exactly zero comes back unchanged.
    VECTOR3 NormalizeSafe() const
    {
        X const length = Length();
        if (length == X(0))
            return *this;
        return VECTOR3(X(x / length), Y(y / length), Z(z / length));
    }

    VECTOR3& operator+=(VECTOR3 const& o)
    {
        x = X(x + o.x);
        y = Y(y + o.y);
        z = Z(z + o.z);
        return *this;
    }
    VECTOR3& operator-=(VECTOR3 const& o)
    {
        x = X(x - o.x);
        y = Y(y - o.y);
        z = Z(z - o.z);
        return *this;
    }
};

template <typename X, typename Y, typename Z>
VECTOR3<X, Y, Z> operator+(VECTOR3<X, Y, Z> const& a, VECTOR3<X, Y, Z> const& b)
{
    return VECTOR3<X, Y, Z>(X(a.x + b.x), Y(a.y + b.y), Z(a.z + b.z));
}
template <typename X, typename Y, typename Z>
VECTOR3<X, Y, Z> operator-(VECTOR3<X, Y, Z> const& a, VECTOR3<X, Y, Z> const& b)
{
    return VECTOR3<X, Y, Z>(X(a.x - b.x), Y(a.y - b.y), Z(a.z - b.z));
}
template <typename X, typename Y, typename Z>
VECTOR3<X, Y, Z> operator-(VECTOR3<X, Y, Z> const& a)
{
    return VECTOR3<X, Y, Z>(X(-a.x), Y(-a.y), Z(-a.z));
}
template <typename X, typename Y, typename Z>
VECTOR3<X, Y, Z> operator*(double const& s, VECTOR3<X, Y, Z> const& v)
{
    return VECTOR3<X, Y, Z>(X(s * v.x), Y(s * v.y), Z(s * v.z));
}
template <typename X, typename Y, typename Z>
VECTOR3<X, Y, Z> operator*(VECTOR3<X, Y, Z> const& v, double const& s)
{
    return VECTOR3<X, Y, Z>(X(v.x * s), Y(v.y * s), Z(v.z * s));
}
// Floating-point equality: a NaN component is never equal.
template <typename X, typename Y, typename Z>
bool operator==(VECTOR3<X, Y, Z> const& a, VECTOR3<X, Y, Z> const& b)
{
    return a.x == b.x && a.y == b.y && a.z == b.z;
}
template <typename X, typename Y, typename Z>
bool operator!=(VECTOR3<X, Y, Z> const& a, VECTOR3<X, Y, Z> const& b)
{
    return !(a == b);
}

// Order by x, then y, then z (each in its own type's order), so that positions can key ordered maps
// and database indexes.
template <typename X, typename Y, typename Z>
bool operator<(VECTOR3<X, Y, Z> const& a, VECTOR3<X, Y, Z> const& b)
{
    if (a.x < b.x)
        return true;
    if (b.x < a.x)
        return false;
    if (a.y < b.y)
        return true;
    if (b.y < a.y)
        return false;
    return a.z < b.z;
}

inline double GetLength(VECTOR3<double, double, double> const& v)
{
    return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
}

template <typename X, typename Z = X>
struct VECTOR2
{
    X x{};
    Z z{};

    constexpr VECTOR2() = default;
    constexpr VECTOR2(X const& x_, Z const& z_) : x(x_), z(z_) {}
};

template <typename X, typename Z>
VECTOR2<X, Z> operator+(VECTOR2<X, Z> const& a, VECTOR2<X, Z> const& b)
{
    return VECTOR2<X, Z>(X(a.x + b.x), Z(a.z + b.z));
}
template <typename X, typename Z>
VECTOR2<X, Z> operator-(VECTOR2<X, Z> const& a, VECTOR2<X, Z> const& b)
{
    return VECTOR2<X, Z>(X(a.x - b.x), Z(a.z - b.z));
}
template <typename X, typename Z>
VECTOR2<X, Z> operator-(VECTOR2<X, Z> const& a)
{
    return VECTOR2<X, Z>(X(-a.x), Z(-a.z));
}
template <typename X, typename Z>
VECTOR2<X, Z> operator*(double const& s, VECTOR2<X, Z> const& v)
{
    return VECTOR2<X, Z>(X(s * v.x), Z(s * v.z));
}
template <typename X, typename Z>
bool operator==(VECTOR2<X, Z> const& a, VECTOR2<X, Z> const& b)
{
    return a.x == b.x && a.z == b.z;
}
template <typename X, typename Z>
bool operator!=(VECTOR2<X, Z> const& a, VECTOR2<X, Z> const& b)
{
    return !(a == b);
}
// Strict weak order (x, then z) so that column coordinates can key ordered maps.
template <typename X, typename Z>
bool operator<(VECTOR2<X, Z> const& a, VECTOR2<X, Z> const& b)
{
    if (a.x < b.x)
        return true;
    if (b.x < a.x)
        return false;
    return a.z < b.z;
}

// An angle in radians; no operator normalises it.
struct ANGLE
{
    double angle = 0.0;

    constexpr ANGLE() = default;
    constexpr explicit ANGLE(double radians) : angle(radians) {}
    constexpr double GetRadians() const { return angle; }
};

inline ANGLE operator+(ANGLE const& a, ANGLE const& b) { return ANGLE(a.angle + b.angle); }
inline ANGLE operator-(ANGLE const& a, ANGLE const& b) { return ANGLE(a.angle - b.angle); }
inline ANGLE operator-(ANGLE const& a) { return ANGLE(-a.angle); }
inline bool operator==(ANGLE const& a, ANGLE const& b) { return a.angle == b.angle; }
inline bool operator!=(ANGLE const& a, ANGLE const& b) { return a.angle != b.angle; }
inline ANGLE operator*(int const& s, ANGLE const& a) { return ANGLE(s * a.angle); }
inline ANGLE operator*(double const& s, ANGLE const& a) { return ANGLE(s * a.angle); }

// Nine elements row by row: element index = 3 * row + column.
template <typename T>
struct MATRIX3X3
{
    T m[9]{};

    T& operator[](unsigned int index) { return m[index]; }
    T const& operator[](unsigned int index) const { return m[index]; }
    T& operator()(unsigned int row, unsigned int column) { return m[3 * row + column]; }
    T const& operator()(unsigned int row, unsigned int column) const { return m[3 * row + column]; }

    static MATRIX3X3 Identity()
    {
        MATRIX3X3 r;
        r.m[0] = r.m[4] = r.m[8] = T(1);
        return r;
    }
};

template <typename T>
MATRIX3X3<T> operator*(MATRIX3X3<T> const& a, MATRIX3X3<T> const& b)
{
    MATRIX3X3<T> r;
    for (unsigned int i = 0; i < 3; ++i)
        for (unsigned int j = 0; j < 3; ++j)
            r.m[3 * i + j] = T((a.m[3 * i] * b.m[j] + a.m[3 * i + 1] * b.m[3 + j]) + a.m[3 * i + 2] * b.m[6 + j]);
    return r;
}

// Matrix times column vector: component i = sum over j of m[i][j] * v_j.
template <typename T>
VECTOR3<T, T, T> operator*(MATRIX3X3<T> const& m, VECTOR3<T, T, T> const& v)
{
    return VECTOR3<T, T, T>(T((m.m[0] * v.x + m.m[1] * v.y) + m.m[2] * v.z),
                            T((m.m[3] * v.x + m.m[4] * v.y) + m.m[5] * v.z),
                            T((m.m[6] * v.x + m.m[7] * v.y) + m.m[8] * v.z));
}

// Cofactor expansion along the first row; *determinant receives det(m) when not null. A singular
// matrix is not detected: callers test the determinant (the elements are then infinite or NaN).
template <typename T>
MATRIX3X3<T> MatrixInverse(T* determinant, MATRIX3X3<T> const& m)
{
    T const c00 = T(m.m[4] * m.m[8] - m.m[5] * m.m[7]);
    T const c01 = T(m.m[5] * m.m[6] - m.m[3] * m.m[8]);
    T const c02 = T(m.m[3] * m.m[7] - m.m[4] * m.m[6]);
    T const det = T((m.m[0] * c00 + m.m[1] * c01) + m.m[2] * c02);
    if (determinant != nullptr)
        *determinant = det;
    T const f = T(T(1) / det);
    MATRIX3X3<T> r;
    // Adjugate = transposed cofactor matrix.
    r.m[0] = T(c00 * f);
    r.m[1] = T((m.m[2] * m.m[7] - m.m[1] * m.m[8]) * f);
    r.m[2] = T((m.m[1] * m.m[5] - m.m[2] * m.m[4]) * f);
    r.m[3] = T(c01 * f);
    r.m[4] = T((m.m[0] * m.m[8] - m.m[2] * m.m[6]) * f);
    r.m[5] = T((m.m[2] * m.m[3] - m.m[0] * m.m[5]) * f);
    r.m[6] = T(c02 * f);
    r.m[7] = T((m.m[1] * m.m[6] - m.m[0] * m.m[7]) * f);
    r.m[8] = T((m.m[0] * m.m[4] - m.m[1] * m.m[3]) * f);
    return r;
}

// Left-handed look-at rotation: row 0 = normalise(up x direction), row 1 = direction x row 0,
// row 2 = direction. The direction is used as given: pass a unit vector.
template <typename T>
MATRIX3X3<T> LookInDirectionLH(VECTOR3<T, T, T> const& direction, VECTOR3<T, T, T> const& up)
{
    VECTOR3<T, T, T> const right = up.CrossProduct(direction).Normalize();
    VECTOR3<T, T, T> const upRow = direction.CrossProduct(right);
    MATRIX3X3<T> r;
    r.m[0] = right.x;
    r.m[1] = right.y;
    r.m[2] = right.z;
    r.m[3] = upRow.x;
    r.m[4] = upRow.y;
    r.m[5] = upRow.z;
    r.m[6] = direction.x;
    r.m[7] = direction.y;
    r.m[8] = direction.z;
    return r;
}

// Three angles from a rotation matrix (see the .cpp for the gimbal cases).
VECTOR3<double, double, double> RollPitchYawMatrixToRotation(MATRIX3X3<double> const& m);

// A unit vector perpendicular to v; the zero vector gives NaN components.
VECTOR3<double, double, double> GetNormalToVector(VECTOR3<double, double, double> const& v);

struct ComplexNumber
{
    double real = 0.0;
    double imaginary = 0.0;
};

// Roots of a*x^2 + b*x + c = 0; a = b = 0 gives NaN in all four parts.
void FindRoot(double a, double b, double c, ComplexNumber& root1, ComplexNumber& root2);

// n! (0! = 1! = 1); 64-bit, wraps silently.
unsigned long Faculty(unsigned long n);
// (k + 1) * ... * n, that is n! / k!; 1 when k >= n.
unsigned long Faculty(unsigned long n, unsigned long k);
// n over k; 1 (not 0) when k > n.
unsigned long BinomialCoefficient(unsigned long n, unsigned long k);

// Fast sines: a cubic on [0, pi/2] folded into the four quadrants, absolute error up to about 0.011.
// They serve noise and terrain generation, where speed matters more than accuracy.
namespace FastSinDetail
{
constexpr double HALF_PI = 1.5707963267948966;
constexpr double PI = 3.141592653589793;
constexpr double THREE_HALF_PI = 4.71238898038469;
constexpr double TWO_PI = 6.283185307179586;

inline double P(double t)
{
    double const t2 = t * t;
    return (-0.5792344313404719 * t2 + 1.0) + (0.11073981636184083 * t2) * t;
}
}  // namespace FastSinDetail

// x must lie in [0, 2*pi).
inline double FastSin3(double x)
{
    using namespace FastSinDetail;
    if (x < HALF_PI)
        return P(HALF_PI - x);
    if (x < PI)
        return P(x - HALF_PI);
    if (x < THREE_HALF_PI)
        return -P(THREE_HALF_PI - x);
    return -P(x - THREE_HALF_PI);
}

// x must lie in [-2*pi, 2*pi).
inline double FastSin2(double x)
{
    if (x < 0)
        x += FastSinDetail::TWO_PI;
    return FastSin3(x);
}

// Any x.
inline double FastSin(double x)
{
    using namespace FastSinDetail;
    double const turns = x * 0.3183098861837907 * 0.5;
    // Beyond 2^62 turns (or for NaN) the argument carries no phase information any more; keep the
    // conversion defined rather than guess.
    int64_t const k = std::fabs(turns) < 4.6e18 ? static_cast<int64_t>(turns) : 0;
    x = x - (static_cast<double>(k) * PI) * 2.0;
    if (x < 0)
        x += TWO_PI;
    return FastSin3(x);
}

inline double FastCos(double x)
{
    return FastSin(x + FastSinDetail::HALF_PI);
}

// Right-handed rotation by `angle` radians about the unit `axis` (matrix times column vector).
// Cosine and sine within 1e-6 of a whole number are snapped to it, so quarter and half turns are
// exact.
MATRIX3X3<double> RotationNormalAngle(VECTOR3<double, double, double> const& axis, double angle);
// Orientation of roll, pitch and yaw angles (x, y, z): Ry(y) * Rx(x) * Rz(z), each right-handed.
// `RollPitchYawMatrixToRotation` is its inverse.
MATRIX3X3<double> MatrixRollPitchYaw(VECTOR3<double, double, double> const& angles);
