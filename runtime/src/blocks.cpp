// Running the threads of one block: in order on the worker's own stack, and
// from the first thread that waits for others, on fibers that take turns on
// that worker until every thread of the block has finished.
#include "blocks.hpp"

#include "block_threads.hpp"
#include "fiber_stacks.hpp"
#include "internal.hpp"
#include "lockstep.hpp"
#include "warp_lanes.hpp"

#include <boost/context/fiber.hpp>
#include <boost/context/preallocated.hpp>

#include <cstdio>
#include <string>
#include <vector>

#if QORCURT_ASAN
#include <sanitizer/common_interface_defs.h>
#endif
#if QORCURT_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace {

namespace ctx = boost::context;
using qorcurt::detail::warp_op;
using qorcurt::internal::block_abort;
using qorcurt::internal::fiber_stacks;
using qorcurt::internal::gpu_thread;
using qorcurt::internal::lane_result;
using qorcurt::internal::op_name;
using qorcurt::internal::page_bytes;
using qorcurt::internal::pooled_stack;
using qorcurt::internal::thread_state;

// Dynamic shared memory of the worker's running block.
struct alignas(64) shared_line {
    unsigned char bytes[64];
};
thread_local std::vector<shared_line> dynamic_shared;

// The block a worker is running. Its threads hand control only to the
// worker's own stack ("main"), which picks the next thread to run. Between
// blocks the counts are zero and the flags clear: a block that succeeds
// leaves them so, and the end of a failed block puts them back, so a block
// starts with nothing to set; its launch is running_launch, set once per
// grid and worker.
class block_run {
public:
    // Lets main run the rest of a block that went cooperative; true unless
    // the block failed.
    bool finish()
    {
        if (cooperative()) {
            threads_[main_].state = thread_state::finished;
            --live_;
            schedule_until([this] { return live_ == 0; });
            if (aborting_) unwind_all();
            fiber_stacks().release(reserved_stacks_);
            qorcurt::detail::cooperative_block = false;
        }
        if (!failed_) return true;
        clear();
        return false;
    }

    bool cooperative() const { return qorcurt::detail::cooperative_block; }

    static unsigned int current_thread() { return threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z); }
    static unsigned int block_threads() { return blockDim.x * blockDim.y * blockDim.z; }

    // From now on every thread but t (which stays on main) runs on a fiber;
    // those before t have already finished.
    void go_cooperative(unsigned int t)
    {
        n_ = block_threads();
        threads_.clear();
        threads_.resize(n_);
        for (unsigned int i = 0; i < t; ++i) threads_[i].state = thread_state::finished;
        threads_[t].state = thread_state::runnable;
        main_ = cursor_ = t;
        live_ = n_ - t;
        reserved_stacks_ = live_ - 1;
        fiber_stacks().reserve(reserved_stacks_);
#if QORCURT_TSAN
        main_sanitizer_fiber_ = __tsan_get_current_fiber();
#endif
        qorcurt::detail::cooperative_block = true;
    }

    int barrier(int predicate)
    {
        if (block_threads() == 1) return predicate;
        const unsigned int t = current_thread();
        if (!cooperative()) go_cooperative(t);
        barrier_count_ += static_cast<unsigned int>(predicate);
        gpu_thread& self = threads_[t];
        if (++arrived_ == n_) {
            const unsigned int count = barrier_count_;
            arrived_ = barrier_count_ = 0;
            for (gpu_thread& g : threads_)
                if (g.state == thread_state::at_barrier) {
                    g.state = thread_state::runnable;
                    g.result = count;
                }
            return static_cast<int>(count);
        }
        self.state = thread_state::at_barrier;
        wait(t);
        return static_cast<int>(self.result);
    }

    unsigned long long warp_collective(warp_op op, unsigned int mask, unsigned long long value, int operand, int width)
    {
        const unsigned int t = current_thread();
        const unsigned int lane = t % 32;
        const unsigned int base = t - lane;
        const unsigned int m = mask & lanes_present(base);
        if ((m >> lane & 1u) == 0) {
            const std::string what = "thread " + std::to_string(t) + " calls " + op_name(op) +
                                     " with a mask that leaves out its own lane " + std::to_string(lane);
            fail(what.c_str());
        }
        if (m == 1u << lane) return lane_result(op, lane, m, operand, width, [&](unsigned int) { return value; });
        if (!cooperative()) go_cooperative(t);
        gpu_thread& self = threads_[t];
        self.op = op;
        self.mask = m;
        self.value = value;
        self.operand = operand;
        self.width = width;
        self.state = thread_state::at_warp;
        if (warp_complete(base, m, op))
            release_warp(base, m);
        else
            wait(t);
        return self.result;
    }

    unsigned int active_lanes() const
    {
        const unsigned int t = current_thread();
        return lanes_present(t - t % 32);
    }

    // A fault, device assert or __trap stopped the running GPU thread, which
    // has left its landing: the block stops.
    void stop_after_fault(const qorcurt::internal::fault_landing& landing)
    {
        if (!failed_) qorcurt::internal::report_kernel_fault(landing, kernel());
        failed_ = aborting_ = true;
    }

    [[noreturn]] void fail(const char* what)
    {
        report(what);
        aborting_ = true;
        throw block_abort{};
    }

