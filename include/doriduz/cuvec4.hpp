/// @file
/// Double 4-vectors and 4x4 matrices for host code and kernels alike. Matrices
/// are stored column-major and built from their elements in row-major reading
/// order. Sums of products are evaluated left to right; the length takes its
/// square root in single precision, so lengths and unit vectors carry float
/// accuracy. Nothing reports errors: IEEE special values flow through, and an
/// out-of-range index selects the first element. The free functions take
/// their vectors by non-const reference and leave them unchanged.
#pragma once

#include "doriduz/qorcu_common.hpp"

#include "doriduz/detail/mat4_expansion.hpp"

#include <cmath>

namespace doriduz {

/// Four doubles x, y, z and w: a plain value for host code and kernels alike.
struct cuvec4 {
    ///@{
    /// The components; all 0 in a default-constructed vector.
    double x = 0;
    double y = 0;
    double z = 0;
    double w = 0;
    ///@}

    ///@{
    /// The zero vector, or (x_, y_, z_, w_).
    QORCU_HD cuvec4() {}
    QORCU_HD cuvec4(const double& x_, const double& y_, const double& z_, const double& w_) : x(x_), y(y_), z(z_), w(w_)
    {}
    ///@}

    ///@{
    /// Indices 1, 2, 3 select y, z, w; every other index selects x.
    QORCU_HD double& operator[](const int& i) { return i == 1 ? y : i == 2 ? z : i == 3 ? w : x; }
    QORCU_HD const double& operator[](const int& i) const { return i == 1 ? y : i == 2 ? z : i == 3 ? w : x; }
    ///@}

    ///@{
    /// Element by element: * and / are not dot products, and a zero
    /// component of b gives an infinity or NaN in that component.
    QORCU_HD cuvec4 operator+(const cuvec4& b) const { return cuvec4(x + b.x, y + b.y, z + b.z, w + b.w); }
    QORCU_HD cuvec4 operator-(const cuvec4& b) const { return cuvec4(x - b.x, y - b.y, z - b.z, w - b.w); }
    QORCU_HD cuvec4 operator*(const cuvec4& b) const { return cuvec4(x * b.x, y * b.y, z * b.z, w * b.w); }
    QORCU_HD cuvec4 operator/(const cuvec4& b) const { return cuvec4(x / b.x, y / b.y, z / b.z, w / b.w); }
    ///@}

    ///@{
    /// In place, element by element; b may be this vector itself.
    QORCU_HD cuvec4& operator+=(const cuvec4& b) { return *this = *this + b; }
    QORCU_HD cuvec4& operator-=(const cuvec4& b) { return *this = *this - b; }
    ///@}
    ///@{
    /// Every component times or divided by s. The scalar is read once, so
    /// v /= v.x divides every component by the old x.
    QORCU_HD cuvec4& operator*=(const double& s)
    {
        const double t = s;  // s may be one of the components
        x *= t;
        y *= t;
        z *= t;
        w *= t;
        return *this;
    }
    QORCU_HD cuvec4& operator/=(const double& s)
    {
        const double t = s;  // s may be one of the components
        x /= t;
        y /= t;
        z /= t;
        w /= t;
        return *this;
    }
    ///@}
};

/// A 4x4 matrix of doubles; the zero matrix when default-constructed.
struct cumat4 {
    double m[16] = {};  ///< column-major: A(i,j) is m[i + 4j]

    QORCU_HD cumat4() {}
    /// Arguments in row-major reading order: argument 4r + c goes to A(r,c).
    QORCU_HD cumat4(const double& a00, const double& a01, const double& a02, const double& a03,  //
                    const double& a10, const double& a11, const double& a12, const double& a13,  //
                    const double& a20, const double& a21, const double& a22, const double& a23,  //
                    const double& a30, const double& a31, const double& a32, const double& a33)
        : m{a00, a10, a20, a30, a01, a11, a21, a31, a02, a12, a22, a32, a03, a13, a23, a33}
    {}
    /// Copies sixteen values already in column-major order.
    QORCU_HD explicit cumat4(const double* p)
    {
        for (int k = 0; k < 16; ++k) m[k] = p[k];
    }

    ///@{
    /// Indices outside 0..15 select element 0.
    QORCU_HD double& operator[](const int& i) { return m[flat(i)]; }
    QORCU_HD const double& operator[](const int& i) const { return m[flat(i)]; }
    ///@}
    ///@{
    /// Flat index i + 4j: a pair outside the matrix whose flat index lies
    /// inside the storage selects that element, any other selects element 0.
    QORCU_HD double& operator()(const int& i, const int& j) { return m[flat(i, j)]; }
    QORCU_HD const double& operator()(const int& i, const int& j) const { return m[flat(i, j)]; }
    QORCU_HD double& at(const int& i, const int& j) { return m[flat(i, j)]; }
    QORCU_HD const double& at(const int& i, const int& j) const { return m[flat(i, j)]; }
    ///@}
    ///@{
    /// The sixteen elements in column-major order: m itself.
    QORCU_HD double* data() { return m; }
    QORCU_HD const double* data() const { return m; }
    ///@}

