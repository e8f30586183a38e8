/*
 * Checks the 4-D vector and matrix types against values worked out by hand, an independent
 * determinant and algebraic identities, then runs one combined record of their results through a
 * kernel and on the host. The small helpers at the top build matrices and flatten each type into a
 * std::vector, so that whole objects compare with a single EXPECT_EQ. For the kernel comparison,
 * vec4_record turns a flat input of doubles into a flat output, vec4_results wraps it as a
 * functor, and the last test compares the two outputs group by group. The order in which
 * vec4_record writes its results must therefore match the group table there.
 */
#include "device_harness.hpp"
#include "support.hpp"

#include "doriduz/cuvec4.hpp"
#include "doriduz/cuvec4f.hpp"
#include "doriduz/cuvec4i.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

namespace {

using doriduz::cumat4;
using doriduz::cumat4f;
using doriduz::cuvec4;
using doriduz::cuvec4f;
using doriduz::cuvec4i;

// Matrix elements come out in storage order, which is column by column, so expected lists for
// matrices must be written that way too.
std::vector<double> elements(const cumat4& A) { return std::vector<double>(A.m, A.m + 16); }
std::vector<float> elements(const cumat4f& A) { return std::vector<float>(A.m, A.m + 16); }
std::vector<double> elements(const cuvec4& v) { return {v.x, v.y, v.z, v.w}; }
std::vector<float> elements(const cuvec4f& v) { return {v.x, v.y, v.z, v.w}; }
std::vector<int> elements(const cuvec4i& v) { return {v.x, v.y, v.z, v.w}; }

// The off-diagonal arguments are all zero, so the result is the same whether the sixteen values
// are read by rows or by columns. M cannot be deduced and has to be named by the caller.
template <typename M, typename T>
M diagonal(T a, T b, T c, T d)
{
    return M(a, 0, 0, 0, 0, b, 0, 0, 0, 0, c, 0, 0, 0, 0, d);
}

// Rows are evenly spaced (row 0 + row 2 = 2 * row 1), so this matrix is singular. Its small
// integers keep sums and products exact, which lets tests use EXPECT_EQ.
cumat4 counting() { return cumat4(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16); }

// Seeded matrices with a dominant diagonal, so that they are well conditioned.
template <typename M, typename T>
M random_matrix(std::mt19937& gen)
{
    std::uniform_real_distribution<double> u(-1, 1);
    M A;
    // Storage positions 0, 5, 10 and 15 are the diagonal. They fall around 3 to 5 while the others
    // stay within -1 to 1, so three off-diagonal entries in a row add up to at most about 3.
    for (int k = 0; k < 16; ++k) A.m[k] = static_cast<T>(u(gen) + (k % 5 == 0 ? 4 : 0));
    return A;
}

// Determinant by Gaussian elimination with partial pivoting in long double.
long double reference_det(const cumat4& A)
{
    long double a[4][4];
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) a[i][j] = A(i, j);
    long double d = 1;
    for (int c = 0; c < 4; ++c) {
        // Taking the largest remaining entry of the column as pivot keeps the multipliers at
        // magnitude 1 or less, which limits the growth of rounding errors. Columns 0 to 2 need a
        // nonzero pivot because it is a divisor below.
        int p = c;
        for (int r = c + 1; r < 4; ++r)
            if (std::fabs(a[r][c]) > std::fabs(a[p][c])) p = r;
        if (p != c) {
            // Exchanging two rows changes the sign of the determinant, hence the negation that
            // follows.
            std::swap(a[p], a[c]);
            d = -d;
        }
        d *= a[c][c];
        // k runs downwards so that a[r][c], which is part of the multiplier, is overwritten last.
        // Counting up from c would zero it first and leave the rest of the row unreduced.
        for (int r = c + 1; r < 4; ++r)
            for (int k = 3; k >= c; --k) a[r][k] -= a[r][c] / a[c][c] * a[c][k];
    }
    return d;
}

