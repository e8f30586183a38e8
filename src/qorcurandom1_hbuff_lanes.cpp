// Eight lanes of one xoroshiro64** stream for the host fills. A share of n
// draws is cut into eight equal chunks of whole 8-word rows; lane l starts
// from the state advanced by l chunks, the lanes step together in one AVX2
// register pair, and an 8x8 transpose turns eight steps of the eight lanes
// into eight runs of consecutive values, one per chunk. The draws left over
// after the last whole row are the plain loop's, from lane 7's end state.
// A plain .cpp (not .cu): the AVX2 functions are for the host compiler only.
#include "doriduz/qorcurandom1_hbuff.hpp"

#include <atomic>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#define DORIDUZ_LANES_AVX2 1
#include <immintrin.h>
#else
#define DORIDUZ_LANES_AVX2 0
#endif

namespace doriduz::detail {

namespace {

using random::xs64ss_state;
using random::xoroshiro::xs64ss_next;

// ---- jump-ahead: the engine step is linear over GF(2) on x = s[0] | s[1] << 32

std::uint64_t packed(const xs64ss_state& s) { return s.s[0] | std::uint64_t{s.s[1]} << 32; }

xs64ss_state unpacked(const std::uint64_t x)
{
    return xs64ss_state(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(x >> 32));
}

// T^(2^p) for p = 0 ... 63, T the one-step matrix, each as 16 tables (one
// per 4-bit group of x) of the 16 sums of that group's columns.
class jump_tables {
public:
    jump_tables()
    {
        std::uint64_t columns[64];
        for (int j = 0; j < 64; ++j) {
            xs64ss_state s = unpacked(std::uint64_t{1} << j);
            xs64ss_next(&s);
            columns[j] = packed(s);
        }
        for (int p = 0; p < 64; ++p) {
            for (int g = 0; g < 16; ++g) {
                for (int v = 0; v < 16; ++v) {
                    std::uint64_t sum = 0;
                    for (int b = 0; b < 4; ++b)
                        if (v & (1 << b)) sum ^= columns[4 * g + b];
                    table_[p][g][v] = sum;
                }
            }
            for (std::uint64_t& c : columns) c = apply(p, c);  // squaring: T^(2^(p+1)) = T^(2^p) T^(2^p)
        }
    }

