/// @file
/// Single-precision 3-vectors and 3x3 matrices for host code and kernels: the
/// float twins of cuvec3 and cumat3 (cuvec3.hpp states the shared rules),
/// computing everything in float.
#pragma once

#include "doriduz/qorcu_common.hpp"

#include <cmath>

namespace doriduz {

/// Three floats x, y and z: a plain value for host code and kernels alike.
struct cuvec3f {
    ///@{
    /// The components; all 0 in a default-constructed vector.
    float x = 0;
    float y = 0;
    float z = 0;
    ///@}

    ///@{
    /// The zero vector, or (x_, y_, z_).
    QORCU_HD cuvec3f() {}
    QORCU_HD cuvec3f(const float& x_, const float& y_, const float& z_) : x(x_), y(y_), z(z_) {}
    ///@}

    ///@{
    /// Indices 1, 2 select y, z; every other index, negative ones included, selects x.
    QORCU_HD float& operator[](const int& i) { return i == 1 ? y : i == 2 ? z : x; }
    QORCU_HD const float& operator[](const int& i) const { return i == 1 ? y : i == 2 ? z : x; }
    ///@}

    ///@{
    /// Element by element; * and / are not dot or cross products.
    QORCU_HD cuvec3f operator+(const cuvec3f& b) const { return cuvec3f(x + b.x, y + b.y, z + b.z); }
    QORCU_HD cuvec3f operator-(const cuvec3f& b) const { return cuvec3f(x - b.x, y - b.y, z - b.z); }
    QORCU_HD cuvec3f operator*(const cuvec3f& b) const { return cuvec3f(x * b.x, y * b.y, z * b.z); }
    QORCU_HD cuvec3f operator/(const cuvec3f& b) const { return cuvec3f(x / b.x, y / b.y, z / b.z); }
    ///@}

    ///@{
    /// In place, element by element; b may be this vector itself.
    QORCU_HD cuvec3f& operator+=(const cuvec3f& b) { return *this = *this + b; }
    QORCU_HD cuvec3f& operator-=(const cuvec3f& b) { return *this = *this - b; }
    ///@}
    ///@{
    /// The scalar is read once, so v /= v.x divides every component by the old x.
    QORCU_HD cuvec3f& operator*=(const float& s)
    {
        const float t = s;
        x *= t;
        y *= t;
        z *= t;
        return *this;
    }
    QORCU_HD cuvec3f& operator/=(const float& s)
    {
        const float t = s;
        x /= t;
        y /= t;
        z /= t;
        return *this;
    }
    ///@}
};

/// A 3x3 matrix of floats; the zero matrix when default-constructed.
struct cumat3f {
    float m[9] = {};  ///< column-major: A(i,j) is m[i + 3j]

    QORCU_HD cumat3f() {}
    /// Arguments in row-major reading order: argument 3r + c goes to A(r,c).
    QORCU_HD cumat3f(const float& a00, const float& a01, const float& a02,  //
                     const float& a10, const float& a11, const float& a12,  //
                     const float& a20, const float& a21, const float& a22)
        : m{a00, a10, a20, a01, a11, a21, a02, a12, a22}
    {}
    /// Copies nine values already in column-major order.
    QORCU_HD explicit cumat3f(const float* p) : m{p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8]} {}

    ///@{
    /// Indices outside 0..8, negative ones included, select element 0.
    QORCU_HD float& operator[](const int& i) { return m[flat(i)]; }
    QORCU_HD const float& operator[](const int& i) const { return m[flat(i)]; }
    ///@}
    ///@{
    /// Flat index i + 3j: a pair outside the matrix whose flat index lies
    /// inside the storage selects that element, any other selects element 0:
    /// (3, 0) selects A(0,1), and (0, 3) selects A(0,0).
    QORCU_HD float& operator()(const int& i, const int& j) { return m[flat(i, j)]; }
    QORCU_HD const float& operator()(const int& i, const int& j) const { return m[flat(i, j)]; }
    QORCU_HD float& at(const int& i, const int& j) { return m[flat(i, j)]; }
    QORCU_HD const float& at(const int& i, const int& j) const { return m[flat(i, j)]; }
    ///@}
    ///@{
    /// The nine elements in column-major order: m itself.
    QORCU_HD float* data() { return m; }
    QORCU_HD const float* data() const { return m; }
    ///@}

    ///@{
    /// Element by element.
    QORCU_HD cumat3f operator+(const cumat3f& B) const
    {
        cumat3f C;
        for (int k = 0; k < 9; ++k) C.m[k] = m[k] + B.m[k];
        return C;
    }
    QORCU_HD cumat3f operator-(const cumat3f& B) const
    {
        cumat3f C;
        for (int k = 0; k < 9; ++k) C.m[k] = m[k] - B.m[k];
        return C;
    }
    ///@}
    /// C(i,j) = (A(i,0)B(0,j) + A(i,1)B(1,j)) + A(i,2)B(2,j).
    QORCU_HD cumat3f operator*(const cumat3f& B) const
    {
        cumat3f C;
        times_column(B.m, C.m);
        times_column(B.m + 3, C.m + 3);
        times_column(B.m + 6, C.m + 6);
        return C;
    }

