/// @file
/// The single-precision complex number, an 8-byte twin of cucomp128 with the
/// same formulas evaluated in float with the float math functions. Float range
/// comes much sooner: sums of squares (quotients, magnitude, log) overflow once
/// a part exceeds about 1.8e19 and underflow to 0 below about 2.6e-23.
#pragma once

#include "doriduz/qorcu_common.hpp"
#include "doriduz/qorcumath.hpp"

#include <cmath>

namespace doriduz::cmp {

/// A complex number of two floats, real part first: 8 bytes, the same in
/// host and device memory.
struct cucomp64 {
    ///@{
    /// The parts; 0 + 0i in a default-constructed number.
    float real;
    float imag;
    ///@}

    ///@{
    /// 0 + 0i, re + 0i, or re + im i. The one-argument form is implicit, so a
    /// real number converts wherever a complex one is expected.
    QORCU_HD cucomp64() : real(0), imag(0) {}
    QORCU_HD cucomp64(const float& re) : real(re), imag(0) {}
    QORCU_HD cucomp64(const float& re, const float& im) : real(re), imag(im) {}
    ///@}

    /// Assigns x + 0i: the imaginary part becomes 0.
    QORCU_HD cucomp64& operator=(const float& x) { return *this = cucomp64(x); }

    ///@{
    /// Index 0 is the real part, every other index the imaginary part. A literal
    /// index binds to the constant overload.
    QORCU_HD float& operator[](int& i) { return i == 0 ? real : imag; }
    QORCU_HD const float& operator[](const int& i) const { return i == 0 ? real : imag; }
    ///@}

    ///@{
    /// Part by part.
    QORCU_HD cucomp64 operator+(const cucomp64& w) const { return {real + w.real, imag + w.imag}; }
    QORCU_HD cucomp64 operator-(const cucomp64& w) const { return {real - w.real, imag - w.imag}; }
    ///@}
    /// The direct product (ac - bd) + (bc + ad)i, so an infinite part meeting a
    /// zero part gives a NaN part: (inf + 0i)(1 + 0i) is inf + NaN i.
    QORCU_HD cucomp64 operator*(const cucomp64& w) const
    {
        return {real * w.real - imag * w.imag, imag * w.real + w.imag * real};
    }
    /// The direct quotient: NaN parts when |w|^2 is 0 or overflows in float.
    QORCU_HD cucomp64 operator/(const cucomp64& w) const
    {
        const float d = w.real * w.real + w.imag * w.imag;
        return {(w.real * real + w.imag * imag) / d, (imag * w.real - w.imag * real) / d};
    }

    ///@{
    /// Each compound assignment forms the new value before storing it, so the
    /// operand may be z itself or one of its parts.
    QORCU_HD cucomp64& operator+=(const cucomp64& w) { return *this = *this + w; }
    QORCU_HD cucomp64& operator-=(const cucomp64& w) { return *this = *this - w; }
    QORCU_HD cucomp64& operator*=(const cucomp64& w) { return *this = *this * w; }
    QORCU_HD cucomp64& operator/=(const cucomp64& w) { return *this = *this / w; }
    QORCU_HD cucomp64& operator+=(const float& x) { return *this = cucomp64(real + x, imag); }
    QORCU_HD cucomp64& operator-=(const float& x) { return *this = cucomp64(real - x, imag); }
    QORCU_HD cucomp64& operator*=(const float& x) { return *this = cucomp64(real * x, imag * x); }
    QORCU_HD cucomp64& operator/=(const float& x) { return *this = cucomp64(real / x, imag / x); }
    ///@}

    ///@{
    /// Exact comparisons; the order is lexicographic on (real, imag). A NaN part
    /// makes == false, so such a number is unequal to itself.
    QORCU_HD bool operator==(const cucomp64& w) const { return real == w.real && imag == w.imag; }
    QORCU_HD bool operator!=(const cucomp64& w) const { return !(*this == w); }
    QORCU_HD bool operator>(const cucomp64& w) const { return real > w.real || (real == w.real && imag > w.imag); }
    QORCU_HD bool operator<(const cucomp64& w) const { return real < w.real || (real == w.real && imag < w.imag); }
    QORCU_HD bool operator>=(const cucomp64& w) const { return *this == w || *this > w; }
    QORCU_HD bool operator<=(const cucomp64& w) const { return *this == w || *this < w; }
    ///@}

    ///@{
    /// Whether either part is NaN, or either part infinite; one infinite and
    /// one NaN part make both true.
    QORCU_HD bool isnan() const { return std::isnan(real) || std::isnan(imag); }
    QORCU_HD bool isinf() const { return std::isinf(real) || std::isinf(imag); }
    ///@}
    ///@{
    /// Exact tests against 0 (-0 counts, NaN does not): zero is real and imaginary.
    QORCU_HD bool isreal() const { return imag == 0; }
    QORCU_HD bool isimag() const { return real == 0; }
    QORCU_HD bool iszero() const { return real == 0 && imag == 0; }
    ///@}

