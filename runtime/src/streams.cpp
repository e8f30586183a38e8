// Streams: a queue of work per created stream, run in order, now or (in
// deferred mode) when something waits for it; the legacy default stream's
// waits for the blocking streams; callbacks and host functions as stream work.
#include "device_launches.hpp"
#include "graphs.hpp"
#include "scheduler.hpp"

#include <atomic>
#include <iterator>
#include <mutex>
#include <utility>

namespace qorcurt::internal {

namespace {

// Set while this thread runs stream work, which must not wait for the legacy
// default stream again.
thread_local int running_work = 0;
// A depth, not a flag, so a callback that leads to another callback on the same thread does not
// clear the mark when the inner one returns.
thread_local int running_callbacks = 0;

// Runs a callback or host function as stream work.
template <typename F>
cudaError_t as_callback(F call)
{
    ++running_callbacks;
    call();
    --running_callbacks;
    return cudaSuccess;
}

}  // namespace

bool in_host_callback() { return running_callbacks != 0; }

scheduler::scheduler() : deferred_(env_setting("QORCURT_DEFER", 0) != 0) {}

cudaError_t scheduler::create_stream(cudaStream_t* stream, unsigned int flags)
{
    // Any flag bit other than cudaStreamNonBlocking is refused.
    if (stream == nullptr || (flags & ~cudaStreamNonBlocking) != 0) return cudaErrorInvalidValue;
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    const std::uintptr_t h = next_handle();
    stream_state st{};
    // The device current at creation stays with the stream; stream_device reports it and forget
    // selects streams by it.
    st.device = current_device();
    st.flags = flags;
    streams_.emplace(h, std::move(st));
    *stream = reinterpret_cast<cudaStream_t>(h);
    return cudaSuccess;
}

// Pending work still runs before the stream goes. The capture is left first, since leave_capture
// looks the stream up.
cudaError_t scheduler::destroy_stream(cudaStream_t stream)
{
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    const std::uintptr_t h = handle_of(stream);
    const auto it = streams_.find(h);
    if (it == streams_.end()) return cudaErrorInvalidResourceHandle;
    if (it->second.capture) leave_capture(h);
    drain(h, ~0ULL);
    // Erased by handle instead of through the iterator: the drained work can call back into the
    // scheduler and remove the stream itself, and erasing a missing key does nothing.
    streams_.erase(h);
    return cudaSuccess;
}

cudaError_t scheduler::stream_flags(cudaStream_t stream, unsigned int* flags)
{
    if (flags == nullptr) return cudaErrorInvalidValue;
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    const std::uintptr_t h = handle_of(stream);
    if (is_default(h)) {
        *flags = cudaStreamDefault;
        return cudaSuccess;
    }
    const auto it = streams_.find(h);
    if (it == streams_.end()) return cudaErrorInvalidResourceHandle;
    *flags = it->second.flags;
    return cudaSuccess;
}

qorcurt::detail::stream_dispatch scheduler::dispatch_for(cudaStream_t stream)
{
    // Kernel code must not wait for the lock: the host thread may hold it
    // while the grid runs.
    if (current_landing != nullptr) return device_stream_dispatch(stream);
    const std::uintptr_t h = handle_of(stream);
    // A default stream has no capture of its own, but a launch on it can conflict with an open
    // one. Answering capture routes the launch to scheduler::capture_kernel, which checks and
    // otherwise launches it now.
    if (is_default(h))
        return captures_ == 0 ? qorcurt::detail::stream_dispatch::now : qorcurt::detail::stream_dispatch::capture;
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    const auto it = streams_.find(h);
    if (it == streams_.end()) return qorcurt::detail::stream_dispatch::invalid;
    if (it->second.capture) return qorcurt::detail::stream_dispatch::capture;
    // Even outside deferred mode, a launch must queue while older work is still waiting, or it
    // would overtake that work.
    return deferred_ || !it->second.queue.empty() ? qorcurt::detail::stream_dispatch::queue
                                                  : qorcurt::detail::stream_dispatch::now;
}

// Work on a default stream runs at once. On a created stream it becomes a host node if the stream
// captures, runs at once if nothing is ahead of it, and is queued otherwise. Work run at once
// returns its own error, while queued work returns success here and drain keeps its error for
// later.
cudaError_t scheduler::enqueue(cudaStream_t stream, stream_work work)
{
    const std::uintptr_t h = handle_of(stream);
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (is_default(h)) {
        if (implicit_capture_sync(h)) return cudaErrorStreamCaptureImplicit;
        // The legacy default stream first lets the blocking streams finish. Work already running
        // as stream work skips this, or it would drain queues from inside one of their own items.
        if (h != per_thread_handle && running_work == 0) legacy_waits();
        return run(work);
    }
    const auto it = streams_.find(h);
    if (it == streams_.end()) return cudaErrorInvalidResourceHandle;
    stream_state& s = it->second;
    if (s.capture) {
        auto n = std::make_unique<CUgraphNode_st>();
        n->type = cudaGraphNodeTypeHost;
        n->work = std::move(work);
        return add_captured(s, std::move(n));
    }
    // enqueued and done are running totals, so a place in the stream can be named by a number:
    // after three items were queued and one has run they are 3 and 1, with two items waiting.
    ++s.enqueued;
    if (!deferred_ && s.queue.empty()) {
        ++s.done;
        return run(work);
    }
    s.queue.push_back(std::move(work));
    ++queued_stream_work;
    return cudaSuccess;
}

// A default stream belongs to whichever device is current at the call. For an unknown handle the
// result is false and device is not written.
bool scheduler::stream_device(cudaStream_t stream, int& device)
{
    const std::uintptr_t h = handle_of(stream);
    if (is_default(h)) {
        device = current_device();
        return true;
    }
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    const auto it = streams_.find(h);
    if (it == streams_.end()) return false;
    device = it->second.device;
    return true;
}

// A host callback is itself stream work and may not wait for a stream, so it is refused before the
// lock is taken. For a created stream, all queued work runs on the calling thread, and take_error
// then supplies the result.
cudaError_t scheduler::synchronize(cudaStream_t stream)
{
    if (in_host_callback()) return cudaErrorNotPermitted;
    const std::uintptr_t h = handle_of(stream);
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (is_default(h)) {
        if (implicit_capture_sync(h)) return cudaErrorStreamCaptureImplicit;
        if (h != per_thread_handle) legacy_waits();
        return cudaSuccess;
    }
    const auto it = streams_.find(h);
    if (it == streams_.end()) return cudaErrorInvalidResourceHandle;
    if (it->second.capture) return refuse_in_capture(it->second);
    drain(h, ~0ULL);
    return take_error(it->second);
}

// Queued work runs only when some call drains it. The first query that finds work waiting
// therefore answers not ready, and the next one drains the queue and succeeds, so a polling loop
// ends. An error from that work is not returned here but stays in the stream's error field.
cudaError_t scheduler::query(cudaStream_t stream)
{
    const std::uintptr_t h = handle_of(stream);
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (is_default(h)) return cudaSuccess;
    const auto it = streams_.find(h);
    if (it == streams_.end()) return cudaErrorInvalidResourceHandle;
    stream_state& s = it->second;
    if (s.capture) return refuse_in_capture(s);
    if (s.queue.empty()) return cudaSuccess;
    if (!s.polled) {
        s.polled = true;
        return cudaErrorNotReady;
    }
    drain(h, ~0ULL);
    return cudaSuccess;
}

// Drains without checking for a capture or a callback and without reporting errors. A handle that
// is not in streams_ is ignored.
void scheduler::finish(cudaStream_t stream)
{
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    drain(handle_of(stream), ~0ULL);
}

void scheduler::run_pending()
{
    // Read without the lock, so the call costs little when nothing is queued anywhere.
    if (queued_stream_work == 0) return;
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (auto& entry : streams_) drain(entry.first, ~0ULL);
}

// Runs ahead of a launch: an injected failure is returned before any waiting is done, otherwise
// the legacy default stream's wait takes place.
cudaError_t scheduler::launch_waits()
{
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (launch_injection_.fires()) {
        // Keeps the armed flag in step with the countdown, so it clears once no launch is left to
        // count.
        launch_injection_armed = launch_injection_.countdown > 0;
        return launch_injection_.code;
    }
    if (running_work == 0) legacy_waits();
    return cudaSuccess;
}

// The same wait without the failure injection. It returns before locking if no work is queued or
// if this thread is already running stream work.
void scheduler::legacy_stream_waits()
{
    if (queued_stream_work == 0 || running_work != 0) return;
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    legacy_waits();
}

void scheduler::set_deferred(bool deferred)
{
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    deferred_ = deferred;
    // Leaving deferred mode runs the backlog now. Switching it on affects only work enqueued
    // afterwards.
    if (!deferred)
        for (auto& entry : streams_) drain(entry.first, ~0ULL);
}

// Drops the streams and events of a device. Unlike destroy_stream, it discards queued work without
// running it.
void scheduler::forget(int device)
{
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (auto it = streams_.begin(); it != streams_.end();) {
        if (it->second.device == device) {
            if (it->second.capture) leave_capture(it->first);
            // The discarded items never pass through drain, so they are taken off the shared count
            // here. Otherwise it would stay above zero and the early returns that test it would
            // stop working.
            queued_stream_work -= static_cast<int>(it->second.queue.size());
            it = streams_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = events_.begin(); it != events_.end();)
        it = it->second.device == device ? events_.erase(it) : std::next(it);
}

// Replaces any earlier injection. With n at zero or below the armed flag is cleared.
void scheduler::inject_launch(int n, cudaError_t code)
{
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    launch_injection_ = injection{n, code};
    launch_injection_armed = n > 0;
}

// Raises the depth around the call, so enqueues and launches made by the work on this thread skip
// the legacy default stream's wait.
cudaError_t scheduler::run(const stream_work& work)
{
    ++running_work;
    const cudaError_t e = work();
    --running_work;
    return e;
}

// Runs queued items in order until done reaches position or the queue is empty; callers pass ~0ULL
// for everything. With done at 2, three items queued and position 4, two items run and one stays.
void scheduler::drain(std::uintptr_t h, unsigned long long position)
{
    for (;;) {
        auto it = streams_.find(h);
        if (it == streams_.end() || it->second.queue.empty() || it->second.done >= position) return;
        // Taken off the queue before it runs: if the work drains the same stream, the inner drain
        // goes on with the next item instead of running this one again.
        const stream_work work = std::move(it->second.queue.front());
        it->second.queue.pop_front();
        --queued_stream_work;
        const cudaError_t e = run(work);
        // The work may have destroyed the stream or changed the table, so the old iterator is not
        // used after the call.
        it = streams_.find(h);
        if (it == streams_.end()) return;
        ++it->second.done;
        // Once the queue is empty the next batch of work gets its own not-ready answer from query.
        if (it->second.queue.empty()) it->second.polled = false;
        // The first error is kept, and later failures do not overwrite it. An error does not stop
        // the remaining items.
        if (e != cudaSuccess && it->second.error == cudaSuccess) it->second.error = e;
    }
}

void scheduler::legacy_waits()
{
    // Streams created with cudaStreamNonBlocking are left alone; their queued work keeps waiting.
    for (auto& [h, s] : streams_)
        if ((s.flags & cudaStreamNonBlocking) == 0) drain(h, ~0ULL);
}

}  // namespace qorcurt::internal

using qorcurt::internal::as_callback;
using qorcurt::internal::recorded;
using qorcurt::internal::scheduler;

cudaError_t cudaStreamCreate(cudaStream_t* stream) { return cudaStreamCreateWithFlags(stream, cudaStreamDefault); }

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned int flags)
{
    if (qorcurt::internal::current_landing != nullptr) return qorcurt::internal::create_device_stream(stream, flags);
    return recorded(scheduler::get().create_stream(stream, flags));
}

