/*
 * Pins the 3-D double, float and int types to exact results, then compares a device run with the
 * host. Template checks run the same values through the double and the float versions. Results are
 * compared bit for bit through the EXPECT_SAME macros, or by value where a zero may carry either
 * sign. For the device, vec3_family_results writes one fixed list of doubles per case, and the
 * group table in the test must follow its order. The last test fuses the same kinds of sums on the
 * host to check that the tolerances cover what a fused multiply-add changes.
 */
#include "device_harness.hpp"
#include "support.hpp"

#include "doriduz/cuvec3.hpp"
#include "doriduz/cuvec3f.hpp"
#include "doriduz/cuvec3i.hpp"

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <iomanip>
#include <random>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using doriduz::cumat3;
using doriduz::cumat3f;
using doriduz::cuvec3;
using doriduz::cuvec3f;
using doriduz::cuvec3i;
using doriduz_test::device_vector;

// Host and device memory hold these as raw elements, in one layout for both compilers.
static_assert(std::is_trivially_copyable<cuvec3>::value && std::is_standard_layout<cuvec3>::value, "");
static_assert(std::is_trivially_copyable<cumat3>::value && std::is_standard_layout<cumat3>::value, "");
static_assert(std::is_trivially_copyable<cuvec3f>::value && std::is_trivially_copyable<cumat3f>::value, "");
static_assert(std::is_trivially_copyable<cuvec3i>::value, "");
// Without padding, an array of n vectors is 3n packed elements, and show can read y and z through
// a pointer to x.
static_assert(sizeof(cuvec3) == 3 * sizeof(double) && sizeof(cumat3) == 9 * sizeof(double), "");
static_assert(sizeof(cuvec3f) == 3 * sizeof(float) && sizeof(cumat3f) == 9 * sizeof(float), "");
static_assert(sizeof(cuvec3i) == 3 * sizeof(int), "");
static_assert(offsetof(cuvec3, y) == sizeof(double) && offsetof(cuvec3, z) == 2 * sizeof(double), "");

template <typename T>
std::string show(const T* p, int n)
{
    std::ostringstream s;
    s << std::setprecision(17) << "(";
    for (int k = 0; k < n; ++k) s << (k ? ", " : "") << p[k];
    return s.str() + ")";
}

template <typename V>
std::string show(const V& v)
{
    return show(&v.x, 3);
}

// Every element the same by the exact rule (bits, or NaN for NaN).
template <typename V>
bool same_vector(const V& a, const V& b)
{
    using doriduz_test::same_value;
    return same_value(a.x, b.x) && same_value(a.y, b.y) && same_value(a.z, b.z);
}

template <typename M>
bool same_matrix(const M& a, const M& b)
{
    for (int k = 0; k < 9; ++k)
        if (!doriduz_test::same_value(a.m[k], b.m[k])) return false;
    return true;
}

// Element-wise exact comparison with both values printed on failure.
#define EXPECT_SAME_VEC(got, want) EXPECT_TRUE(same_vector((got), (want))) << show(got) << " vs expected " << show(want)
// On a failure the arguments are evaluated a second time to print them, so they must not have side
// effects.
#define EXPECT_SAME_MAT(got, want) \
    EXPECT_TRUE(same_matrix((got), (want))) << show((got).m, 9) << " vs expected " << show((want).m, 9)

// Element-wise equality of values, for results whose zeros may carry either sign.
template <typename M>
bool equal_values(const M& a, const M& b)
{
    for (int k = 0; k < 9; ++k)
        if (!(a.m[k] == b.m[k])) return false;
    return true;
}
#define EXPECT_EQUAL_MAT(got, want) \
    EXPECT_TRUE(equal_values((got), (want))) << show((got).m, 9) << " vs expected " << show((want).m, 9)

// The matrix with the arguments 1 to 9 in row-major reading order.
template <typename M>
M one_to_nine()
{
    return M(1, 2, 3, 4, 5, 6, 7, 8, 9);
}

template <typename M>
M all_of(double v)
{
    M A;
    for (auto& e : A.m) e = static_cast<std::remove_reference_t<decltype(e)>>(v);
    return A;
}

template <typename M>
void check_matrix_layout()
{
    using T = std::remove_reference_t<decltype(M().m[0])>;
    EXPECT_SAME_MAT(M(), all_of<M>(0));
    M A = one_to_nine<M>();
    const T column_major[9] = {1, 4, 7, 2, 5, 8, 3, 6, 9};
    for (int k = 0; k < 9; ++k) EXPECT_EQ(A.m[k], column_major[k]) << k;
    EXPECT_EQ(A(0, 1), 2);
    EXPECT_EQ(A(1, 0), 4);
    EXPECT_EQ(A.data()[1], 4);
    EXPECT_EQ(A.data(), &A.m[0]);
    EXPECT_SAME_MAT(M(column_major), A);
    // The constructor reads its arguments by rows, so passing A's storage order as arguments
    // builds the transpose: its first row 1, 4, 7 is A's first column.
    EXPECT_SAME_MAT(A.transpose(),
                    M(column_major[0], column_major[1], column_major[2], column_major[3], column_major[4],
                      column_major[5], column_major[6], column_major[7], column_major[8]));
    EXPECT_SAME_MAT(A, one_to_nine<M>());  // transpose left A alone
}

TEST(Vec3Layout, DefaultsToZeroAndStoresMatricesColumnMajor)
{
    EXPECT_SAME_VEC(cuvec3(), cuvec3(0, 0, 0));
    EXPECT_SAME_VEC(cuvec3f(), cuvec3f(0, 0, 0));
    EXPECT_SAME_VEC(cuvec3i(), cuvec3i(0, 0, 0));
    check_matrix_layout<cumat3>();
    check_matrix_layout<cumat3f>();
}

template <typename V>
void check_vector_index()
{
    V v(1, 2, 3);
    const V& c = v;
    EXPECT_EQ(c[0], 1);
    EXPECT_EQ(c[1], 2);
    EXPECT_EQ(c[2], 3);
    // Each index must land on x. The value written, 40 + i % 7, is 43, 45, 39, 41 and 38 in turn,
    // so a write that missed x would leave the previous value there and be caught.
    for (int i : {3, 5, -1, INT_MAX, INT_MIN}) {
        EXPECT_EQ(&c[i], &v.x) << i;
        v[i] = 40 + i % 7;
        EXPECT_EQ(v.x, 40 + i % 7) << i;
    }
    EXPECT_EQ(v.y, 2);
    EXPECT_EQ(v.z, 3);
}

