// <cuda_pipeline.h> of the CPU runtime: the per-thread copy primitives. A
// copy is done when issued, so commits and waits have nothing left to do.
#pragma once

#include <qorcurt/runtime.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>

// size_and_align bytes (4, 8 or 16, both pointers aligned to it) of which the
// last zfill are zeros instead of the source's.
inline void __pipeline_memcpy_async(void* dst_shared, const void* src_global, std::size_t size_and_align,
                                    std::size_t zfill = 0)
{
    const std::size_t n = size_and_align;
    if ((n != 4 && n != 8 && n != 16) || zfill > n || reinterpret_cast<std::uintptr_t>(dst_shared) % n != 0 ||
        reinterpret_cast<std::uintptr_t>(src_global) % n != 0)
        qorcurt::detail::fail_block("__pipeline_memcpy_async: 4, 8 or 16 bytes between pointers aligned to the size");
    std::memcpy(dst_shared, src_global, n - zfill);
    std::memset(static_cast<unsigned char*>(dst_shared) + (n - zfill), 0, zfill);
}
inline void __pipeline_commit() {}
inline void __pipeline_wait_prior(std::size_t prior) { static_cast<void>(prior); }
