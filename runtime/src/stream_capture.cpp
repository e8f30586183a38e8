// Stream capture: while a stream captures, the work enqueued on it (and on
// the streams that joined by waiting for an event recorded in the capture)
// becomes nodes of the capture's graph, each after the nodes its stream
// last added, instead of running. Calls that would wait for captured work
// invalidate the capture and return the documented codes.
#include "graphs.hpp"
#include "scheduler.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

namespace qorcurt::internal {

namespace {

// Each thread starts in global mode. This value matters only to unsafe_call_refused, which weighs
// it against the modes of the open captures; the mode a capture itself was begun with is kept in
// its capture_sequence.
thread_local cudaStreamCaptureMode thread_capture_mode = cudaStreamCaptureModeGlobal;

// An enum argument can hold any integer the caller cast into it, so begin_capture and
// cudaThreadExchangeStreamCaptureMode both check here before they store one.
bool valid_mode(cudaStreamCaptureMode mode)
{
    return mode == cudaStreamCaptureModeGlobal || mode == cudaStreamCaptureModeThreadLocal ||
           mode == cudaStreamCaptureModeRelaxed;
}

// The nodes from, and every node they depend on.
std::set<const CUgraphNode_st*> ancestors(const std::vector<CUgraphNode_st*>& from)
{
    // The starting nodes are in the result too. end_capture relies on that: a stream whose tail is
    // also a tail of the origin counts as joined.
    std::set<const CUgraphNode_st*> seen;
    std::vector<const CUgraphNode_st*> todo(from.begin(), from.end());
    while (!todo.empty()) {
        const CUgraphNode_st* n = todo.back();
        todo.pop_back();
        // A node reached by a second path is skipped, so in a diamond A <- B, A <- C, with D after
        // both, the dependencies of A are walked once.
        if (!seen.insert(n).second) continue;
        todo.insert(todo.end(), n->dependencies.begin(), n->dependencies.end());
    }
    return seen;
}

// Appends the nodes that are not there yet and keeps the order: {A, B} merged with {B, C} gives
// {A, B, C}. Without the check a node could be listed twice as a dependency of the next one.
void merge_tails(std::vector<CUgraphNode_st*>& into, const std::vector<CUgraphNode_st*>& more)
{
    for (CUgraphNode_st* n : more)
        if (std::find(into.begin(), into.end(), n) == into.end()) into.push_back(n);
}

}  // namespace

// With a null into the capture fills a graph of its own; otherwise it appends to the caller's
// graph, its first node placed after the given dependencies. The arguments and the stream are
// checked before the drain, so a refused call runs no work and changes no state.
cudaError_t scheduler::begin_capture(cudaStream_t stream, cudaGraph_t into, const cudaGraphNode_t* dependencies,
                                     std::size_t count, cudaStreamCaptureMode mode)
{
    if (!valid_mode(mode)) return cudaErrorInvalidValue;
    const std::uintptr_t h = handle_of(stream);
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (is_default(h)) return cudaErrorStreamCaptureUnsupported;
    const auto it = streams_.find(h);
    if (it == streams_.end()) return cudaErrorInvalidResourceHandle;
    if (it->second.capture) return cudaErrorIllegalState;
    if (into != nullptr) {
        if (!live_graph(into) || (count != 0 && dependencies == nullptr)) return cudaErrorInvalidValue;
        // A dependency has to be a live node of this very graph, as edges are made only within one
        // graph.
        for (std::size_t i = 0; i < count; ++i)
            if (!live_node(dependencies[i]) || dependencies[i]->graph != into) return cudaErrorInvalidValue;
    }
    // Work enqueued before the capture is not part of it.
    drain(h, ~0ULL);
    auto c = std::make_shared<capture_sequence>();
    c->id = next_capture_id_++;
    c->graph = into != nullptr ? into : new_graph();
    // Decides who cleans up: a graph made here is destroyed when the capture fails or its origin
    // stream goes away, while a graph the caller passed in is left to the caller.
    c->owns_graph = into == nullptr;
    c->mode = mode;
    c->thread = std::this_thread::get_id();
    // Only the origin may end the capture. It is also the first entry of streams; the streams that
    // join later are appended by join_capture.
    c->origin = h;
    c->streams.push_back(h);
    stream_state& s = streams_.find(h)->second;
    s.capture = c;
    // The tails are what the next captured node will depend on. With no dependencies the range is
    // empty and the first node becomes a root of the graph.
    s.capture_tails.assign(dependencies, dependencies + count);
    // Counts captures, not capturing streams: joining does not raise it, and detach lowers it once
    // per capture. Several calls return early while it is zero.
    ++captures_;
    return cudaSuccess;
}

// Two mistakes leave the capture open: ending it on a stream that only joined, which also
// invalidates it, and ending it from the wrong thread, which does not, so the right thread can
// still end it. Past those checks the capture is over whatever the result is.
cudaError_t scheduler::end_capture(cudaStream_t stream, cudaGraph_t* graph)
{
    if (graph == nullptr) return cudaErrorInvalidValue;
    const std::uintptr_t h = handle_of(stream);
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (is_default(h)) return cudaErrorIllegalState;
    const auto it = streams_.find(h);
    if (it == streams_.end()) return cudaErrorInvalidResourceHandle;
    // A copy, not a reference: detach resets the pointers held by the streams and events, and the
    // graph and owns_graph are still read after that.
    const std::shared_ptr<capture_sequence> c = it->second.capture;
    if (!c) return cudaErrorIllegalState;
    if (c->origin != h) {
        invalidate(*c);
        return cudaErrorStreamCaptureUnmatched;
    }
    if (c->mode != cudaStreamCaptureModeRelaxed && c->thread != std::this_thread::get_id())
        return cudaErrorStreamCaptureWrongThread;
    cudaError_t result = c->invalidated ? cudaErrorStreamCaptureInvalidated : cudaSuccess;
    if (result == cudaSuccess) {
        // Each tail of the other streams must lie among the origin's tails or their ancestors. If
        // the origin ends in C, which depends on A and B, a stream whose tail is B is joined. If
        // that stream then adds D, D is not in the set and the result is
        // cudaErrorStreamCaptureUnjoined. A stream with no tails passes.
        const std::set<const CUgraphNode_st*> joined = ancestors(it->second.capture_tails);
        for (const std::uintptr_t other : c->streams) {
            const auto o = streams_.find(other);
            if (o == streams_.end() || other == h) continue;
            for (const CUgraphNode_st* n : o->second.capture_tails)
                if (joined.count(n) == 0) result = cudaErrorStreamCaptureUnjoined;
        }
    }
    // Comes before destroy_graph so that no stream or event still holds pointers to the nodes
    // being destroyed.
    detach(*c);
    if (result != cudaSuccess) {
        if (c->owns_graph) destroy_graph(c->graph);
        *graph = nullptr;
        return result;
    }
    *graph = c->graph;
    return cudaSuccess;
}

cudaError_t scheduler::capture_status(cudaStream_t stream, cudaStreamCaptureStatus* status)
{
    return capture_info(stream, status, nullptr, nullptr, nullptr, nullptr);
}

// The status is written first, and for a stream that is not capturing it is the only output set.
// The dependencies pointer refers to the stream's own tail list, so it holds only until the next
// captured node, a dependency update or the end of the capture changes that list.
cudaError_t scheduler::capture_info(cudaStream_t stream, cudaStreamCaptureStatus* status, unsigned long long* id,
                                    cudaGraph_t* graph, const cudaGraphNode_t** dependencies, std::size_t* count)
{
    if (status == nullptr) return cudaErrorInvalidValue;
    const std::uintptr_t h = handle_of(stream);
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    *status = cudaStreamCaptureStatusNone;
    // Asking about the legacy default stream is not a plain read: it invalidates the captures that
    // involve a blocking stream.
    if (is_default(h)) return implicit_capture_sync(h) ? cudaErrorStreamCaptureImplicit : cudaSuccess;
    const auto it = streams_.find(h);
    if (it == streams_.end()) return cudaErrorInvalidResourceHandle;
    const stream_state& s = it->second;
    if (!s.capture) return cudaSuccess;
    *status = s.capture->invalidated ? cudaStreamCaptureStatusInvalidated : cudaStreamCaptureStatusActive;
    if (id != nullptr) *id = s.capture->id;
    if (graph != nullptr) *graph = s.capture->graph;
    if (dependencies != nullptr) *dependencies = s.capture_tails.data();
    if (count != nullptr) *count = s.capture_tails.size();
    return cudaSuccess;
}

// Changes what the stream's next node will depend on without adding a node. Setting an empty list
// clears the tails, so the next node becomes a root; adding an empty list changes nothing.
cudaError_t scheduler::update_capture_dependencies(cudaStream_t stream, const cudaGraphNode_t* nodes, std::size_t count,
                                                   unsigned int flags)
{
    if (flags != cudaStreamAddCaptureDependencies && flags != cudaStreamSetCaptureDependencies)
        return cudaErrorInvalidValue;
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    const auto it = streams_.find(handle_of(stream));
    if (it == streams_.end() || !it->second.capture) return cudaErrorIllegalState;
    stream_state& s = it->second;
    if (count != 0 && nodes == nullptr) return cudaErrorInvalidValue;
    // All nodes are checked before the tails are touched, so a bad entry leaves the old
    // dependencies in place.
    for (std::size_t i = 0; i < count; ++i)
        if (!live_node(nodes[i]) || nodes[i]->graph != s.capture->graph) return cudaErrorInvalidValue;
    if (flags == cudaStreamSetCaptureDependencies) s.capture_tails.clear();
    merge_tails(s.capture_tails, std::vector<CUgraphNode_st*>(nodes, nodes + count));
    return cudaSuccess;
}

// Looks the capture up again instead of trusting an earlier answer from capturing(), which
// released the lock in between. If the capture has ended by then, the node is dropped and
// cudaErrorIllegalState returned.
cudaError_t scheduler::capture_node(cudaStream_t stream, std::unique_ptr<CUgraphNode_st> node)
{
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    const auto it = streams_.find(handle_of(stream));
    if (it == streams_.end() || !it->second.capture) return cudaErrorIllegalState;
    return add_captured(it->second, std::move(node));
}

cudaError_t scheduler::capture_kernel(cudaStream_t stream, std::unique_ptr<qorcurt::detail::kernel_args> args,
                                      dim3 grid, dim3 block, std::size_t shared_bytes)
{
    const std::uintptr_t h = handle_of(stream);
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (is_default(h)) {
        // dispatch_for sends default stream launches here whenever any capture is open, without
        // checking for a conflict. The check happens here, and a launch that disturbs no capture
        // runs at once.
        if (implicit_capture_sync(h)) return cudaErrorStreamCaptureImplicit;
        return args->launch(grid, block, shared_bytes);
    }
    const auto it = streams_.find(h);
    if (it == streams_.end()) return cudaErrorInvalidResourceHandle;
    // The stream's capture may have ended since the launch asked.
    if (!it->second.capture) {
        // The closure shares ownership of the arguments, so they live until the queued launch has
        // run.
        const std::shared_ptr<const qorcurt::detail::kernel_args> held = std::move(args);
        return enqueue(stream, [held, grid, block, shared_bytes] { return held->launch(grid, block, shared_bytes); });
    }
    auto n = std::make_unique<CUgraphNode_st>();
    n->type = cudaGraphNodeTypeKernel;
    n->args = std::move(args);
    n->grid = grid;
    n->block = block;
    n->shared_bytes = shared_bytes;
    return add_captured(it->second, std::move(n));
}

// With no capture open this returns before taking the lock. The answer can be out of date once the
// lock is released, so the functions that add nodes check again.
bool scheduler::capturing(cudaStream_t stream)
{
    if (captures_ == 0) return false;
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    const auto it = streams_.find(handle_of(stream));
    return it != streams_.end() && it->second.capture;
}

// For calls that cannot become graph nodes: on a capturing stream the call is refused and the
// whole capture invalidated. An unknown handle counts as success here and is not reported.
cudaError_t scheduler::refuse_if_capturing(cudaStream_t stream)
{
    if (captures_ == 0) return cudaSuccess;
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    const auto it = streams_.find(handle_of(stream));
    if (it == streams_.end() || !it->second.capture) return cudaSuccess;
    return refuse_in_capture(it->second);
}

// The legacy default stream waits for the blocking streams, and a stream that is capturing has
// nothing running to wait for. The per-thread default stream and non-blocking streams take no part
// in that wait. The loop goes on after a hit so that every affected capture is invalidated,
// including one that a blocking stream merely joined.
bool scheduler::implicit_capture_sync(std::uintptr_t h)
{
    if (captures_ == 0 || h == per_thread_handle) return false;
    bool found = false;
    for (auto& entry : streams_) {
        stream_state& s = entry.second;
        if (s.capture && (s.flags & cudaStreamNonBlocking) == 0) {
            invalidate(*s.capture);
            found = true;
        }
    }
    return found;
}

cudaError_t scheduler::add_captured(stream_state& s, std::unique_ptr<CUgraphNode_st> node)
{
    if (s.capture->invalidated) return cudaErrorStreamCaptureInvalidated;
    cudaGraphNode_t n = nullptr;
    if (const cudaError_t e =
            add_node(&n, s.capture->graph, std::move(node), s.capture_tails.data(), s.capture_tails.size());
        e != cudaSuccess)
        return e;
    // The new node replaces all the tails, since it already depends on them: with tails {A, B},
    // adding C makes C follow both and leaves {C}. On failure the function has returned above and
    // the tails are unchanged.
    s.capture_tails.assign(1, n);
    return cudaSuccess;
}

cudaError_t scheduler::refuse_in_capture(stream_state& s)
{
    invalidate(*s.capture);
    return cudaErrorStreamCaptureUnsupported;
}

// Tells whether some open capture forbids the call, and invalidates each one that does. A relaxed
// thread is never refused. A capture begun by this thread forbids it unless that capture is
// relaxed; one begun by another thread does so only if both the capture and this thread are in
// global mode.
bool scheduler::unsafe_call_refused()
{
    if (captures_ == 0 || thread_capture_mode == cudaStreamCaptureModeRelaxed) return false;
    const std::thread::id me = std::this_thread::get_id();
    bool refused = false;
    for (auto& entry : streams_) {
        const std::shared_ptr<capture_sequence>& c = entry.second.capture;
        // A capture is shared by all its streams, so it is judged once, at its origin.
        if (!c || c->origin != entry.first) continue;
        const bool mine = c->thread == me && c->mode != cudaStreamCaptureModeRelaxed;
        const bool others = thread_capture_mode == cudaStreamCaptureModeGlobal && c->thread != me &&
                            c->mode == cudaStreamCaptureModeGlobal;
        if (mine || others) {
            invalidate(*c);
            refused = true;
        }
    }
    return refused;
}

// Only marks the capture. Its streams stay attached and its nodes stay in the graph until
// end_capture or leave_capture takes it apart; until then add_captured refuses new nodes.
void scheduler::invalidate(capture_sequence& c) { c.invalidated = true; }

// Called before a stream is erased, while it is still in streams_ and has a capture. If a joined
// stream goes, the capture is invalidated but stays open for its origin to end. If the origin
// goes, no stream is left that could end it, so it is taken apart here.
void scheduler::leave_capture(std::uintptr_t h)
{
    const std::shared_ptr<capture_sequence> c = streams_.find(h)->second.capture;
    if (c->origin != h) {
        invalidate(*c);
        c->streams.erase(std::find(c->streams.begin(), c->streams.end(), h));
        streams_.find(h)->second.capture.reset();
        return;
    }
    detach(*c);
    if (c->owns_graph) destroy_graph(c->graph);
}

// Unlinks the capture from its streams and events. The caller must hold its own shared pointer,
// because the resets here may drop all the others while c is still in use.
void scheduler::detach(capture_sequence& c)
{
    for (const std::uintptr_t h : c.streams) {
        const auto it = streams_.find(h);
        if (it == streams_.end()) continue;
        it->second.capture.reset();
        it->second.capture_tails.clear();
    }
    // Events recorded in the capture keep a copy of its tails. Clearing them stops a later wait
    // from joining a capture that is over.
    for (auto& entry : events_)
        if (entry.second.capture.get() == &c) {
            entry.second.capture.reset();
            entry.second.capture_tails.clear();
        }
    --captures_;
}

// Makes stream h wait, inside the graph, for an event recorded in a capture. ev.capture must be
// set and h must be in streams_.
cudaError_t scheduler::join_capture(std::uintptr_t h, event_state& ev)
{
    stream_state& s = streams_.find(h)->second;
    const std::shared_ptr<capture_sequence> c = ev.capture;
    // Two captures cannot be merged into one graph, so both are invalidated and neither can end
    // successfully.
    if (s.capture && s.capture != c) {
        invalidate(*s.capture);
        invalidate(*c);
        return cudaErrorStreamCaptureMerge;
    }
    if (c->invalidated) return cudaErrorStreamCaptureInvalidated;
    // A stream outside any capture joins this one and starts from the event's tails, so its first
    // node follows the work the event marked.
    if (!s.capture) {
        s.capture = c;
        s.capture_tails = ev.capture_tails;
        c->streams.push_back(h);
        return cudaSuccess;
    }
    // Already in the same capture: with stream tails {B} and event tails {A}, the next node
    // depends on both.
    merge_tails(s.capture_tails, ev.capture_tails);
    return cudaSuccess;
}

cudaError_t capture_node(cudaStream_t stream, std::unique_ptr<CUgraphNode_st> node)
{
    return scheduler::get().capture_node(stream, std::move(node));
}

bool capturing(cudaStream_t stream) { return scheduler::get().capturing(stream); }
cudaError_t refuse_if_capturing(cudaStream_t stream) { return scheduler::get().refuse_if_capturing(stream); }

}  // namespace qorcurt::internal

