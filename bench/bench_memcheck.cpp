// What the CPU runtime's checking costs: an allocation and its free, small and
// large, and an empty launch, each against a plain host allocation or call;
// empty launches from several host threads at once.
#include <qorcurt/checks.hpp>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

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

// Host threads launching at once take turns at the launch lock; the real
// time is the wall time per launch, whichever thread made it.
void BM_launch_empty_kernel_from_threads(benchmark::State& state)
{
    for (auto _ : state) qorcurt::launch(empty_kf, dim3(1), dim3(1));
}
BENCHMARK(BM_launch_empty_kernel_from_threads)->Threads(2)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
