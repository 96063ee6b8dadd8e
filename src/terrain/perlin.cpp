// Gradient noise: table fill, lattice lookups and octave sums. The order of every draw, sum and
// product here is what makes terrain come out the same for the same world seed; do not reorder.
#include "terrain/perlin.h"

#include <cmath>
#include <cstddef>
#include <utility>

namespace
{
double GradientComponent(std::mt19937& rng)
{
    return (static_cast<double>(rng() % 2048) - 1024.0) * 0.0009765625;
}

// Entries B to 2B+1 repeat entries 0 to B+1, so that the index sums of the lookups never wrap.
template <typename T>
void Extend(T* table)
{
    for (int i = 0; i < Perlin::B + 2; ++i)
        table[Perlin::B + i] = table[i];
}

template <int D>
void Normalize(double* v)
{
    double sum = 0.0;
    for (int k = 0; k < D; ++k)
        sum = sum + v[k] * v[k];
    // An entry drawn as all zeros has no direction; it stays the zero vector (a corner that adds
    // nothing) instead of turning into NaN. Nothing is drawn again: later tables depend on the count.
    if (sum == 0.0)
        return;
    double const r = 1.0 / std::sqrt(sum);
    for (int k = 0; k < D; ++k)
        v[k] = v[k] * r;
}

template <int D>
void FillGradients(std::mt19937& rng, double (*table)[D])
{
    for (int i = 0; i < Perlin::B; ++i)
    {
        for (int k = 0; k < D; ++k)
            table[i][k] = GradientComponent(rng);
        Normalize<D>(table[i]);
    }
    for (int i = 0; i < Perlin::B + 2; ++i)
        for (int k = 0; k < D; ++k)
            table[Perlin::B + i][k] = table[i][k];
}

struct Lattice_t
{
    int b0;
    int b1;
    double r0;
    double r1;
};

// The lattice cell of one coordinate. The cell index is the coordinate (plus the offset)
// truncated toward zero; only its low bits are used, so it is taken in 64 bits (and reduced
// exactly beyond that) rather than converted to a 32-bit integer, which is undefined once the
// value leaves that range or is not a number. Inside the 32-bit range the results are the same.
inline Lattice_t Lattice(double v)
{
    double const t = v + Perlin::N;
    double const whole = std::trunc(t);
    int64_t i = 0;
    if (whole >= -9223372036854775808.0 && whole < 9223372036854775808.0)
        i = static_cast<int64_t>(whole);
    else if (std::isfinite(whole))
        i = static_cast<int64_t>(std::fmod(whole, 4294967296.0)); // exact; 2^32 keeps the low bits
    Lattice_t l;
    l.b0 = static_cast<int>(i & Perlin::MASK);
    l.b1 = (l.b0 + 1) & Perlin::MASK;
    l.r0 = t - whole;
    l.r1 = l.r0 - 1.0;
    return l;
}

inline double Fade(double r)
{
    return (r * r) * (3.0 - 2.0 * r);
}

inline double Lerp(double s, double a, double b)
{
    return a + s * (b - a);
}

// Noise of dimension D >= 2. Corner m takes b1 in coordinate k where bit k of m is set. From three
// dimensions on, the last coordinate's cell indexes the gradient table directly; in two, the
// permutation is applied last.
template <int D>
double Noise(int32_t const* p, double const (*g)[D], double const* v)
{
    Lattice_t l[D];
    for (int k = 0; k < D; ++k)
        l[k] = Lattice(v[k]);

    constexpr int CORNERS = 1 << D;
    double value[CORNERS];
    for (int m = 0; m < CORNERS; ++m)
    {
        int c[D];
        double offset[D];
        for (int k = 0; k < D; ++k)
        {
            bool const high = (m >> k) & 1;
            c[k] = high ? l[k].b1 : l[k].b0;
            offset[k] = high ? l[k].r1 : l[k].r0;
        }
        int h = p[c[0]];
        for (int k = 1; k < D - 1; ++k)
            h = p[c[k] + h];
        int const index = D == 2 ? p[c[1] + h] : c[D - 1] + h;
        double const* grad = g[index];
        double dot = offset[0] * grad[0];
        for (int k = 1; k < D; ++k)
            dot = dot + offset[k] * grad[k];
        value[m] = dot;
    }

    // Along coordinate 0 first, then 1, and so on: each step halves the corners left.
    int count = CORNERS;
    for (int k = 0; k < D; ++k)
    {
        double const s = Fade(l[k].r0);
        count /= 2;
        for (int j = 0; j < count; ++j)
            value[j] = Lerp(s, value[2 * j], value[2 * j + 1]);
    }
    return value[0];
}

// Octave sum over D coordinates of `v`, each first multiplied by its frequency.
template <int D, typename Eval>
double OctaveSum(int32_t octaves, double amplitude, double const* frequency, double* v, Eval eval)
{
    for (int k = 0; k < D; ++k)
        v[k] = v[k] * frequency[k];
    if (octaves < 1)
        return 0.0;
    double sum = 0.0;
    double a = amplitude;
    for (int32_t o = 0; o < octaves; ++o)
    {
        sum = sum + eval(v) * a;
        for (int k = 0; k < D; ++k)
            v[k] = v[k] * 2.0;
        a = a * 0.5;
    }
    return sum;
}

template <int D, typename Eval>
double SingleOctave(int octave, double amplitude, double const* frequency, double* v, Eval eval)
{
    for (int k = 0; k < D; ++k)
        v[k] = v[k] * frequency[k];
    double a = amplitude;
    for (int o = 1; o < octave; ++o)
    {
        for (int k = 0; k < D; ++k)
            v[k] = v[k] * 2.0;
        a = a * 0.5;
    }
    return eval(v) * a;
}
} // namespace