    std::uint64_t apply(const int p, const std::uint64_t x) const
    {
        std::uint64_t y = 0;
        for (int g = 0; g < 16; ++g) y ^= table_[p][g][(x >> (4 * g)) & 15];
        return y;
    }

private:
    std::uint64_t table_[64][16][16];
};

const jump_tables& tables()
{
    static const jump_tables t;
    return t;
}

std::atomic<bool> scalar_forced{false};

// ---- the plain loop, and the draws of a transposed row

template <typename T, typename Draw>
void plain_loop(T* out, const std::int64_t n, xs64ss_state* state, Draw draw)
{
    xs64ss_state s = *state;
    for (std::int64_t i = 0; i < n; ++i) out[i] = draw(&s);
    *state = s;
}

// The plain loop's draws: the library's own functions.
constexpr auto draw_randf = [](xs64ss_state* s) { return random::randf(s); };
constexpr auto draw_rand = [](xs64ss_state* s) { return random::rand(s); };
constexpr auto draw_randnf = [](xs64ss_state* s) { return random::randnf(s); };
constexpr auto draw_randn = [](xs64ss_state* s) { return random::randn(s); };

struct randint_draw {
    int low;
    int high;
    int operator()(xs64ss_state* s) const { return random::randint(low, high, s); }
};

#if DORIDUZ_LANES_AVX2

#define DORIDUZ_AVX2 __attribute__((target("avx2")))

// randnf's and randn's arithmetic on their two engine outputs.
float normalf_of(const std::uint32_t ua, const std::uint32_t ub)
{
    const float a = static_cast<float>(ua) * 0x1p-32f;
    const float b = static_cast<float>(ub) * 0x1p-32f;
    const float r = ::sqrtf(-2.0f * ::logf(a));
    return ::cosf(b * random::rand_twopif) * r;
}

double normal_of(const std::uint32_t ua, const std::uint32_t ub)
{
    const double a = static_cast<double>(ua) * 0x1p-32;
    const double b = static_cast<double>(ub) * 0x1p-32;
    const double r = ::sqrt(-2.0 * ::log(a));
    return ::cos(b * random::rand_twopi) * r;
}

template <typename T, T (*normal)(std::uint32_t, std::uint32_t)>
void normals_of_row(T* out, const std::uint32_t* words)
{
    for (int k = 0; k < 4; ++k) out[k] = normal(words[2 * k], words[2 * k + 1]);
}

// |high - low| as randint reduces by it (v % d = v mod |d| for v >= 0); an
// empty range gives 1, so that every remainder is 0 as randint's is.
double randint_modulus(const int low, const int high)
{
    const int d = static_cast<int>(static_cast<std::uint32_t>(high) - static_cast<std::uint32_t>(low));
    if (d == 0) return 1.0;
    return d < 0 ? -static_cast<double>(d) : static_cast<double>(d);
}

bool cpu_has_avx2()
{
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
}

// Shorter shares cost more in jumps than the lanes save.
constexpr std::int64_t min_laned_words = 128;

struct lanes8 {
    __m256i s0;
    __m256i s1;
};

template <int K>
DORIDUZ_AVX2 inline __m256i rotl(const __m256i x)
{
    return _mm256_or_si256(_mm256_slli_epi32(x, K), _mm256_srli_epi32(x, 32 - K));
}

// xs64ss_next in every lane; r * 5 as r << 2 + r.
DORIDUZ_AVX2 inline __m256i next(lanes8& e)
{
    const __m256i r = rotl<5>(_mm256_mullo_epi32(e.s0, _mm256_set1_epi32(static_cast<int>(0x9E3779BBu))));
    const __m256i s1 = _mm256_xor_si256(e.s1, e.s0);
    e.s0 = _mm256_xor_si256(_mm256_xor_si256(rotl<26>(e.s0), s1), _mm256_slli_epi32(s1, 9));
    e.s1 = rotl<13>(s1);
    return _mm256_add_epi32(_mm256_slli_epi32(r, 2), r);
}

// Written out, not looped: the compiler then keeps the rows in registers.
template <std::size_t... K>
DORIDUZ_AVX2 inline void steps(lanes8& e, __m256i (&r)[8], std::index_sequence<K...>)
{
    ((r[K] = next(e)), ...);  // in step order
}

// The four 4x4 blocks of rows a ... d (each 128-bit half on its own).
DORIDUZ_AVX2 inline void transpose4(__m256i& a, __m256i& b, __m256i& c, __m256i& d)
{
    const __m256i ab_lo = _mm256_unpacklo_epi32(a, b);
    const __m256i ab_hi = _mm256_unpackhi_epi32(a, b);
    const __m256i cd_lo = _mm256_unpacklo_epi32(c, d);
    const __m256i cd_hi = _mm256_unpackhi_epi32(c, d);
    a = _mm256_unpacklo_epi64(ab_lo, cd_lo);
    b = _mm256_unpackhi_epi64(ab_lo, cd_lo);
    c = _mm256_unpacklo_epi64(ab_hi, cd_hi);
    d = _mm256_unpackhi_epi64(ab_hi, cd_hi);
}

DORIDUZ_AVX2 inline void swap_halves(__m256i& low, __m256i& high)
{
    const __m256i l = _mm256_permute2x128_si256(low, high, 0x20);
    high = _mm256_permute2x128_si256(low, high, 0x31);
    low = l;
}

// r[k] holds step k of lanes 0 ... 7; afterwards r[l] holds steps 0 ... 7 of lane l.
DORIDUZ_AVX2 inline void transpose8(__m256i (&r)[8])
{
    transpose4(r[0], r[1], r[2], r[3]);
    transpose4(r[4], r[5], r[6], r[7]);
    swap_halves(r[0], r[4]);
    swap_halves(r[1], r[5]);
    swap_halves(r[2], r[6]);
    swap_halves(r[3], r[7]);
}

template <typename Sink, std::size_t... L>
DORIDUZ_AVX2 inline void emit_rows(const Sink& sink, const std::int64_t w, const __m256i (&r)[8],
                                   std::index_sequence<L...>)
{
    (sink(L, w, r[L]), ...);
}

// float(u) * 2^-32 rounded to nearest even, as randf's conversion (AVX2
// converts only signed words). Each 16-bit half goes into the mantissa of a
// float whose last place is worth its weight: high = 2^7 + h 2^-16 and
// low = 2^-9 + l 2^-32, both exact; high - (2^7 + 2^-9) is exact too, and the
// one rounding is in the sum, h 2^-16 + l 2^-32 = u 2^-32.
DORIDUZ_AVX2 inline __m256 unit_floats(const __m256i u)
{
    const __m256i high = _mm256_or_si256(_mm256_srli_epi32(u, 16), _mm256_set1_epi32(0x43000000));
    const __m256i low = _mm256_or_si256(_mm256_and_si256(u, _mm256_set1_epi32(0xFFFF)), _mm256_set1_epi32(0x3B000000));
    const __m256 high_part = _mm256_sub_ps(_mm256_castsi256_ps(high), _mm256_set1_ps(0x1p7f + 0x1p-9f));
    return _mm256_add_ps(high_part, _mm256_castsi256_ps(low));
}

// double(u) * 2^-32, exact: u - 2^31 converts as a signed word, + 2^31 is exact.
DORIDUZ_AVX2 inline __m256d unit_doubles(const __m128i u)
{
    const __m256d d = _mm256_cvtepi32_pd(_mm_xor_si128(u, _mm_set1_epi32(INT_MIN)));
    return _mm256_mul_pd(_mm256_add_pd(d, _mm256_set1_pd(0x1p31)), _mm256_set1_pd(0x1p-32));
}

// v mod m for v < 2^16 and integer m in 1 ... 2^31, exact: v / m is either an
// integer or at least 1/m >= 2^-31 away from one, which is more than half an
// ulp of any quotient below 2^16, so the rounded quotient has the same floor.
DORIDUZ_AVX2 inline __m128i remainders(const __m128i v, const __m256d m)
{
    const __m256d x = _mm256_cvtepi32_pd(v);
    const __m256d q = _mm256_floor_pd(_mm256_div_pd(x, m));
    return _mm256_cvttpd_epi32(_mm256_sub_pd(x, _mm256_mul_pd(q, m)));
}

// Each sink takes lane l's words w ... w + 7 of its chunk (chunk = lane_words
// words, lane_words / WordsPerDraw draws) and stores their draws.
struct randf_sink {
    static constexpr int words_per_draw = 1;
    float* out;
    std::int64_t lane_draws;
    DORIDUZ_AVX2 void operator()(const int l, const std::int64_t w, const __m256i u) const
    {
        _mm256_storeu_ps(out + l * lane_draws + w, unit_floats(u));
    }
};

struct rand_sink {
    static constexpr int words_per_draw = 1;
    double* out;
    std::int64_t lane_draws;
    DORIDUZ_AVX2 void operator()(const int l, const std::int64_t w, const __m256i u) const
    {
        double* p = out + l * lane_draws + w;
        _mm256_storeu_pd(p, unit_doubles(_mm256_castsi256_si128(u)));
        _mm256_storeu_pd(p + 4, unit_doubles(_mm256_extracti128_si256(u, 1)));
    }
};

struct randint_sink {
    static constexpr int words_per_draw = 1;
    int* out;
    std::int64_t lane_draws;
    int low;
    double modulus;
    DORIDUZ_AVX2 void operator()(const int l, const std::int64_t w, const __m256i u) const
    {
        const __m256i v = _mm256_and_si256(_mm256_srli_epi32(u, 1), _mm256_set1_epi32(0xFFFF));
        const __m256d m = _mm256_set1_pd(modulus);
        const __m128i lo = remainders(_mm256_castsi256_si128(v), m);
        const __m128i hi = remainders(_mm256_extracti128_si256(v, 1), m);
        const __m256i r = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + l * lane_draws + w),
                            _mm256_add_epi32(r, _mm256_set1_epi32(low)));
    }
};