TEST(Vec4Layout, StoresColumnMajorFromRowMajorArguments)
{
    const cumat4 A = counting();
    EXPECT_EQ(A(0, 1), 2);
    EXPECT_EQ(A(1, 0), 5);
    // Flat index 1 is the second row of the first column, which holds 5. Row-major storage would
    // give 2 here.
    EXPECT_EQ(A.data()[1], 5);
    EXPECT_EQ(A(3, 2), 15);
    const std::vector<double> storage = elements(A);
    EXPECT_EQ(storage, (std::vector<double>{1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 4, 8, 12, 16}));
    // The pointer constructor takes elements in storage order, unlike the sixteen-argument
    // constructor, so a round trip leaves the order unchanged.
    EXPECT_EQ(elements(cumat4(storage.data())), storage);
    const cumat4 T = A.transpose();
    for (int k = 0; k < 16; ++k) EXPECT_EQ(T.m[k], k + 1.0);
    EXPECT_EQ(elements(cumat4()), std::vector<double>(16, 0));
    EXPECT_EQ(elements(cumat4f()), std::vector<float>(16, 0));
    EXPECT_EQ(elements(cuvec4()), std::vector<double>(4, 0));
    EXPECT_EQ(elements(cuvec4i()), std::vector<int>(4, 0));
}

TEST(Vec4Layout, OutOfRangeIndicesSelectTheFirstElement)
{
    // (index, component it selects)
    const int vector_cases[][2] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 0}, {-1, 0}, {INT_MAX, 0}, {INT_MIN, 0}};
    for (const auto& c : vector_cases) {
        cuvec4 v(10, 11, 12, 13);
        // The const vector exercises reading through a const object, while the two non-const ones
        // are also written through the index below.
        const cuvec4f vf(10, 11, 12, 13);
        cuvec4i vi(10, 11, 12, 13);
        EXPECT_EQ(v[c[0]], 10 + c[1]) << c[0];
        EXPECT_EQ(vf[c[0]], 10 + c[1]) << c[0];
        EXPECT_EQ(vi[c[0]], 10 + c[1]) << c[0];
        // A write through a bad index must land on the same element that a read selects: v[4] = -1
        // changes v.x and nothing past the end.
        v[c[0]] = -1;
        vi[c[0]] = -1;
        EXPECT_EQ(v[c[1]], -1) << c[0];
        EXPECT_EQ(vi[c[1]], -1) << c[0];
    }
    const int flat_cases[][2] = {{0, 0}, {15, 15}, {16, 0}, {-1, 0}, {INT_MIN, 0}};
    for (const auto& c : flat_cases) {
        cumat4 A = counting().transpose();  // element k holds k + 1
        EXPECT_EQ(A[c[0]], c[1] + 1) << c[0];
        A[c[0]] = -1;
        EXPECT_EQ(A.m[c[1]], -1) << c[0];
    }
    // (row, column, flat element): only i + 4j is bounded, computed without overflow.
    const int pair_cases[][3] = {{0, 1, 4},  {3, 3, 15},      {4, 0, 4},
                                 {0, 4, 0},  {5, 2, 13},      {-1, 1, 3},
                                 {1, -1, 0}, {1, INT_MIN, 0}, {INT_MAX, INT_MAX, 0}};
    // For (5, 2) the flat index is 5 + 8 = 13, which is in range although row 5 does not exist.
    // For (1, INT_MIN), 32-bit wrapping would turn 4j into 0 and select element 1, whereas the
    // exact sum is far below zero and selects element 0.
    for (const auto& c : pair_cases) {
        cumat4 A = counting().transpose();
        const cumat4 C = A;
        // The arguments walk A row by row, so F ends up with the same storage as A and one
        // expected value serves both types.
        const cumat4f F(A.m[0], A.m[4], A.m[8], A.m[12], A.m[1], A.m[5], A.m[9], A.m[13],  //
                        A.m[2], A.m[6], A.m[10], A.m[14], A.m[3], A.m[7], A.m[11], A.m[15]);
        EXPECT_EQ(C(c[0], c[1]), c[2] + 1) << c[0] << "," << c[1];
        EXPECT_EQ(F.at(c[0], c[1]), c[2] + 1) << c[0] << "," << c[1];
        A.at(c[0], c[1]) = -1;
        EXPECT_EQ(A.m[c[2]], -1) << c[0] << "," << c[1];
    }
}

