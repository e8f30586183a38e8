/*
 * Pins the exact results of the 2-D double, float and int types, first on the host and then on a
 * device. The host tests flatten values with elements and compare them with ==, so rounding is
 * part of what they expect. The device test at the end sends vec2_record through vec2_results to
 * both sides and compares the two output lists group by group. That list is positional: the order
 * of writes in vec2_record, the total vec2_outputs, the group table and the offsets into the host
 * results have to change together.
 */
#include "device_harness.hpp"
#include "support.hpp"

#include "doriduz/cuvec2.hpp"
#include "doriduz/cuvec2f.hpp"
#include "doriduz/cuvec2i.hpp"

#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

using doriduz::cumat2;
using doriduz::cumat2f;
using doriduz::cuvec2;
using doriduz::cuvec2f;
using doriduz::cuvec2i;

// Flattening lets one EXPECT_EQ compare a whole value and print it on failure. Matrices come out
// in storage order, so cumat2(1, 2, 3, 4) gives 1, 3, 2, 4. The comparison takes -0 for +0 and
// fails on any NaN, so those need checks of their own.
std::vector<double> elements(const cumat2& A) { return {A.m[0], A.m[1], A.m[2], A.m[3]}; }
std::vector<float> elements(const cumat2f& A) { return {A.m[0], A.m[1], A.m[2], A.m[3]}; }
std::vector<double> elements(const cuvec2& v) { return {v.x, v.y}; }
std::vector<int> elements(const cuvec2i& v) { return {v.x, v.y}; }

bool is_negative_zero(double v) { return v == 0 && std::signbit(v); }

TEST(Vec2Layout, StoresColumnMajorFromRowMajorArguments)
{
    const cumat2 A(1, 2, 3, 4);
    EXPECT_EQ(A(0, 1), 2);
    EXPECT_EQ(A(1, 0), 3);
    EXPECT_EQ(A.data()[1], 3);
    EXPECT_EQ(elements(A), (std::vector<double>{1, 3, 2, 4}));
    const double column_major[4] = {1, 3, 2, 4};
    // The pointer constructor takes its array in storage order, without the reordering that the
    // four-argument constructor does.
    EXPECT_EQ(elements(cumat2(column_major)), elements(A));
    EXPECT_EQ(elements(A.transpose()), (std::vector<double>{1, 2, 3, 4}));
    EXPECT_EQ(elements(cumat2()), (std::vector<double>{0, 0, 0, 0}));
    EXPECT_EQ(elements(cuvec2()), (std::vector<double>{0, 0}));
}

