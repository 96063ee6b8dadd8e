// Gradient noise in one to six dimensions, and octave sums over it.
//
// The table objects (`Perlin` to `Perlin6D`) draw their permutation and gradient tables from the
// caller's MT19937 generator in a fixed order and number of draws, so a generator in the same
// state always yields the same tables and the same noise, bit for bit; terrain depends on this.
// Tables are filled by the constructor and never change: evaluation is const, allocates nothing
// and may run on any number of threads at once. The generator is used only while constructing.
//
// The octave objects (`PerlinNoise` to `PerlinNoise6D`) own nothing: they point to a table object
// that the caller builds, keeps alive longer than every octave object using it, and frees.
// Their array arguments are changed in place (scaled by the frequencies and the octaves).
#pragma once

#include <cstdint>
#include <random>

class Perlin
{
public:
    static constexpr int B = 1024;              // gradients per table
    static constexpr int MASK = 1023;
    static constexpr int TABLE_SIZE = 2 * B + 2; // upper half repeats the lower one
    static constexpr double N = 1048576.0;      // lattice offset

    explicit Perlin(std::mt19937& rng);
    virtual ~Perlin();

    double noise1(double v) const;

    // Read access to the drawn tables (entries 0 to TABLE_SIZE - 1).
    int32_t const* Permutation() const { return m_P; }
    double const* Gradients1() const { return m_G1; }

protected:
    void init(std::mt19937& rng);

    int32_t m_P[TABLE_SIZE];
    double m_G1[TABLE_SIZE];
};

class Perlin2D : public Perlin
{
public:
    explicit Perlin2D(std::mt19937& rng);

    double noise2(double const* v) const;
    void normalize2(double* v) const;
    double const (*Gradients2() const)[2] { return m_G2; }

protected:
    void init2D(std::mt19937& rng);

    double m_G2[TABLE_SIZE][2];
};

class Perlin3D : public Perlin2D
{
public:
    explicit Perlin3D(std::mt19937& rng);

    double noise3(double const* v) const;
    void normalize3(double* v) const;
    double const (*Gradients3() const)[3] { return m_G3; }

protected:
    void init3D(std::mt19937& rng);

    double m_G3[TABLE_SIZE][3];
};

class Perlin4D : public Perlin3D
{
public:
    explicit Perlin4D(std::mt19937& rng);

    double noise4(double const* v) const;
    void normalize4(double* v) const;
    double const (*Gradients4() const)[4] { return m_G4; }

protected:
    void init4D(std::mt19937& rng);

    double m_G4[TABLE_SIZE][4];
};

class Perlin5D : public Perlin4D
{
public:
    explicit Perlin5D(std::mt19937& rng);

    double noise5(double const* v) const;
    void normalize5(double* v) const;
    double const (*Gradients5() const)[5] { return m_G5; }

protected:
    void init5D(std::mt19937& rng);

    double m_G5[TABLE_SIZE][5];
};

class Perlin6D : public Perlin5D
{
public:
    explicit Perlin6D(std::mt19937& rng);

    double noise6(double const* v) const;
    void normalize6(double* v) const;
    double const (*Gradients6() const)[6] { return m_G6; }

protected:
    void init6D(std::mt19937& rng);

    double m_G6[TABLE_SIZE][6];
};

// Octave sums. The overloads without an octave number add `m_Octaves` octaves, starting with
// `m_Amplitude` and halving it while doubling the coordinates; those with a number n return
// octave n (from 1) alone, so that the single octaves 1 to n add up to the sum of n octaves.
class PerlinNoise
{
public:
    PerlinNoise(int32_t octaves, double amplitude, double frequency, Perlin const* perlin);
    virtual ~PerlinNoise();

    double perlin_noise_1D(double v) const;
    int32_t GetOctaves() const { return m_Octaves; }

protected:
    int32_t m_Octaves;
    double m_Frequency;
    double m_Amplitude;
    Perlin const* m_Perlin;
};

class PerlinNoise2D : public PerlinNoise
{
public:
    PerlinNoise2D(int32_t octaves, double amplitude, double frequency, double frequency2, Perlin2D const* perlin);

    double perlin_noise_2D(double* v) const;
    double perlin_noise_2D(double* v, int octave) const;

protected:
    Perlin2D const* m_Perlin2D;
    double m_Frequency2;
};

class PerlinNoise3D : public PerlinNoise2D
{
public:
    PerlinNoise3D(int32_t octaves, double amplitude, double frequency, double frequency2, double frequency3,
                  Perlin3D const* perlin);

    double perlin_noise_3D(double* v) const;
    double perlin_noise_3D(double* v, int octave) const;

protected:
    Perlin3D const* m_Perlin3D;
    double m_Frequency3;
};

class PerlinNoise4D : public PerlinNoise3D
{
public:
    PerlinNoise4D(int32_t octaves, double amplitude, double frequency, double frequency2, double frequency3,
                  double frequency4, Perlin4D const* perlin);

    double perlin_noise_4D(double* v) const;
    double perlin_noise_4D(double* v, int octave) const;

protected:
    Perlin4D const* m_Perlin4D;
    double m_Frequency4;
};

class PerlinNoise5D : public PerlinNoise4D
{
public:
    PerlinNoise5D(int32_t octaves, double amplitude, double frequency, double frequency2, double frequency3,
                  double frequency4, double frequency5, Perlin5D const* perlin);

    double perlin_noise_5D(double* v) const;
    double perlin_noise_5D(double* v, int octave) const;

protected:
    Perlin5D const* m_Perlin5D;
    double m_Frequency5;
};

class PerlinNoise6D : public PerlinNoise5D
{
public:
    PerlinNoise6D(int32_t octaves, double amplitude, double frequency, double frequency2, double frequency3,
                  double frequency4, double frequency5, double frequency6, Perlin6D const* perlin);

    double perlin_noise_6D(double* v) const;
    double perlin_noise_6D(double* v, int octave) const;

protected:
    Perlin6D const* m_Perlin6D;
    double m_Frequency6;
};
