// The C++ forms of the calls on host memory the device may use (pinned,
// registered) and managed memory (their C API is in <cuda_runtime_api.h>), and
// copies to and from __device__ and __constant__ variables. Private: included
// by <qorcurt/runtime.hpp>.
#pragma once

#ifndef QORCURT_RUNTIME_INCLUDED
#error "qorcurt/detail/host_memory.hpp is private: include <qorcurt/runtime.hpp>"
#endif

#include <cstddef>

template <typename T>
cudaError_t cudaMallocHost(T** ptr, std::size_t bytes)
{
    return cudaMallocHost(reinterpret_cast<void**>(ptr), bytes);
}

template <typename T>
cudaError_t cudaHostAlloc(T** ptr, std::size_t bytes, unsigned int flags)
{
    return cudaHostAlloc(reinterpret_cast<void**>(ptr), bytes, flags);
}

template <typename T>
cudaError_t cudaMallocManaged(T** ptr, std::size_t bytes, unsigned int flags = cudaMemAttachGlobal)
{
    return cudaMallocManaged(reinterpret_cast<void**>(ptr), bytes, flags);
}

template <typename T>
cudaError_t cudaMallocPitch(T** ptr, std::size_t* pitch, std::size_t width, std::size_t height)
{
    return cudaMallocPitch(reinterpret_cast<void**>(ptr), pitch, width, height);
}

// The hints' older forms, which name a device instead of a location.
cudaError_t cudaMemPrefetchAsync(const void* ptr, std::size_t bytes, int device, cudaStream_t stream = nullptr);
cudaError_t cudaMemAdvise(const void* ptr, std::size_t bytes, cudaMemoryAdvise advice, int device);

namespace qorcurt::detail {

// A __device__ or __constant__ variable is an ordinary global here; these
// check offset and bytes against its size and the direction against the call.
cudaError_t copy_to_symbol(void* symbol, std::size_t symbol_bytes, const void* src, std::size_t bytes,
                           std::size_t offset, cudaMemcpyKind kind, cudaStream_t stream, bool async);
cudaError_t copy_from_symbol(void* dst, const void* symbol, std::size_t symbol_bytes, std::size_t bytes,
                             std::size_t offset, cudaMemcpyKind kind, cudaStream_t stream, bool async);
// Makes the variable's address one that kernels may be given in strict mode.
void* symbol_address(void* symbol, std::size_t symbol_bytes);
// Records error as the calling thread's last error and returns it.
cudaError_t fail_call(cudaError_t error);

}  // namespace qorcurt::detail

template <typename T>
cudaError_t cudaMemcpyToSymbol(const T& symbol, const void* src, std::size_t bytes, std::size_t offset = 0,
                               cudaMemcpyKind kind = cudaMemcpyHostToDevice)
{
    return qorcurt::detail::copy_to_symbol(const_cast<T*>(&symbol), sizeof(T), src, bytes, offset, kind, nullptr,
                                           false);
}

template <typename T>
cudaError_t cudaMemcpyToSymbolAsync(const T& symbol, const void* src, std::size_t bytes, std::size_t offset = 0,
                                    cudaMemcpyKind kind = cudaMemcpyHostToDevice, cudaStream_t stream = nullptr)
{
    return qorcurt::detail::copy_to_symbol(const_cast<T*>(&symbol), sizeof(T), src, bytes, offset, kind, stream, true);
}

template <typename T>
cudaError_t cudaMemcpyFromSymbol(void* dst, const T& symbol, std::size_t bytes, std::size_t offset = 0,
                                 cudaMemcpyKind kind = cudaMemcpyDeviceToHost)
{
    return qorcurt::detail::copy_from_symbol(dst, &symbol, sizeof(T), bytes, offset, kind, nullptr, false);
}

template <typename T>
cudaError_t cudaMemcpyFromSymbolAsync(void* dst, const T& symbol, std::size_t bytes, std::size_t offset = 0,
                                      cudaMemcpyKind kind = cudaMemcpyDeviceToHost, cudaStream_t stream = nullptr)
{
    return qorcurt::detail::copy_from_symbol(dst, &symbol, sizeof(T), bytes, offset, kind, stream, true);
}

template <typename T>
cudaError_t cudaGetSymbolAddress(void** address, const T& symbol)
{
    if (address == nullptr) return qorcurt::detail::fail_call(cudaErrorInvalidValue);
    *address = qorcurt::detail::symbol_address(const_cast<T*>(&symbol), sizeof(T));
    return cudaSuccess;
}

template <typename T>
cudaError_t cudaGetSymbolSize(std::size_t* bytes, const T&)
{
    if (bytes == nullptr) return qorcurt::detail::fail_call(cudaErrorInvalidValue);
    *bytes = sizeof(T);
    return cudaSuccess;
}
