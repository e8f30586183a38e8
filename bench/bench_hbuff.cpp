// Host random fills on 100,000,000 elements against the same work written by
// hand, the library's own plain loop (lanes off), the standard library's
// engine and distribution, the CUDA toolkit's host generator when its library
// is present, and a parallel std::fill as the memory bound. Buffers are
// touched once before timing, except in the fresh-buffer cases, where
// first-touch page faults are part of what is measured.
#include "doriduz/qorcu_cputhreading.hpp"
#include "doriduz/qorcurandom1_hbuff.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstddef>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace {

namespace dr = doriduz::random;
using dr::xs64ss_state;

constexpr int N = 100'000'000;
constexpr int small_call = 1024;

template <typename T>
T* touched_buffer()
{
    static std::vector<T> buffer(N, T(1));
    return buffer.data();
}

void done(benchmark::State& st, const void* buffer, int workers = 1)
{
    st.SetItemsProcessed(st.iterations() * std::int64_t{N});
    st.counters["workers"] = workers;
    benchmark::DoNotOptimize(buffer);
}

// The engine step and conversions spelled out, as a user would write them
// without the library.
inline std::uint32_t hand_step(std::uint32_t& s0, std::uint32_t& s1)
{
    const std::uint32_t m = s0 * 0x9E3779BBu;
    const std::uint32_t result = ((m << 5) | (m >> 27)) * 5u;
    s1 ^= s0;
    s0 = ((s0 << 26) | (s0 >> 6)) ^ s1 ^ (s1 << 9);
    s1 = (s1 << 13) | (s1 >> 19);
    return result;
}

template <typename T>
void hand_loop(T* buffer, int n, xs64ss_state* state)
{
    std::uint32_t s0 = state->s[0];
    std::uint32_t s1 = state->s[1];
    for (int i = 0; i < n; ++i) {
        const std::uint32_t u = hand_step(s0, s1);
        if constexpr (sizeof(T) == 4)
            buffer[i] = static_cast<float>(u) * 0x1p-32f;
        else
            buffer[i] = static_cast<double>(u) * 0x1p-32;
    }
    state->s[0] = s0;
    state->s[1] = s1;
}

// One worker's share, as the runner's single-thread path fills it.
template <typename T>
void library_share(T* buffer, std::int64_t n, xs64ss_state* state)
{
    if constexpr (sizeof(T) == 4)
        doriduz::detail::share_randf(buffer, n, state);
    else
        doriduz::detail::share_rand(buffer, n, state);
}

template <typename T>
int library_fill(T* buffer, int n, xs64ss_state* state)
{
    if constexpr (sizeof(T) == 4)
        return dr::hbuff_randf(buffer, n, state);
    else
        return dr::hbuff_rand(buffer, n, state);
}

// ---- one thread, one call per buffer

template <typename T>
void BM_hand_loop(benchmark::State& st)
{
    T* buffer = touched_buffer<T>();
    xs64ss_state state(1u);
    for (auto _ : st) {
        hand_loop(buffer, N, &state);
        benchmark::ClobberMemory();
    }
    done(st, buffer);
}

// The runner's single-thread path: one worker's share, the whole buffer.
template <typename T>
void BM_hbuff_single_thread(benchmark::State& st)
{
    T* buffer = touched_buffer<T>();
    xs64ss_state state(1u);
    for (auto _ : st) {
        library_share(buffer, std::int64_t{N}, &state);
        benchmark::ClobberMemory();
    }
    done(st, buffer);
}

// The same with the lanes off: the library's plain loop.
template <typename T>
void BM_hbuff_single_thread_scalar(benchmark::State& st)
{
    T* buffer = touched_buffer<T>();
    xs64ss_state state(1u);
    doriduz::detail::force_scalar_fills(true);
    for (auto _ : st) {
        library_share(buffer, std::int64_t{N}, &state);
        benchmark::ClobberMemory();
    }
    doriduz::detail::force_scalar_fills(false);
    done(st, buffer);
}

