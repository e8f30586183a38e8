// The 4x4 determinant and cofactor expansions shared by cumat4 and cumat4f.
// Include <doriduz/cuvec4.hpp> or <doriduz/cuvec4f.hpp> instead.
//
// Every product is formed left to right, ((first·second)·third)·fourth, and
// every sum is accumulated left to right from its first product, so results
// are fixed to the last bit (up to the fused multiply-adds of device code).
// The determinant is split into its four lines of six products: inverse()
// advances that long chain of dependent additions between the columns of
// cofactors, which are independent of it, so that the two overlap.
#pragma once

#ifndef QORCU_HD
#error "doriduz/detail/mat4_expansion.hpp is private: include <doriduz/cuvec4.hpp> or <doriduz/cuvec4f.hpp>"
#endif

namespace doriduz::detail {

template <typename T>
struct mat4_expansion {
    // A(i,j) is aij, in storage order.
    T a00, a10, a20, a30;
    T a01, a11, a21, a31;
    T a02, a12, a22, a32;
    T a03, a13, a23, a33;

    QORCU_HD explicit mat4_expansion(const T* m)
        : a00(m[0]), a10(m[1]), a20(m[2]), a30(m[3]), a01(m[4]), a11(m[5]), a21(m[6]), a31(m[7]), a02(m[8]), a12(m[9]),
          a22(m[10]), a32(m[11]), a03(m[12]), a13(m[13]), a23(m[14]), a33(m[15])
    {}

    // Each line of a sum is one row of the expansion; keep them aligned.
    // clang-format off
    // The determinant's running sum after line 0, and after each later line given the sum before it.
    QORCU_HD T det_line0() const
    {
        return a03*a12*a21*a30 - a02*a13*a21*a30 - a03*a11*a22*a30
               + a01*a13*a22*a30 + a02*a11*a23*a30 - a01*a12*a23*a30;
    }
    QORCU_HD T det_line1(T d) const
    {
        return d - a03*a12*a20*a31 + a02*a13*a20*a31 + a03*a10*a22*a31
                 - a00*a13*a22*a31 - a02*a10*a23*a31 + a00*a12*a23*a31;
    }
    QORCU_HD T det_line2(T d) const
    {
        return d + a03*a11*a20*a32 - a01*a13*a20*a32 - a03*a10*a21*a32
                 + a00*a13*a21*a32 + a01*a10*a23*a32 - a00*a11*a23*a32;
    }
    QORCU_HD T det_line3(T d) const
    {
        return d - a02*a11*a20*a33 + a01*a12*a20*a33 + a02*a10*a21*a33
                 - a00*a12*a21*a33 - a01*a10*a22*a33 + a00*a11*a22*a33;
    }
    QORCU_HD T det() const { return det_line3(det_line2(det_line1(det_line0()))); }

    // The cofactor sums of column j of the inverse, elements (0,j) to (3,j), into c[0..3].
    QORCU_HD void cofactors0(T* c) const
    {
        c[0] = a12*a23*a31 - a13*a22*a31 + a13*a21*a32 - a11*a23*a32 - a12*a21*a33 + a11*a22*a33;
        c[1] = a13*a22*a30 - a12*a23*a30 - a13*a20*a32 + a10*a23*a32 + a12*a20*a33 - a10*a22*a33;
        c[2] = a11*a23*a30 - a13*a21*a30 + a13*a20*a31 - a10*a23*a31 - a11*a20*a33 + a10*a21*a33;
        c[3] = a12*a21*a30 - a11*a22*a30 - a12*a20*a31 + a10*a22*a31 + a11*a20*a32 - a10*a21*a32;
    }
    QORCU_HD void cofactors1(T* c) const
    {
        c[0] = a03*a22*a31 - a02*a23*a31 - a03*a21*a32 + a01*a23*a32 + a02*a21*a33 - a01*a22*a33;
        c[1] = a02*a23*a30 - a03*a22*a30 + a03*a20*a32 - a00*a23*a32 - a02*a20*a33 + a00*a22*a33;
        c[2] = a03*a21*a30 - a01*a23*a30 - a03*a20*a31 + a00*a23*a31 + a01*a20*a33 - a00*a21*a33;
        c[3] = a01*a22*a30 - a02*a21*a30 + a02*a20*a31 - a00*a22*a31 - a01*a20*a32 + a00*a21*a32;
    }
    QORCU_HD void cofactors2(T* c) const
    {
        c[0] = a02*a13*a31 - a03*a12*a31 + a03*a11*a32 - a01*a13*a32 - a02*a11*a33 + a01*a12*a33;
        c[1] = a03*a12*a30 - a02*a13*a30 - a03*a10*a32 + a00*a13*a32 + a02*a10*a33 - a00*a12*a33;
        c[2] = a01*a13*a30 - a03*a11*a30 + a03*a10*a31 - a00*a13*a31 - a01*a10*a33 + a00*a11*a33;
        c[3] = a02*a11*a30 - a01*a12*a30 - a02*a10*a31 + a00*a12*a31 + a01*a10*a32 - a00*a11*a32;
    }
    QORCU_HD void cofactors3(T* c) const
    {
        c[0] = a03*a12*a21 - a02*a13*a21 - a03*a11*a22 + a01*a13*a22 + a02*a11*a23 - a01*a12*a23;
        c[1] = a02*a13*a20 - a03*a12*a20 + a03*a10*a22 - a00*a13*a22 - a02*a10*a23 + a00*a12*a23;
        c[2] = a03*a11*a20 - a01*a13*a20 - a03*a10*a21 + a00*a13*a21 + a01*a10*a23 - a00*a11*a23;
        c[3] = a01*a12*a20 - a02*a11*a20 + a02*a10*a21 - a00*a12*a21 - a01*a10*a22 + a00*a11*a22;
    }
    // clang-format on
};

}  // namespace doriduz::detail