TEST(Vec2Layout, OutOfRangeIndicesSelectTheFirstElement)
{
    // Index wrap pairs: (index, element of the flat storage it selects).
    const int vector_cases[][2] = {{0, 0}, {1, 1}, {2, 0}, {-1, 0}, {INT_MAX, 0}, {INT_MIN, 0}};
    for (const auto& c : vector_cases) {
        // Component k holds 10 + k, so the value read names the component selected: index 2 must
        // give 10, not 11.
        cuvec2 v(10, 11);
        cuvec2i vi(10, 11);
        cuvec2f vf(10, 11);
        EXPECT_EQ(v[c[0]], 10 + c[1]) << c[0];
        EXPECT_EQ(vi[c[0]], 10 + c[1]) << c[0];
        EXPECT_EQ(vf[c[0]], 10 + c[1]) << c[0];
        // Writes through the tested index and reads back through the in-range one, which shows
        // that the access refers to the element itself and not to a copy.
        v[c[0]] = -1;
        EXPECT_EQ(v[c[1]], -1) << c[0];
    }
    const int flat_cases[][2] = {{0, 0}, {3, 3}, {4, 0}, {-1, 0}, {INT_MIN, 0}};
    for (const auto& c : flat_cases) {
        // The arguments are row-major, so 10, 12, 11, 13 is stored as 10, 11, 12, 13 and flat
        // element k holds 10 + k.
        cumat2 A(10, 12, 11, 13);
        EXPECT_EQ(A[c[0]], 10 + c[1]) << c[0];
        A[c[0]] = -1;
        EXPECT_EQ(A.m[c[1]], -1) << c[0];
    }
    // (row, column, flat element); the pair is bounded only through i + 2j,
    // computed without overflow.
    const int pair_cases[][3] = {{0, 1, 2},
                                 {1, 1, 3},
                                 {2, 0, 2},
                                 {0, 2, 0},
                                 {3, 0, 3},
                                 {-1, 1, 1},
                                 {1, -1, 0},
                                 {4, 0, 0},
                                 {1, INT_MIN, 0},
                                 {INT_MAX, INT_MAX, 0},
                                 {INT_MIN, INT_MIN, 0}};
    // A flat index outside 0 to 3 selects element 0. (3, 0) gives 3 and (-1, 1) gives 1, both
    // accepted although the row is out of range, while (0, 2) gives 4 and falls back. (1, INT_MIN)
    // needs a sum wider than 32 bits: wrapped, 2 * INT_MIN is 0 and element 1 would be selected
    // instead.
    for (const auto& c : pair_cases) {
        cumat2 A(10, 12, 11, 13);
        const cumat2 C = A;
        cumat2f F(10, 12, 11, 13);
        EXPECT_EQ(A(c[0], c[1]), 10 + c[2]) << c[0] << "," << c[1];
        EXPECT_EQ(C.at(c[0], c[1]), 10 + c[2]) << c[0] << "," << c[1];
        EXPECT_EQ(F.at(c[0], c[1]), 10 + c[2]) << c[0] << "," << c[1];
        A.at(c[0], c[1]) = -1;
        EXPECT_EQ(A.m[c[2]], -1) << c[0] << "," << c[1];
    }
}

TEST(Mat2Inverse, FollowsTheExactZeroRule)
{
    cumat2 A(1, 2, 3, 4);
    EXPECT_EQ(A.det(), -2);
    EXPECT_EQ(elements(A.inverse()), elements(cumat2(-2, 1, 1.5, -0.5)));

    cumat2 singular(1, 2, 2, 4);
    // 1*4 - 2*2 is exactly 0, and the inverse is then filled with +inf. Dividing the cofactors by
    // 0 would not do, as -2 / 0 is -inf.
    EXPECT_EQ(singular.det(), 0);
    EXPECT_EQ(elements(singular.inverse()), (std::vector<double>(4, doriduz::inf)));

    // The accumulator starts at 0, so a -0 first product gives +0; the inverse is still singular.
    cumat2 zero_first(-0.0, 0, 0, 1);
    EXPECT_FALSE(std::signbit(zero_first.det()));
    EXPECT_EQ(elements(zero_first.inverse()), (std::vector<double>(4, doriduz::inf)));

    // A NaN determinant does not compare equal to 0: NaN elements, not infinities.
    cumat2 with_nan(doriduz::nan, 1, 0, 1);
    for (double e : with_nan.inverse().m) EXPECT_TRUE(std::isnan(e));

    // True divisions: 49/49 is 1, where 49 * (1/49) would be 0.9999999999999999.
    cumat2 diag(1, 0, 0, 49);
    EXPECT_EQ(diag.inverse()(0, 0), 1.0);
    EXPECT_EQ(diag.inverse()(1, 1), 1.0 / 49);

    // A nearly singular matrix has no tolerance: it is inverted, however large the result.
    cumat2 near(1, 1, 1, 1 + 0x1p-52);
    // The determinant is (1 + 2^-52) - 1 = 2^-52, a power of two, so the quotient 2^52 + 1 is
    // exact and can be compared with ==.
    EXPECT_EQ(near.inverse()(0, 0), (1 + 0x1p-52) * 0x1p52);

    cumat2f Af(1, 2, 3, 4);
    EXPECT_EQ(elements(Af.inverse()), elements(cumat2f(-2, 1, 1.5f, -0.5f)));
    cumat2f singular_f(1, 2, 2, 4);
    EXPECT_EQ(elements(singular_f.inverse()), (std::vector<float>(4, doriduz::finf)));
}

