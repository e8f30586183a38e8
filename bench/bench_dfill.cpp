// Device random fills of 25,000,000 floats through the CPU runtime, with the
// block pool at one thread and at every core, against the host seed chain on
// its own (the serial part of each call) and against the standard library's
// LCG and distributions filling the same buffer on one thread. Compare medians
// of interleaved rounds, the single-worker rows pinned (`taskset -c N`):
//   --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true
#include "doriduz/qorcuarray_dops.hpp"
#include "doriduz/qorcurandlcg.hpp"

#include <qorcurt/checks.hpp>

#include <benchmark/benchmark.h>

#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

namespace {

namespace lcg = doriduz::random::lcg;

constexpr int N = 25'000'000;
constexpr int nblocks = doriduz::qorcu_defnblocks;
constexpr int nthreads = doriduz::qorcu_defnthreads;

// A device buffer, written once before timing so that first-touch page faults
// are not measured.
float* device_buffer()
{
    static float* buffer = [] {
        float* b = nullptr;
        cudaMalloc(&b, N * sizeof(float));
        doriduz::dbuff_setall(b, N, 0.0f, nblocks, nthreads);
        return b;
    }();
    return buffer;
}

// The CPUs the process may run on.
int all_cores()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    return std::max(1, CPU_COUNT(&set));
}

int workers_of(const benchmark::State& st) { return st.range(0) > 0 ? static_cast<int>(st.range(0)) : all_cores(); }

template <void (*fill)(float*, int, int*, int, int)>
void BM_device_fill(benchmark::State& st)
{
    const int workers = workers_of(st);
    qorcurt::set_worker_count(workers);
    float* buffer = device_buffer();
    int seed = 15;
    for (auto _ : st) {
        fill(buffer, N, &seed, nblocks, nthreads);
        benchmark::DoNotOptimize(seed);
        benchmark::ClobberMemory();
    }
    st.SetItemsProcessed(st.iterations() * std::int64_t{N});
    st.counters["workers"] = workers;
}

// What each call does on the host before the launch: one seed per GPU thread.
void BM_host_seed_chain(benchmark::State& st)
{
    std::vector<int> seeds(nblocks * nthreads);
    int s = 15;
    for (auto _ : st) {
        for (std::size_t j = 0; j < seeds.size(); ++j) {
            s = static_cast<int>(static_cast<unsigned>(s) + static_cast<unsigned>(j) + 1u);
            lcg::dpr32_nextseed(&s);
            seeds[j] = s;
        }
        benchmark::DoNotOptimize(seeds.data());
        benchmark::ClobberMemory();
    }
    st.SetItemsProcessed(st.iterations() * static_cast<std::int64_t>(seeds.size()));
}

template <typename Distribution>
void BM_std_minstd_fill(benchmark::State& st)
{
    static std::vector<float> buffer(N, 0.0f);
    std::minstd_rand engine(15);
    Distribution d;
    for (auto _ : st) {
        for (float& x : buffer) x = d(engine);
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    st.SetItemsProcessed(st.iterations() * std::int64_t{N});
}

// Argument: pool size (0 = every core the process may use).
BENCHMARK_TEMPLATE(BM_device_fill, doriduz::dbuff_rand_dpr32)
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_device_fill, doriduz::dbuff_rand_dpr32n)
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_host_seed_chain)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_std_minstd_fill, std::uniform_real_distribution<float>)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_std_minstd_fill, std::normal_distribution<float>)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