// Only the flat index i + 3j is bounded, computed without overflow.
template <typename M>
void check_matrix_index()
{
    M A = one_to_nine<M>();
    const M& C = A;
    // Runs two steps past both ends: 0 to 8 select themselves, and -2, -1, 9 and 10 select element
    // 0. Addresses are compared, so a copy with the right value would not pass.
    for (int k = -2; k <= 10; ++k) EXPECT_EQ(&C[k], &A.m[k >= 0 && k < 9 ? k : 0]) << k;
    EXPECT_EQ(&A[INT_MIN], &A.m[0]);
    struct pair_case {
        int i;
        int j;
        int k;  // the element selected
    };
    const pair_case pairs[] = {
        {0, 0, 0},
        {2, 0, 2},
        {0, 1, 3},
        {1, 2, 7},
        {2, 2, 8},
        {3, 0, 3},   // row 3 of column 0 is A(0,1)
        {-1, 1, 2},  // and row -1 of column 1 is A(2,0)
        {5, 1, 8},
        {0, 3, 0},
        {3, 2, 0},
        {-1, 0, 0},
        {0, -1, 0},
        {1, 0x55555556, 0},  // 1 + 3j is 2^32 + 3: a 32-bit sum would wrap to 3
        {INT_MAX, INT_MAX, 0},
        {INT_MIN, INT_MIN, 0},
        {INT_MIN, 0x2AAAAAAB, 1},  // far outside one by one, but 1 + 3j is 1
    };
    for (const pair_case& p : pairs) {
        const auto* want = &A.m[p.k];
        EXPECT_EQ(&A(p.i, p.j), want) << p.i << ", " << p.j;
        EXPECT_EQ(&C(p.i, p.j), want) << p.i << ", " << p.j;
        EXPECT_EQ(&A.at(p.i, p.j), want) << p.i << ", " << p.j;
        EXPECT_EQ(&C.at(p.i, p.j), want) << p.i << ", " << p.j;
    }
    // (0, 3) is flat index 9, so both statements reach m[0]: -5 and then + 1 leaves -4.
    A(0, 3) = -5;
    A[9] += 1;
    EXPECT_EQ(A.m[0], -4);
}

TEST(Vec3Index, OutOfRangeSelectsTheFirstElement)
{
    check_vector_index<cuvec3>();
    check_vector_index<cuvec3f>();
    check_vector_index<cuvec3i>();
    check_matrix_index<cumat3>();
    check_matrix_index<cumat3f>();
}

// S is the scalar type that goes with V. The operands are small integers and the nonzero divisors
// powers of two, so the results are exact in float as well as in double and one list of expected
// values serves both.
template <typename V, typename S>
void check_vector_operators()
{
    const V v(1, -2, 4);
    const V w(2, 4, 0);
    EXPECT_SAME_VEC(v + w, V(3, 2, 4));
    EXPECT_SAME_VEC(v - w, V(-1, -6, 4));
    EXPECT_SAME_VEC(v * w, V(2, -8, 0));
    EXPECT_SAME_VEC(v / w, V(0.5, -0.5, INFINITY));
    EXPECT_SAME_VEC(v * S(3), V(3, -6, 12));
    EXPECT_SAME_VEC(S(3) * v, V(3, -6, 12));
    EXPECT_SAME_VEC(v / S(4), V(0.25, -0.5, 1));
    EXPECT_SAME_VEC(S(1) / w, V(0.5, 0.25, INFINITY));
    EXPECT_SAME_VEC(-V(0, -1, 2), V(-0.0, 1, -2));

    V u = v;
    EXPECT_EQ(&(u += w), &u);
    EXPECT_SAME_VEC(u, v + w);
    EXPECT_EQ(&(u -= w), &u);
    EXPECT_SAME_VEC(u, v);
    EXPECT_EQ(&(u *= S(2)), &u);
    EXPECT_SAME_VEC(u, V(2, -4, 8));
    EXPECT_EQ(&(u /= S(-2)), &u);
    EXPECT_SAME_VEC(u, V(-1, 2, -4));
    // The scalar may be a component of the vector itself.
    u /= u.x;
    // The divisor is the old x, -1. Had it been read again after x became 1, y and z would have
    // stayed 2 and -4.
    EXPECT_SAME_VEC(u, V(1, -2, 4));
    u *= u.y;
    EXPECT_SAME_VEC(u, V(-2, 4, -8));
}

template <typename M, typename V, typename S>
void check_matrix_operators()
{
    const M A(1, 2, 0, 0, 1, 3, 4, 0, 1);
    const M B(0, 1, 0, 2, 0, 0, 0, 0, 3);
    EXPECT_SAME_MAT(A + B, M(1, 3, 0, 2, 1, 3, 4, 0, 4));
    EXPECT_SAME_MAT(A - B, M(1, 1, 0, -2, 1, 3, 4, 0, -2));
    // Row 0 of A * B is 1 * (0, 1, 0) + 2 * (2, 0, 0) = (4, 1, 0), while row 0 of B * A is just
    // row 1 of A, (0, 1, 3). The two products differ, so a swapped order shows up here and in the
    // *= check below.
    EXPECT_SAME_MAT(A * B, M(4, 1, 0, 2, 0, 9, 0, 4, 3));
    EXPECT_SAME_MAT(B * A, M(0, 1, 3, 2, 4, 0, 12, 0, 3));
    EXPECT_SAME_MAT(A * S(2), M(2, 4, 0, 0, 2, 6, 8, 0, 2));
    EXPECT_SAME_MAT(S(2) * A, A * S(2));
    EXPECT_SAME_MAT(A / S(4), M(0.25, 0.5, 0, 0, 0.25, 0.75, 1, 0, 0.25));
    EXPECT_SAME_MAT(-B, M(-0.0, -1, -0.0, -2, -0.0, -0.0, -0.0, -0.0, -3));

    const V v(1, 2, 3);
    EXPECT_SAME_VEC(A * v, V(5, 11, 7));  // column vector
    EXPECT_SAME_VEC(v * A, V(13, 4, 9));  // row vector

    M C = A;
    EXPECT_EQ(&(C *= B), &C);
    EXPECT_SAME_MAT(C, A * B);  // right multiplication
    C = A;
    // The operand aliases the destination, so the product has to be complete before any element is
    // stored.
    C *= C;
    EXPECT_SAME_MAT(C, A * A);
    C = A;
    EXPECT_EQ(&(C += B), &C);
    EXPECT_SAME_MAT(C, A + B);
    EXPECT_EQ(&(C -= B), &C);
    EXPECT_SAME_MAT(C, A);
    EXPECT_EQ(&(C *= S(2)), &C);
    EXPECT_SAME_MAT(C, A * S(2));
    EXPECT_EQ(&(C /= S(2)), &C);
    EXPECT_SAME_MAT(C, A);
    C /= C(2, 0);  // an element as the scalar: every element divided by the old 4
    EXPECT_SAME_MAT(C, A / S(4));
}