TEST(Mat2Products, AreRowByColumnAndRightMultiplyInPlace)
{
    const cumat2 A(1, 2, 3, 4);
    const cumat2 B(0, 1, 5, 7);
    EXPECT_EQ(elements(A * B), elements(cumat2(10, 15, 20, 31)));
    EXPECT_EQ(elements(A * cuvec2(5, 6)), (std::vector<double>{17, 39}));
    EXPECT_EQ(elements(cuvec2(5, 6) * A), (std::vector<double>{23, 34}));

    cumat2 C = A;
    C *= B;
    EXPECT_EQ(elements(C), elements(A * B));
    cumat2 S = A;
    // The right operand is the matrix being overwritten. The whole product has to be formed from
    // the old elements, or later sums would pick up results already stored.
    S *= S;
    EXPECT_EQ(elements(S), elements(A * A));
    cumat2f Sf(1, 2, 3, 4);
    const cumat2f Pf = Sf * Sf;
    Sf *= Sf;
    EXPECT_EQ(elements(Sf), elements(Pf));

    cumat2 Ainv = cumat2(1, 2, 3, 4).inverse();
    EXPECT_EQ(elements(A * Ainv), elements(cumat2(1, 0, 0, 1)));
}

TEST(Mat2Products, ScalarAndCompoundOperatorsActElementWise)
{
    const cumat2 A(1, 2, 3, 4);
    EXPECT_EQ(elements(A * 2.0), elements(cumat2(2, 4, 6, 8)));
    EXPECT_EQ(elements(2.0 * A), elements(cumat2(2, 4, 6, 8)));
    EXPECT_EQ(elements(A / 49.0), elements(cumat2(1 / 49.0, 2 / 49.0, 3 / 49.0, 4 / 49.0)));
    EXPECT_EQ(elements(A + A), elements(cumat2(2, 4, 6, 8)));
    EXPECT_EQ(elements(A - A), elements(cumat2()));
    // Negation has to flip the sign bit: 0 - x would turn +0 into +0 and not -0.
    EXPECT_TRUE(is_negative_zero((-cumat2()).m[2]));

    // The outer -= acts on what += returns. Only if that is C itself does the last element go from
    // 8 to 7.
    cumat2 C = A;
    (C += A) -= cumat2(0, 0, 0, 1);
    EXPECT_EQ(elements(C), elements(cumat2(2, 4, 6, 7)));
    // The scalar is read before the first element changes.
    C /= C.m[0];
    EXPECT_EQ(elements(C), elements(cumat2(1, 2, 3, 3.5)));
    C *= C.m[2];
    EXPECT_EQ(elements(C), elements(cumat2(2, 4, 6, 7)));
}

TEST(Vec2Ops, ScalarDivisionIsPerComponentAndTrue)
{
    EXPECT_EQ(elements(1.0 / cuvec2(2, 0)), (std::vector<double>{0.5, doriduz::inf}));
    // 49 * (1/49) falls just short of 1, so the exact 1 rules out multiplying by a rounded
    // reciprocal.
    EXPECT_EQ(elements(cuvec2(49, 98) / 49.0), (std::vector<double>{1, 2}));
    EXPECT_EQ(elements(cuvec2(1, 2) * cuvec2(3, 4)), (std::vector<double>{3, 8}));
    EXPECT_EQ(elements(cuvec2(1, 2) / cuvec2(4, 0)), (std::vector<double>{0.25, doriduz::inf}));
    EXPECT_EQ(elements(3.0 * cuvec2(1, 2) - cuvec2(1, 2) * 2.0), (std::vector<double>{1, 2}));
    const cuvec2 negated = -cuvec2();
    EXPECT_TRUE(is_negative_zero(negated.x) && is_negative_zero(negated.y));

    cuvec2 v(4, 8);
    (v += cuvec2(4, 0)) -= cuvec2(0, 4);
    EXPECT_EQ(elements(v), (std::vector<double>{8, 4}));
    v /= v.x;  // divides both components by the old x
    EXPECT_EQ(elements(v), (std::vector<double>{1, 0.5}));
    v *= 4.0;
    EXPECT_EQ(elements(v), (std::vector<double>{4, 2}));
}

