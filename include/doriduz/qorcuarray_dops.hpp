// Whole-buffer operations on device memory: sum, minimum/maximum and fill.
// Each driver launches one kernel and waits for it; the reductions leave one
// partial per GPU thread and combine the partials on the host in thread order,
// so a float result depends on N through the launch configuration below.
#pragma once

#include "doriduz/qorcu_common.hpp"

namespace doriduz {

struct dbuff_launch_config {
    int nblocks;
    int nthreads;
};

// The reductions' own configurations: 1 x 1 up to N = 100 (sum) or 25
// (min/max); otherwise 10 (or 25) blocks of sqrtf(N / 10) (or N / 25) threads,
// clamped to 1 ... 512.
dbuff_launch_config dbuff_sum_config(int N);
dbuff_launch_config dbuff_minmax_config(int N);

// Sum of the N elements of a device buffer; 0 for a null buffer or N <= 0.
// After a GPU error (printed as "qorcu::dbuff_sum error: ...") it returns NaN.
template <typename T>
T dbuff_sum(T* buffer, int N);

// Smallest and largest element into the host pointers min and max (either may
// be null); 0 for a null buffer or N <= 0. A NaN never replaces a number, but
// a NaN at buffer[0] makes both results NaN. After a GPU error (printed as
// "qorcu::dbuff_minmax error: ...") both results are NaN.
template <typename T>
void dbuff_minmax(T* buffer, int N, T* min, T* max);

// Sets elements 0 ... N-1 to value with nblocks x nthreads GPU threads.
template <typename T>
void dbuff_setall(T* buffer, int N, T value, int nblocks, int nthreads);

template <typename T>
__global__ void dbuff_sum_kf(T* buffer, int N, T* partials);
template <typename T>
__global__ void dbuff_minmax_kf(T* buffer, int N, T* maxima, T* minima);
template <typename T>
__global__ void dbuff_setall_kf(T* buffer, int N, T value);

}  // namespace doriduz
