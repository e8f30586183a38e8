// Running the threads of one block: in order on the worker's own stack, and
// from the first thread that waits for others, on fibers that hand control
// straight to the next thread that can run, until every thread of the block
// has finished. The fibers and their stacks belong to the CPU thread and
// serve its blocks of every launch.
#include "blocks.hpp"

#include "block_threads.hpp"
#include "cooperative_launch.hpp"
#include "fiber_stacks.hpp"
#include "fiber_switch.hpp"
#include "internal.hpp"
#include "lockstep.hpp"
#include "schedule.hpp"
#include "tool_reports.hpp"
#include "warp_lanes.hpp"
#include "watchdog.hpp"

#include <cstdio>
#include <new>
#include <string>
#include <vector>

#if QORCURT_ASAN
#include <sanitizer/common_interface_defs.h>
#endif
#if QORCURT_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace {

using qorcurt::detail::note_progress;
using qorcurt::detail::warp_op;
using qorcurt::internal::block_abort;
using qorcurt::internal::block_failure;
using qorcurt::internal::fault_landing;
using qorcurt::internal::fiber_stack;
using qorcurt::internal::fiber_transfer;
using qorcurt::internal::gpu_thread;
using qorcurt::internal::in_scheduler;
using qorcurt::internal::lane_result;
using qorcurt::internal::op_name;
using qorcurt::internal::thread_state;

// A fiber of the CPU thread: fiber j runs thread j of each cooperative
// block, in a loop, and waits between blocks where it handed control away
// after its last thread.
struct worker_fiber {
    void* context = nullptr;  // where it resumes
    fiber_stack stack;
    [[maybe_unused]] void* fake_stack = nullptr;       // AddressSanitizer's, while suspended
    [[maybe_unused]] void* sanitizer_fiber = nullptr;  // ThreadSanitizer's
};

class block_run;
// The CPU thread's block_run once it has gone cooperative: a plain pointer
// reads without the initialisation check each use of running_block costs.
thread_local block_run* used_block = nullptr;

constexpr unsigned int none = ~0u;
// What a thread waiting at the grid's barrier waits for, in reports.
constexpr const char* grid_sync_name = "grid.sync()";
// Stacks start at one of colours offsets colour_bytes apart.
constexpr std::size_t colours = 1024;
constexpr std::size_t colour_bytes = 64;

// The block a worker is running. A waiting thread hands control straight to
// the next thread that can run; the thread that started waiting first
// ("main") runs on the worker's own stack and, once finished, waits there for
// the rest. Between blocks the counts are zero and the flags clear: a block
// that succeeds leaves them so, and the end of a failed block puts them back,
// so a block starts with nothing to set; its launch is running_launch, set
// once per grid and worker.
class block_run final : public qorcurt::internal::stack_holder {
public:
    block_run() = default;
    block_run(const block_run&) = delete;
    block_run& operator=(const block_run&) = delete;
    ~block_run() override
    {
        leave_budget();
        qorcurt::internal::release_stacks(drop_stacks());
    }

    std::size_t drop_stacks() override
    {
        std::size_t dropped = 0;
        for (worker_fiber& f : fibers_) {
            if (f.stack.bottom == nullptr) continue;
#if QORCURT_TSAN
            __tsan_destroy_fiber(f.sanitizer_fiber);
#endif
            qorcurt::internal::unmap_fiber_stack(f.stack);
            f = worker_fiber{};
            ++dropped;
        }
        ready_ = 1;
        return dropped;
    }

    // Lets main run the rest of a block that went cooperative; true unless
    // the block failed.
    bool finish()
    {
        if (cooperative()) {
            threads_[main_].state = thread_state::finished;
            if (thread_ended() != 0) switch_away(main_);
            if (qorcurt::internal::stacks_wanted()) qorcurt::internal::release_stacks(drop_stacks());
            in_use().unlock();
            qorcurt::detail::cooperative_block = false;
        }
        if (!failed_) return true;
        clear();
        return false;
    }

    static bool cooperative() { return qorcurt::detail::cooperative_block; }

    unsigned int current_thread() const
    {
        if (cooperative()) return running_;
        return threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
    }
    static unsigned int block_threads() { return blockDim.x * blockDim.y * blockDim.z; }

