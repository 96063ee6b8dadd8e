// Angle constants and helpers shared by the universe, terrain and ability code.
#pragma once

#include <algorithm>
#include <cmath>

constexpr double TWO_PI = 6.283185307179586;

// acos of a cosine that rounding may have pushed just outside [-1, 1].
inline double SafeAcos(double c)
{
    return std::acos(std::clamp(c, -1.0, 1.0));
}
