// The 113-bit binary floating form of universe coordinates (exponents -16382 to 16383) and the
// conversions between it, multiprecision integers and `int256_t`. This pulls in Boost.Multiprecision:
// include it only from .cpp files that need the quad form.
#pragma once

#include <boost/multiprecision/cpp_bin_float.hpp>
#include <boost/multiprecision/cpp_int.hpp>

#include "universe/universeposition.h"

using UniverseQuad_t = boost::multiprecision::number<
    boost::multiprecision::cpp_bin_float<113, boost::multiprecision::digit_base_2, void, std::int16_t, -16382, 16383>,
    boost::multiprecision::et_off>;
using UniverseCppInt256_t = boost::multiprecision::number<
    boost::multiprecision::cpp_int_backend<256, 256, boost::multiprecision::signed_magnitude,
                                           boost::multiprecision::unchecked, void>>;

namespace int256_t_detail
{
// The integer as a floating value of type F: word 0 times 2^192, then three exact pieces of each
// lower word (bits 63-40, 39-16, 15-0) added in that order, each addition rounding in F.
template <typename F>
F convert_to(int256_t const& v);
extern template UniverseQuad_t convert_to<UniverseQuad_t>(int256_t const& v);
} // namespace int256_t_detail

// Two's-complement words of the same value (the magnitude's low 256 bits, negated when negative).
int256_t Int256FromCppInt(UniverseCppInt256_t const& v);
UniverseCppInt256_t Int256ToCppInt(int256_t const& v);
// Truncated toward zero and reduced modulo 2^256; NaN and infinities give 0.
int256_t Int256FromQuad(UniverseQuad_t const& q);

// Coordinates in units; a coordinate that is NaN or beyond the double range becomes 0.
UniversePositionHighPrecision_t UniversePositionHighPrecisionFromQuad(VECTOR3<UniverseQuad_t, UniverseQuad_t, UniverseQuad_t> const& q);
VECTOR3<UniverseQuad_t, UniverseQuad_t, UniverseQuad_t> ToQuad(UniversePositionHighPrecision_t const& p);
