// The launch watchdog. Each CPU thread that runs a grid registers once; the
// watchdog thread, started at the first launch, wakes a few times per
// timeout and compares each running thread's progress count with what it
// saw. A thread without progress for the timeout is given up on: its next
// look from a loop poll ends its kernel code, and if none comes within a
// tick (a loop without polls), a real-time signal makes it jump to its
// landing as a fault does.
#include "watchdog.hpp"

#include "qorcurt/checks.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using qorcurt::detail::kernel_progress;
using clock_type = std::chrono::steady_clock;

constexpr double default_timeout = 60.0;
constexpr double longest_timeout = 1e6;
constexpr unsigned long long never = ~0ULL;

// A CPU thread that runs grids, as the watchdog sees it.
struct watched_thread {
    pthread_t thread = pthread_self();
    const std::atomic<unsigned long long>* progress = &kernel_progress;
    std::atomic<bool> in_kernel{false};
    // The progress count at which the watchdog gave up on the thread.
    std::atomic<unsigned long long> expired_at{never};
    // The watchdog thread's own: what it saw last, since when, and whether
    // it gave up.
    unsigned long long seen = 0;
    clock_type::time_point since{};
    bool watching = false;
    bool expired = false;
};

// The signal that makes a thread stuck in a loop without polls jump.
int watchdog_signal() { return SIGRTMIN + 2; }

// Seconds as QORCURT_LAUNCH_TIMEOUT spells them: digits with an optional
// fraction; false for anything else or beyond the longest timeout.
bool parse_seconds(const char* text, double& seconds)
{
    const char* p = text;
    while (*p >= '0' && *p <= '9') ++p;
    if (p == text) return false;
    if (*p == '.') {
        const char* fraction = ++p;
        while (*p >= '0' && *p <= '9') ++p;
        if (p == fraction) return false;
    }
    if (*p != '\0') return false;
    seconds = std::strtod(text, nullptr);
    return seconds <= longest_timeout;
}

// Checked while the program starts, as the other settings are.
double configured_timeout()
{
    const char* text = std::getenv("QORCURT_LAUNCH_TIMEOUT");
    double seconds = default_timeout;
    if (text == nullptr || *text == '\0') return seconds;
    if (!parse_seconds(text, seconds)) {
        static_cast<void>(std::fprintf(stderr,
                                       "qorcurt: QORCURT_LAUNCH_TIMEOUT=%s refused: it takes seconds from 0 to %.0f, "
                                       "such as 10 or 0.5 (0: no timeout)\n",
                                       text, longest_timeout));
        static_cast<void>(std::fflush(nullptr));
        std::_Exit(EXIT_FAILURE);
    }
    return seconds;
}

void on_watchdog_signal(int, siginfo_t*, void*)
{
    if (qorcurt::internal::current_landing == nullptr || qorcurt::internal::in_scheduler != 0) return;
    if (qorcurt::internal::watchdog_expired()) qorcurt::internal::end_timed_out_code();
}

void install_signal_handler()
{
    struct sigaction action {};
    action.sa_sigaction = on_watchdog_signal;
    // Host code the signal meets by chance carries on with its system calls.
    action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK | SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(watchdog_signal(), &action, nullptr);
}

class watchdog {
public:
    static watchdog& get()
    {
        // Never destroyed: its thread may look on while the program exits.
        static watchdog* const instance = new watchdog;
        return *instance;
    }

    void add(watched_thread* t)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        threads_.push_back(t);
        if (!started_ && timeout_ > 0) start();
    }

    void remove(watched_thread* t)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        threads_.erase(std::remove(threads_.begin(), threads_.end(), t), threads_.end());
    }

    void set_timeout(double seconds)
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            timeout_ = seconds;
            if (!started_ && timeout_ > 0 && !threads_.empty()) start();
        }
        wake_.notify_one();
    }

    double timeout()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return timeout_;
    }

