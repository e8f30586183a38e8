// Events: recorded as a piece of a stream's work, complete once that piece
// has run; a stream's wait for an event is a piece of work that runs the
// recording stream up to it.
#include "graphs.hpp"
#include "scheduler.hpp"

#include <chrono>
#include <mutex>

namespace qorcurt::internal {

cudaError_t scheduler::wait_event(cudaStream_t stream, cudaEvent_t event, unsigned int flags)
{
    // Only the default flag value is accepted; anything else is refused before the stream or event
    // is looked up.
    if (flags != cudaEventWaitDefault) return cudaErrorInvalidValue;
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    const std::uintptr_t h = handle_of(stream);
    // A default stream passes without an entry in streams_; any other handle must be listed there.
    if (!is_default(h) && streams_.find(h) == streams_.end()) return cudaErrorInvalidResourceHandle;
    const auto e = events_.find(handle_of(event));
    if (e == events_.end()) return cudaErrorInvalidResourceHandle;
    // An event last recorded inside a capture has no position to run up to. The waiting stream
    // joins that capture instead, which a default stream may not do.
    if (e->second.capture) {
        if (is_default(h)) return cudaErrorStreamCaptureIsolation;
        return join_capture(h, e->second);
    }
    // Nothing is enqueued when there is nothing to wait for: the event was never recorded, its
    // record left no pending work (legacy_handle), or it was recorded on this same stream.
    if (!e->second.recorded || e->second.stream == legacy_handle || e->second.stream == h) return cudaSuccess;
    // Stream and position are copied now, so recording the event again or destroying it before
    // this piece runs does not change what the wait covers.
    const std::uintptr_t source = e->second.stream;
    const unsigned long long position = e->second.position;
    return enqueue(stream, [this, source, position] {
        drain(source, position);
        return cudaSuccess;
    });
}

cudaError_t scheduler::create_event(cudaEvent_t* event, unsigned int flags)
{
    constexpr unsigned int known = cudaEventBlockingSync | cudaEventDisableTiming | cudaEventInterprocess;
    // Any bit outside the three known flags fails the call, and *event is left as it was.
    if (event == nullptr || (flags & ~known) != 0) return cudaErrorInvalidValue;
    // Events shared between processes must not time.
    if ((flags & cudaEventInterprocess) != 0 && (flags & cudaEventDisableTiming) == 0) return cudaErrorInvalidValue;
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    const std::uintptr_t h = next_handle();
    event_state ev{};
    // The device current at creation stays with the event; record() and elapsed() compare against
    // it.
    ev.device = current_device();
    ev.flags = flags;
    events_.emplace(h, ev);
    *event = reinterpret_cast<cudaEvent_t>(h);
    return cudaSuccess;
}

cudaError_t scheduler::destroy_event(cudaEvent_t event)
{
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Pieces already enqueued hold only copied values and look the event up again, so erasing it
    // here leaves them no dangling reference.
    return events_.erase(handle_of(event)) == 1 ? cudaSuccess : cudaErrorInvalidResourceHandle;
}

cudaError_t scheduler::record(cudaEvent_t event, cudaStream_t stream)
{
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    const auto e = events_.find(handle_of(event));
    const std::uintptr_t h = handle_of(stream);
    if (e == events_.end() || (!is_default(h) && streams_.find(h) == streams_.end()))
        return cudaErrorInvalidResourceHandle;
    // An event is recorded only on a stream of its own device.
    const int stream_device = is_default(h) ? current_device() : streams_.find(h)->second.device;
    // A default stream counts as being on the current device, so an event created on device 0
    // cannot be recorded there while device 1 is current.
    if (e->second.device != stream_device) return cudaErrorInvalidResourceHandle;
    event_state& ev = e->second;
    const auto s = streams_.find(h);
    // In a capture the record marks where a stream that waits for it joins.
    ev.capture.reset();
    ev.capture_tails.clear();
    if (s != streams_.end() && s->second.capture) {
        ev.capture = s->second.capture;
        ev.capture_tails = s->second.capture_tails;
        ev.recorded = true;
        return ev.capture->invalidated ? cudaErrorStreamCaptureInvalidated : cudaSuccess;
    }
    if (is_default(h) && implicit_capture_sync(h)) return cudaErrorStreamCaptureImplicit;
    const std::uintptr_t id = e->first;
    // Each record outside a capture takes a new generation, so an older piece cannot stamp a newer
    // record. If two records take generations 4 and 5 before the stream runs, the first piece
    // finds 5 and leaves the time alone.
    const unsigned long long generation = ++ev.generation;
    ev.recorded = true;
    ev.polled = false;
    // Start from "nothing pending"; the stream and position are filled in below only if work
    // remains after the enqueue.
    ev.stream = legacy_handle;
    const cudaError_t result = enqueue(stream, [this, id, generation] {
        // The event is looked up by id because it may have been destroyed since the record.
        const auto it = events_.find(id);
        if (it != events_.end() && it->second.generation == generation) it->second.time = clock_type::now();
        return cudaSuccess;
    });
    // This must follow enqueue, so that the counters reflect its effect. With done at 2 and
    // enqueued at 4, position becomes 4 and complete() holds once done reaches 4. If done has
    // caught up, the event stays on legacy_handle and counts as complete.
    if (s != streams_.end() && s->second.done < s->second.enqueued) {
        ev.stream = h;
        ev.position = s->second.enqueued;
    }
    return result;
}

cudaError_t scheduler::synchronize_event(cudaEvent_t event)
{
    // Checked before locking, so a host callback gets its error without waiting for mutex_.
    if (in_host_callback()) return cudaErrorNotPermitted;
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    const auto e = events_.find(handle_of(event));
    if (e == events_.end()) return cudaErrorInvalidResourceHandle;
    if (e->second.capture) return cudaErrorCapturedEvent;
    // An event that was never recorded has nothing to drain and succeeds at once.
    if (e->second.recorded) drain(e->second.stream, e->second.position);
    return cudaSuccess;
}

cudaError_t scheduler::query_event(cudaEvent_t event)
{
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    const auto e = events_.find(handle_of(event));
    if (e == events_.end()) return cudaErrorInvalidResourceHandle;
    event_state& ev = e->second;
    if (ev.capture) return cudaErrorCapturedEvent;
    if (complete(ev)) return cudaSuccess;
    // The first query of an unfinished record answers not ready; the next one drains the stream up
    // to the record and succeeds, so a polling loop ends even if nothing else runs that work.
    // record() clears polled, which gives each new enqueued record its own first answer.
    if (!ev.polled) {
        ev.polled = true;
        return cudaErrorNotReady;
    }
    drain(ev.stream, ev.position);
    return cudaSuccess;
}

cudaError_t scheduler::elapsed(float* ms, cudaEvent_t start, cudaEvent_t end)
{
    if (ms == nullptr) return cudaErrorInvalidValue;
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    const auto a = events_.find(handle_of(start));
    const auto b = events_.find(handle_of(end));
    if (a == events_.end() || b == events_.end() || a->second.device != b->second.device)
        return cudaErrorInvalidResourceHandle;
    // Both events need timing enabled and a record; otherwise there is no time to subtract.
    for (const event_state* ev : {&a->second, &b->second})
        if ((ev->flags & cudaEventDisableTiming) != 0 || !ev->recorded) return cudaErrorInvalidResourceHandle;
    // Unlike query_event(), this never drains, so repeating the call does not by itself move the
    // streams forward. Once both are complete, the result is end minus start in milliseconds,
    // negative if end was stamped first.
    if (!complete(a->second) || !complete(b->second)) return cudaErrorNotReady;
    *ms = std::chrono::duration<float, std::milli>(b->second.time - a->second.time).count();
    return cudaSuccess;
}

bool scheduler::complete(const event_state& ev) const
{
    // An unrecorded event counts as complete, which is why elapsed() tests recorded separately.
    if (!ev.recorded || ev.stream == legacy_handle) return true;
    const auto it = streams_.find(ev.stream);
    // A stream no longer in streams_ also counts as complete, so its events do not stay pending
    // forever.
    return it == streams_.end() || it->second.done >= ev.position;
}

}  // namespace qorcurt::internal

