// Kernel launches: configuration checks and the pool of CPU threads that runs
// the blocks of a grid.
#include "internal.hpp"
#include "qorcurt/checks.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using qorcurt::detail::kernel_launch;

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
    const auto x = static_cast<unsigned int>(linear % g.x);
    const auto y = static_cast<unsigned int>(linear / g.x % g.y);
    const auto z = static_cast<unsigned int>(linear / (1ULL * g.x * g.y));
    blockIdx = uint3{x, y, z};
}

// Runs the blocks of one grid at a time: the launching thread and the
// background workers take block numbers from a shared counter.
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

    // Runs every block of the launch; false when one failed, which stops
    // the blocks not yet started.
    bool run(const kernel_launch& launch)
    {
        const dim3 grid = launch.grid;
        const unsigned long long blocks = 1ULL * grid.x * grid.y * grid.z;
        failed_ = false;
        if (workers_.empty() || blocks == 1) return run_serial(launch, blocks);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            job_ = job{&launch, blocks};
            next_block_ = 0;
            busy_ = static_cast<int>(workers_.size());
            ++generation_;
        }
        wake_.notify_all();
        take_blocks(job_);
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [this] { return busy_ == 0; });
        job_ = job{};  // the bodies live only as long as this call
        return !failed_;
    }

private:
    struct job {
        const kernel_launch* launch = nullptr;
        unsigned long long blocks = 0;
    };

    static bool run_serial(const kernel_launch& launch, unsigned long long blocks)
    {
        gridDim = launch.grid;
        blockDim = launch.block;
        for (unsigned long long i = 0; i < blocks; ++i) {
            set_block_index(launch.grid, i);
            if (!qorcurt::internal::run_block(launch)) return false;
        }
        return true;
    }

    void take_blocks(const job& j)
    {
        gridDim = j.launch->grid;
        blockDim = j.launch->block;
        for (unsigned long long i = next_block_++; i < j.blocks && !failed_; i = next_block_++) {
            set_block_index(j.launch->grid, i);
            if (!qorcurt::internal::run_block(*j.launch)) failed_ = true;
        }
    }

    void work()
    {
        unsigned long long seen = 0;
        for (;;) {
            job j;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
                if (stopping_) return;
                seen = generation_;
                j = job_;
            }
            take_blocks(j);
            std::lock_guard<std::mutex> lock(mutex_);
            if (--busy_ == 0) done_.notify_one();
        }
    }

    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    job job_;
    std::atomic<unsigned long long> next_block_{0};
    std::atomic<bool> failed_{false};
    int busy_ = 0;
    unsigned long long generation_ = 0;
    bool stopping_ = false;
};

int default_worker_count()
{
    const long long configured = qorcurt::internal::env_setting("QORCURT_WORKERS", 0);
    if (configured > 0) return static_cast<int>(configured);
    const unsigned int cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : static_cast<int>(cores);
}

// One grid runs at a time, as on a GPU's default stream.
struct launcher {
    std::mutex mutex;
    std::unique_ptr<worker_pool> pool;
    int pool_size = default_worker_count();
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
};

bool pointers_in_device_memory(qorcurt::detail::pointer_list pointers)
{
    for (std::size_t i = 0; i < pointers.count; ++i)
        if (!qorcurt::internal::is_device_pointer_or_null(pointers.items[i])) return false;
    return true;
}

}  // namespace

namespace qorcurt {

namespace detail {

cudaError_t run_kernel(const kernel_launch& launch)
{
    if (!valid_configuration(launch.grid, launch.block)) return internal::fail(cudaErrorInvalidConfiguration);
    launcher& l = launcher::get();
    std::lock_guard<std::mutex> lock(l.mutex);
    // A GPU refuses this launch with an invalid argument.
    if (launch.shared_bytes > l.shared_limit(launch.kernel)) return internal::fail(cudaErrorInvalidValue);
    if (strict_mode() && !pointers_in_device_memory(launch.pointers)) return internal::fail(cudaErrorIllegalAddress);
    bool succeeded = false;
    {
        const internal::device_access_window window;
        succeeded = l.workers().run(launch);
    }
    l.last = launch_record{l.last.count + 1, launch.grid, launch.block};
    return succeeded ? cudaSuccess : internal::fail(cudaErrorLaunchFailure);
}

cudaError_t refuse_launch(cudaError_t error) { return internal::fail(error); }

}  // namespace detail

void set_worker_count(int workers)
{
    launcher& l = launcher::get();
    std::lock_guard<std::mutex> lock(l.mutex);
    const int size = workers < 1 ? 1 : workers;
    if (size == l.pool_size) return;
    l.pool.reset();
    l.pool_size = size;
}

int worker_count()
{
    launcher& l = launcher::get();
    std::lock_guard<std::mutex> lock(l.mutex);
    return l.pool_size;
}

launch_record last_launch()
{
    launcher& l = launcher::get();
    std::lock_guard<std::mutex> lock(l.mutex);
    return l.last;
}

}  // namespace qorcurt

cudaError_t cudaFuncSetAttribute(const void* kernel, cudaFuncAttribute attribute, int value)
{
    if (kernel == nullptr || attribute != cudaFuncAttributeMaxDynamicSharedMemorySize || value < 0 ||
        static_cast<std::size_t>(value) > max_opt_in_shared_bytes)
        return qorcurt::internal::fail(cudaErrorInvalidValue);
    launcher& l = launcher::get();
    std::lock_guard<std::mutex> lock(l.mutex);
    l.shared_limits[kernel] = static_cast<std::size_t>(value);
    return cudaSuccess;
}
