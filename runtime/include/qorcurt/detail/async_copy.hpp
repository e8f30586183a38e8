// Asynchronous copies, pipelines and split barriers of the CPU runtime
// (private: include <cuda/barrier>, <cuda/pipeline>, <cuda_pipeline.h> or
// <cooperative_groups/memcpy_async.h>).
//
// Every copy is done when it is issued, a schedule the GPU allows (a copy may
// complete at any time before its wait). A group's copy is cut by rank: each
// thread copies its share, so the data is whole only once the group waits.
// Waits that need other threads of the block to arrive wait at the block's
// barrier: a cuda::barrier counts every thread of the block and each takes
// one arrival and one wait a phase; a block-scope pipeline is shared by its
// whole group, whose threads acquire and wait in step.
#pragma once

#ifndef QORCURT_RUNTIME_INCLUDED
#error "qorcurt/detail/async_copy.hpp is private: include <cuda/barrier> or <cuda/pipeline>"
#endif

#include "qorcurt/cooperative_groups.hpp"
#include "qorcurt/cuda_std.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

namespace cuda {

enum thread_scope { thread_scope_system = 0, thread_scope_device = 1, thread_scope_block = 2, thread_scope_thread = 3 };

// A size whose copy's source and destination are aligned to Alignment bytes.
template <std::size_t Alignment>
struct aligned_size_t {
    static_assert(Alignment != 0 && (Alignment & (Alignment - 1)) == 0, "aligned_size_t: a power of two");
    static constexpr std::size_t align = Alignment;
    std::size_t value;
    explicit aligned_size_t(std::size_t size) : value(size) {}
    operator std::size_t() const { return value; }
};

namespace detail {

inline void copy_bytes(void* dst, const void* src, std::size_t bytes)
{
    if (bytes != 0) std::memcpy(dst, src, bytes);
}

// The share of rank among size threads of a copy of bytes.
inline void copy_share(void* dst, const void* src, std::size_t bytes, unsigned long long rank, unsigned long long size)
{
    const std::size_t first = static_cast<std::size_t>(bytes * rank / size);
    const std::size_t last = static_cast<std::size_t>(bytes * (rank + 1) / size);
    copy_bytes(static_cast<unsigned char*>(dst) + first, static_cast<const unsigned char*>(src) + first, last - first);
}

template <std::size_t Alignment>
void check_aligned(const void* dst, const void* src, aligned_size_t<Alignment> size)
{
    if (reinterpret_cast<std::uintptr_t>(dst) % Alignment != 0 ||
        reinterpret_cast<std::uintptr_t>(src) % Alignment != 0 || size.value % Alignment != 0)
        qorcurt::detail::fail_block("memcpy_async: an aligned_size_t copy whose pointers or size break its alignment");
}
inline void check_aligned(const void*, const void*, std::size_t) {}

template <typename Group>
void group_copy(const Group& group, void* dst, const void* src, std::size_t bytes)
{
    copy_share(dst, src, bytes, group.thread_rank(), group.num_threads());
}

inline unsigned int block_threads() { return blockDim.x * blockDim.y * blockDim.z; }

struct no_completion {
    void operator()() const {}
};

}  // namespace detail

// A split barrier of the block: arrivals end a phase once the expected count
// has arrived; the completion function runs then, on the last to arrive.
template <thread_scope Scope, typename CompletionFunction = detail::no_completion>
class barrier {
public:
    class arrival_token {
        friend class barrier;
        explicit arrival_token(unsigned int phase) : phase_(phase) {}
        unsigned int phase_;
    };

    barrier() = default;
    barrier(const barrier&) = delete;
    barrier& operator=(const barrier&) = delete;
    explicit barrier(std::ptrdiff_t expected, CompletionFunction completion = CompletionFunction())
    {
        start(expected, std::move(completion));
    }

    static constexpr std::ptrdiff_t max() { return 0x7fffffff; }

    [[nodiscard]] arrival_token arrive(std::ptrdiff_t update = 1)
    {
        if (update <= 0 || update > pending_)
            qorcurt::detail::fail_block("cuda::barrier::arrive: more arrivals than the phase expects");
        const unsigned int phase = phase_;
        pending_ -= update;
        if (pending_ == 0) {
            completion_();
            pending_ = expected_;
            ++phase_;
        }
        return arrival_token(phase);
    }

    void wait(arrival_token&& token) const
    {
        if (expected_ != static_cast<std::ptrdiff_t>(detail::block_threads()))
            qorcurt::detail::fail_block(
                "cuda::barrier::wait: the CPU runtime waits at barriers that every thread of the block takes part in");
        __syncthreads();
        if (phase_ == token.phase_)
            qorcurt::detail::fail_block("cuda::barrier::wait: a thread of the block waited without arriving");
    }

    void arrive_and_wait() { wait(arrive()); }

    // The caller leaves: this phase and the later ones expect one arrival less.
    void arrive_and_drop()
    {
        --expected_;
        static_cast<void>(arrive());
    }

    template <thread_scope S, typename F>
    friend void init(barrier<S, F>* bar, std::ptrdiff_t expected, F completion);

private:
    void start(std::ptrdiff_t expected, CompletionFunction completion)
    {
        if (expected < 0 || expected > max()) qorcurt::detail::fail_block("cuda::barrier: a negative expected count");
        expected_ = pending_ = expected;
        phase_ = 0;
        completion_ = std::move(completion);
    }