// The normals' arithmetic is the C library's, one pair of words at a time.
template <typename T, T (*normal)(std::uint32_t, std::uint32_t)>
struct normal_sink {
    static constexpr int words_per_draw = 2;
    T* out;
    std::int64_t lane_draws;
    DORIDUZ_AVX2 void operator()(const int l, const std::int64_t w, const __m256i u) const
    {
        alignas(32) std::uint32_t words[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(words), u);
        normals_of_row<T, normal>(out + l * lane_draws + w / 2, words);
    }
};

// Runs the eight lanes over lane_words words each (a multiple of 8) and
// leaves state after all 8 * lane_words of them.
template <typename Sink>
DORIDUZ_AVX2 void run_lanes(xs64ss_state* state, const std::int64_t lane_words, const Sink sink)
{
    alignas(32) std::uint32_t s0[8];
    alignas(32) std::uint32_t s1[8];
    xs64ss_state s = *state;
    for (int l = 0; l < 8; ++l) {
        if (l > 0) xs64ss_advance(&s, static_cast<std::uint64_t>(lane_words));
        s0[l] = s.s[0];
        s1[l] = s.s[1];
    }
    lanes8 e{_mm256_load_si256(reinterpret_cast<const __m256i*>(s0)),
             _mm256_load_si256(reinterpret_cast<const __m256i*>(s1))};
    for (std::int64_t w = 0; w < lane_words; w += 8) {
        __m256i r[8];
        steps(e, r, std::make_index_sequence<8>());
        transpose8(r);
        emit_rows(sink, w, r, std::make_index_sequence<8>());
    }
    _mm256_store_si256(reinterpret_cast<__m256i*>(s0), e.s0);
    _mm256_store_si256(reinterpret_cast<__m256i*>(s1), e.s1);
    *state = xs64ss_state(s0[7], s1[7]);
}

