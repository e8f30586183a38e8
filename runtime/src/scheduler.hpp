// The scheduler of streams and events: a queue of work per created stream,
// run in order, now or (in deferred mode) when something waits for it. One
// lock guards the streams and the events, since events are recorded in and
// waited for through the streams' queues.
#pragma once

#include "internal.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

struct CUgraphNode_st;

namespace qorcurt::internal {

struct capture_sequence;
using qorcurt::detail::stream_work;
using clock_type = std::chrono::steady_clock;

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
    // While in a capture: the capture, and the nodes the stream's next node follows.
    std::shared_ptr<capture_sequence> capture;
    std::vector<CUgraphNode_st*> capture_tails;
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
    // Last recorded in a capture: the nodes a stream waiting for it follows.
    std::shared_ptr<capture_sequence> capture;
    std::vector<CUgraphNode_st*> capture_tails;
};

inline std::uintptr_t handle_of(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// True while the calling thread runs a stream callback or host function,
// which must not wait for work (cudaErrorNotPermitted).
bool in_host_callback();

// Stream calls, deferred mode and the legacy default stream's waits are in
// streams.cpp, events in events.cpp, the device-wide wait in
// device_synchronize.cpp.
class scheduler {
public:
    static scheduler& get()
    {
        static scheduler instance;
        return instance;
    }

    cudaError_t create_stream(cudaStream_t* stream, unsigned int flags);
    cudaError_t destroy_stream(cudaStream_t stream);
    cudaError_t stream_flags(cudaStream_t stream, unsigned int* flags);
    qorcurt::detail::stream_dispatch dispatch_for(cudaStream_t stream);
    cudaError_t enqueue(cudaStream_t stream, stream_work work);
    cudaError_t synchronize(cudaStream_t stream);
    cudaError_t query(cudaStream_t stream);
    // Runs stream's queued work to its end, its errors kept for the next wait.
    void finish(cudaStream_t stream);
    bool stream_device(cudaStream_t stream, int& device);

    cudaError_t wait_event(cudaStream_t stream, cudaEvent_t event, unsigned int flags);
    cudaError_t create_event(cudaEvent_t* event, unsigned int flags);
    cudaError_t destroy_event(cudaEvent_t event);
    cudaError_t record(cudaEvent_t event, cudaStream_t stream);
    cudaError_t synchronize_event(cudaEvent_t event);
    cudaError_t query_event(cudaEvent_t event);
    cudaError_t elapsed(float* ms, cudaEvent_t start, cudaEvent_t end);

    // Runs every stream's work; the first failure any of them kept.
    cudaError_t synchronize_all();
    cudaError_t device_synchronize();
    // Work that waits in a queue runs before memory it may use goes away.
    void run_pending();
    // What a launch on the legacy default stream waits for first; the
    // launch's injected failure, if this is the launch chosen.
    cudaError_t launch_waits();
    void legacy_stream_waits();

    void set_deferred(bool deferred);
    bool deferred() const { return deferred_; }
    void forget(int device);
    void inject_launch(int n, cudaError_t code);
    void inject_sync(int n, cudaError_t code);

    // Stream capture (stream_capture.cpp).
    cudaError_t begin_capture(cudaStream_t stream, cudaGraph_t into, const cudaGraphNode_t* dependencies,
                              std::size_t count, cudaStreamCaptureMode mode);
    cudaError_t end_capture(cudaStream_t stream, cudaGraph_t* graph);
    cudaError_t capture_status(cudaStream_t stream, cudaStreamCaptureStatus* status);
    cudaError_t capture_info(cudaStream_t stream, cudaStreamCaptureStatus* status, unsigned long long* id,
                             cudaGraph_t* graph, const cudaGraphNode_t** dependencies, std::size_t* count);
    cudaError_t update_capture_dependencies(cudaStream_t stream, const cudaGraphNode_t* nodes, std::size_t count,
                                            unsigned int flags);
    cudaError_t capture_node(cudaStream_t stream, std::unique_ptr<CUgraphNode_st> node);
    cudaError_t capture_kernel(cudaStream_t stream, std::unique_ptr<qorcurt::detail::kernel_args> args, dim3 grid,
                               dim3 block, std::size_t shared_bytes);
    bool capturing(cudaStream_t stream);
    // Work a capture cannot record yet: refused, and the capture invalidated.
    cudaError_t refuse_if_capturing(cudaStream_t stream);

private:
    // Work on the legacy default stream while a blocking stream captures
    // would synchronize with it: that invalidates those captures.
    bool implicit_capture_sync(std::uintptr_t h);
    cudaError_t add_captured(stream_state& s, std::unique_ptr<CUgraphNode_st> node);
    // A synchronizing call on a capturing stream, or one the calling thread's
    // capture mode forbids, invalidates the captures concerned.
    cudaError_t refuse_in_capture(stream_state& s);
    bool unsafe_call_refused();
    void invalidate(capture_sequence& c);
    // Stream h goes away: its capture is invalidated, or ended if it began it.
    void leave_capture(std::uintptr_t h);
    void detach(capture_sequence& c);
    // A wait for an event recorded in a capture: stream h joins it.
    cudaError_t join_capture(std::uintptr_t h, event_state& ev);

    scheduler();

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

    static cudaError_t take_error(stream_state& s)
    {
        const cudaError_t e = s.error;
        s.error = cudaSuccess;
        return e;
    }

    static cudaError_t run(const stream_work& work);
    bool complete(const event_state& ev) const;
    // Runs the work of stream h until position pieces of it have run. The
    // stream is looked up again after each piece: a callback may destroy it.
    void drain(std::uintptr_t h, unsigned long long position);
    // The legacy default stream waits for every blocking stream.
    void legacy_waits();

    std::recursive_mutex mutex_;
    std::map<std::uintptr_t, stream_state> streams_;
    std::map<std::uintptr_t, event_state> events_;
    std::uintptr_t next_ = first_handle;
    std::atomic<bool> deferred_;
    injection launch_injection_;
    injection sync_injection_;
    std::atomic<bool> sync_injection_armed_{false};
    std::atomic<int> captures_{0};  // captures begun and not ended
    unsigned long long next_capture_id_ = 1;
};

}  // namespace qorcurt::internal
