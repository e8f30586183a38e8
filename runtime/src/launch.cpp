// Kernel launches: the checks of a launch in their order, and the launcher
// that runs a grid's blocks or lockstep ranges on the calling thread or the
// worker pool; the launch record.
#include "blocks.hpp"
#include "cooperative_launch.hpp"
#include "device_launches.hpp"
#include "device_limits.hpp"
#include "internal.hpp"
#include "kernel_attributes.hpp"
#include "launch_lock.hpp"
#include "lockstep.hpp"
#include "qorcurt/available_cpus.hpp"
#include "qorcurt/checks.hpp"
#include "worker_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using qorcurt::detail::kernel_launch;
using qorcurt::detail::lockstep_launch;

using qorcurt::internal::grid_lock;
using qorcurt::internal::launch_lock;
using qorcurt::internal::worker_pool;
namespace limits = qorcurt::internal::limits;

bool valid_configuration(dim3 g, dim3 b)
{
    if (g.x == 0 || g.y == 0 || g.z == 0 || b.x == 0 || b.y == 0 || b.z == 0) return false;
    if (g.x > limits::max_grid_x || g.y > limits::max_grid_yz || g.z > limits::max_grid_yz) return false;
    if (b.z > limits::max_block_z) return false;
    const unsigned long long threads = 1ULL * b.x * b.y * b.z;
    return threads <= limits::max_threads_per_block;
}

int default_worker_count()
{
    const long long configured = qorcurt::internal::env_setting("QORCURT_WORKERS", 0);
    if (configured > 0) return static_cast<int>(configured);
    return std::min(qorcurt::available_cpus(), qorcurt::internal::max_workers);
}

// What a refused launch returns: a device with a sticky error runs nothing
// more, so that error comes before any other reason. A launch that passes
// the checks meets the sticky error with the lock held, where it is a load
// already made, so the order costs a launch nothing.
cudaError_t refusal(cudaError_t error)
{
    if (qorcurt::internal::sticky_devices.load(std::memory_order_acquire) != 0) {
        const cudaError_t sticky = qorcurt::sticky_error(qorcurt::internal::current_device());
        if (sticky != cudaSuccess) error = sticky;
    }
    return qorcurt::internal::fail(error);
}

// Kernel code launches through launch_on (<<<...>>>, cudaLaunchKernel[Ex]),
// which keeps a copy of the arguments until the grid is done. The direct
// form runs the grid at once, which its grid, holding the launch lock,
// cannot wait for: refused at once, with the launching thread named.
cudaError_t refuse_device_launch(const void* kernel)
{
    const std::string name = qorcurt::internal::symbol_name(kernel);
    static_cast<void>(
        std::fprintf(stderr,
                     "qorcurt: kernel %s launched from device code (block (%u, %u, %u), thread (%u, %u, "
                     "%u)): kernel code launches with <<<...>>>, cudaLaunchKernel or cudaLaunchKernelEx\n",
                     name.c_str(), blockIdx.x, blockIdx.y, blockIdx.z, threadIdx.x, threadIdx.y, threadIdx.z));
    return qorcurt::internal::fail(cudaErrorNotSupported);
}

using qorcurt::internal::in_kernel_code;

bool pointers_in_device_memory(qorcurt::detail::pointer_list pointers)
{
    for (std::size_t i = 0; i < pointers.count; ++i)
        if (!qorcurt::internal::is_device_pointer_or_null(pointers.items[i])) return false;
    return true;
}

// One grid runs at a time, as on a GPU's default stream.
struct launcher {
    std::unique_ptr<worker_pool> pool;
    int pool_size = default_worker_count();
    bool strict = qorcurt::strict_mode();  // device memory's, changed only with the lock held
    qorcurt::launch_record last{0, dim3{}, dim3{}};

    static launcher& get()
    {
        static launcher instance;
        return instance;
    }

    launcher()
    {
        static_cast<void>(pthread_atfork(nullptr, nullptr, [] { get().forget_pool(); }));
    }

