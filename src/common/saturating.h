// Conversion of a double to an integer type that is defined for every input: the value is
// truncated toward zero and clamped to the target's range; NaN gives 0. A plain cast of a
// negative, huge or NaN double to an integer is undefined behaviour, so every conversion of
// a computed double (modifier results, damage, costs) goes through here.
#pragma once

#include <cmath>
#include <limits>
#include <type_traits>

template <class T>
constexpr T SaturatingCast(double value)
{
    static_assert(std::is_integral_v<T>, "SaturatingCast converts to integer types");
    if (value != value)
        return T(0);
    // The bounds as doubles: min is exact (0 or -2^(n-1)); max + 1 is an exact power of two.
    constexpr double lowest = static_cast<double>(std::numeric_limits<T>::min());
    constexpr double aboveMax = static_cast<double>(std::numeric_limits<T>::max() / 2 + 1) * 2.0;
    if (value <= lowest)
        return std::numeric_limits<T>::min();
    if (value >= aboveMax)
        return std::numeric_limits<T>::max();
    return static_cast<T>(value);
}
