/*
 * Checks complex arithmetic, ordering, predicates and elementary functions in double and float
 * precision. Typed tests run the shared rules once per type, and separate tests pin the results
 * that depend on each precision's range. EXPECT_SAME_COMPLEX compares bits where a result is
 * settled, while expect_near_complex allows a tolerance where rounding may differ. For the device,
 * complex_results_of fills one record per input pair, and compare_with_host hands the kernel's
 * record and the host's to a callback that checks them field by field.
 */
#include "device_harness.hpp"
#include "support.hpp"

#include "doriduz/qorcu_comp128.hpp"
#include "doriduz/qorcu_comp64.hpp"

#include <cfloat>
#include <cmath>
#include <complex>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

using doriduz::cmp::cucomp128;
using doriduz::cmp::cucomp64;
using doriduz_test::printed_lines;
using lines = std::vector<std::string>;

// Two parts and no padding: 2 * 8 bytes and 2 * 4 bytes. An extra member or a virtual function
// would break this.
static_assert(sizeof(cucomp128) == 16 && sizeof(cucomp64) == 8);
// Bytewise copies, such as those between host and device memory, are only defined for trivially
// copyable types.
static_assert(std::is_trivially_copyable_v<cucomp128> && std::is_trivially_copyable_v<cucomp64>);
static_assert(std::is_standard_layout_v<cucomp128> && std::is_standard_layout_v<cucomp64>);

// The declared type of the real member, so tests written for a generic C can form literals and
// limits in its own precision.
template <typename C>
using real_of = decltype(C::real);

// Has the signature EXPECT_PRED_FORMAT2 calls for: two source texts, then the two values. Both
// parts are compared before it returns, so one failure reports the real and the imaginary mismatch
// together.
template <typename C>
testing::AssertionResult same_complex_format(const char* actual_text, const char* expected_text, const C& actual,
                                             const C& expected)
{
    const testing::AssertionResult re = doriduz_test::same_value_format("real part", "", actual.real, expected.real);
    const testing::AssertionResult im =
        doriduz_test::same_value_format("imaginary part", "", actual.imag, expected.imag);
    if (re && im) return testing::AssertionSuccess();
    return testing::AssertionFailure() << actual_text << " differs from " << expected_text << ": "
                                       << (re ? "" : re.message()) << " " << (im ? "" : im.message());
}

// Bits of both parts; NaN parts match any NaN.
#define EXPECT_SAME_COMPLEX(actual, expected) EXPECT_PRED_FORMAT2(same_complex_format, actual, expected)

// The margin is relative for large results and absolute near zero: an expected 4 with tolerance
// 1e-14 allows 5e-14. Both parts share the magnitude of the whole number, so a tiny part beside a
// large one is not held to its own relative accuracy. A NaN part fails, since no comparison with
// it holds.
template <typename C>
void expect_near_complex(const C& actual, std::complex<double> expected, double tolerance)
{
    EXPECT_NEAR(actual.real, expected.real(), tolerance * (1 + std::abs(expected)));
    EXPECT_NEAR(actual.imag, expected.imag(), tolerance * (1 + std::abs(expected)));
}

template <typename C>
std::complex<real_of<C>> as_std(const C& z)
{
    return {z.real, z.imag};
}

// The rules both types share, in each type's precision.
template <typename C>
class ComplexRules : public testing::Test {
protected:
    using R = real_of<C>;
    static constexpr R qnan = std::numeric_limits<R>::quiet_NaN();
    static constexpr R inf = std::numeric_limits<R>::infinity();
    // Elementary-function agreement with the standard type for ordinary inputs.
    static constexpr double tolerance = sizeof(R) == 8 ? 1e-14 : 2e-6;
};
using complex_types = testing::Types<cucomp128, cucomp64>;
// Each TYPED_TEST of this suite is instantiated once per listed type, with TypeParam as the
// complex type and TestFixture as its ComplexRules.
TYPED_TEST_SUITE(ComplexRules, complex_types);