    int barrier(int predicate)
    {
        if (!cooperative()) {
            if (block_threads() == 1) return predicate;
            go_cooperative(current_thread());
        } else if (n_ == 1) {
            return predicate;
        }
        const unsigned int t = running_;
        barrier_count_ += static_cast<unsigned int>(predicate);
        if (++arrived_ == n_) {
            last_count_ = barrier_count_;
            arrived_ = barrier_count_ = 0;
            note_progress();
            if (qorcurt::internal::racecheck_on()) qorcurt::internal::racecheck_barrier();
            for (gpu_thread& g : threads_)
                if (g.state == thread_state::at_barrier) g.state = thread_state::runnable;
            return static_cast<int>(last_count_);
        }
        threads_[t].state = thread_state::at_barrier;
        wait(t);
        return static_cast<int>(last_count_);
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
            fail(what.c_str(), block_failure::mask);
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
        // Only once every lane of the mask waits somewhere can the warp's
        // operation be complete: the full check runs once per operation.
        unsigned int& waiting = warp_waiting_[t / 32];
        waiting |= 1u << lane;
        if ((waiting & m) == m && warp_complete(base, m, op)) {
            waiting &= ~m;
            release_warp(base, m);
        } else {
            wait(t);
        }
        return self.result;
    }

    unsigned int converge(const void* site)
    {
        const unsigned int t = current_thread();
        const unsigned int lane = t % 32;
        if ((lanes_present(t - lane) & ~(1u << lane)) == 0) return 1u << lane;
        if (!cooperative()) go_cooperative(t);
        gpu_thread& self = threads_[t];
        self.site = site;
        self.state = thread_state::at_converge;
        wait(t);
        return static_cast<unsigned int>(self.result);
    }

    void wait_until(const char* what, bool (*ready)(const void*), const void* state)
    {
        if (ready(state)) return;
        const unsigned int t = current_thread();
        if (!cooperative()) go_cooperative(t);
        gpu_thread& self = threads_[t];
        self.what = what;
        self.ready = ready;
        self.ready_state = state;
        self.state = thread_state::at_condition;
        wait(t);
        // What the thread waited for orders it after others' accesses.
        if (qorcurt::internal::racecheck_on()) qorcurt::internal::racecheck_barrier();
    }

    // A thread that polled long in a loop lets the others run: they may be
    // what it waits for. It runs again when they have waited or finished;
    // when none of them can run, it goes on alone.
    void yield()
    {
        if (block_threads() == 1) return;
        const unsigned int t = current_thread();
        if (!cooperative()) go_cooperative(t);
        unsigned int next = next_runnable(t);
        if (next == none && !aborting_ && release_converging()) next = next_runnable(t);
        if (next == none) return;
        jump(t, next);
        if (aborting_) throw block_abort{};
    }

    // For the timeout's report: the running thread, and where the others are.
    std::string describe_stuck() const
    {
        const unsigned int t = current_thread();
        if (cooperative()) return qorcurt::internal::describe_stuck(threads_, t);
        // In order: the threads before t have exited, those after it wait their turn.
        const unsigned int n = block_threads();
        std::string what = "thread " + std::to_string(t) + " ran";
        if (t > 0) what += "; threads 0" + (t > 1 ? "-" + std::to_string(t - 1) : std::string()) + " exited";
        if (t + 1 < n)
            what += "; threads " + std::to_string(t + 1) + (t + 2 < n ? "-" + std::to_string(n - 1) : std::string()) +
                    " had not started";
        return what;
    }

    void grid_sync()
    {
        if (qorcurt::internal::running_grid == nullptr)
            fail(
                "grid.sync() in a launch that is not cooperative (cudaLaunchCooperativeKernel, or cudaLaunchKernelEx "
                "with cudaLaunchAttributeCooperative, makes every block of a grid resident at once)");
        if (block_threads() == 1) {
            if (qorcurt::internal::running_grid->arrive_and_wait()) return;
            failed_ = aborting_ = true;
            throw block_abort{};
        }
        const unsigned int t = current_thread();
        if (!cooperative()) go_cooperative(t);
        gpu_thread& self = threads_[t];
        self.what = grid_sync_name;
        self.ready = [](const void*) { return false; };  // the grid's barrier releases it
        self.ready_state = nullptr;
        self.state = thread_state::at_condition;
        if (++at_grid_ != live_) return wait(t);
        pass_grid_barrier();
        if (aborting_) throw block_abort{};
    }

