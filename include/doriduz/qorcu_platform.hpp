// The one place that knows which compiler is at work. Under nvcc it brings in
// the CUDA runtime; under a host compiler in the host backend it brings in our
// CPU runtime, where the same kernels run on CPU threads. Everything else in
// the library uses the qualifiers, switches and launch helper defined here.
#pragma once

// Backend switches are always 0 or 1 and tested with #if, so a missing or
// misspelt switch cannot silently select a branch. The build system defines
// them; a consumer without it gets the host backend.
#ifndef QORCU_BACKEND_CUDA
#define QORCU_BACKEND_CUDA 0
#endif
#define QORCU_BACKEND_HOST (!QORCU_BACKEND_CUDA)

// qorcurt-cc defines __CUDACC__ for .cu files as nvcc does, and __QORCURT__:
// there the CPU runtime is at work.
#if defined(__CUDACC__) && !defined(__QORCURT__)
#define QORCU_NVCC 1
#else
#define QORCU_NVCC 0
#endif

#if QORCU_NVCC && QORCU_BACKEND_HOST
#error "doriduz: nvcc compiles the cuda backend only; configure with QORCU_BACKEND=cuda"
#endif

// 1 while nvcc compiles device code, for the few paths that exist only there.
#if defined(__CUDA_ARCH__)
#define QORCU_DEVICE_CODE 1
#else
#define QORCU_DEVICE_CODE 0
#endif

#if QORCU_BACKEND_CUDA
#include <cuda_runtime.h>
#else
#include <qorcurt/gridstride.hpp>
#include <qorcurt/runtime.hpp>
#endif

#include <cstddef>
#include <type_traits>
#include <utility>

// Functions compiled for both the host and the GPU.
#define QORCU_HD __host__ __device__

// Dynamic shared memory of the running block, as many bytes as the launch
// gave, seen as an array of type: `QORCU_DYNAMIC_SHARED(float, cache);` in a
// kernel. nvcc spells it as an extern __shared__ array (one name for every
// kernel, so kernels of one file may view it as different types); the CPU
// runtime keeps it per block.
#if QORCU_NVCC
#define QORCU_DYNAMIC_SHARED(type, name)                                  \
    extern __shared__ __align__(16) unsigned char qorcu_dynamic_shared[]; \
    type* const name = reinterpret_cast<type*>(qorcu_dynamic_shared)
#else
#define QORCU_DYNAMIC_SHARED(type, name) type* const name = static_cast<type*>(::qorcurt::dynamic_shared_memory())
#endif

namespace doriduz {

#if QORCU_NVCC || QORCU_BACKEND_HOST
/// The library's only way to start a kernel: a grid of grid blocks of block
/// threads, default stream, no dynamic shared memory.
template <typename... Params, typename... Args, std::enable_if_t<sizeof...(Params) == sizeof...(Args), int> = 0>
void launch(void (*kernel)(Params...), dim3 grid, dim3 block, Args&&... args)
{
#if QORCU_NVCC
    kernel<<<grid, block>>>(std::forward<Args>(args)...);
#else
    qorcurt::launch(kernel, grid, block, std::forward<Args>(args)...);
#endif
}

/// The same with shared_bytes of dynamic shared memory per block, on stream.
/// The argument count tells the two forms apart.
template <typename... Params, typename... Args, std::enable_if_t<sizeof...(Params) == sizeof...(Args), int> = 0>
void launch(void (*kernel)(Params...), dim3 grid, dim3 block, std::size_t shared_bytes, cudaStream_t stream,
            Args&&... args)
{
#if QORCU_NVCC
    kernel<<<grid, block, shared_bytes, stream>>>(std::forward<Args>(args)...);
#else
    qorcurt::launch_on(stream, kernel, grid, block, shared_bytes, std::forward<Args>(args)...);
#endif
}

/// A one-dimensional grid of nblocks blocks of nthreads threads.
template <typename... Params, typename... Args, std::enable_if_t<sizeof...(Params) == sizeof...(Args), int> = 0>
void launch(void (*kernel)(Params...), int nblocks, int nthreads, Args&&... args)
{
    doriduz::launch(kernel, dim3(static_cast<unsigned int>(nblocks)), dim3(static_cast<unsigned int>(nthreads)),
                    std::forward<Args>(args)...);
}

/// The same with shared_bytes of dynamic shared memory per block, on stream.
template <typename... Params, typename... Args, std::enable_if_t<sizeof...(Params) == sizeof...(Args), int> = 0>
void launch(void (*kernel)(Params...), int nblocks, int nthreads, std::size_t shared_bytes, cudaStream_t stream,
            Args&&... args)
{
    doriduz::launch(kernel, dim3(static_cast<unsigned int>(nblocks)), dim3(static_cast<unsigned int>(nthreads)),
                    shared_bytes, stream, std::forward<Args>(args)...);
}

/// A grid-stride kernel written as a body (the form suits kernels whose threads
/// are independent: no barriers, warp operations or shared memory):
/// @code
///   struct body {
///       float* buffer;                                    // the kernel's parameters
///       struct state { float acc; };                      // what a thread keeps in registers
///       QORCU_HD state start(long long first) const;      // first = the thread's global index
///       QORCU_HD void step(state& s, long long i) const;  // i = first, first + stride, ... < n
///       QORCU_HD void finish(state& s, long long first) const;
///   };
/// @endcode
/// Every launched thread runs start and finish, also one with no element. The
/// body sees its thread only through first and i, and its state must be
/// trivially destructible. The CPU runtime runs such a kernel in lockstep
/// (iteration k of many threads side by side before iteration k + 1), which
/// keeps each thread's order and so its result.
template <typename Body>
__device__ inline void grid_stride_thread(const Body& body, long long n)
{
    const long long first = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
    const long long stride = static_cast<long long>(blockDim.x) * gridDim.x;
    typename Body::state s = body.start(first);
    for (long long i = first; i < n; i += stride) body.step(s, i);
    body.finish(s, first);
}

/// The kernel of launch_grid_stride: every GPU thread runs grid_stride_thread(body, n).
template <typename Body>
__global__ void grid_stride_kf(Body body, long long n)
{
    grid_stride_thread(body, n);
}

/// Runs Body{args...} as a grid-stride kernel over n elements on nblocks
/// blocks of nthreads threads, with the checks and outcome of launch.
template <typename Body, typename... Args>
void launch_grid_stride(int nblocks, int nthreads, long long n, Args&&... args)
{
#if QORCU_NVCC
    launch(grid_stride_kf<Body>, nblocks, nthreads, Body{std::forward<Args>(args)...}, n);
#else
    qorcurt::launch_grid_stride(grid_stride_kf<Body>, static_cast<unsigned int>(nblocks),
                                static_cast<unsigned int>(nthreads), n, std::forward<Args>(args)...);
#endif
}
#endif

}  // namespace doriduz
