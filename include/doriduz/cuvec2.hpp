/// @file
/// Double 2-vectors and 2x2 matrices for host code and kernels alike. Matrices
/// are stored column-major and built from their elements in row-major reading
/// order. Sums of products are evaluated left to right; square roots, sines and
/// cosines are taken in single precision, so lengths, unit vectors and
/// rotations carry float accuracy. Nothing reports errors: IEEE special values
/// flow through, and an out-of-range index selects the first element.
#pragma once

#include "doriduz/qorcu_common.hpp"

#include <cmath>

namespace doriduz {

/// Two doubles x and y: a plain value for host code and kernels alike.
struct cuvec2 {
    ///@{
    /// The components; all 0 in a default-constructed vector.
    double x = 0;
    double y = 0;
    ///@}

    ///@{
    /// The zero vector, or (x_, y_).
    QORCU_HD cuvec2() {}
    QORCU_HD cuvec2(const double& x_, const double& y_) : x(x_), y(y_) {}
    ///@}

    ///@{
    /// Index 1 selects y; every other index selects x.
    QORCU_HD double& operator[](const int& i) { return i == 1 ? y : x; }
    QORCU_HD const double& operator[](const int& i) const { return i == 1 ? y : x; }
    ///@}

    ///@{
    /// Element by element: * and / are not dot products, and a zero
    /// component of b gives an infinity or NaN in that component.
    QORCU_HD cuvec2 operator+(const cuvec2& b) const { return cuvec2(x + b.x, y + b.y); }
    QORCU_HD cuvec2 operator-(const cuvec2& b) const { return cuvec2(x - b.x, y - b.y); }
    QORCU_HD cuvec2 operator*(const cuvec2& b) const { return cuvec2(x * b.x, y * b.y); }
    QORCU_HD cuvec2 operator/(const cuvec2& b) const { return cuvec2(x / b.x, y / b.y); }
    ///@}

    ///@{
    /// In place, element by element; b may be this vector itself.
    QORCU_HD cuvec2& operator+=(const cuvec2& b)
    {
        x += b.x;
        y += b.y;
        return *this;
    }
    QORCU_HD cuvec2& operator-=(const cuvec2& b)
    {
        x -= b.x;
        y -= b.y;
        return *this;
    }
    ///@}
    ///@{
    /// Every component times or divided by s. The scalar is read once, so
    /// v /= v.x divides both components by the old x.
    QORCU_HD cuvec2& operator*=(const double& s)
    {
        const double t = s;  // s may be one of the components
        x *= t;
        y *= t;
        return *this;
    }
    QORCU_HD cuvec2& operator/=(const double& s)
    {
        const double t = s;  // s may be one of the components
        x /= t;
        y /= t;
        return *this;
    }
    ///@}
};

/// A 2x2 matrix of doubles; the zero matrix when default-constructed.
struct cumat2 {
    double m[4] = {0, 0, 0, 0};  ///< column-major: A(i,j) is m[i + 2j]

    QORCU_HD cumat2() {}
    /// Arguments in row-major reading order: A(0,0), A(0,1), A(1,0), A(1,1).
    QORCU_HD cumat2(const double& a00, const double& a01, const double& a10, const double& a11) : m{a00, a10, a01, a11}
    {}
    /// Copies four values already in column-major order.
    QORCU_HD explicit cumat2(const double* p) : m{p[0], p[1], p[2], p[3]} {}

    ///@{
    /// Indices outside 0..3 select element 0.
    QORCU_HD double& operator[](const int& i) { return m[flat(i)]; }
    QORCU_HD const double& operator[](const int& i) const { return m[flat(i)]; }
    ///@}
    ///@{
    /// Flat index i + 2j: a pair outside the matrix whose flat index lies
    /// inside the storage selects that element, any other selects element 0.
    QORCU_HD double& operator()(const int& i, const int& j) { return m[flat(i, j)]; }
    QORCU_HD const double& operator()(const int& i, const int& j) const { return m[flat(i, j)]; }
    QORCU_HD double& at(const int& i, const int& j) { return m[flat(i, j)]; }
    QORCU_HD const double& at(const int& i, const int& j) const { return m[flat(i, j)]; }
    ///@}
    ///@{
    /// The four elements in column-major order: m itself.
    QORCU_HD double* data() { return m; }
    QORCU_HD const double* data() const { return m; }
    ///@}

