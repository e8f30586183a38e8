// Ordinary users' kernels, written as for a GPU: shared memory, block barriers,
// warp shuffles and votes, atomics and cooperative groups, launched with
// <<<...>>> and the launch calls. Each result is compared exactly with a plain
// host computation. The compiler driver builds this file for the CPU runtime;
// nvcc builds it too, and it runs where a GPU is present.
#include "support.hpp"

#include <cooperative_groups.h>
#include <cuda_runtime.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

namespace cg = cooperative_groups;

namespace {

constexpr int tile = 16;

std::vector<float> random_floats(std::size_t n, unsigned int seed)
{
    std::mt19937 engine(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = dist(engine);
    return v;
}

std::vector<int> random_ints(std::size_t n, int lo, int hi, unsigned int seed)
{
    std::mt19937 engine(seed);
    std::uniform_int_distribution<int> dist(lo, hi);
    std::vector<int> v(n);
    for (int& x : v) x = dist(engine);
    return v;
}

// c (m x n) = a (m x k) * b (k x n), through tiles of a and b in shared memory.
__global__ void tiled_multiply_kf(const float* a, const float* b, float* c, int m, int k, int n)
{
    __shared__ float as[tile][tile];
    __shared__ float bs[tile][tile];
    const int row = static_cast<int>(blockIdx.y * tile + threadIdx.y);
    const int col = static_cast<int>(blockIdx.x * tile + threadIdx.x);
    float sum = 0.0f;
    for (int t = 0; t < (k + tile - 1) / tile; ++t) {
        const int ak = t * tile + static_cast<int>(threadIdx.x);
        const int bk = t * tile + static_cast<int>(threadIdx.y);
        as[threadIdx.y][threadIdx.x] = row < m && ak < k ? a[row * k + ak] : 0.0f;
        bs[threadIdx.y][threadIdx.x] = bk < k && col < n ? b[bk * n + col] : 0.0f;
        __syncthreads();
        for (int i = 0; i < tile && t * tile + i < k; ++i) sum += as[threadIdx.y][i] * bs[i][threadIdx.x];
        __syncthreads();
    }
    if (row < m && col < n) c[row * n + col] = sum;
}

TEST(SharedMemory, TiledMultiplyMatchesTheTripleLoop)
{
    REQUIRE_DEVICE();
    const int m = 50, k = 70, n = 40;
    const std::vector<float> a = random_floats(m * k, 1), b = random_floats(k * n, 2);
    std::vector<float> expected(m * n, 0.0f);
    for (int r = 0; r < m; ++r)
        for (int col = 0; col < n; ++col) {
            float sum = 0.0f;
            for (int i = 0; i < k; ++i) sum += a[r * k + i] * b[i * n + col];
            expected[r * n + col] = sum;
        }
    doriduz_test::device_vector<float> da(a), db(b), dc(m * n, -1.0f);
    const cudaLaunchConfig_t config{
        dim3((n + tile - 1) / tile, (m + tile - 1) / tile), dim3(tile, tile), 0, nullptr, nullptr, 0};
    ASSERT_EQ(cudaLaunchKernelEx(&config, tiled_multiply_kf, da.get(), db.get(), dc.get(), m, k, n), cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const std::vector<float> c = dc.to_host();
    for (int i = 0; i < m * n; ++i) ASSERT_TRUE(doriduz_test::same_value(c[i], expected[i])) << "element " << i;
}

// out (cols x rows) = in (rows x cols) transposed, through a padded tile so
// the column reads of the tile hit different banks.
__global__ void transpose_kf(const int* in, int* out, int rows, int cols)
{
    __shared__ int cell[32][33];
    const int x = static_cast<int>(blockIdx.x * 32 + threadIdx.x);
    for (int j = static_cast<int>(threadIdx.y); j < 32; j += static_cast<int>(blockDim.y)) {
        const int y = static_cast<int>(blockIdx.y * 32) + j;
        if (x < cols && y < rows) cell[j][threadIdx.x] = in[y * cols + x];
    }
    __syncthreads();
    const int tx = static_cast<int>(blockIdx.y * 32 + threadIdx.x);
    for (int j = static_cast<int>(threadIdx.y); j < 32; j += static_cast<int>(blockDim.y)) {
        const int ty = static_cast<int>(blockIdx.x * 32) + j;
        if (tx < rows && ty < cols) out[ty * rows + tx] = cell[threadIdx.x][j];
    }
}

TEST(SharedMemory, PaddedTileTransposeMovesEveryElement)
{
    REQUIRE_DEVICE();
    const int rows = 70, cols = 45;
    const std::vector<int> in = random_ints(rows * cols, -1000, 1000, 3);
    doriduz_test::device_vector<int> din(in), dout(rows * cols, 0);
    void* args[] = {&din, &dout, const_cast<int*>(&rows), const_cast<int*>(&cols)};
    int* pin = din.get();
    int* pout = dout.get();
    args[0] = &pin;
    args[1] = &pout;
    ASSERT_EQ(cudaLaunchKernel(transpose_kf, dim3((cols + 31) / 32, (rows + 31) / 32), dim3(32, 8), args, 0, nullptr),
              cudaSuccess);
    const std::vector<int> out = dout.to_host();
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) ASSERT_EQ(out[c * rows + r], in[r * cols + c]);
}

// Per-block sums by a tree in dynamic shared memory of blockDim.x ints.
__global__ void tree_sum_kf(const int* in, int n, int* partial)
{
    extern __shared__ int cache[];
    int sum = 0;
    for (int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x); i < n;
         i += static_cast<int>(gridDim.x * blockDim.x))
        sum += in[i];
    cache[threadIdx.x] = sum;
    __syncthreads();
    for (unsigned int half = blockDim.x / 2; half > 0; half /= 2) {
        if (threadIdx.x < half) cache[threadIdx.x] += cache[threadIdx.x + half];
        __syncthreads();
    }
    if (threadIdx.x == 0) partial[blockIdx.x] = cache[0];
}

TEST(SharedMemory, TreeReductionInDynamicSharedMemoryIsExact)
{
    REQUIRE_DEVICE();
    const int n = 100003;
    const std::vector<int> in = random_ints(n, -50, 50, 4);
    const long long expected = std::accumulate(in.begin(), in.end(), 0LL);
    doriduz_test::device_vector<int> din(in);
    for (int threads : {32, 256, 1024}) {
        const int blocks = 37;
        doriduz_test::device_vector<int> partial(blocks, 0);
        tree_sum_kf<<<blocks, threads, threads * sizeof(int)>>>(din.get(), n, partial.get());
        ASSERT_EQ(cudaGetLastError(), cudaSuccess);
        const std::vector<int> p = partial.to_host();
        EXPECT_EQ(std::accumulate(p.begin(), p.end(), 0LL), expected) << threads << " threads";
    }
}

// Every block sees its own copy of a __shared__ variable, also when blocks run
// at the same time.
__global__ void shared_is_per_block_kf(int* mismatches)
{
    __shared__ unsigned int owner;
    if (threadIdx.x == 0) owner = blockIdx.x;
    __syncthreads();
    for (int round = 0; round < 4; ++round) {
        if (owner != blockIdx.x) atomicAdd(mismatches, 1);
        __syncthreads();
    }
}

TEST(SharedMemory, EachBlockHasItsOwn)
{
    REQUIRE_DEVICE();
    doriduz_test::device_vector<int> mismatches(1, 0);
    shared_is_per_block_kf<<<512, 64>>>(mismatches.get());
    EXPECT_EQ(mismatches.to_host()[0], 0);
}

__global__ void barrier_votes_kf(const int* predicate, int* out)
{
    const int p = predicate[blockIdx.x * blockDim.x + threadIdx.x];
    const int count = __syncthreads_count(p);
    const int all = __syncthreads_and(p);
    const int any = __syncthreads_or(p);
    if (threadIdx.x == blockDim.x - 1) {
        out[3 * blockIdx.x] = count;
        out[3 * blockIdx.x + 1] = all;
        out[3 * blockIdx.x + 2] = any;
    }
}

TEST(Barriers, CountAndOrTellEveryThreadTheBlocksVote)
{
    REQUIRE_DEVICE();
    const int threads = 96;
    // Per block: none true, all true, one true, every third true (with values other than 1).
    std::vector<int> predicate(4 * threads, 0);
    for (int i = 0; i < threads; ++i) {
        predicate[threads + i] = 1;
        predicate[3 * threads + i] = i % 3 == 0 ? -7 : 0;
    }
    predicate[2 * threads + 50] = 1;
    doriduz_test::device_vector<int> dp(predicate), out(12, -1);
    barrier_votes_kf<<<4, threads>>>(dp.get(), out.get());
    const std::vector<int> expected = {0, 0, 0, threads, 1, 1, 1, 0, 1, threads / 3, 0, 1};
    EXPECT_EQ(out.to_host(), expected);
}

// Warp sums by shuffling down, and inclusive warp scans by shuffling up.
template <typename T>
__global__ void warp_reduce_scan_kf(const T* in, T* sums, T* scans)
{
    const unsigned int i = blockIdx.x * blockDim.x + threadIdx.x;
    const unsigned int lane = threadIdx.x % warpSize;
    T sum = in[i];
    for (int offset = warpSize / 2; offset > 0; offset /= 2) sum += __shfl_down_sync(0xffffffffu, sum, offset);
    if (lane == 0) sums[i / warpSize] = sum;
    T scan = in[i];
    for (int offset = 1; offset < warpSize; offset *= 2) {
        const T before = __shfl_up_sync(0xffffffffu, scan, offset);
        if (static_cast<int>(lane) >= offset) scan += before;
    }
    scans[i] = scan;
}

template <typename T>
class WarpShuffles : public testing::Test {};
using warp_value_types = testing::Types<int, unsigned int, long long, unsigned long long, float, double>;
TYPED_TEST_SUITE(WarpShuffles, warp_value_types);

TYPED_TEST(WarpShuffles, ReduceAndScanEveryValueType)
{
    REQUIRE_DEVICE();
    using T = TypeParam;
    const int n = 4 * 128;
    std::vector<T> in(n);
    for (int i = 0; i < n; ++i) in[i] = static_cast<T>((i * 37) % 101) - static_cast<T>(i % 2 == 0 ? 0 : 40);
    doriduz_test::device_vector<T> din(in), sums(n / 32, T(0)), scans(n, T(0));
    warp_reduce_scan_kf<T><<<4, 128>>>(din.get(), sums.get(), scans.get());
    const std::vector<T> s = sums.to_host(), c = scans.to_host();
    for (int w = 0; w < n / 32; ++w) {
        // The tree order of the shuffles: exact for these small integers in any type.
        T total = 0, running = 0;
        for (int l = 0; l < 32; ++l) total += in[w * 32 + l];
        EXPECT_EQ(s[w], total) << "warp " << w;
        for (int l = 0; l < 32; ++l) {
            running += in[w * 32 + l];
            EXPECT_EQ(c[w * 32 + l], running) << "lane " << l;
        }
    }
}

// Per lane: broadcast from lane 5 of its 8-lane segment, butterfly partner,
// ballot, all and any of a predicate, and the out-of-segment shuffles that
// keep the lane's own value.
__global__ void warp_ops_kf(int* out)
{
    const int lane = static_cast<int>(threadIdx.x % warpSize);
    const int v = 100 + lane;
    int* o = out + 8 * threadIdx.x;
    o[0] = __shfl_sync(0xffffffffu, v, 5, 8);
    o[1] = __shfl_xor_sync(0xffffffffu, v, 3);
    o[2] = static_cast<int>(__ballot_sync(0xffffffffu, lane % 3 == 0));
    o[3] = __all_sync(0xffffffffu, lane < 32);
    o[4] = __any_sync(0xffffffffu, lane == 31);
    o[5] = __shfl_down_sync(0xffffffffu, v, 4, 8);
    o[6] = __shfl_up_sync(0xffffffffu, v, 2, 16);
    __syncwarp();
    o[7] = static_cast<int>(__activemask());
}

TEST(Warps, ShufflesAndVotesFollowTheirSegments)
{
    REQUIRE_DEVICE();
    doriduz_test::device_vector<int> out(8 * 64, 0);
    warp_ops_kf<<<1, 64>>>(out.get());
    const std::vector<int> o = out.to_host();
    unsigned int thirds = 0;
    for (int l = 0; l < 32; l += 3) thirds |= 1u << l;
    for (int t = 0; t < 64; ++t) {
        const int lane = t % 32;
        const int* r = &o[8 * t];
        EXPECT_EQ(r[0], 100 + lane / 8 * 8 + 5);
        EXPECT_EQ(r[1], 100 + (lane ^ 3));
        EXPECT_EQ(static_cast<unsigned int>(r[2]), thirds);
        EXPECT_EQ(r[3], 1);
        EXPECT_EQ(r[4], 1);
        EXPECT_EQ(r[5], lane % 8 + 4 < 8 ? 100 + lane + 4 : 100 + lane);
        EXPECT_EQ(r[6], lane % 16 >= 2 ? 100 + lane - 2 : 100 + lane);
        EXPECT_EQ(static_cast<unsigned int>(r[7]), 0xffffffffu);
    }
}

// Counts of 64 bins in shared memory, merged into the global counts.
__global__ void histogram_kf(const int* values, int n, unsigned int* bins)
{
    __shared__ unsigned int local[64];
    for (unsigned int b = threadIdx.x; b < 64; b += blockDim.x) local[b] = 0;
    __syncthreads();
    for (int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x); i < n;
         i += static_cast<int>(gridDim.x * blockDim.x))
        atomicAdd(&local[values[i]], 1u);
    __syncthreads();
    for (unsigned int b = threadIdx.x; b < 64; b += blockDim.x) atomicAdd(&bins[b], local[b]);
}

