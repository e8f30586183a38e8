// Warp matrix functions of the CPU runtime (private: include <mma.h>).
//
// A fragment holds the lane's share of a tile: element e of the tile (row-major
// over its rows and columns) belongs to lane e % 32, at x[e / 32]. Loads and
// stores move each lane's own elements; mma_sync is a warp operation that
// gathers the warp's fragments in the warp's scratch (the block runs on one
// CPU thread), and each lane computes its elements of D. The arithmetic is
// exact in the inputs' precision: every product is exact, and each element
// accumulates in D's type in k order, one rounding a step (float and double:
// the sum of the exact product; __half: a fused multiply-add; int: exact,
// then wrapped to 32 bits, or clamped with satf).
#pragma once

#ifndef QORCURT_RUNTIME_INCLUDED
#error "qorcurt/detail/wmma.hpp is private: include <mma.h>"
#endif

#include "qorcurt/bfloat16.hpp"
#include "qorcurt/half.hpp"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

namespace nvcuda::wmma {

struct matrix_a {};
struct matrix_b {};
struct accumulator {};
struct row_major {};
struct col_major {};
enum layout_t { mem_row_major, mem_col_major };

namespace precision {
// Inputs of 19 bits (a float's sign, exponent and top 10 fraction bits),
// kept in floats.
struct tf32 {};
}  // namespace precision

// The float nearest x with a tf32 fraction, ties away from zero.
inline float __float_to_tf32(float x)
{
    if (!std::isfinite(x)) return x;
    std::uint32_t bits = 0;
    std::memcpy(&bits, &x, sizeof bits);
    bits = (bits + 0x1000u) & ~0x1fffu;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

namespace detail {

template <typename T>
struct storage {
    using type = T;
};
template <>
struct storage<precision::tf32> {
    using type = float;
};

// Rows and columns of the tile a fragment holds.
template <typename Use, int M, int N, int K>
struct tile_shape;
template <int M, int N, int K>
struct tile_shape<matrix_a, M, N, K> {
    static constexpr int rows = M, cols = K;
};
template <int M, int N, int K>
struct tile_shape<matrix_b, M, N, K> {
    static constexpr int rows = K, cols = N;
};
template <int M, int N, int K>
struct tile_shape<accumulator, M, N, K> {
    static constexpr int rows = M, cols = N;
};

template <int M, int N, int K>
constexpr bool sixteen_deep = K == 16 && ((M == 16 && N == 16) || (M == 32 && N == 8) || (M == 8 && N == 32));

// The documented multiplicands of each shape, and what they accumulate into.
template <typename T, int M, int N, int K>
constexpr bool multiplicand()
{
    if constexpr (std::is_same_v<T, __half> || std::is_same_v<T, __nv_bfloat16> || std::is_same_v<T, signed char> ||
                  std::is_same_v<T, unsigned char>)
        return sixteen_deep<M, N, K>;
    else if constexpr (std::is_same_v<T, precision::tf32>)
        return M == 16 && N == 16 && K == 8;
    else if constexpr (std::is_same_v<T, double>)
        return M == 8 && N == 8 && K == 4;
    else
        return false;
}
template <typename In, typename Acc>
constexpr bool accumulates_into()
{
    if constexpr (std::is_same_v<In, __half>)
        return std::is_same_v<Acc, __half> || std::is_same_v<Acc, float>;
    else if constexpr (std::is_same_v<In, __nv_bfloat16> || std::is_same_v<In, precision::tf32>)
        return std::is_same_v<Acc, float>;
    else if constexpr (std::is_same_v<In, signed char> || std::is_same_v<In, unsigned char>)
        return std::is_same_v<Acc, int>;
    else
        return std::is_same_v<In, double> && std::is_same_v<Acc, double>;
}
template <typename Use, typename T, int M, int N, int K>
constexpr bool documented()
{
    if constexpr (std::is_same_v<Use, accumulator>)
        return (sixteen_deep<M, N, K> && (accumulates_into<__half, T>() || std::is_same_v<T, int>)) ||
               (M == 16 && N == 16 && K == 8 && std::is_same_v<T, float>) ||
               (M == 8 && N == 8 && K == 4 && std::is_same_v<T, double>);
    else
        return multiplicand<T, M, N, K>();
}

template <typename T>
struct identity {
    using type = T;
};

// Every lane of the warp takes part in a warp matrix function.
inline void require_whole_warp(const char* what)
{
    if (qorcurt::detail::active_lanes() != 0xffffffffu) qorcurt::detail::fail_block(what);
}
inline unsigned int lane() { return (threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z)) % 32; }
inline unsigned int warp_index() { return (threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z)) / 32; }

// mptr aligned to 32 bytes and rows (or columns) that start 16 bytes apart.
template <typename T>
void check_memory(const T* mptr, unsigned int ldm, const char* what)
{
    if (reinterpret_cast<std::uintptr_t>(mptr) % 32 != 0 || (ldm * sizeof(T)) % 16 != 0)
        qorcurt::detail::fail_block(what);
}

}  // namespace detail

