/// @file
/// Int 3-vectors for host code and kernels alike: element-wise 32-bit signed
/// arithmetic and scaling, nothing geometric; division truncates toward zero
/// (7/2 is 3, -7/2 is -3). Every operation is total: overflowing sums,
/// differences, products and negations wrap in two's complement, a zero
/// divisor gives 0, and INT_MIN / -1 gives INT_MIN (detail/int_wrap.hpp). An
/// out-of-range index, negative ones included, selects x.
#pragma once

#include "doriduz/qorcu_common.hpp"

#include "doriduz/detail/int_wrap.hpp"

namespace doriduz {

/// Three ints x, y and z with total arithmetic: overflow wraps, a zero divisor gives 0.
struct cuvec3i {
    ///@{
    /// The components; all 0 in a default-constructed vector.
    int x = 0;
    int y = 0;
    int z = 0;
    ///@}

    ///@{
    /// The zero vector, or (x_, y_, z_).
    QORCU_HD cuvec3i() {}
    QORCU_HD cuvec3i(const int& x_, const int& y_, const int& z_) : x(x_), y(y_), z(z_) {}
    ///@}

    ///@{
    /// Indices 1, 2 select y, z; every other index selects x.
    QORCU_HD int& operator[](const int& i) { return i == 1 ? y : i == 2 ? z : x; }
    QORCU_HD const int& operator[](const int& i) const { return i == 1 ? y : i == 2 ? z : x; }
    ///@}

    ///@{
    /// Element by element, wrapping on overflow: INT_MAX + 1 is INT_MIN.
    QORCU_HD cuvec3i operator+(const cuvec3i& b) const
    {
        return cuvec3i(detail::wrap_add(x, b.x), detail::wrap_add(y, b.y), detail::wrap_add(z, b.z));
    }
    QORCU_HD cuvec3i operator-(const cuvec3i& b) const
    {
        return cuvec3i(detail::wrap_sub(x, b.x), detail::wrap_sub(y, b.y), detail::wrap_sub(z, b.z));
    }
    QORCU_HD cuvec3i operator*(const cuvec3i& b) const
    {
        return cuvec3i(detail::wrap_mul(x, b.x), detail::wrap_mul(y, b.y), detail::wrap_mul(z, b.z));
    }
    ///@}
    /// A zero component of b gives 0 in that component.
    QORCU_HD cuvec3i operator/(const cuvec3i& b) const
    {
        return cuvec3i(detail::wrap_div(x, b.x), detail::wrap_div(y, b.y), detail::wrap_div(z, b.z));
    }

    ///@{
    /// In place, as + and -; b may be this vector itself.
    QORCU_HD cuvec3i& operator+=(const cuvec3i& b) { return *this = *this + b; }
    QORCU_HD cuvec3i& operator-=(const cuvec3i& b) { return *this = *this - b; }
    ///@}
    /// The scalar is read once, so v /= v.x divides every component by the old x.
    QORCU_HD cuvec3i& operator*=(const int& s) { return *this = *this * cuvec3i(s, s, s); }
    /// Division by 0 sets every component to 0.
    QORCU_HD cuvec3i& operator/=(const int& s) { return *this = *this / cuvec3i(s, s, s); }
};

///@{
/// Every component times s, wrapping on overflow.
QORCU_HD inline cuvec3i operator*(const cuvec3i& v, const int& s)
{
    return cuvec3i(detail::wrap_mul(v.x, s), detail::wrap_mul(v.y, s), detail::wrap_mul(v.z, s));
}
QORCU_HD inline cuvec3i operator*(const int& s, const cuvec3i& v)
{
    return cuvec3i(detail::wrap_mul(s, v.x), detail::wrap_mul(s, v.y), detail::wrap_mul(s, v.z));
}
///@}
/// (0, 0, 0) when s is 0.
QORCU_HD inline cuvec3i operator/(const cuvec3i& v, const int& s)
{
    return cuvec3i(detail::wrap_div(v.x, s), detail::wrap_div(v.y, s), detail::wrap_div(v.z, s));
}
/// (s/x, s/y, s/z), with 0 in each component whose divisor is 0.
QORCU_HD inline cuvec3i operator/(const int& s, const cuvec3i& v)
{
    return cuvec3i(detail::wrap_div(s, v.x), detail::wrap_div(s, v.y), detail::wrap_div(s, v.z));
}
/// Negates every component; INT_MIN stays INT_MIN.
QORCU_HD inline cuvec3i operator-(const cuvec3i& v)
{
    return cuvec3i(detail::wrap_neg(v.x), detail::wrap_neg(v.y), detail::wrap_neg(v.z));
}

}  // namespace doriduz