private:
    watchdog()
    {
        static_cast<void>(
            pthread_atfork([] { get().mutex_.lock(); }, [] { get().mutex_.unlock(); }, [] { get().after_fork(); }));
    }

    // The child of a fork has only the forking thread, and no watchdog yet.
    void after_fork()
    {
        const pthread_t self = pthread_self();
        threads_.erase(std::remove_if(threads_.begin(), threads_.end(),
                                      [&](const watched_thread* t) { return pthread_equal(t->thread, self) == 0; }),
                       threads_.end());
        started_ = false;
        mutex_.unlock();
        if (timeout_ > 0 && !threads_.empty()) {
            const std::lock_guard<std::mutex> lock(mutex_);
            start();
        }
    }

    void start()
    {
        install_signal_handler();
        try {
            std::thread([this] { watch(); }).detach();
            started_ = true;
        } catch (const std::system_error& e) {
            static_cast<void>(std::fprintf(stderr,
                                           "qorcurt: the system refused the launch watchdog's thread (%s): "
                                           "a kernel that never ends hangs its launch\n",
                                           e.what()));
            started_ = true;  // said once
        }
    }

    // A few looks per timeout, never busier than a hundred a second.
    static clock_type::duration tick(double timeout)
    {
        const double seconds = std::clamp(timeout / 8, 0.01, 0.25);
        return std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(seconds));
    }

    [[noreturn]] void watch()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (timeout_ <= 0) {
                wake_.wait(lock);
                continue;
            }
            const clock_type::duration t = tick(timeout_);
            wake_.wait_for(lock, t);
            const auto now = clock_type::now();
            const auto limit =
                std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(timeout_));
            for (watched_thread* w : threads_) look_at(*w, now, limit, t);
        }
    }

    static void look_at(watched_thread& w, clock_type::time_point now, clock_type::duration limit,
                        clock_type::duration grace)
    {
        const bool running = w.in_kernel.load(std::memory_order_acquire);
        const unsigned long long p = w.progress->load(std::memory_order_relaxed);
        if (!running || !w.watching || p != w.seen) {
            w.watching = running;
            w.expired = false;
            w.seen = p;
            w.since = now;
            return;
        }
        if (!w.expired) {
            if (now - w.since < limit) return;
            w.expired_at.store(p, std::memory_order_relaxed);
            w.expired = true;
            w.since = now;
            return;
        }
        // No poll has ended it within a tick: a loop without polls.
        if (now - w.since < grace) return;
        static_cast<void>(pthread_kill(w.thread, watchdog_signal()));
        w.since = now;
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<watched_thread*> threads_;
    double timeout_ = configured_timeout();
    bool started_ = false;
};

// Read at start, so that a bad value stops the program before main.
[[maybe_unused]] const double timeout_checked = configured_timeout();

// The calling thread's entry in the watchdog's list, from its first grid on.
struct registration {
    registration() { watchdog::get().add(&me); }
    ~registration() { watchdog::get().remove(&me); }
    registration(const registration&) = delete;
    registration& operator=(const registration&) = delete;
    watched_thread me;
};

watched_thread& self()
{
    thread_local registration r;
    return r.me;
}

}  // namespace

namespace qorcurt {

void set_launch_timeout(double seconds)
{
    if (!(seconds >= 0 && seconds <= longest_timeout)) {
        static_cast<void>(std::fprintf(stderr,
                                       "qorcurt: set_launch_timeout(%g) refused: it takes seconds from 0 to %.0f\n",
                                       seconds, longest_timeout));
        return;
    }
    watchdog::get().set_timeout(seconds);
}

double launch_timeout() { return watchdog::get().timeout(); }

namespace internal {

void enter_watched_code()
{
    watched_thread& w = self();
    detail::note_progress();
    w.in_kernel.store(true, std::memory_order_release);
}

void leave_watched_code() { self().in_kernel.store(false, std::memory_order_release); }

bool watchdog_expired()
{
    // A thread that never ran a grid has no entry, and in a signal handler
    // none must be made.
    const unsigned long long p = detail::kernel_progress.load(std::memory_order_relaxed);
    return self().expired_at.load(std::memory_order_relaxed) == p;
}

void end_timed_out_code()
{
    // Whatever runs while the block unwinds is not given up on again.
    detail::note_progress();
    kernel_fault f{};
    f.what = kernel_fault::kind::timeout;
    raise_kernel_fault(f);
}

double launch_timeout_seconds() { return qorcurt::launch_timeout(); }

}  // namespace internal
}  // namespace qorcurt
