#include "doriduz/qorcuarray_dops.hpp"
#include "doriduz/qorcu_cudafunctions.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace doriduz {

namespace {

dbuff_launch_config sqrt_rule_config(int N, int threshold, int nblocks)
{
    if (N <= threshold) return {1, 1};
    int t = static_cast<int>(sqrtf(static_cast<float>(N / nblocks)));
    t = std::min(t, 512);
    t = std::max(t, 1);
    return {nblocks, t};
}

// Copies the partials back; a failed copy is reported like a failed launch.
template <typename T>
bool copy_to_host(std::vector<T>& host, const T* device, const char* name)
{
    if (cudaMemcpy(host.data(), device, host.size() * sizeof(T), cudaMemcpyDeviceToHost) == cudaSuccess) return true;
    return cuda_driver_ok(name);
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
    const device_scratch<T> dpartials(P);
    if (dpartials.ok()) launch(dbuff_sum_kf<T>, c.nblocks, c.nthreads, buffer, N, dpartials.get());
    if (!cuda_driver_ok("qorcu::dbuff_sum") || !copy_to_host(partials, dpartials.get(), "qorcu::dbuff_sum"))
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
        const device_scratch<T> dmaxima(P);
        const device_scratch<T> dminima(P);
        if (dmaxima.ok() && dminima.ok())
            launch(dbuff_minmax_kf<T>, c.nblocks, c.nthreads, buffer, N, dmaxima.get(), dminima.get());
        const char* name = "qorcu::dbuff_minmax";
        if (cuda_driver_ok(name) && copy_to_host(maxima, dmaxima.get(), name) &&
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
    cuda_driver_ok("qorcu::dbuff_setall");
}

template float dbuff_sum<float>(float*, int);
template void dbuff_minmax<float>(float*, int, float*, float*);
template void dbuff_setall<float>(float*, int, float, int, int);
template __global__ void dbuff_sum_kf<float>(float*, int, float*);
template __global__ void dbuff_minmax_kf<float>(float*, int, float*, float*);
template __global__ void dbuff_setall_kf<float>(float*, int, float);

}  // namespace doriduz