    ///@{
    /// In place, element by element; B may be this matrix itself.
    QORCU_HD cumat3f& operator+=(const cumat3f& B) { return *this = *this + B; }
    QORCU_HD cumat3f& operator-=(const cumat3f& B) { return *this = *this - B; }
    ///@}
    /// Right multiplication; both factors are read before A changes, so A *= A squares A.
    QORCU_HD cumat3f& operator*=(const cumat3f& B) { return *this = *this * B; }
    ///@{
    /// Every element times or divided by s, read once first, so A /= A(0,0)
    /// divides by the old A(0,0).
    QORCU_HD cumat3f& operator*=(const float& s)
    {
        const float t = s;  // s may be one of the elements
        for (float& e : m) e *= t;
        return *this;
    }
    QORCU_HD cumat3f& operator/=(const float& s)
    {
        const float t = s;  // s may be one of the elements
        for (float& e : m) e /= t;
        return *this;
    }
    ///@}

    /// A new matrix with A(i,j) and A(j,i) swapped; this one is unchanged.
    QORCU_HD cumat3f transpose() const { return cumat3f(m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8]); }

    /// det and inverse are not const, as callers have always had them, but
    /// neither changes the matrix.
    /// Rule of Sarrus, accumulated from 0 in a fixed order.
    QORCU_HD float det()
    {
        const float a00 = m[0], a10 = m[1], a20 = m[2];
        const float a01 = m[3], a11 = m[4], a21 = m[5];
        const float a02 = m[6], a12 = m[7], a22 = m[8];
        float d = 0;
        d = d + (a00 * a11) * a22;
        d = d + (a01 * a12) * a20;
        d = d + (a02 * a10) * a21;
        d = d - (a11 * a20) * a02;
        d = d - (a12 * a21) * a00;
        d = d - (a10 * a22) * a01;
        return d;
    }

    /// Cofactors times 1/det; all nine elements +inf when det is exactly 0
    /// (a NaN det goes through the formulas). No tolerance otherwise.
    QORCU_HD cumat3f inverse()
    {
        const float d = det();
        if (d == 0) {
            cumat3f R;
            for (float& e : R.m) e = finf;
            return R;
        }
        const float r = 1 / d;
        const float a00 = m[0], a10 = m[1], a20 = m[2];
        const float a01 = m[3], a11 = m[4], a21 = m[5];
        const float a02 = m[6], a12 = m[7], a22 = m[8];
        return cumat3f((a11 * a22 - a12 * a21) * r, -(a01 * a22 - a02 * a21) * r, (a01 * a12 - a02 * a11) * r,
                       -(a10 * a22 - a12 * a20) * r, (a00 * a22 - a02 * a20) * r, -(a00 * a12 - a02 * a10) * r,
                       (a10 * a21 - a11 * a20) * r, -(a00 * a21 - a01 * a20) * r, (a00 * a11 - a01 * a10) * r);
    }

private:
    /// Column j of a product: this matrix times the three values at v, into out.
    QORCU_HD void times_column(const float* v, float* out) const
    {
        out[0] = (m[0] * v[0] + m[3] * v[1]) + m[6] * v[2];
        out[1] = (m[1] * v[0] + m[4] * v[1]) + m[7] * v[2];
        out[2] = (m[2] * v[0] + m[5] * v[1]) + m[8] * v[2];
    }

    QORCU_HD static int flat(int k) { return (k >= 0 && k < 9) ? k : 0; }
    /// In 64 bits, so that no pair of ints overflows on the way.
    QORCU_HD static int flat(int i, int j)
    {
        const long long k = static_cast<long long>(i) + 3LL * j;
        return (k >= 0 && k < 9) ? static_cast<int>(k) : 0;
    }
};

///@{
/// Each component times or divided by s; v / 0 gives infinities, and NaN
/// in the zero components.
QORCU_HD inline cuvec3f operator*(const cuvec3f& v, const float& s) { return cuvec3f(v.x * s, v.y * s, v.z * s); }
QORCU_HD inline cuvec3f operator*(const float& s, const cuvec3f& v) { return cuvec3f(s * v.x, s * v.y, s * v.z); }
QORCU_HD inline cuvec3f operator/(const cuvec3f& v, const float& s) { return cuvec3f(v.x / s, v.y / s, v.z / s); }
///@}
/// (s/x, s/y, s/z).
QORCU_HD inline cuvec3f operator/(const float& s, const cuvec3f& v) { return cuvec3f(s / v.x, s / v.y, s / v.z); }
/// Negates every component; a zero becomes -0.
QORCU_HD inline cuvec3f operator-(const cuvec3f& v) { return cuvec3f(-v.x, -v.y, -v.z); }