TEST(Atomics, SharedHistogramCountsEveryValue)
{
    REQUIRE_DEVICE();
    const int n = 200000;
    const std::vector<int> values = random_ints(n, 0, 63, 5);
    std::vector<unsigned int> expected(64, 0);
    for (int v : values) ++expected[v];
    doriduz_test::device_vector<int> dv(values);
    doriduz_test::device_vector<unsigned int> bins(64, 0);
    histogram_kf<<<64, 256>>>(dv.get(), n, bins.get());
    EXPECT_EQ(bins.to_host(), expected);
}

struct counters {
    int add_i;
    unsigned int add_u;
    unsigned long long add_ull;
    float add_f;
    double add_d;
    int sub_i;
    unsigned int sub_u;
    int min_i;
    unsigned int min_u;
    long long min_ll;
    unsigned long long min_ull;
    int max_i;
    unsigned int max_u;
    long long max_ll;
    unsigned long long max_ull;
    unsigned int inc;
    unsigned int dec;
    int cas_i;
    unsigned int cas_u;
    unsigned long long cas_ull;
    unsigned short cas_us;
    unsigned int and_u;
    unsigned long long or_ull;
    int xor_i;
    int exch_i;
    long long exch_sum;
    int add_block;
    unsigned int add_system;
};

// Every atomic from every thread of a grid whose blocks run in parallel.
__global__ void atomics_kf(counters* c)
{
    const int id = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    atomicAdd(&c->add_i, 1);
    atomicAdd(&c->add_u, 2u);
    atomicAdd(&c->add_ull, 1ULL << 33);
    atomicAdd(&c->add_f, 1.0f);
    atomicAdd(&c->add_d, 0.5);
    atomicSub(&c->sub_i, 3);
    atomicSub(&c->sub_u, 1u);
    atomicMin(&c->min_i, id - 1000);
    atomicMin(&c->min_u, static_cast<unsigned int>(id + 5));
    atomicMin(&c->min_ll, -(1LL << 40) - id);
    atomicMin(&c->min_ull, static_cast<unsigned long long>(id) + (1ULL << 40));
    atomicMax(&c->max_i, id - 1000);
    atomicMax(&c->max_u, static_cast<unsigned int>(id));
    atomicMax(&c->max_ll, (1LL << 40) + id);
    atomicMax(&c->max_ull, static_cast<unsigned long long>(id) << 20);
    atomicInc(&c->inc, 6u);
    atomicDec(&c->dec, 6u);
    // Compare-and-swap loops from a guess, never a plain read of the word.
    for (int old = 0, seen; (seen = atomicCAS(&c->cas_i, old, old + 1)) != old;) old = seen;
    for (unsigned int old = 0, seen; (seen = atomicCAS(&c->cas_u, old, old + 2)) != old;) old = seen;
    for (unsigned long long old = 0, seen; (seen = atomicCAS(&c->cas_ull, old, old + 3)) != old;) old = seen;
    for (unsigned short old = 0, seen;
         (seen = atomicCAS(&c->cas_us, old, static_cast<unsigned short>(old + 1))) != old;)
        old = seen;
    atomicAnd(&c->and_u, ~(1u << (id % 32)));
    atomicOr(&c->or_ull, 1ULL << (id % 64));
    atomicXor(&c->xor_i, id);
    atomicAdd(reinterpret_cast<unsigned long long*>(&c->exch_sum),
              static_cast<unsigned long long>(atomicExch(&c->exch_i, id)));
    atomicAdd_block(&c->add_block, 1);
    atomicAdd_system(&c->add_system, 1u);
}

