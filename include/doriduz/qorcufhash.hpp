/// @file
/// Stateless float hashes: one, three or four coordinates to a repeatable
/// pseudo-random float in [0, 1), so that host code or a GPU thread gets a
/// random value for a point directly from its coordinates. All arithmetic is
/// single precision; the device build may fuse a multiply and add, and since
/// the hash amplifies last-bit differences its values may then differ from the
/// host's.
#pragma once

#include "doriduz/qorcu_common.hpp"

#include <cmath>

namespace doriduz::random::fhash {

/// In [0, 1); even in x, periodic in |x| with period 10000; NaN for a
/// non-finite x.
QORCU_HD inline float fhash1d_su(const float& x)
{
    constexpr float modulus = 10000.0f;
    float a = fmodf(fabsf(x), modulus);
    a = fmodf((a + 3678.453f) * a + 7890.453f, modulus);
    a = fmodf((a + 8927.214f) * a, modulus);
    a = fmodf((a + 3656.234f) * a, modulus);
    return a / modulus;
}

///@{
/// Folds the coordinates from the last to the first through fhash1d_su.
QORCU_HD inline float fhash3d_su(const float& x, const float& y, const float& z)
{
    float h = fhash1d_su(z);
    h = fhash1d_su((1000.0f * h) * h + y);
    return fhash1d_su((1000.0f * h) * h + x);
}

QORCU_HD inline float fhash4d_su(const float& x, const float& y, const float& z, const float& w)
{
    float h = fhash1d_su(w);
    h = fhash1d_su((1000.0f * h) * h + z);
    h = fhash1d_su((1000.0f * h) * h + y);
    return fhash1d_su((1000.0f * h) * h + x);
}
///@}

}  // namespace doriduz::random::fhash
