// Warp matrix functions: every documented shape and type, each memory layout
// and a padded leading dimension, against a host product in the stated
// arithmetic (exact products, accumulation in D's type in k order); the
// saturating forms; and the misuses a GPU refuses.
#include "support.hpp"

#include <cuda_runtime.h>
#include <mma.h>

#include <climits>
#include <cmath>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

using namespace nvcuda;

namespace {

// Picks the stride and the index formula for A and B; a layout other than row_major counts as
// column-major.
template <typename Layout>
constexpr bool row_layout = std::is_same_v<Layout, wmma::row_major>;

// Leading dimensions one 16-byte step longer than the tile's rows (or
// columns) rounded to 16 bytes, as ldm must be.
template <typename E>
constexpr unsigned int padded(int n)
{
    // The 16 bytes counted in elements: 8 for a half, 2 for a double.
    constexpr unsigned int step = 16 / sizeof(E);
    // Rounds up to a whole step, then adds one more, so there is padding even when n already fits:
    // 16 halves give 24, 4 doubles give 6.
    return (static_cast<unsigned int>(n) + step - 1) / step * step + step;
}

// Gathers the fragment types and strides of one shape, so the kernel and the host check can't
// disagree on them. AE and CE are the types held in memory, which for tf32 is plain float, not In.
template <int M, int N, int K, typename In, typename LA, typename LB, typename Acc>
struct mma_case {
    using fa = wmma::fragment<wmma::matrix_a, M, N, K, In, LA>;
    using fb = wmma::fragment<wmma::matrix_b, M, N, K, In, LB>;
    using fc = wmma::fragment<wmma::accumulator, M, N, K, Acc>;
    using AE = typename fa::element_type;
    using CE = typename fc::element_type;
    // The stride runs along a stored line: a row of A has K elements, a column has M. For B the
    // two are N and K.
    static constexpr unsigned int lda = padded<AE>(row_layout<LA> ? K : M);
    static constexpr unsigned int ldb = padded<AE>(row_layout<LB> ? N : K);
    static constexpr unsigned int ldc = padded<CE>(M);  // C column-major
    static constexpr unsigned int ldd = padded<CE>(N);  // D row-major
};

// C is read column-major, D written row-major, both with a padded ldm.
template <typename Case>
__global__ void mma_kf(const typename Case::AE* a, const typename Case::AE* b, const typename Case::CE* c,
                       typename Case::CE* d, bool satf)
{
    typename Case::fa fa;
    typename Case::fb fb;
    typename Case::fc fc;
    wmma::load_matrix_sync(fa, a, Case::lda);
    wmma::load_matrix_sync(fb, b, Case::ldb);
    wmma::load_matrix_sync(fc, c, Case::ldc, wmma::mem_col_major);
    // fc is both the addend and the result, so the C loaded above is gone after this call.
    wmma::mma_sync(fc, fa, fb, fc, satf);
    wmma::store_matrix_sync(d, fc, Case::ldd, wmma::mem_row_major);
}

// The host's reading of one input element, as the tensor cores read it.
template <typename In, typename E>
double read_input(E v)
{
    if constexpr (std::is_same_v<In, wmma::precision::tf32>) {
        // Clears the low 13 bits and so truncates: 1 + 2^-11 is read as 1.0. Rounding to nearest
        // happens only in __float_to_tf32, tested further down.
        unsigned int bits = doriduz_test::bits<unsigned int>(v) & ~0x1fffu;
        return static_cast<double>(doriduz_test::bits<float>(bits));
    } else if constexpr (std::is_same_v<E, double>) {
        // Returned as it is, since the float step below would drop bits of a double.
        return v;
    } else {
        return static_cast<double>(static_cast<float>(v));
    }
}

// Computes one element of D from the matching element of C, a row of A and a column of B. Each
// branch has the accumulation rule of one type; a change to the order of k or to the place of a
// rounding changes the expected bits.
template <typename In, typename Acc>
Acc host_element(Acc c, const std::vector<double>& a_row, const std::vector<double>& b_col, bool satf)
{
    if constexpr (std::is_same_v<Acc, int>) {
        // Summed in 64 bits, so nothing is lost before the choice below. The clamp is applied once
        // to the final sum, not at each step, which matters when products of both signs follow
        // each other.
        long long s = c;
        for (std::size_t k = 0; k < a_row.size(); ++k) s += static_cast<long long>(a_row[k] * b_col[k]);
        if (satf) return static_cast<int>(std::max<long long>(INT_MIN, std::min<long long>(INT_MAX, s)));
        // Going through unsigned keeps the low 32 bits, so INT_MAX + 1 becomes INT_MIN.
        return static_cast<int>(static_cast<unsigned int>(s));
    } else if constexpr (std::is_same_v<Acc, __half>) {
        // The inputs are multiples of 1/64 of at most 11 bits: each double sum
        // is exact, and one rounding makes the half.
        __half d = c;
        for (std::size_t k = 0; k < a_row.size(); ++k)
            d = __double2half(static_cast<double>(__half2float(d)) + a_row[k] * b_col[k]);
        // Clamping after the loop is enough: once d is infinite, adding finite products leaves it
        // infinite.
        if (satf && __hisinf(d)) return __float2half(__hisinf(d) > 0 ? 65504.0f : -65504.0f);
        return d;
    } else if constexpr (std::is_same_v<Acc, double>) {
        double d = c;  // a fused step: the exact product, one rounding
        for (std::size_t k = 0; k < a_row.size(); ++k) d = std::fma(a_row[k], b_col[k], d);
        return d;
    } else {
        float d = c;  // the products of the narrow inputs are exact in double
        for (std::size_t k = 0; k < a_row.size(); ++k)
            d = static_cast<float>(static_cast<double>(d) + a_row[k] * b_col[k]);
        return d;
    }
}

template <typename Case, typename In, int M, int N, int K, typename LA, typename LB, typename Acc, typename Gen>
void check_case(const char* name, Gen gen, bool satf)
{
    using AE = typename Case::AE;
    using CE = typename Case::CE;
    // Seeded from the shape alone, 1776 for 16x16x16, so a failure repeats and a run with satf
    // gets the same data as one without.
    std::mt19937 engine(M * 100 + N * 10 + K);
    // Stride times the number of stored lines. The padding is filled with random values too, so a
    // load that used the wrong stride would read wrong numbers rather than zeros.
    std::vector<AE> a(Case::lda * (row_layout<LA> ? M : K)), b(Case::ldb * (row_layout<LB> ? K : N));
    std::vector<CE> c(Case::ldc * N);
    for (AE& x : a) x = static_cast<AE>(gen(engine, false));
    for (AE& x : b) x = static_cast<AE>(gen(engine, false));
    for (CE& x : c) x = static_cast<CE>(gen(engine, true));
    doriduz_test::device_vector<AE> da(a), db(b);
    doriduz_test::device_vector<CE> dc(c), dd(Case::ldd * M);
    // 32 threads make one full warp, which the matrix calls require. A failed ASSERT leaves only
    // this function; the test goes on to its next check.
    ASSERT_EQ(qorcurt::launch(mma_kf<Case>, dim3(1), dim3(32), da.get(), db.get(), dc.get(), dd.get(), satf),
              cudaSuccess)
        << name;
    const std::vector<CE> d = dd.to_host();
    for (int r = 0; r < M; ++r)
        for (int col = 0; col < N; ++col) {
            std::vector<double> a_row, b_col;
            for (int k = 0; k < K; ++k) {
                // With a stride of 24, element (1, 2) is at 1 * 24 + 2 = 26 in row-major order and
                // at 2 * 24 + 1 = 49 in column-major order.
                a_row.push_back(read_input<In>(a[row_layout<LA> ? r * Case::lda + k : k * Case::lda + r]));
                b_col.push_back(read_input<In>(b[row_layout<LB> ? k * Case::ldb + col : col * Case::ldb + k]));
            }
            const CE want = host_element<In, Acc>(c[col * Case::ldc + r], a_row, b_col, satf);
            // Halves are compared by their bits, so 0.0 and -0.0 count as different.
            if constexpr (std::is_same_v<CE, __half>)
                EXPECT_EQ(__half_as_ushort(d[r * Case::ldd + col]), __half_as_ushort(want))
                    << name << " at (" << r << ", " << col << ")";
            else
                EXPECT_SAME(d[r * Case::ldd + col], want) << name << " at (" << r << ", " << col << ")";
        }
}

template <int M, int N, int K, typename In, typename LA, typename LB, typename Acc, typename Gen>
void check(const char* name, Gen gen, bool satf = false)
{
    check_case<mma_case<M, N, K, In, LA, LB, Acc>, In, M, N, K, LA, LB, Acc>(name, gen, satf);
}

// Values whose sums round at most steps, so the order shows.
const auto real = [](std::mt19937& e, bool) { return std::uniform_real_distribution<float>(-2.0f, 2.0f)(e); };
// Multiples of 1/64 from -2 to 2. Sixteen products of at most 4 plus a C of at most 2 stay within
// 66, far from the half's limit.
const auto sixty_fourths = [](std::mt19937& e, bool) {
    return static_cast<float>(static_cast<int>(e() % 257) - 128) / 64;
};
const auto wide = [](std::mt19937& e, bool) { return std::uniform_real_distribution<double>(-1e3, 1e3)(e); };

TEST(Wmma, FloatingShapesFollowTheStatedArithmetic)
{
    REQUIRE_DEVICE();
    using row = wmma::row_major;
    using col = wmma::col_major;
    check<16, 16, 16, __half, row, col, float>("half m16n16k16 into float", real);
    check<32, 8, 16, __half, col, row, float>("half m32n8k16 into float", real);
    check<8, 32, 16, __half, row, row, float>("half m8n32k16 into float", real);
    check<16, 16, 16, __half, col, col, __half>("half m16n16k16 into half", sixty_fourths);
    check<16, 16, 16, __nv_bfloat16, row, col, float>("bf16 m16n16k16", real);
    check<32, 8, 16, __nv_bfloat16, col, col, float>("bf16 m32n8k16", real);
    check<8, 32, 16, __nv_bfloat16, row, row, float>("bf16 m8n32k16", real);
    // Inputs not rounded to tf32: the product reads their upper 19 bits.
    check<16, 16, 8, wmma::precision::tf32, row, col, float>("tf32 m16n16k8", real);
    check<8, 8, 4, double, row, col, double>("double m8n8k4", wide);
    check<8, 8, 4, double, col, row, double>("double m8n8k4, other layouts", wide);
}

TEST(Wmma, IntegersWrapOrSaturate)
{
    REQUIRE_DEVICE();
    using row = wmma::row_major;
    using col = wmma::col_major;
    // C near the int range's ends: some sums leave it.
    const auto s8 = [](std::mt19937& e, bool acc) {
        // The accumulator starts 901 to 1000 below INT_MAX, or 1000 to 901 above INT_MIN, so a
        // modest sum of products crosses either end.
        return acc ? (e() % 2 ? INT_MAX - 1000 : INT_MIN + 1000) + static_cast<int>(e() % 100)
                   : static_cast<int>(e() % 256) - 128;
    };
    const auto u8 = [](std::mt19937& e, bool acc) {
        // Unsigned products can't be negative, so only the upper end is tried. Their sum reaches
        // at most 16 * 255 * 255 = 1040400 against a gap of up to 599999, so some elements
        // overflow and others don't.
        return acc ? INT_MAX - static_cast<int>(e() % 600000) : static_cast<int>(e() % 256);
    };
    for (bool satf : {false, true}) {
        check<16, 16, 16, signed char, row, col, int>("s8 m16n16k16", s8, satf);
        check<32, 8, 16, signed char, col, row, int>("s8 m32n8k16", s8, satf);
        check<8, 32, 16, unsigned char, row, row, int>("u8 m8n32k16", u8, satf);
    }
}

TEST(Wmma, SaturatedHalfSumsStopAtTheLargestFinite)
{
    REQUIRE_DEVICE();
    // Products reach 14400, so five large ones of the same sign already pass 65504.
    const auto big = [](std::mt19937& e, bool) { return static_cast<float>(static_cast<int>(e() % 241) - 120); };
    check<16, 16, 16, __half, wmma::row_major, wmma::row_major, __half>("half into half, satf", big, true);
}

TEST(Wmma, FloatToTf32RoundsToNearestTiesAway)
{
    // tf32 keeps 10 fraction bits, so its neighbours near 1 are 2^-10 apart and 2^-11 is the
    // midpoint. The largest finite float rounds up past the range and becomes infinity.
    const struct {
        float in, out;
    } cases[] = {
        {1.0f, 1.0f},
        {1.0f + 0x1p-11f, 1.0f + 0x1p-10f},  // a tie rounds away from zero
        {-(1.0f + 0x1p-11f), -(1.0f + 0x1p-10f)},
        {1.0f + 0x1p-11f - 0x1p-23f, 1.0f},
        {0x1.fffffep127f, INFINITY},
        {INFINITY, INFINITY},
    };
    for (const auto& c : cases) EXPECT_SAME(wmma::__float_to_tf32(c.in), c.out) << c.in;
    EXPECT_TRUE(std::isnan(wmma::__float_to_tf32(NAN)));
}

// The kernel itself is valid; launching it with 16 threads is what leaves the warp incomplete.
__global__ void partial_warp_kf(const __half* a)
{
    wmma::fragment<wmma::matrix_a, 16, 16, 16, __half, wmma::row_major> f;
    wmma::load_matrix_sync(f, a, 16);
}
__global__ void misaligned_kf(const __half* a)
{
    wmma::fragment<wmma::matrix_a, 16, 16, 16, __half, wmma::row_major> f;
    // One half further is 2 bytes off the required alignment. The shifted 256 elements still fit
    // in the buffer of 512, so the address is the only thing wrong.
    wmma::load_matrix_sync(f, a + 1, 16);
}

TEST(Wmma, MisuseFailsTheLaunchWithItsReason)
{
    REQUIRE_DEVICE();
    const struct {
        void (*kernel)(const __half*);
        unsigned int threads;
        const char* reason;
    } cases[] = {
        {partial_warp_kf, 16, "every lane of the warp must take part"},
        {misaligned_kf, 32, "must be 32-byte aligned"},
    };
    // The inner scope releases the buffer before the device is reset, and the reset clears the
    // failure so that the next case can launch.
    for (const auto& c : cases) {
        {
            doriduz_test::device_vector<__half> a(512);
            testing::internal::CaptureStderr();
            EXPECT_EQ(qorcurt::launch(c.kernel, dim3(1), dim3(c.threads), a.get()), cudaErrorLaunchFailure);
            const std::string report = testing::internal::GetCapturedStderr();
            EXPECT_NE(report.find(c.reason), std::string::npos) << report;
            EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
        }
        cudaDeviceReset();
    }
}

}  // namespace