    unsigned int active_lanes() const
    {
        const unsigned int t = current_thread();
        return lanes_present(t - t % 32);
    }

    // A fault, device assert or __trap stopped the running GPU thread, which
    // has left its landing: the block stops.
    void stop_after_fault(const fault_landing& landing)
    {
        if (!failed_) qorcurt::internal::report_kernel_fault(landing, kernel());
        failed_ = aborting_ = true;
    }

    [[noreturn]] void fail(const char* what, block_failure kind = block_failure::launch)
    {
        report(what, kind);
        aborting_ = true;
        throw block_abort{};
    }

    // Where a fiber starts: the thread that jumped to it chose it.
    static void fiber_entry(fiber_transfer from);

private:
    static const void* kernel() { return qorcurt::internal::running_launch->kernel; }

    void clear()
    {
        failed_ = aborting_ = false;
        arrived_ = barrier_count_ = at_grid_ = 0;
    }

    // A thread of the block ended; once every thread left waits in
    // grid.sync(), the block arrives at the grid's barrier. Returns the
    // threads left.
    unsigned int thread_ended()
    {
        --live_;
        if (at_grid_ != 0 && at_grid_ == live_ && !aborting_) pass_grid_barrier();
        return live_;
    }

    // Every thread of the block that has not ended waits in grid.sync():
    // the CPU thread waits for the other blocks, then they all go on. A
    // grid stopped by another block's failure unwinds this one unreported.
    void pass_grid_barrier()
    {
        if (!qorcurt::internal::running_grid->arrive_and_wait()) failed_ = aborting_ = true;
        at_grid_ = 0;
        for (gpu_thread& g : threads_)
            if (g.state == thread_state::at_condition && g.what == grid_sync_name) g.state = thread_state::runnable;
        note_progress();
    }

    // From now on every thread after t runs on a fiber, t on the worker's own
    // stack; those before t have already finished.
    void go_cooperative(unsigned int t)
    {
        n_ = block_threads();
        permuted_ = qorcurt::internal::schedule_permuted();
        in_use().lock();
        if (!joined_) {
            join_budget();
            joined_ = true;
        }
        prepare_fibers();
        threads_.assign(n_, gpu_thread{});
        uint3 index{0, 0, 0};
        for (gpu_thread& g : threads_) {
            g.index = index;
            if (++index.x < blockDim.x) continue;
            index.x = 0;
            if (++index.y < blockDim.y) continue;
            index.y = 0;
            ++index.z;
        }
        const unsigned int finished = mark_finished_before(t);
        threads_[t].state = thread_state::runnable;
        warp_waiting_.assign((n_ + 31) / 32, 0u);
        main_ = running_ = t;
        live_ = n_ - finished;
        used_block = this;
#if QORCURT_TSAN
        main_sanitizer_fiber_ = __tsan_get_current_fiber();
#endif
        qorcurt::detail::cooperative_block = true;
    }

    // Fibers 1 to n_ - 1 with stacks of the wanted size (thread 0 never runs
    // on a fiber: it is main, or finished before main started waiting).
    void prepare_fibers()
    {
        const std::size_t bytes = qorcurt::internal::wanted_stack_bytes();
        if (bytes != stack_bytes_) {
            qorcurt::internal::release_stacks(drop_stacks());
            stack_bytes_ = bytes;
        }
        if (fibers_.size() < n_) fibers_.resize(n_);
        while (ready_ < n_) {
            // Taking stacks may let others take this CPU thread's idle ones.
            const std::size_t wanted = n_ - ready_;
            qorcurt::internal::acquire_stacks(*this, wanted);
            const std::size_t end = ready_ + wanted;
            for (; ready_ < end; ++ready_)
                if (!make_fiber(ready_)) {
                    qorcurt::internal::release_stacks(end - ready_);
                    in_use().unlock();
                    fail("no memory is left for the stacks of the block's threads");
                }
        }
        if (permuted_ && fibers_[0].stack.bottom == nullptr) prepare_first_fiber();
    }

