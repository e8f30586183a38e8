/// @file
/// Double-precision 3-vectors and 3x3 matrices, usable alike in host code and
/// in kernels. The rules every vector and matrix type of the library follows
/// are written out here: zero-initialised plain values; matrices stored
/// column-major (A(i,j) is m[i + 3j]) but built from arguments in row-major
/// reading order; an out-of-range index selects the first element; sums of
/// products run left to right; every division is a true division; square
/// roots, sines and cosines are taken in single precision and widened back.
#pragma once

#include "doriduz/qorcu_common.hpp"

#include <cmath>

namespace doriduz {

/// Three doubles x, y and z: a plain value for host code and kernels alike.
struct cuvec3 {
    ///@{
    /// The components; all 0 in a default-constructed vector.
    double x = 0;
    double y = 0;
    double z = 0;
    ///@}

    ///@{
    /// The zero vector, or (x_, y_, z_).
    QORCU_HD cuvec3() {}
    QORCU_HD cuvec3(const double& x_, const double& y_, const double& z_) : x(x_), y(y_), z(z_) {}
    ///@}

    ///@{
    /// Indices 1, 2 select y, z; every other index, negative ones included, selects x.
    QORCU_HD double& operator[](const int& i) { return i == 1 ? y : i == 2 ? z : x; }
    QORCU_HD const double& operator[](const int& i) const { return i == 1 ? y : i == 2 ? z : x; }
    ///@}

    ///@{
    /// Element by element; * and / are not dot or cross products.
    QORCU_HD cuvec3 operator+(const cuvec3& b) const { return cuvec3(x + b.x, y + b.y, z + b.z); }
    QORCU_HD cuvec3 operator-(const cuvec3& b) const { return cuvec3(x - b.x, y - b.y, z - b.z); }
    QORCU_HD cuvec3 operator*(const cuvec3& b) const { return cuvec3(x * b.x, y * b.y, z * b.z); }
    QORCU_HD cuvec3 operator/(const cuvec3& b) const { return cuvec3(x / b.x, y / b.y, z / b.z); }
    ///@}

    ///@{
    /// In place, element by element; b may be this vector itself.
    QORCU_HD cuvec3& operator+=(const cuvec3& b) { return *this = *this + b; }
    QORCU_HD cuvec3& operator-=(const cuvec3& b) { return *this = *this - b; }
    ///@}
    ///@{
    /// The scalar is read once, so v /= v.x divides every component by the old x.
    QORCU_HD cuvec3& operator*=(const double& s)
    {
        const double t = s;
        x *= t;
        y *= t;
        z *= t;
        return *this;
    }
    QORCU_HD cuvec3& operator/=(const double& s)
    {
        const double t = s;
        x /= t;
        y /= t;
        z /= t;
        return *this;
    }
    ///@}
};

/// A 3x3 matrix of doubles; the zero matrix when default-constructed.
struct cumat3 {
    double m[9] = {};  ///< column-major: A(i,j) is m[i + 3j]

    QORCU_HD cumat3() {}
    /// Arguments in row-major reading order: argument 3r + c goes to A(r,c).
    QORCU_HD cumat3(const double& a00, const double& a01, const double& a02,  //
                    const double& a10, const double& a11, const double& a12,  //
                    const double& a20, const double& a21, const double& a22)
        : m{a00, a10, a20, a01, a11, a21, a02, a12, a22}
    {}
    /// Copies nine values already in column-major order.
    QORCU_HD explicit cumat3(const double* p) : m{p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8]} {}

    ///@{
    /// Indices outside 0..8, negative ones included, select element 0.
    QORCU_HD double& operator[](const int& i) { return m[flat(i)]; }
    QORCU_HD const double& operator[](const int& i) const { return m[flat(i)]; }
    ///@}
    ///@{
    /// Flat index i + 3j: a pair outside the matrix whose flat index lies
    /// inside the storage selects that element, any other selects element 0:
    /// (3, 0) selects A(0,1), and (0, 3) selects A(0,0).
    QORCU_HD double& operator()(const int& i, const int& j) { return m[flat(i, j)]; }
    QORCU_HD const double& operator()(const int& i, const int& j) const { return m[flat(i, j)]; }
    QORCU_HD double& at(const int& i, const int& j) { return m[flat(i, j)]; }
    QORCU_HD const double& at(const int& i, const int& j) const { return m[flat(i, j)]; }
    ///@}
    ///@{
    /// The nine elements in column-major order: m itself.
    QORCU_HD double* data() { return m; }
    QORCU_HD const double* data() const { return m; }
    ///@}