TYPED_TEST(ComplexRules, ConstructionAssignmentAndIndex)
{
    using C = TypeParam;
    using R = real_of<C>;
    // The comparison is on bits, so default construction must give +0 in both parts, not -0.
    EXPECT_SAME_COMPLEX(C(), C(0, 0));
    EXPECT_SAME_COMPLEX(C(R(3)), C(3, 0));
    C z(2, 7);
    // Assigning a real number replaces the whole value: the old imaginary part 7 becomes 0.
    z = R(5);
    EXPECT_SAME_COMPLEX(z, C(5, 0));
    C w(2, 3);
    EXPECT_EQ(w[0], R(2));
    EXPECT_EQ(w[1], R(3));
    // An index other than 0 reads the imaginary part, even one out of range: 2 and -1 both give 3
    // here.
    EXPECT_EQ(w[2], R(3));
    EXPECT_EQ(w[-1], R(3));
    // k is a non-const int, so w[k] picks the writable overload. The loop writes 10 to the real
    // part, then 11, 12 and 9 to the imaginary part.
    for (int k : {0, 1, 2, -1}) {
        w[k] = R(10 + k);
        EXPECT_EQ(k == 0 ? w.real : w.imag, R(10 + k)) << k;
    }
    // A modifiable index variable gives a modifiable part; a literal index the constant one.
    static_assert(std::is_same_v<decltype(std::declval<C&>()[std::declval<int&>()]), R&>);
    static_assert(std::is_same_v<decltype(std::declval<C&>()[0]), const R&>);
    // On a const object even a variable index gives a read-only part.
    static_assert(std::is_same_v<decltype(std::declval<const C&>()[std::declval<int&>()]), const R&>);
}

TYPED_TEST(ComplexRules, ArithmeticUsesTheDirectFormulas)
{
    using C = TypeParam;
    using R = real_of<C>;
    const R nan = TestFixture::qnan;
    const R inf = TestFixture::inf;
    struct arithmetic_case {
        const char* what;
        C result, expected;
    };
    // With these values a / b is (1*3 + 2*4) / (3*3 + 4*4) = 11/25 and (2*3 - 1*4) / 25 = 2/25.
    // The integer sums are exact, so only the final division rounds and the bits can be compared.
    const C a(1, 2);
    const C b(3, 4);
    const C z(2, 3);
    // Signs of zero are part of the expectation. In 1 - (1+0i) the imaginary part is the negated
    // 0, hence -0, where computing 0 - 0 would give +0. Dividing by a real zero divides each part
    // and gives infinities, while a complex zero divisor gives 0/0 and so NaN.
    const arithmetic_case cases[] = {
        {"a + b", a + b, C(4, 6)},
        {"a - b", a - b, C(-2, -2)},
        {"a * b", a * b, C(-5, 10)},
        {"a / b", a / b, C(R(11) / R(25), R(2) / R(25))},
        {"(1+1i) * (1-1i)", C(1, 1) * C(1, -1), C(2, 0)},
        {"(1+1i) / (0+0i)", C(1, 1) / C(0, 0), C(nan, nan)},
        {"(1+0i) / (inf+0i)", C(1, 0) / C(inf, 0), C(nan, nan)},  // no scaling: inf/inf and 0*inf
        {"z + 1", z + R(1), C(3, 3)},
        {"z - 1", z - R(1), C(1, 3)},
        {"z * 2", z * R(2), C(4, 6)},
        {"z / 2", z / R(2), C(1, R(1.5))},
        {"z / 0", z / R(0), C(inf, inf)},
        {"1 + z", R(1) + z, C(3, 3)},
        {"5 - (1+2i)", R(5) - a, C(4, -2)},
        {"1 - (1+0i)", R(1) - C(1, 0), C(0, R(-0.0))},
        {"2 * z", R(2) * z, C(4, 6)},
        {"2 / (1+1i)", R(2) / C(1, 1), C(1, -1)},
        {"2 / (0+0i)", R(2) / C(0, 0), C(nan, nan)},
        {"-(0+0i)", -C(0, 0), C(R(-0.0), R(-0.0))},
        {"conj(1+0i)", conj(C(1, 0)), C(1, R(-0.0))},
        {"(2+3i).conj()", z.conj(), C(2, -3)},
    };
    for (const arithmetic_case& c : cases) EXPECT_SAME_COMPLEX(c.result, c.expected) << c.what;
}