// ---- one thread, repeated calls of 1,024 elements (fixed cost per call)

template <typename T>
void BM_hand_loop_1024(benchmark::State& st)
{
    T* buffer = touched_buffer<T>();
    xs64ss_state state(1u);
    for (auto _ : st) {
        for (int i = 0; i < N; i += small_call) hand_loop(buffer + i, std::min(small_call, N - i), &state);
        benchmark::ClobberMemory();
    }
    done(st, buffer);
}

template <typename T>
void BM_hbuff_calls_1024(benchmark::State& st)
{
    T* buffer = touched_buffer<T>();
    xs64ss_state state(1u);
    for (auto _ : st) {
        for (int i = 0; i < N; i += small_call) library_fill(buffer + i, std::min(small_call, N - i), &state);
        benchmark::ClobberMemory();
    }
    done(st, buffer);
}

// ---- the standard library's pair

void BM_std_mt19937_uniform_float(benchmark::State& st)
{
    float* buffer = touched_buffer<float>();
    std::mt19937 engine(1u);
    std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
    for (auto _ : st) {
        for (int i = 0; i < N; ++i) buffer[i] = uniform(engine);
        benchmark::ClobberMemory();
    }
    done(st, buffer);
}

#if DORIDUZ_HAVE_CURAND
// The toolkit's host generator, declared from its documented C interface:
// its header would bring the toolkit's runtime header next to the CPU
// runtime's. Status 0 is success; rng type 101 is XORWOW.
extern "C" {
struct curandGenerator_st;
int curandCreateGeneratorHost(curandGenerator_st** generator, int rng_type);
int curandSetPseudoRandomGeneratorSeed(curandGenerator_st* generator, unsigned long long seed);
int curandGenerateUniform(curandGenerator_st* generator, float* output, std::size_t n);
int curandDestroyGenerator(curandGenerator_st* generator);
}

void BM_curand_host_xorwow(benchmark::State& st)
{
    float* buffer = touched_buffer<float>();
    curandGenerator_st* generator = nullptr;
    if (curandCreateGeneratorHost(&generator, 101) != 0 || curandSetPseudoRandomGeneratorSeed(generator, 1) != 0) {
        st.SkipWithError("no host generator");
        return;
    }
    for (auto _ : st) {
        if (curandGenerateUniform(generator, buffer, N) != 0) st.SkipWithError("generation failed");
        benchmark::ClobberMemory();
    }
    curandDestroyGenerator(generator);
    done(st, buffer);
}
#endif

// ---- the thread plan's workers, and memset as the bandwidth reference

template <typename T>
void BM_hbuff_threaded(benchmark::State& st)
{
    T* buffer = touched_buffer<T>();
    xs64ss_state state(1u);
    for (auto _ : st) {
        library_fill(buffer, N, &state);
        benchmark::ClobberMemory();
    }
    done(st, buffer, doriduz::util::qorcpu_cputhreading_threadplan(N));
}

// The same workers written by hand: what this machine's cores give for the
// same shares, threads started per fill as the library does.
template <typename T>
void BM_hand_threads(benchmark::State& st)
{
    T* buffer = touched_buffer<T>();
    const int workers = doriduz::util::qorcpu_cputhreading_threadplan(N);
    std::vector<xs64ss_state> states;
    for (int k = 0; k < workers; ++k) states.emplace_back(static_cast<std::uint32_t>(k) + 1u);
    for (auto _ : st) {
        std::vector<std::thread> threads;
        const int chunk = N / workers;
        for (int k = 0; k < workers; ++k) {
            const int n = k == workers - 1 ? N - k * chunk : chunk;
            threads.emplace_back([=, &states] { hand_loop(buffer + std::int64_t{k} * chunk, n, &states[k]); });
        }
        for (std::thread& t : threads) t.join();
        benchmark::ClobberMemory();
    }
    done(st, buffer, workers);
}