private:
    static const void* kernel() { return qorcurt::internal::running_launch->kernel; }

    void clear()
    {
        failed_ = aborting_ = false;
        arrived_ = barrier_count_ = 0;
    }

    unsigned int lanes_present(unsigned int base) const
    {
        const unsigned int n = block_threads();
        const unsigned int count = n - base < 32 ? n - base : 32;
        return count == 32 ? 0xffffffffu : (1u << count) - 1u;
    }

    bool warp_complete(unsigned int base, unsigned int m, warp_op op) const
    {
        for (unsigned int l = 0; l < 32; ++l) {
            if ((m >> l & 1u) == 0) continue;
            const gpu_thread& g = threads_[base + l];
            if (g.state != thread_state::at_warp || g.mask != m || g.op != op) return false;
        }
        return true;
    }

    void release_warp(unsigned int base, unsigned int m)
    {
        const auto value_of = [&](unsigned int l) { return threads_[base + l].value; };
        for (unsigned int l = 0; l < 32; ++l) {
            if ((m >> l & 1u) == 0) continue;
            gpu_thread& g = threads_[base + l];
            g.result = lane_result(g.op, l, m, g.operand, g.width, value_of);
            g.state = thread_state::runnable;
        }
    }

    // Suspends thread t until a barrier or warp operation releases it.
    void wait(unsigned int t)
    {
        if (t == main_) {
            schedule_until([&] { return threads_[t].state == thread_state::runnable; });
            if (aborting_) {
                unwind_all();
                throw block_abort{};
            }
            return;
        }
        switch_to_main();
        if (aborting_) throw block_abort{};
    }

    template <typename Done>
    void schedule_until(Done done)
    {
        while (!done() && !aborting_) {
            const unsigned int next = next_runnable();
            if (next == n_) {
                report(qorcurt::internal::describe_deadlock(threads_).c_str());
                aborting_ = true;
                return;
            }
            resume(next);
        }
    }

    unsigned int next_runnable()
    {
        for (unsigned int k = 1; k <= n_; ++k) {
            const unsigned int j = (cursor_ + k) % n_;
            const thread_state s = threads_[j].state;
            if (j != main_ && (s == thread_state::runnable || s == thread_state::unstarted)) {
                cursor_ = j;
                return j;
            }
        }
        return n_;
    }

    // Ends every thread still suspended, unwinding its stack.
    void unwind_all()
    {
        for (unsigned int j = 0; j < n_; ++j) {
            gpu_thread& g = threads_[j];
            if (j == main_ || g.state == thread_state::finished) continue;
            if (g.state == thread_state::unstarted) {
                g.state = thread_state::finished;
                --live_;
            } else {
                resume(j);
            }
        }
    }

    void start_fiber(unsigned int j)
    {
        gpu_thread& g = threads_[j];
        const ctx::stack_context stack = fiber_stacks().take();
        g.stack_bottom = static_cast<char*>(stack.sp) - stack.size;
        g.stack_size = stack.size;
        g.context = ctx::fiber(std::allocator_arg, ctx::preallocated(stack.sp, stack.size, stack), pooled_stack{},
                               [this, j](ctx::fiber&& from) { return fiber_main(j, std::move(from)); });
#if QORCURT_TSAN
        g.sanitizer_fiber = __tsan_create_fiber(0);
#endif
        g.state = thread_state::runnable;
    }

    ctx::fiber fiber_main(unsigned int j, ctx::fiber&& from)
    {
        arrived(nullptr);
        main_context_ = std::move(from);
        qorcurt::internal::fault_landing landing;
        landing.guard = static_cast<const char*>(threads_[j].stack_bottom) - page_bytes();
        landing.guard_bytes = page_bytes();
        if (!QORCURT_LANDED(landing)) {
            qorcurt::internal::enter_kernel_code(landing);
            try {
                qorcurt::internal::running_launch->run_thread(j);
            } catch (const block_abort&) {}
            qorcurt::internal::leave_kernel_code(landing);
        } else {
            stop_after_fault(landing);
        }
        threads_[j].state = thread_state::finished;
        --live_;
        leave_for_main(nullptr);
        return std::move(main_context_);
    }

    // From main: runs thread j until it waits or finishes.
    void resume(unsigned int j)
    {
        gpu_thread& g = threads_[j];
        if (g.state == thread_state::unstarted) start_fiber(j);
        threadIdx = qorcurt::detail::thread_index(j);
#if QORCURT_ASAN
        __sanitizer_start_switch_fiber(&main_fake_stack_, g.stack_bottom, g.stack_size);
#endif
#if QORCURT_TSAN
        __tsan_switch_to_fiber(g.sanitizer_fiber, 0);
#endif
        qorcurt::internal::fault_landing* const main_landing = qorcurt::internal::swap_fault_landing(g.landing);
        g.context = std::move(g.context).resume();
        g.landing = qorcurt::internal::swap_fault_landing(main_landing);
#if QORCURT_ASAN
        __sanitizer_finish_switch_fiber(main_fake_stack_, nullptr, nullptr);
#endif
#if QORCURT_TSAN
        if (g.state == thread_state::finished) __tsan_destroy_fiber(g.sanitizer_fiber);
#endif
        if (threads_[main_].state != thread_state::finished) threadIdx = qorcurt::detail::thread_index(main_);
    }

    // From a fiber: hands control back to main until main resumes it.
    void switch_to_main()
    {
        void* fake_stack = nullptr;
        leave_for_main(&fake_stack);
        main_context_ = std::move(main_context_).resume();
        arrived(fake_stack);
    }

    // Sanitizer bookkeeping of a fiber switch; a null fake_stack on leaving
    // means the fiber is done.
    void leave_for_main(void** fake_stack)
    {
#if QORCURT_ASAN
        __sanitizer_start_switch_fiber(fake_stack, main_stack_bottom_, main_stack_size_);
#else
        static_cast<void>(fake_stack);
#endif
#if QORCURT_TSAN
        __tsan_switch_to_fiber(main_sanitizer_fiber_, 0);
#endif
    }

    void arrived(void* fake_stack)
    {
#if QORCURT_ASAN
        __sanitizer_finish_switch_fiber(fake_stack, &main_stack_bottom_, &main_stack_size_);
#else
        static_cast<void>(fake_stack);
#endif
    }

    void report(const char* what)
    {
        if (failed_) return;
        failed_ = true;
        const std::string name = qorcurt::internal::symbol_name(kernel());
        static_cast<void>(std::fprintf(stderr, "qorcurt: launch failure in kernel %s, block (%u, %u, %u): %s\n",
                                       name.c_str(), blockIdx.x, blockIdx.y, blockIdx.z, what));
    }

    unsigned int n_ = 0;  // threads of a cooperative block
    std::vector<gpu_thread> threads_;
    unsigned int main_ = 0;    // the thread that runs on the worker's own stack
    unsigned int cursor_ = 0;  // the thread main resumed last
    unsigned int live_ = 0;    // threads not finished
    std::size_t reserved_stacks_ = 0;
    unsigned int arrived_ = 0;
    unsigned int barrier_count_ = 0;
    bool failed_ = false;
    bool aborting_ = false;
    ctx::fiber main_context_;  // held by the running fiber
    // The worker stack's identity for the sanitizers' fiber switches; unused
    // in a build without them.
    [[maybe_unused]] void* main_fake_stack_ = nullptr;
    [[maybe_unused]] const void* main_stack_bottom_ = nullptr;
    [[maybe_unused]] std::size_t main_stack_size_ = 0;
    [[maybe_unused]] void* main_sanitizer_fiber_ = nullptr;
};

