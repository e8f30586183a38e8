/// @file
/// The double-precision complex number, a 16-byte value that host code and
/// kernels share. Arithmetic uses the direct formulas (no scaling, no special
/// cases), the elementary functions the textbook identities over this type's
/// own operators, so overflow, infinities and zero divisors give whatever the
/// IEEE operations of those formulas give. The argument lies in [0, 2*pi):
/// log and pow have their branch cut along the positive real axis.
#pragma once

#include "doriduz/qorcu_common.hpp"
#include "doriduz/qorcumath.hpp"

#include <cmath>

namespace doriduz::cmp {

/// A complex number of two doubles, real part first: 16 bytes, the same in
/// host and device memory.
struct cucomp128 {
    ///@{
    /// The parts; 0 + 0i in a default-constructed number.
    double real;
    double imag;
    ///@}

    ///@{
    /// 0 + 0i, re + 0i, or re + im i. The one-argument form is implicit, so a
    /// real number converts wherever a complex one is expected.
    QORCU_HD cucomp128() : real(0), imag(0) {}
    QORCU_HD cucomp128(const double& re) : real(re), imag(0) {}
    QORCU_HD cucomp128(const double& re, const double& im) : real(re), imag(im) {}
    ///@}

    /// Assigns x + 0i: the imaginary part becomes 0.
    QORCU_HD cucomp128& operator=(const double& x) { return *this = cucomp128(x); }

    ///@{
    /// Index 0 is the real part, every other index the imaginary part. A literal
    /// index binds to the constant overload.
    QORCU_HD double& operator[](int& i) { return i == 0 ? real : imag; }
    QORCU_HD const double& operator[](const int& i) const { return i == 0 ? real : imag; }
    ///@}

    ///@{
    /// Part by part.
    QORCU_HD cucomp128 operator+(const cucomp128& w) const { return {real + w.real, imag + w.imag}; }
    QORCU_HD cucomp128 operator-(const cucomp128& w) const { return {real - w.real, imag - w.imag}; }
    ///@}
    /// The direct product (ac - bd) + (bc + ad)i, so an infinite part meeting a
    /// zero part gives a NaN part: (inf + 0i)(1 + 0i) is inf + NaN i.
    QORCU_HD cucomp128 operator*(const cucomp128& w) const
    {
        return {real * w.real - imag * w.imag, imag * w.real + w.imag * real};
    }
    /// The direct quotient: NaN parts when |w|^2 is 0 or overflows.
    QORCU_HD cucomp128 operator/(const cucomp128& w) const
    {
        const double d = w.real * w.real + w.imag * w.imag;
        return {(w.real * real + w.imag * imag) / d, (imag * w.real - w.imag * real) / d};
    }

    ///@{
    /// Each compound assignment forms the new value before storing it, so the
    /// operand may be z itself or one of its parts.
    QORCU_HD cucomp128& operator+=(const cucomp128& w) { return *this = *this + w; }
    QORCU_HD cucomp128& operator-=(const cucomp128& w) { return *this = *this - w; }
    QORCU_HD cucomp128& operator*=(const cucomp128& w) { return *this = *this * w; }
    QORCU_HD cucomp128& operator/=(const cucomp128& w) { return *this = *this / w; }
    QORCU_HD cucomp128& operator+=(const double& x) { return *this = cucomp128(real + x, imag); }
    QORCU_HD cucomp128& operator-=(const double& x) { return *this = cucomp128(real - x, imag); }
    QORCU_HD cucomp128& operator*=(const double& x) { return *this = cucomp128(real * x, imag * x); }
    QORCU_HD cucomp128& operator/=(const double& x) { return *this = cucomp128(real / x, imag / x); }
    ///@}

    ///@{
    /// Exact comparisons; the order is lexicographic on (real, imag). A NaN part
    /// makes == false, so such a number is unequal to itself.
    QORCU_HD bool operator==(const cucomp128& w) const { return real == w.real && imag == w.imag; }
    QORCU_HD bool operator!=(const cucomp128& w) const { return !(*this == w); }
    QORCU_HD bool operator>(const cucomp128& w) const { return real > w.real || (real == w.real && imag > w.imag); }
    QORCU_HD bool operator<(const cucomp128& w) const { return real < w.real || (real == w.real && imag < w.imag); }
    QORCU_HD bool operator>=(const cucomp128& w) const { return *this == w || *this > w; }
    QORCU_HD bool operator<=(const cucomp128& w) const { return *this == w || *this < w; }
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