using qorcurt::internal::recorded;
using qorcurt::internal::scheduler;

cudaError_t qorcurt::detail::capture_kernel(cudaStream_t stream, std::unique_ptr<kernel_args> args, dim3 grid,
                                            dim3 block, std::size_t shared_bytes)
{
    return recorded(scheduler::get().capture_kernel(stream, std::move(args), grid, block, shared_bytes));
}

cudaError_t cudaStreamBeginCapture(cudaStream_t stream, cudaStreamCaptureMode mode)
{
    return recorded(scheduler::get().begin_capture(stream, nullptr, nullptr, 0, mode));
}

cudaError_t cudaStreamBeginCaptureToGraph(cudaStream_t stream, cudaGraph_t graph, const cudaGraphNode_t* dependencies,
                                          const cudaGraphEdgeData* edge_data, std::size_t count,
                                          cudaStreamCaptureMode mode)
{
    // Refused here because begin_capture takes a null graph as a request to make a new one.
    if (graph == nullptr) return qorcurt::internal::fail(cudaErrorInvalidValue);
    if (edge_data != nullptr) return qorcurt::internal::fail(cudaErrorNotSupported);
    return recorded(scheduler::get().begin_capture(stream, graph, dependencies, count, mode));
}

cudaError_t cudaStreamEndCapture(cudaStream_t stream, cudaGraph_t* graph)
{
    return recorded(scheduler::get().end_capture(stream, graph));
}

