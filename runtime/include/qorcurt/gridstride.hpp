// Grid-stride kernels written as a body, which the CPU runtime runs in
// lockstep: iteration k of every thread of a range of the grid before
// iteration k + 1. Each thread still takes its own elements in its own order,
// so the result is that of the thread-by-thread run; but the elements a
// worker touches at once lie side by side instead of a stride apart, which is
// what the caches and the TLB of a CPU need.
//
// A body is a copyable type with
//   struct state { ... };                              // one per GPU thread
//   state start(long long first) const;                // before its first element
//   void step(state& s, long long i) const;            // element i = first, first + stride, ... < n
//   void finish(state& s, long long first) const;      // after its last one
// where first = blockIdx.x * blockDim.x + threadIdx.x and stride =
// blockDim.x * gridDim.x. Every thread runs start and finish, also one whose
// first index is n or more. The body sees its thread only through first and
// i: the launch indices are not set while it runs. The state must be
// trivially destructible. The form is valid only for
// kernels whose threads are independent: no barriers, warp operations or
// shared memory (a barrier or warp operation in a body is a launch failure),
// and no thread reads what another one writes.
#pragma once

#include "qorcurt/runtime.hpp"

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace qorcurt {

namespace detail {

// The grid's linear index of the GPU thread a lockstep range is running, so
// that a fault names the thread that made it.
inline thread_local unsigned long long lockstep_thread = 0;

// Threads [first, first + count) of a grid of stride threads over n elements.
template <typename Body>
void run_in_lockstep(const Body& shared, unsigned long long first, unsigned long long count, long long stride,
                     long long n)
{
    using state = typename Body::state;
    // A failure unwinds past the states without ending them.
    static_assert(std::is_trivially_destructible_v<state>, "a body's state must be trivially destructible");
    const Body body = shared;  // a local copy the compiler knows no store can change
    const auto start = static_cast<long long>(first);
    const auto threads = static_cast<long long>(count);
    auto* const states = static_cast<state*>(lockstep_states(count, sizeof(state)));
    for (long long t = 0; t < threads; ++t) {
        lockstep_thread = first + t;
        new (states + t) state(body.start(start + t));
    }
    for (long long base = start; base < n;) {
        const long long m = n - base < threads ? n - base : threads;
        for (long long t = 0; t < m; ++t) {
            lockstep_thread = first + t;
            body.step(states[t], base + t);
        }
        if (stride >= n - base) break;
        base += stride;
    }
    for (long long t = 0; t < threads; ++t) {
        lockstep_thread = first + t;
        body.finish(states[t], start + t);
    }
}

}  // namespace detail

// Runs kernel(Body{args...}, n) over nblocks blocks of nthreads threads, as
// kernel<<<nblocks, nthreads>>> would, where kernel is the body's grid-stride
// kernel (each thread: start, step over its elements, finish). The launch
// has every check and outcome of qorcurt::launch: a refused configuration
// runs nothing, strict mode checks the pointers among args, the launch is
// recorded, and the result is left as the calling thread's last error.
template <typename Body, typename... Args>
cudaError_t launch_grid_stride(void (*kernel)(Body, long long), unsigned int nblocks, unsigned int nthreads,
                               long long n, Args&&... args)
{
    const detail::pointer_set<sizeof...(Args)> pointers(args...);
    const Body body{std::forward<Args>(args)...};
    const long long stride = static_cast<long long>(nblocks) * nthreads;
    const auto run_threads = [&](unsigned long long first, unsigned long long count) {
        detail::run_in_lockstep(body, first, count, stride, n);
    };
    return detail::run_lockstep(detail::lockstep_launch{reinterpret_cast<const void*>(kernel), dim3(nblocks),
                                                        dim3(nthreads), pointers.list(), sizeof(typename Body::state),
                                                        detail::range_body_ref(run_threads)});
}

}  // namespace qorcurt