TEST(Mat4Inverse, TreatsDeterminantsWithin1e7AsSingular)
{
    // The next double after 1e-7. Together with 1e-7 itself it pins the limit as inclusive: a
    // magnitude equal to 1e-7 is singular, one step more is not.
    const double above = std::nextafter(1e-7, 1.0);
    struct inverse_case {
        const char* name;
        cumat4 A;
        double det;
        bool singular;
        double inverse00;  // when not singular
    };
    // Determinants are compared exactly, so the expected values include rounding, as in
    // 1.0000000000000002e-8 for 0.01 I. That matrix is perfectly conditioned, yet counts as
    // singular because only the size of the determinant decides.
    const inverse_case cases[] = {
        {"counting", counting(), 0, true, 0},
        {"diag(2,4,8,16)", diagonal<cumat4>(2., 4., 8., 16.), 1024, false, 0.5},
        {"identity", diagonal<cumat4>(1., 1., 1., 1.), 1, false, 1},
        {"0.01 I", diagonal<cumat4>(0.01, 0.01, 0.01, 0.01), 1.0000000000000002e-8, true, 0},
        {"0.1 I", diagonal<cumat4>(0.1, 0.1, 0.1, 0.1), 0.00010000000000000003, false, 9.999999999999998},
        {"det 1e-7", diagonal<cumat4>(1e-7, 1., 1., 1.), 1e-7, true, 0},
        {"det -1e-7", diagonal<cumat4>(-1e-7, 1., 1., 1.), -1e-7, true, 0},
        {"det just above 1e-7", diagonal<cumat4>(above, 1., 1., 1.), above, false, 1 / above},
        {"det just below -1e-7", diagonal<cumat4>(-above, 1., 1., 1.), -above, false, -1 / above},
    };
    for (const inverse_case& c : cases) {
        cumat4 A = c.A;
        EXPECT_EQ(A.det(), c.det) << c.name;
        const cumat4 R = A.inverse();
        if (c.singular) {
            // A singular matrix is reported by filling all sixteen elements with infinity.
            // Infinities compare equal to each other, so plain vector equality works.
            EXPECT_EQ(elements(R), std::vector<double>(16, doriduz::inf)) << c.name;
        } else {
            EXPECT_EQ(R(0, 0), c.inverse00) << c.name;
            EXPECT_EQ(R(1, 0), 0) << c.name;
        }
    }
    cumat4 D = diagonal<cumat4>(2., 4., 8., 16.);
    EXPECT_EQ(elements(D.inverse()), elements(diagonal<cumat4>(0.5, 0.25, 0.125, 0.0625)));
    // A NaN determinant is false in every ordered comparison, so a test written as "small means
    // singular" would let it through. The expected result is the infinity fill, not a matrix of
    // NaNs.
    cumat4 with_nan = counting();
    with_nan.m[5] = doriduz::nan;
    EXPECT_TRUE(std::isnan(with_nan.det()));
    EXPECT_EQ(elements(with_nan.inverse()), std::vector<double>(16, doriduz::inf));
}

TEST(Mat4Inverse, FloatDeterminantMeetsTheDoubleThreshold)
{
    // The float nearest 1e-7 lies just above the double 1e-7.
    const float nearest = 1e-7f;
    const float below = std::nextafter(nearest, 0.0f);
    cumat4f at_nearest = diagonal<cumat4f>(nearest, 1.f, 1.f, 1.f);
    cumat4f at_below = diagonal<cumat4f>(below, 1.f, 1.f, 1.f);
    // This tells a double limit from a float one: against 1e-7f the determinant would equal the
    // limit and count as singular, but against the double 1e-7 it lies just above and is inverted.
    EXPECT_EQ(at_nearest.inverse()(0, 0), 1.0f / nearest);
    EXPECT_EQ(elements(at_below.inverse()), std::vector<float>(16, doriduz::finf));
    cumat4f counting_f(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);
    EXPECT_EQ(counting_f.det(), 0);
    EXPECT_EQ(elements(counting_f.inverse()), std::vector<float>(16, doriduz::finf));
    cumat4f D = diagonal<cumat4f>(2.f, 4.f, 8.f, 16.f);
    EXPECT_EQ(D.det(), 1024);
    EXPECT_EQ(elements(D.inverse()), elements(diagonal<cumat4f>(0.5f, 0.25f, 0.125f, 0.0625f)));
}

TEST(Mat4Inverse, IsTheInverseOfSeededMatrices)
{
    // A fixed seed makes every run with the same standard library test the same matrices, so the
    // index t in a failure message identifies the case.
    std::mt19937 gen(404);
    for (int t = 0; t < 200; ++t) {
        cumat4 A = random_matrix<cumat4, double>(gen);
        const long double ref = reference_det(A);
        // The tolerance is relative to the reference, since these determinants are typically in
        // the hundreds and a fixed bound would say little.
        EXPECT_NEAR(A.det(), static_cast<double>(ref), 1e-12 * std::fabs(static_cast<double>(ref))) << t;
        const cumat4 P = A * A.inverse();
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j) EXPECT_NEAR(P(i, j), i == j ? 1 : 0, 1e-13) << t;

        // The float matrix is the same one narrowed, so the reference is reused. The 1e-4 margin
        // also has to cover rounding the entries themselves.
        cumat4f F;
        for (int k = 0; k < 16; ++k) F.m[k] = static_cast<float>(A.m[k]);
        EXPECT_NEAR(F.det(), static_cast<double>(ref), 1e-4 * std::fabs(static_cast<double>(ref))) << t;
        // The inverse is on the left here and on the right in the double check above, so the two
        // sides are each covered once.
        const cumat4f Q = F.inverse() * F;
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j) EXPECT_NEAR(Q(i, j), i == j ? 1 : 0, 1e-5) << t;
    }
}