TEST(Vec3Operators, ElementWiseScalarAndMatrixProducts)
{
    check_vector_operators<cuvec3, double>();
    check_vector_operators<cuvec3f, float>();
    check_matrix_operators<cumat3, cuvec3, double>();
    check_matrix_operators<cumat3f, cuvec3f, float>();
}

// Terms (1, big, -big): left to right the 1 is absorbed by big and the sum is
// 0; any other grouping gives 1.
template <typename M, typename V>
void check_left_to_right(double big, double (*dot)(const V&, const V&))
{
    // big must be large enough for the 1 to be lost: doubles near 1e16 are 2 apart and floats near
    // 1e8 are 8 apart, so 1 + big rounds back to big.
    const V ones(1, 1, 1);
    const V t(1, big, -big);
    EXPECT_EQ(dot(t, ones), 0);
    const M rows(1, big, -big, 1, big, -big, 1, big, -big);
    EXPECT_SAME_VEC(rows * ones, V(0, 0, 0));
    EXPECT_SAME_VEC(ones * rows.transpose(), V(0, 0, 0));
    const M product = rows * M(1, 1, 1, 1, 1, 1, 1, 1, 1);
    EXPECT_SAME_MAT(product, M());
}

TEST(Vec3Sums, ProductsAreSummedLeftToRight)
{
    check_left_to_right<cumat3, cuvec3>(1e16,
                                        [](const cuvec3& a, const cuvec3& b) { return doriduz::cuvec3_dot(a, b); });
    check_left_to_right<cumat3f, cuvec3f>(
        1e8, [](const cuvec3f& a, const cuvec3f& b) { return static_cast<double>(doriduz::cuvec3f_dot(a, b)); });
}

template <typename M>
void check_determinant_and_inverse(double tolerance)
{
    using T = std::remove_reference_t<decltype(M().m[0])>;
    const M all_inf = all_of<M>(INFINITY);
    M I = M(1, 0, 0, 0, 1, 0, 0, 0, 1);
    EXPECT_EQ(I.det(), 1);
    // Compared by value because a cofactor of 0 may come out as -0.
    EXPECT_EQUAL_MAT(I.inverse(), I);

    M D(2, 0, 0, 0, 4, 0, 0, 0, 8);
    EXPECT_EQ(D.det(), 64);
    EXPECT_EQUAL_MAT(D.inverse(), M(0.5, 0, 0, 0, 0.25, 0, 0, 0, 0.125));

    M S = one_to_nine<M>();
    // The positive products add up to 45 + 84 + 96 = 225 and the negative ones to 105 + 48 + 72 =
    // 225. These integers are held exactly, so the determinant is exactly 0 and not merely small.
    EXPECT_EQ(S.det(), 0);
    EXPECT_SAME_MAT(S.inverse(), all_inf);
    EXPECT_SAME_MAT(S, one_to_nine<M>());  // inverse leaves the matrix alone
    M Z;
    EXPECT_SAME_MAT(Z.inverse(), all_inf);

    // A times its inverse is the identity up to rounding.
    M A(2, -1, 0, 1, 3, 2, 0, 1, 4);
    EXPECT_EQ(A.det(), 24);
    const M P = A * A.inverse();
    for (int k = 0; k < 9; ++k) EXPECT_NEAR(P.m[k], I.m[k], tolerance) << k;

    // No tolerance: a tiny determinant is inverted, however large the result.
    const T eps = std::numeric_limits<T>::epsilon();
    M N(1, 0, 0, 0, 1, 1, 0, 1, 1 + eps);
    // Only the lower block matters: 1 * (1 + eps) - 1 * 1 is exactly eps. Since eps is a power of
    // two, 1 / eps and the products with it are exact too, and the large inverse can be compared
    // with ==.
    EXPECT_EQ(N.det(), eps);
    const M Ninv = N.inverse();
    EXPECT_EQ(Ninv(1, 1), (1 + eps) / eps);
    EXPECT_EQ(Ninv(1, 2), -1 / eps);

    // A NaN determinant does not compare equal to 0: NaN elements, not +inf.
    M Q = I;
    Q(2, 2) = NAN;
    EXPECT_TRUE(std::isnan(Q.det()));
    // Elements whose cofactor is 0 must be NaN as well, since 0 times 1/NaN is NaN.
    for (T e : Q.inverse().m) EXPECT_TRUE(std::isnan(e));
}

TEST(Mat3Inverse, CofactorsOverTheDeterminantOrAllInfinityWhenExactlyZero)
{
    check_determinant_and_inverse<cumat3>(1e-15);
    check_determinant_and_inverse<cumat3f>(1e-6);
}

// Known answers of the fixed evaluation order: the six triple products, each
// formed as (p·q)·r, accumulated from 0 in Sarrus order, and cofactors times
// r = 1/det. These matrices were chosen so that most other orders of the terms
// and most other groupings of the products give different bits.
TEST(Mat3Det, KnownAnswersPinTheEvaluationOrder)
{
    // The hexadecimal literals fix every bit of the inputs and results. If only this test fails
    // after a change to det or inverse, the formula may still be right mathematically, but the
    // order or grouping of its operations has probably moved, or the build has begun to fuse
    // multiplies with adds.
    cumat3 A(-0x1.0b3b2777bdd3dp+1, 0x1.da2b20c2fd564p+0, -0x1.c29a888de9a94p+0, 0x1.33715f06ababdp-8,
             -0x1.9731166484082p-3, 0x1.e874f6ae956f4p+1, 0x1.432619cd3cca1p-4, 0x1.a619d18953c58p-5,
             -0x1.1dc090dd0414dp+1);
    EXPECT_SAME(A.det(), 0x1.0cfae65637473p-5);
    EXPECT_SAME_MAT(A.inverse(), cumat3(0x1.e1e7af536efc2p+2, 0x1.ecafb4149e24bp+6, 0x1.9937ecd960f6ep+7,
                                        0x1.2f9e866e2cf91p+3, 0x1.245a4be7e669ap+7, 0x1.e4c71dcc925f6p+7,
                                        0x1.f0bb97e4ed493p-2, 0x1.ee81f9f70f69ap+2, 0x1.8c1362af342bdp+3));
    cumat3f F(-0x1.0d0facp+4f, 0x1.24a20ep+0f, 0x1.a063cap-2f, 0x1.3a701ap+1f, 0x1.446f04p-3f, 0x1.37c9e8p-4f,
              -0x1.cf978cp+2f, -0x1.b1318cp-7f, -0x1.13fc22p-5f);
    EXPECT_SAME(F.det(), -0x1.35f3fp-7f);
    EXPECT_SAME_MAT(F.inverse(),
                    cumat3f(0x1.d4d15p-2f, -0x1.c061e6p+1f, -0x1.31c754p+1f, 0x1.8c57d8p+5f, -0x1.7349a4p+8f,
                            -0x1.e1dcc2p+7f, -0x1.d7847ap+6f, 0x1.c17032p+9f, 0x1.213fep+9f));
}

