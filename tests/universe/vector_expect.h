// Comparisons of vectors shared by the universe tests.
#pragma once

#include <gtest/gtest.h>

#include "common/math.h"

namespace UniverseTest
{
constexpr double PI = 3.141592653589793;

template <class V>
void ExpectNear(V const& a, V const& b, double tolerance = 1e-9)
{
    EXPECT_NEAR(a.x, b.x, tolerance);
    EXPECT_NEAR(a.y, b.y, tolerance);
    EXPECT_NEAR(a.z, b.z, tolerance);
}
} // namespace UniverseTest