    std::ptrdiff_t expected_ = 0;
    std::ptrdiff_t pending_ = 0;
    unsigned int phase_ = 0;
    CompletionFunction completion_{};
};

template <thread_scope S, typename F>
void init(barrier<S, F>* bar, std::ptrdiff_t expected, F completion)
{
    bar->start(expected, std::move(completion));
}
template <thread_scope S>
void init(barrier<S>* bar, std::ptrdiff_t expected)
{
    init(bar, expected, detail::no_completion{});
}

enum class pipeline_role { producer, consumer };

template <thread_scope Scope, std::uint8_t StagesCount>
class pipeline_shared_state {
public:
    pipeline_shared_state() = default;
    pipeline_shared_state(const pipeline_shared_state&) = delete;
    pipeline_shared_state& operator=(const pipeline_shared_state&) = delete;
};

// Stages of copies: those of a thread alone (thread scope), or of a group
// sharing a pipeline_shared_state, whose threads acquire and wait together.
template <thread_scope Scope>
class pipeline {
public:
    pipeline(pipeline&&) noexcept = default;
    pipeline(const pipeline&) = delete;
    pipeline& operator=(const pipeline&) = delete;

    void producer_acquire() { step_together(); }
    void producer_commit() {}
    void consumer_wait() { step_together(); }
    template <typename Rep, typename Period>
    bool consumer_wait_for(const std::chrono::duration<Rep, Period>&)
    {
        consumer_wait();
        return true;
    }
    template <typename Clock, typename Duration>
    bool consumer_wait_until(const std::chrono::time_point<Clock, Duration>&)
    {
        consumer_wait();
        return true;
    }
    void consumer_release() {}
    bool quit() { return true; }

    // The group that shares the pipeline (the thread alone at thread scope).
    unsigned long long rank() const { return group_.thread_rank(); }
    unsigned long long threads() const { return group_.num_threads(); }

private:
    template <thread_scope S>
    friend pipeline<S> make_pipeline_of(cooperative_groups::thread_group group);

    explicit pipeline(cooperative_groups::thread_group group) : group_(group) {}

    void step_together()
    {
        if (Scope != thread_scope_thread) group_.sync();
    }

    cooperative_groups::thread_group group_;
};

template <thread_scope S>
pipeline<S> make_pipeline_of(cooperative_groups::thread_group group)
{
    return pipeline<S>(group);
}

inline pipeline<thread_scope_thread> make_pipeline()
{
    return make_pipeline_of<thread_scope_thread>(cooperative_groups::this_thread());
}

template <typename Group, thread_scope Scope, std::uint8_t Stages>
pipeline<Scope> make_pipeline(const Group& group, pipeline_shared_state<Scope, Stages>*)
{
    return make_pipeline_of<Scope>(group);
}

// Producer and consumer roles need threads that wait for one another apart
// from the group's barrier, which the CPU runtime does not offer.
template <typename Group, thread_scope Scope, std::uint8_t Stages>
pipeline<Scope> make_pipeline(const Group& group, pipeline_shared_state<Scope, Stages>*, std::size_t producer_count)
{
    if (producer_count != group.num_threads())
        qorcurt::detail::fail_block(
            "cuda::make_pipeline: the CPU runtime runs pipelines whose threads all produce and "
            "consume");
    return make_pipeline_of<Scope>(group);
}
template <typename Group, thread_scope Scope, std::uint8_t Stages>
pipeline<Scope> make_pipeline(const Group& group, pipeline_shared_state<Scope, Stages>*, pipeline_role)
{
    qorcurt::detail::fail_block(
        "cuda::make_pipeline: the CPU runtime runs pipelines whose threads all produce and "
        "consume");
    return make_pipeline_of<Scope>(group);
}

template <std::uint8_t Prior>
void pipeline_consumer_wait_prior(pipeline<thread_scope_thread>& pipe)
{
    static_cast<void>(pipe);
}

// Copies by one thread, and by every thread of a group together.
template <typename Size, thread_scope Scope>
void memcpy_async(void* dst, const void* src, Size size, pipeline<Scope>&)
{
    detail::check_aligned(dst, src, size);
    detail::copy_bytes(dst, src, size);
}
template <typename Size, thread_scope Scope, typename F>
void memcpy_async(void* dst, const void* src, Size size, barrier<Scope, F>&)
{
    detail::check_aligned(dst, src, size);
    detail::copy_bytes(dst, src, size);
}
template <typename Group, typename Size, thread_scope Scope>
void memcpy_async(const Group& group, void* dst, const void* src, Size size, pipeline<Scope>&)
{
    detail::check_aligned(dst, src, size);
    detail::group_copy(group, dst, src, size);
}
template <typename Group, typename Size, thread_scope Scope, typename F>
void memcpy_async(const Group& group, void* dst, const void* src, Size size, barrier<Scope, F>&)
{
    detail::check_aligned(dst, src, size);
    detail::group_copy(group, dst, src, size);
}

}  // namespace cuda

namespace cooperative_groups {

// A copy by every thread of group; it is complete once the group waits.
template <typename Group, typename Size>
void memcpy_async(const Group& group, void* dst, const void* src, Size size)
{
    cuda::detail::check_aligned(dst, src, size);
    cuda::detail::group_copy(group, dst, src, size);
}
// dst_count elements of room for src_count elements.
template <typename Group, typename T>
void memcpy_async(const Group& group, T* dst, std::size_t dst_count, const T* src, std::size_t src_count)
{
    if (dst_count < src_count)
        qorcurt::detail::fail_block("cooperative_groups::memcpy_async: more source elements than room for them");
    cuda::detail::group_copy(group, dst, src, src_count * sizeof(T));
}

template <typename Group>
void wait(const Group& group)
{
    group.sync();
}
template <unsigned int NumStages, typename Group>
void wait_prior(const Group& group)
{
    group.sync();
}

}  // namespace cooperative_groups