    /// argf(imag, real) rounded to float, in [0, 2*pi); 0 when the float
    /// magnitude test fails.
    QORCU_HD float arg() const { return static_cast<float>(doriduz::argf(imag, real)); }
    /// The float root of the float sum of squares: +inf once a square overflows.
    QORCU_HD float mag() const { return ::sqrtf(real * real + imag * imag); }
    /// The same as mag().
    QORCU_HD float abs() const { return mag(); }
    /// real - imag i: conj(x + 0i) is x - 0i.
    QORCU_HD cucomp64 conj() const { return {real, -imag}; }
};

///@{
/// With a real x: + and - change only the real part, so the imaginary part
/// keeps its sign (x - z negates it); * and / scale both parts, so z / 0 has
/// infinite or NaN parts.
QORCU_HD inline cucomp64 operator+(const cucomp64& z, const float& x) { return {z.real + x, z.imag}; }
QORCU_HD inline cucomp64 operator-(const cucomp64& z, const float& x) { return {z.real - x, z.imag}; }
QORCU_HD inline cucomp64 operator*(const cucomp64& z, const float& x) { return {z.real * x, z.imag * x}; }
QORCU_HD inline cucomp64 operator/(const cucomp64& z, const float& x) { return {z.real / x, z.imag / x}; }
QORCU_HD inline cucomp64 operator+(const float& x, const cucomp64& z) { return {x + z.real, z.imag}; }
QORCU_HD inline cucomp64 operator-(const float& x, const cucomp64& z) { return {x - z.real, -z.imag}; }
QORCU_HD inline cucomp64 operator*(const float& x, const cucomp64& z) { return {x * z.real, x * z.imag}; }
///@}
/// The direct quotient, as for two complex numbers.
QORCU_HD inline cucomp64 operator/(const float& x, const cucomp64& z)
{
    const float d = z.real * z.real + z.imag * z.imag;
    return {(z.real * x) / d, ((-x) * z.imag) / d};
}
/// Negates both parts; -(0 + 0i) is -0 - 0i.
QORCU_HD inline cucomp64 operator-(const cucomp64& z) { return {-z.real, -z.imag}; }

///@{
/// The members as free functions: arg is z.arg(), abs is z.mag(), conj is
/// z.conj(), real and imag the parts.
QORCU_HD inline float arg(const cucomp64& z) { return z.arg(); }
QORCU_HD inline float abs(const cucomp64& z) { return z.mag(); }
QORCU_HD inline float real(const cucomp64& z) { return z.real; }
QORCU_HD inline float imag(const cucomp64& z) { return z.imag; }
QORCU_HD inline cucomp64 conj(const cucomp64& z) { return z.conj(); }
///@}

/// e^real (cos imag + i sin imag) with expf, cosf and sinf.
QORCU_HD inline cucomp64 exp(const cucomp64& z)
{
    const float e = ::expf(z.real);
    return {e * ::cosf(z.imag), e * ::sinf(z.imag)};
}

/// logf|z| + arg i. The angle comes from the double arg of the widened parts,
/// rounded to float, so it may differ from z.arg() in the last bit.
QORCU_HD inline cucomp64 log(const cucomp64& z)
{
    return {::logf(z.mag()),
            static_cast<float>(doriduz::arg(static_cast<double>(z.imag), static_cast<double>(z.real)))};
}

///@{
/// The exponential identities with i, 2i and 2 as complex numbers: the
/// products with i multiply parts by zero, so an infinite part gives NaN.
QORCU_HD inline cucomp64 sin(const cucomp64& z)
{
    const cucomp64 i(0, 1);
    return (exp(i * z) - exp((-i) * z)) / cucomp64(0, 2);
}
QORCU_HD inline cucomp64 cos(const cucomp64& z)
{
    const cucomp64 i(0, 1);
    return (exp(i * z) + exp((-i) * z)) / cucomp64(2, 0);
}
QORCU_HD inline cucomp64 tan(const cucomp64& z) { return sin(z) / cos(z); }
QORCU_HD inline cucomp64 sinh(const cucomp64& z) { return (exp(z) - exp(-z)) / cucomp64(2, 0); }
QORCU_HD inline cucomp64 cosh(const cucomp64& z) { return (exp(z) + exp(-z)) / cucomp64(2, 0); }
QORCU_HD inline cucomp64 tanh(const cucomp64& z) { return sinh(z) / cosh(z); }
///@}

/// z / |z|; 0 + 0i when the float |z| is not above 0 (zero, underflow, NaN part).
QORCU_HD inline cucomp64 csgn(const cucomp64& z)
{
    const float m = z.mag();
    return m > 0 ? z / m : cucomp64();
}

/// exp(log(z) * w); 0 + 0i whatever w when the float |z| is not above 0.
QORCU_HD inline cucomp64 pow(const cucomp64& z, const cucomp64& w)
{
    return z.mag() > 0 ? exp(log(z) * w) : cucomp64();
}

/// Prints the sizes in bits and worked arithmetic on 1 + 1i and 1 - 1i.
void test_cucomp64_1();

}  // namespace doriduz::cmp