    /// atan2(imag, real) in [0, 2*pi); 0 when the magnitude test fails.
    QORCU_HD double arg() const { return doriduz::arg(imag, real); }
    /// The plain root of the sum of squares: +inf once a square overflows, 0
    /// for parts below about 1e-154.
    QORCU_HD double mag() const { return ::sqrt(real * real + imag * imag); }
    /// The same as mag().
    QORCU_HD double abs() const { return mag(); }
    /// real - imag i: conj(x + 0i) is x - 0i.
    QORCU_HD cucomp128 conj() const { return {real, -imag}; }
};

///@{
/// With a real x: + and - change only the real part, so the imaginary part
/// keeps its sign (x - z negates it); * and / scale both parts, so z / 0 has
/// infinite or NaN parts.
QORCU_HD inline cucomp128 operator+(const cucomp128& z, const double& x) { return {z.real + x, z.imag}; }
QORCU_HD inline cucomp128 operator-(const cucomp128& z, const double& x) { return {z.real - x, z.imag}; }
QORCU_HD inline cucomp128 operator*(const cucomp128& z, const double& x) { return {z.real * x, z.imag * x}; }
QORCU_HD inline cucomp128 operator/(const cucomp128& z, const double& x) { return {z.real / x, z.imag / x}; }
QORCU_HD inline cucomp128 operator+(const double& x, const cucomp128& z) { return {x + z.real, z.imag}; }
QORCU_HD inline cucomp128 operator-(const double& x, const cucomp128& z) { return {x - z.real, -z.imag}; }
QORCU_HD inline cucomp128 operator*(const double& x, const cucomp128& z) { return {x * z.real, x * z.imag}; }
///@}
/// The direct quotient, as for two complex numbers.
QORCU_HD inline cucomp128 operator/(const double& x, const cucomp128& z)
{
    const double d = z.real * z.real + z.imag * z.imag;
    return {(z.real * x) / d, ((-x) * z.imag) / d};
}
/// Negates both parts; -(0 + 0i) is -0 - 0i.
QORCU_HD inline cucomp128 operator-(const cucomp128& z) { return {-z.real, -z.imag}; }

///@{
/// The members as free functions: arg is z.arg(), abs is z.mag(), conj is
/// z.conj(), real and imag the parts.
QORCU_HD inline double arg(const cucomp128& z) { return z.arg(); }
QORCU_HD inline double abs(const cucomp128& z) { return z.mag(); }
QORCU_HD inline double real(const cucomp128& z) { return z.real; }
QORCU_HD inline double imag(const cucomp128& z) { return z.imag; }
QORCU_HD inline cucomp128 conj(const cucomp128& z) { return z.conj(); }
///@}

/// e^real (cos imag + i sin imag); exp(+inf + 0i) is +inf + NaN i.
QORCU_HD inline cucomp128 exp(const cucomp128& z)
{
    const double e = ::exp(z.real);
    return {e * ::cos(z.imag), e * ::sin(z.imag)};
}

/// ln|z| + arg(z) i with the argument in [0, 2*pi); log(0) is -inf + 0i.
QORCU_HD inline cucomp128 log(const cucomp128& z) { return {::log(z.mag()), z.arg()}; }

///@{
/// The exponential identities with i, 2i and 2 as complex numbers: the
/// products with i multiply parts by zero, so an infinite part gives NaN.
QORCU_HD inline cucomp128 sin(const cucomp128& z)
{
    const cucomp128 i(0, 1);
    return (exp(i * z) - exp((-i) * z)) / cucomp128(0, 2);
}
QORCU_HD inline cucomp128 cos(const cucomp128& z)
{
    const cucomp128 i(0, 1);
    return (exp(i * z) + exp((-i) * z)) / cucomp128(2, 0);
}
QORCU_HD inline cucomp128 tan(const cucomp128& z) { return sin(z) / cos(z); }
QORCU_HD inline cucomp128 sinh(const cucomp128& z) { return (exp(z) - exp(-z)) / cucomp128(2, 0); }
QORCU_HD inline cucomp128 cosh(const cucomp128& z) { return (exp(z) + exp(-z)) / cucomp128(2, 0); }
QORCU_HD inline cucomp128 tanh(const cucomp128& z) { return sinh(z) / cosh(z); }
///@}

/// z / |z|; 0 + 0i when |z| is not above 0 (zero, underflow, NaN part).
QORCU_HD inline cucomp128 csgn(const cucomp128& z)
{
    const double m = z.mag();
    return m > 0 ? z / m : cucomp128();
}

/// exp(log(z) * w); 0 + 0i whatever w when |z| is not above 0.
QORCU_HD inline cucomp128 pow(const cucomp128& z, const cucomp128& w)
{
    return z.mag() > 0 ? exp(log(z) * w) : cucomp128();
}

/// Prints the sizes in bits and worked arithmetic on 1 + 1i and 1 - 1i.
void test_cucomp128_1();

}  // namespace doriduz::cmp
