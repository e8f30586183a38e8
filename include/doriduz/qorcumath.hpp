/// @file
/// Scalar helpers that follow the same rule on the host and inside kernels:
/// absolute values that keep -0.0 and NaN, a modulus that takes the divisor's
/// sign, floor division, NaN-ignoring min/max, the plane angle in [0, 2*pi) and
/// the azimuth/elevation of a 3-vector. Every function here is total: no input
/// crashes or is undefined behaviour.
#pragma once

#include "doriduz/qorcu_common.hpp"

#include <cmath>
#include <type_traits>

namespace doriduz {

/// -a for a < 0, otherwise a: -0.0 stays -0.0 and a NaN is returned unchanged.
QORCU_HD inline double dabs(const double& a) { return a < 0 ? -a : a; }

/// The float twin of dabs. Being in doriduz, it hides ::fabs for unqualified
/// calls in this namespace: call dabs (or ::fabs) for a double.
QORCU_HD inline float fabs(const float& a) { return a < 0 ? -a : a; }

namespace detail {

/// True when r and y have opposite signs, so the truncated remainder r must
/// move by one divisor to take the divisor's sign.
template <typename T>
QORCU_HD inline bool remainder_needs_divisor(const T& r, const T& y)
{
    return (r < 0 && y > 0) || (r > 0 && y < 0);
}

template <typename I>
QORCU_HD inline I integer_mod(const I& x, const I& y)
{
    // x % -1 is 0 for every x, but the smallest value % -1 overflows.
    if (y == 0 || y == -1) return 0;
    const I r = x % y;
    return remainder_needs_divisor(r, y) ? r + y : r;
}

template <typename I>
QORCU_HD inline I integer_truediv(const I& x, const I& y)
{
    if (y == 0) return 0;
    // The one quotient that does not fit (smallest value / -1) wraps.
    if (y == -1) return static_cast<I>(std::make_unsigned_t<I>(0) - static_cast<std::make_unsigned_t<I>>(x));
    const I q = x / y;
    // A truncated quotient with a remainder and mixed signs lies one above the floor.
    return (x % y != 0 && (x < 0) != (y < 0)) ? q - 1 : q;
}

}  // namespace detail

/// Floored modulus: the remainder of x / y moved into the divisor's range, so
/// that it takes the divisor's sign: [0, y] for y > 0 ([0, y) but for rounding:
/// mod(-1e-30, 1.0) is 1.0), [y, 0] for y < 0. NaN for y = 0, a NaN y, or a NaN
/// or infinite x. A zero remainder keeps the sign of x (mod(-6.0, 3.0) is -0.0).
QORCU_HD inline double mod(const double& x, const double& y)
{
    const double r = ::fmod(x, y);
    return detail::remainder_needs_divisor(r, y) ? r + y : r;
}

/// The float twin of mod for doubles, through fmodf, with the same edges.
QORCU_HD inline float mod(const float& x, const float& y)
{
    const float r = ::fmodf(x, y);
    return detail::remainder_needs_divisor(r, y) ? r + y : r;
}

///@{
/// Floored integer modulus: in [0, y - 1] for y > 0, in [y + 1, 0] for y < 0,
/// so x == y * truediv(x, y) + mod(x, y). 0 for y = 0 (as truediv) and y = -1.
QORCU_HD inline int mod(const int& x, const int& y) { return detail::integer_mod(x, y); }
QORCU_HD inline long mod(const long& x, const long& y) { return detail::integer_mod(x, y); }
///@}

///@{
/// The quotient rounded toward minus infinity, exact for every result that
/// fits (truediv(-2^31, 1) is -2^31); 0 for y = 0; the smallest value divided
/// by -1, which does not fit, wraps to the smallest value.
QORCU_HD inline int truediv(const int& x, const int& y) { return detail::integer_truediv(x, y); }
QORCU_HD inline long truediv(const long& x, const long& y) { return detail::integer_truediv(x, y); }
///@}

/// The smaller value, ignoring a NaN unless both are NaN (then b). On a tie the
/// first argument: min(+0.0, -0.0) is +0.0.
template <typename T>
QORCU_HD inline T min(const T& a, const T& b)
{
    static_assert(std::is_floating_point_v<T>, "doriduz::min is the NaN-aware floating-point minimum");
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return a > b ? b : a;
}

/// The larger value, ignoring a NaN unless both are NaN (then b). On a tie the
/// second argument: max(+0.0, -0.0) is -0.0.
template <typename T>
QORCU_HD inline T max(const T& a, const T& b)
{
    static_assert(std::is_floating_point_v<T>, "doriduz::max is the NaN-aware floating-point maximum");
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return a > b ? a : b;
}

/// The angle of the point (x, y), ordinate first as for atan2, measured from +x
/// toward +y and mapped into [0, 2*pi) (a tiny negative angle rounds to 2*pi
/// itself). 0 at the origin, for a NaN input, and when y*y + x*x underflows.
QORCU_HD inline double arg(const double& y, const double& x)
{
    const double r = ::sqrt(y * y + x * x);
    if (!(r > 0)) return 0;
    const double t = ::atan2(y, x);
    return t < 0 ? t + 2 * pi : t;
}

/// arg computed in float (sqrtf, atan2f); the full turn is added in double and
/// the result stays double. Its zero test fails sooner: y*y + x*x underflows
/// in float below about 1e-23.
QORCU_HD inline double argf(const float& y, const float& x)
{
    const float r = ::sqrtf(y * y + x * x);
    if (!(r > 0)) return 0;
    const double t = ::atan2f(y, x);
    return t < 0 ? t + 2 * pi : t;
}

/// Azimuth (from +y toward +x, in [0, 2*pi)) and elevation (in [-pi/2, pi/2])
/// of (x, y, z); either pointer may be null and is then left alone. Both are 0
/// for the zero vector, a NaN component or an underflowing length; on the z
/// axis (x*x + y*y = 0) the azimuth is 0 and the elevation +-pi/2. The
/// outputs are written after every input is read, so they may alias inputs.
QORCU_HD inline void get_azel(const double& x, const double& y, const double& z, double* az, double* el)
{
    const double h2 = x * x + y * y;
    const double r = ::sqrt(z * z + h2);
    double a = 0;
    double e = 0;
    if (r > 0) {
        const double h = ::sqrt(h2);
        if (h > 0) {
            a = arg(x, y);
            e = ::atan(z / h);
        } else {
            e = z > 0 ? pi / 2 : -pi / 2;
        }
    }
    if (az != nullptr) *az = a;
    if (el != nullptr) *el = e;
}

/// get_azel writing through references.
QORCU_HD inline void get_azel(const double& x, const double& y, const double& z, double& az, double& el)
{
    get_azel(x, y, z, &az, &el);
}

/// get_azel in float: sqrtf, atanf, argf rounded to float, +-pif/2 on the z axis.
QORCU_HD inline void get_azelf(const float& x, const float& y, const float& z, float& az, float& el)
{
    const float h2 = x * x + y * y;
    const float r = ::sqrtf(z * z + h2);
    float a = 0;
    float e = 0;
    if (r > 0) {
        const float h = ::sqrtf(h2);
        if (h > 0) {
            a = static_cast<float>(argf(x, y));
            e = ::atanf(z / h);
        } else {
            e = z > 0 ? pif / 2 : -pif / 2;
        }
    }
    az = a;
    el = e;
}

/// Prints "pi = 3.1415926535897936": the library's pi, one unit in the last
/// place above the double nearest to pi.
void test_qorcumath1();

}  // namespace doriduz