// The priority is accepted and ignored, which fits the range from 0 to 0 that
// cudaDeviceGetStreamPriorityRange reports.
cudaError_t cudaStreamCreateWithPriority(cudaStream_t* stream, unsigned int flags, int priority)
{
    static_cast<void>(priority);
    return cudaStreamCreateWithFlags(stream, flags);
}

cudaError_t cudaDeviceGetStreamPriorityRange(int* least, int* greatest)
{
    if (least != nullptr) *least = 0;
    if (greatest != nullptr) *greatest = 0;
    return cudaSuccess;
}

cudaError_t cudaStreamGetFlags(cudaStream_t stream, unsigned int* flags)
{
    return recorded(scheduler::get().stream_flags(stream, flags));
}

cudaError_t cudaStreamDestroy(cudaStream_t stream)
{
    // Streams made by kernel code are not in the scheduler's table, which would reject the handle,
    // so destroying one simply succeeds.
    if (qorcurt::internal::is_device_stream(stream)) return cudaSuccess;
    return recorded(scheduler::get().destroy_stream(stream));
}
cudaError_t cudaStreamSynchronize(cudaStream_t stream)
{
    const cudaError_t e = scheduler::get().synchronize(stream);
    // The pools are trimmed and the slack swept even if the wait failed; the stream's own error
    // then takes precedence over what the sweep found.
    qorcurt::internal::trim_pools();
    const cudaError_t swept = qorcurt::internal::sweep_slack("cudaStreamSynchronize");
    return recorded(e != cudaSuccess ? e : swept);
}

