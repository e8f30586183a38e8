// Streams and events: a queue of work per created stream, run in order, now
// or (in deferred mode) when something waits for it.
#include "internal.hpp"
#include "qorcurt/checks.hpp"

#include <atomic>
#include <chrono>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>

namespace {

using qorcurt::detail::stream_work;
using clock_type = std::chrono::steady_clock;
using qorcurt::internal::launch_injection_armed;
using qorcurt::internal::queued_stream_work;
using qorcurt::internal::recorded;

constexpr std::uintptr_t legacy_handle = 0x0;
constexpr std::uintptr_t legacy_alias = 0x1;
constexpr std::uintptr_t per_thread_handle = 0x2;
// Created streams and events are numbered from here, never reusing a number,
// so that a stale handle is told apart from a live one.
constexpr std::uintptr_t first_handle = 0x1000;
constexpr std::uintptr_t handle_step = 0x10;

struct stream_state {
    int device;
    unsigned int flags;
    std::deque<stream_work> queue;
    unsigned long long enqueued = 0;  // pieces of work ever enqueued
    unsigned long long done = 0;      // of which have run
    cudaError_t error = cudaSuccess;  // first failure of work that ran late, for the next wait
    bool polled = false;              // a query saw pending work
};

struct event_state {
    int device;
    unsigned int flags;
    bool recorded = false;
    std::uintptr_t stream = legacy_handle;  // where last recorded; legacy when it ran at once
    unsigned long long position = 0;        // the record's place in that stream
    unsigned long long generation = 0;      // counts records, so a stale record does not stamp
    clock_type::time_point time;
    bool polled = false;
};

std::uintptr_t handle_of(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// Set while this thread runs stream work, which must not wait for the legacy
// default stream again.
thread_local int running_work = 0;

class scheduler {
public:
    static scheduler& get()
    {
        static scheduler instance;
        return instance;
    }

    cudaError_t create_stream(cudaStream_t* stream, unsigned int flags)
    {
        if (stream == nullptr || (flags & ~cudaStreamNonBlocking) != 0) return cudaErrorInvalidValue;
        const std::lock_guard<std::recursive_mutex> lock(mutex_);
        const std::uintptr_t h = next_handle();
        stream_state st{};
        st.device = qorcurt::internal::current_device();
        st.flags = flags;
        streams_.emplace(h, std::move(st));
        *stream = reinterpret_cast<cudaStream_t>(h);
        return cudaSuccess;
    }

    cudaError_t destroy_stream(cudaStream_t stream)
    {
        const std::lock_guard<std::recursive_mutex> lock(mutex_);
        const std::uintptr_t h = handle_of(stream);
        if (streams_.find(h) == streams_.end()) return cudaErrorInvalidResourceHandle;
        drain(h, ~0ULL);
        streams_.erase(h);
        return cudaSuccess;
    }

    cudaError_t stream_flags(cudaStream_t stream, unsigned int* flags)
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

    qorcurt::detail::stream_dispatch dispatch_for(cudaStream_t stream)
    {
        const std::uintptr_t h = handle_of(stream);
        if (is_default(h)) return qorcurt::detail::stream_dispatch::now;
        const std::lock_guard<std::recursive_mutex> lock(mutex_);
        const auto it = streams_.find(h);
        if (it == streams_.end()) return qorcurt::detail::stream_dispatch::invalid;
        return deferred_ || !it->second.queue.empty() ? qorcurt::detail::stream_dispatch::queue
                                                      : qorcurt::detail::stream_dispatch::now;
    }

    cudaError_t enqueue(cudaStream_t stream, stream_work work)
    {
        const std::uintptr_t h = handle_of(stream);
        const std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (is_default(h)) {
            if (h != per_thread_handle && running_work == 0) legacy_waits();
            return run(work);
        }
        const auto it = streams_.find(h);
        if (it == streams_.end()) return cudaErrorInvalidResourceHandle;
        stream_state& s = it->second;
        ++s.enqueued;
        if (!deferred_ && s.queue.empty()) {
            ++s.done;
            return run(work);
        }
        s.queue.push_back(std::move(work));
        ++queued_stream_work;
        return cudaSuccess;
    }

    cudaError_t synchronize(cudaStream_t stream)
    {
        const std::uintptr_t h = handle_of(stream);
        const std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (is_default(h)) {
            if (h != per_thread_handle) legacy_waits();
            return cudaSuccess;
        }
        const auto it = streams_.find(h);
        if (it == streams_.end()) return cudaErrorInvalidResourceHandle;
        drain(h, ~0ULL);
        return take_error(it->second);
    }

    cudaError_t query(cudaStream_t stream)
    {
        const std::uintptr_t h = handle_of(stream);
        const std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (is_default(h)) return cudaSuccess;
        const auto it = streams_.find(h);
        if (it == streams_.end()) return cudaErrorInvalidResourceHandle;
        stream_state& s = it->second;
        if (s.queue.empty()) return cudaSuccess;
        if (!s.polled) {
            s.polled = true;
            return cudaErrorNotReady;
        }
        drain(h, ~0ULL);
        return cudaSuccess;
    }

    cudaError_t wait_event(cudaStream_t stream, cudaEvent_t event, unsigned int flags)
    {
        if (flags != cudaEventWaitDefault) return cudaErrorInvalidValue;
        const std::lock_guard<std::recursive_mutex> lock(mutex_);
        const std::uintptr_t h = handle_of(stream);
        if (!is_default(h) && streams_.find(h) == streams_.end()) return cudaErrorInvalidResourceHandle;
        const auto e = events_.find(handle_of(event));
        if (e == events_.end()) return cudaErrorInvalidResourceHandle;
        if (!e->second.recorded || e->second.stream == legacy_handle || e->second.stream == h) return cudaSuccess;
        const std::uintptr_t source = e->second.stream;
        const unsigned long long position = e->second.position;
        return enqueue(stream, [this, source, position] {
            drain(source, position);
            return cudaSuccess;
        });
    }

    cudaError_t create_event(cudaEvent_t* event, unsigned int flags)
    {
        constexpr unsigned int known = cudaEventBlockingSync | cudaEventDisableTiming | cudaEventInterprocess;
        if (event == nullptr || (flags & ~known) != 0) return cudaErrorInvalidValue;
        // Events shared between processes must not time.
        if ((flags & cudaEventInterprocess) != 0 && (flags & cudaEventDisableTiming) == 0) return cudaErrorInvalidValue;
        const std::lock_guard<std::recursive_mutex> lock(mutex_);
        const std::uintptr_t h = next_handle();
        event_state ev{};
        ev.device = qorcurt::internal::current_device();
        ev.flags = flags;
        events_.emplace(h, ev);
        *event = reinterpret_cast<cudaEvent_t>(h);
        return cudaSuccess;
    }

    cudaError_t destroy_event(cudaEvent_t event)
    {
        const std::lock_guard<std::recursive_mutex> lock(mutex_);
        return events_.erase(handle_of(event)) == 1 ? cudaSuccess : cudaErrorInvalidResourceHandle;
    }

    cudaError_t record(cudaEvent_t event, cudaStream_t stream)
    {
        const std::lock_guard<std::recursive_mutex> lock(mutex_);
        const auto e = events_.find(handle_of(event));
        const std::uintptr_t h = handle_of(stream);
        if (e == events_.end() || (!is_default(h) && streams_.find(h) == streams_.end()))
            return cudaErrorInvalidResourceHandle;
        event_state& ev = e->second;
        const std::uintptr_t id = e->first;
        const unsigned long long generation = ++ev.generation;
        ev.recorded = true;
        ev.polled = false;
        ev.stream = legacy_handle;
        const cudaError_t result = enqueue(stream, [this, id, generation] {
            const auto it = events_.find(id);
            if (it != events_.end() && it->second.generation == generation) it->second.time = clock_type::now();
            return cudaSuccess;
        });
        const auto s = streams_.find(h);
        if (s != streams_.end() && s->second.done < s->second.enqueued) {
            ev.stream = h;
            ev.position = s->second.enqueued;
        }
        return result;
    }

    cudaError_t synchronize_event(cudaEvent_t event)
    {
        const std::lock_guard<std::recursive_mutex> lock(mutex_);
        const auto e = events_.find(handle_of(event));
        if (e == events_.end()) return cudaErrorInvalidResourceHandle;
        if (e->second.recorded) drain(e->second.stream, e->second.position);
        return cudaSuccess;
    }

    cudaError_t query_event(cudaEvent_t event)
    {
        const std::lock_guard<std::recursive_mutex> lock(mutex_);
        const auto e = events_.find(handle_of(event));
        if (e == events_.end()) return cudaErrorInvalidResourceHandle;
        event_state& ev = e->second;
        if (complete(ev)) return cudaSuccess;
        if (!ev.polled) {
            ev.polled = true;
            return cudaErrorNotReady;
        }
        drain(ev.stream, ev.position);
        return cudaSuccess;
    }

    cudaError_t elapsed(float* ms, cudaEvent_t start, cudaEvent_t end)
    {
        if (ms == nullptr) return cudaErrorInvalidValue;
        const std::lock_guard<std::recursive_mutex> lock(mutex_);
        const auto a = events_.find(handle_of(start));
        const auto b = events_.find(handle_of(end));
        if (a == events_.end() || b == events_.end()) return cudaErrorInvalidResourceHandle;
        for (const event_state* ev : {&a->second, &b->second})
            if ((ev->flags & cudaEventDisableTiming) != 0 || !ev->recorded) return cudaErrorInvalidResourceHandle;
        if (!complete(a->second) || !complete(b->second)) return cudaErrorNotReady;
        *ms = std::chrono::duration<float, std::milli>(b->second.time - a->second.time).count();
        return cudaSuccess;
    }

    // Runs every stream's work; the first failure any of them kept.
    cudaError_t synchronize_all()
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

    // Work that waits in a queue runs before memory it may use goes away.
    void run_pending()
    {
        if (queued_stream_work == 0) return;
        const std::lock_guard<std::recursive_mutex> lock(mutex_);
        for (auto& entry : streams_) drain(entry.first, ~0ULL);
    }

    cudaError_t device_synchronize()
    {
        if (sync_injection_armed_) {
            const std::lock_guard<std::recursive_mutex> lock(mutex_);
            if (sync_injection_.fires()) {
                sync_injection_armed_ = sync_injection_.countdown > 0;
                return sync_injection_.code;
            }
        }
        return synchronize_all();
    }

    // What a launch on the legacy default stream waits for first; the
    // launch's injected failure, if this is the launch chosen.
    cudaError_t launch_waits()
    {
        const std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (launch_injection_.fires()) {
            launch_injection_armed = launch_injection_.countdown > 0;
            return launch_injection_.code;
        }
        if (running_work == 0) legacy_waits();
        return cudaSuccess;
    }

    void legacy_stream_waits()
    {
        if (queued_stream_work == 0 || running_work != 0) return;
        const std::lock_guard<std::recursive_mutex> lock(mutex_);
        legacy_waits();
    }

    void set_deferred(bool deferred)
    {
        const std::lock_guard<std::recursive_mutex> lock(mutex_);
        deferred_ = deferred;
        if (!deferred)
            for (auto& entry : streams_) drain(entry.first, ~0ULL);
    }

    bool deferred() const { return deferred_; }

    void forget(int device)
    {
        const std::lock_guard<std::recursive_mutex> lock(mutex_);
        for (auto it = streams_.begin(); it != streams_.end();) {
            if (it->second.device == device) {
                queued_stream_work -= static_cast<int>(it->second.queue.size());
                it = streams_.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = events_.begin(); it != events_.end();)
            it = it->second.device == device ? events_.erase(it) : std::next(it);
    }

    void inject_launch(int n, cudaError_t code)
    {
        const std::lock_guard<std::recursive_mutex> lock(mutex_);
        launch_injection_ = qorcurt::internal::injection{n, code};
        launch_injection_armed = n > 0;
    }

    void inject_sync(int n, cudaError_t code)
    {
        const std::lock_guard<std::recursive_mutex> lock(mutex_);
        sync_injection_ = qorcurt::internal::injection{n, code};
        sync_injection_armed_ = n > 0;
    }

private:
    scheduler() : deferred_(qorcurt::internal::env_setting("QORCURT_DEFER", 0) != 0) {}

    static bool is_default(std::uintptr_t h)
    {
        return h == legacy_handle || h == legacy_alias || h == per_thread_handle;
    }

    std::uintptr_t next_handle()
    {
        const std::uintptr_t h = next_;
        next_ += handle_step;
        return h;
    }

    static cudaError_t run(const stream_work& work)
    {
        ++running_work;
        const cudaError_t e = work();
        --running_work;
        return e;
    }

    static cudaError_t take_error(stream_state& s)
    {
        const cudaError_t e = s.error;
        s.error = cudaSuccess;
        return e;
    }

    bool complete(const event_state& ev) const
    {
        if (!ev.recorded || ev.stream == legacy_handle) return true;
        const auto it = streams_.find(ev.stream);
        return it == streams_.end() || it->second.done >= ev.position;
    }

    // Runs the work of stream h until position pieces of it have run. The
    // stream is looked up again after each piece: a callback may destroy it.
    void drain(std::uintptr_t h, unsigned long long position)
    {
        for (;;) {
            auto it = streams_.find(h);
            if (it == streams_.end() || it->second.queue.empty() || it->second.done >= position) return;
            const stream_work work = std::move(it->second.queue.front());
            it->second.queue.pop_front();
            --queued_stream_work;
            const cudaError_t e = run(work);
            it = streams_.find(h);
            if (it == streams_.end()) return;
            ++it->second.done;
            if (it->second.queue.empty()) it->second.polled = false;
            if (e != cudaSuccess && it->second.error == cudaSuccess) it->second.error = e;
        }
    }

    // The legacy default stream waits for every blocking stream.
    void legacy_waits()
    {
        for (auto& [h, s] : streams_)
            if ((s.flags & cudaStreamNonBlocking) == 0) drain(h, ~0ULL);
    }

    std::recursive_mutex mutex_;
    std::map<std::uintptr_t, stream_state> streams_;
    std::map<std::uintptr_t, event_state> events_;
    std::uintptr_t next_ = first_handle;
    std::atomic<bool> deferred_;
    qorcurt::internal::injection launch_injection_;
    qorcurt::internal::injection sync_injection_;
    std::atomic<bool> sync_injection_armed_{false};
};

}  // namespace

cudaError_t cudaStreamCreate(cudaStream_t* stream) { return cudaStreamCreateWithFlags(stream, cudaStreamDefault); }

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned int flags)
{
    return recorded(scheduler::get().create_stream(stream, flags));
}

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

cudaError_t cudaStreamDestroy(cudaStream_t stream) { return recorded(scheduler::get().destroy_stream(stream)); }
cudaError_t cudaStreamSynchronize(cudaStream_t stream) { return recorded(scheduler::get().synchronize(stream)); }

// A device's sticky error wins over what the streams' work kept.
cudaError_t cudaDeviceSynchronize()
{
    const cudaError_t pending = scheduler::get().device_synchronize();
    const cudaError_t e = qorcurt::sticky_error(qorcurt::internal::current_device());
    return recorded(e != cudaSuccess ? e : pending);
}

// Not ready is an answer, not a failure: it is not recorded.
cudaError_t cudaStreamQuery(cudaStream_t stream)
{
    const cudaError_t e = scheduler::get().query(stream);
    return e == cudaErrorNotReady ? e : recorded(e);
}

cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned int flags)
{
    return recorded(scheduler::get().wait_event(stream, event, flags));
}