    // The threads that ran to their end before t waited, marked finished: t
    // of them in the default order, those before t in the schedule's.
    unsigned int mark_finished_before(unsigned int t)
    {
        if (!permuted_) {
            for (unsigned int i = 0; i < t; ++i) threads_[i].state = thread_state::finished;
            return t;
        }
        const qorcurt::internal::thread_order& o = qorcurt::internal::block_order();
        const unsigned int p = o.position[t];
        for (unsigned int k = 0; k < p; ++k) threads_[o.order[k]].state = thread_state::finished;
        return p;
    }

    // The thread after j in the order the threads run, cyclically.
    unsigned int after(unsigned int j) const
    {
        if (!permuted_) return j + 1 == n_ ? 0 : j + 1;
        const qorcurt::internal::thread_order& o = qorcurt::internal::block_order();
        const unsigned int p = o.position[j] + 1;
        return o.order[p == n_ ? 0 : p];
    }

    // Under a schedule thread 0 need not run first: it may run on fiber 0.
    void prepare_first_fiber()
    {
        qorcurt::internal::acquire_stacks(*this, 1);
        if (make_fiber(0)) return;
        qorcurt::internal::release_stacks(1);
        in_use().unlock();
        fail("no memory is left for the stacks of the block's threads");
    }

    bool make_fiber(std::size_t j)
    {
        worker_fiber& f = fibers_[j];
        try {
            f.stack = qorcurt::internal::map_fiber_stack(stack_bytes_ + colours * colour_bytes);
        } catch (const std::bad_alloc&) {
            return false;
        }
        // Fibers whose stacks all began at the same offset in a page would
        // keep their hot frames in the same few cache sets.
        char* const top = static_cast<char*>(f.stack.top()) - j % colours * colour_bytes;
        f.context =
            qorcurt::internal::make_fiber_context(top, f.stack.size - colours * colour_bytes, &block_run::fiber_entry);
#if QORCURT_TSAN
        f.sanitizer_fiber = __tsan_create_fiber(0);
#endif
        return true;
    }

    unsigned int lanes_present(unsigned int base) const
    {
        // Once cooperative, n_ is the block's size without its three thread-local reads.
        const unsigned int n = cooperative() ? n_ : block_threads();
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
        if (threads_[base + static_cast<unsigned int>(__builtin_ctz(m))].op == warp_op::sync &&
            qorcurt::internal::racecheck_on())
            qorcurt::internal::racecheck_warp_synced(base / 32);
        const auto value_of = [&](unsigned int l) { return threads_[base + l].value; };
        for (unsigned int l = 0; l < 32; ++l) {
            if ((m >> l & 1u) == 0) continue;
            gpu_thread& g = threads_[base + l];
            g.result = lane_result(g.op, l, m, g.operand, g.width, value_of);
            g.state = thread_state::runnable;
        }
        note_progress();
    }

    // Suspends thread t until a barrier or warp operation releases it, or
    // the block stops.
    void wait(unsigned int t)
    {
        switch_away(t);
        if (aborting_) throw block_abort{};
    }

    // Hands control from thread c to the next that can run. A block that
    // stops resumes its suspended threads to unwind them; main comes when no
    // other thread is left, or when it can run.
    void switch_away(unsigned int c)
    {
        // Almost always the thread after c in order can run: no search.
        const unsigned int following = after(c);
        const thread_state s = threads_[following].state;
        if (following != c && (s == thread_state::runnable || (s == thread_state::unstarted && !aborting_)))
            return jump(c, following);
        search_and_switch(c);
    }

    // The rest of switch_away, out of line so that the common case saves
    // few registers.
    [[gnu::noinline]] void search_and_switch(unsigned int c)
    {
        unsigned int next = next_runnable(c);
        if (next == none && live_ != 0 && !aborting_ && release_converging()) {
            next = next_runnable(c);
            if (next == none && threads_[c].state == thread_state::runnable) return;  // c alone was converging
        }
        if (next == none && live_ != 0 && !aborting_) {
            report(qorcurt::internal::describe_deadlock(threads_).c_str(), block_failure::barrier);
            aborting_ = true;
            next = next_runnable(c);
        }
        if (next == none) next = main_;
        if (next != c) jump(c, next);
    }

