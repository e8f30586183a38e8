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

#if defined(__CUDACC__)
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
// The library's only way to start a kernel: a one-dimensional grid of
// nblocks blocks of nthreads threads, default stream, no dynamic shared memory.
template <typename... Params, typename... Args, std::enable_if_t<sizeof...(Params) == sizeof...(Args), int> = 0>
void launch(void (*kernel)(Params...), int nblocks, int nthreads, Args&&... args)
{
    const dim3 grid(static_cast<unsigned int>(nblocks));
    const dim3 block(static_cast<unsigned int>(nthreads));
#if QORCU_NVCC
    kernel<<<grid, block>>>(std::forward<Args>(args)...);
#else
    qorcurt::launch(kernel, grid, block, std::forward<Args>(args)...);
#endif
}

// The same with shared_bytes of dynamic shared memory per block, on stream.
// The argument count tells the two forms apart.
template <typename... Params, typename... Args, std::enable_if_t<sizeof...(Params) == sizeof...(Args), int> = 0>
void launch(void (*kernel)(Params...), int nblocks, int nthreads, std::size_t shared_bytes, cudaStream_t stream,
            Args&&... args)
{
    const dim3 grid(static_cast<unsigned int>(nblocks));
    const dim3 block(static_cast<unsigned int>(nthreads));
#if QORCU_NVCC
    kernel<<<grid, block, shared_bytes, stream>>>(std::forward<Args>(args)...);
#else
    static_cast<void>(stream);  // every launch of the CPU runtime runs to completion at once
    qorcurt::launch(kernel, grid, block, shared_bytes, std::forward<Args>(args)...);
#endif
}
#endif

}  // namespace doriduz