TEST(Mat4Products, SumLeftToRightInIndexOrder)
{
    // With b = 2^53, ((b + 1) + 1) - b is 0, while pairing the terms differently gives 1 or 2.
    const double b = 0x1p53;
    // Row 0 and column 0 are both (b, 1, 1, -b). A * unit sums the row and unit * A sums the
    // column, so both product directions meet the order-sensitive sum. Doubles at 2^53 are 2
    // apart, so b + 1 rounds back to b.
    const cumat4 A(b, 1, 1, -b, 1, 0, 0, 0, 1, 0, 0, 0, -b, 0, 0, 0);
    const cumat4 ones(1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1);
    cuvec4 row0(b, 1, 1, -b);
    cuvec4 unit(1, 1, 1, 1);
    EXPECT_EQ(doriduz::cuvec4_dot(row0, unit), 0);
    EXPECT_EQ((A * unit).x, 0);
    EXPECT_EQ((unit * A).x, 0);
    EXPECT_EQ((A * ones)(0, 0), 0);

    // 2^24 plays the same part for float. Carrying the sum in double would keep both ones and give
    // 2, so the zero also shows that the arithmetic stays in single precision.
    const float bf = 0x1p24f;
    const cumat4f Af(bf, 1, 1, -bf, 1, 0, 0, 0, 1, 0, 0, 0, -bf, 0, 0, 0);
    cuvec4f row0f(bf, 1, 1, -bf);
    cuvec4f unitf(1, 1, 1, 1);
    EXPECT_EQ(doriduz::cuvec4f_dot(row0f, unitf), 0);
    EXPECT_EQ((Af * unitf).x, 0);
    EXPECT_EQ((unitf * Af).x, 0);
    const cumat4f onesf(1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1);
    EXPECT_EQ((Af * onesf)(0, 0), 0);
}

TEST(Mat4Products, AreRowByColumnAndRightMultiplyInPlace)
{
    const cumat4 A = counting();
    const cumat4 B(2, 0, 1, 0, 0, 1, 0, 3, 1, 0, 0, 0, 0, 5, 0, 1);
    // The default constructor yields zeros, which the accumulation below relies on.
    cumat4 expected;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            for (int k = 0; k < 4; ++k) expected(i, j) += A(i, k) * B(k, j);
    EXPECT_EQ(elements(A * B), elements(expected));

    cumat4 C = A;
    C *= B;
    EXPECT_EQ(elements(C), elements(A * B));
    // A and B do not commute, so this shows that C *= B means C = C * B and not B * C.
    EXPECT_NE(elements(C), elements(B * A));
    cumat4 S = A;
    // The operand is also the destination. Elements written early must not feed into later sums,
    // so the old values have to survive until the product is complete.
    S *= S;
    EXPECT_EQ(elements(S), elements(A * A));
    cumat4f Sf(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);
    const cumat4f Pf = Sf * Sf;
    Sf *= Sf;
    EXPECT_EQ(elements(Sf), elements(Pf));

    // Column-vector products: (A·B)·v = A·(B·v); row-vector products: v·A = Aᵀ·v.
    const cuvec4 v(1, -2, 3, -4);
    EXPECT_EQ(elements(A * (B * v)), elements((A * B) * v));
    // First component: 1*1 - 2*2 + 3*3 - 4*4 = -10, along row 0. The row-vector product below runs
    // down column 0 instead: 1*1 - 2*5 + 3*9 - 4*13 = -34.
    EXPECT_EQ(elements(A * v), (std::vector<double>{-10, -18, -26, -34}));
    EXPECT_EQ(elements(v * A), elements(A.transpose() * v));
    EXPECT_EQ(elements(v * A), (std::vector<double>{-34, -36, -38, -40}));
}