TEST(Atomics, EveryOperationIsAtomicUnderContention)
{
    REQUIRE_DEVICE();
    const int blocks = 300, threads = 128, n = blocks * threads;
    counters start{};
    start.min_i = start.max_i = 0;
    start.min_u = 0xffffffffu;
    start.min_ll = 0;
    start.min_ull = ~0ULL;
    start.and_u = 0xffffffffu;
    start.exch_i = -1;
    doriduz_test::device_vector<counters> dc(1, start);
    atomics_kf<<<blocks, threads>>>(dc.get());
    const counters c = dc.to_host()[0];
    EXPECT_EQ(c.add_i, n);
    EXPECT_EQ(c.add_u, 2u * n);
    EXPECT_EQ(c.add_ull, static_cast<unsigned long long>(n) << 33);
    EXPECT_EQ(c.add_f, static_cast<float>(n));
    EXPECT_EQ(c.add_d, 0.5 * n);
    EXPECT_EQ(c.sub_i, -3 * n);
    EXPECT_EQ(c.sub_u, 0u - n);
    EXPECT_EQ(c.min_i, -1000);
    EXPECT_EQ(c.min_u, 5u);
    EXPECT_EQ(c.min_ll, -(1LL << 40) - (n - 1));
    EXPECT_EQ(c.min_ull, 1ULL << 40);
    EXPECT_EQ(c.max_i, n - 1 - 1000);
    EXPECT_EQ(c.max_u, static_cast<unsigned int>(n - 1));
    EXPECT_EQ(c.max_ll, (1LL << 40) + n - 1);
    EXPECT_EQ(c.max_ull, static_cast<unsigned long long>(n - 1) << 20);
    EXPECT_EQ(c.inc, static_cast<unsigned int>(n % 7));            // a ring of 0..6
    EXPECT_EQ(c.dec, static_cast<unsigned int>((7 - n % 7) % 7));  // 0 wraps to 6
    EXPECT_EQ(c.cas_i, n);
    EXPECT_EQ(c.cas_u, 2u * n);
    EXPECT_EQ(c.cas_ull, 3ULL * n);
    EXPECT_EQ(c.cas_us, static_cast<unsigned short>(n));
    EXPECT_EQ(c.and_u, 0u);
    EXPECT_EQ(c.or_ull, ~0ULL);
    int x = 0;
    for (int i = 0; i < n; ++i) x ^= i;
    EXPECT_EQ(c.xor_i, x);
    // Each exchange returns what the one before stored: the olds and the final
    // value together are the initial value and every id.
    EXPECT_EQ(c.exch_sum + c.exch_i, -1 + static_cast<long long>(n) * (n - 1) / 2);
    EXPECT_EQ(c.add_block, n);
    EXPECT_EQ(c.add_system, static_cast<unsigned int>(n));
}

