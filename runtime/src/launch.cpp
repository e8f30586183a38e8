// Kernel launches: configuration checks and the pool of CPU threads that runs
// the blocks of a grid.
#include "internal.hpp"
#include "qorcurt/available_cpus.hpp"
#include "qorcurt/checks.hpp"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using qorcurt::detail::kernel_launch;
using qorcurt::detail::lockstep_launch;

constexpr unsigned int max_threads_per_block = 1024;
constexpr unsigned int max_block_z = 64;
constexpr unsigned int max_grid_x = 2147483647u;
constexpr unsigned int max_grid_yz = 65535;
constexpr std::size_t default_shared_bytes = 48 * 1024;
constexpr std::size_t max_opt_in_shared_bytes = 227 * 1024;

bool valid_configuration(dim3 g, dim3 b)
{
    if (g.x == 0 || g.y == 0 || g.z == 0 || b.x == 0 || b.y == 0 || b.z == 0) return false;
    if (g.x > max_grid_x || g.y > max_grid_yz || g.z > max_grid_yz) return false;
    if (b.z > max_block_z) return false;
    const unsigned long long threads = 1ULL * b.x * b.y * b.z;
    return threads <= max_threads_per_block;
}

void set_block_index(dim3 g, unsigned long long linear)
{
    if (g.y == 1 && g.z == 1) {
        blockIdx = uint3{static_cast<unsigned int>(linear), 0, 0};
        return;
    }
    const auto x = static_cast<unsigned int>(linear % g.x);
    const auto y = static_cast<unsigned int>(linear / g.x % g.y);
    const auto z = static_cast<unsigned int>(linear / (1ULL * g.x * g.y));
    blockIdx = uint3{x, y, z};
}

// What the pool runs for one grid: items (blocks, or ranges of threads in
// lockstep), each on whichever CPU thread takes it.
class grid_work {
public:
    explicit grid_work(unsigned long long items) : items_(items) {}
    grid_work(const grid_work&) = delete;
    grid_work& operator=(const grid_work&) = delete;
    unsigned long long items() const { return items_; }
    // Once per CPU thread before its first item.
    virtual void enter() const = 0;
    // False when the item failed, which it has reported on stderr.
    virtual bool run(unsigned long long item) const = 0;

protected:
    ~grid_work() = default;

private:
    unsigned long long items_;
};

class block_work final : public grid_work {
public:
    explicit block_work(const kernel_launch& launch)
        : grid_work(1ULL * launch.grid.x * launch.grid.y * launch.grid.z), launch_(launch)
    {}
    void enter() const override
    {
        gridDim = launch_.grid;
        blockDim = launch_.block;
        qorcurt::internal::enter_grid(launch_);
    }
    bool run(unsigned long long block) const override
    {
        set_block_index(launch_.grid, block);
        return qorcurt::internal::run_block(launch_);
    }

private:
    const kernel_launch& launch_;
};

// Ranges of a few thousand threads: their states stay in the caches, and a
// worker's accesses of one iteration are that many elements side by side.
constexpr std::size_t lockstep_state_budget = 64 * 1024;
constexpr unsigned long long min_range_threads = 64;

class range_work final : public grid_work {
public:
    range_work(const lockstep_launch& launch, unsigned long long range, unsigned long long threads)
        : grid_work((threads + range - 1) / range), launch_(launch), range_(range), threads_(threads)
    {}
    void enter() const override {}
    bool run(unsigned long long item) const override
    {
        const unsigned long long first = item * range_;
        const unsigned long long count = threads_ - first < range_ ? threads_ - first : range_;
        return qorcurt::internal::run_thread_range(launch_, first, count);
    }

    // Threads per range for a pool of workers: as many as the state budget
    // holds on one worker; with several, some four ranges per worker so that
    // they finish together.
    static unsigned long long range_for(const lockstep_launch& launch, unsigned long long threads, int workers)
    {
        const std::size_t state = launch.state_bytes == 0 ? 1 : launch.state_bytes;
        unsigned long long range = std::max<unsigned long long>(min_range_threads, lockstep_state_budget / state);
        if (workers > 1) {
            const unsigned long long share = (threads + 4ULL * workers - 1) / (4ULL * workers);
            range = std::min(range, std::max(min_range_threads, (share + 15) / 16 * 16));
        }
        return range;
    }

private:
    const lockstep_launch& launch_;
    unsigned long long range_;
    unsigned long long threads_;
};