    ///@{
    /// Element by element.
    QORCU_HD cumat3 operator+(const cumat3& B) const
    {
        cumat3 C;
        for (int k = 0; k < 9; ++k) C.m[k] = m[k] + B.m[k];
        return C;
    }
    QORCU_HD cumat3 operator-(const cumat3& B) const
    {
        cumat3 C;
        for (int k = 0; k < 9; ++k) C.m[k] = m[k] - B.m[k];
        return C;
    }
    ///@}
    /// C(i,j) = (A(i,0)B(0,j) + A(i,1)B(1,j)) + A(i,2)B(2,j).
    QORCU_HD cumat3 operator*(const cumat3& B) const
    {
        cumat3 C;
        times_column(B.m, C.m);
        times_column(B.m + 3, C.m + 3);
        times_column(B.m + 6, C.m + 6);
        return C;
    }

    ///@{
    /// In place, element by element; B may be this matrix itself.
    QORCU_HD cumat3& operator+=(const cumat3& B) { return *this = *this + B; }
    QORCU_HD cumat3& operator-=(const cumat3& B) { return *this = *this - B; }
    ///@}
    /// Right multiplication; both factors are read before A changes, so A *= A squares A.
    QORCU_HD cumat3& operator*=(const cumat3& B) { return *this = *this * B; }
    ///@{
    /// Every element times or divided by s, read once first, so A /= A(0,0)
    /// divides by the old A(0,0).
    QORCU_HD cumat3& operator*=(const double& s)
    {
        const double t = s;  // s may be one of the elements
        for (double& e : m) e *= t;
        return *this;
    }
    QORCU_HD cumat3& operator/=(const double& s)
    {
        const double t = s;  // s may be one of the elements
        for (double& e : m) e /= t;
        return *this;
    }
    ///@}

