// Launches from kernel code: queued while their grid runs, run after it.
#include "device_launches.hpp"

#include "internal.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>

namespace {

using qorcurt::internal::device_launches;

// The documented bounds: 24 levels of nesting, 2048 launches pending.
constexpr int max_depth = 24;
constexpr std::size_t max_pending = 2048;

// The handle kernel code's created streams share; above the fixed handles
// (0 to 4), below the host's created ones (from 0x1000).
constexpr std::uintptr_t device_stream_handle = 0x10;

struct pending_launches {
    std::mutex mutex;
    device_launches launches;
    std::atomic<bool> any{false};  // the launch path's test, without the lock
};

pending_launches& pending()
{
    static pending_launches p;
    return p;
}

// One grid runs at a time: the running grid's depth is one value, set with
// the launch lock held; the host thread that runs a grid's children counts
// how deep it is.
int running_depth = 0;
thread_local int draining_depth = 0;

}  // namespace

namespace qorcurt {
namespace internal {

grid_depth_scope::grid_depth_scope() { running_depth = draining_depth; }
grid_depth_scope::~grid_depth_scope() { running_depth = 0; }

device_launches take_device_launches()
{
    pending_launches& p = pending();
    if (!p.any.load(std::memory_order_acquire)) return {};
    const std::lock_guard<std::mutex> lock(p.mutex);
    p.any.store(false, std::memory_order_relaxed);
    return std::exchange(p.launches, device_launches{});
}

cudaError_t run_device_launches(device_launches launches, cudaError_t grid_outcome)
{
    if (launches.empty() || grid_outcome != cudaSuccess) return grid_outcome;
    ++draining_depth;
    cudaError_t first = cudaSuccess;
    for (auto* list : {&launches.children, &launches.tails})
        for (const detail::stream_work& work : *list) {
            const cudaError_t e = work();
            if (first == cudaSuccess) first = e;
        }
    --draining_depth;
    return first;
}

detail::stream_dispatch device_stream_dispatch(cudaStream_t stream)
{
    const auto h = reinterpret_cast<std::uintptr_t>(stream);
    const bool known = h <= reinterpret_cast<std::uintptr_t>(cudaStreamFireAndForget) || h == device_stream_handle;
    return known ? detail::stream_dispatch::device : detail::stream_dispatch::invalid;
}

cudaError_t create_device_stream(cudaStream_t* stream, unsigned int flags)
{
    // Kernel code may create only non-blocking streams.
    if (stream == nullptr || flags != cudaStreamNonBlocking) return fail(cudaErrorInvalidValue);
    *stream = reinterpret_cast<cudaStream_t>(device_stream_handle);
    return cudaSuccess;
}

bool is_device_stream(cudaStream_t stream) { return reinterpret_cast<std::uintptr_t>(stream) == device_stream_handle; }

}  // namespace internal

namespace detail {

cudaError_t launch_from_device(cudaStream_t stream, stream_work work)
{
    if (running_depth + 1 >= max_depth) return internal::fail(cudaErrorLaunchMaxDepthExceeded);
    pending_launches& p = pending();
    const std::lock_guard<std::mutex> lock(p.mutex);
    device_launches& l = p.launches;
    if (l.children.size() + l.tails.size() >= max_pending) return internal::fail(cudaErrorLaunchPendingCountExceeded);
    (stream == cudaStreamTailLaunch ? l.tails : l.children).push_back(std::move(work));
    p.any.store(true, std::memory_order_release);
    return cudaSuccess;
}

}  // namespace detail
}  // namespace qorcurt