// The items next() hands out until it hands out one past the last, or one
// fails. Kernel code that cannot go on lands here: one landing per CPU thread
// and grid, whatever the number of items. Work is a final class where the
// caller knows it, so that no call goes through the virtual table.
template <typename Work, typename Next>
bool run_items(const Work& work, Next next)
{
    work.enter();
    qorcurt::internal::fault_landing landing;
    if (QORCURT_LANDED(landing)) {
        qorcurt::internal::stop_after_fault(landing);
        return false;
    }
    qorcurt::internal::enter_kernel_code(landing);
    bool succeeded = true;
    for (unsigned long long i = next(); i < work.items(); i = next())
        if (!work.run(i)) {
            succeeded = false;
            break;
        }
    qorcurt::internal::leave_kernel_code(landing);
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
    explicit worker_pool(int size)
    {
        for (int i = 1; i < size; ++i) workers_.emplace_back([this] { work(); });
    }

    ~worker_pool()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread& t : workers_) t.join();
    }

    worker_pool(const worker_pool&) = delete;
    worker_pool& operator=(const worker_pool&) = delete;

    int size() const { return static_cast<int>(workers_.size()) + 1; }

    // Runs every item of a grid of several on the pool's threads and the
    // calling one; false when one failed, which stops the items not yet
    // started.
    [[gnu::noinline]] bool run(const grid_work& work)
    {
        failed_ = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            job_ = &work;
            next_item_ = 0;
            busy_ = static_cast<int>(workers_.size());
            ++generation_;
        }
        wake_.notify_all();
        take_items(work);
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [this] { return busy_ == 0; });
        job_ = nullptr;  // the work lives only as long as this call
        return !failed_;
    }

private:
    void take_items(const grid_work& work)
    {
        const auto next = [&] { return failed_ ? work.items() : next_item_++; };
        if (!run_items(work, next)) failed_ = true;
    }

    void work()
    {
        unsigned long long seen = 0;
        for (;;) {
            const grid_work* j = nullptr;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
                if (stopping_) return;
                seen = generation_;
                j = job_;
            }
            take_items(*j);
            std::lock_guard<std::mutex> lock(mutex_);
            if (--busy_ == 0) done_.notify_one();
        }
    }

    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    const grid_work* job_ = nullptr;
    std::atomic<unsigned long long> next_item_{0};
    std::atomic<bool> failed_{false};
    int busy_ = 0;
    unsigned long long generation_ = 0;
    bool stopping_ = false;
};

int default_worker_count()
{
    const long long configured = qorcurt::internal::env_setting("QORCURT_WORKERS", 0);
    if (configured > 0) return static_cast<int>(configured);
    return qorcurt::available_cpus();
}

bool pointers_in_device_memory(qorcurt::detail::pointer_list pointers)
{
    for (std::size_t i = 0; i < pointers.count; ++i)
        if (!qorcurt::internal::is_device_pointer_or_null(pointers.items[i])) return false;
    return true;
}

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

// A thread's sign that it is inside the launch lock through its bias, on a
// line of its own. Marks are never freed: a revoking thread may still read
// the mark of a thread that has just exited. A new thread takes over an
// exited thread's mark, and with it any bias the mark holds.
struct alignas(64) lock_mark {
    std::atomic<bool> inside{false};
};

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

struct thread_mark {
    lock_mark* const mark = lock_marks::take();
    thread_mark() = default;
    thread_mark(const thread_mark&) = delete;
    thread_mark& operator=(const thread_mark&) = delete;
    ~thread_mark() { lock_marks::give_back(mark); }
};

// The launch lock. An empty launch takes it in less time than one locked
// exchange costs, so the thread that took it many times in a row gets a
// bias: it enters by marking itself inside and then finding the bias still
// its own, a plain store and a plain load. Every other thread takes a flag
// (an exchange; a plain store gives it back) and then revokes the bias: it
// clears it, makes every CPU of the process pass a full barrier, and waits
// until the biased thread's mark is clear. So either the biased thread sees
// its bias gone and takes the flag, or the revoking thread sees it inside and
// waits. A waiter spins a little, then yields, then sleeps in short steps.
// Without membarrier, and under ThreadSanitizer, which does not know that
// barrier, there is no bias and every thread takes the flag.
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

    [[gnu::noinline]] void take_flag()
    {
        if (flag_.exchange(true, std::memory_order_acquire))
            wait_until([this] {
                return !flag_.load(std::memory_order_relaxed) && !flag_.exchange(true, std::memory_order_acquire);
            });
        if constexpr (bias_allowed) settle_bias();
    }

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
    void settle_bias()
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

    std::atomic<lock_mark*> bias_{nullptr};
    alignas(64) std::atomic<bool> flag_{false};
    const lock_mark* last_taker_ = nullptr;
    unsigned int takes_in_a_row_ = 0;
};

launch_lock grid_lock;

// One grid runs at a time, as on a GPU's default stream.
struct launcher {
    std::unique_ptr<worker_pool> pool;
    int pool_size = default_worker_count();
    bool strict = qorcurt::strict_mode();  // device memory's, changed only with the lock held
    qorcurt::launch_record last{0, dim3{}, dim3{}};
    std::map<const void*, std::size_t> shared_limits;  // kernels that opted in to more

    std::size_t shared_limit(const void* kernel) const
    {
        const auto it = shared_limits.find(kernel);
        return it == shared_limits.end() ? default_shared_bytes : it->second;
    }

