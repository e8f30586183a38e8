// The launch lock: one grid runs at a time, as on a GPU's default stream.
#pragma once

#include "internal.hpp"

#include <atomic>

namespace qorcurt::internal {

// A thread's sign that it is inside the launch lock through its bias, on a
// line of its own. Marks are never freed: a revoking thread may still read
// the mark of a thread that has just exited. A new thread takes over an
// exited thread's mark, and with it any bias the mark holds.
struct alignas(64) lock_mark {
    std::atomic<bool> inside{false};
};

// The calling thread's mark, taken at its first use.
struct thread_mark {
    lock_mark* const mark;
    thread_mark();
    ~thread_mark();
    thread_mark(const thread_mark&) = delete;
    thread_mark& operator=(const thread_mark&) = delete;
};

// An empty launch takes the lock in less time than one locked exchange
// costs, so the thread that took it many times in a row gets a bias: it
// enters by marking itself inside and then finding the bias still its own, a
// plain store and a plain load. Every other thread takes a flag (an exchange;
// a plain store gives it back) and then revokes the bias: it clears it, makes
// every CPU of the process pass a full barrier (membarrier's private
// expedited command), and waits until the biased thread's mark is clear. So
// either the biased thread sees its bias gone and takes the flag, or the
// revoking thread sees it inside and waits. A waiter spins a little, then
// yields, then sleeps in short steps. Without membarrier, and under
// ThreadSanitizer, which does not know that barrier, there is no bias and
// every thread takes the flag.
class launch_lock {
public:
    // Holds the lock for its scope.
    class holder {
    public:
        explicit holder(launch_lock& lock) : lock_(lock), mark_(lock.lock()) {}
        ~holder() { lock_.unlock(mark_); }
        holder(const holder&) = delete;
        holder& operator=(const holder&) = delete;

    private:
        launch_lock& lock_;
        lock_mark* mark_;
    };

    // In a child of fork: only the forking thread exists, so no other holds
    // the lock or its bias whatever the parent's threads were doing.
    void forget_holders();

private:
    static constexpr bool bias_allowed = !QORCURT_TSAN;
    // Takes through the flag in a row by one thread before it gets the bias;
    // the first take by another thread then costs a barrier on every CPU.
    static constexpr unsigned int takes_before_bias = 256;

    // The caller's mark when it entered through its bias, else null.
    lock_mark* lock()
    {
        if constexpr (bias_allowed) {
            lock_mark* const mine = own_mark();
            mine->inside.store(true, std::memory_order_relaxed);
            // The revoking thread's process barrier orders the store before
            // the load; the compiler must not reorder them either.
            std::atomic_signal_fence(std::memory_order_seq_cst);
            if (bias_.load(std::memory_order_acquire) == mine) return mine;
            mine->inside.store(false, std::memory_order_release);
        }
        take_flag();
        return nullptr;
    }

    [[gnu::noinline]] void take_flag();

    void unlock(lock_mark* mark)
    {
        if (mark != nullptr)
            mark->inside.store(false, std::memory_order_release);
        else
            flag_.store(false, std::memory_order_release);
    }

    static lock_mark* own_mark()
    {
        static thread_local const thread_mark mine;
        return mine.mark;
    }

    // With the flag held: revokes the bias (never the caller's own, since the
    // holder of a bias enters through it), or gives the caller one after a
    // run of takes.
    void settle_bias();

    std::atomic<lock_mark*> bias_{nullptr};
    alignas(64) std::atomic<bool> flag_{false};
    const lock_mark* last_taker_ = nullptr;
    unsigned int takes_in_a_row_ = 0;
};

// The lock of every launch and of the settings a grid must not see change.
extern launch_lock grid_lock;

}  // namespace qorcurt::internal