// std::fill of the same shares on as many threads, started per fill as the
// library does: what the memory system takes at this worker count.
template <typename T>
void BM_parallel_fill(benchmark::State& st)
{
    T* buffer = touched_buffer<T>();
    const int workers = doriduz::util::qorcpu_cputhreading_threadplan(N);
    for (auto _ : st) {
        std::vector<std::thread> threads;
        const int chunk = N / workers;
        for (int k = 0; k < workers; ++k) {
            const int n = k == workers - 1 ? N - k * chunk : chunk;
            T* begin = buffer + std::int64_t{k} * chunk;
            threads.emplace_back([=] { std::fill(begin, begin + n, T(0.5)); });
        }
        for (std::thread& t : threads) t.join();
        benchmark::ClobberMemory();
    }
    done(st, buffer, workers);
}

template <typename T>
void BM_memset(benchmark::State& st)
{
    T* buffer = touched_buffer<T>();
    for (auto _ : st) {
        std::memset(buffer, 0, sizeof(T) * N);
        benchmark::ClobberMemory();
    }
    done(st, buffer);
}

// ---- freshly allocated buffers: first-touch page faults included

template <typename T>
void BM_fresh_single_thread(benchmark::State& st)
{
    xs64ss_state state(1u);
    for (auto _ : st) {
        const std::unique_ptr<T[]> buffer(new T[N]);
        library_share(buffer.get(), std::int64_t{N}, &state);
        benchmark::DoNotOptimize(buffer.get());
        benchmark::ClobberMemory();
    }
    done(st, nullptr);
}

template <typename T>
void BM_fresh_threaded(benchmark::State& st)
{
    xs64ss_state state(1u);
    for (auto _ : st) {
        const std::unique_ptr<T[]> buffer(new T[N]);
        library_fill(buffer.get(), N, &state);
        benchmark::DoNotOptimize(buffer.get());
        benchmark::ClobberMemory();
    }
    done(st, nullptr, doriduz::util::qorcpu_cputhreading_threadplan(N));
}

#define HBUFF_BENCH(fn, T) BENCHMARK_TEMPLATE(fn, T)->Unit(benchmark::kMillisecond)->UseRealTime()

HBUFF_BENCH(BM_hand_loop, float);
HBUFF_BENCH(BM_hbuff_single_thread, float);
HBUFF_BENCH(BM_hbuff_single_thread_scalar, float);
HBUFF_BENCH(BM_hand_loop_1024, float);
HBUFF_BENCH(BM_hbuff_calls_1024, float);
BENCHMARK(BM_std_mt19937_uniform_float)->Unit(benchmark::kMillisecond)->UseRealTime();
#if DORIDUZ_HAVE_CURAND
BENCHMARK(BM_curand_host_xorwow)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif
HBUFF_BENCH(BM_hbuff_threaded, float);
HBUFF_BENCH(BM_hand_threads, float);
HBUFF_BENCH(BM_parallel_fill, float);
HBUFF_BENCH(BM_memset, float);
HBUFF_BENCH(BM_fresh_single_thread, float);
HBUFF_BENCH(BM_fresh_threaded, float);

HBUFF_BENCH(BM_hand_loop, double);
HBUFF_BENCH(BM_hbuff_single_thread, double);
HBUFF_BENCH(BM_hbuff_single_thread_scalar, double);
HBUFF_BENCH(BM_hand_loop_1024, double);
HBUFF_BENCH(BM_hbuff_calls_1024, double);
HBUFF_BENCH(BM_hbuff_threaded, double);
HBUFF_BENCH(BM_hand_threads, double);
HBUFF_BENCH(BM_parallel_fill, double);
HBUFF_BENCH(BM_memset, double);
HBUFF_BENCH(BM_fresh_single_thread, double);
HBUFF_BENCH(BM_fresh_threaded, double);

}  // namespace

BENCHMARK_MAIN();