    static launcher& get()
    {
        static launcher instance;
        return instance;
    }

    worker_pool& workers()
    {
        if (!pool) pool = std::make_unique<worker_pool>(pool_size);
        return *pool;
    }

    // The rest of a launch, with the lock held: strict mode's pointer check,
    // the grid (inside an access window in strict mode), the record.
    template <typename Work, typename Launch>
    cudaError_t run(const Work& work, const Launch& launch)
    {
        if (const cudaError_t sticky = qorcurt::internal::begin_kernel_checks(); sticky != cudaSuccess)
            return qorcurt::internal::fail(sticky);
        if (strict && !pointers_in_device_memory(launch.pointers)) {
            qorcurt::internal::set_sticky_error(qorcurt::internal::current_device(), cudaErrorIllegalAddress);
            return qorcurt::internal::fail(cudaErrorIllegalAddress);
        }
        // The slack check reads device memory too.
        cudaError_t outcome = cudaSuccess;
        if (strict) {
            const qorcurt::internal::device_access_window window;
            outcome = qorcurt::internal::end_kernel_checks(launch.kernel, run_grid(work));
        } else {
            outcome = qorcurt::internal::end_kernel_checks(launch.kernel, run_grid(work));
        }
        last = qorcurt::launch_record{last.count + 1, launch.grid, launch.block};
        return outcome == cudaSuccess ? cudaSuccess : qorcurt::internal::fail(outcome);
    }

    // A grid that runs on the calling thread alone needs no pool.
    template <typename Work>
    bool run_grid(const Work& work)
    {
        if (pool_size == 1 || work.items() == 1) return run_serial(work);
        return workers().run(work);
    }
};

}  // namespace

namespace qorcurt {

namespace detail {

cudaError_t run_kernel(const kernel_launch& launch)
{
    if (const cudaError_t e = internal::before_launch(); e != cudaSuccess) return internal::fail(e);
    if (!valid_configuration(launch.grid, launch.block)) return internal::fail(cudaErrorInvalidConfiguration);
    const launch_lock::holder hold(grid_lock);
    launcher& l = launcher::get();
    // A GPU refuses this launch with an invalid argument.
    if (launch.shared_bytes != 0 && launch.shared_bytes > l.shared_limit(launch.kernel))
        return internal::fail(cudaErrorInvalidValue);
    return l.run(block_work(launch), launch);
}

cudaError_t run_lockstep(const lockstep_launch& launch)
{
    if (const cudaError_t e = internal::before_launch(); e != cudaSuccess) return internal::fail(e);
    if (!valid_configuration(launch.grid, launch.block)) return internal::fail(cudaErrorInvalidConfiguration);
    const launch_lock::holder hold(grid_lock);
    launcher& l = launcher::get();
    const unsigned long long threads = 1ULL * launch.grid.x * launch.block.x;
    const range_work work(launch, range_work::range_for(launch, threads, l.pool_size), threads);
    return l.run(work, launch);
}

void* lockstep_states(std::size_t count, std::size_t state_bytes)
{
    // Whole lines, so that the range's states start on one.
    struct alignas(64) line {
        unsigned char bytes[64];
    };
    thread_local std::vector<line> states;
    const std::size_t lines = (count * state_bytes + sizeof(line) - 1) / sizeof(line);
    if (states.size() < lines) states.resize(lines);
    return states.data();
}

cudaError_t refuse_launch(cudaError_t error) { return internal::fail(error); }

}  // namespace detail

void set_worker_count(int workers)
{
    const launch_lock::holder hold(grid_lock);
    launcher& l = launcher::get();
    const int size = workers < 1 ? 1 : workers;
    if (size == l.pool_size) return;
    l.pool.reset();
    l.pool_size = size;
}

void set_strict_mode(bool strict)
{
    const launch_lock::holder hold(grid_lock);
    launcher& l = launcher::get();
    internal::set_device_memory_strict(strict);
    l.strict = strict;
}

int worker_count()
{
    const launch_lock::holder hold(grid_lock);
    launcher& l = launcher::get();
    return l.pool_size;
}

launch_record last_launch()
{
    const launch_lock::holder hold(grid_lock);
    launcher& l = launcher::get();
    return l.last;
}

}  // namespace qorcurt

cudaError_t cudaFuncSetAttribute(const void* kernel, cudaFuncAttribute attribute, int value)
{
    if (kernel == nullptr || attribute != cudaFuncAttributeMaxDynamicSharedMemorySize || value < 0 ||
        static_cast<std::size_t>(value) > max_opt_in_shared_bytes)
        return qorcurt::internal::fail(cudaErrorInvalidValue);
    const launch_lock::holder hold(grid_lock);
    launcher& l = launcher::get();
    l.shared_limits[kernel] = static_cast<std::size_t>(value);
    return cudaSuccess;
}
