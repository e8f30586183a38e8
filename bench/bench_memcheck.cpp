// What the CPU runtime's checking costs: an allocation and its free, small and
// large, and an empty launch, each against a plain host allocation or call;
// launches with 0 and 1,000 live allocations, and the synchronising call
// after them, which sweeps every allocation's slack; empty launches from
// several host threads at once.
#include <qorcurt/checks.hpp>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

__global__ void empty_kf() {}

void BM_cudaMalloc_cudaFree(benchmark::State& state)
{
    const auto bytes = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        void* p = nullptr;
        cudaMalloc(&p, bytes);
        benchmark::DoNotOptimize(p);
        cudaFree(p);
    }
}
BENCHMARK(BM_cudaMalloc_cudaFree)->Arg(4 << 10)->Arg(64 << 20);

// The same size from the host heap, filled as cudaMalloc fills new memory.
void BM_malloc_memset_free(benchmark::State& state)
{
    const auto bytes = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        void* p = std::malloc(bytes);
        std::memset(p, 0xFF, bytes);
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
}
BENCHMARK(BM_malloc_memset_free)->Arg(4 << 10)->Arg(64 << 20);

void BM_launch_empty_kernel(benchmark::State& state)
{
    qorcurt::set_worker_count(1);
    for (auto _ : state) qorcurt::launch(empty_kf, dim3(1), dim3(1));
}
BENCHMARK(BM_launch_empty_kernel);

// Live allocations of 4000 bytes (each with slack) for the length of a
// benchmark.
class live_allocations {
public:
    explicit live_allocations(std::int64_t count) : held_(static_cast<std::size_t>(count))
    {
        for (void*& p : held_) cudaMalloc(&p, 4000);
    }
    ~live_allocations()
    {
        for (void* p : held_) cudaFree(p);
    }
    live_allocations(const live_allocations&) = delete;
    live_allocations& operator=(const live_allocations&) = delete;
    int* first() const { return held_.empty() ? nullptr : static_cast<int*>(held_.front()); }

private:
    std::vector<void*> held_;
};

__global__ void store_kf(int* p) { p[0] = 1; }

// A launch checks the slack of the allocations its arguments name, so its
// cost stays the same with 1 and with 1,001 live allocations
// (bench_barriers has the empty launch).
void BM_launch_pointer_kernel_with_live(benchmark::State& state)
{
    qorcurt::set_worker_count(1);
    const live_allocations live(state.range(0) + 1);
    for (auto _ : state) qorcurt::launch(store_kf, dim3(1), dim3(1), live.first());
    cudaDeviceSynchronize();
}
BENCHMARK(BM_launch_pointer_kernel_with_live)->Arg(0)->Arg(1000)->ArgName("live");

// The synchronising call after launches sweeps every live allocation's slack.
void BM_launch_and_synchronize_with_live(benchmark::State& state)
{
    qorcurt::set_worker_count(1);
    const live_allocations live(state.range(0));
    for (auto _ : state) {
        qorcurt::launch(empty_kf, dim3(1), dim3(1));
        cudaDeviceSynchronize();
    }
}
BENCHMARK(BM_launch_and_synchronize_with_live)->Arg(0)->Arg(1000)->ArgName("live");

// Host threads launching at once take turns at the launch lock; the real
// time is the wall time per launch, whichever thread made it.
void BM_launch_empty_kernel_from_threads(benchmark::State& state)
{
    for (auto _ : state) qorcurt::launch(empty_kf, dim3(1), dim3(1));
}
BENCHMARK(BM_launch_empty_kernel_from_threads)->Threads(2)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