cudaError_t cudaStreamAddCallback(cudaStream_t stream, cudaStreamCallback_t callback, void* user_data,
                                  unsigned int flags)
{
    if (callback == nullptr || flags != 0) return qorcurt::internal::fail(cudaErrorInvalidValue);
    return recorded(scheduler::get().enqueue(stream, [stream, callback, user_data] {
        callback(stream, cudaSuccess, user_data);
        return cudaSuccess;
    }));
}

cudaError_t cudaLaunchHostFunc(cudaStream_t stream, cudaHostFn_t fn, void* user_data)
{
    if (fn == nullptr) return qorcurt::internal::fail(cudaErrorInvalidValue);
    return recorded(scheduler::get().enqueue(stream, [fn, user_data] {
        fn(user_data);
        return cudaSuccess;
    }));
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
cudaError_t cudaEventSynchronize(cudaEvent_t event) { return recorded(scheduler::get().synchronize_event(event)); }

cudaError_t cudaEventQuery(cudaEvent_t event)
{
    const cudaError_t e = scheduler::get().query_event(event);
    return e == cudaErrorNotReady ? e : recorded(e);
}

cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end)
{
    const cudaError_t e = scheduler::get().elapsed(ms, start, end);
    return e == cudaErrorNotReady ? e : recorded(e);
}

namespace qorcurt {

namespace detail {

stream_dispatch dispatch_for(cudaStream_t stream) { return scheduler::get().dispatch_for(stream); }
cudaError_t enqueue(cudaStream_t stream, stream_work work) { return scheduler::get().enqueue(stream, std::move(work)); }

}  // namespace detail

void set_deferred_mode(bool deferred) { scheduler::get().set_deferred(deferred); }
bool deferred_mode() { return scheduler::get().deferred(); }
void fail_nth_launch(int n, cudaError_t code) { scheduler::get().inject_launch(n, code); }
void fail_nth_device_synchronize(int n, cudaError_t code) { scheduler::get().inject_sync(n, code); }

namespace internal {

std::atomic<int> queued_stream_work{0};
std::atomic<bool> launch_injection_armed{false};

cudaError_t launch_waits() { return scheduler::get().launch_waits(); }
void legacy_stream_waits() { scheduler::get().legacy_stream_waits(); }
void run_pending_work() { scheduler::get().run_pending(); }
void forget_streams(int device) { scheduler::get().forget(device); }

}  // namespace internal
}  // namespace qorcurt
