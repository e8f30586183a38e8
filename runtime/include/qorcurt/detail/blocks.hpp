// How the threads of a block run, the part that lives in the launch: the
// in-order run of the threads on the worker's own stack, which the first
// thread to wait for the others ends, and the entry of a thread on a fiber.
// The rest (the fibers, barriers, warp operations, failures) is
// runtime/src/blocks.cpp. Include <qorcurt/runtime.hpp> instead.
#pragma once

#ifndef QORCURT_RUNTIME_INCLUDED
#error "qorcurt/detail/blocks.hpp is private: include <qorcurt/runtime.hpp>"
#endif

#include <atomic>
#include <cstddef>

namespace qorcurt::detail {

// Set by the runtime while the running block has left the in-order run for
// fibers: the in-order loop must then stop and leave the rest to the fibers.
inline thread_local bool cooperative_block = false;

// Runs one GPU thread's body (thread_body) for every thread of the grid, the
// kernel named by kernel in messages and limits. The in-order loop is here,
// not in the runtime, so that the body is inlined into it.
template <typename Thread>
cudaError_t run_threads(const void* kernel, dim3 grid, dim3 block, std::size_t shared_bytes, pointer_list pointers,
                        const Thread& thread_body)
{
    // Threads one after another on the worker's stack, until one of them
    // waits for the others: the runtime then carries on with fibers.
    const auto run_in_order = [&] {
        const dim3 b = blockDim;
        uint3 t{0, 0, 0};
        // Nothing else counts while threads run in order: a store per thread,
        // without a load the next one would wait for.
        unsigned long long progress = kernel_progress.load(std::memory_order_relaxed);
        for (;;) {
            threadIdx = t;
            thread_body();
            if (cooperative_block) return;
            kernel_progress.store(++progress, std::memory_order_relaxed);
            if (++t.x < b.x) continue;
            t.x = 0;
            if (++t.y < b.y) continue;
            t.y = 0;
            if (++t.z == b.z) return;
        }
    };
    // On a fiber the runtime has set threadIdx already.
    const auto run_thread = [&](unsigned int) { thread_body(); };
    return run_kernel(kernel_launch{kernel, grid, block, shared_bytes, pointers, body_ref(run_in_order),
                                    thread_body_ref(run_thread)});
}

}  // namespace qorcurt::detail
