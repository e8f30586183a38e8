// Int 4-vectors for host code and kernels alike: element-wise 32-bit signed
// arithmetic, division truncating toward zero. Every operation is total:
// overflowing sums, differences, products and negations wrap in two's
// complement, a zero divisor gives 0, and INT_MIN / -1 gives INT_MIN
// (cuvec_intwrap.hpp). An out-of-range index selects x.
#pragma once

#include "doriduz/cuvec_intwrap.hpp"
#include "doriduz/qorcu_common.hpp"

namespace doriduz {

struct cuvec4i {
    int x = 0;
    int y = 0;
    int z = 0;
    int w = 0;

    QORCU_HD cuvec4i() {}
    QORCU_HD cuvec4i(const int& x_, const int& y_, const int& z_, const int& w_) : x(x_), y(y_), z(z_), w(w_) {}

    // Indices 1, 2, 3 select y, z, w; every other index selects x.
    QORCU_HD int& operator[](const int& i) { return i == 1 ? y : i == 2 ? z : i == 3 ? w : x; }
    QORCU_HD const int& operator[](const int& i) const { return i == 1 ? y : i == 2 ? z : i == 3 ? w : x; }

    QORCU_HD cuvec4i operator+(const cuvec4i& b) const
    {
        using namespace cuvec_intwrap;
        return cuvec4i(add(x, b.x), add(y, b.y), add(z, b.z), add(w, b.w));
    }
    QORCU_HD cuvec4i operator-(const cuvec4i& b) const
    {
        using namespace cuvec_intwrap;
        return cuvec4i(sub(x, b.x), sub(y, b.y), sub(z, b.z), sub(w, b.w));
    }
    QORCU_HD cuvec4i operator*(const cuvec4i& b) const
    {
        using namespace cuvec_intwrap;
        return cuvec4i(mul(x, b.x), mul(y, b.y), mul(z, b.z), mul(w, b.w));
    }
    // A zero component of b gives 0 in that component.
    QORCU_HD cuvec4i operator/(const cuvec4i& b) const
    {
        using namespace cuvec_intwrap;
        return cuvec4i(div(x, b.x), div(y, b.y), div(z, b.z), div(w, b.w));
    }

    QORCU_HD cuvec4i& operator+=(const cuvec4i& b) { return *this = *this + b; }
    QORCU_HD cuvec4i& operator-=(const cuvec4i& b) { return *this = *this - b; }
    // The scalar is read once, so v /= v.x divides every component by the old x.
    QORCU_HD cuvec4i& operator*=(const int& s) { return *this = *this * cuvec4i(s, s, s, s); }
    // Division by 0 sets every component to 0.
    QORCU_HD cuvec4i& operator/=(const int& s) { return *this = *this / cuvec4i(s, s, s, s); }
};

QORCU_HD inline cuvec4i operator*(const cuvec4i& v, const int& s) { return v * cuvec4i(s, s, s, s); }
QORCU_HD inline cuvec4i operator*(const int& s, const cuvec4i& v) { return cuvec4i(s, s, s, s) * v; }
// (0, 0, 0, 0) when s is 0.
QORCU_HD inline cuvec4i operator/(const cuvec4i& v, const int& s) { return v / cuvec4i(s, s, s, s); }
// (s/x, s/y, s/z, s/w), with 0 in each component whose divisor is 0.
QORCU_HD inline cuvec4i operator/(const int& s, const cuvec4i& v) { return cuvec4i(s, s, s, s) / v; }
QORCU_HD inline cuvec4i operator-(const cuvec4i& v) { return cuvec4i() - v; }

}  // namespace doriduz