// --- Tables -----------------------------------------------------------------------------------

Perlin::Perlin(std::mt19937& rng)
{
    init(rng);
}

Perlin::~Perlin() = default;

void Perlin::init(std::mt19937& rng)
{
    for (int i = 0; i < B; ++i)
    {
        m_P[i] = i;
        m_G1[i] = GradientComponent(rng);
    }
    for (int i = B - 1; i > 0; --i)
    {
        int const j = static_cast<int>(rng() % B);
        std::swap(m_P[i], m_P[j]);
    }
    Extend(m_P);
    Extend(m_G1);
}

Perlin2D::Perlin2D(std::mt19937& rng) : Perlin(rng)
{
    init2D(rng);
}

void Perlin2D::init2D(std::mt19937& rng)
{
    FillGradients<2>(rng, m_G2);
}

Perlin3D::Perlin3D(std::mt19937& rng) : Perlin2D(rng)
{
    init3D(rng);
}

void Perlin3D::init3D(std::mt19937& rng)
{
    FillGradients<3>(rng, m_G3);
}

Perlin4D::Perlin4D(std::mt19937& rng) : Perlin3D(rng)
{
    init4D(rng);
}

void Perlin4D::init4D(std::mt19937& rng)
{
    FillGradients<4>(rng, m_G4);
}

Perlin5D::Perlin5D(std::mt19937& rng) : Perlin4D(rng)
{
    init5D(rng);
}

void Perlin5D::init5D(std::mt19937& rng)
{
    FillGradients<5>(rng, m_G5);
}

Perlin6D::Perlin6D(std::mt19937& rng) : Perlin5D(rng)
{
    init6D(rng);
}

void Perlin6D::init6D(std::mt19937& rng)
{
    FillGradients<6>(rng, m_G6);
}

void Perlin2D::normalize2(double* v) const { Normalize<2>(v); }
void Perlin3D::normalize3(double* v) const { Normalize<3>(v); }
void Perlin4D::normalize4(double* v) const { Normalize<4>(v); }
void Perlin5D::normalize5(double* v) const { Normalize<5>(v); }
void Perlin6D::normalize6(double* v) const { Normalize<6>(v); }

// --- Noise ------------------------------------------------------------------------------------

double Perlin::noise1(double v) const
{
    Lattice_t const l = Lattice(v);
    double const u = l.r0 * m_G1[m_P[l.b0]];
    double const w = l.r1 * m_G1[m_P[l.b1]];
    return Lerp(Fade(l.r0), u, w);
}

double Perlin2D::noise2(double const* v) const { return Noise<2>(m_P, m_G2, v); }
double Perlin3D::noise3(double const* v) const { return Noise<3>(m_P, m_G3, v); }
double Perlin4D::noise4(double const* v) const { return Noise<4>(m_P, m_G4, v); }
double Perlin5D::noise5(double const* v) const { return Noise<5>(m_P, m_G5, v); }
double Perlin6D::noise6(double const* v) const { return Noise<6>(m_P, m_G6, v); }

// --- Octaves ----------------------------------------------------------------------------------

PerlinNoise::PerlinNoise(int32_t octaves, double amplitude, double frequency, Perlin const* perlin)
    : m_Octaves(octaves), m_Frequency(frequency), m_Amplitude(amplitude), m_Perlin(perlin)
{
}

PerlinNoise::~PerlinNoise() = default;

double PerlinNoise::perlin_noise_1D(double v) const
{
    double const frequency[1] = {m_Frequency};
    return OctaveSum<1>(m_Octaves, m_Amplitude, frequency, &v, [this](double const* x) { return m_Perlin->noise1(*x); });
}

PerlinNoise2D::PerlinNoise2D(int32_t octaves, double amplitude, double frequency, double frequency2,
                             Perlin2D const* perlin)
    : PerlinNoise(octaves, amplitude, frequency, perlin), m_Perlin2D(perlin), m_Frequency2(frequency2)
{
}