TYPED_TEST(ComplexRules, CompoundAssignmentReadsOperandsFirst)
{
    using C = TypeParam;
    using R = real_of<C>;
    // The right operand is z itself, through a second name as code that aliases has it.
    C z(1, 2);
    // The reference makes both operands the same object, so a part written too early would be read
    // back as an input.
    const C& same_z = z;
    // (1+2i) squared is (1 - 4) + (2 + 2)i = -3+4i. If the new real part were stored before the
    // imaginary one was computed, the latter would be -3*2 + 2*(-3) = -12.
    z *= same_z;
    EXPECT_SAME_COMPLEX(z, C(-3, 4));
    z = C(1, 2);
    z /= same_z;
    EXPECT_SAME_COMPLEX(z, C(1, 0));
    z = C(1, 2);
    z -= same_z;
    EXPECT_SAME_COMPLEX(z, C(0, 0));
    z = C(1, 2);
    z += same_z;
    EXPECT_SAME_COMPLEX(z, C(2, 4));
    // An operand that is one of z's own parts keeps its old value throughout.
    z = C(2, 3);
    // If the factor were read again after the real part became 4, the imaginary part would be 3*4
    // = 12 instead of 6.
    z *= z.real;
    EXPECT_SAME_COMPLEX(z, C(4, 6));
    z = C(2, 4);
    // Rereading the divisor after the real part became 1 would leave the imaginary part at 4
    // instead of 2.
    z /= z.real;
    EXPECT_SAME_COMPLEX(z, C(1, 2));
    z = C(2, 3);
    // The imaginary part has to be read before it is cleared, or the result would be 0 instead of
    // 3.
    z = z.imag;
    EXPECT_SAME_COMPLEX(z, C(3, 0));
    z = C(2, 3);
    z += R(1);
    EXPECT_SAME_COMPLEX(z, C(3, 3));
    z -= R(4);
    EXPECT_SAME_COMPLEX(z, C(-1, 3));
    z = C(2, 3);
    z *= R(2);
    EXPECT_SAME_COMPLEX(z, C(4, 6));
    z /= R(4);
    EXPECT_SAME_COMPLEX(z, C(1, R(1.5)));
    z = C(1, 2);
    // The chain runs 1+2i, then 2+3i, then 2-1i; multiplying by i gives 1+2i, and dividing by i
    // returns to 2-1i.
    z += C(1, 1);
    z -= C(0, 4);
    z *= C(0, 1);
    EXPECT_SAME_COMPLEX(z, C(1, 2));
    z /= C(0, 1);
    EXPECT_SAME_COMPLEX(z, C(2, -1));
    // Compound assignment returns a reference to z itself, not to a copy, so calls can be chained.
    C& self = (z += R(1));
    EXPECT_EQ(&self, &z);
}

TYPED_TEST(ComplexRules, ComparisonsAreExactAndLexicographic)
{
    using C = TypeParam;
    using R = real_of<C>;
    const R nan = TestFixture::qnan;
    // Only ==, > and < are tabulated; the expectations for !=, >= and <= are derived from them in
    // the loop.
    struct compare_case {
        C a, b;
        bool eq, gt, lt;
    };
    const compare_case cases[] = {
        {C(1, 5), C(1, 2), false, true, false},
        {C(2, 0), C(1, 100), false, true, false},  // the real part decides first
        {C(1, 2), C(1, 2), true, false, false},
        {C(0, 0), C(R(-0.0), 0), true, false, false},
        {C(nan, 0), C(nan, 0), false, false, false},
        {C(1, nan), C(1, 2), false, false, false},
        {C(2, nan), C(1, 5), false, true, false},  // the NaN part is never compared
        {C(1, 2), C(1, 3), false, false, true},
    };
    for (const compare_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "(" << c.a.real << ", " << c.a.imag << ") vs (" << c.b.real << ", "
                                        << c.b.imag << ")");
        EXPECT_EQ(c.a == c.b, c.eq);
        // Inequality stays the exact negation of equality with NaN too, so (nan, 0) differs from
        // itself.
        EXPECT_EQ(c.a != c.b, !c.eq);
        EXPECT_EQ(c.a > c.b, c.gt);
        EXPECT_EQ(c.a < c.b, c.lt);
        // Greater-or-equal is the union of > and ==, not the negation of <. For (1, nan) against
        // (1, 2) all four ordering operators are false, so code must not swap one form for the
        // other.
        EXPECT_EQ(c.a >= c.b, c.eq || c.gt);
        EXPECT_EQ(c.a <= c.b, c.eq || c.lt);
        // The order mirrors when the operands swap.
        EXPECT_EQ(c.b < c.a, c.gt);
        EXPECT_EQ(c.b > c.a, c.lt);
    }
}

