/// @file
/// Int 2-vectors for host code and kernels alike: element-wise 32-bit signed
/// arithmetic, division truncating toward zero. Every operation is total:
/// overflowing sums, differences, products and negations wrap in two's
/// complement, a zero divisor gives 0, and INT_MIN / -1 gives INT_MIN
/// (detail/int_wrap.hpp). An out-of-range index selects x.
#pragma once

#include "doriduz/qorcu_common.hpp"

#include "doriduz/detail/int_wrap.hpp"

namespace doriduz {

/// Two ints x and y with total arithmetic: overflow wraps, a zero divisor gives 0.
struct cuvec2i {
    ///@{
    /// The components; all 0 in a default-constructed vector.
    int x = 0;
    int y = 0;
    ///@}

    ///@{
    /// The zero vector, or (x_, y_).
    QORCU_HD cuvec2i() {}
    QORCU_HD cuvec2i(const int& x_, const int& y_) : x(x_), y(y_) {}
    ///@}

    ///@{
    /// Index 1 selects y; every other index selects x.
    QORCU_HD int& operator[](const int& i) { return i == 1 ? y : x; }
    QORCU_HD const int& operator[](const int& i) const { return i == 1 ? y : x; }
    ///@}

    ///@{
    /// Element by element, wrapping on overflow: INT_MAX + 1 is INT_MIN.
    QORCU_HD cuvec2i operator+(const cuvec2i& b) const
    {
        return cuvec2i(detail::wrap_add(x, b.x), detail::wrap_add(y, b.y));
    }
    QORCU_HD cuvec2i operator-(const cuvec2i& b) const
    {
        return cuvec2i(detail::wrap_sub(x, b.x), detail::wrap_sub(y, b.y));
    }
    QORCU_HD cuvec2i operator*(const cuvec2i& b) const
    {
        return cuvec2i(detail::wrap_mul(x, b.x), detail::wrap_mul(y, b.y));
    }
    ///@}
    /// A zero component of b gives 0 in that component.
    QORCU_HD cuvec2i operator/(const cuvec2i& b) const
    {
        return cuvec2i(detail::wrap_div(x, b.x), detail::wrap_div(y, b.y));
    }

    ///@{
    /// In place, as + and -; b may be this vector itself.
    QORCU_HD cuvec2i& operator+=(const cuvec2i& b) { return *this = *this + b; }
    QORCU_HD cuvec2i& operator-=(const cuvec2i& b) { return *this = *this - b; }
    ///@}
    /// The scalar is read once, so v /= v.x divides both components by the old x.
    QORCU_HD cuvec2i& operator*=(const int& s) { return *this = *this * cuvec2i(s, s); }
    /// Division by 0 sets both components to 0.
    QORCU_HD cuvec2i& operator/=(const int& s) { return *this = *this / cuvec2i(s, s); }
};

///@{
/// Every component times s, wrapping on overflow.
QORCU_HD inline cuvec2i operator*(const cuvec2i& v, const int& s)
{
    return cuvec2i(detail::wrap_mul(v.x, s), detail::wrap_mul(v.y, s));
}
QORCU_HD inline cuvec2i operator*(const int& s, const cuvec2i& v)
{
    return cuvec2i(detail::wrap_mul(s, v.x), detail::wrap_mul(s, v.y));
}
///@}
/// (0, 0) when s is 0.
QORCU_HD inline cuvec2i operator/(const cuvec2i& v, const int& s)
{
    return cuvec2i(detail::wrap_div(v.x, s), detail::wrap_div(v.y, s));
}
/// (s/x, s/y), with 0 in each component whose divisor is 0.
QORCU_HD inline cuvec2i operator/(const int& s, const cuvec2i& v)
{
    return cuvec2i(detail::wrap_div(s, v.x), detail::wrap_div(s, v.y));
}
/// Negates every component; INT_MIN stays INT_MIN.
QORCU_HD inline cuvec2i operator-(const cuvec2i& v) { return cuvec2i(detail::wrap_neg(v.x), detail::wrap_neg(v.y)); }

}  // namespace doriduz