double PerlinNoise2D::perlin_noise_2D(double* v) const
{
    double const frequency[2] = {m_Frequency, m_Frequency2};
    return OctaveSum<2>(m_Octaves, m_Amplitude, frequency, v, [this](double const* x) { return m_Perlin2D->noise2(x); });
}

double PerlinNoise2D::perlin_noise_2D(double* v, int octave) const
{
    double const frequency[2] = {m_Frequency, m_Frequency2};
    return SingleOctave<2>(octave, m_Amplitude, frequency, v, [this](double const* x) { return m_Perlin2D->noise2(x); });
}

PerlinNoise3D::PerlinNoise3D(int32_t octaves, double amplitude, double frequency, double frequency2,
                             double frequency3, Perlin3D const* perlin)
    : PerlinNoise2D(octaves, amplitude, frequency, frequency2, perlin), m_Perlin3D(perlin), m_Frequency3(frequency3)
{
}

double PerlinNoise3D::perlin_noise_3D(double* v) const
{
    double const frequency[3] = {m_Frequency, m_Frequency2, m_Frequency3};
    return OctaveSum<3>(m_Octaves, m_Amplitude, frequency, v, [this](double const* x) { return m_Perlin3D->noise3(x); });
}

double PerlinNoise3D::perlin_noise_3D(double* v, int octave) const
{
    double const frequency[3] = {m_Frequency, m_Frequency2, m_Frequency3};
    return SingleOctave<3>(octave, m_Amplitude, frequency, v, [this](double const* x) { return m_Perlin3D->noise3(x); });
}

PerlinNoise4D::PerlinNoise4D(int32_t octaves, double amplitude, double frequency, double frequency2,
                             double frequency3, double frequency4, Perlin4D const* perlin)
    : PerlinNoise3D(octaves, amplitude, frequency, frequency2, frequency3, perlin), m_Perlin4D(perlin),
      m_Frequency4(frequency4)
{
}

double PerlinNoise4D::perlin_noise_4D(double* v) const
{
    double const frequency[4] = {m_Frequency, m_Frequency2, m_Frequency3, m_Frequency4};
    return OctaveSum<4>(m_Octaves, m_Amplitude, frequency, v, [this](double const* x) { return m_Perlin4D->noise4(x); });
}

double PerlinNoise4D::perlin_noise_4D(double* v, int octave) const
{
    double const frequency[4] = {m_Frequency, m_Frequency2, m_Frequency3, m_Frequency4};
    return SingleOctave<4>(octave, m_Amplitude, frequency, v, [this](double const* x) { return m_Perlin4D->noise4(x); });
}

PerlinNoise5D::PerlinNoise5D(int32_t octaves, double amplitude, double frequency, double frequency2,
                             double frequency3, double frequency4, double frequency5, Perlin5D const* perlin)
    : PerlinNoise4D(octaves, amplitude, frequency, frequency2, frequency3, frequency4, perlin), m_Perlin5D(perlin),
      m_Frequency5(frequency5)
{
}

double PerlinNoise5D::perlin_noise_5D(double* v) const
{
    double const frequency[5] = {m_Frequency, m_Frequency2, m_Frequency3, m_Frequency4, m_Frequency5};
    return OctaveSum<5>(m_Octaves, m_Amplitude, frequency, v, [this](double const* x) { return m_Perlin5D->noise5(x); });
}

double PerlinNoise5D::perlin_noise_5D(double* v, int octave) const
{
    double const frequency[5] = {m_Frequency, m_Frequency2, m_Frequency3, m_Frequency4, m_Frequency5};
    return SingleOctave<5>(octave, m_Amplitude, frequency, v, [this](double const* x) { return m_Perlin5D->noise5(x); });
}

PerlinNoise6D::PerlinNoise6D(int32_t octaves, double amplitude, double frequency, double frequency2,
                             double frequency3, double frequency4, double frequency5, double frequency6,
                             Perlin6D const* perlin)
    : PerlinNoise5D(octaves, amplitude, frequency, frequency2, frequency3, frequency4, frequency5, perlin),
      m_Perlin6D(perlin), m_Frequency6(frequency6)
{
}

double PerlinNoise6D::perlin_noise_6D(double* v) const
{
    double const frequency[6] = {m_Frequency, m_Frequency2, m_Frequency3, m_Frequency4, m_Frequency5, m_Frequency6};
    return OctaveSum<6>(m_Octaves, m_Amplitude, frequency, v, [this](double const* x) { return m_Perlin6D->noise6(x); });
}

double PerlinNoise6D::perlin_noise_6D(double* v, int octave) const
{
    double const frequency[6] = {m_Frequency, m_Frequency2, m_Frequency3, m_Frequency4, m_Frequency5, m_Frequency6};
    return SingleOctave<6>(octave, m_Amplitude, frequency, v, [this](double const* x) { return m_Perlin6D->noise6(x); });
}