thread_local block_run running_block;

}  // namespace

namespace qorcurt {

void* dynamic_shared_memory() { return dynamic_shared.data(); }

namespace detail {

using internal::in_lockstep_range;
using internal::refuse_in_lockstep;

int block_barrier(int predicate)
{
    if (in_lockstep_range) refuse_in_lockstep("__syncthreads");
    return running_block.barrier(predicate);
}

unsigned long long warp_collective(warp_op op, unsigned int mask, unsigned long long value, int operand, int width)
{
    if (in_lockstep_range) refuse_in_lockstep(op_name(op));
    return running_block.warp_collective(op, mask, value, operand, width);
}

unsigned int active_lanes()
{
    if (in_lockstep_range) refuse_in_lockstep("__activemask");
    return running_block.active_lanes();
}

void fail_block(const char* what)
{
    if (in_lockstep_range) internal::fail_range(what);
    running_block.fail(what);
}

}  // namespace detail

namespace internal {

void reserve_dynamic_shared(std::size_t bytes)
{
    const std::size_t lines = (bytes + sizeof(shared_line) - 1) / sizeof(shared_line);
    if (dynamic_shared.size() < lines) dynamic_shared.resize(lines);
}

bool finish_block() { return running_block.finish(); }

void stop_block_after_fault(const fault_landing& landing)
{
    block_run& b = running_block;
    b.stop_after_fault(landing);
    static_cast<void>(b.finish());
}

}  // namespace internal

}  // namespace qorcurt