TEST(Vec2Geometry, CrossDotAndProjection)
{
    EXPECT_EQ(doriduz::cuvec2_cross(cuvec2(1, 0), cuvec2(0, 1)), 1);
    EXPECT_EQ(doriduz::cuvec2_cross(cuvec2(0, 1), cuvec2(1, 0)), -1);
    EXPECT_EQ(doriduz::cuvec2f_cross(cuvec2f(0, 1), cuvec2f(1, 0)), -1);
    EXPECT_EQ(doriduz::cuvec2_dot(cuvec2(1, 2), cuvec2(3, 4)), 11);
    // (2, 0) has the unit direction (1, 0) and the dot product with it is 3, which gives (3, 0). A
    // zero or NaN direction has no unit vector and must yield (0, 0), not NaN.
    EXPECT_EQ(elements(doriduz::cuvec2_proj(cuvec2(3, 4), cuvec2(2, 0))), (std::vector<double>{3, 0}));
    EXPECT_EQ(elements(doriduz::cuvec2_proj(cuvec2(3, 4), cuvec2(0, 0))), (std::vector<double>{0, 0}));
    EXPECT_EQ(elements(doriduz::cuvec2_proj(cuvec2(3, 4), cuvec2(doriduz::nan, 1))), (std::vector<double>{0, 0}));
    const cuvec2f pf = doriduz::cuvec2f_proj(cuvec2f(3, 4), cuvec2f(0, -5));
    EXPECT_EQ(pf.x, 0);
    EXPECT_EQ(pf.y, 4);
}

TEST(Vec2Geometry, LengthsCarrySinglePrecision)
{
    const float fmax_root = std::sqrt(3.4028234663852886e38f);
    struct norm_case {
        double x, y;
        double norm;
    };
    // The squared length is rounded to float before the root. Midway between the largest float,
    // 2^128 - 2^104, and 2^128 lies 2^128 - 2^103, and from there up it rounds to infinity. With x
    // = 2^64 (1 - 2^-26) the square is 2^128 - 2^103 + 2^76, just past it. At the bottom, 2^-150
    // is half the smallest float, 2^-149, and ties to 0.
    const norm_case cases[] = {
        {1, 1, 1.4142135381698608},  // the float root of 2, not 1.4142135623730951
        {3, 4, 5},
        {0, 0, 0},
        {-0.0, -0.0, 0},
        {1e20, 0, doriduz::inf},
        {0x1p64, 0, doriduz::inf},
        {0x1p64 * (1 - 0x1p-26), 0, doriduz::inf},  // squared length just above 2^128 - 2^103
        {0x1p64 * (1 - 0x1p-25), 0, fmax_root},     // just below: rounds to the largest float
        {0x1p-75, 0, 0},                            // squared length 2^-150 rounds to 0
        {0x1p-75 * (1 + 0x1p-20), 0, std::sqrt(0x1p-149f)},
        {1e-30, 0, 0},
    };
    for (const norm_case& c : cases) {
        const cuvec2 v(c.x, c.y);
        EXPECT_EQ(doriduz::cuvec2_norm(v), c.norm) << c.x << "," << c.y;
        const cuvec2 u = doriduz::cuvec2_normalize(v);
        // A finite positive length divides each component. Lengths of 0 and infinity must both
        // give the zero vector, where a plain 0/0 would be NaN.
        if (c.norm > 0 && c.norm < doriduz::inf)
            EXPECT_EQ(elements(u), (std::vector<double>{c.x / c.norm, c.y / c.norm})) << c.x;
        else
            EXPECT_EQ(elements(u), (std::vector<double>{0, 0})) << c.x;
    }
    EXPECT_EQ(elements(doriduz::cuvec2_normalize(cuvec2(doriduz::nan, 0))), (std::vector<double>{0, 0}));

    EXPECT_EQ(doriduz::cuvec2f_norm(cuvec2f(1, 1)), std::sqrt(2.0f));
    EXPECT_EQ(doriduz::cuvec2f_norm(cuvec2f(2e19f, 0)), doriduz::finf);
    EXPECT_EQ(doriduz::cuvec2f_norm(cuvec2f(0x1p-75f, 0)), 0);
    const cuvec2f uf = doriduz::cuvec2f_normalize(cuvec2f(2e19f, 0));
    EXPECT_EQ(uf.x, 0);
    EXPECT_EQ(uf.y, 0);
    const cuvec2f unit = doriduz::cuvec2f_normalize(cuvec2f(0, -3));
    EXPECT_EQ(unit.y, -1);
}

