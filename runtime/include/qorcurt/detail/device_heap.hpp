// The device heap of kernel code (private: included by <qorcurt/runtime.hpp>).
// The compiler driver turns malloc, free, new and delete in __device__ and
// __global__ functions into the calls below. On a CPU thread that runs kernel
// code they take blocks of the device heap, cudaLimitMallocHeapSize bytes
// per device, and malloc gives NULL when it is spent, as on a GPU; elsewhere
// (a __host__ __device__ function called by host code) they are the C
// library's and the C++ runtime's.
#pragma once

#ifndef QORCURT_RUNTIME_INCLUDED
#error "qorcurt/detail/device_heap.hpp is private: include <qorcurt/runtime.hpp>"
#endif

#include <cstddef>
#include <type_traits>

namespace qorcurt::detail {

void* heap_malloc(std::size_t bytes) noexcept;
void heap_free(void* p) noexcept;
// What new and delete expressions allocate with.
void* heap_new(std::size_t bytes) noexcept;
void heap_delete_bytes(void* p) noexcept;

struct device_heap_tag {};
inline constexpr device_heap_tag device_heap{};

template <typename T>
void heap_delete(T* p) noexcept
{
    if (p == nullptr) return;
    if constexpr (!std::is_void_v<T>) p->~T();
    heap_delete_bytes(const_cast<std::remove_cv_t<T>*>(p));
}

// An array new of a type with a non-trivial destructor puts the element
// count before the elements, in a cookie as large as the type's alignment
// (the Itanium C++ ABI's rule, followed by GCC and Clang).
template <typename T>
void heap_delete_array(T* p) noexcept
{
    if (p == nullptr) return;
    using element = std::remove_cv_t<T>;
    auto* elements = const_cast<element*>(p);
    if constexpr (std::is_trivially_destructible_v<element>) {
        heap_delete_bytes(elements);
    } else {
        constexpr std::size_t cookie = alignof(element) > sizeof(std::size_t) ? alignof(element) : sizeof(std::size_t);
        const std::size_t n = *(reinterpret_cast<std::size_t*>(elements) - 1);
        for (std::size_t i = n; i > 0; --i) elements[i - 1].~element();
        heap_delete_bytes(reinterpret_cast<unsigned char*>(elements) - cookie);
    }
}

}  // namespace qorcurt::detail

// new (qorcurt::detail::device_heap) T: null when the heap is spent, as a
// GPU's new is, so the expression constructs nothing then.
inline void* operator new(std::size_t bytes, qorcurt::detail::device_heap_tag) noexcept
{
    return qorcurt::detail::heap_new(bytes);
}
inline void* operator new[](std::size_t bytes, qorcurt::detail::device_heap_tag) noexcept
{
    return qorcurt::detail::heap_new(bytes);
}
// Called only when a constructor throws.
inline void operator delete(void* p, qorcurt::detail::device_heap_tag) noexcept
{
    qorcurt::detail::heap_delete_bytes(p);
}
inline void operator delete[](void* p, qorcurt::detail::device_heap_tag) noexcept
{
    qorcurt::detail::heap_delete_bytes(p);
}