    // Once nothing else can run, the lanes parked at each site go on
    // together; false when none was parked.
    bool release_converging()
    {
        bool any = false;
        for (unsigned int j = 0; j < n_; ++j) {
            gpu_thread& g = threads_[j];
            if (g.state != thread_state::at_converge) continue;
            const unsigned int base = j - j % 32;
            const unsigned int end = n_ - base < 32 ? n_ : base + 32;
            unsigned int lanes = 0;
            for (unsigned int k = base; k < end; ++k)
                if (threads_[k].state == thread_state::at_converge && threads_[k].site == g.site)
                    lanes |= 1u << (k - base);
            g.result = lanes;
            any = true;
        }
        for (gpu_thread& g : threads_)
            if (g.state == thread_state::at_converge) g.state = thread_state::runnable;
        if (any) note_progress();
        return any;
    }

    unsigned int next_runnable(unsigned int c)
    {
        unsigned int j = c;
        for (unsigned int k = 1; k < n_; ++k) {
            j = after(j);
            gpu_thread& g = threads_[j];
            if (g.state == thread_state::runnable) return j;
            if (g.state == thread_state::at_condition && !aborting_ && g.ready(g.ready_state)) {
                g.state = thread_state::runnable;
                note_progress();
                return j;
            }
            if (g.state == thread_state::unstarted) {
                if (!aborting_) return j;
                g.state = thread_state::finished;
                --live_;
            } else if (aborting_ && g.state != thread_state::finished) {
                return j;
            }
        }
        return none;
    }

    void*& context_of(unsigned int j) { return j == main_ ? main_context_ : fibers_[j].context; }

    void jump(unsigned int from, unsigned int to)
    {
        gpu_thread& next = threads_[to];
        if (next.state == thread_state::unstarted) next.state = thread_state::runnable;
        threads_[from].landing = qorcurt::internal::swap_fault_landing(next.landing);
        threadIdx = next.index;
        running_ = to;
#if QORCURT_ASAN
        from_main_ = from == main_;
        if (to == main_)
            __sanitizer_start_switch_fiber(&fibers_[from].fake_stack, main_stack_bottom_, main_stack_size_);
        else
            __sanitizer_start_switch_fiber(from == main_ ? &main_fake_stack_ : &fibers_[from].fake_stack,
                                           fibers_[to].stack.bottom, fibers_[to].stack.size);
#endif
#if QORCURT_TSAN
        __tsan_switch_to_fiber(to == main_ ? main_sanitizer_fiber_ : fibers_[to].sanitizer_fiber, 0);
#endif
        arrived(qorcurt_fiber_jump(context_of(to), &context_of(from)));
    }

    // Back on the running thread's stack: the thread that jumped here is
    // suspended where from says.
    void arrived(fiber_transfer from)
    {
        *static_cast<void**>(from.data) = from.from;
#if QORCURT_ASAN
        const void* bottom = nullptr;
        std::size_t size = 0;
        __sanitizer_finish_switch_fiber(running_ == main_ ? main_fake_stack_ : fibers_[running_].fake_stack, &bottom,
                                        &size);
        if (from_main_) {
            main_stack_bottom_ = bottom;
            main_stack_size_ = size;
        }
#endif
    }

    [[noreturn]] void fiber_loop(unsigned int j)
    {
        for (;;) {
            run_thread(j);
            threads_[j].state = thread_state::finished;
            thread_ended();
            note_progress();
            switch_away(j);
        }
    }

    void run_thread(unsigned int j)
    {
        fault_landing landing;
        landing.guard = fibers_[j].stack.guard;
        landing.guard_bytes = fibers_[j].stack.guard_bytes;
        if (!QORCURT_LANDED(landing)) {
            qorcurt::internal::enter_kernel_code(landing);
            in_scheduler = 0;
            try {
                qorcurt::internal::running_launch->run_thread(j);
            } catch (const block_abort&) {}
            in_scheduler = 1;
            qorcurt::internal::leave_kernel_code(landing);
        } else {
            in_scheduler = 1;
            stop_after_fault(landing);
        }
    }

    void report(const char* what, block_failure kind = block_failure::launch)
    {
        if (failed_) return;
        failed_ = true;
        if (qorcurt::internal::any_tool()) {
            qorcurt::internal::report_block_failure(kernel(), kind, qorcurt::internal::in_block(blockIdx), what);
            return;
        }
        const std::string name = qorcurt::internal::symbol_name(kernel());
        static_cast<void>(std::fprintf(stderr, "qorcurt: launch failure in kernel %s, block (%u, %u, %u): %s\n",
                                       name.c_str(), blockIdx.x, blockIdx.y, blockIdx.z, what));
    }