TEST(Mat2Rotation, TurnsColumnVectorsCounterClockwiseInSinglePrecision)
{
    // Float pi/2 lies slightly above the real one, so its cosine is about -4.37e-8 and not 0. The
    // expected matrices use this value, and the check on the next line makes sure it is not the
    // double cosine, about 6e-17.
    const double c = static_cast<double>(std::cos(static_cast<float>(doriduz::pi / 2)));
    EXPECT_NEAR(c, -4.371139e-8, 1e-14);
    const cumat2 R = doriduz::cumat2_rot_from_angle(doriduz::pi / 2);
    EXPECT_EQ(elements(R), elements(cumat2(c, -1, 1, c)));
    // As a column, x turns to y. The same matrix turns a row vector the other way, to (c, -1).
    EXPECT_EQ(elements(R * cuvec2(1, 0)), (std::vector<double>{c, 1}));
    EXPECT_EQ(elements(cuvec2(1, 0) * R), (std::vector<double>{c, -1}));

    // The double angle is rounded to float before the sine is taken.
    const cumat2 small = doriduz::cumat2_rot_from_angle(0.1);
    EXPECT_EQ(small(1, 0), static_cast<double>(std::sin(0.1f)));
    EXPECT_NE(small(1, 0), std::sin(0.1));
    EXPECT_EQ(small(0, 1), -small(1, 0));

    const cumat2f Rf = doriduz::cumat2f_rot_from_angle(doriduz::pif / 2);
    EXPECT_EQ(elements(Rf), elements(cumat2f(static_cast<float>(c), -1, 1, static_cast<float>(c))));
    const cuvec2f turned = Rf * cuvec2f(0, 1);
    EXPECT_EQ(turned.x, -1);
}

TEST(Vec2i, TruncatesAndWrapsWithoutUndefinedBehaviour)
{
    EXPECT_EQ(elements(cuvec2i(7, -7) / 2), (std::vector<int>{3, -3}));
    EXPECT_EQ(elements(10 / cuvec2i(3, -3)), (std::vector<int>{3, -3}));
    EXPECT_EQ(elements(cuvec2i(7, -7) / cuvec2i(-2, 2)), (std::vector<int>{-3, -3}));
    EXPECT_EQ(elements(cuvec2i(2, 3) * cuvec2i(4, -5)), (std::vector<int>{8, -15}));
    EXPECT_EQ(elements(3 * cuvec2i(2, 3) - cuvec2i(1, 1) * 2), (std::vector<int>{4, 7}));

    // Outside the int range: a zero divisor gives 0, everything else wraps.
    EXPECT_EQ(elements(cuvec2i(5, -5) / 0), (std::vector<int>{0, 0}));
    EXPECT_EQ(elements(7 / cuvec2i(0, 2)), (std::vector<int>{0, 3}));
    // INT_MIN / -1 is 2^31, which does not fit in an int and is undefined for the plain operator;
    // wrapping brings it back to INT_MIN.
    EXPECT_EQ(elements(cuvec2i(INT_MIN, 6) / cuvec2i(-1, -1)), (std::vector<int>{INT_MIN, -6}));
    EXPECT_EQ(elements(INT_MIN / cuvec2i(-1, 1)), (std::vector<int>{INT_MIN, INT_MIN}));
    EXPECT_EQ(elements(cuvec2i(INT_MAX, INT_MIN) + cuvec2i(1, -1)), (std::vector<int>{INT_MIN, INT_MAX}));
    EXPECT_EQ(elements(cuvec2i(INT_MIN, INT_MAX) - cuvec2i(1, -1)), (std::vector<int>{INT_MAX, INT_MIN}));
    // 65536 * 65536 is 2^32, whose low 32 bits are 0, and 2 * INT_MAX is 2^32 - 2, which reads as
    // -2.
    EXPECT_EQ(elements(cuvec2i(65536, INT_MAX) * cuvec2i(65536, 2)), (std::vector<int>{0, -2}));
    EXPECT_EQ(elements(cuvec2i(INT_MIN, 3) * -1), (std::vector<int>{INT_MIN, -3}));
    EXPECT_EQ(elements(-cuvec2i(INT_MIN, 5)), (std::vector<int>{INT_MIN, -5}));

    cuvec2i v(INT_MAX, 9);
    v += cuvec2i(1, 0);
    v -= cuvec2i(0, 1);
    EXPECT_EQ(elements(v), (std::vector<int>{INT_MIN, 8}));
    v *= 2;
    EXPECT_EQ(elements(v), (std::vector<int>{0, 16}));
    v /= 0;
    EXPECT_EQ(elements(v), (std::vector<int>{0, 0}));
    cuvec2i w(8, 4);
    w /= w.x;  // divides both components by the old x
    EXPECT_EQ(elements(w), (std::vector<int>{1, 0}));
}