// The determinant's fixed order decides singularity: this matrix's true
// determinant is 1, but 1e16 + 1 rounds back to 1e16, so det is exactly 0.
TEST(Mat3Inverse, SarrusOrderDecidesWhatIsSingular)
{
    cumat3 A(1e16, 1, 0, 0, 1, 1, 1, 1, 1);
    // In Sarrus order the sum is 1e16, then 1e16 + 1 = 1e16 after rounding, then + 0, - 0, - 1e16
    // and - 0, which leaves 0. The float matrix below does the same with 1e8.
    EXPECT_EQ(A.det(), 0);
    EXPECT_SAME_MAT(A.inverse(), all_of<cumat3>(INFINITY));
    cumat3f F(1e8f, 1, 0, 0, 1, 1, 1, 1, 1);
    EXPECT_EQ(F.det(), 0);
    EXPECT_SAME_MAT(F.inverse(), all_of<cumat3f>(INFINITY));
}

// The double length is a float square root of the squared length rounded to float.
TEST(Vec3Norm, TakesTheFloatRootOfTheRoundedSquaredLength)
{
    const double root3 = 1.7320507764816284;  // sqrtf(3), not sqrt(3)
    struct norm_case {
        const char* name;
        cuvec3 v;
        double norm;
        cuvec3 unit;
    };
    // Each row pairs a vector with its expected length and unit vector. A zero or NaN length must
    // give +0 components and not NaN. An infinite length keeps the sign that a division leaves:
    // -1e20 / inf is -0, which is why that row expects -0.0.
    const norm_case cases[] = {
        {"float root of 3", {1, 1, 1}, root3, {1 / root3, 1 / root3, 1 / root3}},
        {"exact 5, true divisions", {3, 0, 4}, 5, {0.6, 0, 0.8}},  // 3 * (1/5) would be 0.6000000000000001
        {"signs kept", {-3, -0.0, 4}, 5, {-0.6, -0.0, 0.8}},
        {"zero", {0, 0, 0}, 0, {0, 0, 0}},
        {"NaN component", {NAN, 1, 1}, NAN, {0, 0, 0}},
        {"above the float range", {1e20, 0, 0}, INFINITY, {0, 0, 0}},
        {"negative, above the float range", {-1e20, 1, 0}, INFINITY, {-0.0, 0, 0}},
        {"overflows in double", {1e200, 0, 0}, INFINITY, {0, 0, 0}},
        {"underflows in float", {1e-30, 0, 0}, 0, {0, 0, 0}},
    };
    for (const norm_case& c : cases) {
        SCOPED_TRACE(c.name);
        const double n = doriduz::cuvec3_norm(c.v);
        if (std::isnan(c.norm))
            EXPECT_TRUE(std::isnan(n)) << n;
        else
            EXPECT_SAME(n, c.norm);
        EXPECT_SAME_VEC(doriduz::cuvec3_normalize(c.v), c.unit);
    }

    // Rounding to float overflows from 2^128 - 2^103 up and flushes 2^-150 and below to 0.
    struct threshold_case {
        const char* name;
        double x;
        double norm;
    };
    // 2^64 - 2^38 squared is 2^128 - 2^103 + 2^76, just past the midpoint between the largest
    // float and 2^128, so it becomes infinity. 2^64 - 2^39 squared is 2^128 - 2^104 + 2^78, which
    // rounds down to the largest float, 2^128 - 2^104.
    const threshold_case thresholds[] = {
        {"just above the overflow point", std::ldexp(1.0, 64) - std::ldexp(1.0, 38), INFINITY},
        {"just below it", std::ldexp(1.0, 64) - std::ldexp(1.0, 39), sqrtf(std::numeric_limits<float>::max())},
        {"squared length 2^-150", std::ldexp(1.0, -75), 0},
        {"squared length just above 2^-150", std::ldexp(1.001, -75), sqrtf(std::ldexp(1.0f, -149))},
    };
    for (const threshold_case& c : thresholds) EXPECT_SAME(doriduz::cuvec3_norm(cuvec3(c.x, 0, 0)), c.norm) << c.name;
}

TEST(Vec3fNorm, TakesTheFloatRootOfTheFloatSquaredLength)
{
    // The next float below 2^64. Its square still fits a float, and the rounded root leads back to
    // the same number, so the unit component is exactly 1.
    const float largest_below_2_64 = std::ldexp(1.0f, 64) * (1 - std::ldexp(1.0f, -24));
    struct norm_case {
        const char* name;
        cuvec3f v;
        float norm;
        cuvec3f unit;
    };
    // 2^-74 squared is 2^-148, a subnormal float held exactly, so its root is exact. 2^-75 squared
    // is 2^-150, half the smallest float, and ties to 0. A build that flushes subnormals to zero
    // would fail the last row.
    const norm_case cases[] = {
        {"root of 3", {1, 1, 1}, 1.7320508f, {1 / 1.7320508f, 1 / 1.7320508f, 1 / 1.7320508f}},
        {"exact 5", {3, 0, 4}, 5, {0.6f, 0, 0.8f}},
        {"zero", {0, 0, 0}, 0, {0, 0, 0}},
        {"NaN component", {1, NAN, 1}, NAN, {0, 0, 0}},
        {"squared length overflows", {2e19f, 0, 0}, INFINITY, {0, 0, 0}},
        {"largest finite length", {largest_below_2_64, 0, 0}, largest_below_2_64, {1, 0, 0}},
        {"component 2^-75 squares to 0", {std::ldexp(1.0f, -75), 0, 0}, 0, {0, 0, 0}},
        {"component 2^-74 survives", {std::ldexp(1.0f, -74), 0, 0}, std::ldexp(1.0f, -74), {1, 0, 0}},
    };
    for (const norm_case& c : cases) {
        SCOPED_TRACE(c.name);
        const float n = doriduz::cuvec3f_norm(c.v);
        if (std::isnan(c.norm))
            EXPECT_TRUE(std::isnan(n)) << n;
        else
            EXPECT_SAME(n, c.norm);
        EXPECT_SAME_VEC(doriduz::cuvec3f_normalize(c.v), c.unit);
    }
}

