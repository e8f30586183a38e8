// The C++ forms of the calls on kernels' attributes and occupancy (their C
// API is in <cuda_runtime_api.h>), and the block size calls, which CUDA
// has only as templates. Private: included by <qorcurt/runtime.hpp>.
#pragma once

#ifndef QORCURT_RUNTIME_INCLUDED
#error "qorcurt/detail/occupancy.hpp is private: include <qorcurt/runtime.hpp>"
#endif

#include <cstddef>

namespace qorcurt::detail {

// The block size (up to block_size_limit when positive) that makes the most
// threads of kernel resident, each block with shared_for(shared_context,
// size) bytes of dynamic shared memory, and the grid that fills the device
// with such blocks.
cudaError_t potential_block_size(int* min_grid_size, int* block_size, const void* kernel,
                                 std::size_t (*shared_for)(const void*, int), const void* shared_context,
                                 int block_size_limit, unsigned int flags);

}  // namespace qorcurt::detail

// Taking T* lets a caller pass a kernel by name: the function decays to a pointer and T becomes
// its function type. The templates here keep no state and hand back the callee's error code
// unchanged.
template <class T>
cudaError_t cudaFuncGetAttributes(cudaFuncAttributes* attributes, T* kernel)
{
    // The cast also selects the overload: with a const void* argument the C function and this
    // template match equally well, and C++ then prefers the non-template. Without the cast the
    // template would call itself. A static_cast would not compile, since a function pointer does
    // not convert to an object pointer that way.
    return cudaFuncGetAttributes(attributes, reinterpret_cast<const void*>(kernel));
}

template <class T>
cudaError_t cudaFuncSetCacheConfig(T* kernel, cudaFuncCache config)
{
    return cudaFuncSetCacheConfig(reinterpret_cast<const void*>(kernel), config);
}

// Here T is the whole pointer type, not what it points to, so the argument must be something
// reinterpret_cast can turn into const void*.
template <class T>
cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessor(int* blocks, T kernel, int block_size,
                                                          std::size_t dynamic_shared_bytes)
{
    return cudaOccupancyMaxActiveBlocksPerMultiprocessor(blocks, reinterpret_cast<const void*>(kernel), block_size,
                                                         dynamic_shared_bytes);
}

template <class T>
cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(int* blocks, T kernel, int block_size,
                                                                   std::size_t dynamic_shared_bytes, unsigned int flags)
{
    return cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(blocks, reinterpret_cast<const void*>(kernel),
                                                                  block_size, dynamic_shared_bytes, flags);
}

template <class T>
cudaError_t cudaOccupancyAvailableDynamicSMemPerBlock(std::size_t* dynamic_shared_bytes, T kernel, int blocks,
                                                      int block_size)
{
    // blocks comes before block_size; both are int, so swapping them would still compile.
    return cudaOccupancyAvailableDynamicSMemPerBlock(dynamic_shared_bytes, reinterpret_cast<const void*>(kernel),
                                                     blocks, block_size);
}

// shared_for(block_size) is the dynamic shared memory a block of that size asks for.
template <class UnaryFunction, class T>
cudaError_t cudaOccupancyMaxPotentialBlockSizeVariableSMemWithFlags(int* min_grid_size, int* block_size, T kernel,
                                                                    UnaryFunction shared_for, int block_size_limit = 0,
                                                                    unsigned int flags = 0)
{
    // The lambda captures nothing, so it converts to the plain function pointer that
    // potential_block_size takes; the callable itself arrives through f. Casting const away is
    // valid because f points to the non-const parameter shared_for, and it allows callables whose
    // operator() is not const. A negative result would become a huge size_t.
    const auto call = [](const void* f, int size) {
        return static_cast<std::size_t>((*static_cast<UnaryFunction*>(const_cast<void*>(f)))(size));
    };
    // The context is the address of a parameter of this call, so it must not be used after the
    // return.
    return qorcurt::detail::potential_block_size(min_grid_size, block_size, reinterpret_cast<const void*>(kernel), call,
                                                 &shared_for, block_size_limit, flags);
}

template <class UnaryFunction, class T>
cudaError_t cudaOccupancyMaxPotentialBlockSizeVariableSMem(int* min_grid_size, int* block_size, T kernel,
                                                           UnaryFunction shared_for, int block_size_limit = 0)
{
    // shared_for is copied at each level, so state it changes while being called does not reach
    // the caller's object.
    return cudaOccupancyMaxPotentialBlockSizeVariableSMemWithFlags(min_grid_size, block_size, kernel, shared_for,
                                                                   block_size_limit, cudaOccupancyDefault);
}

template <class T>
cudaError_t cudaOccupancyMaxPotentialBlockSizeWithFlags(int* min_grid_size, int* block_size, T kernel,
                                                        std::size_t dynamic_shared_bytes = 0, int block_size_limit = 0,
                                                        unsigned int flags = 0)
{
    // A fixed amount is the variable case with a function that ignores the block size: with 1024,
    // blocks of 64 and of 256 threads both ask for 1024 bytes.
    return cudaOccupancyMaxPotentialBlockSizeVariableSMemWithFlags(
        min_grid_size, block_size, kernel, [dynamic_shared_bytes](int) { return dynamic_shared_bytes; },
        block_size_limit, flags);
}

// The fourth argument is bytes, not the limit: passing only 256 after kernel asks for 256 bytes of
// shared memory and leaves the block size unlimited. To set just a limit, pass 0 first.
template <class T>
cudaError_t cudaOccupancyMaxPotentialBlockSize(int* min_grid_size, int* block_size, T kernel,
                                               std::size_t dynamic_shared_bytes = 0, int block_size_limit = 0)
{
    return cudaOccupancyMaxPotentialBlockSizeWithFlags(min_grid_size, block_size, kernel, dynamic_shared_bytes,
                                                       block_size_limit, cudaOccupancyDefault);
}
