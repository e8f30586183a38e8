// Host memory the device may use (pinned, registered), managed memory, what a
// pointer is, and copies to and from __device__ and __constant__ variables.
// Include <qorcurt/runtime.hpp>, which includes this.
#pragma once

#ifndef __global__
#error "qorcurt/host_memory.hpp is part of the CPU runtime: include <qorcurt/runtime.hpp>"
#endif

#include <cstddef>

inline constexpr unsigned int cudaHostAllocDefault = 0x0;
inline constexpr unsigned int cudaHostAllocPortable = 0x1;
inline constexpr unsigned int cudaHostAllocMapped = 0x2;
inline constexpr unsigned int cudaHostAllocWriteCombined = 0x4;

inline constexpr unsigned int cudaHostRegisterDefault = 0x0;
inline constexpr unsigned int cudaHostRegisterPortable = 0x1;
inline constexpr unsigned int cudaHostRegisterMapped = 0x2;
inline constexpr unsigned int cudaHostRegisterIoMemory = 0x4;
inline constexpr unsigned int cudaHostRegisterReadOnly = 0x8;

inline constexpr unsigned int cudaMemAttachGlobal = 0x1;
inline constexpr unsigned int cudaMemAttachHost = 0x2;

// Pinned host memory: plain host memory that kernels may also use (as mapped
// pinned memory is), filled with 0xFF bytes and guarded like device memory
// (a kernel's access past its end is an illegal address; freed, it stays
// inaccessible for a while). Only cudaFreeHost frees it; cudaFree of it, or
// cudaFreeHost of anything else, gives cudaErrorInvalidValue.
cudaError_t cudaMallocHost(void** ptr, std::size_t bytes);
cudaError_t cudaHostAlloc(void** ptr, std::size_t bytes, unsigned int flags);
cudaError_t cudaFreeHost(void* ptr);
// Registered host memory stays the caller's; kernels may use it until it is
// unregistered. Overlapping a registered range gives
// cudaErrorHostMemoryAlreadyRegistered.
cudaError_t cudaHostRegister(void* ptr, std::size_t bytes, unsigned int flags);
cudaError_t cudaHostUnregister(void* ptr);
cudaError_t cudaHostGetDevicePointer(void** device_ptr, void* host_ptr, unsigned int flags);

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

// Managed memory: device memory of the current device that host code may also
// touch, in strict mode too; cudaFree frees it.
cudaError_t cudaMallocManaged(void** ptr, std::size_t bytes, unsigned int flags = cudaMemAttachGlobal);

template <typename T>
cudaError_t cudaMallocManaged(T** ptr, std::size_t bytes, unsigned int flags = cudaMemAttachGlobal)
{
    return cudaMallocManaged(reinterpret_cast<void**>(ptr), bytes, flags);
}

enum cudaMemoryAdvise : int {
    cudaMemAdviseSetReadMostly = 1,
    cudaMemAdviseUnsetReadMostly = 2,
    cudaMemAdviseSetPreferredLocation = 3,
    cudaMemAdviseUnsetPreferredLocation = 4,
    cudaMemAdviseSetAccessedBy = 5,
    cudaMemAdviseUnsetAccessedBy = 6,
};

enum cudaMemLocationType : int {
    cudaMemLocationTypeInvalid = 0,
    cudaMemLocationTypeDevice = 1,
    cudaMemLocationTypeHost = 2,
    cudaMemLocationTypeHostNuma = 3,
    cudaMemLocationTypeHostNumaCurrent = 4,
};

struct cudaMemLocation {
    cudaMemLocationType type;
    int id;
};

// Hints: checked (the range must be managed memory) and otherwise without
// effect. Both the device-number and the location forms are accepted.
cudaError_t cudaMemPrefetchAsync(const void* ptr, std::size_t bytes, int device, cudaStream_t stream = nullptr);
cudaError_t cudaMemPrefetchAsync(const void* ptr, std::size_t bytes, cudaMemLocation location, unsigned int flags,
                                 cudaStream_t stream = nullptr);
cudaError_t cudaMemAdvise(const void* ptr, std::size_t bytes, cudaMemoryAdvise advice, int device);
cudaError_t cudaMemAdvise(const void* ptr, std::size_t bytes, cudaMemoryAdvise advice, cudaMemLocation location);

enum cudaMemoryType : int {
    cudaMemoryTypeUnregistered = 0,
    cudaMemoryTypeHost = 1,
    cudaMemoryTypeDevice = 2,
    cudaMemoryTypeManaged = 3,
};

struct cudaPointerAttributes {
    cudaMemoryType type;
    int device;
    void* devicePointer;
    void* hostPointer;
};

// Any pointer may be asked about: one the runtime does not know is
// unregistered host memory, with no device (-2) and no aliases.
cudaError_t cudaPointerGetAttributes(cudaPointerAttributes* attributes, const void* ptr);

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