// One case per GPU thread: a representative set of results of every 2-D type,
// written as doubles so that host and device records compare bit for bit.
constexpr int vec2_inputs = 8;
// 24 results from the double types, 12 from the float types and 2 from the int type. vec2_record
// writes them without a bounds check, so this constant has to grow with it.
constexpr int vec2_outputs = 38;

// in[0..3] is the matrix in row-major order, in[4..5] the vector and in[6..7] the int vector.
// Returns the number of doubles written, which the test checks on the host before it compares
// anything.
QORCU_HD int vec2_record(const double* in, double* out)
{
    using namespace doriduz;
    cumat2 A(in[0], in[1], in[2], in[3]);
    const cuvec2 v(in[4], in[5]);
    int k = 0;
    const cumat2 P = A * A.transpose();
    const cumat2 I = A.inverse();
    const cumat2 R = cumat2_rot_from_angle(in[4]);
    const cuvec2 Av = A * v;
    const cuvec2 vA = v * A;
    const cuvec2 u = cuvec2_normalize(v);
    const cuvec2 p = cuvec2_proj(v, Av);
    for (int e = 0; e < 4; ++e) out[k++] = P.m[e];
    for (int e = 0; e < 4; ++e) out[k++] = I.m[e];
    for (int e = 0; e < 4; ++e) out[k++] = R.m[e];
    out[k++] = A.det();
    out[k++] = Av.x;
    out[k++] = Av.y;
    out[k++] = vA.x;
    out[k++] = vA.y;
    out[k++] = cuvec2_norm(v);
    out[k++] = u.x;
    out[k++] = u.y;
    out[k++] = p.x;
    out[k++] = p.y;
    out[k++] = cuvec2_cross(v, Av);
    out[k++] = (1.0 / v).y;

    cumat2f F(static_cast<float>(in[0]), static_cast<float>(in[1]), static_cast<float>(in[2]),
              static_cast<float>(in[3]));
    const cuvec2f vf(static_cast<float>(in[4]), static_cast<float>(in[5]));
    const cumat2f Fi = F.inverse();
    const cumat2f Rf = cumat2f_rot_from_angle(vf.y);
    const cuvec2f uf = cuvec2f_normalize(vf);
    const cuvec2f Fv = F * vf;
    for (int e = 0; e < 4; ++e) out[k++] = Fi.m[e];
    for (int e = 0; e < 4; ++e) out[k++] = Rf.m[e];
    out[k++] = F.det();
    out[k++] = cuvec2f_norm(vf);
    out[k++] = uf.x;
    out[k++] = Fv.y;

    // Converting a double outside the int range is undefined, so in[6] and in[7] must hold int
    // values. The 1e20 among the cases sits in the double vector, which is converted to float
    // only.
    const cuvec2i vi(static_cast<int>(in[6]), static_cast<int>(in[7]));
    // The zero in the divisor makes the first y quotient 0. For (7, -7) the result is 1 + 142 - 49
    // = 94 and 0 - 142 - 49 = -191. A double holds any int exactly, so these two are compared
    // exactly.
    const cuvec2i q = vi / cuvec2i(7, 0) + 1000 / vi - vi * vi;
    out[k++] = q.x;
    out[k++] = q.y;
    return k;
}