    // A child of fork has none of the pool's threads: it makes a pool of its
    // own at its first grid. The old one cannot be ended without them, not
    // even at exit; it stays reachable, so that no leak is reported.
    void forget_pool()
    {
        static auto* const orphans = new std::vector<std::unique_ptr<worker_pool>>;
        if (pool) orphans->push_back(std::move(pool));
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
        // The sticky error of a launch that passed the checks before it.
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
            outcome = qorcurt::internal::end_kernel_checks(launch.kernel, launch.pointers, run_grid(work));
        } else {
            outcome = qorcurt::internal::end_kernel_checks(launch.kernel, launch.pointers, run_grid(work));
        }
        last = qorcurt::launch_record{last.count + 1, launch.grid, launch.block};
        return outcome == cudaSuccess ? cudaSuccess : qorcurt::internal::fail(outcome);
    }

    // Every block of a cooperative grid at once, each on a thread.
    static bool run_grid(const qorcurt::internal::cooperative_work& work) { return work.run_resident(); }

    // A grid that runs on the calling thread alone needs no pool.
    template <typename Work>
    bool run_grid(const Work& work)
    {
        if (pool_size == 1 || work.items() == 1) return qorcurt::internal::run_serial(work);
        return workers().run(work);
    }
};

}  // namespace

namespace qorcurt {

namespace detail {

cudaError_t run_kernel(const kernel_launch& launch)
{
    const bool cooperative = internal::take_cooperative_request();
    if (in_kernel_code()) return refuse_device_launch(launch.kernel);
    // A GPU refuses a null kernel before it looks at anything else.
    if (launch.kernel == nullptr) return refusal(cudaErrorInvalidDeviceFunction);
    if (const cudaError_t e = internal::before_launch(); e != cudaSuccess) return refusal(e);
    if (!valid_configuration(launch.grid, launch.block)) return refusal(cudaErrorInvalidConfiguration);
    internal::device_launches children;
    cudaError_t outcome = cudaSuccess;
    {
        const launch_lock::holder hold(grid_lock);
        launcher& l = launcher::get();
        // A GPU refuses this launch with an invalid argument.
        if (launch.shared_bytes != 0 && launch.shared_bytes > qorcurt::internal::kernel_shared_limit(launch.kernel))
            return refusal(cudaErrorInvalidValue);
        const internal::grid_depth_scope depth;
        if (cooperative) {
            if (const cudaError_t e = internal::check_cooperative_size(launch, l.pool_size); e != cudaSuccess)
                return refusal(e);
            outcome = l.run(qorcurt::internal::cooperative_work(launch), launch);
        } else {
            outcome = l.run(qorcurt::internal::block_work(launch), launch);
        }
        children = internal::take_device_launches();
    }
    return internal::run_device_launches(std::move(children), outcome);
}

cudaError_t run_lockstep(const lockstep_launch& launch)
{
    if (in_kernel_code()) return refuse_device_launch(launch.kernel);
    if (const cudaError_t e = internal::before_launch(); e != cudaSuccess) return refusal(e);
    if (!valid_configuration(launch.grid, launch.block)) return refusal(cudaErrorInvalidConfiguration);
    internal::device_launches children;
    cudaError_t outcome = cudaSuccess;
    {
        const launch_lock::holder hold(grid_lock);
        launcher& l = launcher::get();
        const internal::grid_depth_scope depth;
        outcome = l.run(qorcurt::internal::range_work(launch, l.pool_size), launch);
        children = internal::take_device_launches();
    }
    return internal::run_device_launches(std::move(children), outcome);
}

cudaError_t refuse_launch(cudaError_t error) { return refusal(error); }

}  // namespace detail

void set_worker_count(int workers)
{
    const launch_lock::holder hold(grid_lock);
    launcher& l = launcher::get();
    const int size = std::clamp(workers, 1, internal::max_workers);
    if (size != workers && workers > 1)
        static_cast<void>(std::fprintf(stderr, "qorcurt: set_worker_count(%d): at most %d workers, so %d\n", workers,
                                       internal::max_workers, size));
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
