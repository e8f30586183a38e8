// The CPU runtime: the subset of the CUDA runtime API that doriduz and ordinary
// users' kernels call, implemented on the host so that .cu files compile as C++
// and their kernels run on CPU threads. Names, types and numeric error codes are
// those a CUDA program expects; the behaviour is documented per call.
#pragma once

// Lets the private headers under qorcurt/detail/ know they are included from here.
#define QORCURT_RUNTIME_INCLUDED

#include <cstddef>

// Execution-space qualifiers have no meaning on the CPU.
#define __host__
#ifdef __QORCURT__
// Under qorcurt-cc, a marker of device functions for the rewrite, which
// polls in their loops and turns their malloc, free, new and delete to the
// device heap.
#define __device__ __qorcurt_device__
#else
#define __device__
#endif
#define __constant__
#define __managed__
#ifdef __QORCURT__
// Under qorcurt-cc, markers that its rewrite of the translation unit reads
// (which names are kernels, which arrays are dynamic shared memory) and
// then removes.
#define __global__ __qorcurt_global__
#define __shared__ __qorcurt_shared__
#else
#define __global__
// Plain C++ compilation (sources that do not go through qorcurt-cc) cannot
// place a declaration in the block's shared memory: a block runs on one CPU
// thread from start to end (a cooperative grid's blocks each on a thread of
// their own), so a thread-local variable is shared by the threads of that
// block, unguarded.
#define __shared__ thread_local
#endif
#define __forceinline__ inline __attribute__((always_inline))
#define __align__(n) alignas(n)
#define __launch_bounds__(...)

// The C API with its types (CUDART_VERSION, error codes, memory, devices,
// streams, events, dim3 and the vector types).
#include "qorcurt/cuda/cuda_runtime_api.h"
#include "qorcurt/cuda/vector_functions.h"

// Kernel parameters are plain values here.
#ifndef __grid_constant__
#define __grid_constant__
#endif

// Launch indices of the GPU thread that the calling CPU thread is running.
inline thread_local uint3 threadIdx{0, 0, 0};
inline thread_local uint3 blockIdx{0, 0, 0};
inline thread_local dim3 blockDim{1, 1, 1};
inline thread_local dim3 gridDim{1, 1, 1};
inline constexpr int warpSize = 32;

template <typename T>
cudaError_t cudaMalloc(T** ptr, std::size_t bytes)
{
    return cudaMalloc(reinterpret_cast<void**>(ptr), bytes);
}

template <typename... Params>
cudaError_t cudaFuncSetAttribute(void (*kernel)(Params...), cudaFuncAttribute attribute, int value)
{
    return cudaFuncSetAttribute(reinterpret_cast<const void*>(kernel), attribute, value);
}

template <typename... Params>
cudaError_t cudaFuncSetSharedMemConfig(void (*kernel)(Params...), cudaSharedMemConfig config)
{
    return cudaFuncSetSharedMemConfig(reinterpret_cast<const void*>(kernel), config);
}

#include "qorcurt/detail/launch.hpp"
// Polls in device loops and the progress the watchdog sees.
#include "qorcurt/detail/poll.hpp"
#include "qorcurt/detail/blocks.hpp"
#include "qorcurt/detail/shared_memory.hpp"

namespace qorcurt {

// Runs kernel over grid x block with shared_bytes of dynamic shared memory per
// block, as kernel<<<grid, block, shared_bytes>>>(args...) would, and returns
// when every block is done. On a device with a sticky error it runs nothing
// and leaves that error, whatever else the launch gets wrong. A refused
// configuration runs nothing and leaves cudaErrorInvalidConfiguration
// (cudaErrorInvalidValue for too much shared memory); in strict mode a
// pointer argument outside device memory runs nothing and leaves
// cudaErrorIllegalAddress; a block whose threads cannot all go on (a barrier
// or warp operation some never reach) stops the grid, is described on stderr
// and leaves cudaErrorLaunchFailure.
// The argument count tells the two forms apart.
template <typename... Params, typename... Args, std::enable_if_t<sizeof...(Params) == sizeof...(Args), int> = 0>
cudaError_t launch(void (*kernel)(Params...), dim3 grid, dim3 block, std::size_t shared_bytes, Args&&... args)
{
    const detail::packed_args<Params...> packed(std::forward<Args>(args)...);
    return detail::run_threads(reinterpret_cast<const void*>(kernel), grid, block, shared_bytes, packed.pointers(),
                               [&] { packed.call(kernel); });
}

template <typename... Params, typename... Args, std::enable_if_t<sizeof...(Params) == sizeof...(Args), int> = 0>
cudaError_t launch(void (*kernel)(Params...), dim3 grid, dim3 block, Args&&... args)
{
    return launch(kernel, grid, block, std::size_t{0}, std::forward<Args>(args)...);
}

// The dynamic shared memory of the running block, as many bytes as its launch
// asked for, aligned for any type.
void* dynamic_shared_memory();

}  // namespace qorcurt