TYPED_TEST(ComplexRules, PredicatesTestPartsExactly)
{
    using C = TypeParam;
    using R = real_of<C>;
    const R nan = TestFixture::qnan;
    const R inf = TestFixture::inf;
    struct predicate_case {
        C z;
        bool isnan, isinf, isreal, isimag, iszero;
    };
    // isreal() looks only at the imaginary part and isimag() only at the real part, so (nan, 0) is
    // real and (0, nan) is imaginary. Either sign of zero counts as zero, and a zero value is both
    // real and imaginary. The largest finite value must not count as infinite.
    const predicate_case cases[] = {
        {C(0, 0), false, false, true, true, true},
        {C(R(-0.0), R(-0.0)), false, false, true, true, true},
        {C(1, R(-0.0)), false, false, true, false, false},
        {C(0, 2), false, false, false, true, false},
        {C(1, inf), false, true, false, false, false},
        {C(-inf, 0), false, true, true, false, false},
        {C(nan, 0), true, false, true, false, false},
        {C(0, nan), true, false, false, true, false},
        {C(std::numeric_limits<R>::max(), 0), false, false, true, false, false},
    };
    for (const predicate_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "(" << c.z.real << ", " << c.z.imag << ")");
        EXPECT_EQ(c.z.isnan(), c.isnan);
        EXPECT_EQ(c.z.isinf(), c.isinf);
        EXPECT_EQ(c.z.isreal(), c.isreal);
        EXPECT_EQ(c.z.isimag(), c.isimag);
        EXPECT_EQ(c.z.iszero(), c.iszero);
    }
}

TYPED_TEST(ComplexRules, MagnitudeArgumentAndAccessors)
{
    using C = TypeParam;
    using R = real_of<C>;
    const C z(3, 4);
    EXPECT_SAME(z.mag(), R(5));
    EXPECT_SAME(z.abs(), R(5));
    EXPECT_SAME(abs(z), R(5));
    EXPECT_SAME(real(z), R(3));
    EXPECT_SAME(imag(z), R(4));
    // The angle comes back in the type's own precision, so the float type must not widen it to
    // double.
    static_assert(std::is_same_v<decltype(arg(z)), R> && std::is_same_v<decltype(z.arg()), R>);
    EXPECT_SAME(arg(C(1, 0)), R(0));
    // Zero has no direction and a NaN part gives no usable magnitude; in both cases the angle is
    // defined as 0 rather than NaN.
    EXPECT_SAME(arg(C(0, 0)), R(0));
    EXPECT_SAME(arg(C(TestFixture::qnan, 1)), R(0));
    // A quarter of pi as a double, rounded to float for the smaller type before the bits are
    // compared.
    EXPECT_SAME(arg(C(1, 1)), static_cast<R>(0.7853981633974483));
    EXPECT_SAME(C(TestFixture::inf, 0).mag(), TestFixture::inf);
}