    unsigned int n_ = 0;  // threads of a cooperative block
    std::vector<gpu_thread> threads_;
    std::vector<unsigned int> warp_waiting_;  // per warp, the lanes waiting in a warp operation
    unsigned int main_ = 0;                   // the thread that runs on the worker's own stack
    unsigned int running_ = 0;                // the thread whose code runs now
    unsigned int live_ = 0;                   // threads not finished
    unsigned int arrived_ = 0;
    unsigned int barrier_count_ = 0;
    unsigned int last_count_ = 0;  // the count of the barrier that last completed
    unsigned int at_grid_ = 0;     // threads waiting in grid.sync()
    bool failed_ = false;
    bool aborting_ = false;
    void* main_context_ = nullptr;  // where main resumes
    std::vector<worker_fiber> fibers_;
    std::size_t ready_ = 1;  // fibers 1 to ready_ - 1 have stacks
    std::size_t stack_bytes_ = 0;
    bool joined_ = false;    // within the budget's reach
    bool permuted_ = false;  // the threads run in the schedule's order
    qorcurt::internal::signal_stack signal_stack_;
    // The worker stack's identity for the sanitizers' fiber switches; unused
    // in a build without them.
    [[maybe_unused]] bool from_main_ = false;
    [[maybe_unused]] void* main_fake_stack_ = nullptr;
    [[maybe_unused]] const void* main_stack_bottom_ = nullptr;
    [[maybe_unused]] std::size_t main_stack_size_ = 0;
    [[maybe_unused]] void* main_sanitizer_fiber_ = nullptr;
};

thread_local block_run running_block;

block_run& running()
{
    block_run* const b = used_block;
    return b != nullptr ? *b : running_block;
}

void block_run::fiber_entry(fiber_transfer from)
{
    block_run& b = running();
    b.arrived(from);
    b.fiber_loop(b.running_);
}

}  // namespace

namespace qorcurt {

namespace detail {

using internal::in_lockstep_range;
using internal::refuse_in_lockstep;

int block_barrier(int predicate)
{
    if (in_lockstep_range) refuse_in_lockstep("__syncthreads");
    const internal::scheduler_section section;
    return running().barrier(predicate);
}

unsigned long long warp_collective(warp_op op, unsigned int mask, unsigned long long value, int operand, int width)
{
    if (in_lockstep_range) refuse_in_lockstep(op_name(op));
    const internal::scheduler_section section;
    return running().warp_collective(op, mask, value, operand, width);
}

unsigned int active_lanes()
{
    if (in_lockstep_range) refuse_in_lockstep("__activemask");
    return running().active_lanes();
}

void wait_until(const char* what, bool (*ready)(const void*), const void* state)
{
    if (in_lockstep_range) refuse_in_lockstep(what);
    // A condition that holds already was made true by an earlier thread.
    if (internal::racecheck_on()) internal::racecheck_barrier();
    const internal::scheduler_section section;
    running().wait_until(what, ready, state);
}

unsigned int converge(const void* site)
{
    if (in_lockstep_range) refuse_in_lockstep("cooperative_groups::coalesced_threads");
    const internal::scheduler_section section;
    return running().converge(site);
}

void look_up_from_loop()
{
    polls_left = polls_per_look;
    if (internal::current_landing == nullptr) return;  // host code
    if (internal::watchdog_expired()) internal::end_timed_out_code();
    if (in_lockstep_range) return;
    const internal::scheduler_section section;
    running().yield();
}

void grid_sync()
{
    if (in_lockstep_range) refuse_in_lockstep("cooperative_groups::grid_group::sync");
    const internal::scheduler_section section;
    running().grid_sync();
}

void fail_block(const char* what)
{
    if (in_lockstep_range) internal::fail_range(what);
    const internal::scheduler_section section;
    running().fail(what);
}

}  // namespace detail

namespace internal {

bool finish_block()
{
    const scheduler_section section;
    return running().finish();
}

void stop_block_after_fault(const fault_landing& landing)
{
    const scheduler_section section;
    block_run& b = running();
    b.stop_after_fault(landing);
    static_cast<void>(b.finish());
}

std::string stuck_threads_text()
{
    if (in_lockstep_range) return "its range of a grid-stride body ran in lockstep";
    return running().describe_stuck();
}

}  // namespace internal

}  // namespace qorcurt