TEST(Vec3Proj, ProjectsOntoTheUnitDirection)
{
    EXPECT_SAME_VEC(doriduz::cuvec3_proj(cuvec3(1, 2, 3), cuvec3(0, 0, 2)), cuvec3(0, 0, 3));
    EXPECT_SAME_VEC(doriduz::cuvec3_proj(cuvec3(1, 2, 3), cuvec3(0, 0, 0)), cuvec3());
    // The squared length, 1e-60, rounds to 0 in float, so this nonzero vector counts as having no
    // direction.
    EXPECT_SAME_VEC(doriduz::cuvec3_proj(cuvec3(1, 2, 3), cuvec3(1e-30, 0, 0)), cuvec3());
    EXPECT_SAME_VEC(doriduz::cuvec3f_proj(cuvec3f(1, 2, 3), cuvec3f(0, 5, 0)), cuvec3f(0, 2, 0));
    EXPECT_SAME_VEC(doriduz::cuvec3f_proj(cuvec3f(1, 2, 3), cuvec3f(NAN, 0, 0)), cuvec3f());
    // The unit direction carries float accuracy: u = (1,1,1)/1.7320507764816284.
    const cuvec3 u = doriduz::cuvec3_normalize(cuvec3(1, 1, 1));
    // The expected value repeats the steps normalize, dot and scale. Dividing by the squared
    // length 3 instead would give 2/3, while the float root leads to about 0.66666669.
    EXPECT_SAME_VEC(doriduz::cuvec3_proj(cuvec3(2, 0, 0), cuvec3(1, 1, 1)),
                    u * doriduz::cuvec3_dot(cuvec3(2, 0, 0), u));
}

TEST(Vec3Cross, RightHandedAndDualToTheSkewMatrix)
{
    using doriduz::cuvec3_cross;
    EXPECT_SAME_VEC(cuvec3_cross(cuvec3(1, 0, 0), cuvec3(0, 1, 0)), cuvec3(0, 0, 1));
    EXPECT_SAME_VEC(cuvec3_cross(cuvec3(0, 1, 0), cuvec3(0, 0, 1)), cuvec3(1, 0, 0));
    EXPECT_SAME_VEC(cuvec3_cross(cuvec3(0, 0, 1), cuvec3(1, 0, 0)), cuvec3(0, 1, 0));
    EXPECT_SAME_VEC(doriduz::cuvec3f_cross(cuvec3f(0, 1, 0), cuvec3f(1, 0, 0)), cuvec3f(0, 0, -1));

    const cuvec3 v(1, 2, 3);
    const cumat3 H = doriduz::hodge_dual(v);
    // Entry (0, 1) holds z, (1, 2) holds x and (2, 0) holds y, with the negated values mirrored
    // across the diagonal.
    EXPECT_SAME_MAT(H, cumat3(0, 3, -2, -3, 0, 1, 2, -1, 0));
    // The order matters: H * w is w x v, not v x w. For w = (1, 0, 0) both sides are (0, -3, 2).
    for (const cuvec3& w : {cuvec3(1, 0, 0), cuvec3(-4, 5, 0.5), cuvec3(7, 2, -3)})
        EXPECT_SAME_VEC(H * w, cuvec3_cross(w, v));
    EXPECT_SAME_VEC(doriduz::hodge_dual(H), v);
    const cuvec3f vf(-1, 0.5f, 4);
    EXPECT_SAME_VEC(doriduz::hodge_dual(doriduz::hodge_dual(vf)), vf);
    // The symmetric part does not contribute.
    EXPECT_SAME_VEC(doriduz::hodge_dual(H + cumat3(1, 2, 3, 2, 5, 6, 3, 6, 9)), v);
    // Each component is half the difference of two mirrored entries, so a symmetric matrix gives
    // 0. In the sum on the line above, z is (5 - (-1)) / 2 = 3.
    EXPECT_SAME_VEC(doriduz::hodge_dual(cumat3f(1, 2, 3, 2, 5, 6, 3, 6, 9)), cuvec3f());
}

TEST(Vec3Builders, IdentityAndZeros)
{
    EXPECT_SAME_MAT(doriduz::cumat3_eye(), cumat3(1, 0, 0, 0, 1, 0, 0, 0, 1));
    EXPECT_SAME_MAT(doriduz::cumat3f_eye(), cumat3f(1, 0, 0, 0, 1, 0, 0, 0, 1));
    EXPECT_SAME_MAT(doriduz::cumat3_zeros(), cumat3());
    EXPECT_SAME_MAT(doriduz::cumat3f_zeros(), cumat3f());
}

TEST(Vec3Rotation, QuarterTurnAboutZUsesTheFloatSineAndCosine)
{
    const double c = cosf(static_cast<float>(doriduz::pi / 2));
    EXPECT_NEAR(c, -4.371139e-8, 1e-14);
    const cumat3 R = doriduz::rotmat_from_axisangle(cuvec3(0, 0, 1), doriduz::pi / 2);
    // The sine sits above the diagonal, so a row vector on the left turns by the positive angle.
    // Only values are compared, because products with a zero axis component may give -0.
    EXPECT_EQUAL_MAT(R, cumat3(c, 1, 0, -1, c, 0, 0, 0, 1));
    const cuvec3 row = cuvec3(1, 0, 0) * R;     // row vector: +90 degrees
    const cuvec3 column = R * cuvec3(1, 0, 0);  // column vector: -90 degrees
    EXPECT_TRUE(row.x == c && row.y == 1 && row.z == 0) << show(row);
    EXPECT_TRUE(column.x == c && column.y == -1 && column.z == 0) << show(column);

    // About z, R(0,0) is exactly the cosine and R(0,1) the sine: float ones, widened.
    const cumat3 R1 = doriduz::rotmat_from_axisangle(cuvec3(0, 0, 1), 1.0);
    EXPECT_EQ(R1(0, 0), static_cast<double>(cosf(1.0f)));
    EXPECT_EQ(R1(0, 1), static_cast<double>(sinf(1.0f)));
    EXPECT_NE(R1(0, 1), std::sin(1.0));

    const float cf = cosf(doriduz::pif / 2);
    // The axis (0, 0, 2) is not of unit length and must give the same matrix as (0, 0, 1) would.
    const cumat3f Rf = doriduz::rotmat_from_axisangle(cuvec3f(0, 0, 2), doriduz::pif / 2);
    EXPECT_EQUAL_MAT(Rf, cumat3f(cf, 1, 0, -1, cf, 0, 0, 0, 1));
}

template <typename M, typename V, typename S>
void check_rotation_sense(double tolerance)
{
    // A third of a turn about (1, 1, 1) takes x to y, y to z and z to x.
    const M R = doriduz::rotmat_from_axisangle(V(1, 1, 1), static_cast<S>(2 * doriduz::pi / 3));
    const V images[] = {V(1, 0, 0) * R, V(0, 1, 0) * R, V(0, 0, 1) * R};
    const V expected[] = {V(0, 1, 0), V(0, 0, 1), V(1, 0, 0)};
    for (int k = 0; k < 3; ++k)
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(images[k][i], expected[k][i], tolerance) << k << ", " << i;
    const M RRt = R * R.transpose();
    for (int k = 0; k < 9; ++k) EXPECT_NEAR(RRt.m[k], k % 4 == 0 ? 1 : 0, tolerance) << k;

    // Without a direction the axis gives the identity.
    const M I(1, 0, 0, 0, 1, 0, 0, 0, 1);
    // 1e20 squared overflows float, so that axis normalizes to zero and joins the zero and the NaN
    // axis. The identity must come out exactly, whatever the angle.
    for (const V& axis : {V(0, 0, 0), V(NAN, 0, 1), V(1e20f, 0, 0)})
        for (S angle : {S(0), S(1), S(-2.5), S(1e6)}) EXPECT_SAME_MAT(doriduz::rotmat_from_axisangle(axis, angle), I);
}

