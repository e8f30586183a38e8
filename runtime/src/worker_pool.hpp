// The CPU threads that run the items of a grid: the launching thread alone,
// or with the pool's background workers.
#pragma once

#include "internal.hpp"
#include "watchdog.hpp"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace qorcurt::internal {

// What the pool runs for one grid: items (blocks, or ranges of threads in
// lockstep), each on whichever CPU thread takes it.
class grid_work {
public:
    // At most cpu_threads CPU threads take the items, the launching one
    // among them.
    explicit grid_work(unsigned long long items, std::size_t cpu_threads = ~std::size_t{0})
        : items_(items), cpu_threads_(cpu_threads)
    {}
    grid_work(const grid_work&) = delete;
    grid_work& operator=(const grid_work&) = delete;
    unsigned long long items() const { return items_; }
    std::size_t cpu_threads() const { return cpu_threads_; }
    // Once per CPU thread before its first item.
    virtual void enter() const = 0;
    // False when the item failed, which it has reported on stderr.
    virtual bool run(unsigned long long item) const = 0;
    // After a jump to the CPU thread's landing: reports the fault and ends
    // the item that was running.
    virtual void stop_after_fault(const fault_landing& landing) const = 0;

protected:
    ~grid_work() = default;

private:
    unsigned long long items_;
    std::size_t cpu_threads_;
};

// The items next() hands out until it hands out one past the last, or one
// fails. Kernel code that cannot go on lands here: one landing per CPU thread
// and grid, whatever the number of items. Work is a final class where the
// caller knows it, so that no call goes through the virtual table.
template <typename Work, typename Next>
bool run_items(const Work& work, Next next)
{
    work.enter();
    fault_landing landing;
    if (QORCURT_LANDED(landing)) {
        leave_watched_code();
        work.stop_after_fault(landing);
        return false;
    }
    enter_kernel_code(landing);
    enter_watched_code();
    bool succeeded = true;
    for (unsigned long long i = next(); i < work.items(); i = next())
        if (!work.run(i)) {
            succeeded = false;
            break;
        }
    leave_watched_code();
    leave_kernel_code(landing);
    return succeeded;
}

// Every item in order on the calling thread.
template <typename Work>
bool run_serial(const Work& work)
{
    unsigned long long i = 0;
    return run_items(work, [&i] { return i++; });
}

// Runs one grid at a time: the launching thread and the background workers
// take item numbers from a shared counter.
class worker_pool {
public:
    explicit worker_pool(int size);
    ~worker_pool();
    worker_pool(const worker_pool&) = delete;
    worker_pool& operator=(const worker_pool&) = delete;

    int size() const { return static_cast<int>(workers_.size()) + 1; }

    // Runs every item of a grid of several on the pool's threads and the
    // calling one; false when one failed, which stops the items not yet
    // started.
    bool run(const grid_work& work);

private:
    void take_items(const grid_work& work);
    void work();

    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    const grid_work* job_ = nullptr;
    std::atomic<unsigned long long> next_item_{0};
    std::atomic<std::size_t> takers_{0};  // CPU threads that took part in the grid
    std::atomic<bool> failed_{false};
    int busy_ = 0;
    unsigned long long generation_ = 0;
    bool stopping_ = false;
};

}  // namespace qorcurt::internal