// Not ready is an answer, not a failure: it is not recorded.
cudaError_t cudaStreamQuery(cudaStream_t stream)
{
    const cudaError_t e = scheduler::get().query(stream);
    return e == cudaErrorNotReady ? e : recorded(e);
}

cudaError_t cudaStreamAddCallback(cudaStream_t stream, cudaStreamCallback_t callback, void* user_data,
                                  unsigned int flags)
{
    if (callback == nullptr || flags != 0) return qorcurt::internal::fail(cudaErrorInvalidValue);
    // The closure copies the pointers because it may run long after this call returns, so whatever
    // user_data points to must live until then. The callback is handed cudaSuccess even if earlier
    // work on the stream failed.
    return recorded(scheduler::get().enqueue(stream, [stream, callback, user_data] {
        return as_callback([&] { callback(stream, cudaSuccess, user_data); });
    }));
}

cudaError_t cudaLaunchHostFunc(cudaStream_t stream, cudaHostFn_t fn, void* user_data)
{
    if (fn == nullptr) return qorcurt::internal::fail(cudaErrorInvalidValue);
    return recorded(scheduler::get().enqueue(stream, [fn, user_data] { return as_callback([&] { fn(user_data); }); }));
}

namespace qorcurt {

namespace detail {

stream_dispatch dispatch_for(cudaStream_t stream) { return scheduler::get().dispatch_for(stream); }
cudaError_t enqueue(cudaStream_t stream, stream_work work) { return scheduler::get().enqueue(stream, std::move(work)); }

}  // namespace detail

void set_deferred_mode(bool deferred) { scheduler::get().set_deferred(deferred); }
bool deferred_mode() { return scheduler::get().deferred(); }
void fail_nth_launch(int n, cudaError_t code) { scheduler::get().inject_launch(n, code); }

namespace internal {

// Items waiting in all streams together. enqueue adds, drain and forget subtract. It is atomic
// because run_pending and legacy_stream_waits read it before taking the lock.
std::atomic<int> queued_stream_work{0};
std::atomic<bool> launch_injection_armed{false};

cudaError_t launch_waits() { return scheduler::get().launch_waits(); }
void legacy_stream_waits() { scheduler::get().legacy_stream_waits(); }
void run_pending_work() { scheduler::get().run_pending(); }
void forget_streams(int device) { scheduler::get().forget(device); }
bool stream_device(cudaStream_t stream, int& device) { return scheduler::get().stream_device(stream, device); }

}  // namespace internal
}  // namespace qorcurt