// Per 16-thread tile: its sum by shuffles, its rank within the block, a tile
// ballot; per 8-thread dynamic tile: a sync between writes and reads.
__global__ void tiles_kf(const int* in, int* tile_sums, int* info, int* neighbours)
{
    const cg::thread_block block = cg::this_thread_block();
    const cg::thread_block_tile<16> t16 = cg::tiled_partition<16>(block);
    const unsigned int i = block.group_index().x * block.num_threads() + block.thread_rank();
    int sum = in[i];
    for (unsigned int offset = 8; offset > 0; offset /= 2) sum += t16.shfl_down(sum, offset);
    const unsigned int tiles = static_cast<unsigned int>(t16.meta_group_size());
    const unsigned int tile_id = block.group_index().x * tiles + static_cast<unsigned int>(t16.meta_group_rank());
    if (t16.thread_rank() == 0) tile_sums[tile_id] = sum;
    const unsigned int votes = t16.ballot(in[i] > 0);
    const int everyone = t16.all(in[i] > -1000);
    const int someone = t16.any(in[i] == 12345);
    info[3 * i] = static_cast<int>(votes);
    info[3 * i + 1] = everyone;
    info[3 * i + 2] = someone;
    __shared__ int staged[256];
    const cg::thread_group t8 = cg::tiled_partition(block, 8);
    staged[block.thread_rank()] = in[i];
    t8.sync();
    const unsigned int first = block.thread_rank() - static_cast<unsigned int>(t8.thread_rank());
    // size(): the toolkit declares the generic group's num_threads() but does
    // not define it for device code.
    neighbours[i] = staged[first + (t8.thread_rank() + 1) % t8.size()];
    cg::sync(block);
}

