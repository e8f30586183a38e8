#include "doriduz/qorcuarray_dops.hpp"
#include "doriduz/qorcu_cudafunctions.hpp"
#include "doriduz/qorcu_status.hpp"
#include "doriduz/qorcurandlcg.hpp"
#include "driver_support.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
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

template <typename T>
bool copy_to_host(std::vector<T>& host, const T* device, detail::cuda_status& status)
{
    return status.ok(cudaMemcpy(host.data(), device, host.size() * sizeof(T), cudaMemcpyDeviceToHost));
}

}  // namespace

dbuff_launch_config dbuff_sum_config(int N) { return sqrt_rule_config(N, 100, 10); }
dbuff_launch_config dbuff_minmax_config(int N) { return sqrt_rule_config(N, 25, 25); }

namespace {

// The kernels as grid-stride bodies, which the CPU runtime runs in lockstep.

template <typename T>
struct sum_body {
    const T* buffer;
    T* partials;
    struct state {
        T acc;
    };
    QORCU_HD state start(long long) const { return {T(0)}; }
    QORCU_HD void step(state& s, long long i) const { s.acc = s.acc + buffer[i]; }
    QORCU_HD void finish(state& s, long long first) const { partials[first] = s.acc; }
};

// A thread's first element starts both running values, so stepping over it
// again changes neither; a thread without elements writes nothing.
template <typename T>
struct minmax_body {
    const T* buffer;
    T* maxima;
    T* minima;
    long long n;
    struct state {
        T mx;
        T mn;
    };
    QORCU_HD state start(long long first) const
    {
        const T v = first < n ? buffer[first] : T(0);
        return {v, v};
    }
    QORCU_HD void step(state& s, long long i) const
    {
        const T v = buffer[i];
        if (v > s.mx) s.mx = v;
        if (v < s.mn) s.mn = v;
    }
    QORCU_HD void finish(state& s, long long first) const
    {
        if (first >= n) return;
        maxima[first] = s.mx;
        minima[first] = s.mn;
    }
};

template <typename T>
struct setall_body {
    T* buffer;
    T value;
    struct state {};
    QORCU_HD state start(long long) const { return {}; }
    QORCU_HD void step(state&, long long i) const { buffer[i] = value; }
    QORCU_HD void finish(state&, long long) const {}
};

}  // namespace

template <typename T>
__global__ void dbuff_sum_kf(T* buffer, int N, T* partials)
{
    grid_stride_thread(sum_body<T>{buffer, partials}, N);
}

template <typename T>
__global__ void dbuff_minmax_kf(T* buffer, int N, T* maxima, T* minima)
{
    grid_stride_thread(minmax_body<T>{buffer, maxima, minima, N}, N);
}

