/// @file
/// Whole-buffer operations on device memory: sum, minimum/maximum and fill.
/// Each driver launches one kernel and waits for it; the reductions leave one
/// partial per GPU thread and combine the partials on the host in thread order,
/// so a float result depends on N through the launch configuration below.
/// The module also holds the random fills of device buffers; their results are
/// saved in the n-dimensional array file (qorcu_ndarray.hpp).
#pragma once

#include "doriduz/qorcu_common.hpp"
#include "doriduz/qorcu_ndarray.hpp"
#include "doriduz/qorcuarray.hpp"

namespace doriduz {

/// A launch shape: nblocks blocks of nthreads GPU threads.
struct dbuff_launch_config {
    int nblocks;   ///< blocks in the grid
    int nthreads;  ///< GPU threads per block
};

///@{
/// The reductions' own configurations: 1 x 1 up to N = 100 (sum) or 25
/// (min/max); otherwise 10 (or 25) blocks of sqrtf(N / 10) (or N / 25) threads,
/// clamped to 1 ... 512.
dbuff_launch_config dbuff_sum_config(int N);
dbuff_launch_config dbuff_minmax_config(int N);
///@}

/// Sum of the N elements of a device buffer; 0 for a null buffer or N <= 0.
/// After a GPU error (printed as "qorcu::dbuff_sum error: ...", also when its
/// scratch memory could not be freed) it returns NaN.
template <typename T>
T dbuff_sum(T* buffer, int N);

/// Smallest and largest element into the host pointers min and max (either may
/// be null); 0 for a null buffer or N <= 0. A NaN never replaces a number, but
/// a NaN at buffer[0] makes both results NaN. After a GPU error (printed as
/// "qorcu::dbuff_minmax error: ...") both results are NaN.
template <typename T>
void dbuff_minmax(T* buffer, int N, T* min, T* max);

/// Sets elements 0 ... N-1 to value with nblocks x nthreads GPU threads.
template <typename T>
void dbuff_setall(T* buffer, int N, T value, int nblocks, int nthreads);

///@{
/// The kernels of dbuff_sum, dbuff_minmax and dbuff_setall. The reductions
/// write the partials of the GPU threads' grid-stride shares at the threads'
/// indices, for the host to combine in thread order.
template <typename T>
__global__ void dbuff_sum_kf(T* buffer, int N, T* partials);
template <typename T>
__global__ void dbuff_minmax_kf(T* buffer, int N, T* maxima, T* minima);
template <typename T>
__global__ void dbuff_setall_kf(T* buffer, int N, T value);
///@}

/// Fills buffer[0 ... N-1] with uniform dpr32 draws in [0, 1], one generator
/// per GPU thread. The host chains the P = nblocks x nthreads thread seeds from
/// *seed (1 when seed is null): seed j = dpr32_nextseed(seed j-1 + j + 1), and
/// writes seed P-1 back, so consecutive calls continue one sequence. Element j
/// is draw (j / P) of thread j mod P, so the values depend on the launch
/// configuration. A null buffer or N <= 0 does nothing. A GPU error prints
/// "qorcu::dbuff_rand_dpr32 error: <text>"; after any failure (seeds not
/// allocated, copied or released, launch refused, kernel failed) *seed is left
/// as it was. After a failure reported at the wait for the device the buffer
/// may already hold values.
void dbuff_rand_dpr32(float* buffer, int N, int* seed, int nblocks, int nthreads);

/// As dbuff_rand_dpr32 with standard normal draws (two steps each); it reports
/// under the same name, "qorcu::dbuff_rand_dpr32 error: <text>".
void dbuff_rand_dpr32n(float* buffer, int N, int* seed, int nblocks, int nthreads);

/// The 64-bit counterpart of dbuff_rand_dpr32: seeds chained with 64-bit
/// additions and dpr64_nextseed, dpr64_randf draws; reports as
/// "qorcu::dbuff_rand_dpr64 error: <text>".
void dbuff_rand_dpr64(float* buffer, int N, long* seed, int nblocks, int nthreads);

///@{
/// The kernels of the three fills: of P GPU threads, thread t draws elements
/// t, t + P, t + 2P, ... in turn from the generator seeded with seeds[t].
__global__ void dbuff_rand_dpr32_kf(float* buffer, int N, int* seeds);
__global__ void dbuff_rand_dpr32n_kf(float* buffer, int N, int* seeds);
__global__ void dbuff_rand_dpr64_kf(float* buffer, int N, long* seeds);
///@}

/// Times both fills on 25,000,000 values with seed 15 and writes both results
/// to "./test_scripts/test_dbuff_rand_dpr32.bin" as two 5000 x 5000 records.
/// The records go to "<path>.partial" first, which replaces the file only once
/// both are written, so a failed run leaves the previous result as it was.
/// qorcu_success, or qorcu_failure after a printed error.
int test_dbuff_rand_dpr32();

/// The same self-check writing its records to path instead.
int test_dbuff_rand_dpr32(const char* path);

}  // namespace doriduz
