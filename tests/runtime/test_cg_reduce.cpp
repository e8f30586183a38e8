// Tile reductions and scans of cooperative groups, for every tile size and
// the toolkit's operators, against host computations in the documented
// order; and tile shuffles of values wider than a register.
#include "support.hpp"

#include <cooperative_groups.h>
#include <cooperative_groups/reduce.h>
#include <cooperative_groups/scan.h>
#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <cstdint>
#include <random>
#include <type_traits>
#include <utility>
#include <vector>

namespace cg = cooperative_groups;

namespace {

// 64 threads are a multiple of the tile sizes tested, up to 32, so no tile is partial or crosses a
// block. n is the number of values in the whole grid.
constexpr int blocks = 2, threads = 64, n = blocks * threads;

// 24 bytes: a shuffle moves it in three pieces. Its combination is not
// commutative (first keeps the left operand), so the order shows.
struct summary {
    // Starts at 1 per thread, so after a reduction it is the number of values merged; a value
    // dropped or taken twice shows here.
    int count;
    int first;
    double total;
};
struct merge_summaries {
    summary operator()(const summary& a, const summary& b) const
    {
        // Grouping does not matter for count and first, but swapping the operands changes first,
        // and total depends on the grouping through rounding.
        return {a.count + b.count, a.first, a.total + b.total};
    }
};
bool operator==(const summary& a, const summary& b)
{
    return a.count == b.count && a.first == b.first && doriduz_test::same_value(a.total, b.total);
}

// Bit for bit: floating-point results must be those of the stated order.
template <typename T>
bool identical(const T& a, const T& b)
{
    // A half is compared by its 16-bit pattern, so two values that differ only in the sign of zero
    // count as different.
    if constexpr (std::is_same_v<T, __half>)
        return __half_as_ushort(a) == __half_as_ushort(b);
    else
        return doriduz_test::same_value(a, b);
}

// Size must be a compile-time constant for thread_block_tile, hence one kernel per size. All
// threads make the three collective calls in the same order.
template <unsigned int Size, typename T, typename Op>
__global__ void reduce_and_scan_kf(const T* in, T* reduced, T* inclusive, T* exclusive)
{
    const cg::thread_block block = cg::this_thread_block();
    const cg::thread_block_tile<Size> tile = cg::tiled_partition<Size>(block);
    // Index in the grid. A tile's values are neighbours in the input, which lets the host find
    // them by dividing by Size.
    const unsigned int i = blockIdx.x * blockDim.x + threadIdx.x;
    reduced[i] = cg::reduce(tile, in[i], Op());
    inclusive[i] = cg::inclusive_scan(tile, in[i], Op());
    exclusive[i] = cg::exclusive_scan(tile, in[i], Op());
}

// The documented orders: a balanced tree for reduce, doubling steps for scans.
template <typename T, typename Op>
T tree(const T* v, unsigned int count, Op op)
{
    // Halves the range, so count must be a power of two; with 3, both halves would have one
    // element and the last would be lost. The lower ranks stay on the left: 4 values give
    // op(op(v0, v1), op(v2, v3)).
    return count == 1 ? v[0] : op(tree(v, count / 2, op), tree(v + count / 2, count / 2, op));
}
template <typename T, typename Op>
std::vector<T> doubling_scan(std::vector<T> v, unsigned int size, Op op)
{
    // Handles all tiles of the input in one pass per step. With size 1 no step runs and the scan
    // is the input itself.
    for (unsigned int d = 1; d < size; d *= 2) {
        // The copy keeps a step from reading results of the same step.
        const std::vector<T> before = v;
        // i % size is the rank in the tile, and ranks below d are already complete, which also
        // keeps i - d inside the tile. Element 6 at size 4 becomes v5+v6, then v4+(v5+v6).
        for (std::size_t i = 0; i < v.size(); ++i)
            if (i % size >= d) v[i] = op(before[i - d], before[i]);
    }
    return v;
}

template <unsigned int Size, typename T, typename Op>
void check_tile_size(const std::vector<T>& in)
{
    doriduz_test::device_vector<T> din(in), reduced(n), inclusive(n), exclusive(n);
    ASSERT_EQ(qorcurt::launch(reduce_and_scan_kf<Size, T, Op>, dim3(blocks), dim3(threads), din.get(), reduced.get(),
                              inclusive.get(), exclusive.get()),
              cudaSuccess);
    const std::vector<T> r = reduced.to_host(), inc = inclusive.to_host(), exc = exclusive.to_host();
    const std::vector<T> scan = doubling_scan(in, Size, Op());
    for (int i = 0; i < n; ++i) {
        // The tile's first element: for i = 37 and size 8 it is 32. The casts keep the arithmetic
        // signed like i.
        const int first = i / static_cast<int>(Size) * static_cast<int>(Size);
        EXPECT_TRUE(identical(r[i], tree(&in[first], Size, Op()))) << "tile size " << Size << ", thread " << i;
        EXPECT_TRUE(identical(inc[i], scan[i])) << "tile size " << Size << ", thread " << i;
        // The first rank expects T{} whatever the operator is, so 0 for less and greater as well,
        // not an identity such as the largest int.
        EXPECT_TRUE(identical(exc[i], i == first ? T{} : scan[i - 1])) << "tile size " << Size << ", thread " << i;
    }
}

// The fold over the comma operator launches the kernel once per size, in the order listed.
template <typename T, typename Op, unsigned int... Sizes>
void check_tile_sizes(const std::vector<T>& in, std::integer_sequence<unsigned int, Sizes...>)
{
    (check_tile_size<Sizes, T, Op>(in), ...);
}
template <typename T, typename Op>
void check_every_tile_size(const std::vector<T>& in)
{
    check_tile_sizes<T, Op>(in, std::integer_sequence<unsigned int, 1, 2, 4, 8, 16, 32>{});
}

// The seed is fixed per call, so the values repeat from run to run on the same library.
template <typename T, typename Dist>
std::vector<T> random_values(Dist dist, unsigned int seed)
{
    std::mt19937 engine(seed);
    std::vector<T> v(n);
    for (T& x : v) x = static_cast<T>(dist(engine));
    return v;
}

TEST(TileReduce, IntegerOperatorsAreExact)
{
    REQUIRE_DEVICE();
    // A tile of 32 sums to at most 32 million in magnitude, so the signed additions cannot
    // overflow.
    const auto ints = random_values<int>(std::uniform_int_distribution<int>(-1000000, 1000000), 1);
    const auto bits = random_values<unsigned int>(std::uniform_int_distribution<unsigned int>(), 2);
    check_every_tile_size<int, cg::plus<int>>(ints);
    check_every_tile_size<int, cg::less<int>>(ints);
    check_every_tile_size<int, cg::greater<int>>(ints);
    check_every_tile_size<unsigned int, cg::bit_and<unsigned int>>(bits);
    check_every_tile_size<unsigned int, cg::bit_or<unsigned int>>(bits);
    check_every_tile_size<unsigned int, cg::bit_xor<unsigned int>>(bits);
    // These sums do overflow, but unsigned arithmetic wraps modulo 2^64, which keeps them
    // independent of the order.
    check_every_tile_size<unsigned long long, cg::plus<unsigned long long>>(
        random_values<unsigned long long>(std::uniform_int_distribution<unsigned long long>(), 3));
}

// Floating-point sums depend on the order: each result is the documented
// order's to the bit, and the same on every thread of a tile.
TEST(TileReduce, FloatingPointFollowsTheDocumentedOrder)
{
    REQUIRE_DEVICE();
    check_every_tile_size<float, cg::plus<float>>(
        random_values<float>(std::uniform_real_distribution<float>(-1.0f, 1.0f), 4));
    check_every_tile_size<double, cg::plus<double>>(
        random_values<double>(std::uniform_real_distribution<double>(-1e10, 1e10), 5));
    check_every_tile_size<float, cg::less<float>>(
        random_values<float>(std::uniform_real_distribution<float>(-1.0f, 1.0f), 6));
}

TEST(TileReduce, AnyCallableOnAWideStruct)
{
    REQUIRE_DEVICE();
    std::vector<summary> in(n);
    // first is the thread's own index, so a reduction must return the tile's lowest: with size 8,
    // thread 13 expects count 8 and first 8. Multiples of 0.1 are mostly inexact, so total is
    // sensitive to the order.
    for (int i = 0; i < n; ++i) in[i] = {1, i, 0.1 * i};
    check_every_tile_size<summary, merge_summaries>(in);
}

TEST(TileReduce, HalfSumsRoundAtEachStep)
{
    REQUIRE_DEVICE();
    std::vector<__half> in(n);
    // The inputs run from 1 to just under 3 in steps of 1/64, which a half holds exactly. From 32
    // up its spacing is 1/32, so the larger tiles' sums have to round.
    for (int i = 0; i < n; ++i) in[i] = __float2half(1.0f + static_cast<float>(i) / 64.0f);
    check_every_tile_size<__half, cg::plus<__half>>(in);
}

struct five_ints {
    int v[5];
};

// Each thread sends five ints; the tile's shuffles move all twenty bytes.
__global__ void wide_shuffles_kf(five_ints* out)
{
    const cg::thread_block_tile<8> tile = cg::tiled_partition<8>(cg::this_thread_block());
    five_ints mine;
    // Encodes sender and position: element 3 from thread 12 is 123, so a piece taken from the
    // wrong thread or put in the wrong place can be told apart.
    for (int k = 0; k < 5; ++k) mine.v[k] = static_cast<int>(threadIdx.x) * 10 + k;
    // A thread owns four consecutive results, in the order of sources in the test.
    out[4 * threadIdx.x] = tile.shfl(mine, 3);
    out[4 * threadIdx.x + 1] = tile.shfl_down(mine, 2);
    out[4 * threadIdx.x + 2] = tile.shfl_up(mine, 1);
    // Pairs ranks whose numbers differ by the bits of 5: 0 with 5, 1 with 4, 2 with 7 and 3 with
    // 6, all inside a tile of 8.
    out[4 * threadIdx.x + 3] = tile.shfl_xor(mine, 5);
}

TEST(TileShuffle, MovesAnyTriviallyCopyableValue)
{
    REQUIRE_DEVICE();
    doriduz_test::device_vector<five_ints> out(4 * 32);
    ASSERT_EQ(qorcurt::launch(wide_shuffles_kf, dim3(1), dim3(32), out.get()), cudaSuccess);
    const std::vector<five_ints> o = out.to_host();
    for (int t = 0; t < 32; ++t) {
        const int base = t / 8 * 8, rank = t % 8;
        // Sources past the tile's end fall back to the thread itself. Thread 14 has base 8 and
        // rank 6, so it expects threads 11, 14, 13 and 11.
        const int sources[4] = {base + 3, rank + 2 < 8 ? t + 2 : t, rank >= 1 ? t - 1 : t, base + (rank ^ 5)};
        for (int s = 0; s < 4; ++s)
            for (int k = 0; k < 5; ++k)
                EXPECT_EQ(o[4 * t + s].v[k], sources[s] * 10 + k) << "thread " << t << ", shuffle " << s;
    }
}

}  // namespace
