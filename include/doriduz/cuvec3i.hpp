// 32-bit int 3-vectors for host code and kernels: element-wise arithmetic and
// scaling, nothing geometric. Every operation is total (cuvec_intwrap.hpp):
// sums, differences, products and negations wrap in two's complement, a zero
// divisor gives 0, and the smallest int divided by -1 wraps to itself. Other
// divisions truncate toward zero: 7/2 is 3, -7/2 is -3.
#pragma once

#include "doriduz/cuvec_intwrap.hpp"

namespace doriduz {

struct cuvec3i {
    int x;
    int y;
    int z;

    QORCU_HD cuvec3i() : x(0), y(0), z(0) {}
    QORCU_HD cuvec3i(const int& x_, const int& y_, const int& z_) : x(x_), y(y_), z(z_) {}

    // Components 0, 1, 2; every other index, negative ones included, selects x.
    QORCU_HD const int& operator[](const int& i) const { return i == 1 ? y : i == 2 ? z : x; }
    QORCU_HD int& operator[](const int& i) { return i == 1 ? y : i == 2 ? z : x; }

    QORCU_HD cuvec3i operator+(const cuvec3i& w) const
    {
        return cuvec3i(cuvec_intwrap::add(x, w.x), cuvec_intwrap::add(y, w.y), cuvec_intwrap::add(z, w.z));
    }
    QORCU_HD cuvec3i operator-(const cuvec3i& w) const
    {
        return cuvec3i(cuvec_intwrap::sub(x, w.x), cuvec_intwrap::sub(y, w.y), cuvec_intwrap::sub(z, w.z));
    }
    QORCU_HD cuvec3i operator*(const cuvec3i& w) const
    {
        return cuvec3i(cuvec_intwrap::mul(x, w.x), cuvec_intwrap::mul(y, w.y), cuvec_intwrap::mul(z, w.z));
    }
    QORCU_HD cuvec3i operator/(const cuvec3i& w) const
    {
        return cuvec3i(cuvec_intwrap::div(x, w.x), cuvec_intwrap::div(y, w.y), cuvec_intwrap::div(z, w.z));
    }

    QORCU_HD cuvec3i& operator+=(const cuvec3i& w) { return *this = *this + w; }
    QORCU_HD cuvec3i& operator-=(const cuvec3i& w) { return *this = *this - w; }
    // The scalar is read once, so v /= v.x divides every component by the old x.
    QORCU_HD cuvec3i& operator*=(const int& s);
    QORCU_HD cuvec3i& operator/=(const int& s);
};

QORCU_HD inline cuvec3i operator*(const cuvec3i& v, const int& s)
{
    return cuvec3i(cuvec_intwrap::mul(v.x, s), cuvec_intwrap::mul(v.y, s), cuvec_intwrap::mul(v.z, s));
}
QORCU_HD inline cuvec3i operator*(const int& s, const cuvec3i& v)
{
    return cuvec3i(cuvec_intwrap::mul(s, v.x), cuvec_intwrap::mul(s, v.y), cuvec_intwrap::mul(s, v.z));
}
QORCU_HD inline cuvec3i operator/(const cuvec3i& v, const int& s)
{
    return cuvec3i(cuvec_intwrap::div(v.x, s), cuvec_intwrap::div(v.y, s), cuvec_intwrap::div(v.z, s));
}
// (s/x, s/y, s/z).
QORCU_HD inline cuvec3i operator/(const int& s, const cuvec3i& v)
{
    return cuvec3i(cuvec_intwrap::div(s, v.x), cuvec_intwrap::div(s, v.y), cuvec_intwrap::div(s, v.z));
}
QORCU_HD inline cuvec3i operator-(const cuvec3i& v)
{
    return cuvec3i(cuvec_intwrap::neg(v.x), cuvec_intwrap::neg(v.y), cuvec_intwrap::neg(v.z));
}

QORCU_HD inline cuvec3i& cuvec3i::operator*=(const int& s) { return *this = *this * s; }
QORCU_HD inline cuvec3i& cuvec3i::operator/=(const int& s) { return *this = *this / s; }

}  // namespace doriduz