    ///@{
    /// Element by element.
    QORCU_HD cumat2 operator+(const cumat2& B) const
    {
        return cumat2(m[0] + B.m[0], m[2] + B.m[2], m[1] + B.m[1], m[3] + B.m[3]);
    }
    QORCU_HD cumat2 operator-(const cumat2& B) const
    {
        return cumat2(m[0] - B.m[0], m[2] - B.m[2], m[1] - B.m[1], m[3] - B.m[3]);
    }
    ///@}
    /// C(i,j) = A(i,0)B(0,j) + A(i,1)B(1,j).
    QORCU_HD cumat2 operator*(const cumat2& B) const
    {
        return cumat2(m[0] * B.m[0] + m[2] * B.m[1], m[0] * B.m[2] + m[2] * B.m[3], m[1] * B.m[0] + m[3] * B.m[1],
                      m[1] * B.m[2] + m[3] * B.m[3]);
    }

    ///@{
    /// In place, element by element; B may be this matrix itself.
    QORCU_HD cumat2& operator+=(const cumat2& B) { return *this = *this + B; }
    QORCU_HD cumat2& operator-=(const cumat2& B) { return *this = *this - B; }
    ///@}
    /// Right multiplication; both factors are read before A changes, so A *= A squares A.
    QORCU_HD cumat2& operator*=(const cumat2& B) { return *this = *this * B; }
    ///@{
    /// Every element times or divided by s, read once first, so A /= A(0,0)
    /// divides by the old A(0,0).
    QORCU_HD cumat2& operator*=(const double& s)
    {
        const double t = s;  // s may be one of the elements
        for (double& e : m) e *= t;
        return *this;
    }
    QORCU_HD cumat2& operator/=(const double& s)
    {
        const double t = s;  // s may be one of the elements
        for (double& e : m) e /= t;
        return *this;
    }
    ///@}

    /// A new matrix with A(i,j) and A(j,i) swapped; this one is unchanged.
    QORCU_HD cumat2 transpose() const { return cumat2(m[0], m[1], m[2], m[3]); }

    /// (0 + A(0,0)A(1,1)) - A(0,1)A(1,0); the zero start turns a -0 first product into +0.
    QORCU_HD double det() { return (0.0 + m[0] * m[3]) - m[2] * m[1]; }

