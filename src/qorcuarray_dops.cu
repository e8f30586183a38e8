#include "doriduz/qorcuarray_dops.hpp"
#include "doriduz/qorcu_cudafunctions.hpp"
#include "doriduz/qorcurandlcg.hpp"
#include "driver_support.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace doriduz {

namespace {

dbuff_launch_config sqrt_rule_config(int N, int threshold, int nblocks)
{
    if (N <= threshold) return {1, 1};
    const int per_block = N / nblocks;  // whole elements per block: the rule truncates before the root
    int t = static_cast<int>(sqrtf(static_cast<float>(per_block)));
    t = std::min(t, 512);
    t = std::max(t, 1);
    return {nblocks, t};
}

// Copies the partials back; a failed copy is reported like a failed launch.
template <typename T>
bool copy_to_host(std::vector<T>& host, const T* device, const char* name)
{
    if (cudaMemcpy(host.data(), device, host.size() * sizeof(T), cudaMemcpyDeviceToHost) == cudaSuccess) return true;
    return detail::cuda_driver_ok(name);
}

}  // namespace

dbuff_launch_config dbuff_sum_config(int N) { return sqrt_rule_config(N, 100, 10); }
dbuff_launch_config dbuff_minmax_config(int N) { return sqrt_rule_config(N, 25, 25); }

template <typename T>
__global__ void dbuff_sum_kf(T* buffer, int N, T* partials)
{
    const long long I0 = grid_thread_index();
    const long long stride = grid_thread_count();
    T acc = 0;
    for (long long i = I0; i < N; i += stride) acc = acc + buffer[i];
    partials[I0] = acc;
}

template <typename T>
__global__ void dbuff_minmax_kf(T* buffer, int N, T* maxima, T* minima)
{
    const long long I0 = grid_thread_index();
    const long long stride = grid_thread_count();
    if (I0 >= N) return;
    maxima[I0] = buffer[I0];
    minima[I0] = buffer[I0];
    for (long long i = I0 + stride; i < N; i += stride) {
        const T v = buffer[i];
        if (v > maxima[I0]) maxima[I0] = v;
        if (v < minima[I0]) minima[I0] = v;
    }
}

template <typename T>
__global__ void dbuff_setall_kf(T* buffer, int N, T value)
{
    const long long stride = grid_thread_count();
    for (long long i = grid_thread_index(); i < N; i += stride) buffer[i] = value;
}

// After a GPU error no partial can be trusted (some were never written), so
// the reductions report NaN rather than combine them.
template <typename T>
T dbuff_sum(T* buffer, int N)
{
    if (buffer == nullptr || N <= 0) return T(0);
    const dbuff_launch_config c = dbuff_sum_config(N);
    const int P = c.nblocks * c.nthreads;
    std::vector<T> partials(P);
    const detail::device_scratch<T> dpartials(P);
    if (dpartials.ok()) launch(dbuff_sum_kf<T>, c.nblocks, c.nthreads, buffer, N, dpartials.get());
    if (!detail::cuda_driver_ok("qorcu::dbuff_sum") || !copy_to_host(partials, dpartials.get(), "qorcu::dbuff_sum"))
        return std::numeric_limits<T>::quiet_NaN();
    T s = 0;
    for (int k = 0; k < P; ++k) s = s + partials[k];
    return s;
}

template <typename T>
void dbuff_minmax(T* buffer, int N, T* min, T* max)
{
    T mn = 0;
    T mx = 0;
    if (buffer != nullptr && N > 0) {
        const dbuff_launch_config c = dbuff_minmax_config(N);
        const int P = c.nblocks * c.nthreads;
        std::vector<T> maxima(P);
        std::vector<T> minima(P);
        const detail::device_scratch<T> dmaxima(P);
        const detail::device_scratch<T> dminima(P);
        if (dmaxima.ok() && dminima.ok())
            launch(dbuff_minmax_kf<T>, c.nblocks, c.nthreads, buffer, N, dmaxima.get(), dminima.get());
        const char* name = "qorcu::dbuff_minmax";
        if (detail::cuda_driver_ok(name) && copy_to_host(maxima, dmaxima.get(), name) &&
            copy_to_host(minima, dminima.get(), name)) {
            mx = maxima[0];
            mn = minima[0];
            for (int k = 1; k < P; ++k) {
                if (maxima[k] > mx) mx = maxima[k];
                if (minima[k] < mn) mn = minima[k];
            }
        } else {
            mn = mx = std::numeric_limits<T>::quiet_NaN();
        }
    }
    if (max != nullptr) *max = mx;
    if (min != nullptr) *min = mn;
}