TYPED_TEST(ComplexRules, ElementaryFunctionsAtTheirSpecialPoints)
{
    using C = TypeParam;
    using R = real_of<C>;
    const R nan = TestFixture::qnan;
    const R inf = TestFixture::inf;
    EXPECT_SAME_COMPLEX(exp(C(0, 0)), C(1, 0));
    EXPECT_SAME_COMPLEX(exp(C(inf, 0)), C(inf, nan));  // inf times sin 0
    EXPECT_SAME_COMPLEX(log(C(1, 0)), C(0, 0));
    EXPECT_SAME_COMPLEX(log(C(0, 0)), C(-inf, 0));
    // csgn divides by the magnitude: 3+4i has magnitude 5 and becomes 3/5 + 4/5 i. When the
    // magnitude is zero or NaN the result is 0.
    EXPECT_SAME_COMPLEX(csgn(C(3, 4)), C(R(3) / R(5), R(4) / R(5)));
    EXPECT_SAME_COMPLEX(csgn(C(0, 0)), C(0, 0));
    EXPECT_SAME_COMPLEX(csgn(C(nan, 1)), C(0, 0));
    // A base of magnitude zero or NaN gives 0 whatever the exponent, so 0 to the power 0 is 0
    // here, unlike the 1 of std::pow on real numbers.
    EXPECT_SAME_COMPLEX(pow(C(0, 0), C(0, 0)), C(0, 0));
    EXPECT_SAME_COMPLEX(pow(C(0, 0), C(nan, -1)), C(0, 0));
    EXPECT_SAME_COMPLEX(pow(C(nan, 1), C(1, 0)), C(0, 0));
    EXPECT_SAME_COMPLEX(cos(C(0, 0)), C(1, 0));
    expect_near_complex(pow(C(2, 0), C(2, 0)), 4.0, TestFixture::tolerance);
    // The angle of -i is 3 pi / 2 here, so its square root lies in the second quadrant.
    expect_near_complex(pow(C(0, -1), C(R(0.5), 0)), {-std::sqrt(0.5), std::sqrt(0.5)}, TestFixture::tolerance);
    // No special cases: the products with i meet an infinite part and give NaN.
    EXPECT_TRUE(sin(C(inf, 0)).isnan());
    // At 800 the exponential overflows even a double, whose limit is near 709.8, so tanh gives NaN
    // in both precisions although its mathematical value is 1.
    EXPECT_TRUE(tanh(C(800, 0)).isnan());
}

TYPED_TEST(ComplexRules, ElementaryFunctionsAgreeWithTheStandardTypeOnOrdinaryValues)
{
    using C = TypeParam;
    const double tol = TestFixture::tolerance;
    // All these constants are exact in binary, so the float and double types start from the same
    // points. Only the first one has a negative imaginary part and so needs the angle shift below.
    const C points[] = {C(0.5f, -1.25f), C(2, 0.25f), C(-1.5f, 0.75f), C(0.25f, 2)};
    for (const C& z : points) {
        SCOPED_TRACE(testing::Message() << "(" << z.real << ", " << z.imag << ")");
        const std::complex<double> s(z.real, z.imag);
        expect_near_complex(exp(z), std::exp(s), tol);
        expect_near_complex(sin(z), std::sin(s), tol);
        expect_near_complex(cos(z), std::cos(s), tol);
        expect_near_complex(tan(z), std::tan(s), tol);
        expect_near_complex(sinh(z), std::sinh(s), tol);
        expect_near_complex(cosh(z), std::cosh(s), tol);
        expect_near_complex(tanh(z), std::tanh(s), tol);
        // Only the logarithm's angle differs: [0, 2 pi) here, (-pi, pi] there.
        std::complex<double> l = std::log(s);
        if (l.imag() < 0) l += std::complex<double>(0, 2 * doriduz::pi);
        expect_near_complex(log(z), l, tol);
        // The reference is built from the shifted logarithm because std::pow would use the other
        // branch: with this non-integer exponent, a turn of 2 pi changes the result. The wider
        // tolerance covers errors of the logarithm carried through the product and the
        // exponential.
        expect_near_complex(pow(z, C(0.5f, 1.5f)), std::exp(l * std::complex<double>(0.5, 1.5)), 4 * tol);
    }
}

