// Cooperative launches: the size a GPU holds at once, the grid barrier, and
// the run of every block on a CPU thread of its own, so that blocks waiting
// in grid.sync() never keep another block from running.
#include "cooperative_launch.hpp"

#include "fiber_stacks.hpp"
#include "kernel_attributes.hpp"

#include <cstdio>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace qorcurt::internal {

namespace {

// Per CPU thread, so the request reaches only a launch made on the thread that set it;
// take_cooperative_request consumes it.
thread_local bool cooperative_requested = false;

}  // namespace

bool grid_barrier::arrive_and_wait()
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Read before arriving, because this arrival may be the one that opens the barrier; the wait
    // then sees a new generation and returns without sleeping.
    const unsigned long long generation = generation_;
    ++arrived_;
    open_if_complete();
    opened_.wait(lock, [&] { return stopped_ || generation_ != generation; });
    // Decided by the generation, not by stopped_: a block whose barrier opened before the stop
    // still gets true.
    return generation_ != generation;
}

void grid_barrier::block_ended()
{
    // An ending block may be the last one the others wait for: with 4 open and 3 arrived, the
    // count drops to 3 and the barrier opens.
    const std::lock_guard<std::mutex> lock(mutex_);
    --open_blocks_;
    open_if_complete();
}

void grid_barrier::stop()
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
    }
    opened_.notify_all();
}

void grid_barrier::open_if_complete()
{
    // Called with mutex_ held. Without the zero test, the last block to end would match 0 with 0
    // and open a barrier nobody waits at.
    if (arrived_ == 0 || arrived_ != open_blocks_) return;
    arrived_ = 0;
    ++generation_;
    opened_.notify_all();
}

bool cooperative_work::run_resident() const
{
    const auto run_block = [this](unsigned long long block) {
        bool taken = false;
        // Hands out this thread's one block, then items(), which is one past the last block
        // number.
        return run_items(*this, [&] { return taken ? items() : (taken = true, block); });
    };
    std::vector<std::thread> threads;
    // One char per block, not vector<bool>: the threads write their results concurrently, and
    // packed bits would share memory.
    std::vector<char> succeeded(items(), 0);
    bool refused = false;
    try {
        threads.reserve(items() - 1);
        for (unsigned long long b = 1; b < items(); ++b)
            threads.emplace_back([&, b] { succeeded[b] = run_block(b) ? 1 : 0; });
    } catch (const std::system_error& e) {
        // A failed emplace_back adds nothing, so with blocks 1 and 2 started the size is 2 and the
        // line names block 3.
        static_cast<void>(std::fprintf(
            stderr, "qorcurt: cooperative launch: the system refused a CPU thread for block %zu of %llu (%s)\n",
            threads.size() + 1, items(), e.what()));
        // The blocks already started would otherwise wait in the barrier for blocks that never
        // run.
        barrier_.stop();
        refused = true;
    }
    if (!refused) succeeded[0] = run_block(0) ? 1 : 0;
    // The calling thread outlives this grid, and in_cooperative_grid would go on answering true on
    // it.
    running_grid = nullptr;
    // Joined before the results are read, and before the locals the threads hold by reference go
    // away.
    for (std::thread& t : threads) t.join();
    for (const char s : succeeded)
        if (s == 0) return false;
    return true;
}

cudaError_t check_cooperative_size(const detail::kernel_launch& launch, int multiprocessors)
{
    const unsigned long long blocks = 1ULL * launch.grid.x * launch.grid.y * launch.grid.z;
    const unsigned long long block_threads = 1ULL * launch.block.x * launch.block.y * launch.block.z;
    const int per_multiprocessor = resident_blocks(static_cast<int>(block_threads), launch.shared_bytes,
                                                   kernel_shared_limit(launch.kernel), multiprocessors);
    // With 3 blocks per multiprocessor and 2 multiprocessors, most is 6, so a 4x2x1 grid of 8
    // blocks is refused.
    const unsigned long long most =
        1ULL * static_cast<unsigned int>(per_multiprocessor) * static_cast<unsigned int>(multiprocessors);
    std::string why;
    if (blocks > most)
        why = std::to_string(most) + " blocks of " + std::to_string(block_threads) + " threads are resident at once (" +
              std::to_string(per_multiprocessor) + " per multiprocessor)";
    else if (blocks * block_threads > stack_budget_size())
        why = "the CPU threads' stacks hold " + std::to_string(stack_budget_size()) + " GPU threads at once";
    if (why.empty()) return cudaSuccess;
    const std::string name = symbol_name(launch.kernel);
    static_cast<void>(std::fprintf(stderr, "qorcurt: cooperative launch of kernel %s: %llu blocks, but %s\n",
                                   name.c_str(), blocks, why.c_str()));
    return cudaErrorCooperativeLaunchTooLarge;
}

bool take_cooperative_request()
{
    const bool requested = cooperative_requested;
    cooperative_requested = false;
    return requested;
}

}  // namespace qorcurt::internal

namespace qorcurt::detail {

cudaError_t launch_cooperative(cudaStream_t stream, stream_work work)
{
    const auto cooperatively = [](const stream_work& w) {
        internal::cooperative_requested = true;
        const cudaError_t e = w();
        internal::cooperative_requested = false;  // a launch refused before it ran
        return e;
    };
    switch (dispatch_for(stream)) {
    case stream_dispatch::invalid: return refuse_launch(cudaErrorInvalidResourceHandle);
    case stream_dispatch::now: return cooperatively(work);
    case stream_dispatch::queue:
        // The flag is set when the stream runs the work, on whichever thread that is, not here at
        // enqueue time; the closure owns the work until then.
        return enqueue(stream, [cooperatively, work = std::move(work)] { return cooperatively(work); });
    case stream_dispatch::device:
    case stream_dispatch::capture: break;
    }
    const char* where = internal::current_landing != nullptr ? "from kernel code" : "in a stream capture";
    static_cast<void>(std::fprintf(stderr, "qorcurt: a cooperative launch %s is not supported\n", where));
    return refuse_launch(cudaErrorNotSupported);
}

bool in_cooperative_grid() { return internal::running_grid != nullptr; }

}  // namespace qorcurt::detail
