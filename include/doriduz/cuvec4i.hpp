/// @file
/// Int 4-vectors for host code and kernels alike: element-wise 32-bit signed
/// arithmetic, division truncating toward zero. Every operation is total:
/// overflowing sums, differences, products and negations wrap in two's
/// complement, a zero divisor gives 0, and INT_MIN / -1 gives INT_MIN
/// (detail/int_wrap.hpp). An out-of-range index selects x.
#pragma once

#include "doriduz/qorcu_common.hpp"

#include "doriduz/detail/int_wrap.hpp"

namespace doriduz {

/// Four ints x, y, z and w with total arithmetic: overflow wraps, a zero divisor gives 0.
struct cuvec4i {
    ///@{
    /// The components; all 0 in a default-constructed vector.
    int x = 0;
    int y = 0;
    int z = 0;
    int w = 0;
    ///@}

    ///@{
    /// The zero vector, or (x_, y_, z_, w_).
    QORCU_HD cuvec4i() {}
    QORCU_HD cuvec4i(const int& x_, const int& y_, const int& z_, const int& w_) : x(x_), y(y_), z(z_), w(w_) {}
    ///@}

    ///@{
    /// Indices 1, 2, 3 select y, z, w; every other index selects x.
    QORCU_HD int& operator[](const int& i) { return i == 1 ? y : i == 2 ? z : i == 3 ? w : x; }
    QORCU_HD const int& operator[](const int& i) const { return i == 1 ? y : i == 2 ? z : i == 3 ? w : x; }
    ///@}

    ///@{
    /// Element by element, wrapping on overflow: INT_MAX + 1 is INT_MIN.
    QORCU_HD cuvec4i operator+(const cuvec4i& b) const
    {
        return cuvec4i(detail::wrap_add(x, b.x), detail::wrap_add(y, b.y), detail::wrap_add(z, b.z),
                       detail::wrap_add(w, b.w));
    }
    QORCU_HD cuvec4i operator-(const cuvec4i& b) const
    {
        return cuvec4i(detail::wrap_sub(x, b.x), detail::wrap_sub(y, b.y), detail::wrap_sub(z, b.z),
                       detail::wrap_sub(w, b.w));
    }
    QORCU_HD cuvec4i operator*(const cuvec4i& b) const
    {
        return cuvec4i(detail::wrap_mul(x, b.x), detail::wrap_mul(y, b.y), detail::wrap_mul(z, b.z),
                       detail::wrap_mul(w, b.w));
    }
    ///@}
    /// A zero component of b gives 0 in that component.
    QORCU_HD cuvec4i operator/(const cuvec4i& b) const
    {
        return cuvec4i(detail::wrap_div(x, b.x), detail::wrap_div(y, b.y), detail::wrap_div(z, b.z),
                       detail::wrap_div(w, b.w));
    }

    ///@{
    /// In place, as + and -; b may be this vector itself.
    QORCU_HD cuvec4i& operator+=(const cuvec4i& b) { return *this = *this + b; }
    QORCU_HD cuvec4i& operator-=(const cuvec4i& b) { return *this = *this - b; }
    ///@}
    /// The scalar is read once, so v /= v.x divides every component by the old x.
    QORCU_HD cuvec4i& operator*=(const int& s) { return *this = *this * cuvec4i(s, s, s, s); }
    /// Division by 0 sets every component to 0.
    QORCU_HD cuvec4i& operator/=(const int& s) { return *this = *this / cuvec4i(s, s, s, s); }
};

///@{
/// Every component times s, wrapping on overflow.
QORCU_HD inline cuvec4i operator*(const cuvec4i& v, const int& s)
{
    return cuvec4i(detail::wrap_mul(v.x, s), detail::wrap_mul(v.y, s), detail::wrap_mul(v.z, s),
                   detail::wrap_mul(v.w, s));
}
QORCU_HD inline cuvec4i operator*(const int& s, const cuvec4i& v)
{
    return cuvec4i(detail::wrap_mul(s, v.x), detail::wrap_mul(s, v.y), detail::wrap_mul(s, v.z),
                   detail::wrap_mul(s, v.w));
}
///@}
/// (0, 0, 0, 0) when s is 0.
QORCU_HD inline cuvec4i operator/(const cuvec4i& v, const int& s)
{
    return cuvec4i(detail::wrap_div(v.x, s), detail::wrap_div(v.y, s), detail::wrap_div(v.z, s),
                   detail::wrap_div(v.w, s));
}
/// (s/x, s/y, s/z, s/w), with 0 in each component whose divisor is 0.
QORCU_HD inline cuvec4i operator/(const int& s, const cuvec4i& v)
{
    return cuvec4i(detail::wrap_div(s, v.x), detail::wrap_div(s, v.y), detail::wrap_div(s, v.z),
                   detail::wrap_div(s, v.w));
}
/// Negates every component; INT_MIN stays INT_MIN.
QORCU_HD inline cuvec4i operator-(const cuvec4i& v)
{
    return cuvec4i(detail::wrap_neg(v.x), detail::wrap_neg(v.y), detail::wrap_neg(v.z), detail::wrap_neg(v.w));
}

}  // namespace doriduz