TEST(Mat4Products, ScalarAndCompoundOperatorsActElementWise)
{
    const cumat4 A = counting();
    EXPECT_EQ(elements(A * 2.0), elements(A + A));
    EXPECT_EQ(elements(2.0 * A), elements(A + A));
    EXPECT_EQ(elements(A - A), elements(cumat4()));
    const cumat4 q = A / 49.0;
    for (int k = 0; k < 16; ++k) EXPECT_EQ(q.m[k], A.m[k] / 49.0) << k;  // a true division
    // Negating zero must give -0.0. Computing 0 - x would give +0.0, which EXPECT_EQ cannot tell
    // apart, hence signbit.
    EXPECT_TRUE(std::signbit((-cumat4()).m[7]));

    // The chained line works only if += returns C itself. With a returned copy the subtraction
    // would be lost and C would stay at twice A.
    cumat4 C = A;
    (C += A) -= counting();
    EXPECT_EQ(elements(C), elements(A));
    C.m[0] = 2;
    // The divisor is an element of the matrix being changed. Rereading it after element 0 became 2
    // / 2 = 1 would leave element 15 at 16 instead of 8.
    C /= C.m[0];  // every element divided by the old element 0
    EXPECT_EQ(C.m[15], 8);
    C *= C.m[0];
    EXPECT_EQ(C.m[15], 8);
    EXPECT_EQ(C.m[0], 1);
}