template <typename Use, int M, int N, int K, typename T, typename Layout = void>
class fragment {
    static_assert(detail::documented<Use, T, M, N, K>(),
                  "nvcuda::wmma::fragment: not a documented shape and element type");
    static_assert(std::is_same_v<Use, accumulator> == std::is_void_v<Layout>,
                  "nvcuda::wmma::fragment: matrix_a and matrix_b take row_major or col_major, accumulators none");

public:
    using element_type = typename detail::storage<T>::type;
    using storage_element_type = T;
    static constexpr int rows = detail::tile_shape<Use, M, N, K>::rows;
    static constexpr int cols = detail::tile_shape<Use, M, N, K>::cols;
    static constexpr int num_elements = rows * cols / 32;
    element_type x[num_elements];
};

namespace detail {

// Where element (r, c) of a tile lies in memory.
inline unsigned int offset(int r, int c, unsigned int ldm, bool row_major_memory)
{
    return row_major_memory ? static_cast<unsigned int>(r) * ldm + static_cast<unsigned int>(c)
                            : static_cast<unsigned int>(c) * ldm + static_cast<unsigned int>(r);
}

template <typename Frag, typename P>
void load(Frag& f, const P* mptr, unsigned int ldm, bool row_major_memory)
{
    require_whole_warp("load_matrix_sync: every lane of the warp must take part");
    check_memory(mptr, ldm, "load_matrix_sync: mptr must be 32-byte aligned and ldm a multiple of 16 bytes");
    __syncwarp();
    for (int i = 0; i < Frag::num_elements; ++i) {
        const int e = i * 32 + static_cast<int>(lane());
        f.x[i] = mptr[offset(e / Frag::cols, e % Frag::cols, ldm, row_major_memory)];
    }
}

template <typename Frag, typename P>
void store(P* mptr, const Frag& f, unsigned int ldm, bool row_major_memory)
{
    require_whole_warp("store_matrix_sync: every lane of the warp must take part");
    check_memory(mptr, ldm, "store_matrix_sync: mptr must be 32-byte aligned and ldm a multiple of 16 bytes");
    __syncwarp();
    for (int i = 0; i < Frag::num_elements; ++i) {
        const int e = i * 32 + static_cast<int>(lane());
        mptr[offset(e / Frag::cols, e % Frag::cols, ldm, row_major_memory)] = f.x[i];
    }
}

// The warp's room for A, B and C of one mma_sync, within the block's scratch.
constexpr std::size_t warp_scratch_bytes = 4096;
inline thread_local std::vector<unsigned char> mma_scratch;
inline unsigned char* warp_scratch()
{
    const std::size_t warps = (blockDim.x * blockDim.y * blockDim.z + 31) / 32;
    if (mma_scratch.size() < warps * warp_scratch_bytes) mma_scratch.resize(warps * warp_scratch_bytes);
    return mma_scratch.data() + warp_index() * warp_scratch_bytes;
}

// The lane's elements at their places in the tile at tile.
template <typename Frag>
void put_elements(unsigned char* tile, const Frag& f)
{
    using E = typename Frag::element_type;
    for (int i = 0; i < Frag::num_elements; ++i)
        std::memcpy(tile + (static_cast<std::size_t>(i) * 32 + lane()) * sizeof(E), &f.x[i], sizeof(E));
}
template <typename E>
E element(const unsigned char* tile, int e)
{
    E v;
    std::memcpy(static_cast<void*>(&v), tile + static_cast<std::size_t>(e) * sizeof(E), sizeof(E));
    return v;
}

// A tf32 input keeps its top 19 bits, as the tensor cores read it.
template <typename In>
float as_float(typename storage<In>::type v)
{
    if constexpr (std::is_same_v<In, precision::tf32>) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &v, sizeof bits);
        bits &= ~0x1fffu;
        float f = 0;
        std::memcpy(&f, &bits, sizeof f);
        return f;
    } else {
        return static_cast<float>(v);
    }
}

