// The running block's shared memory: static __shared__ variables as the
// compiler driver rewrites them (each declaration a slot placed once per
// kernel), and the bounds of the block's whole shared memory. Include
// <qorcurt/runtime.hpp> instead.
#pragma once

#ifndef QORCURT_RUNTIME_INCLUDED
#error "qorcurt/detail/shared_memory.hpp is private: include <qorcurt/runtime.hpp>"
#endif

#include <atomic>
#include <cstddef>
#include <memory>
#include <type_traits>

namespace qorcurt::detail {

// One static __shared__ declaration: its size and alignment, and where it
// lies for the kernel that last used it (one grid runs at a time, so the
// cache changes only between grids).
struct shared_slot {
    constexpr shared_slot(std::size_t size, std::size_t align) : bytes(size), alignment(align) {}
    std::size_t bytes;
    std::size_t alignment;
    std::atomic<const void*> kernel{nullptr};
    std::atomic<std::size_t> offset{0};  // below the block's dynamic shared memory
};

// Where slot lies in the running block's shared memory; the first use of a
// declaration by a kernel places it after the kernel's earlier ones.
void* static_shared_memory(shared_slot& slot);

// A variable of a type with a default constructor that does something is
// built by the first thread of each block that reaches its declaration
// (thread_local ones were built once per CPU thread): a header before it
// holds the block that built it.
template <typename T>
constexpr bool built_in_shared = !std::is_trivially_default_constructible_v<T>;
constexpr std::size_t shared_header_bytes = 16;

// The bytes of a slot for a T.
template <typename T>
constexpr std::size_t shared_slot_bytes()
{
    return sizeof(T) + (built_in_shared<T> ? shared_header_bytes : 0);
}

// The running block's number on its CPU thread, which no earlier block
// there had.
unsigned long long shared_block_serial();

template <typename T>
T& static_shared(shared_slot& slot)
{
    void* const p = static_shared_memory(slot);
    if constexpr (built_in_shared<T>) {
        auto* const built_by = static_cast<unsigned long long*>(p);
        void* const object = static_cast<char*>(p) + shared_header_bytes;
        const unsigned long long serial = shared_block_serial();
        if (*built_by != serial) {
            using E = std::remove_all_extents_t<T>;
            std::uninitialized_default_construct_n(static_cast<E*>(object), sizeof(T) / sizeof(E));
            *built_by = serial;
        }
        return *static_cast<T*>(object);
    } else {
        return *static_cast<T*>(p);
    }
}

// The running block's shared memory on the calling CPU thread: its static
// variables placed so far, then its dynamic shared memory, [begin, end).
// Both are null outside a block. Bytes outside it fault (guard pages) or
// belong to no block.
struct shared_window {
    const char* begin;
    const char* end;
};
shared_window block_shared_window();

}  // namespace qorcurt::detail