TEST(CooperativeGroups, TilesShuffleVoteAndSync)
{
    REQUIRE_DEVICE();
    const int blocks = 3, threads = 256, n = blocks * threads;
    const std::vector<int> in = random_ints(n, -100, 100, 6);
    doriduz_test::device_vector<int> din(in), sums(n / 16, 0), info(3 * n, -1), neighbours(n, 0);
    tiles_kf<<<blocks, threads>>>(din.get(), sums.get(), info.get(), neighbours.get());
    const std::vector<int> s = sums.to_host(), f = info.to_host(), nb = neighbours.to_host();
    for (int t = 0; t < n / 16; ++t) {
        int sum = 0;
        unsigned int votes = 0;
        for (int k = 0; k < 16; ++k) {
            sum += in[t * 16 + k];
            if (in[t * 16 + k] > 0) votes |= 1u << k;
        }
        EXPECT_EQ(s[t], sum) << "tile " << t;
        for (int k = 0; k < 16; ++k) {
            EXPECT_EQ(static_cast<unsigned int>(f[3 * (t * 16 + k)]), votes);
            EXPECT_EQ(f[3 * (t * 16 + k) + 1], 1);
            EXPECT_EQ(f[3 * (t * 16 + k) + 2], 0);
        }
    }
    for (int i = 0; i < n; ++i) EXPECT_EQ(nb[i], in[i / 8 * 8 + (i % 8 + 1) % 8]) << "thread " << i;
}