TEST(Comp128, QuotientWithoutScalingAndTheBranchCut)
{
    // The numerator overflows along with the divisor, so the quotient becomes NaN rather than 1.
    EXPECT_SAME_COMPLEX(cucomp128(1e200, 1e200) / cucomp128(1e200, 1e200),
                        cucomp128(doriduz::nan, doriduz::nan));  // the sum of squares overflows
    // 1e20 squared is 1e40, well within double range, so the same formula is exact here; the float
    // type fails on this input.
    EXPECT_SAME_COMPLEX(cucomp128(1e20, 0) / cucomp128(1e20, 0), cucomp128(1, 0));
    EXPECT_SAME(cucomp128(1e-170, 1e-170).mag(), 0.0);  // the squares underflow
    // The magnitude underflows to 0, so csgn and pow treat this nonzero value as zero.
    EXPECT_SAME_COMPLEX(csgn(cucomp128(1e-170, 0)), cucomp128(0, 0));
    EXPECT_SAME_COMPLEX(pow(cucomp128(1e-170, 0), cucomp128(2, 0)), cucomp128(0, 0));
    struct arg_case {
        cucomp128 z;
        double arg;
    };
    // Angles run counterclockwise from 0, so -i has 3 pi / 2 and not -pi / 2. The last entry is 0
    // instead of pi / 4 because its magnitude underflows to zero.
    const arg_case cases[] = {
        {{1, 0}, 0.0},
        {{0, 1}, 1.5707963267948966},
        {{-1, 0}, 3.141592653589793},
        {{0, -1}, 4.712388980384691},
        {{1, -1e-300}, 6.283185307179587},  // just below the cut: the full turn
        {{1e-200, 1e-200}, 0.0},
    };
    for (const arg_case& c : cases) {
        EXPECT_SAME(c.z.arg(), c.arg) << c.z.real << ", " << c.z.imag;
        EXPECT_SAME(log(c.z).imag, c.arg) << c.z.real << ", " << c.z.imag;
    }
    EXPECT_SAME_COMPLEX(log(cucomp128(-1, 0)), cucomp128(0, 3.141592653589793));
    // With the library's pi, one unit above the double nearest to pi.
    EXPECT_SAME_COMPLEX(exp(cucomp128(0, doriduz::pi)), cucomp128(-1, -3.216245299353273e-16));
}

TEST(Comp64, FloatRangeAndTheDoubleRouteOfLog)
{
    // The float sum of squares overflows where the double one does not.
    EXPECT_SAME_COMPLEX(cucomp64(1e20f, 0) / cucomp64(1e20f, 0), cucomp64(doriduz::fnan, 0));
    // 1e20f squared is 1e40, above the float maximum of about 3.4e38.
    EXPECT_SAME(cucomp64(1e20f, 0).abs(), doriduz::finf);
    // 1e-23f squared is 1e-46, less than half the smallest float subnormal of about 1.4e-45, so it
    // rounds to 0.
    EXPECT_SAME(cucomp64(1e-23f, 0).abs(), 0.0f);
    // An exponent of 1 does not give the base back, because the base's float magnitude is already
    // 0.
    EXPECT_SAME_COMPLEX(pow(cucomp64(1e-23f, 1e-23f), cucomp64(1, 0)), cucomp64(0, 0));
    // exp(100) is about 2.7e43, too large for float but not for double, so the two types differ at
    // this point.
    EXPECT_TRUE(tanh(cucomp64(100, 0)).isnan());
    EXPECT_FALSE(tanh(cucomp128(100, 0)).isnan());
    EXPECT_SAME(cucomp64(0, -1).arg(), 4.712389f);
    EXPECT_SAME(cucomp64(1, 0).arg(), 0.0f);
    EXPECT_SAME_COMPLEX(log(cucomp64(-1, 0)), cucomp64(0, 3.1415927f));
    // arg() tests the float magnitude, log's angle the double one of the
    // widened parts: below the float underflow only log keeps the angle.
    EXPECT_SAME(cucomp64(1e-23f, -1e-23f).arg(), 0.0f);
    // The angle is 7 pi / 4, while the real part is still the logarithm of a magnitude that
    // underflowed to 0.
    EXPECT_SAME_COMPLEX(log(cucomp64(1e-23f, -1e-23f)), cucomp64(-doriduz::finf, 5.4977871f));
}

