// Users' kernels on the CPU runtime: the cost of a barrier (a round of fiber
// switches) against a plain call, and a tiled matrix multiply and a
// shared-memory reduction against the plain host loops doing the same work.
#include "doriduz/qorcu_platform.hpp"

#include <qorcurt/available_cpus.hpp>
#include <qorcurt/checks.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <numeric>
#include <vector>

namespace {

// Those the process may run on, so that `taskset -c 2-14` measures 13.
int all_cores() { return qorcurt::available_cpus(); }

// Kept out of line and given a memory clobber, so the compiler can neither inline the call nor
// drop it as having no effect; the loop below then times a real call and return.
__attribute__((noinline)) void empty_function() { benchmark::ClobberMemory(); }

void BM_call_empty_function(benchmark::State& state)
{
    for (auto _ : state) empty_function();
}
BENCHMARK(BM_call_empty_function);

constexpr int barrier_rounds = 10000;

__global__ void barriers_kf()
{
    // Every thread of the block must reach each barrier before any goes on, so with nothing else
    // in the loop the time is almost all switching.
    for (int i = 0; i < barrier_rounds; ++i) __syncthreads();
}

// Two threads per block: each barrier switches once to the fiber and once back.
void BM_fiber_switch_at_barrier(benchmark::State& state)
{
    qorcurt::set_worker_count(1);
    // One launch makes 10000 * 2 = 20000 switches, which spreads the launch's own cost thinly over
    // them.
    for (auto _ : state) doriduz::launch(barriers_kf, 1, 2);
    state.SetItemsProcessed(state.iterations() * barrier_rounds * 2);
    // Rate and invert together turn switches per second into seconds per switch, which the console
    // prints with an SI suffix such as n.
    state.counters["ns_per_switch"] = benchmark::Counter(static_cast<double>(state.iterations()) * barrier_rounds * 2,
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_fiber_switch_at_barrier);

constexpr int side = 512;
constexpr int tile = 16;

// Each thread computes one element of c. Needs 16 x 16 blocks and n a multiple of 16, since n /
// tile would drop a remainder.
__global__ void tiled_multiply_kf(const float* a, const float* b, float* c, int n)
{
    __shared__ float as[tile][tile];
    __shared__ float bs[tile][tile];
    // For block (x 2, y 1) and thread (x 3, y 5), row is 1 * 16 + 5 = 21 and col is 2 * 16 + 3 =
    // 35.
    const unsigned int row = blockIdx.y * tile + threadIdx.y;
    const unsigned int col = blockIdx.x * tile + threadIdx.x;
    float sum = 0.0f;
    for (int t = 0; t < n / tile; ++t) {
        as[threadIdx.y][threadIdx.x] = a[row * n + t * tile + threadIdx.x];
        bs[threadIdx.y][threadIdx.x] = b[(t * tile + threadIdx.y) * n + col];
        // A thread loads one element of each tile but reads a whole row and column below, so all
        // 256 loads must be finished first.
        __syncthreads();
        for (int i = 0; i < tile; ++i) sum += as[threadIdx.y][i] * bs[i][threadIdx.x];
        // Without this second barrier a fast thread would overwrite the shared tiles for round t +
        // 1 while others still sum round t.
        __syncthreads();
    }
    c[row * n + col] = sum;
}

struct matrices {
    std::vector<float> a, b, c;
    float* da = nullptr;
    float* db = nullptr;
    float* dc = nullptr;

    matrices() : a(side * side), b(side * side), c(side * side)
    {
        for (int i = 0; i < side * side; ++i) {
            // Entries are multiples of 0.25 up to 4 and of 0.5 up to 6, so a sum of 512 products
            // stays within 12288 in steps of 0.125, which float holds exactly whatever the order
            // of addition.
            a[i] = static_cast<float>(i % 17) * 0.25f;
            b[i] = static_cast<float>(i % 13) * 0.5f;
        }
        const std::size_t bytes = a.size() * sizeof(float);
        cudaMalloc(&da, bytes);
        cudaMalloc(&db, bytes);
        cudaMalloc(&dc, bytes);
        cudaMemcpy(da, a.data(), bytes, cudaMemcpyHostToDevice);
        cudaMemcpy(db, b.data(), bytes, cudaMemcpyHostToDevice);
    }
    ~matrices()
    {
        cudaFree(da);
        cudaFree(db);
        cudaFree(dc);
    }
    matrices(const matrices&) = delete;
    matrices& operator=(const matrices&) = delete;

    // Built on the first call and shared by the kernel and host benchmarks, so both read the same
    // inputs and set-up stays outside the timed loops.
    static matrices& get()
    {
        static matrices m;
        return m;
    }
};

void BM_tiled_multiply(benchmark::State& state)
{
    qorcurt::set_worker_count(static_cast<int>(state.range(0)));
    matrices& m = matrices::get();
    // 512 / 16 = 32 blocks each way, of 16 x 16 threads: one thread for each of the 512 x 512
    // outputs.
    const cudaLaunchConfig_t config{dim3(side / tile, side / tile), dim3(tile, tile), 0, nullptr, nullptr, 0};
    for (auto _ : state) cudaLaunchKernelEx(&config, tiled_multiply_kf, m.da, m.db, m.dc, side);
    state.SetItemsProcessed(state.iterations() * int64_t{side} * side * side);
}
BENCHMARK(BM_tiled_multiply)
    ->Arg(1)
    ->Arg(all_cores())
    ->ArgName("workers")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_triple_loop(benchmark::State& state)
{
    matrices& m = matrices::get();
    for (auto _ : state) {
        for (int r = 0; r < side; ++r)
            for (int col = 0; col < side; ++col) {
                float sum = 0.0f;
                // Walks b down a column, a stride of 512 floats or 2 KiB per step.
                for (int i = 0; i < side; ++i) sum += m.a[r * side + i] * m.b[i * side + col];
                m.c[r * side + col] = sum;
            }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * int64_t{side} * side * side);
}
BENCHMARK(BM_triple_loop)->UseRealTime()->Unit(benchmark::kMillisecond);

constexpr int reduce_n = 16 * 1024 * 1024;
constexpr int reduce_threads = 256;
constexpr int reduce_blocks = 1024;

__global__ void tree_sum_kf(const float* in, int n, float* partial)
{
    QORCU_DYNAMIC_SHARED(float, cache);
    float sum = 0.0f;
    // The stride is the grid's thread count, 1024 * 256 = 262144, so each thread adds 16777216 /
    // 262144 = 64 elements; a thread whose first index is past n contributes 0.
    for (int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x); i < n;
         i += static_cast<int>(gridDim.x * blockDim.x))
        sum += in[i];
    cache[threadIdx.x] = sum;
    __syncthreads();
    // With 256 threads half runs 128, 64, down to 1, eight rounds. The block size must be a power
    // of two: with 6 threads half would be 3 then 1, and slot 2 would be lost.
    for (unsigned int half = blockDim.x / 2; half > 0; half /= 2) {
        // Writers touch slots below half and read slots from half up, which nobody writes in this
        // round, so only the barrier between rounds is needed.
        if (threadIdx.x < half) cache[threadIdx.x] += cache[threadIdx.x + half];
        __syncthreads();
    }
    if (threadIdx.x == 0) partial[blockIdx.x] = cache[0];
}

struct reduce_data {
    std::vector<float> host;
    std::vector<float> partial_host;
    float* device = nullptr;
    float* partial = nullptr;

