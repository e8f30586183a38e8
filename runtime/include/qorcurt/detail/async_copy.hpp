// Asynchronous copies, pipelines and split barriers of the CPU runtime
// (private: include <cuda/barrier>, <cuda/pipeline>, <cuda_pipeline.h> or
// <cooperative_groups/memcpy_async.h>).
//
// Every copy is done when it is issued, a schedule the GPU allows (a copy may
// complete at any time before its wait). A group's copy is cut by rank: each
// thread copies its share, so the data is whole only once the group waits.
// Barrier and pipeline waits suspend the thread until the arrivals, commits
// or releases they need have happened (qorcurt::detail::wait_until).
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

// The barriers' and pipelines' own counts live in shared memory and every
// thread changes them in turn (a block's threads take turns on one CPU
// thread): racecheck must not take them for users' accesses.
#define QORCURT_BLOCK_STATE __attribute__((no_sanitize("thread")))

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

    [[nodiscard]] QORCURT_BLOCK_STATE arrival_token arrive(std::ptrdiff_t update = 1)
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
        const waiter w{this, token.phase_};
        qorcurt::detail::wait_until("cuda::barrier::wait", &waiter::phase_over, &w);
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
    struct waiter {
        const barrier* bar;
        unsigned int phase;
        static bool phase_over(const void* w)
        {
            const waiter& self = *static_cast<const waiter*>(w);
            return self.bar->phase_ != self.phase;
        }
    };

    void start(std::ptrdiff_t expected, CompletionFunction completion)
    {
        if (expected < 0 || expected > max())
            qorcurt::detail::fail_block("cuda::barrier: an expected count outside 0 .. max()");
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

namespace detail {

// What the threads of a block-scope pipeline share: per stage, the commits
// and releases since make_pipeline, and how many threads produce and consume.
struct stage_counts {
    unsigned int committed;
    unsigned int released;
};
struct shared_stages {
    stage_counts* stages;
    unsigned int count;
    unsigned int producers;
    unsigned int consumers;
};

// Batch b of a pipeline goes through stage b % count; its stage is free once
// every consumer released the batch before it there, and ready once every
// producer committed it.
struct stage_wait {
    const shared_stages* shared;
    unsigned int stage;
    unsigned int committed;  // at least this many commits
    unsigned int released;   // and releases
    static bool done(const void* w)
    {
        const stage_wait& self = *static_cast<const stage_wait*>(w);
        const stage_counts& c = self.shared->stages[self.stage];
        return c.committed >= self.committed && c.released >= self.released;
    }
};

}  // namespace detail

template <thread_scope Scope, std::uint8_t StagesCount>
class pipeline_shared_state : public detail::shared_stages {
    static_assert(StagesCount >= 1, "pipeline_shared_state: at least one stage");

public:
    pipeline_shared_state() : detail::shared_stages{counts_, StagesCount, 0, 0} {}
    pipeline_shared_state(const pipeline_shared_state&) = delete;
    pipeline_shared_state& operator=(const pipeline_shared_state&) = delete;

private:
    detail::stage_counts counts_[StagesCount] = {};
};

// Stages of copies: those of a thread alone (thread scope), or of a group
// sharing a pipeline_shared_state, where a producer's acquire waits for the
// consumers' releases of the stage and a consumer's wait for the producers'
// commits.
template <thread_scope Scope>
class pipeline {
public:
    pipeline(pipeline&&) noexcept = default;
    pipeline(const pipeline&) = delete;
    pipeline& operator=(const pipeline&) = delete;

    void producer_acquire()
    {
        if (shared_ != nullptr)
            wait(head_, 0, head_ / shared_->count * shared_->consumers, "cuda::pipeline::producer_acquire");
    }
    QORCURT_BLOCK_STATE void producer_commit()
    {
        if (shared_ != nullptr) ++shared_->stages[head_ % shared_->count].committed;
        ++head_;
    }
    void consumer_wait()
    {
        if (shared_ != nullptr)
            wait(tail_, (tail_ / shared_->count + 1) * shared_->producers, 0, "cuda::pipeline::consumer_wait");
    }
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
    QORCURT_BLOCK_STATE void consumer_release()
    {
        if (shared_ != nullptr) ++shared_->stages[tail_ % shared_->count].released;
        ++tail_;
    }
    bool quit() { return true; }

private:
    friend pipeline<thread_scope_thread> make_pipeline();
    template <thread_scope S>
    friend pipeline<S> make_shared_pipeline(detail::shared_stages& shared);

    explicit pipeline(detail::shared_stages* shared) : shared_(shared) {}

    void wait(unsigned int batch, unsigned int committed, unsigned int released, const char* what) const
    {
        const detail::stage_wait w{shared_, batch % shared_->count, committed, released};
        qorcurt::detail::wait_until(what, &detail::stage_wait::done, &w);
    }

    detail::shared_stages* shared_;
    unsigned int head_ = 0;  // the batch the next acquire and commit are for
    unsigned int tail_ = 0;  // the batch the next wait and release are for
};

template <thread_scope S>
pipeline<S> make_shared_pipeline(detail::shared_stages& shared)
{
    return pipeline<S>(&shared);
}

inline pipeline<thread_scope_thread> make_pipeline() { return pipeline<thread_scope_thread>(nullptr); }

namespace detail {

// Every thread of group calls make_pipeline: the state starts afresh, then
// each thread counts in its roles.
template <typename Group>
QORCURT_BLOCK_STATE void start_shared(const Group& group, shared_stages& shared, bool produces, bool consumes)
{
    if (group.thread_rank() == 0) {
        for (unsigned int s = 0; s < shared.count; ++s) shared.stages[s] = {0, 0};
        shared.producers = shared.consumers = 0;
    }
    group.sync();
    shared.producers += produces ? 1u : 0u;
    shared.consumers += consumes ? 1u : 0u;
    group.sync();
}

}  // namespace detail

// Every thread of group both produces and consumes.
template <typename Group, thread_scope Scope, std::uint8_t Stages>
pipeline<Scope> make_pipeline(const Group& group, pipeline_shared_state<Scope, Stages>* state)
{
    detail::start_shared(group, *state, true, true);
    return make_shared_pipeline<Scope>(*state);
}
// The first producer_count threads of group produce, the others consume.
template <typename Group, thread_scope Scope, std::uint8_t Stages>
pipeline<Scope> make_pipeline(const Group& group, pipeline_shared_state<Scope, Stages>* state,
                              std::size_t producer_count)
{
    const bool produces = group.thread_rank() < producer_count;
    detail::start_shared(group, *state, produces, !produces);
    return make_shared_pipeline<Scope>(*state);
}
template <typename Group, thread_scope Scope, std::uint8_t Stages>
pipeline<Scope> make_pipeline(const Group& group, pipeline_shared_state<Scope, Stages>* state, pipeline_role role)
{
    detail::start_shared(group, *state, role == pipeline_role::producer, role == pipeline_role::consumer);
    return make_shared_pipeline<Scope>(*state);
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
