// Launch overhead of the CPU runtime, and the device buffer operations on 25M
// floats against the standard algorithms doing the same work on the host, on
// one thread and on as many threads as the pool has workers. "All cores" are
// those the process may run on, so `taskset -c 0-7` measures eight.
// Compare medians of interleaved rounds:
//   --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true
#include "doriduz/qorcuarray_dops.hpp"

#include <qorcurt/checks.hpp>

#include <benchmark/benchmark.h>

#include <sched.h>

#include <algorithm>
#include <numeric>
#include <thread>
#include <vector>

namespace {

constexpr int N = 25'000'000;

__global__ void empty_kf() {}

__attribute__((noinline)) void empty_function() { benchmark::ClobberMemory(); }

void BM_launch_empty_kernel(benchmark::State& state)
{
    for (auto _ : state) doriduz::launch(empty_kf, 1, 1);
}
BENCHMARK(BM_launch_empty_kernel);

void BM_call_empty_function(benchmark::State& state)
{
    for (auto _ : state) empty_function();
}
BENCHMARK(BM_call_empty_function);

// A device buffer of N floats, uploaded once.
struct device_data {
    std::vector<float> host;
    float* device = nullptr;

    device_data() : host(N)
    {
        for (int i = 0; i < N; ++i) host[i] = static_cast<float>(i % 1000) * 0.001f;
        cudaMalloc(&device, N * sizeof(float));
        cudaMemcpy(device, host.data(), N * sizeof(float), cudaMemcpyHostToDevice);
    }
    ~device_data() { cudaFree(device); }

    static device_data& get()
    {
        static device_data d;
        return d;
    }
};

int all_cores()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    return std::max(1, CPU_COUNT(&set));
}

// f(begin, end) on `threads` equal shares of [0, N), each on its own thread.
template <typename F>
void on_threads(int threads, F f)
{
    std::vector<std::thread> team;
    for (int k = 1; k < threads; ++k)
        team.emplace_back([=] { f(int64_t{N} * k / threads, int64_t{N} * (k + 1) / threads); });
    f(0, int64_t{N} / threads);
    for (std::thread& t : team) t.join();
}

void BM_dbuff_sum(benchmark::State& state)
{
    qorcurt::set_worker_count(static_cast<int>(state.range(0)));
    device_data& d = device_data::get();
    for (auto _ : state) benchmark::DoNotOptimize(doriduz::dbuff_sum(d.device, N));
    state.SetBytesProcessed(state.iterations() * int64_t{N} * 4);
}
BENCHMARK(BM_dbuff_sum)->Arg(1)->Arg(all_cores())->ArgName("workers")->UseRealTime();

void BM_std_accumulate(benchmark::State& state)
{
    device_data& d = device_data::get();
    for (auto _ : state) benchmark::DoNotOptimize(std::accumulate(d.host.begin(), d.host.end(), 0.0f));
    state.SetBytesProcessed(state.iterations() * int64_t{N} * 4);
}
BENCHMARK(BM_std_accumulate)->UseRealTime();

// The bound of a sum on every core: each thread accumulates its share.
void BM_parallel_std_accumulate(benchmark::State& state)
{
    device_data& d = device_data::get();
    const float* const data = d.host.data();
    const int threads = all_cores();
    std::vector<float> partial(static_cast<std::size_t>(threads) * 16);  // a cache line apart
    for (auto _ : state) {
        on_threads(threads, [&](int64_t begin, int64_t end) {
            const int64_t k = (begin * threads + N - 1) / N;  // the share begin starts
            partial[static_cast<std::size_t>(k) * 16] = std::accumulate(data + begin, data + end, 0.0f);
        });
        benchmark::DoNotOptimize(std::accumulate(partial.begin(), partial.end(), 0.0f));
    }
    state.SetBytesProcessed(state.iterations() * int64_t{N} * 4);
    state.counters["threads"] = threads;
}
BENCHMARK(BM_parallel_std_accumulate)->UseRealTime();

void BM_dbuff_setall(benchmark::State& state)
{
    qorcurt::set_worker_count(static_cast<int>(state.range(0)));
    device_data& d = device_data::get();
    for (auto _ : state)
        doriduz::dbuff_setall(d.device, N, 1.5f, doriduz::qorcu_defnblocks, doriduz::qorcu_defnthreads);
    state.SetBytesProcessed(state.iterations() * int64_t{N} * 4);
}
BENCHMARK(BM_dbuff_setall)->Arg(1)->Arg(all_cores())->ArgName("workers")->UseRealTime();

void BM_std_fill(benchmark::State& state)
{
    device_data& d = device_data::get();
    for (auto _ : state) {
        std::fill(d.host.begin(), d.host.end(), 1.5f);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * int64_t{N} * 4);
}
BENCHMARK(BM_std_fill)->UseRealTime();

void BM_parallel_std_fill(benchmark::State& state)
{
    device_data& d = device_data::get();
    float* const data = d.host.data();
    for (auto _ : state) {
        on_threads(all_cores(), [data](int64_t begin, int64_t end) { std::fill(data + begin, data + end, 1.5f); });
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * int64_t{N} * 4);
    state.counters["threads"] = all_cores();
}
BENCHMARK(BM_parallel_std_fill)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
