// cudaDeviceSynchronize: every stream's work runs, unless the call is the one
// chosen to fail.
#include "qorcurt/checks.hpp"
#include "scheduler.hpp"

#include <mutex>

namespace qorcurt::internal {

cudaError_t scheduler::synchronize_all()
{
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    cudaError_t first = cudaSuccess;
    for (auto& [h, s] : streams_) {
        drain(h, ~0ULL);
        const cudaError_t e = take_error(s);
        if (first == cudaSuccess) first = e;
    }
    return first;
}

cudaError_t scheduler::device_synchronize()
{
    if (in_host_callback()) return cudaErrorNotPermitted;
    if (sync_injection_armed_) {
        const std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (sync_injection_.fires()) {
            sync_injection_armed_ = sync_injection_.countdown > 0;
            return sync_injection_.code;
        }
    }
    if (captures_ != 0) {
        const std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (unsafe_call_refused()) return cudaErrorStreamCaptureUnsupported;
    }
    return synchronize_all();
}

void scheduler::inject_sync(int n, cudaError_t code)
{
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    sync_injection_ = injection{n, code};
    sync_injection_armed_ = n > 0;
}

}  // namespace qorcurt::internal

using qorcurt::internal::recorded;
using qorcurt::internal::scheduler;

// A device's sticky error wins over what the streams' work kept.
cudaError_t cudaDeviceSynchronize()
{
    // Kernel code cannot wait for the grids it launched: they run after its own.
    if (qorcurt::internal::current_landing != nullptr) return qorcurt::internal::fail(cudaErrorNotSupported);
    const cudaError_t pending = scheduler::get().device_synchronize();
    qorcurt::internal::trim_pools();
    static_cast<void>(qorcurt::internal::sweep_slack("cudaDeviceSynchronize"));
    const cudaError_t e = qorcurt::sticky_error(qorcurt::internal::current_device());
    return recorded(e != cudaSuccess ? e : pending);
}

namespace qorcurt {

void fail_nth_device_synchronize(int n, cudaError_t code) { scheduler::get().inject_sync(n, code); }

}  // namespace qorcurt