///@{
/// Each element times or divided by s; A / 0 gives infinities, and NaN in
/// the zero elements. A * s reads s once, as A *= s does.
QORCU_HD inline cumat3f operator*(const cumat3f& A, const float& s)
{
    cumat3f C(A);
    return C *= s;
}
QORCU_HD inline cumat3f operator*(const float& s, const cumat3f& A)
{
    cumat3f C;
    for (int k = 0; k < 9; ++k) C.m[k] = s * A.m[k];
    return C;
}
QORCU_HD inline cumat3f operator/(const cumat3f& A, const float& s)
{
    cumat3f C(A);
    return C /= s;
}
///@}
/// Negates every element; a zero becomes -0.
QORCU_HD inline cumat3f operator-(const cumat3f& A)
{
    cumat3f C;
    for (int k = 0; k < 9; ++k) C.m[k] = -A.m[k];
    return C;
}

/// Column-vector product A·v: component i is (A(i,0)x + A(i,1)y) + A(i,2)z.
QORCU_HD inline cuvec3f operator*(const cumat3f& A, const cuvec3f& v)
{
    const float* a = A.m;
    return cuvec3f((a[0] * v.x + a[3] * v.y) + a[6] * v.z, (a[1] * v.x + a[4] * v.y) + a[7] * v.z,
                   (a[2] * v.x + a[5] * v.y) + a[8] * v.z);
}
/// Row-vector product v·A: component j is (x A(0,j) + y A(1,j)) + z A(2,j).
QORCU_HD inline cuvec3f operator*(const cuvec3f& v, const cumat3f& A)
{
    const float* a = A.m;
    return cuvec3f((v.x * a[0] + v.y * a[1]) + v.z * a[2], (v.x * a[3] + v.y * a[4]) + v.z * a[5],
                   (v.x * a[6] + v.y * a[7]) + v.z * a[8]);
}

/// (a.x·b.x + a.y·b.y) + a.z·b.z.
QORCU_HD inline float cuvec3f_dot(const cuvec3f& a, const cuvec3f& b) { return (a.x * b.x + a.y * b.y) + a.z * b.z; }

/// The right-handed cross product a × b.
QORCU_HD inline cuvec3f cuvec3f_cross(const cuvec3f& a, const cuvec3f& b)
{
    return cuvec3f(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
}

/// Euclidean length: the float square root of the float squared length, so
/// +inf above about 1.8446743e19 and 0 when no component exceeds 2^-75 in magnitude.
QORCU_HD inline float cuvec3f_norm(const cuvec3f& v) { return sqrtf(cuvec3f_dot(v, v)); }

/// v divided component-wise by its length; the zero vector when the length is
/// 0 or NaN, and zeros also when a finite v has a float length of +inf.
QORCU_HD inline cuvec3f cuvec3f_normalize(const cuvec3f& v)
{
    const float n = cuvec3f_norm(v);
    if (n > 0) return cuvec3f(v.x / n, v.y / n, v.z / n);
    return cuvec3f();
}

/// Projection of a onto the direction of b; the zero vector when b has no direction.
QORCU_HD inline cuvec3f cuvec3f_proj(const cuvec3f& a, const cuvec3f& b)
{
    const cuvec3f u = cuvec3f_normalize(b);
    return u * cuvec3f_dot(a, u);
}

/// The transposed cross-product matrix of v: hodge_dual(v) * w == cuvec3f_cross(w, v).
QORCU_HD inline cumat3f hodge_dual(const cuvec3f& v) { return cumat3f(0, v.z, -v.y, -v.z, 0, v.x, v.y, -v.x, 0); }

/// Axial vector of the antisymmetric part of A; inverts hodge_dual of a vector.
QORCU_HD inline cuvec3f hodge_dual(const cumat3f& A)
{
    return cuvec3f((A(1, 2) - A(2, 1)) * 0.5f, (A(2, 0) - A(0, 2)) * 0.5f, (A(0, 1) - A(1, 0)) * 0.5f);
}

/// The zero matrix, the same as cumat3f().
QORCU_HD inline cumat3f cumat3f_zeros() { return cumat3f(); }

/// The identity matrix.
QORCU_HD inline cumat3f cumat3f_eye()
{
    cumat3f I;
    I.m[0] = 1;
    I.m[4] = 1;
    I.m[8] = 1;
    return I;
}

/// R = I + sin(angle)·H + (1 - cos(angle))·H², H = hodge_dual of the unit axis.
/// The row-vector product v·R turns v by +angle about the axis (right-hand
/// rule), R·v by -angle. An axis without a direction gives the identity for
/// every finite angle.
QORCU_HD inline cumat3f rotmat_from_axisangle(const cuvec3f& axis, const float& angle)
{
    cumat3f R = cumat3f_zeros();
    cumat3f H = hodge_dual(cuvec3f_normalize(axis));
    const float s = sinf(angle);
    R += H * s;
    H = H * H;
    const float c = cosf(angle);
    R -= H * c;
    R += H + cumat3f_eye();
    return R;
}

/// Host only; does nothing.
void test_cudavectf_logic1();

}  // namespace doriduz