// One element of D: c, then each k in order.
template <typename In, typename Acc, typename CElem, typename AElem, typename BElem>
Acc dot(CElem c, const AElem* a_row, const BElem* b_col, int k_count, bool satf)
{
    if constexpr (std::is_same_v<Acc, int>) {
        long long sum = static_cast<long long>(c);
        for (int k = 0; k < k_count; ++k) sum += static_cast<long long>(a_row[k]) * static_cast<long long>(b_col[k]);
        if (satf) return sum > INT_MAX ? INT_MAX : sum < INT_MIN ? INT_MIN : static_cast<int>(sum);
        return static_cast<int>(static_cast<std::uint32_t>(static_cast<unsigned long long>(sum)));
    } else {
        Acc d = static_cast<Acc>(c);
        for (int k = 0; k < k_count; ++k) {
            if constexpr (std::is_same_v<Acc, __half>)
                d = __hfma(a_row[k], b_col[k], d);
            else if constexpr (std::is_same_v<Acc, double>)
                d = std::fma(a_row[k], b_col[k], d);
            else
                d = d + as_float<In>(a_row[k]) * as_float<In>(b_col[k]);  // the product is exact
        }
        if (!satf) return d;
        const double v = static_cast<double>(d);
        if (std::isnan(v)) return static_cast<Acc>(0.0f);
        if (std::isinf(v)) {
            const double most = std::is_same_v<Acc, __half> ? 65504.0 : std::is_same_v<Acc, float> ? FLT_MAX : DBL_MAX;
            return static_cast<Acc>(v > 0 ? most : -most);
        }
        return d;
    }
}

}  // namespace detail

template <typename Use, int M, int N, int K, typename T, typename Layout>
void fill_fragment(fragment<Use, M, N, K, T, Layout>& f,
                   const typename detail::identity<typename fragment<Use, M, N, K, T, Layout>::element_type>::type& v)
{
    for (auto& e : f.x) e = v;
}

template <typename Use, int M, int N, int K, typename T, typename Layout>
void load_matrix_sync(
    fragment<Use, M, N, K, T, Layout>& f,
    const typename detail::identity<typename fragment<Use, M, N, K, T, Layout>::element_type>::type* mptr,
    unsigned int ldm)
{
    static_assert(!std::is_void_v<Layout>, "load_matrix_sync: an accumulator's load names its layout_t");
    detail::load(f, mptr, ldm, std::is_same_v<Layout, row_major>);
}
template <int M, int N, int K, typename T>
void load_matrix_sync(
    fragment<accumulator, M, N, K, T>& f,
    const typename detail::identity<typename fragment<accumulator, M, N, K, T>::element_type>::type* mptr,
    unsigned int ldm, layout_t layout)
{
    detail::load(f, mptr, ldm, layout == mem_row_major);
}
template <int M, int N, int K, typename T>
void store_matrix_sync(typename detail::identity<typename fragment<accumulator, M, N, K, T>::element_type>::type* mptr,
                       const fragment<accumulator, M, N, K, T>& f, unsigned int ldm, layout_t layout)
{
    detail::store(mptr, f, ldm, layout == mem_row_major);
}

// D = A B + C over the warp; d may be c.
template <int M, int N, int K, typename In, typename LayoutA, typename LayoutB, typename AccD, typename AccC>
void mma_sync(fragment<accumulator, M, N, K, AccD>& d, const fragment<matrix_a, M, N, K, In, LayoutA>& a,
              const fragment<matrix_b, M, N, K, In, LayoutB>& b, const fragment<accumulator, M, N, K, AccC>& c,
              bool satf = false)
{
    static_assert(detail::accumulates_into<In, AccD>() && detail::accumulates_into<In, AccC>(),
                  "mma_sync: these multiplicands do not accumulate into that type");
    using AE = typename fragment<matrix_a, M, N, K, In, LayoutA>::element_type;
    using BE = typename fragment<matrix_b, M, N, K, In, LayoutB>::element_type;
    using CE = typename fragment<accumulator, M, N, K, AccC>::element_type;
    static_assert(M * K * sizeof(AE) + K * N * sizeof(BE) + M * N * sizeof(CE) <= detail::warp_scratch_bytes,
                  "mma_sync: the tiles exceed the warp's scratch");
    detail::require_whole_warp("mma_sync: every lane of the warp must take part");
    constexpr std::size_t b_at = M * K * sizeof(AE), c_at = b_at + K * N * sizeof(BE);
    unsigned char* scratch = detail::warp_scratch();
    detail::put_elements(scratch, a);
    detail::put_elements(scratch + b_at, b);
    detail::put_elements(scratch + c_at, c);
    __syncwarp();
    scratch = detail::warp_scratch();
    AE a_row[K];
    BE b_col[K];
    for (int i = 0; i < fragment<accumulator, M, N, K, AccD>::num_elements; ++i) {
        const int e = i * 32 + static_cast<int>(detail::lane());
        const int r = e / N, col = e % N;
        for (int k = 0; k < K; ++k) {
            a_row[k] = detail::element<AE>(scratch, r * K + k);
            b_col[k] = detail::element<BE>(scratch + b_at, k * N + col);
        }
        d.x[i] = detail::dot<In, AccD>(detail::element<CE>(scratch + c_at, e), a_row, b_col, K, satf);
    }
    __syncwarp();
}

}  // namespace nvcuda::wmma