__global__ void intrinsics_kf(int* out, float* fout)
{
    out[0] = __popc(0xf0f0u);
    out[1] = __clz(1);
    out[2] = __clz(0);
    out[3] = __ffs(0x18);
    out[4] = __ffs(0);
    out[5] = static_cast<int>(__brev(1u));
    out[6] = __mul24(0x800000, 2);  // bit 23 is the sign of a 24-bit operand
    out[7] = static_cast<int>(__umulhi(0x80000000u, 6u));
    out[8] = __float2int_rn(2.5f);
    out[9] = __float2int_rn(3.5f);
    out[10] = __float2int_rz(-2.7f);
    out[11] = __float2int_ru(2.1f);
    out[12] = __float2int_rd(-2.1f);
    out[13] = __float2int_rn(3e9f);
    out[14] = static_cast<int>(__float2uint_rn(-5.0f));
    out[15] = min(3, -4) + max(2u, 7u);
    fout[0] = __saturatef(1.5f);
    fout[1] = __saturatef(-0.5f);
    fout[2] = rsqrtf(4.0f);
    fout[3] = __fdividef(1.0f, 4.0f);
    fout[4] = __ldg(fout + 2);
    float s = 0, c = 0;
    sincosf(0.0f, &s, &c);
    fout[5] = s + c;
    fout[6] = fminf(min(2.0f, 1.5f), max(1.0f, 3.0f));
}

TEST(Intrinsics, GiveTheDocumentedResults)
{
    REQUIRE_DEVICE();
    doriduz_test::device_vector<int> out(16, 0);
    doriduz_test::device_vector<float> fout(7, 0.0f);
    intrinsics_kf<<<1, 1>>>(out.get(), fout.get());
    const std::vector<int> expected = {8, 31, 32,         4, 0, static_cast<int>(0x80000000u), -0x1000000, 3, 2, 4, -2,
                                       3, -3, 2147483647, 0, 3};
    EXPECT_EQ(out.to_host(), expected);
    const std::vector<float> fexpected = {1.0f, 0.0f, 0.5f, 0.25f, 0.5f, 1.0f, 1.5f};
    EXPECT_EQ(fout.to_host(), fexpected);
}

__device__ int twice(int x) { return 2 * x; }
using int_op = int (*)(int);
// A device function's address, as device code sees it.
__device__ int_op device_twice = twice;

__global__ void apply_through_kf(int_op op, volatile int* offset, int* out)
{
    out[threadIdx.x] = op(static_cast<int>(threadIdx.x)) + *offset;
}

TEST(KernelParameters, VolatileAndFunctionPointersArePassed)
{
    REQUIRE_DEVICE();
    int_op op = nullptr;
    ASSERT_EQ(cudaMemcpyFromSymbol(&op, device_twice, sizeof op), cudaSuccess);
    doriduz_test::device_vector<int> offset(1, 5);
    doriduz_test::device_vector<int> out(4, 0);
    apply_through_kf<<<1, 4>>>(op, offset.get(), out.get());
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(out.to_host(), (std::vector<int>{5, 7, 9, 11}));
}

}  // namespace