TEST(Vec3Rotation, RowVectorsTurnByThePositiveAngle)
{
    // The double version gets the same 1e-6 as the float one, because its sine, cosine and unit
    // axis carry only single precision.
    check_rotation_sense<cumat3, cuvec3, double>(1e-6);
    check_rotation_sense<cumat3f, cuvec3f, float>(1e-6);
}

TEST(Vec3i, DivisionTruncatesTowardZero)
{
    EXPECT_SAME_VEC(cuvec3i(7, -7, 8) / 2, cuvec3i(3, -3, 4));
    EXPECT_SAME_VEC(10 / cuvec3i(3, -3, 4), cuvec3i(3, -3, 2));
    EXPECT_SAME_VEC(cuvec3i(7, -7, 9) / cuvec3i(2, 2, -4), cuvec3i(3, -3, -2));
    EXPECT_SAME_VEC(cuvec3i(1, 2, 3) + cuvec3i(10, 20, 30), cuvec3i(11, 22, 33));
    EXPECT_SAME_VEC(cuvec3i(1, 2, 3) - cuvec3i(10, 20, 30), cuvec3i(-9, -18, -27));
    EXPECT_SAME_VEC(cuvec3i(1, 2, 3) * cuvec3i(10, -20, 30), cuvec3i(10, -40, 90));
    EXPECT_SAME_VEC(cuvec3i(1, 2, 3) * 3, cuvec3i(3, 6, 9));
    EXPECT_SAME_VEC(-3 * cuvec3i(1, 2, 3), cuvec3i(-3, -6, -9));
    EXPECT_SAME_VEC(-cuvec3i(1, 0, -3), cuvec3i(-1, 0, 3));

    cuvec3i v(6, 12, -18);
    EXPECT_EQ(&(v += cuvec3i(1, 1, 1)), &v);
    EXPECT_EQ(&(v -= cuvec3i(1, 1, 1)), &v);
    EXPECT_EQ(&(v *= 2), &v);
    EXPECT_SAME_VEC(v, cuvec3i(12, 24, -36));
    EXPECT_EQ(&(v /= v.x), &v);  // the divisor is read once
    EXPECT_SAME_VEC(v, cuvec3i(1, 2, -3));
    v *= v.z;
    EXPECT_SAME_VEC(v, cuvec3i(-3, -6, 9));
}

// Overflow wraps in two's complement and a zero divisor gives 0, so no input
// is undefined (the sanitizer build checks that none traps).
TEST(Vec3i, OverflowWrapsAndAZeroDivisorGivesZero)
{
    struct int_case {
        const char* name;
        cuvec3i got;
        cuvec3i want;
    };
    // The got column is computed while the table is built. Out-of-range results keep their low 32
    // bits: INT_MAX * 2 is 2^32 - 2, read as -2; 65536 * 65536 is 2^32, read as 0; and 0 - INT_MIN
    // is 2^31, read as INT_MIN.
    const int_case cases[] = {
        {"sum", cuvec3i(INT_MAX, INT_MIN, 5) + cuvec3i(1, -1, 5), cuvec3i(INT_MIN, INT_MAX, 10)},
        {"difference", cuvec3i(INT_MIN, INT_MAX, 0) - cuvec3i(1, -1, INT_MIN), cuvec3i(INT_MAX, INT_MIN, INT_MIN)},
        {"product", cuvec3i(INT_MAX, 65536, INT_MIN) * cuvec3i(2, 65536, -1), cuvec3i(-2, 0, INT_MIN)},
        {"times a scalar", cuvec3i(INT_MAX, INT_MIN, 3) * 2, cuvec3i(-2, 0, 6)},
        {"scalar times", INT_MIN * cuvec3i(-1, 1, 0), cuvec3i(INT_MIN, INT_MIN, 0)},
        {"negation", -cuvec3i(INT_MIN, INT_MAX, 0), cuvec3i(INT_MIN, -INT_MAX, 0)},
        {"zero divisors", cuvec3i(5, 0, INT_MIN) / cuvec3i(0, 0, 0), cuvec3i(0, 0, 0)},
        {"smallest int over -1", cuvec3i(INT_MIN, INT_MAX, 7) / cuvec3i(-1, -1, -1), cuvec3i(INT_MIN, -INT_MAX, -7)},
        {"over a zero scalar", cuvec3i(1, -1, INT_MIN) / 0, cuvec3i(0, 0, 0)},
        {"over a scalar -1", cuvec3i(INT_MIN, 1, 0) / -1, cuvec3i(INT_MIN, -1, 0)},
        {"scalar over zeros", INT_MIN / cuvec3i(0, -1, 2), cuvec3i(0, INT_MIN, INT_MIN / 2)},
    };
    for (const int_case& c : cases) EXPECT_SAME_VEC(c.got, c.want) << c.name;

    cuvec3i v(INT_MAX, 0, INT_MIN);
    v += cuvec3i(1, 0, 0);
    v -= cuvec3i(0, 1, 1);
    EXPECT_SAME_VEC(v, cuvec3i(INT_MIN, -1, INT_MAX));
    v *= INT_MIN;
    EXPECT_SAME_VEC(v, cuvec3i(0, INT_MIN, INT_MIN));
    v /= 0;
    EXPECT_SAME_VEC(v, cuvec3i());
}

// One case of the device comparison: inputs in, a fixed list of results out.
constexpr int inputs_per_case = 25;
// 51 results from the double types, 48 from the float types and 12 ints. The 25 inputs are two
// vectors, two matrices and an angle. The writer does not check bounds, so this constant must
// match what vec3_family_results puts.
constexpr int results_per_case = 111;

// A cursor over the output: each scalar put stores one double and moves p on, so p minus the start
// is the count. Floats and ints widen to double exactly, which keeps any difference between host
// and device visible.
struct result_writer {
    double* p;
    QORCU_HD void put(double v) { *p++ = v; }
    template <typename V>
    QORCU_HD void put_vector(const V& v)
    {
        put(v.x);
        put(v.y);
        put(v.z);
    }
    QORCU_HD void put(const cuvec3& v) { put_vector(v); }
    QORCU_HD void put(const cuvec3f& v) { put_vector(v); }
    QORCU_HD void put(const cuvec3i& v) { put_vector(v); }
    QORCU_HD void put(const cumat3& A)
    {
        for (double e : A.m) put(e);
    }
    QORCU_HD void put(const cumat3f& A)
    {
        for (float e : A.m) put(e);
    }
};