    /// All elements +infinity when the determinant is exactly 0 (a NaN one is
    /// not); otherwise each element is divided by the determinant.
    QORCU_HD cumat2 inverse()
    {
        const double d = det();
        cumat2 r;
        if (d == 0) {
            for (double& e : r.m) e = inf;
            return r;
        }
        return cumat2(m[3] / d, (-m[2]) / d, (-m[1]) / d, m[0] / d);
    }

private:
    QORCU_HD static int flat(int k) { return (k >= 0 && k < 4) ? k : 0; }
    /// In 64 bits, so that no pair of ints overflows on the way.
    QORCU_HD static int flat(int i, int j)
    {
        const long long k = static_cast<long long>(i) + 2LL * j;
        return (k >= 0 && k < 4) ? static_cast<int>(k) : 0;
    }
};

///@{
/// v * s, s * v and v / s scale every component; s / v divides s by each.
/// Zero divisors give infinities, and NaN where 0 meets 0.
QORCU_HD inline cuvec2 operator*(const cuvec2& v, const double& s) { return cuvec2(v.x * s, v.y * s); }
QORCU_HD inline cuvec2 operator*(const double& s, const cuvec2& v) { return cuvec2(s * v.x, s * v.y); }
QORCU_HD inline cuvec2 operator/(const cuvec2& v, const double& s) { return cuvec2(v.x / s, v.y / s); }
QORCU_HD inline cuvec2 operator/(const double& s, const cuvec2& v) { return cuvec2(s / v.x, s / v.y); }
///@}
/// Negates every component; a zero becomes -0.
QORCU_HD inline cuvec2 operator-(const cuvec2& v) { return cuvec2(-v.x, -v.y); }

///@{
/// Each element times or divided by s; A / 0 gives infinities, and NaN in
/// the zero elements.
QORCU_HD inline cumat2 operator*(const cumat2& A, const double& s)
{
    return cumat2(A.m[0] * s, A.m[2] * s, A.m[1] * s, A.m[3] * s);
}
QORCU_HD inline cumat2 operator*(const double& s, const cumat2& A)
{
    return cumat2(s * A.m[0], s * A.m[2], s * A.m[1], s * A.m[3]);
}
QORCU_HD inline cumat2 operator/(const cumat2& A, const double& s)
{
    return cumat2(A.m[0] / s, A.m[2] / s, A.m[1] / s, A.m[3] / s);
}
///@}
/// Negates every element; a zero becomes -0.
QORCU_HD inline cumat2 operator-(const cumat2& A) { return cumat2(-A.m[0], -A.m[2], -A.m[1], -A.m[3]); }

/// Column-vector product A·v.
QORCU_HD inline cuvec2 operator*(const cumat2& A, const cuvec2& v)
{
    return cuvec2(A.m[0] * v.x + A.m[2] * v.y, A.m[1] * v.x + A.m[3] * v.y);
}
/// Row-vector product v·A.
QORCU_HD inline cuvec2 operator*(const cuvec2& v, const cumat2& A)
{
    return cuvec2(v.x * A.m[0] + v.y * A.m[1], v.x * A.m[2] + v.y * A.m[3]);
}

/// a.x·b.x + a.y·b.y, in double accuracy, unlike cuvec2_norm.
QORCU_HD inline double cuvec2_dot(const cuvec2& a, const cuvec2& b) { return a.x * b.x + a.y * b.y; }

/// The scalar a.x·b.y - a.y·b.x: positive when b lies counter-clockwise of a.
QORCU_HD inline double cuvec2_cross(const cuvec2& a, const cuvec2& b) { return a.x * b.y - a.y * b.x; }

/// Float square root of the double squared length: +infinity once that
/// exceeds the float range, 0 once it underflows it.
QORCU_HD inline double cuvec2_norm(const cuvec2& v)
{
    return static_cast<double>(sqrtf(static_cast<float>(cuvec2_dot(v, v))));
}

/// The zero vector when the length is 0, NaN or (for a huge finite v) infinite.
QORCU_HD inline cuvec2 cuvec2_normalize(const cuvec2& v)
{
    const double n = cuvec2_norm(v);
    if (n > 0) return cuvec2(v.x / n, v.y / n);
    return cuvec2();
}

/// Projection of a onto the direction of b; the zero vector when b normalises to zero.
QORCU_HD inline cuvec2 cuvec2_proj(const cuvec2& a, const cuvec2& b)
{
    const cuvec2 u = cuvec2_normalize(b);
    return u * cuvec2_dot(a, u);
}

/// Counter-clockwise rotation for column vectors: R·v turns v by +angle.
QORCU_HD inline cumat2 cumat2_rot_from_angle(const double& angle)
{
    const float a = static_cast<float>(angle);
    const float c = cosf(a);
    const float s = sinf(a);
    return cumat2(static_cast<double>(c), static_cast<double>(-s), static_cast<double>(s), static_cast<double>(c));
}

/// Self-check of the module; the 2-D types have nothing to check at run time,
/// so it prints nothing. Host only.
void test_cuvec2_1();

}  // namespace doriduz