// The lanes over the longest prefix of whole rows, then the plain loop.
template <typename T, typename Sink, typename Draw>
void share_fill(T* out, const std::int64_t n, xs64ss_state* state, Sink sink, Draw draw)
{
    constexpr int draws_per_row = 8 / Sink::words_per_draw;
    std::int64_t done = 0;
    if (lanes_active() && n * Sink::words_per_draw >= min_laned_words) {
        sink.out = out;
        sink.lane_draws = n / (8 * draws_per_row) * draws_per_row;
        run_lanes(state, sink.lane_draws * Sink::words_per_draw, sink);
        done = 8 * sink.lane_draws;
    }
    plain_loop(out + done, n - done, state, draw);
}

#endif

}  // namespace

void xs64ss_advance(xs64ss_state* state, std::uint64_t steps)
{
    const jump_tables& t = tables();
    std::uint64_t x = packed(*state);
    for (int p = 0; steps != 0; ++p, steps >>= 1)
        if (steps & 1) x = t.apply(p, x);
    *state = unpacked(x);
}

void force_scalar_fills(const bool on) { scalar_forced.store(on, std::memory_order_relaxed); }

#if DORIDUZ_LANES_AVX2

bool lanes_active() { return cpu_has_avx2() && !scalar_forced.load(std::memory_order_relaxed); }

void share_randf(float* out, const std::int64_t n, xs64ss_state* state)
{
    share_fill(out, n, state, randf_sink{}, draw_randf);
}

void share_rand(double* out, const std::int64_t n, xs64ss_state* state)
{
    share_fill(out, n, state, rand_sink{}, draw_rand);
}

void share_randnf(float* out, const std::int64_t n, xs64ss_state* state)
{
    share_fill(out, n, state, normal_sink<float, normalf_of>{}, draw_randnf);
}

void share_randn(double* out, const std::int64_t n, xs64ss_state* state)
{
    share_fill(out, n, state, normal_sink<double, normal_of>{}, draw_randn);
}

void share_randint(int* out, const std::int64_t n, const int low, const int high, xs64ss_state* state)
{
    share_fill(out, n, state, randint_sink{nullptr, 0, low, randint_modulus(low, high)}, randint_draw{low, high});
}

#else

// No lanes on this CPU family.
bool lanes_active() { return false; }

void share_randf(float* out, const std::int64_t n, xs64ss_state* state) { plain_loop(out, n, state, draw_randf); }
void share_rand(double* out, const std::int64_t n, xs64ss_state* state) { plain_loop(out, n, state, draw_rand); }
void share_randnf(float* out, const std::int64_t n, xs64ss_state* state) { plain_loop(out, n, state, draw_randnf); }
void share_randn(double* out, const std::int64_t n, xs64ss_state* state) { plain_loop(out, n, state, draw_randn); }

void share_randint(int* out, const std::int64_t n, const int low, const int high, xs64ss_state* state)
{
    plain_loop(out, n, state, randint_draw{low, high});
}

#endif

}  // namespace doriduz::detail