TEST(ComplexSelfCheck, PrintsTheWorkedExamples)
{
    // Both types must print the same text for a = 1+i and b = 1-i: the product is 1 + 1 = 2, and
    // the quotient is 2i / 2 = i. Only the size lines before it differ.
    const lines arithmetic = {
        "a=1.0000 + 1.0000i",
        "b=1.0000 + -1.0000i",
        "c=a+b: c=2.0000 + 0.0000i",
        "c=a-b: c=0.0000 + 2.0000i",
        "c=a*b: c=2.0000 + 0.0000i",
        "c=a/b: c=0.0000 + 1.0000i",
        "abs(a)=1.4142",
        "arg(a)=0.2500 pi",
    };
    // Sizes are printed in bits, so 16 bytes appear as 128.
    lines expected128 = {"sizeof float=32", "sizeof double=64", "sizeof complex=128", "sizeof cucomp128=128"};
    expected128.insert(expected128.end(), arithmetic.begin(), arithmetic.end());
    EXPECT_EQ(printed_lines([] { doriduz::cmp::test_cucomp128_1(); }), expected128);
    lines expected64 = {"sizeof float=32", "sizeof double=64", "sizeof complex64=64"};
    expected64.insert(expected64.end(), arithmetic.begin(), arithmetic.end());
    EXPECT_EQ(printed_lines([] { doriduz::cmp::test_cucomp64_1(); }), expected64);
}

// Every operation on one pair (z, w), for the kernel and the host to fill alike.
template <typename C>
struct complex_results {
    C sum, difference, product, quotient, real_over, exp, log, sin, cos, tan, sinh, cosh, tanh, csgn, pow;
    real_of<C> arg, mag;
    int predicates;
};

template <typename C>
QORCU_HD complex_results<C> complex_results_of(const C& z, const C& w)
{
    // Each field has to be assigned below: arg, mag and predicates have no initial value, and a
    // forgotten one would compare indeterminate data. A new field also needs its own check in
    // expect_kernel_equals_host.
    complex_results<C> r;
    r.sum = z + w;
    r.difference = z - w;
    r.product = z * w;
    r.quotient = z / w;
    r.real_over = w.real / z;
    r.exp = exp(z);
    r.log = log(z);
    r.sin = sin(z);
    r.cos = cos(z);
    r.tan = tan(z);
    r.sinh = sinh(z);
    r.cosh = cosh(z);
    r.tanh = tanh(z);
    r.csgn = csgn(z);
    r.pow = pow(z, w);
    r.arg = arg(z);
    r.mag = abs(z);
    // Packs eight flags into bits 0 to 7. The comparisons need their parentheses because << binds
    // tighter than <. For z = w = 0 the set bits are 4 + 8 + 16 + 64 + 128 = 220.
    r.predicates = z.isnan() | z.isinf() << 1 | z.isreal() << 2 | z.isimag() << 3 | z.iszero() << 4 | (z < w) << 5 |
                   (z >= w) << 6 | (z == w) << 7;
    return r;
}

template <typename C>
struct complex_pair {
    C z, w;
};

// A stateless functor turning one input pair into one result record. It forwards to
// complex_results_of, so kernel and host evaluate the same source.
template <typename C>
struct complex_record {
    using input = complex_pair<C>;
    using output = complex_results<C>;
    QORCU_HD output operator()(const input& in) const { return complex_results_of(in.z, in.w); }
};

// The special values come first so that they keep their index, followed by 1500 values with both
// parts in [-3, 3), small enough for exp and sinh to stay far from overflow.
template <typename C>
std::vector<C> seeded_complex(unsigned seed, const std::vector<C>& specials)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(-3.0, 3.0);
    std::vector<C> v = specials;
    for (int k = 0; k < 1500; ++k) v.emplace_back(static_cast<real_of<C>>(u(gen)), static_cast<real_of<C>>(u(gen)));
    return v;
}