    /// A new matrix with A(i,j) and A(j,i) swapped; this one is unchanged.
    QORCU_HD cumat3 transpose() const { return cumat3(m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8]); }

    /// det and inverse are not const, as callers have always had them, but
    /// neither changes the matrix.
    /// Rule of Sarrus, accumulated from 0 in a fixed order.
    QORCU_HD double det()
    {
        const double a00 = m[0], a10 = m[1], a20 = m[2];
        const double a01 = m[3], a11 = m[4], a21 = m[5];
        const double a02 = m[6], a12 = m[7], a22 = m[8];
        double d = 0;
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
    QORCU_HD cumat3 inverse()
    {
        const double d = det();
        if (d == 0) {
            cumat3 R;
            for (double& e : R.m) e = inf;
            return R;
        }
        const double r = 1 / d;
        const double a00 = m[0], a10 = m[1], a20 = m[2];
        const double a01 = m[3], a11 = m[4], a21 = m[5];
        const double a02 = m[6], a12 = m[7], a22 = m[8];
        return cumat3((a11 * a22 - a12 * a21) * r, -(a01 * a22 - a02 * a21) * r, (a01 * a12 - a02 * a11) * r,
                      -(a10 * a22 - a12 * a20) * r, (a00 * a22 - a02 * a20) * r, -(a00 * a12 - a02 * a10) * r,
                      (a10 * a21 - a11 * a20) * r, -(a00 * a21 - a01 * a20) * r, (a00 * a11 - a01 * a10) * r);
    }

private:
    /// Column j of a product: this matrix times the three values at v, into out.
    QORCU_HD void times_column(const double* v, double* out) const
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
QORCU_HD inline cuvec3 operator*(const cuvec3& v, const double& s) { return cuvec3(v.x * s, v.y * s, v.z * s); }
QORCU_HD inline cuvec3 operator*(const double& s, const cuvec3& v) { return cuvec3(s * v.x, s * v.y, s * v.z); }
QORCU_HD inline cuvec3 operator/(const cuvec3& v, const double& s) { return cuvec3(v.x / s, v.y / s, v.z / s); }
///@}
/// (s/x, s/y, s/z).
QORCU_HD inline cuvec3 operator/(const double& s, const cuvec3& v) { return cuvec3(s / v.x, s / v.y, s / v.z); }
/// Negates every component; a zero becomes -0.
QORCU_HD inline cuvec3 operator-(const cuvec3& v) { return cuvec3(-v.x, -v.y, -v.z); }

///@{
/// Each element times or divided by s; A / 0 gives infinities, and NaN in
/// the zero elements. A * s reads s once, as A *= s does.
QORCU_HD inline cumat3 operator*(const cumat3& A, const double& s)
{
    cumat3 C(A);
    return C *= s;
}
QORCU_HD inline cumat3 operator*(const double& s, const cumat3& A)
{
    cumat3 C;
    for (int k = 0; k < 9; ++k) C.m[k] = s * A.m[k];
    return C;
}
QORCU_HD inline cumat3 operator/(const cumat3& A, const double& s)
{
    cumat3 C(A);
    return C /= s;
}
///@}
/// Negates every element; a zero becomes -0.
QORCU_HD inline cumat3 operator-(const cumat3& A)
{
    cumat3 C;
    for (int k = 0; k < 9; ++k) C.m[k] = -A.m[k];
    return C;
}

/// Column-vector product A·v: component i is (A(i,0)x + A(i,1)y) + A(i,2)z.
QORCU_HD inline cuvec3 operator*(const cumat3& A, const cuvec3& v)
{
    const double* a = A.m;
    return cuvec3((a[0] * v.x + a[3] * v.y) + a[6] * v.z, (a[1] * v.x + a[4] * v.y) + a[7] * v.z,
                  (a[2] * v.x + a[5] * v.y) + a[8] * v.z);
}
/// Row-vector product v·A: component j is (x A(0,j) + y A(1,j)) + z A(2,j).
QORCU_HD inline cuvec3 operator*(const cuvec3& v, const cumat3& A)
{
    const double* a = A.m;
    return cuvec3((v.x * a[0] + v.y * a[1]) + v.z * a[2], (v.x * a[3] + v.y * a[4]) + v.z * a[5],
                  (v.x * a[6] + v.y * a[7]) + v.z * a[8]);
}

/// (a.x·b.x + a.y·b.y) + a.z·b.z.
QORCU_HD inline double cuvec3_dot(const cuvec3& a, const cuvec3& b) { return (a.x * b.x + a.y * b.y) + a.z * b.z; }

/// The right-handed cross product a × b.
QORCU_HD inline cuvec3 cuvec3_cross(const cuvec3& a, const cuvec3& b)
{
    return cuvec3(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
}

/// Euclidean length with single-precision accuracy: the float square root of
/// the double squared length rounded to float, so +inf from a squared length
/// of 2^128 - 2^103 up, 0 at 2^-150 and below.
QORCU_HD inline double cuvec3_norm(const cuvec3& v)
{
    return static_cast<double>(sqrtf(static_cast<float>(cuvec3_dot(v, v))));
}

/// v divided component-wise by its length; the zero vector when the length is
/// 0 or NaN, and zeros also when a finite v has a float length of +inf.
QORCU_HD inline cuvec3 cuvec3_normalize(const cuvec3& v)
{
    const double n = cuvec3_norm(v);
    if (n > 0) return cuvec3(v.x / n, v.y / n, v.z / n);
    return cuvec3();
}

/// Projection of a onto the direction of b; the zero vector when b has no direction.
QORCU_HD inline cuvec3 cuvec3_proj(const cuvec3& a, const cuvec3& b)
{
    const cuvec3 u = cuvec3_normalize(b);
    return u * cuvec3_dot(a, u);
}

/// The transposed cross-product matrix of v: hodge_dual(v) * w == cuvec3_cross(w, v).
QORCU_HD inline cumat3 hodge_dual(const cuvec3& v) { return cumat3(0, v.z, -v.y, -v.z, 0, v.x, v.y, -v.x, 0); }

/// Axial vector of the antisymmetric part of A; inverts hodge_dual of a vector.
QORCU_HD inline cuvec3 hodge_dual(const cumat3& A)
{
    return cuvec3((A(1, 2) - A(2, 1)) * 0.5, (A(2, 0) - A(0, 2)) * 0.5, (A(0, 1) - A(1, 0)) * 0.5);
}

/// The zero matrix, the same as cumat3().
QORCU_HD inline cumat3 cumat3_zeros() { return cumat3(); }

/// The identity matrix.
QORCU_HD inline cumat3 cumat3_eye()
{
    cumat3 I;
    I.m[0] = 1;
    I.m[4] = 1;
    I.m[8] = 1;
    return I;
}

/// R = I + sin(angle)·H + (1 - cos(angle))·H², H = hodge_dual of the unit axis,
/// with the float sine and cosine. The row-vector product v·R turns v by +angle
/// about the axis (right-hand rule), R·v by -angle. An axis without a direction
/// gives the identity for every finite angle.
QORCU_HD inline cumat3 rotmat_from_axisangle(const cuvec3& axis, const double& angle)
{
    cumat3 R = cumat3_zeros();
    cumat3 H = hodge_dual(cuvec3_normalize(axis));
    const float a = static_cast<float>(angle);
    const double s = sinf(a);
    R += H * s;
    H = H * H;
    const double c = cosf(a);
    R -= H * c;
    R += H + cumat3_eye();
    return R;
}

/// Host only; does nothing.
void test_cudavect_logic1();

}  // namespace doriduz