TEST(Vec4Ops, ElementWiseAndScalarOperators)
{
    EXPECT_EQ(elements(1.0 / cuvec4(2, 4, 0, -0.0)), (std::vector<double>{0.5, 0.25, doriduz::inf, -doriduz::inf}));
    // 49 is chosen because 49 * (1 / 49.0) rounds to just under 1 in double, so multiplying by a
    // reciprocal would fail the first component.
    EXPECT_EQ(elements(cuvec4(49, 98, 0, 1) / 49.0), (std::vector<double>{1, 2, 0, 1 / 49.0}));
    EXPECT_EQ(elements(cuvec4(1, 2, 3, 4) * cuvec4(2, 2, 0.5, -1)), (std::vector<double>{2, 4, 1.5, -4}));
    EXPECT_EQ(elements(cuvec4(1, 2, 3, 4) / cuvec4(2, 2, 0.5, -1)), (std::vector<double>{0.5, 1, 6, -4}));
    EXPECT_EQ(elements(2.0 * cuvec4(1, 2, 3, 4) - cuvec4(1, 2, 3, 4) * 3.0), (std::vector<double>{-1, -2, -3, -4}));
    const cuvec4 negated = -cuvec4();
    EXPECT_TRUE(std::signbit(negated.x) && std::signbit(negated.w));

    // The two updates give (8, 8, 12, 8), so dividing by the old x of 8 yields (1, 1, 1.5, 1).
    cuvec4 v(4, 8, 12, 16);
    (v += cuvec4(4, 0, 0, 0)) -= cuvec4(0, 0, 0, 8);
    v /= v.x;  // every component divided by the old x
    EXPECT_EQ(elements(v), (std::vector<double>{1, 1, 1.5, 1}));
    v *= 2.0;
    EXPECT_EQ(elements(v), (std::vector<double>{2, 2, 3, 2}));

    cuvec4f vf(4, 8, 12, 16);
    vf /= vf.x;
    EXPECT_EQ(elements(vf), (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(elements(1.0f / cuvec4f(2, 4, 0, 8)), (std::vector<float>{0.5f, 0.25f, doriduz::finf, 0.125f}));
}

// The sum of squares is limited to float range, not just the root: 1e20 and 1e-30 both fit in a
// float, but their squares 1e40 and 1e-60 do not, giving a length of infinity and 0.
TEST(Vec4Geometry, LengthsCarrySinglePrecision)
{
    struct norm_case {
        cuvec4 v;
        double norm;
    };
    const norm_case cases[] = {
        {cuvec4(1, 1, 1, 1), 2},
        {cuvec4(1, 2, 3, 4), 5.4772257804870605},  // the float root of 30, not 5.477225575051661
        {cuvec4(0, 0, 0, 0), 0},
        {cuvec4(1e20, 0, 0, 0), doriduz::inf},
        {cuvec4(1e-30, 0, 0, 0), 0},
        {cuvec4(doriduz::nan, 0, 0, 0), doriduz::nan},
    };
    for (const norm_case& c : cases) {
        cuvec4 v = c.v;
        const double n = doriduz::cuvec4_norm(v);
        // NaN never equals itself, so it needs its own check.
        if (std::isnan(c.norm))
            EXPECT_TRUE(std::isnan(n));
        else
            EXPECT_EQ(n, c.norm) << c.v.x;
        const std::vector<double> unit = elements(doriduz::cuvec4_normalize(v));
        // Only a positive finite length is divided by. Zero, infinite and NaN lengths all expect
        // the zero vector, and NaN reaches that branch because both comparisons are false.
        if (n > 0 && n < doriduz::inf)
            EXPECT_EQ(unit, elements(c.v / n)) << c.v.x;
        else
            EXPECT_EQ(unit, std::vector<double>(4, 0)) << c.v.x;
    }

    cuvec4 a(1, 2, 3, 4);
    cuvec4 along(0, 0, 2, 0);
    cuvec4 zero;
    // The dot product is 3 * 2 = 6 and the squared length of the direction is 4, so the result is
    // 1.5 * (0, 0, 2, 0). A zero direction gives the zero vector rather than 0 / 0.
    EXPECT_EQ(elements(doriduz::cuvec4_proj(a, along)), (std::vector<double>{0, 0, 3, 0}));
    EXPECT_EQ(elements(doriduz::cuvec4_proj(a, zero)), std::vector<double>(4, 0));
    EXPECT_EQ(doriduz::cuvec4_dot(a, a), 30);

    cuvec4f af(1, 2, 3, 4);
    // 2e19 squared is 4e38, above the largest float of about 3.4e38, so the length overflows
    // although the component itself is finite.
    cuvec4f huge(2e19f, 0, 0, 0);
    cuvec4f alongf(0, -3, 0, 0);
    EXPECT_EQ(doriduz::cuvec4f_norm(af), std::sqrt(30.0f));
    EXPECT_EQ(doriduz::cuvec4f_norm(huge), doriduz::finf);
    EXPECT_EQ(elements(doriduz::cuvec4f_normalize(huge)), std::vector<float>(4, 0));
    EXPECT_EQ(elements(doriduz::cuvec4f_proj(af, alongf)), (std::vector<float>{0, 2, 0, 0}));
}

TEST(Vec4i, TruncatesAndWrapsWithoutUndefinedBehaviour)
{
    // Division rounds towards zero, so -7 / 2 is -3, not -4.
    EXPECT_EQ(elements(cuvec4i(7, -7, 8, 9) / 2), (std::vector<int>{3, -3, 4, 4}));
    EXPECT_EQ(elements(10 / cuvec4i(3, -3, 4, 0)), (std::vector<int>{3, -3, 2, 0}));
    EXPECT_EQ(elements(cuvec4i(7, -7, 1, 5) / cuvec4i(-2, 2, 0, -1)), (std::vector<int>{-3, -3, 0, -5}));
    EXPECT_EQ(elements(cuvec4i(1, 2, 3, 4) * cuvec4i(2, -2, 0, 4)), (std::vector<int>{2, -4, 0, 16}));
    EXPECT_EQ(elements(2 * cuvec4i(1, 2, 3, 4) - cuvec4i(1, 1, 1, 1) * 3), (std::vector<int>{-1, 1, 3, 5}));

    // Outside the int range: a zero divisor gives 0, everything else wraps.
    EXPECT_EQ(elements(cuvec4i(5, -5, INT_MIN, 0) / 0), std::vector<int>(4, 0));
    // The true quotient INT_MIN / -1 is 2^31, one more than an int can hold. The built-in division
    // is undefined there, so the wrapped value INT_MIN is expected instead.
    EXPECT_EQ(elements(cuvec4i(INT_MIN, 6, INT_MAX, INT_MIN) / -1), (std::vector<int>{INT_MIN, -6, -INT_MAX, INT_MIN}));
    EXPECT_EQ(elements(cuvec4i(INT_MAX, INT_MIN, 0, 0) + cuvec4i(1, -1, INT_MIN, INT_MAX)),
              (std::vector<int>{INT_MIN, INT_MAX, INT_MIN, INT_MAX}));
    EXPECT_EQ(elements(cuvec4i(INT_MIN, INT_MAX, 0, -2) - cuvec4i(1, -1, INT_MIN, INT_MAX)),
              (std::vector<int>{INT_MAX, INT_MIN, INT_MIN, INT_MAX}));
    // 65536 * 65536 is 2^32, which wraps to 0, and INT_MAX * 2 is 2^32 - 2, which wraps to -2.
    EXPECT_EQ(elements(cuvec4i(65536, INT_MAX, INT_MIN, 3) * cuvec4i(65536, 2, -1, 5)),
              (std::vector<int>{0, -2, INT_MIN, 15}));
    EXPECT_EQ(elements(INT_MIN * cuvec4i(-1, 2, 1, 0)), (std::vector<int>{INT_MIN, 0, INT_MIN, 0}));
    EXPECT_EQ(elements(-cuvec4i(INT_MIN, 5, -5, 0)), (std::vector<int>{INT_MIN, -5, 5, 0}));

    // x goes from INT_MAX to INT_MIN by the addition, and doubling that gives -2^32, which wraps
    // to 0.
    cuvec4i v(INT_MAX, 9, 8, 12);
    v += cuvec4i(1, 0, 0, 0);
    v -= cuvec4i(0, 1, 0, 0);
    v *= 2;
    EXPECT_EQ(elements(v), (std::vector<int>{0, 16, 16, 24}));
    v /= v.w;  // every component divided by the old w
    EXPECT_EQ(elements(v), (std::vector<int>{0, 0, 0, 1}));
    cuvec4i w(8, 4, 16, 2);
    // Dividing by the first component exposes a reread divisor: x becomes 1 at once, and 4 / 1
    // would then leave y at 4 instead of 0.
    w /= w.x;
    EXPECT_EQ(elements(w), (std::vector<int>{1, 0, 2, 0}));
    w /= 0;
    EXPECT_EQ(elements(w), std::vector<int>(4, 0));
}

// One case per GPU thread: a representative set of results of every 4-D type,
// written as doubles so that host and device records compare bit for bit.
constexpr int vec4_inputs = 24;
// 51 values from the double types, 22 from the float types and 4 from the int vector. A result
// added to vec4_record needs a new total here and a matching group in the device test.
constexpr int vec4_outputs = 77;

// Reads 16 matrix elements in storage order, then 4 vector components, then 4 integers held as
// doubles. The last four must fit an int, since converting an out-of-range double is undefined.
// Returns the number of values written so that the caller can check it against vec4_outputs.
QORCU_HD int vec4_record(const double* in, double* out)
{
    using namespace doriduz;
    cumat4 A(in);
    cuvec4 v(in[16], in[17], in[18], in[19]);
    int k = 0;
    const cumat4 P = A * A.transpose();
    const cumat4 I = A.inverse();
    cuvec4 Av = A * v;
    const cuvec4 vA = v * A;
    const cuvec4 u = cuvec4_normalize(v);
    const cuvec4 p = cuvec4_proj(v, Av);
    for (int e = 0; e < 16; ++e) out[k++] = P.m[e];
    for (int e = 0; e < 16; ++e) out[k++] = I.m[e];
    out[k++] = A.det();
    for (int e = 0; e < 4; ++e) out[k++] = Av[e];
    for (int e = 0; e < 4; ++e) out[k++] = vA[e];
    out[k++] = cuvec4_norm(v);
    for (int e = 0; e < 4; ++e) out[k++] = u[e];
    for (int e = 0; e < 4; ++e) out[k++] = p[e];
    out[k++] = cuvec4_dot(v, Av);

    cumat4f F;
    for (int e = 0; e < 16; ++e) F.m[e] = static_cast<float>(in[e]);
    cuvec4f vf(static_cast<float>(v.x), static_cast<float>(v.y), static_cast<float>(v.z), static_cast<float>(v.w));
    const cumat4f Fi = F.inverse();
    const cuvec4f Fv = F * vf;
    // Widening a float to double is exact, so storing single-precision results as doubles loses
    // nothing.
    for (int e = 0; e < 16; ++e) out[k++] = Fi.m[e];
    out[k++] = F.det();
    out[k++] = cuvec4f_norm(vf);
    for (int e = 0; e < 4; ++e) out[k++] = Fv[e];

    const cuvec4i vi(static_cast<int>(in[20]), static_cast<int>(in[21]), static_cast<int>(in[22]),
                     static_cast<int>(in[23]));
    // Covers both scalar and vector division, including zero divisors, and a product that may
    // wrap. For 7 in the first component: 7 / 7 + 1000 / 7 - 49 = 1 + 142 - 49 = 94.
    const cuvec4i q = vi / cuvec4i(7, 0, -1, 3) + 1000 / vi - vi * vi;
    for (int e = 0; e < 4; ++e) out[k++] = q[e];
    return k;
}

// Fixed-size input and output records let one case be passed and returned by value.
struct vec4_results {
    using input = doriduz_test::result_list<double, vec4_inputs>;
    using output = doriduz_test::result_list<double, vec4_outputs>;
    QORCU_HD output operator()(const input& in) const
    {
        output out;
        // The returned count is dropped here; the test asserts it on the host before comparing.
        vec4_record(in.v, out.v);
        return out;
    }
};

// A kernel-versus-host test (see REQUIRE_DEVICE): on the CPU runtime, the launch and copy path.
TEST(Vec4Device, KernelResultsEqualHostResultsBitForBit)
{
    REQUIRE_DEVICE();
    // Matrix (column-major), double vector, int vector.
    std::vector<std::vector<double>> cases = {
        {1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 4, 8, 12, 16, 1, 2, 3, 4, 7, -7, 8, 9},
        {2, 0, 0, 0, 0, 4, 0, 0, 0, 0, 8, 0, 0, 0, 0, 16, 0, 0, 0, 0, INT_MIN, -1, 0, 1},
        {0.01, 0, 0, 0, 0, 0.01, 0, 0, 0, 0, 0.01, 0, 0, 0, 0, 0.01, 1e20, 0, 0, 0, 65536, INT_MAX, 3, -3},
        {1, doriduz::nan, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, -0.0, 1e-30, 2, 3, 1000, -1001, 5, 6},
    };
    std::mt19937 gen(99);
    for (int t = 0; t < 8; ++t) {
        const cumat4 A = random_matrix<cumat4, double>(gen);
        std::vector<double> c(A.m, A.m + 16);
        // The double vector is three times the first column of the matrix, which ties its
        // magnitude to that of the matrix.
        for (int e = 0; e < 4; ++e) c.push_back(A.m[e] * 3);
        // Integers from -1000 to 1000. The remainder is cast before subtracting, because the
        // generator's type is unsigned and would wrap below zero.
        for (int e = 0; e < 4; ++e) c.push_back(static_cast<int>(gen() % 2001) - 1000);
        cases.push_back(c);
    }
    using namespace doriduz_test;
    std::vector<vec4_results::input> flat(cases.size());
    // Each case must have exactly vec4_inputs values: more would overrun the record.
    for (std::size_t t = 0; t < cases.size(); ++t) std::copy(cases[t].begin(), cases[t].end(), flat[t].v);
    vec4_results::output scratch;
    for (const auto& c : flat) ASSERT_EQ(vec4_record(c.v, scratch.v), vec4_outputs);
    compare_with_host(vec4_results{}, flat,
                      [](element_check& check, const vec4_results::input& in, const vec4_results::output& d,
                         const vec4_results::output& h) {
                          // The first 20 inputs are the matrix and the double vector. The integers
                          // are left out, since their results are compared exactly and would only
                          // inflate the scale.
                          const double M = largest_magnitude(in.v, 20);
                          // Each product is at most M * M and four are added, which bounds both
                          // the matrix products and the matrix-vector ones.
                          const tolerance dot = contracted(sum_of_products_ulps(4), 4 * M * M);
                          // A 4x4 determinant expands into 24 products of four entries each, hence
                          // 24 * M^4.
                          const tolerance det = contracted(sum_of_products_ulps(10), 24 * M * M * M * M);
                          const tolerance length = contracted(sum_of_products_ulps(4));
                          // A projection is never longer than the vector projected, so its error
                          // scales with M rather than with a power of it.
                          const tolerance derived = contracted(composite_ulps, M);
                          // The groups follow the order in which vec4_record writes, and their
                          // counts add up to 77. Reordering the writes without reordering this
                          // list would apply tolerances to the wrong values.
                          check_groups(
                              check, d, h,
                              {{"A*At", 16, dot},
                               {"inverse", 16, contracted(composite_ulps, inverse_scale(M, h.v + 16, 4))},
                               {"det", 1, det},
                               {"A*v", 4, dot},
                               {"v*A", 4, dot},
                               {"norm", 1, length, true},
                               {"normalize", 4, length, true},
                               {"proj", 4, derived, true},
                               {"v.Av", 1, contracted(sum_of_products_ulps(8), 16 * M * M * M)},
                               {"float inverse", 16, contracted(composite_ulps, inverse_scale(M, h.v + 57, 4)), true},
                               {"float det", 1, det, true},
                               {"float norm", 1, length, true},
                               {"float F*v", 4, dot, true},
                               {"int", 4, exact()}});
                      });
}

}  // namespace
