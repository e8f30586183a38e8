// The C++ forms of stream-ordered allocation (the C API is in
// <cuda_runtime_api.h>). Private: included by <qorcurt/runtime.hpp>.
#pragma once

#ifndef QORCURT_RUNTIME_INCLUDED
#error "qorcurt/detail/memory_pools.hpp is private: include <qorcurt/runtime.hpp>"
#endif

#include <cstddef>

template <class T>
cudaError_t cudaMallocAsync(T** ptr, std::size_t bytes, cudaStream_t stream)
{
    return cudaMallocAsync(reinterpret_cast<void**>(ptr), bytes, stream);
}

// From pool rather than the device's current pool.
inline cudaError_t cudaMallocAsync(void** ptr, std::size_t bytes, cudaMemPool_t pool, cudaStream_t stream)
{
    return cudaMallocFromPoolAsync(ptr, bytes, pool, stream);
}

template <class T>
cudaError_t cudaMallocAsync(T** ptr, std::size_t bytes, cudaMemPool_t pool, cudaStream_t stream)
{
    return cudaMallocFromPoolAsync(reinterpret_cast<void**>(ptr), bytes, pool, stream);
}

template <class T>
cudaError_t cudaMallocFromPoolAsync(T** ptr, std::size_t bytes, cudaMemPool_t pool, cudaStream_t stream)
{
    return cudaMallocFromPoolAsync(reinterpret_cast<void**>(ptr), bytes, pool, stream);
}