template <typename T>
void dbuff_setall(T* buffer, int N, T value, int nblocks, int nthreads)
{
    if (buffer == nullptr || N <= 0) return;
    launch(dbuff_setall_kf<T>, nblocks, nthreads, buffer, N, value);
    detail::cuda_driver_ok("qorcu::dbuff_setall");
}

template float dbuff_sum<float>(float*, int);
template void dbuff_minmax<float>(float*, int, float*, float*);
template void dbuff_setall<float>(float*, int, float, int, int);
template __global__ void dbuff_sum_kf<float>(float*, int, float*);
template __global__ void dbuff_minmax_kf<float>(float*, int, float*, float*);
template __global__ void dbuff_setall_kf<float>(float*, int, float);

__global__ void dbuff_rand_dpr32_kf(float* buffer, int N, int* seeds)
{
    const long long i0 = grid_thread_index();
    const long long stride = grid_thread_count();
    int seed = seeds[i0];
    for (long long j = i0; j < N; j += stride) buffer[j] = random::lcg::dpr32_randf(&seed);
}

__global__ void dbuff_rand_dpr32n_kf(float* buffer, int N, int* seeds)
{
    const long long i0 = grid_thread_index();
    const long long stride = grid_thread_count();
    int seed = seeds[i0];
    for (long long j = i0; j < N; j += stride) buffer[j] = random::lcg::dpr32_randnf(&seed);
}

__global__ void dbuff_rand_dpr64_kf(float* buffer, int N, long* seeds)
{
    const long long i0 = grid_thread_index();
    const long long stride = grid_thread_count();
    long seed = seeds[i0];
    for (long long j = i0; j < N; j += stride) buffer[j] = random::lcg::dpr64_randf(&seed);
}

namespace {

// seed j = next(seed j-1 + j + 1), starting from s; the additions wrap at the
// seed's width. Returns the last seed (s itself when count is 0).
template <typename Seed>
Seed chain_seeds(Seed s, void (*next)(Seed*), Seed* seeds, std::size_t count)
{
    using Word = std::make_unsigned_t<Seed>;
    for (std::size_t j = 0; j < count; ++j) {
        s = static_cast<Seed>(static_cast<Word>(s) + static_cast<Word>(j) + Word(1));
        next(&s);
        seeds[j] = s;
    }
    return s;
}

template <typename Seed>
struct rand_fill {
    const char* name;
    void (*kernel)(float*, int, Seed*);
    void (*next)(Seed*);
};

// One seed per launched thread. A configuration that launches no thread
// needs none: the launch is refused and the refusal reported.
template <typename Seed>
void run_rand_fill(const rand_fill<Seed>& fill, float* buffer, int N, Seed* seed, int nblocks, int nthreads)
{
    if (buffer == nullptr || N <= 0) return;
    if (nblocks <= 0 || nthreads <= 0) {
        launch(fill.kernel, nblocks, nthreads, buffer, N, static_cast<Seed*>(nullptr));
        detail::cuda_driver_ok(fill.name);
        return;
    }
    const std::size_t count = static_cast<std::size_t>(nblocks) * static_cast<std::size_t>(nthreads);
    constexpr std::size_t most_seeds =
        static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(Seed);
    const std::unique_ptr<Seed[]> seeds(count <= most_seeds ? new (std::nothrow) Seed[count] : nullptr);
    if (seeds == nullptr) {
        std::printf("%s error: %s\n", fill.name, cudaGetErrorString(cudaErrorMemoryAllocation));
        return;
    }
    const detail::device_scratch<Seed> dseeds(count);
    const Seed last = chain_seeds<Seed>(seed != nullptr ? *seed : 1, fill.next, seeds.get(), count);
    // Without the seeds on the device the kernel would read garbage.
    if (!dseeds.ok() ||
        cudaMemcpy(dseeds.get(), seeds.get(), count * sizeof(Seed), cudaMemcpyHostToDevice) != cudaSuccess) {
        detail::cuda_driver_ok(fill.name);
        return;
    }
    if (seed != nullptr) *seed = last;
    launch(fill.kernel, nblocks, nthreads, buffer, N, dseeds.get());
    detail::cuda_driver_ok(fill.name);
}

}  // namespace

