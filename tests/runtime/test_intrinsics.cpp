// Device intrinsics: the directed-rounding arithmetic, the integer and the
// SIMD intrinsics, against exact results.
#include "support.hpp"

#include <cfloat>
#include <cmath>

namespace {

// Calls the intrinsics straight from host code and compares their results with exact ones. For
// floats, the four rounded results of an operation go together to one helper, which brackets the
// exact value held in double. The double test has no wider type to lean on, so its operands are
// chosen so that the neighbours of the exact result can be worked out by hand or taken from the
// round-down result. Integer and packed operations are rows of constants compared in one loop.
struct rounded {
    float rd, ru, rz, rn;
};

// Each direction is the float next to the exact value d on its side.
void expect_rounded(const rounded& r, double d, const char* what)
{
    SCOPED_TRACE(what);
    EXPECT_LE(static_cast<double>(r.rd), d);
    // With the check above this leaves one possible float, the largest that is not above d. When d
    // is itself a float, rd and ru both equal it.
    EXPECT_GT(static_cast<double>(std::nextafter(r.rd, INFINITY)), d);
    EXPECT_GE(static_cast<double>(r.ru), d);
    EXPECT_LT(static_cast<double>(std::nextafter(r.ru, -INFINITY)), d);
    // Toward zero is down for a positive d and up for a negative one. At d = 0 both sides are
    // zeros, which compare equal whatever their signs.
    EXPECT_EQ(r.rz, d >= 0 ? r.rd : r.ru);
    EXPECT_EQ(r.rn, static_cast<float>(d));
}

TEST(Intrinsics, FloatArithmeticRoundsOnceInTheNamedDirection)
{
    const float values[] = {1.0f, 3.0f, 0.1f, -7.5f, 1e-3f, 12345.678f, -0.3f, 1.0f + 0x1p-23f};
    for (const float x : values)
        for (const float y : values) {
            // Sums and products of these floats are exact in double.
            expect_rounded({__fadd_rd(x, y), __fadd_ru(x, y), __fadd_rz(x, y), __fadd_rn(x, y)}, double{x} + y, "add");
            expect_rounded({__fsub_rd(x, y), __fsub_ru(x, y), __fsub_rz(x, y), __fsub_rn(x, y)}, double{x} - y, "sub");
            expect_rounded({__fmul_rd(x, y), __fmul_ru(x, y), __fmul_rz(x, y), __fmul_rn(x, y)}, double{x} * y, "mul");
            // A quotient q is the float below x / y when q * y (exact in double) is below x.
            const float below = __fdiv_rd(x, y), above = __fdiv_ru(x, y);
            // The product of two 24-bit significands needs at most 48 of a double's 53 bits, so
            // comparing it with x involves no rounding.
            const double yd = y;
            // A negative y turns the inequalities round: for 1 / -7.5 the float below the
            // quotient, times -7.5, is at or above 1.
            EXPECT_TRUE(y > 0 ? below * yd <= x && std::nextafter(below, INFINITY) * yd > x
                              : below * yd >= x && std::nextafter(below, INFINITY) * yd < x)
                << x << " / " << y;
            // An exact quotient such as 3 / 3 puts both directions on the same float; otherwise
            // they are neighbours.
            EXPECT_TRUE(above == below ? below * yd == x : above == std::nextafter(below, INFINITY)) << x << "/" << y;
            EXPECT_EQ(__fdiv_rz(x, y), x / y >= 0 ? below : above);
            EXPECT_EQ(__fdiv_rn(x, y), x / y);
        }
    // None of these has an exact root in float, so rounding up must give the float after rounding
    // down. An input such as 4 would break that, since both directions give 2.
    for (const float x : {2.0f, 3.0f, 0.1f, 12345.678f}) {
        const float root = __fsqrt_rd(x);
        EXPECT_LE(double{root} * root, x);
        EXPECT_GT(double{std::nextafter(root, INFINITY)} * std::nextafter(root, INFINITY), x);
        EXPECT_EQ(__fsqrt_ru(x), std::nextafter(root, INFINITY));
        EXPECT_EQ(__fsqrt_rz(x), root);
        EXPECT_EQ(__frcp_rd(x), __fdiv_rd(1.0f, x));
        EXPECT_EQ(__frcp_ru(x), __fdiv_ru(1.0f, x));
    }
    // One rounding of the fused result: 0.1f * 10 - 1 is exactly 2^-26.
    for (const float r : {__fmaf_rd(0.1f, 10.0f, -1.0f), __fmaf_ru(0.1f, 10.0f, -1.0f), __fmaf_rz(0.1f, 10.0f, -1.0f)})
        EXPECT_EQ(r, 0x1p-26f);
    const float a = 1.0f + 0x1p-23f;  // a * a = 1 + 2^-22 + 2^-46
    // The 2^-46 is too small for a float near 1, so down gives 1 + 2^-22 and up gives 1 + 2^-22 +
    // 2^-23.
    expect_rounded({__fmaf_rd(a, a, 0.0f), __fmaf_ru(a, a, 0.0f), __fmaf_rz(a, a, 0.0f), __fmaf_rn(a, a, 0.0f)},
                   double{a} * a, "fma");
    // Overflow goes to the largest finite value where the direction points back.
    EXPECT_EQ(__fadd_rd(FLT_MAX, FLT_MAX), FLT_MAX);
    EXPECT_EQ(__fadd_rz(FLT_MAX, FLT_MAX), FLT_MAX);
    EXPECT_EQ(__fadd_ru(FLT_MAX, FLT_MAX), INFINITY);
    // The exact -2 * FLT_MAX lies below the finite range, and up from there leads back to
    // -FLT_MAX.
    EXPECT_EQ(__fmul_ru(-FLT_MAX, 2.0f), -FLT_MAX);
}

TEST(Intrinsics, DoubleArithmeticRoundsOnceInTheNamedDirection)
{
    // Doubles just above 1 are 2^-52 apart, so 1 + 2^-60 falls strictly between 1 and up.
    const double up = std::nextafter(1.0, 2.0), tiny = 0x1p-60;
    struct row {
        const char* what;
        double rd, ru, rz, rn, below, above;
    };
    const double third_below = __ddiv_rd(1.0, 3.0), root_below = __dsqrt_rd(2.0);
    // up * up is exactly 1 + 2^-51 + 2^-104, hence between 1 + 2^-51 and the double 2^-52 further
    // on.
    const row rows[] = {
        {"1 + tiny", __dadd_rd(1.0, tiny), __dadd_ru(1.0, tiny), __dadd_rz(1.0, tiny), __dadd_rn(1.0, tiny), 1.0, up},
        {"-1 - tiny", __dsub_rd(-1.0, tiny), __dsub_ru(-1.0, tiny), __dsub_rz(-1.0, tiny), __dsub_rn(-1.0, tiny), -up,
         -1.0},
        {"up * up", __dmul_rd(up, up), __dmul_ru(up, up), __dmul_rz(up, up), __dmul_rn(up, up), 1.0 + 0x1p-51,
         1.0 + 0x1p-51 + 0x1p-52},
        {"1 / 3", third_below, __ddiv_ru(1.0, 3.0), __ddiv_rz(1.0, 3.0), __ddiv_rn(1.0, 3.0), third_below,
         std::nextafter(third_below, 1.0)},
        {"1 / 3 by rcp", __drcp_rd(3.0), __drcp_ru(3.0), __drcp_rz(3.0), __drcp_rn(3.0), third_below,
         std::nextafter(third_below, 1.0)},
        {"sqrt 2", root_below, __dsqrt_ru(2.0), __dsqrt_rz(2.0), __dsqrt_rn(2.0), root_below,
         std::nextafter(root_below, 2.0)},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(r.rd, r.below);
        EXPECT_EQ(r.ru, r.above);
        EXPECT_EQ(r.rz, r.below > 0 ? r.below : r.above);
        // A row does not say which neighbour is nearer, so either is accepted.
        EXPECT_TRUE(r.rn == r.below || r.rn == r.above);
    }
    EXPECT_EQ(1.0 / 3.0, __ddiv_rn(1.0, 3.0));
    // The exact value is -2^-54. Rounding the product first would give 1, and the difference would
    // be 0.
    EXPECT_LT(__fma_rn(third_below, 3.0, -1.0), 0.0);
    // Fused: 0.1 * 10 - 1 is exactly 2^-54, which two roundings would lose.
    EXPECT_EQ(__fma_rd(0.1, 10.0, -1.0), 0x1p-54);
    EXPECT_EQ(__fma_ru(0.1, 10.0, -1.0), 0x1p-54);
    // The exact value is 2^-51 + 2^-104, half a step above 2^-51, so the two directions differ
    // here.
    EXPECT_EQ(__fma_rz(up, up, -1.0), 0x1p-51);
    EXPECT_EQ(__fma_ru(up, up, -1.0), std::nextafter(0x1p-51, 1.0));
    EXPECT_EQ(__dadd_rd(DBL_MAX, DBL_MAX), DBL_MAX);
    EXPECT_EQ(__dmul_rz(-DBL_MAX, 2.0), -DBL_MAX);
}

TEST(Intrinsics, IntegerAndSimdIntrinsicsHaveTheirDocumentedResults)
{
    struct row {
        const char* what;
        // Signed results are cast to unsigned int before they widen to this type; otherwise a
        // negative one would be sign-extended and differ from its 32-bit pattern.
        unsigned long long got, expected;
    };
    // Packed values read from the high lane down. In byte_perm the lowest hex digit of the
    // selector picks the lowest result byte, 0-3 from x and 4-7 from y, so 0x4567 puts byte 7,
    // 0x77, last. funnelshift_l keeps the high word of y:x shifted left: (1 << 4) | 8 = 0x18. In
    // vadd2, 0xffff + 2 leaves 1 and its carry does not reach the other lane.
    const row rows[] = {
        {"byte_perm identity", __byte_perm(0x33221100u, 0x77665544u, 0x3210u), 0x33221100u},
        {"byte_perm from y, reversed", __byte_perm(0x33221100u, 0x77665544u, 0x4567u), 0x44556677u},
        {"byte_perm uses 3 bits", __byte_perm(0x33221100u, 0x77665544u, 0x8888u), 0x00000000u},
        {"funnelshift_l", __funnelshift_l(0x80000001u, 0x00000001u, 4), 0x00000018u},
        {"funnelshift_l wraps 36", __funnelshift_l(0x80000001u, 0x00000001u, 36), 0x00000018u},
        {"funnelshift_lc clamps 36", __funnelshift_lc(0x80000001u, 0x00000001u, 36), 0x80000001u},
        {"funnelshift_r", __funnelshift_r(0x80000010u, 0x00000003u, 4), 0x38000001u},
        {"funnelshift_rc clamps", __funnelshift_rc(0x80000010u, 0x00000003u, 40), 0x00000003u},
        {"hadd no overflow", static_cast<unsigned int>(__hadd(2147483647, 2147483647)), 2147483647u},
        {"hadd floors", static_cast<unsigned int>(__hadd(-3, 0)), static_cast<unsigned int>(-2)},
        {"rhadd rounds up", static_cast<unsigned int>(__rhadd(-3, 0)), static_cast<unsigned int>(-1)},
        {"uhadd", __uhadd(0xffffffffu, 0xffffffffu), 0xffffffffu},
        {"urhadd", __urhadd(0xfffffffeu, 0xffffffffu), 0xffffffffu},
        {"sad", __sad(-5, 7, 100u), 112u},
        {"usad", __usad(3u, 10u, 1u), 8u},
        {"dp4a signed",
         static_cast<unsigned int>(__dp4a(static_cast<int>(0x01ff02feu), static_cast<int>(0x02030405u), 10)),
         static_cast<unsigned int>(1 * 2 + -1 * 3 + 2 * 4 + -2 * 5 + 10)},
        {"dp4a unsigned", __dp4a(0x01ff02feu, 0x02030405u, 10u), 1u * 2 + 255u * 3 + 2u * 4 + 254u * 5 + 10},
        {"dp2a_lo", static_cast<unsigned int>(__dp2a_lo(static_cast<int>(0xffff0003u), 0x0000ff02, 1)),
         static_cast<unsigned int>(-1 * -1 + 3 * 2 + 1)},
        {"dp2a_hi", __dp2a_hi(0x00020003u, 0x05040000u, 0u), 2u * 5 + 3u * 4},
        {"vadd2 wraps", __vadd2(0xffff0001u, 0x00020003u), 0x00010004u},
        {"vaddss2 saturates", __vaddss2(0x7fff8000u, 0x0001ffffu), 0x7fff8000u},
        {"vaddus4 saturates", __vaddus4(0xff7f0102u, 0x01810203u), 0xffff0305u},
        {"vsub4 wraps", __vsub4(0x00010203u, 0x01010101u), 0xff000102u},
        {"vsubus2 saturates", __vsubus2(0x00050005u, 0x00060004u), 0x00000001u},
        {"vabs4", __vabs4(0x80ff017fu), 0x8001017fu},
        {"vabsss4", __vabsss4(0x80ff017fu), 0x7f01017fu},
        {"vneg2", __vneg2(0x80000001u), 0x8000ffffu},
        {"vabsdiffu4", __vabsdiffu4(0x01ff0a00u, 0xff01000au), 0xfefe0a0au},
        {"vabsdiffs4", __vabsdiffs4(0x7f800000u, 0x807f0000u), 0xffff0000u},
        {"vmaxs2", __vmaxs2(0xffff0001u, 0x00010000u), 0x00010001u},
        {"vmaxu2", __vmaxu2(0xffff0001u, 0x00010000u), 0xffff0001u},
        {"vminu4", __vminu4(0x10203040u, 0x40302010u), 0x10202010u},
        {"vavgu4 rounds up", __vavgu4(0x01ff0003u, 0x02ff0004u), 0x02ff0004u},
        {"vhaddu4", __vhaddu4(0x01ff0003u, 0x02ff0004u), 0x01ff0003u},
        // Signed averages round half away from zero: (1+2)/2 = 2, (-1-2)/2 = -2.
        {"vavgs4", __vavgs4(0x01ff7f80u, 0x02fe7f80u), 0x02fe7f80u},
        {"vavgs4 odd sums", __vavgs4(0x7f00ff01u, 0x80000000u), 0xff00ff01u},
        {"vavgs2", __vavgs2(0x7fff8000u, 0x7fff8000u), 0x7fff8000u},
        {"vavgs2 halves", __vavgs2(0x0001fffdu, 0x00020000u), 0x0002fffeu},
        {"vcmpgts4", __vcmpgts4(0x7f800102u, 0x80000201u), 0xff0000ffu},
        {"vcmpgtu4", __vcmpgtu4(0x7f800102u, 0x80000201u), 0x00ff00ffu},
        {"vseteq2", __vseteq2(0x12345678u, 0x12340000u), 0x00010000u},
        {"vsetles2", __vsetles2(0x8000ffffu, 0x7fff0000u), 0x00010001u},
        {"vsads4", __vsads4(0x7f80ff01u, 0x807f01ffu), 255u + 255u + 2u + 2u},
        {"vsadu2", __vsadu2(0x0001ffffu, 0x00030000u), 2u + 65535u},
    };
    for (const row& r : rows) EXPECT_EQ(r.got, r.expected) << r.what;
    // Cache-hinted accesses are the plain ones.
    float2 cell{1.5f, -2.0f};
    // Both loads finish before the store, being its arguments, so the two components swap places.
    __stcs(&cell, float2{__ldcg(&cell).y, __ldcs(&cell).x});
    EXPECT_EQ(cell.x, -2.0f);
    EXPECT_EQ(cell.y, 1.5f);
}

}  // namespace