template <typename T>
__global__ void dbuff_setall_kf(T* buffer, int N, T value)
{
    grid_stride_thread(setall_body<T>{buffer, value}, N);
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
    detail::cuda_status status;
    detail::device_scratch<T> dpartials(P, status);
    if (dpartials.ok()) {
        launch_grid_stride<sum_body<T>>(c.nblocks, c.nthreads, N, buffer, dpartials.get());
        if (status.launched() && status.synchronized()) copy_to_host(partials, dpartials.get(), status);
    }
    dpartials.release();
    if (!status.report("qorcu::dbuff_sum")) return std::numeric_limits<T>::quiet_NaN();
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
        detail::cuda_status status;
        detail::device_scratch<T> dmaxima(P, status);
        detail::device_scratch<T> dminima(P, status);
        if (dmaxima.ok() && dminima.ok()) {
            launch_grid_stride<minmax_body<T>>(c.nblocks, c.nthreads, N, buffer, dmaxima.get(), dminima.get(),
                                               static_cast<long long>(N));
            if (status.launched() && status.synchronized() && copy_to_host(maxima, dmaxima.get(), status))
                copy_to_host(minima, dminima.get(), status);
        }
        dmaxima.release();
        dminima.release();
        if (status.report("qorcu::dbuff_minmax")) {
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
    detail::cuda_status status;
    launch_grid_stride<setall_body<T>>(nblocks, nthreads, N, buffer, value);
    if (status.launched()) status.synchronized();
    status.report("qorcu::dbuff_setall");
}

template float dbuff_sum<float>(float*, int);
template void dbuff_minmax<float>(float*, int, float*, float*);
template void dbuff_setall<float>(float*, int, float, int, int);
template __global__ void dbuff_sum_kf<float>(float*, int, float*);
template __global__ void dbuff_minmax_kf<float>(float*, int, float*, float*);
template __global__ void dbuff_setall_kf<float>(float*, int, float);

namespace {

// Each thread draws its elements from its own seed, which it reads even
// when it has no element.
template <typename Seed, float (*draw)(Seed*)>
struct rand_body {
    float* buffer;
    const Seed* seeds;
    struct state {
        Seed seed;
    };
    QORCU_HD state start(long long first) const { return {seeds[first]}; }
    QORCU_HD void step(state& s, long long i) const { buffer[i] = draw(&s.seed); }
    QORCU_HD void finish(state&, long long) const {}
};

using dpr32_body = rand_body<int, random::lcg::dpr32_randf>;
using dpr32n_body = rand_body<int, random::lcg::dpr32_randnf>;
using dpr64_body = rand_body<long, random::lcg::dpr64_randf>;

template <typename Body, typename Seed>
void launch_rand_body(int nblocks, int nthreads, float* buffer, int N, Seed* seeds)
{
    launch_grid_stride<Body>(nblocks, nthreads, N, buffer, seeds);
}

}  // namespace

__global__ void dbuff_rand_dpr32_kf(float* buffer, int N, int* seeds)
{
    grid_stride_thread(dpr32_body{buffer, seeds}, N);
}

__global__ void dbuff_rand_dpr32n_kf(float* buffer, int N, int* seeds)
{
    grid_stride_thread(dpr32n_body{buffer, seeds}, N);
}

__global__ void dbuff_rand_dpr64_kf(float* buffer, int N, long* seeds)
{
    grid_stride_thread(dpr64_body{buffer, seeds}, N);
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
    void (*launch)(int nblocks, int nthreads, float* buffer, int N, Seed* seeds);
    void (*next)(Seed*);
};

// One seed per launched thread. A configuration that launches no thread
// needs none: the launch is refused and the refusal reported. The caller's
// seed moves on only with a fill that succeeded. True when filled.
template <typename Seed>
bool run_rand_fill(const rand_fill<Seed>& fill, float* buffer, int N, Seed* seed, int nblocks, int nthreads)
{
    if (buffer == nullptr || N <= 0) return true;
    detail::cuda_status status;
    if (nblocks <= 0 || nthreads <= 0) {
        fill.launch(nblocks, nthreads, buffer, N, nullptr);
        if (status.launched()) status.synchronized();
        return status.report(fill.name);
    }
    const std::size_t count = static_cast<std::size_t>(nblocks) * static_cast<std::size_t>(nthreads);
    constexpr std::size_t most_seeds =
        static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(Seed);
    const std::unique_ptr<Seed[]> seeds(count <= most_seeds ? new (std::nothrow) Seed[count] : nullptr);
    if (seeds == nullptr) {
        status.refused(cudaErrorMemoryAllocation);
        return status.report(fill.name);
    }
    detail::device_scratch<Seed> dseeds(count, status);
    Seed last = 0;
    bool filled = false;
    // Without the seeds on the device the kernel would read garbage.
    if (dseeds.ok()) {
        last = chain_seeds<Seed>(seed != nullptr ? *seed : 1, fill.next, seeds.get(), count);
        if (status.ok(cudaMemcpy(dseeds.get(), seeds.get(), count * sizeof(Seed), cudaMemcpyHostToDevice))) {
            fill.launch(nblocks, nthreads, buffer, N, dseeds.get());
            filled = status.launched() && status.synchronized();
        }
    }
    dseeds.release();
    if (filled && !status.failed() && seed != nullptr) *seed = last;
    return status.report(fill.name);
}

const rand_fill<int> dpr32_fill{"qorcu::dbuff_rand_dpr32", launch_rand_body<dpr32_body, int>,
                                random::lcg::dpr32_nextseed};
const rand_fill<int> dpr32n_fill{"qorcu::dbuff_rand_dpr32", launch_rand_body<dpr32n_body, int>,
                                 random::lcg::dpr32_nextseed};
const rand_fill<long> dpr64_fill{"qorcu::dbuff_rand_dpr64", launch_rand_body<dpr64_body, long>,
                                 random::lcg::dpr64_nextseed};

}  // namespace