void dbuff_rand_dpr32(float* buffer, int N, int* seed, int nblocks, int nthreads)
{
    const rand_fill<int> fill{"qorcu::dbuff_rand_dpr32", dbuff_rand_dpr32_kf, random::lcg::dpr32_nextseed};
    run_rand_fill(fill, buffer, N, seed, nblocks, nthreads);
}

void dbuff_rand_dpr32n(float* buffer, int N, int* seed, int nblocks, int nthreads)
{
    const rand_fill<int> fill{"qorcu::dbuff_rand_dpr32", dbuff_rand_dpr32n_kf, random::lcg::dpr32_nextseed};
    run_rand_fill(fill, buffer, N, seed, nblocks, nthreads);
}

void dbuff_rand_dpr64(float* buffer, int N, long* seed, int nblocks, int nthreads)
{
    const rand_fill<long> fill{"qorcu::dbuff_rand_dpr64", dbuff_rand_dpr64_kf, random::lcg::dpr64_nextseed};
    run_rand_fill(fill, buffer, N, seed, nblocks, nthreads);
}

namespace {

double msec_since(std::clock_t start, std::clock_t end)
{
    return static_cast<double>(end - start) / CLOCKS_PER_SEC * 1000.0;
}

}  // namespace

void test_dbuff_rand_dpr32()
{
    const char* path = "./test_scripts/test_dbuff_rand_dpr32.bin";
    const char* name = "qorcu::test_dbuff_rand_dpr32";
    constexpr int side = 5000;
    constexpr int N = side * side;
    int seed = 15;
    std::printf("Tests of dbuff_rand_dpr32...\n");
    FILE* fp = std::fopen(path, "w+");
    if (fp == nullptr) {
        std::printf("Error: Could not open %s for writing.\n", path);
        return;
    }
    cuarray<float> host;
    host.resize(N);
    cuarray<int> shape;
    shape.resize(2);
    shape.data[0] = side;
    shape.data[1] = side;
    const detail::device_scratch<float> device(N);
    if (!device.ok()) detail::cuda_driver_ok(name);
    using fill_function = void (*)(float*, int, int*, int, int);
    const std::pair<fill_function, const char*> fills[] = {{dbuff_rand_dpr32, "dbuff_rand_dpr32"},
                                                           {dbuff_rand_dpr32n, "dbuff_rand_dpr32n"}};
    for (const auto& [fill, label] : fills) {
        if (!device.ok()) break;
        const std::clock_t t0 = std::clock();
        fill(device.get(), N, &seed, qorcu_defnblocks, qorcu_defnthreads);
        const std::clock_t t1 = std::clock();
        const bool copied =
            cudaMemcpy(host.data, device.get(), N * sizeof(float), cudaMemcpyDeviceToHost) == cudaSuccess;
        const std::clock_t t2 = std::clock();
        std::printf("%s exec time: %1.3f msec\n", label, msec_since(t0, t1));
        std::printf("copy (%d,%d) to host time: %1.3f msec\n", side, side, msec_since(t1, t2));
        // A record of stale values would pass for a result.
        if (!copied) {
            detail::cuda_driver_ok(name);
            break;
        }
        fwrite_ndarray(fp, &shape, &host);
    }
    // A close that fails can lose the buffered end of the second record.
    if (std::fclose(fp) != 0) std::printf("Error: Could not close %s.\n", path);
}

}  // namespace doriduz