using qorcurt::internal::recorded;
using qorcurt::internal::scheduler;

cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned int flags)
{
    return recorded(scheduler::get().wait_event(stream, event, flags));
}

cudaError_t cudaEventCreate(cudaEvent_t* event) { return cudaEventCreateWithFlags(event, cudaEventDefault); }

cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags)
{
    return recorded(scheduler::get().create_event(event, flags));
}

cudaError_t cudaEventDestroy(cudaEvent_t event) { return recorded(scheduler::get().destroy_event(event)); }
cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream)
{
    return recorded(scheduler::get().record(event, stream));
}
cudaError_t cudaEventSynchronize(cudaEvent_t event)
{
    // Trimming and the sweep run even when the wait failed, and only after it. The wait's own
    // error takes precedence over the sweep's.
    const cudaError_t e = scheduler::get().synchronize_event(event);
    qorcurt::internal::trim_pools();
    const cudaError_t swept = qorcurt::internal::sweep_slack("cudaEventSynchronize");
    return recorded(e != cudaSuccess ? e : swept);
}

cudaError_t cudaEventQuery(cudaEvent_t event)
{
    const cudaError_t e = scheduler::get().query_event(event);
    // Not ready is returned directly, while every other result goes through recorded().
    return e == cudaErrorNotReady ? e : recorded(e);
}

cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end)
{
    const cudaError_t e = scheduler::get().elapsed(ms, start, end);
    // As in cudaEventQuery, not ready bypasses recorded().
    return e == cudaErrorNotReady ? e : recorded(e);
}