    ///@{
    /// Element by element.
    QORCU_HD cumat4 operator+(const cumat4& B) const
    {
        cumat4 C;
        for (int k = 0; k < 16; ++k) C.m[k] = m[k] + B.m[k];
        return C;
    }
    QORCU_HD cumat4 operator-(const cumat4& B) const
    {
        cumat4 C;
        for (int k = 0; k < 16; ++k) C.m[k] = m[k] - B.m[k];
        return C;
    }
    ///@}
    /// C(i,j) = ((A(i,0)B(0,j) + A(i,1)B(1,j)) + A(i,2)B(2,j)) + A(i,3)B(3,j).
    QORCU_HD cumat4 operator*(const cumat4& B) const
    {
        cumat4 C;
        times_column(B.m, C.m);
        times_column(B.m + 4, C.m + 4);
        times_column(B.m + 8, C.m + 8);
        times_column(B.m + 12, C.m + 12);
        return C;
    }

    ///@{
    /// In place, element by element; B may be this matrix itself.
    QORCU_HD cumat4& operator+=(const cumat4& B) { return *this = *this + B; }
    QORCU_HD cumat4& operator-=(const cumat4& B) { return *this = *this - B; }
    ///@}
    /// Right multiplication; both factors are read before A changes, so A *= A squares A.
    QORCU_HD cumat4& operator*=(const cumat4& B) { return *this = *this * B; }
    ///@{
    /// Every element times or divided by s, read once first, so A /= A(0,0)
    /// divides by the old A(0,0).
    QORCU_HD cumat4& operator*=(const double& s)
    {
        const double t = s;  // s may be one of the elements
        for (double& e : m) e *= t;
        return *this;
    }
    QORCU_HD cumat4& operator/=(const double& s)
    {
        const double t = s;  // s may be one of the elements
        for (double& e : m) e /= t;
        return *this;
    }
    ///@}

    /// A new matrix with A(i,j) and A(j,i) swapped; this one is unchanged.
    QORCU_HD cumat4 transpose() const
    {
        return cumat4(m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8], m[9], m[10], m[11], m[12], m[13], m[14],
                      m[15]);
    }

    /// The 24-term expansion (detail/mat4_expansion.hpp).
    QORCU_HD double det() { return detail::mat4_expansion<double>(m).det(); }

    /// All elements +infinity when |det| <= 1e-7 or det is NaN; otherwise
    /// r = 1/det times each cofactor. The threshold is absolute, so it does
    /// not scale with the elements: 0.01 times the identity counts as singular.
    QORCU_HD cumat4 inverse()
    {
        const detail::mat4_expansion<double> e(m);
        cumat4 R;
        double d = e.det_line0();
        e.cofactors0(R.m);
        d = e.det_line1(d);
        e.cofactors1(R.m + 4);
        d = e.det_line2(d);
        e.cofactors2(R.m + 8);
        d = e.det_line3(d);
        e.cofactors3(R.m + 12);
        if (!(d > 1e-7 || d < -1e-7)) {
            for (double& x : R.m) x = inf;
            return R;
        }
        const double r = 1.0 / d;
        for (double& x : R.m) x = r * x;
        return R;
    }

private:
    /// Column j of a product: this matrix times the four values at v, into out.
    QORCU_HD void times_column(const double* v, double* out) const
    {
        out[0] = ((m[0] * v[0] + m[4] * v[1]) + m[8] * v[2]) + m[12] * v[3];
        out[1] = ((m[1] * v[0] + m[5] * v[1]) + m[9] * v[2]) + m[13] * v[3];
        out[2] = ((m[2] * v[0] + m[6] * v[1]) + m[10] * v[2]) + m[14] * v[3];
        out[3] = ((m[3] * v[0] + m[7] * v[1]) + m[11] * v[2]) + m[15] * v[3];
    }

    QORCU_HD static int flat(int k) { return (k >= 0 && k < 16) ? k : 0; }
    /// In 64 bits, so that no pair of ints overflows on the way.
    QORCU_HD static int flat(int i, int j)
    {
        const long long k = static_cast<long long>(i) + 4LL * j;
        return (k >= 0 && k < 16) ? static_cast<int>(k) : 0;
    }
};