    reduce_data() : host(reduce_n), partial_host(reduce_blocks)
    {
        for (int i = 0; i < reduce_n; ++i) host[i] = static_cast<float>(i % 1000) * 0.001f;
        cudaMalloc(&device, reduce_n * sizeof(float));
        cudaMalloc(&partial, reduce_blocks * sizeof(float));
        cudaMemcpy(device, host.data(), reduce_n * sizeof(float), cudaMemcpyHostToDevice);
    }
    ~reduce_data()
    {
        cudaFree(device);
        cudaFree(partial);
    }
    reduce_data(const reduce_data&) = delete;
    reduce_data& operator=(const reduce_data&) = delete;

    static reduce_data& get()
    {
        static reduce_data d;
        return d;
    }
};

void BM_shared_memory_reduction(benchmark::State& state)
{
    qorcurt::set_worker_count(static_cast<int>(state.range(0)));
    reduce_data& d = reduce_data::get();
    for (auto _ : state) {
        // The byte count sizes the kernel's cache: one float per thread, 256 * 4 = 1024 bytes.
        doriduz::launch(tree_sum_kf, reduce_blocks, reduce_threads, reduce_threads * sizeof(float), cudaStream_t{},
                        d.device, reduce_n, d.partial);
        // The kernel leaves one sum per block, so the copy back and the final host sum of 1024
        // partials belong to the timed work.
        cudaMemcpy(d.partial_host.data(), d.partial, reduce_blocks * sizeof(float), cudaMemcpyDeviceToHost);
        benchmark::DoNotOptimize(std::reduce(d.partial_host.begin(), d.partial_host.end(), 0.0f));
    }
    state.SetBytesProcessed(state.iterations() * int64_t{reduce_n} * 4);
}
BENCHMARK(BM_shared_memory_reduction)->Arg(1)->Arg(all_cores())->ArgName("workers")->UseRealTime();

void BM_std_reduce(benchmark::State& state)
{
    reduce_data& d = reduce_data::get();
    // Without an execution policy this runs on the calling thread, though it may regroup the
    // additions, so the last bits can differ from the kernel's sum.
    for (auto _ : state) benchmark::DoNotOptimize(std::reduce(d.host.begin(), d.host.end(), 0.0f));
    state.SetBytesProcessed(state.iterations() * int64_t{reduce_n} * 4);
}
BENCHMARK(BM_std_reduce)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