#include "qorcurt/detail/streams.hpp"
#include "qorcurt/detail/chevron.hpp"
#include "qorcurt/detail/cooperative.hpp"

namespace qorcurt::detail {
// Launch attributes that are hints to a GPU's scheduler and caches and change
// nothing in a CPU's run, and the cooperative one, which picks the launch's
// form; a launch naming any other is refused.
inline bool hints_only(const cudaLaunchAttribute* attrs, unsigned int count)
{
    if (count != 0 && attrs == nullptr) return false;
    for (unsigned int i = 0; i < count; ++i) switch (attrs[i].id) {
        case cudaLaunchAttributeIgnore:
        case cudaLaunchAttributeAccessPolicyWindow:
        case cudaLaunchAttributePriority:
        case cudaLaunchAttributeMemSyncDomainMap:
        case cudaLaunchAttributeMemSyncDomain:
        case cudaLaunchAttributeSynchronizationPolicy:
        case cudaLaunchAttributeCooperative: break;
        default: return false;
        }
    return true;
}
}  // namespace qorcurt::detail

// The runtime's own launch forms, compiled the same way by nvcc.
template <typename... Params, typename... Args>
cudaError_t cudaLaunchKernelEx(const cudaLaunchConfig_t* config, void (*kernel)(Params...), Args&&... args)
{
    if (config == nullptr) return qorcurt::detail::refuse_launch(cudaErrorInvalidValue);
    if (!qorcurt::detail::hints_only(config->attrs, config->numAttrs))
        return qorcurt::detail::refuse_launch(cudaErrorNotSupported);
    if (qorcurt::detail::cooperative_attribute(config->attrs, config->numAttrs))
        return qorcurt::detail::launch_cooperative_on(config->stream, kernel, config->gridDim, config->blockDim,
                                                      config->dynamicSmemBytes, std::forward<Args>(args)...);
    return qorcurt::launch_on(config->stream, kernel, config->gridDim, config->blockDim, config->dynamicSmemBytes,
                              std::forward<Args>(args)...);
}

// args[i] points to the value of the i-th parameter.
template <typename... Params>
cudaError_t cudaLaunchKernel(void (*kernel)(Params...), dim3 grid, dim3 block, void** args,
                             std::size_t shared_bytes = 0, cudaStream_t stream = nullptr)
{
    if (args == nullptr && sizeof...(Params) != 0) return qorcurt::detail::refuse_launch(cudaErrorInvalidValue);
    return qorcurt::detail::launch_unpacked(stream, kernel, grid, block, shared_bytes, args,
                                            std::index_sequence_for<Params...>{});
}

#include "qorcurt/detail/atomics.hpp"
#include "qorcurt/detail/intrinsics.hpp"
#include "qorcurt/detail/sync.hpp"
// Texture fetches and surface accesses.
#include "qorcurt/detail/textures.hpp"
#include "qorcurt/trap.hpp"
// Kernel code's malloc, free, new and delete.
#include "qorcurt/detail/device_heap.hpp"
// The host API beyond memory and launches.
#include "qorcurt/detail/host_memory.hpp"
// Arrays' channel formats and the 3D copies' constructors, as <cuda_runtime.h> has them.
#include "qorcurt/cuda/channel_descriptor.h"
#include "qorcurt/cuda/driver_functions.h"
// Texture references of the older API, on texture objects.
#include "qorcurt/detail/texture_references.hpp"
// Kernels' attributes and occupancy; stream-ordered allocation.
#include "qorcurt/detail/occupancy.hpp"
#include "qorcurt/detail/memory_pools.hpp"