// One complex result of the record and its rule.
template <typename C>
using complex_member = C complex_results<C>::*;

// The pointer to member lets one loop read the same field from the device's record and the host's.
template <typename C>
struct part {
    complex_member<C> member;
    const char* name;
    doriduz_test::tolerance tol;
};

template <typename C>
void expect_kernel_equals_host()
{
    using namespace doriduz_test;
    using R = real_of<C>;
    const R inf = std::numeric_limits<R>::infinity();
    const R nan = std::numeric_limits<R>::quiet_NaN();
    // Entries are paired by index with ws, so the order of both special lists matters. For
    // example, (1, -1e-30) just below the branch cut meets the exponent 0.5, and the infinite
    // value meets 0.
    const std::vector<C> zs =
        seeded_complex<C>(5u, {C(0, 0), C(1, R(-1e-30)), C(0, -1), C(nan, 1), C(inf, 0), C(-1, 0)});
    const std::vector<C> ws = seeded_complex<C>(6u, {C(0, 0), C(0.5f, 0), C(1, 1), C(2, 0), C(0, 0), C(1, -1)});
    std::vector<complex_pair<C>> pairs;
    // Indexing ws by the size of zs relies on equal lengths: six specials and 1500 random values
    // in each.
    for (std::size_t k = 0; k < zs.size(); ++k) pairs.push_back({zs[k], ws[k]});

    // Sums are exact; the product is two sums of two products; the magnitude
    // a root of one (csgn divides by it); the rest chain several of these.
    const tolerance chained = contracted(composite_ulps, 1);
    const tolerance functions = libm(composite_ulps, 1);
    compare_with_host(
        complex_record<C>{}, pairs,
        [&](element_check& check, const complex_pair<C>& in, const complex_results<C>& d, const complex_results<C>& h) {
            // A part of the product can cancel to almost nothing, as 1 - 1 does in (1+i)*(1+i), so
            // its error is measured against |z| |w| and not against the small result.
            const double size = std::abs(as_std(in.z)) * std::abs(as_std(in.w));
            const tolerance magnitude = contracted(sum_of_products_ulps(2));
            // The table is rebuilt for each element because the tolerance of the product depends
            // on that element's size.
            const part<C> parts[] = {
                {&complex_results<C>::sum, "sum", exact()},
                {&complex_results<C>::difference, "difference", exact()},
                {&complex_results<C>::product, "product", contracted(sum_of_products_ulps(2), size)},
                {&complex_results<C>::quotient, "quotient", chained},
                {&complex_results<C>::real_over, "real over", chained},
                {&complex_results<C>::exp, "exp", functions},
                {&complex_results<C>::log, "log", functions},
                {&complex_results<C>::sin, "sin", functions},
                {&complex_results<C>::cos, "cos", functions},
                {&complex_results<C>::tan, "tan", functions},
                {&complex_results<C>::sinh, "sinh", functions},
                {&complex_results<C>::cosh, "cosh", functions},
                {&complex_results<C>::tanh, "tanh", functions},
                {&complex_results<C>::csgn, "csgn", magnitude},
                {&complex_results<C>::pow, "pow", functions},
            };
            for (const part<C>& p : parts) {
                const std::string name = p.name;
                check((name + ".real").c_str(), (d.*p.member).real, (h.*p.member).real, p.tol);
                check((name + ".imag").c_str(), (d.*p.member).imag, (h.*p.member).imag, p.tol);
            }
            check("arg", d.arg, h.arg, functions);
            check("mag", d.mag, h.mag, magnitude);
            // The flags are passed without a tolerance: a single differing bit means a predicate
            // or comparison disagrees.
            check("predicates", d.predicates, h.predicates);
        });
}

// A kernel-versus-host test (see REQUIRE_DEVICE): on the CPU runtime, the launch and copy path.
TEST(ComplexDevice, KernelResultsEqualTheHosts)
{
    REQUIRE_DEVICE();
    expect_kernel_equals_host<cucomp128>();
    expect_kernel_equals_host<cucomp64>();
}

}  // namespace