void dbuff_rand_dpr32(float* buffer, int N, int* seed, int nblocks, int nthreads)
{
    run_rand_fill(dpr32_fill, buffer, N, seed, nblocks, nthreads);
}

void dbuff_rand_dpr32n(float* buffer, int N, int* seed, int nblocks, int nthreads)
{
    run_rand_fill(dpr32n_fill, buffer, N, seed, nblocks, nthreads);
}

void dbuff_rand_dpr64(float* buffer, int N, long* seed, int nblocks, int nthreads)
{
    run_rand_fill(dpr64_fill, buffer, N, seed, nblocks, nthreads);
}

namespace {

double msec_since(std::clock_t start, std::clock_t end)
{
    return static_cast<double>(end - start) / CLOCKS_PER_SEC * 1000.0;
}

// Fills the device buffer, copies it into the host array and prints the two
// timing lines; true when both steps succeeded.
bool timed_fill(const rand_fill<int>& fill, const char* label, const detail::device_scratch<float>& device,
                cuarray<float>& host, int side, int* seed)
{
    const int N = side * side;
    const std::clock_t t0 = std::clock();
    const bool filled = run_rand_fill(fill, device.get(), N, seed, qorcu_defnblocks, qorcu_defnthreads);
    const std::clock_t t1 = std::clock();
    detail::cuda_status status;
    if (filled) status.ok(cudaMemcpy(host.data, device.get(), N * sizeof(float), cudaMemcpyDeviceToHost));
    const std::clock_t t2 = std::clock();
    std::printf("%s exec time: %1.3f msec\n", label, msec_since(t0, t1));
    std::printf("copy (%d,%d) to host time: %1.3f msec\n", side, side, msec_since(t1, t2));
    return filled && status.report("qorcu::test_dbuff_rand_dpr32");
}

// Both records into a file beside path, which replaces path only once both
// are written: a failed run leaves the previous result as it was.
bool write_fill_records(const char* path, const detail::device_scratch<float>& device)
{
    constexpr int side = 5000;
    const std::string partial = std::string(path) + ".partial";
    FILE* fp = std::fopen(partial.c_str(), "w+");
    if (fp == nullptr) {
        std::printf("Error: Could not open %s for writing.\n", path);
        return false;
    }
    cuarray<float> host;
    host.resize(side * side);
    cuarray<int> shape;
    shape.resize(2);
    shape.data[0] = side;
    shape.data[1] = side;
    int seed = 15;  // shared: the second fill continues the first one's seeds
    bool written = timed_fill(dpr32_fill, "dbuff_rand_dpr32", device, host, side, &seed) &&
                   fwrite_ndarray(fp, &shape, &host) == qorcu_success &&
                   timed_fill(dpr32n_fill, "dbuff_rand_dpr32n", device, host, side, &seed) &&
                   fwrite_ndarray(fp, &shape, &host) == qorcu_success;
    // A close that fails can lose the buffered end of the second record.
    if (std::fclose(fp) != 0 && written) {
        std::printf("Error: Could not close %s.\n", partial.c_str());
        written = false;
    }
    if (written && std::rename(partial.c_str(), path) != 0) {
        std::printf("Error: Could not replace %s: %s\n", path, std::strerror(errno));
        written = false;
    }
    // A partial file that cannot be removed still never replaces the result.
    if (!written) static_cast<void>(std::remove(partial.c_str()));
    return written;
}

}  // namespace

int test_dbuff_rand_dpr32() { return test_dbuff_rand_dpr32("./test_scripts/test_dbuff_rand_dpr32.bin"); }

int test_dbuff_rand_dpr32(const char* path)
{
    std::printf("Tests of dbuff_rand_dpr32...\n");
    detail::cuda_status status;
    detail::device_scratch<float> device(static_cast<std::size_t>(5000) * 5000, status);
    if (!status.report("qorcu::test_dbuff_rand_dpr32")) return qorcu_failure;
    const bool written = write_fill_records(path, device);
    device.release();
    return status.report("qorcu::test_dbuff_rand_dpr32") && written ? qorcu_success : qorcu_failure;
}

}  // namespace doriduz