struct vec2_results {
    using input = doriduz_test::result_list<double, vec2_inputs>;
    using output = doriduz_test::result_list<double, vec2_outputs>;
    QORCU_HD output operator()(const input& in) const
    {
        output out;
        vec2_record(in.v, out.v);
        return out;
    }
};

// A kernel-versus-host test (see REQUIRE_DEVICE): on the CPU runtime, the launch and copy path.
TEST(Vec2Device, KernelResultsEqualHostResultsBitForBit)
{
    REQUIRE_DEVICE();
    using namespace doriduz_test;
    // Matrix (row-major), double vector, int vector.
    const std::vector<vec2_results::input> cases = {
        {1, 2, 3, 4, 0.5, -0.25, 7, -7},
        {1, 2, 2, 4, 3, 4, 0, 1},                             // singular
        {-0.0, 0, 0, 1, 0, 0, INT_MIN, -1},                   // zero vector, -0 first product
        {0.3, -1.7, 2.9, 1e-3, 1e20, 1e-30, 65536, INT_MAX},  // overflowing lengths and ints
        {doriduz::nan, 1, 1, 1, -2.5, 7.75, -3, 3},
        {1e-8, 3, -3, 1e8, doriduz::pi / 2, 1, 1000, -1001},
    };
    vec2_results::output scratch;
    for (const auto& c : cases) ASSERT_EQ(vec2_record(c.v, scratch.v), vec2_outputs);
    compare_with_host(vec2_results{}, cases,
                      [](element_check& check, const vec2_results::input& in, const vec2_results::output& d,
                         const vec2_results::output& h) {
                          const double M = largest_magnitude(in.v, 6);
                          // Each sum under this bound has two products of inputs, each at most M *
                          // M in size, hence the scale 2 * M * M. The cross product of v with Av
                          // carries one more factor and needs 4 * M * M * M.
                          const tolerance dot = contracted(sum_of_products_ulps(2), 2 * M * M);
                          const tolerance length = contracted(sum_of_products_ulps(2));
                          const tolerance derived = contracted(composite_ulps, M);
                          // The groups below go through the outputs in order, and their counts add
                          // up to vec2_outputs. The host inverses are found by position: h.v + 4
                          // follows the 4 elements of A*At, and h.v + 24 follows the 24 double
                          // results. The last flag is set on the float groups and also on the
                          // double lengths, normalized vectors, projections and rotations, whose
                          // values pass through float.
                          const tolerance turn = libm(math_function_ulps);
                          check_groups(
                              check, d, h,
                              {{"A*At", 4, dot},
                               {"inverse", 4, contracted(composite_ulps, inverse_scale(M, h.v + 4, 2))},
                               {"rotation", 4, turn, true},
                               {"det", 1, dot},
                               {"A*v", 2, dot},
                               {"v*A", 2, dot},
                               {"norm", 1, length, true},
                               {"normalize", 2, length, true},
                               {"proj", 2, derived, true},
                               {"cross", 1, contracted(sum_of_products_ulps(4), 4 * M * M * M)},
                               {"1/v", 1, exact()},
                               {"float inverse", 4, contracted(composite_ulps, inverse_scale(M, h.v + 24, 2)), true},
                               {"float rotation", 4, turn, true},
                               {"float det", 1, dot, true},
                               {"float norm", 1, length, true},
                               {"float normalize", 1, length, true},
                               {"float F*v", 1, dot, true},
                               {"int", 2, exact()}});
                      });
}

}  // namespace
