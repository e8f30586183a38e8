// Block barriers and warp operations of the CPU runtime (private: included by
// <qorcurt/runtime.hpp>).
//
// The threads of a block run one after another on the CPU thread that took
// the block, each to completion, until one of them waits for others (a
// barrier, or a warp operation with another lane in its mask); from then on
// every thread of that block runs on a fiber of its own and is suspended where
// it waits until all whose arrival it needs have arrived, as on a GPU. A wait
// that can never end (a barrier some threads never reach, a mask that names a
// lane that exited or waits elsewhere) is a launch failure, not a hang.
#pragma once

#ifndef QORCURT_RUNTIME_INCLUDED
#error "qorcurt/detail/sync.hpp is private: include <qorcurt/runtime.hpp>"
#endif

#include <cstring>
#include <type_traits>

namespace qorcurt::detail {

enum class warp_op : int { sync, shfl, shfl_up, shfl_down, shfl_xor, ballot, all, any, match_any, match_all };

// Waits at the block barrier; returns the number of threads of the block
// whose predicate was non-zero.
int block_barrier(int predicate);

// Waits until every lane named in mask has arrived at the same operation with
// the same mask; returns what this lane receives: for the shuffles the bits of
// another lane's value (its own when the source is outside the mask or the
// segment of width lanes), for ballot/all/any the vote, for the matches the
// lanes whose value has the same bits (match_all: the mask, or 0).
unsigned long long warp_collective(warp_op op, unsigned int mask, unsigned long long value, int operand, int width);

// The lanes of the calling thread's warp that exist in its block.
unsigned int active_lanes();

// Parks the calling lane at site until no thread of the block can run (every
// other thread finished or waits at a barrier, a warp operation or a
// converge); returns the mask of the lanes of the caller's warp parked at the
// same site.
unsigned int converge(const void* site);

// Suspends the calling thread until ready(state) holds, checked whenever
// another thread may have changed it; if no thread can run and no waiter is
// ready, the block fails ("wait at what").
void wait_until(const char* what, bool (*ready)(const void*), const void* state);

// Stops the running block with a launch failure described by what.
[[noreturn]] void fail_block(const char* what);

template <typename T>
T shuffle(warp_op op, unsigned int mask, T var, int operand, int width)
{
    static_assert(std::is_arithmetic_v<T> && sizeof(T) <= 8, "warp shuffles take integer and floating-point values");
    unsigned long long bits = 0;
    std::memcpy(&bits, &var, sizeof var);
    bits = warp_collective(op, mask, bits, operand, width);
    T out;
    std::memcpy(&out, &bits, sizeof out);
    return out;
}

// The bits a match compares: the value's own, widened to 64.
template <typename T>
unsigned long long match_bits(T value)
{
    static_assert((std::is_integral_v<T> || std::is_floating_point_v<T>)&&(sizeof(T) == 4 || sizeof(T) == 8),
                  "warp matches take 32- and 64-bit integer and floating-point values");
    unsigned long long bits = 0;
    std::memcpy(&bits, &value, sizeof value);
    return bits;
}

}  // namespace qorcurt::detail

inline void __syncthreads() { qorcurt::detail::block_barrier(0); }
inline int __syncthreads_count(int predicate) { return qorcurt::detail::block_barrier(predicate != 0); }
inline int __syncthreads_and(int predicate)
{
    return qorcurt::detail::block_barrier(predicate != 0) == static_cast<int>(blockDim.x * blockDim.y * blockDim.z);
}
inline int __syncthreads_or(int predicate) { return qorcurt::detail::block_barrier(predicate != 0) != 0; }

inline void __syncwarp(unsigned int mask = 0xffffffffu)
{
    qorcurt::detail::warp_collective(qorcurt::detail::warp_op::sync, mask, 0, 0, warpSize);
}

template <typename T>
T __shfl_sync(unsigned int mask, T var, int src_lane, int width = warpSize)
{
    return qorcurt::detail::shuffle(qorcurt::detail::warp_op::shfl, mask, var, src_lane, width);
}

template <typename T>
T __shfl_up_sync(unsigned int mask, T var, unsigned int delta, int width = warpSize)
{
    return qorcurt::detail::shuffle(qorcurt::detail::warp_op::shfl_up, mask, var, static_cast<int>(delta), width);
}

template <typename T>
T __shfl_down_sync(unsigned int mask, T var, unsigned int delta, int width = warpSize)
{
    return qorcurt::detail::shuffle(qorcurt::detail::warp_op::shfl_down, mask, var, static_cast<int>(delta), width);
}

template <typename T>
T __shfl_xor_sync(unsigned int mask, T var, int lane_mask, int width = warpSize)
{
    return qorcurt::detail::shuffle(qorcurt::detail::warp_op::shfl_xor, mask, var, lane_mask, width);
}

inline unsigned int __ballot_sync(unsigned int mask, int predicate)
{
    return static_cast<unsigned int>(
        qorcurt::detail::warp_collective(qorcurt::detail::warp_op::ballot, mask, predicate != 0, 0, warpSize));
}

inline int __all_sync(unsigned int mask, int predicate)
{
    return static_cast<int>(
        qorcurt::detail::warp_collective(qorcurt::detail::warp_op::all, mask, predicate != 0, 0, warpSize));
}

inline int __any_sync(unsigned int mask, int predicate)
{
    return static_cast<int>(
        qorcurt::detail::warp_collective(qorcurt::detail::warp_op::any, mask, predicate != 0, 0, warpSize));
}

// The lanes of mask whose value has the same bits as the caller's.
template <typename T>
unsigned int __match_any_sync(unsigned int mask, T value)
{
    return static_cast<unsigned int>(qorcurt::detail::warp_collective(qorcurt::detail::warp_op::match_any, mask,
                                                                      qorcurt::detail::match_bits(value), 0, warpSize));
}

// mask when every lane of it holds the same bits (and *pred = 1), else 0.
template <typename T>
unsigned int __match_all_sync(unsigned int mask, T value, int* pred)
{
    const auto lanes = static_cast<unsigned int>(qorcurt::detail::warp_collective(
        qorcurt::detail::warp_op::match_all, mask, qorcurt::detail::match_bits(value), 0, warpSize));
    *pred = lanes != 0;
    return lanes;
}

// Every lane of the warp that the block has: the CPU runtime knows no
// divergence, so a mask taken inside a branch that only some lanes enter names
// lanes that will not arrive, and the warp operation fails the launch.
inline unsigned int __activemask() { return qorcurt::detail::active_lanes(); }

// Block threads run in turn on one CPU thread and blocks on different CPU
// threads; a sequentially consistent fence orders both.
inline void __threadfence() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
inline void __threadfence_block() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
inline void __threadfence_system() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
