// What a barrier, a warp shuffle and a launch cost on the CPU runtime, beside
// the same kernels without them and a barrier-free kernel beside the host
// loop: ns per GPU thread for 0, 1 and 9 barriers (the first barrier is the
// difference of the first two, a later one an eighth of that of the last
// two), the bare fiber switch between as many fibers, ns per lane for 8
// shuffles, an empty launch with 0 and 1000 live
// allocations, saxpy against the host loop. One worker unless said; compare
// medians of interleaved rounds, pinned:
//   taskset -c 7 bench_barriers --benchmark_repetitions=9
//     --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
#include "doriduz/qorcu_platform.hpp"

#include <qorcurt/available_cpus.hpp>
#include <qorcurt/checks.hpp>

#include <benchmark/benchmark.h>

#include "../runtime/src/fiber_switch.hpp"

#include <cstddef>
#include <vector>

namespace {

constexpr int total_threads = 1 << 16;

__global__ void barriers_kf(int rounds, int* out)
{
    int sum = 0;
    for (int i = 0; i < rounds; ++i) {
        sum += static_cast<int>(threadIdx.x);
        __syncthreads();
    }
    if (sum == -1) *out = sum;
}

void per_thread(benchmark::State& state, double units)
{
    state.counters["ns_per_unit"] = benchmark::Counter(static_cast<double>(state.iterations()) * units,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Args: threads per block, barriers per thread.
void run_barriers(benchmark::State& state, int workers)
{
    qorcurt::set_worker_count(workers);
    const auto threads = static_cast<int>(state.range(0));
    const auto rounds = static_cast<int>(state.range(1));
    int* out = nullptr;
    cudaMalloc(&out, sizeof(int));
    for (auto _ : state) doriduz::launch(barriers_kf, total_threads / threads, threads, rounds, out);
    cudaFree(out);
    per_thread(state, total_threads);
}

void BM_barriers(benchmark::State& state) { run_barriers(state, 1); }
BENCHMARK(BM_barriers)->ArgNames({"threads", "barriers"})->ArgsProduct({{32, 256, 1024}, {0, 1, 9}})->UseRealTime();

// The same on every CPU the process may run on: beside BM_barriers, how
// barrier kernels scale over workers.
void BM_barriers_all_cores(benchmark::State& state) { run_barriers(state, qorcurt::available_cpus()); }
BENCHMARK(BM_barriers_all_cores)
    ->ArgNames({"threads", "barriers"})
    ->ArgsProduct({{32, 256, 1024}, {0, 1, 9}})
    ->UseRealTime();

// The floor under a barrier: a ring of fibers, each switching straight to
// the next, with stacks spaced and staggered as the runtime's are not (one
// block of memory, 64 KiB apart, 64 bytes further each), so only the switch
// and its stack lines count.
class fiber_ring {
public:
    explicit fiber_ring(unsigned int n) : contexts_(n), memory_(static_cast<std::size_t>(n) * spacing)
    {
        current = this;
        for (unsigned int i = 1; i < n; ++i) {
            char* const top = memory_.data() + static_cast<std::size_t>(i) * spacing - i % 64 * 64;
            contexts_[i] = qorcurt::internal::make_fiber_context(top, spacing - 64 * 64, &fiber_ring::entry);
        }
    }

    // The fibers stay suspended mid-loop; their stacks go with the ring.
    ~fiber_ring() { current = nullptr; }
    fiber_ring(const fiber_ring&) = delete;
    fiber_ring& operator=(const fiber_ring&) = delete;

    // Each member of the ring switches once per round; the calling thread is
    // member 0.
    void run(int rounds)
    {
        for (int r = 0; r < rounds; ++r) arrived(qorcurt_fiber_jump(contexts_[1], &contexts_[0]));
    }

private:
    static constexpr std::size_t spacing = std::size_t{64} << 10;

    void arrived(qorcurt::internal::fiber_transfer from) { *static_cast<void**>(from.data) = from.from; }

    [[noreturn]] static void entry(qorcurt::internal::fiber_transfer from)
    {
        fiber_ring& ring = *current;
        ring.arrived(from);
        const unsigned int i = ++ring.started_;
        const unsigned int next = i + 1 == ring.contexts_.size() ? 0 : i + 1;
        for (;;) ring.arrived(qorcurt_fiber_jump(ring.contexts_[next], &ring.contexts_[i]));
    }

    static inline fiber_ring* current = nullptr;
    std::vector<void*> contexts_;
    std::vector<char> memory_;
    unsigned int started_ = 0;
};

// Arg: fibers in the ring; ns per switch, comparable with BM_barriers' later
// barriers of a block of as many threads.
void BM_bare_fiber_switch(benchmark::State& state)
{
    const auto n = static_cast<unsigned int>(state.range(0));
    fiber_ring ring(n);
    constexpr int rounds = 64;
    for (auto _ : state) ring.run(rounds);
    per_thread(state, static_cast<double>(n) * rounds);
}
BENCHMARK(BM_bare_fiber_switch)->ArgName("fibers")->Arg(32)->Arg(256)->Arg(1024)->UseRealTime();

constexpr int shuffle_rounds = 8;

__global__ void shuffles_kf(int rounds, int* out)
{
    int v = static_cast<int>(threadIdx.x);
    for (int i = 0; i < rounds; ++i) v += __shfl_xor_sync(0xffffffffu, v, 1 << (i % 5));
    if (v == -1) *out = v;
}

// Arg: shuffles per lane (0: the kernel without them).
void BM_warp_shuffles(benchmark::State& state)
{
    qorcurt::set_worker_count(1);
    int* out = nullptr;
    cudaMalloc(&out, sizeof(int));
    for (auto _ : state) doriduz::launch(shuffles_kf, total_threads / 256, 256, static_cast<int>(state.range(0)), out);
    cudaFree(out);
    per_thread(state, total_threads);
}
BENCHMARK(BM_warp_shuffles)->ArgName("shuffles")->Arg(0)->Arg(shuffle_rounds)->UseRealTime();

__global__ void empty_kf() {}

// Arg: live device allocations during the launches.
void BM_empty_launch(benchmark::State& state)
{
    std::vector<void*> live(static_cast<std::size_t>(state.range(0)));
    for (void*& p : live) cudaMalloc(&p, 256);
    for (auto _ : state) doriduz::launch(empty_kf, 1, 1);
    for (void* p : live) cudaFree(p);
}
BENCHMARK(BM_empty_launch)->ArgName("live")->Arg(0)->Arg(1000);

constexpr int saxpy_n = 1 << 20;

__global__ void saxpy_kf(int n, float a, const float* x, float* y)
{
    const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    if (i < n) y[i] = a * x[i] + y[i];
}

void BM_saxpy(benchmark::State& state)
{
    qorcurt::set_worker_count(1);
    float* x = nullptr;
    float* y = nullptr;
    cudaMalloc(&x, saxpy_n * sizeof(float));
    cudaMalloc(&y, saxpy_n * sizeof(float));
    cudaMemset(x, 0, saxpy_n * sizeof(float));
    cudaMemset(y, 0, saxpy_n * sizeof(float));
    for (auto _ : state) doriduz::launch(saxpy_kf, saxpy_n / 256, 256, saxpy_n, 2.0f, x, y);
    cudaFree(x);
    cudaFree(y);
    per_thread(state, saxpy_n);
}
BENCHMARK(BM_saxpy)->UseRealTime();

__attribute__((noinline)) void saxpy_host(int n, float a, const float* x, float* y)
{
    for (int i = 0; i < n; ++i) y[i] = a * x[i] + y[i];
}

void BM_saxpy_host_loop(benchmark::State& state)
{
    std::vector<float> x(saxpy_n), y(saxpy_n);
    for (auto _ : state) {
        saxpy_host(saxpy_n, 2.0f, x.data(), y.data());
        benchmark::ClobberMemory();
    }
    per_thread(state, saxpy_n);
}
BENCHMARK(BM_saxpy_host_loop)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