cudaError_t cudaStreamIsCapturing(cudaStream_t stream, cudaStreamCaptureStatus* status)
{
    return recorded(scheduler::get().capture_status(stream, status));
}

cudaError_t cudaStreamGetCaptureInfo(cudaStream_t stream, cudaStreamCaptureStatus* status, unsigned long long* id,
                                     cudaGraph_t* graph, const cudaGraphNode_t** dependencies,
                                     const cudaGraphEdgeData** edge_data, std::size_t* count)
{
    // Captured edges carry no data: there is none to return.
    if (edge_data != nullptr) *edge_data = nullptr;
    return recorded(scheduler::get().capture_info(stream, status, id, graph, dependencies, count));
}

cudaError_t cudaStreamUpdateCaptureDependencies(cudaStream_t stream, cudaGraphNode_t* dependencies,
                                                const cudaGraphEdgeData* edge_data, std::size_t count,
                                                unsigned int flags)
{
    if (edge_data != nullptr) return qorcurt::internal::fail(cudaErrorNotSupported);
    return recorded(scheduler::get().update_capture_dependencies(stream, dependencies, count, flags));
}

cudaError_t cudaThreadExchangeStreamCaptureMode(cudaStreamCaptureMode* mode)
{
    if (mode == nullptr || !qorcurt::internal::valid_mode(*mode)) return qorcurt::internal::fail(cudaErrorInvalidValue);
    // The caller gets the previous mode back through mode, so passing the same variable again
    // restores it.
    std::swap(*mode, qorcurt::internal::thread_capture_mode);
    return cudaSuccess;
}