QORCU_HD cuvec3f to_float(const cuvec3& v)
{
    return cuvec3f(static_cast<float>(v.x), static_cast<float>(v.y), static_cast<float>(v.z));
}

// Truncated to int where that is defined, 0 elsewhere.
QORCU_HD int to_int(double x) { return fabs(x) < 1e9 ? static_cast<int>(x) : 0; }
// A NaN fails the range comparison of the scalar overload too, so NaN and 1e20 both become 0 here
// instead of reaching an undefined conversion.
QORCU_HD cuvec3i to_int(const cuvec3& v) { return cuvec3i(to_int(v.x), to_int(v.y), to_int(v.z)); }

// Writes the results of one case and returns how many it wrote.
QORCU_HD long long vec3_family_results(const double* in, double* out)
{
    const cuvec3 a(in[0], in[1], in[2]);
    const cuvec3 b(in[3], in[4], in[5]);
    // A and B are read in storage order, column by column, and not by rows as in the 2-D record.
    cumat3 A(in + 6);
    const cumat3 B(in + 15);
    const double angle = in[24];
    result_writer w{out};
    // From here on the order of the put calls is the order of the group table in the device test.
    // A result inserted before an inverse also moves the offset, 21 or 72, at which the test finds
    // that inverse in the host's list.
    w.put(doriduz::cuvec3_dot(a, b));
    w.put(doriduz::cuvec3_cross(a, b));
    w.put(doriduz::cuvec3_norm(a));
    w.put(doriduz::cuvec3_normalize(a));
    w.put(doriduz::cuvec3_proj(a, b));
    w.put(A * B);
    w.put(A.det());
    w.put(A.inverse());
    w.put(A * a);
    w.put(a * A);
    w.put(doriduz::rotmat_from_axisangle(b, angle));
    w.put(doriduz::hodge_dual(A));
    w.put(angle / a);

    const cuvec3f af = to_float(a);
    const cuvec3f bf = to_float(b);
    cumat3f Af;
    cumat3f Bf;
    for (int k = 0; k < 9; ++k) {
        Af[k] = static_cast<float>(A[k]);
        Bf[k] = static_cast<float>(B[k]);
    }
    w.put(doriduz::cuvec3f_dot(af, bf));
    w.put(doriduz::cuvec3f_cross(af, bf));
    w.put(doriduz::cuvec3f_norm(af));
    w.put(doriduz::cuvec3f_normalize(af));
    w.put(doriduz::cuvec3f_proj(af, bf));
    w.put(Af * Bf);
    w.put(Af.det());
    w.put(Af.inverse());
    w.put(Af * af);
    w.put(af * Af);
    w.put(doriduz::rotmat_from_axisangle(bf, static_cast<float>(angle)));
    w.put(doriduz::hodge_dual(Af));

    // The factor 1000 spreads random components of a over thousands of ints, while b truncates to
    // small ones. Components of b between -1 and 1 become 0, so the divisions below also meet zero
    // divisors.
    const cuvec3i ai = to_int(a * 1000.0);
    const cuvec3i bi = to_int(b);
    w.put(ai + bi);
    w.put(ai * bi);
    w.put(ai / bi);
    w.put(7 / bi);
    return w.p - out;
}

struct vec3_record {
    using input = doriduz_test::result_list<double, inputs_per_case>;
    using output = doriduz_test::result_list<double, results_per_case>;
    QORCU_HD output operator()(const input& in) const
    {
        output out;
        vec3_family_results(in.v, out.v);
        return out;
    }
};

// ncases must be at least 3, as the special cases are copied over the first three random ones.
std::vector<double> vec3_cases(int ncases)
{
    std::vector<double> in(static_cast<std::size_t>(ncases) * inputs_per_case);
    // The fixed seed gives the same cases on each run with a given standard library, so a reported
    // case number can be looked up again.
    std::mt19937 gen(20240601u);
    std::uniform_real_distribution<double> u(-4, 4);
    for (double& x : in) x = u(gen);
    // A few cases on the special paths: zero vectors, a singular and a NaN matrix.
    const double specials[][inputs_per_case] = {
        {0, 0, 0, 0, 0, 0, 1, 4, 7, 2, 5, 8, 3, 6, 9, 1, 0, 0, 0, 1, 0, 0, 0, 1, 1.5},
        {1e20, 0, 0, NAN, 1, 1, 1, 0, 0, 0, NAN, 0, 0, 0, 1, 2, 0, 0, 0, 2, 0, 0, 0, 2, -3},
        {3, 0, 4, 0, 0, 1, 2, 0, 0, 0, 4, 0, 0, 0, 8, 0, 1, 0, 1, 0, 0, 0, 0, 1, 1.5707963267948966},
    };
    for (std::size_t s = 0; s < 3; ++s) std::memcpy(&in[s * inputs_per_case], specials[s], sizeof specials[s]);
    return in;
}

// A kernel-versus-host test (see REQUIRE_DEVICE): on the CPU runtime, the launch and copy path.
TEST(Vec3Device, KernelResultsEqualHostResultsBitForBit)
{
    REQUIRE_DEVICE();
    using namespace doriduz_test;
    const int ncases = 1000;
    const std::vector<double> flat = vec3_cases(ncases);
    std::vector<vec3_record::input> cases(ncases);
    // Relies on an input record being exactly 25 packed doubles, so that case c starts at flat[25
    // * c].
    std::memcpy(cases.data(), flat.data(), flat.size() * sizeof(double));
    vec3_record::output scratch;
    // A wrong count is caught here on the host, before the results are split into groups by
    // position.
    for (const auto& c : cases) ASSERT_EQ(vec3_family_results(c.v, scratch.v), results_per_case);
    compare_with_host(vec3_record{}, cases,
                      [](element_check& check, const vec3_record::input& in, const vec3_record::output& d,
                         const vec3_record::output& h) {
                          const double M = largest_magnitude(in.v, inputs_per_case);
                          // The scales bound the summed magnitudes of the terms, with M the
                          // largest input: three products of two inputs for a dot product, two for
                          // a cross component and six triple products for the determinant.
                          const tolerance dot = contracted(sum_of_products_ulps(3), 3 * M * M);
                          const tolerance cross = contracted(sum_of_products_ulps(2), 2 * M * M);
                          const tolerance det = contracted(sum_of_products_ulps(7), 6 * M * M * M);
                          const tolerance length = contracted(sum_of_products_ulps(3));
                          const tolerance derived = contracted(composite_ulps, M);
                          // In the table below, h.v + 21 skips dot, cross, norm, normalize, proj,
                          // A*B and det, 1 + 3 + 1 + 3 + 3 + 9 + 1 doubles, and h.v + 72 skips the
                          // 51 double results and the 21 float ones before the float inverse. The
                          // group counts add up to results_per_case.
                          const tolerance turn = libm(composite_ulps, 1);
                          check_groups(
                              check, d, h,
                              {{"dot", 1, dot},
                               {"cross", 3, cross},
                               {"norm", 1, length, true},
                               {"normalize", 3, length, true},
                               {"proj", 3, derived, true},
                               {"A*B", 9, dot},
                               {"det", 1, det},
                               {"inverse", 9, contracted(composite_ulps, inverse_scale(M, h.v + 21, 3))},
                               {"A*a", 3, dot},
                               {"a*A", 3, dot},
                               {"rotation", 9, turn},
                               {"hodge dual", 3, exact()},
                               {"angle/a", 3, exact()},
                               {"float dot", 1, dot, true},
                               {"float cross", 3, cross, true},
                               {"float norm", 1, length, true},
                               {"float normalize", 3, length, true},
                               {"float proj", 3, derived, true},
                               {"float A*B", 9, dot, true},
                               {"float det", 1, det, true},
                               {"float inverse", 9, contracted(composite_ulps, inverse_scale(M, h.v + 72, 3)), true},
                               {"float A*a", 3, dot, true},
                               {"float a*A", 3, dot, true},
                               {"float rotation", 9, turn, true},
                               {"float hodge dual", 3, exact(), true},
                               {"int", 12, exact()}});
                      });
}