///@{
/// v * s, s * v and v / s scale every component; s / v divides s by each.
/// Zero divisors give infinities, and NaN where 0 meets 0.
QORCU_HD inline cuvec4 operator*(const cuvec4& v, const double& s)
{
    return cuvec4(v.x * s, v.y * s, v.z * s, v.w * s);
}
QORCU_HD inline cuvec4 operator*(const double& s, const cuvec4& v)
{
    return cuvec4(s * v.x, s * v.y, s * v.z, s * v.w);
}
QORCU_HD inline cuvec4 operator/(const cuvec4& v, const double& s)
{
    return cuvec4(v.x / s, v.y / s, v.z / s, v.w / s);
}
QORCU_HD inline cuvec4 operator/(const double& s, const cuvec4& v)
{
    return cuvec4(s / v.x, s / v.y, s / v.z, s / v.w);
}
///@}
/// Negates every component; a zero becomes -0.
QORCU_HD inline cuvec4 operator-(const cuvec4& v) { return cuvec4(-v.x, -v.y, -v.z, -v.w); }

///@{
/// Each element times or divided by s; A / 0 gives infinities, and NaN in
/// the zero elements.
QORCU_HD inline cumat4 operator*(const cumat4& A, const double& s)
{
    cumat4 C;
    for (int k = 0; k < 16; ++k) C.m[k] = A.m[k] * s;
    return C;
}
QORCU_HD inline cumat4 operator*(const double& s, const cumat4& A)
{
    cumat4 C;
    for (int k = 0; k < 16; ++k) C.m[k] = s * A.m[k];
    return C;
}
QORCU_HD inline cumat4 operator/(const cumat4& A, const double& s)
{
    cumat4 C;
    for (int k = 0; k < 16; ++k) C.m[k] = A.m[k] / s;
    return C;
}
///@}
/// Negates every element; a zero becomes -0.
QORCU_HD inline cumat4 operator-(const cumat4& A)
{
    cumat4 C;
    for (int k = 0; k < 16; ++k) C.m[k] = -A.m[k];
    return C;
}

/// Column-vector product A·v: component i is ((A(i,0)x + A(i,1)y) + A(i,2)z) + A(i,3)w.
QORCU_HD inline cuvec4 operator*(const cumat4& A, const cuvec4& v)
{
    const double* a = A.m;
    return cuvec4(((a[0] * v.x + a[4] * v.y) + a[8] * v.z) + a[12] * v.w,
                  ((a[1] * v.x + a[5] * v.y) + a[9] * v.z) + a[13] * v.w,
                  ((a[2] * v.x + a[6] * v.y) + a[10] * v.z) + a[14] * v.w,
                  ((a[3] * v.x + a[7] * v.y) + a[11] * v.z) + a[15] * v.w);
}
/// Row-vector product v·A: component j is ((x A(0,j) + y A(1,j)) + z A(2,j)) + w A(3,j).
QORCU_HD inline cuvec4 operator*(const cuvec4& v, const cumat4& A)
{
    const double* a = A.m;
    return cuvec4(((v.x * a[0] + v.y * a[1]) + v.z * a[2]) + v.w * a[3],
                  ((v.x * a[4] + v.y * a[5]) + v.z * a[6]) + v.w * a[7],
                  ((v.x * a[8] + v.y * a[9]) + v.z * a[10]) + v.w * a[11],
                  ((v.x * a[12] + v.y * a[13]) + v.z * a[14]) + v.w * a[15]);
}

/// ((a.x·b.x + a.y·b.y) + a.z·b.z) + a.w·b.w.
QORCU_HD inline double cuvec4_dot(cuvec4& a, cuvec4& b) { return ((a.x * b.x + a.y * b.y) + a.z * b.z) + a.w * b.w; }

/// Float square root of the double squared length: +infinity once that
/// exceeds the float range, 0 once it underflows it.
QORCU_HD inline double cuvec4_norm(cuvec4& v)
{
    return static_cast<double>(sqrtf(static_cast<float>(cuvec4_dot(v, v))));
}

/// The zero vector when the length is 0, NaN or (for a huge finite v) infinite.
QORCU_HD inline cuvec4 cuvec4_normalize(cuvec4& v)
{
    const double n = cuvec4_norm(v);
    if (n > 0) return cuvec4(v.x / n, v.y / n, v.z / n, v.w / n);
    return cuvec4();
}

/// Projection of a onto the direction of b; the zero vector when b normalises to zero.
QORCU_HD inline cuvec4 cuvec4_proj(cuvec4& a, cuvec4& b)
{
    cuvec4 u = cuvec4_normalize(b);
    return u * cuvec4_dot(a, u);
}

}  // namespace doriduz
