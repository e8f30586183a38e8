// The launch lock's slow paths: the flag, the bias and its revocation with
// membarrier, and the marks of the threads that may hold a bias.
#include "launch_lock.hpp"

#include <linux/membarrier.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using qorcurt::internal::lock_mark;

// Waits until ready() holds: spins a little, then yields, then sleeps in
// short steps, so that a thread waiting for a long grid leaves its CPU to
// others.
template <typename Ready>
void wait_until(Ready ready)
{
    constexpr int spins = 64;
    constexpr int yields = 256;
    constexpr std::chrono::microseconds nap{20};
    for (int tries = 0; !ready(); ++tries) {
        if (tries < spins) continue;
        if (tries < spins + yields)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(nap);
    }
}

// A full memory barrier on every CPU that runs a thread of this process, the
// private expedited command of membarrier(2).
class process_barrier {
public:
    // False where the kernel does not offer it.
    static bool available()
    {
        static const bool registered = register_process();
        return registered;
    }

    static void run()
    {
        if (membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return;
        // A process made by fork may have to register again.
        if (membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0 &&
            membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0)
            return;
        static constexpr char message[] = "qorcurt: membarrier failed after registration\n";
        static_cast<void>(write(STDERR_FILENO, message, sizeof message - 1));
        std::abort();
    }

private:
    static long membarrier(int command) { return syscall(__NR_membarrier, command, 0, 0); }

    static bool register_process()
    {
        const long commands = membarrier(MEMBARRIER_CMD_QUERY);
        return commands > 0 && (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0 &&
               membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
    }
};

// The marks of exited threads, for the next threads to take.
class lock_marks {
public:
    static lock_mark* take()
    {
        lock_marks& m = get();
        const std::lock_guard<std::mutex> lock(m.mutex_);
        if (m.free_.empty()) return new lock_mark;
        lock_mark* const mark = m.free_.back();
        m.free_.pop_back();
        return mark;
    }

    static void give_back(lock_mark* mark)
    {
        lock_marks& m = get();
        const std::lock_guard<std::mutex> lock(m.mutex_);
        m.free_.push_back(mark);
    }

private:
    static lock_marks& get()
    {
        static auto* instance = new lock_marks;  // threads exit after static destruction too
        return *instance;
    }

    std::mutex mutex_;
    std::vector<lock_mark*> free_;
};

}  // namespace

namespace qorcurt::internal {

thread_mark::thread_mark() : mark(lock_marks::take()) {}

thread_mark::~thread_mark() { lock_marks::give_back(mark); }

void launch_lock::take_flag()
{
    if (flag_.exchange(true, std::memory_order_acquire))
        wait_until([this] {
            return !flag_.load(std::memory_order_relaxed) && !flag_.exchange(true, std::memory_order_acquire);
        });
    if constexpr (bias_allowed) settle_bias();
}

void launch_lock::settle_bias()
{
    lock_mark* const owner = bias_.load(std::memory_order_relaxed);
    if (owner != nullptr) {
        bias_.store(nullptr, std::memory_order_relaxed);
        process_barrier::run();
        wait_until([owner] { return !owner->inside.load(std::memory_order_acquire); });
    }
    lock_mark* const mine = own_mark();
    if (last_taker_ != mine) {
        last_taker_ = mine;
        takes_in_a_row_ = 0;
    }
    if (takes_in_a_row_ < takes_before_bias) {
        ++takes_in_a_row_;
        return;
    }
    if (process_barrier::available()) bias_.store(mine, std::memory_order_release);
}

void launch_lock::forget_holders()
{
    bias_.store(nullptr, std::memory_order_relaxed);
    flag_.store(false, std::memory_order_relaxed);
    last_taker_ = nullptr;
    takes_in_a_row_ = 0;
}

launch_lock grid_lock;

namespace {

// A thread inside a launch when another forks leaves the child a lock no
// thread of the child will give back.
[[maybe_unused]] const int forget_after_fork = pthread_atfork(nullptr, nullptr, [] { grid_lock.forget_holders(); });

}  // namespace

}  // namespace qorcurt::internal