// Contraction emulated on the host: each sum of products as written and
// with its additions fused by std::fma in either order nvcc may pick first.
template <typename T>
struct emulated {
    T plain;
    T fused[2];
    T scale;  // the sum of the monomials' magnitudes
};

// (a0 b0 + a1 b1) + a2 b2 + ..., the order of the headers' dot products.
template <typename T>
emulated<T> dot_of(const T* a, const T* b, int n)
{
    // A fused multiply-add can keep only one of the first two products unrounded, hence two
    // variants: index 0 fuses a[1] * b[1] and index 1 fuses a[0] * b[0]. n must be at least 2.
    emulated<T> e{a[0] * b[0] + a[1] * b[1],
                  {std::fma(a[1], b[1], a[0] * b[0]), std::fma(a[0], b[0], a[1] * b[1])},
                  std::fabs(a[0] * b[0]) + std::fabs(a[1] * b[1])};
    for (int k = 2; k < n; ++k) {
        // A later term has just one product to fuse, so both variants go on in the same way. The
        // host compiler must not contract the plain sum, or the comparison would lose its
        // reference.
        e.plain = e.plain + a[k] * b[k];
        for (T& f : e.fused) f = std::fma(a[k], b[k], f);
        e.scale += std::fabs(a[k] * b[k]);
    }
    return e;
}

// The determinant's six signed triple products accumulated from 0, as cumat3::det.
template <typename T>
emulated<T> det_of(const T* m)
{
    // Indices into column-major storage, so 0, 4, 8 is the main diagonal. The first three products
    // count as positive and the last three as negative.
    const int terms[6][3] = {{0, 4, 8}, {3, 7, 2}, {6, 1, 5}, {4, 2, 6}, {7, 5, 0}, {1, 8, 3}};
    emulated<T> e{0, {0, 0}, 0};
    for (int t = 0; t < 6; ++t) {
        // The sign goes on the first product, which costs no rounding. That leaves one addition
        // per term to fuse, with the pair product p already rounded, so both variants take the
        // same steps here.
        const T p = t < 3 ? m[terms[t][0]] * m[terms[t][1]] : -(m[terms[t][0]] * m[terms[t][1]]);
        e.plain = e.plain + p * m[terms[t][2]];
        for (T& f : e.fused) f = std::fma(p, m[terms[t][2]], f);
        e.scale += std::fabs(p * m[terms[t][2]]);
    }
    return e;
}

struct contraction_tally {
    int sums = 0;
    int changed = 0;  // fused bits differ from the plain ones
    template <typename T>
    void add(const emulated<T>& e, unsigned ulps, const char* what, int c)
    {
        for (T f : e.fused) {
            ++sums;
            changed += !doriduz_test::same_value(f, e.plain);
            // Equal bits, or NaN against NaN, pass at once. Otherwise the terms' magnitudes are
            // passed as the scale, since cancellation can leave a result far smaller than the
            // terms whose rounding it carries.
            EXPECT_TRUE(doriduz_test::same_value(f, e.plain) || doriduz_test::within_ulps(f, e.plain, ulps, e.scale))
                << what << " of case " << c << ": " << doriduz_test::exact_text(f) << " fused, "
                << doriduz_test::exact_text(e.plain) << " plain, scale " << e.scale;
        }
    }
};

template <typename T>
void expect_contraction_within_bounds(const std::vector<double>& in, int ncases)
{
    using doriduz_test::sum_of_products_ulps;
    contraction_tally tally;
    for (int c = 0; c < ncases; ++c) {
        T v[inputs_per_case];
        for (int k = 0; k < inputs_per_case; ++k) v[k] = static_cast<T>(in[c * inputs_per_case + k]);
        const T* a = v;
        const T* b = v + 3;
        const T* A = v + 6;
        const T* B = v + 15;
        tally.add(dot_of(a, b, 3), sum_of_products_ulps(3), "dot", c);
        for (int i = 0; i < 3; ++i) {
            const int j = (i + 1) % 3;
            const int k = (i + 2) % 3;
            // Writes the component a[j] * b[k] - a[k] * b[j] as a dot product of two terms, so
            // that dot_of can fuse either one.
            const T left[2] = {a[j], -a[k]};
            const T right[2] = {b[k], b[j]};
            tally.add(dot_of(left, right, 2), sum_of_products_ulps(2), "cross", c);
            for (int col = 0; col < 3; ++col) {
                const T row[3] = {A[i], A[i + 3], A[i + 6]};
                tally.add(dot_of(row, B + 3 * col, 3), sum_of_products_ulps(3), "matrix product", c);
            }
        }
        tally.add(det_of(A), sum_of_products_ulps(7), "det", c);
    }
    // Fusion does change the bits, which is why a GPU build cannot be exact.
    EXPECT_GT(tally.changed, tally.sums / 20) << tally.changed << " of " << tally.sums;
}

TEST(Vec3Contraction, FusedSumsOfProductsStayWithinTheHarnessBounds)
{
    const int ncases = 1000;
    const std::vector<double> in = vec3_cases(ncases);
    expect_contraction_within_bounds<double>(in, ncases);
    expect_contraction_within_bounds<float>(in, ncases);
}

}  // namespace
