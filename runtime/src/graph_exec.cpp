// Executable graphs: instantiation (a copy of the graph in a topological
// order), launch (one piece of a stream's work that runs every node in that
// order), the setters that change an executable graph's nodes, update from
// another graph, conditions, and the graph memory figures.
#include "graphs.hpp"
#include "memory_pools.hpp"
#include "scheduler.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <vector>

// Turns a graph into a private, ordered copy and runs that copy as one piece of work in a stream.
// Instantiation copies the graph, order_graph fixes the sequence, and the handle goes into
// exec_registry, which later calls consult before they touch it. A launch takes a reference to the
// body, resets the conditions and walks the order through run_graph and run_node, which recurse
// into child and conditional bodies. Setters and updates put a new body in place of one that
// waiting launches still hold. Condition values live in the registry, apart from the graphs, so
// kernels can change them during a run.
struct CUgraphExec_st {
    // Shared with the launches waiting in a stream: a setter copies it first
    // when any is, since changes apply to later launches only.
    std::shared_ptr<CUgraph_st> body;
    // A graph with memory nodes: its one executable graph holds the claim;
    // auto_free frees what the last launch left allocated.
    std::shared_ptr<void> memory_claim;
    // Read at launch and copied into the queued work, which therefore does not need the executable
    // graph to exist when it runs.
    bool auto_free = false;
};

namespace qorcurt::internal {

namespace {

// A condition as cudaGraphConditionalHandleCreate registered it. value is what conditional nodes
// read and cudaGraphSetConditional writes. graph is used by known_condition as an address to
// compare with and is not followed.
struct condition_state {
    const CUgraph_st* graph;
    unsigned int default_value;
    unsigned int flags;
    unsigned int value;
};

// The mutex guards the three members after it. It is not recursive, so no function may call
// another that locks it while holding it.
struct exec_registry {
    std::mutex mutex;
    std::set<const CUgraphExec_st*> execs;
    std::map<cudaGraphConditionalHandle, condition_state> conditions;
    // Counting starts at 1, so the first handle differs from a zero-initialised one.
    cudaGraphConditionalHandle next_condition = 1;

    static exec_registry& get()
    {
        static exec_registry instance;
        return instance;
    }
};

// Declared ahead because the calls form a ring: run_node, run_conditional, run_graph and run_node
// again for each level of nesting.
cudaError_t run_node(const CUgraphNode_st& n);

cudaError_t run_conditional(const CUgraphNode_st& n)
{
    switch (n.condition) {
    case cudaGraphCondTypeIf: {
        const unsigned int v = condition_value(n.handle);
        // Body 0 is the branch for a nonzero value. The second body is optional and serves as the
        // else branch. Without it a zero value does nothing and succeeds.
        if (v != 0) return run_graph(*n.bodies[0]);
        return n.bodies.size() == 2 ? run_graph(*n.bodies[1]) : cudaSuccess;
    }
    case cudaGraphCondTypeWhile:
        // The value is read again before each round, and reset_conditions does not run between
        // rounds. The body itself therefore has to bring it to zero for the loop to end. If it is
        // zero at the start, the body does not run at all.
        while (condition_value(n.handle) != 0) {
            const cudaError_t e = run_graph(*n.bodies[0]);
            if (e != cudaSuccess) return e;
        }
        return cudaSuccess;
    case cudaGraphCondTypeSwitch: {
        const unsigned int v = condition_value(n.handle);
        // With three bodies, values 0 to 2 pick one, and 3 or more runs none and succeeds.
        return v < n.bodies.size() ? run_graph(*n.bodies[v]) : cudaSuccess;
    }
    }
    return cudaSuccess;
}

cudaError_t run_node(const CUgraphNode_st& n)
{
    // A node that carries a callable runs it in place of the switch on its type, and its other
    // parameters are not looked at.
    if (n.work) return n.work();
    // A disabled node counts as a success, so the nodes that depend on it still run.
    if (!n.enabled) return cudaSuccess;
    switch (n.type) {
    case cudaGraphNodeTypeKernel: return n.args->launch(n.grid, n.block, n.shared_bytes);
    case cudaGraphNodeTypeMemcpy:
        // pitched tells which set of fields describes the copy: copy3d, or the flat dst, src,
        // bytes and kind.
        return recorded(n.pitched ? run_copy3d(n.copy3d) : copy(n.dst, n.src, n.bytes, n.kind));
    case cudaGraphNodeTypeMemset: return recorded(run_memset(n.memset));
    case cudaGraphNodeTypeHost: n.host.fn(n.host.userData); return cudaSuccess;
    case cudaGraphNodeTypeGraph: return run_graph(*n.bodies[0]);
    // The nodes before it in the graph have run: the event completes now.
    case cudaGraphNodeTypeEventRecord: return scheduler::get().record(n.event, cudaStreamPerThread);
    case cudaGraphNodeTypeWaitEvent: return scheduler::get().synchronize_event(n.event);
    case cudaGraphNodeTypeConditional: return run_conditional(n);
    case cudaGraphNodeTypeMemAlloc: return run_alloc(n);
    case cudaGraphNodeTypeMemFree: return run_free(n);
    default: return cudaSuccess;
    }
}

// Takes the registry's mutex itself, whatever its name suggests, so calling it with that mutex
// held would deadlock. The handle is looked up by address and not dereferenced, which makes the
// check possible for one already destroyed.
bool live_exec_locked(const CUgraphExec_st* exec)
{
    exec_registry& r = exec_registry::get();
    const std::lock_guard<std::mutex> lock(r.mutex);
    return exec != nullptr && r.execs.count(exec) != 0;
}

}  // namespace

bool live_exec(const CUgraphExec_st* exec) { return live_exec_locked(exec); }

cudaError_t run_memset(const cudaMemsetParams& p)
{
    // width counts elements, so a row is width * elementSize bytes. A pitch larger than that
    // leaves the padding between rows untouched.
    const std::size_t row = p.width * p.elementSize;
    std::vector<unsigned char> pattern(row);
    // Spreads the value over the row from its low byte up. Value 0x1234 with elementSize 2 and
    // width 3 gives the six bytes 34 12 34 12 34 12.
    for (std::size_t i = 0; i < row; ++i) pattern[i] = static_cast<unsigned char>(p.value >> (8 * (i % p.elementSize)));
    // Goes through copy row by row, with the pattern as host memory. A failing row ends the loop,
    // and the rows before it stay written.
    for (std::size_t r = 0; r < p.height; ++r) {
        const cudaError_t e =
            copy(static_cast<unsigned char*>(p.dst) + r * p.pitch, pattern.data(), row, cudaMemcpyHostToDevice);
        if (e != cudaSuccess) return e;
    }
    return cudaSuccess;
}

// Rows of extent.width bytes, extent.height rows to a slice, from pitched
// pointer to pitched pointer; cudaMemcpy3D's own path for arrays.
cudaError_t run_copy3d(const cudaMemcpy3DParms& p)
{
    if (p.srcArray != nullptr || p.dstArray != nullptr) return cudaMemcpy3D(&p);
    for (std::size_t z = 0; z < p.extent.depth; ++z)
        for (std::size_t y = 0; y < p.extent.height; ++y) {
            // Counts rows from the start of the allocation, with ysize rows to a slice. For
            // srcPos.z 1, ysize 4 and srcPos.y 2, the first row is 1 * 4 + 2 = 6. The pitch turns
            // it into bytes, and srcPos.x is added as bytes.
            const std::size_t src_row = (p.srcPos.z + z) * p.srcPtr.ysize + p.srcPos.y + y;
            const std::size_t dst_row = (p.dstPos.z + z) * p.dstPtr.ysize + p.dstPos.y + y;
            const cudaError_t e =
                copy(static_cast<unsigned char*>(p.dstPtr.ptr) + dst_row * p.dstPtr.pitch + p.dstPos.x,
                     static_cast<const unsigned char*>(p.srcPtr.ptr) + src_row * p.srcPtr.pitch + p.srcPos.x,
                     p.extent.width, p.kind);
            if (e != cudaSuccess) return e;
        }
    return cudaSuccess;
}

// Counts down the unmet dependencies of each node and appends a node once its count reaches zero.
// If C depends on A and B, its count goes 2, 1, 0 and the order is A, B, C. The dependents lists
// must mirror the dependencies lists, or the counts do not come out.
bool order_graph(CUgraph_st& graph)
{
    // Filled anew on every call, so a graph can be ordered again after its nodes have changed. The
    // entries are raw pointers into graph.nodes and last no longer than those nodes.
    graph.order.clear();
    std::map<const CUgraphNode_st*, std::size_t> waiting;
    for (const auto& n : graph.nodes) waiting[n.get()] = n->dependencies.size();
    // Ready nodes in the order they were added, so the order is stable.
    std::vector<CUgraphNode_st*> ready;
    for (const auto& n : graph.nodes)
        if (n->dependencies.empty()) ready.push_back(n.get());
    // An index rather than an iterator, because ready grows inside the loop and may move its
    // storage.
    for (std::size_t i = 0; i < ready.size(); ++i) {
        graph.order.push_back(ready[i]);
        for (CUgraphNode_st* d : ready[i]->dependents)
            if (--waiting[d] == 0) ready.push_back(d);
    }
    // Nodes on a cycle, and those behind it, do not reach zero and are absent from the order. A
    // shorter order therefore means the graph has no valid sequence.
    if (graph.order.size() != graph.nodes.size()) return false;
    // Nested bodies are ordered too, since run_graph walks their order in the same way. A cycle in
    // a body fails the whole graph.
    for (const auto& n : graph.nodes)
        for (const auto& body : n->bodies)
            if (!order_graph(*body)) return false;
    return true;
}

// Requires an order made by order_graph beforehand. The first error ends the run, and the nodes
// after it are skipped, also in the graphs around this one, because run_node hands the error on.
// An empty graph succeeds.
cudaError_t run_graph(const CUgraph_st& graph)
{
    for (const CUgraphNode_st* n : graph.order) {
        const cudaError_t e = run_node(*n);
        if (e != cudaSuccess) return e;
    }
    return cudaSuccess;
}

bool known_condition(cudaGraphConditionalHandle handle, const CUgraph_st* graph)
{
    exec_registry& r = exec_registry::get();
    const std::lock_guard<std::mutex> lock(r.mutex);
    const auto it = r.conditions.find(handle);
    if (it == r.conditions.end()) return false;
    // Climbs from a body to the graph of the node that owns it, and so on to the top. A condition
    // made for an outer graph is thus known in the bodies nested inside it.
    for (const CUgraph_st* g = graph; g != nullptr; g = g->owner != nullptr ? g->owner->graph : nullptr)
        if (g == it->second.graph) return true;
    return false;
}

void set_condition(cudaGraphConditionalHandle handle, unsigned int value)
{
    exec_registry& r = exec_registry::get();
    const std::lock_guard<std::mutex> lock(r.mutex);
    const auto it = r.conditions.find(handle);
    // An unknown handle is ignored, as the caller gets no error back.
    if (it != r.conditions.end()) it->second.value = value;
}

unsigned int condition_value(cudaGraphConditionalHandle handle)
{
    exec_registry& r = exec_registry::get();
    const std::lock_guard<std::mutex> lock(r.mutex);
    const auto it = r.conditions.find(handle);
    // An unknown handle reads as 0, which takes the else branch of an if, ends a while and selects
    // body 0 of a switch.
    return it == r.conditions.end() ? 0 : it->second.value;
}

// Run once at the start of a launch. A condition without cudaGraphCondAssignDefault keeps the
// value that the previous launch left in it.
void reset_conditions(const CUgraph_st& graph)
{
    for (const auto& n : graph.nodes) {
        if (n->type == cudaGraphNodeTypeConditional) {
            exec_registry& r = exec_registry::get();
            // The guard's scope ends before the recursion below, which takes the same mutex for
            // nested conditional nodes.
            const std::lock_guard<std::mutex> lock(r.mutex);
            const auto it = r.conditions.find(n->handle);
            if (it != r.conditions.end() && (it->second.flags & cudaGraphCondAssignDefault) != 0)
                it->second.value = it->second.default_value;
        }
        for (const auto& body : n->bodies) reset_conditions(*body);
    }
}

}  // namespace qorcurt::internal

using qorcurt::internal::fail;
using qorcurt::internal::live_exec;
using qorcurt::internal::live_graph;
using qorcurt::internal::live_node;
using qorcurt::internal::recorded;

void cudaGraphSetConditional(cudaGraphConditionalHandle handle, unsigned int value)
{
    qorcurt::internal::set_condition(handle, value);
}

cudaError_t cudaGraphConditionalHandleCreate(cudaGraphConditionalHandle* handle, cudaGraph_t graph,
                                             unsigned int default_value, unsigned int flags)
{
    // Bits other than cudaGraphCondAssignDefault are refused. live_graph comes first, so a dead
    // graph is not registered.
    if (handle == nullptr || !live_graph(graph) || (flags & ~cudaGraphCondAssignDefault) != 0)
        return fail(cudaErrorInvalidValue);
    auto& r = qorcurt::internal::exec_registry::get();
    const std::lock_guard<std::mutex> lock(r.mutex);
    *handle = r.next_condition++;
    // The first value is default_value whatever the flags are. They matter at later launches.
    r.conditions[*handle] = {graph, default_value, flags, default_value};
    return cudaSuccess;
}

namespace {

// cudaGraphInstantiateFlagDeviceLaunch is left out because it gets its own message and error. Of
// the three here, instantiate reads only the auto-free one, and the other two are accepted without
// effect.
constexpr unsigned long long known_instantiate_flags =
    cudaGraphInstantiateFlagAutoFreeOnLaunch | cudaGraphInstantiateFlagUpload | cudaGraphInstantiateFlagUseNodePriority;

cudaError_t instantiate(cudaGraphExec_t* exec, cudaGraph_t graph, unsigned long long flags,
                        cudaGraphInstantiateResult* result)
{
    // Set first, so that every early return below reports a failure. A graph that cannot be
    // ordered replaces it with the more exact cudaGraphInstantiateInvalidStructure.
    if (result != nullptr) *result = cudaGraphInstantiateError;
    if (exec == nullptr || !live_graph(graph)) return fail(cudaErrorInvalidValue);
    if ((flags & cudaGraphInstantiateFlagDeviceLaunch) != 0) {
        static_cast<void>(std::fprintf(
            stderr, "qorcurt: cudaGraphInstantiate: graphs launched from device code are not supported\n"));
        return fail(cudaErrorNotSupported);
    }
    if ((flags & ~known_instantiate_flags) != 0) return fail(cudaErrorInvalidValue);
    const bool memory = qorcurt::internal::has_memory_nodes(*graph);
    // memory_exec observes the claim without owning it. It expires when the executable graph is
    // deleted, and the graph can then be instantiated again.
    if (memory && !graph->memory_exec.expired()) {
        static_cast<void>(std::fprintf(stderr,
                                       "qorcurt: cudaGraphInstantiate: a graph with memory nodes has one "
                                       "executable graph at a time (destroy the other first)\n"));
        return fail(cudaErrorNotSupported);
    }
    // From here on, changes to the nodes of the caller's graph do not reach this body. exec_node
    // finds the counterpart of a caller's node through original.
    std::shared_ptr<CUgraph_st> body = qorcurt::internal::copy_graph(*graph, true);
    if (!qorcurt::internal::order_graph(*body)) {
        if (result != nullptr) *result = cudaGraphInstantiateInvalidStructure;
        return fail(cudaErrorInvalidValue);
    }
    auto* e = new CUgraphExec_st{std::move(body), nullptr, (flags & cudaGraphInstantiateFlagAutoFreeOnLaunch) != 0};
    if (memory) {
        // The value of the char is unused. What counts is the lifetime of the shared pointer,
        // which ends with e.
        e->memory_claim = std::make_shared<char>();
        graph->memory_exec = e->memory_claim;
    }
    {
        auto& r = qorcurt::internal::exec_registry::get();
        const std::lock_guard<std::mutex> lock(r.mutex);
        r.execs.insert(e);
    }
    if (result != nullptr) *result = cudaGraphInstantiateSuccess;
    *exec = e;
    return cudaSuccess;
}

// The executable graph's copy of node of the instantiated graph, made
// private to exec first.
CUgraphNode_st* exec_node(cudaGraphExec_t exec, cudaGraphNode_t node, cudaGraphNodeType type)
{
    // Both handles are checked before node->type is read.
    if (!live_exec(exec) || !live_node(node) || node->type != type) return nullptr;
    // A count above one means that something besides exec, such as a queued launch, still refers
    // to this body. Changing it in place would alter a launch already made, so exec moves on to a
    // copy of its own.
    if (exec->body.use_count() > 1) {
        exec->body = qorcurt::internal::copy_graph(*exec->body, false);
        // The order holds pointers to nodes, so it is built again from those of the new copy.
        qorcurt::internal::order_graph(*exec->body);
    }
    // Searches the top level of the body only. The result belongs to the current body and must not
    // be kept across a later setter or update, which may replace it.
    for (const auto& n : exec->body->nodes)
        if (n->original == node) return n.get();
    return nullptr;
}

}  // namespace

cudaError_t cudaGraphInstantiate(cudaGraphExec_t* exec, cudaGraph_t graph, unsigned long long flags)
{
    return instantiate(exec, graph, flags, nullptr);
}

cudaError_t cudaGraphInstantiateWithFlags(cudaGraphExec_t* exec, cudaGraph_t graph, unsigned long long flags)
{
    return instantiate(exec, graph, flags, nullptr);
}

cudaError_t cudaGraphInstantiateWithParams(cudaGraphExec_t* exec, cudaGraph_t graph, cudaGraphInstantiateParams* params)
{
    if (params == nullptr) return fail(cudaErrorInvalidValue);
    // No node is singled out as the cause. A failure shows in result_out and in the returned
    // error.
    params->errNode_out = nullptr;
    return instantiate(exec, graph, params->flags, &params->result_out);
}

cudaError_t cudaGraphInstantiate(cudaGraphExec_t* exec, cudaGraph_t graph, cudaGraphNode_t* error_node, char* log,
                                 std::size_t log_bytes)
{
    // The outputs of this overload are cleared up front: no node at fault and an empty log, which
    // needs room for one character.
    if (error_node != nullptr) *error_node = nullptr;
    if (log != nullptr && log_bytes > 0) log[0] = '\0';
    return instantiate(exec, graph, 0, nullptr);
}

cudaError_t cudaGraphLaunch(cudaGraphExec_t exec, cudaStream_t stream)
{
    if (!live_exec(exec)) return fail(cudaErrorInvalidValue);
    // Launched into a capture, the graph becomes a child graph node.
    if (qorcurt::internal::capturing(stream)) {
        auto n = std::make_unique<CUgraphNode_st>();
        n->type = cudaGraphNodeTypeGraph;
        // The captured node gets its own copy, so later setters on exec do not change the graph
        // being captured.
        n->bodies.push_back(qorcurt::internal::copy_graph(*exec->body, false));
        // The address taken here stays valid when n is moved below, because moving a unique_ptr
        // does not move the node. Code that climbs from a body to its parent, such as
        // known_condition, relies on owner.
        n->bodies.back()->owner = n.get();
        return recorded(qorcurt::internal::capture_node(stream, std::move(n)));
    }
    // The queued work holds this reference. It keeps the body alive if exec is destroyed before
    // the stream gets to it, and it raises the use count that exec_node checks.
    std::shared_ptr<const CUgraph_st> body = exec->body;
    const bool auto_free = exec->auto_free;
    return recorded(qorcurt::detail::enqueue(stream, [body, auto_free] {
        // Has to come before the run: an alloc node fails if its block is still live from the last
        // launch.
        if (auto_free) qorcurt::internal::free_unfreed(*body);
        qorcurt::internal::reset_conditions(*body);
        return qorcurt::internal::run_graph(*body);
    }));
}

// Nothing to place on a device: a check of the handles.
cudaError_t cudaGraphUpload(cudaGraphExec_t exec, cudaStream_t stream)
{
    if (!live_exec(exec)) return fail(cudaErrorInvalidValue);
    // The status is thrown away. The call is made for the error it returns about the stream.
    cudaStreamCaptureStatus status = cudaStreamCaptureStatusNone;
    return recorded(qorcurt::internal::scheduler::get().capture_status(stream, &status));
}

cudaError_t cudaGraphExecDestroy(cudaGraphExec_t exec)
{
    if (!live_exec(exec)) return fail(cudaErrorInvalidValue);
    {
        auto& r = qorcurt::internal::exec_registry::get();
        const std::lock_guard<std::mutex> lock(r.mutex);
        // Taken out of the registry before it is deleted, so live_exec does not accept a handle
        // whose memory is gone. Launches already queued go on with their own reference to the
        // body.
        r.execs.erase(exec);
    }
    delete exec;
    return cudaSuccess;
}

namespace {

// Why graph cannot replace body node for node (paired in the order they
// were added), with the nodes at fault; success when it can.
cudaGraphExecUpdateResultInfo compare(const CUgraph_st& body, const CUgraph_st& graph)
{
    cudaGraphExecUpdateResultInfo info{cudaGraphExecUpdateSuccess, nullptr, nullptr};
    // Equal sizes are what allows the loops below to index both node lists with the same i.
    if (body.nodes.size() != graph.nodes.size()) {
        info.result = cudaGraphExecUpdateErrorTopologyChanged;
        return info;
    }
    // Gives every node of both graphs its position, so that dependencies can be compared across
    // graphs by number instead of by address.
    std::map<const CUgraphNode_st*, std::size_t> index;
    for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
        index[graph.nodes[i].get()] = i;
        index[body.nodes[i].get()] = i;
    }
    for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
        const CUgraphNode_st& a = *body.nodes[i];
        const CUgraphNode_st& b = *graph.nodes[i];
        // Filled in before the checks, so each return inside the loop names the current pair.
        info.errorNode = graph.nodes[i].get();
        info.errorFromNode = const_cast<CUgraphNode_st*>(a.original);
        std::set<std::size_t> da;
        std::set<std::size_t> db;
        for (const CUgraphNode_st* d : a.dependencies) da.insert(index[d]);
        for (const CUgraphNode_st* d : b.dependencies) db.insert(index[d]);
        // Compared as sets, so the order in which edges were added does not matter: {0, 1} equals
        // {1, 0}. An edge to another position is a change of topology.
        if (da != db) {
            info.result = cudaGraphExecUpdateErrorTopologyChanged;
            return info;
        }
        // A node that runs a callable and one described by parameters do not match, even if their
        // types are equal.
        if (a.type != b.type || static_cast<bool>(a.work) != static_cast<bool>(b.work)) {
            info.result = cudaGraphExecUpdateErrorNodeTypeChanged;
            return info;
        }
        if (a.bodies.size() != b.bodies.size() || (a.type == cudaGraphNodeTypeConditional && a.handle != b.handle)) {
            info.result = cudaGraphExecUpdateErrorParametersChanged;
            return info;
        }
        for (std::size_t k = 0; k < a.bodies.size(); ++k) {
            const cudaGraphExecUpdateResultInfo inner = compare(*a.bodies[k], *b.bodies[k]);
            if (inner.result != cudaGraphExecUpdateSuccess) {
                // The reason comes from the nested graph, but the nodes reported are the outer
                // pair that contains it.
                info.result = inner.result;
                return info;
            }
        }
    }
    // A fresh value, since info still names the last pair compared.
    return cudaGraphExecUpdateResultInfo{cudaGraphExecUpdateSuccess, nullptr, nullptr};
}

}  // namespace

cudaError_t cudaGraphExecUpdate(cudaGraphExec_t exec, cudaGraph_t graph, cudaGraphExecUpdateResultInfo* info)
{
    if (info == nullptr) return fail(cudaErrorInvalidValue);
    *info = cudaGraphExecUpdateResultInfo{cudaGraphExecUpdateError, nullptr, nullptr};
    if (!live_exec(exec) || !live_graph(graph)) return fail(cudaErrorInvalidValue);
    *info = compare(*exec->body, *graph);
    // On failure exec keeps its old body, and info has the reason and the nodes.
    if (info->result != cudaGraphExecUpdateSuccess) return fail(cudaErrorGraphExecUpdateFailure);
    std::shared_ptr<CUgraph_st> body = qorcurt::internal::copy_graph(*graph, false);
    // Setters still name the nodes of the graph first instantiated.
    for (std::size_t i = 0; i < body->nodes.size(); ++i) body->nodes[i]->original = exec->body->nodes[i]->original;
    qorcurt::internal::order_graph(*body);
    // The old body is replaced rather than edited, so launches that hold it run unchanged. The
    // assignment comes last, because the loop above still reads the old nodes.
    exec->body = std::move(body);
    return cudaSuccess;
}

cudaError_t cudaGraphExecUpdate(cudaGraphExec_t exec, cudaGraph_t graph, cudaGraphNode_t* error_node,
                                cudaGraphExecUpdateResult* result)
{
    // The other overload gets a non-null info and fills it on every path, so both outputs are
    // meaningful after a failure too.
    cudaGraphExecUpdateResultInfo info{};
    const cudaError_t e = cudaGraphExecUpdate(exec, graph, &info);
    if (error_node != nullptr) *error_node = info.errorNode;
    if (result != nullptr) *result = info.result;
    return e;
}

cudaError_t cudaGraphExecKernelNodeSetParams(cudaGraphExec_t exec, cudaGraphNode_t node,
                                             const cudaKernelNodeParams* params)
{
    // exec_node may already have replaced the body of exec, so n has to be used rather than a node
    // looked up earlier.
    CUgraphNode_st* n = exec_node(exec, node, cudaGraphNodeTypeKernel);
    if (n == nullptr) return fail(cudaErrorInvalidValue);
    return qorcurt::internal::set_node_kernel(*n, params);
}

cudaError_t cudaGraphExecMemcpyNodeSetParams(cudaGraphExec_t exec, cudaGraphNode_t node,
                                             const cudaMemcpy3DParms* params)
{
    CUgraphNode_st* n = exec_node(exec, node, cudaGraphNodeTypeMemcpy);
    // A node with a callable is refused here and in the setters below: run_node would run the
    // callable and not see the new parameters.
    if (n == nullptr || n->work) return fail(cudaErrorInvalidValue);
    return qorcurt::internal::set_node_copy3d(*n, params);
}

cudaError_t cudaGraphExecMemcpyNodeSetParams1D(cudaGraphExec_t exec, cudaGraphNode_t node, void* dst, const void* src,
                                               std::size_t bytes, cudaMemcpyKind kind)
{
    CUgraphNode_st* n = exec_node(exec, node, cudaGraphNodeTypeMemcpy);
    if (n == nullptr || n->work) return fail(cudaErrorInvalidValue);
    return qorcurt::internal::set_node_memcpy(*n, dst, src, bytes, kind);
}

cudaError_t cudaGraphExecMemsetNodeSetParams(cudaGraphExec_t exec, cudaGraphNode_t node, const cudaMemsetParams* params)
{
    CUgraphNode_st* n = exec_node(exec, node, cudaGraphNodeTypeMemset);
    if (n == nullptr || n->work) return fail(cudaErrorInvalidValue);
    return qorcurt::internal::set_node_memset(*n, params);
}

cudaError_t cudaGraphExecHostNodeSetParams(cudaGraphExec_t exec, cudaGraphNode_t node, const cudaHostNodeParams* params)
{
    CUgraphNode_st* n = exec_node(exec, node, cudaGraphNodeTypeHost);
    if (n == nullptr || n->work) return fail(cudaErrorInvalidValue);
    return qorcurt::internal::set_node_host(*n, params);
}

// The child's topology must stay what it was.
cudaError_t cudaGraphExecChildGraphNodeSetParams(cudaGraphExec_t exec, cudaGraphNode_t node, cudaGraph_t child)
{
    if (!live_graph(child)) return fail(cudaErrorInvalidValue);
    CUgraphNode_st* n = exec_node(exec, node, cudaGraphNodeTypeGraph);
    if (n == nullptr || n->bodies.size() != 1) return fail(cudaErrorInvalidValue);
    // Compared with the private copy that exec_node returned. The detailed reason is dropped, and
    // the caller sees an invalid value.
    if (compare(*n->bodies[0], *child).result != cudaGraphExecUpdateSuccess) return fail(cudaErrorInvalidValue);
    n->bodies[0] = qorcurt::internal::copy_graph(*child, false);
    // The new body starts without a link to its parent here and without an order of its own, so
    // both are set before a launch can reach it.
    n->bodies[0]->owner = n;
    qorcurt::internal::order_graph(*n->bodies[0]);
    return cudaSuccess;
}

namespace {

// Shared by the record and wait setters, which differ in the node type they demand. Launches
// already queued keep the old event, as exec_node separates the bodies.
cudaError_t exec_set_event(cudaGraphExec_t exec, cudaGraphNode_t node, cudaGraphNodeType type, cudaEvent_t event)
{
    CUgraphNode_st* n = exec_node(exec, node, type);
    if (n == nullptr || event == nullptr) return fail(cudaErrorInvalidValue);
    n->event = event;
    return cudaSuccess;
}

// The types that may be switched off. The others are refused by both the setter and the getter.
bool can_disable(cudaGraphNodeType type)
{
    return type == cudaGraphNodeTypeKernel || type == cudaGraphNodeTypeMemcpy || type == cudaGraphNodeTypeMemset;
}

}  // namespace

cudaError_t cudaGraphExecEventRecordNodeSetEvent(cudaGraphExec_t exec, cudaGraphNode_t node, cudaEvent_t event)
{
    return exec_set_event(exec, node, cudaGraphNodeTypeEventRecord, event);
}

cudaError_t cudaGraphExecEventWaitNodeSetEvent(cudaGraphExec_t exec, cudaGraphNode_t node, cudaEvent_t event)
{
    return exec_set_event(exec, node, cudaGraphNodeTypeWaitEvent, event);
}

cudaError_t cudaGraphNodeSetEnabled(cudaGraphExec_t exec, cudaGraphNode_t node, unsigned int enabled)
{
    // The node must be known to be live before its type is read, and that type is then passed on,
    // so exec_node's own type check holds.
    if (!live_node(node) || !can_disable(node->type)) return fail(cudaErrorInvalidValue);
    CUgraphNode_st* n = exec_node(exec, node, node->type);
    if (n == nullptr) return fail(cudaErrorInvalidValue);
    n->enabled = enabled != 0;
    return cudaSuccess;
}

cudaError_t cudaGraphNodeGetEnabled(cudaGraphExec_t exec, cudaGraphNode_t node, unsigned int* enabled)
{
    if (enabled == nullptr || !live_exec(exec) || !live_node(node) || !can_disable(node->type))
        return fail(cudaErrorInvalidValue);
    // Searches the body directly instead of through exec_node, because a mere read should not make
    // a copy when launches are waiting.
    for (const auto& n : exec->body->nodes)
        if (n->original == node) {
            *enabled = n->enabled ? 1 : 0;
            return cudaSuccess;
        }
    return fail(cudaErrorInvalidValue);
}

namespace {

cudaError_t graph_memory_device(int device)
{
    return device >= 0 && device < qorcurt::internal::device_count() ? cudaSuccess : cudaErrorInvalidDevice;
}

}  // namespace

cudaError_t cudaDeviceGetGraphMemAttribute(int device, cudaGraphMemAttributeType attribute, void* value)
{
    const cudaError_t e = graph_memory_device(device);
    if (e != cudaSuccess) return fail(e);
    // The range check also keeps the index into figures within its four entries.
    if (value == nullptr || attribute < cudaGraphMemAttrUsedMemCurrent || attribute > cudaGraphMemAttrReservedMemHigh)
        return fail(cudaErrorInvalidValue);
    const qorcurt::internal::graph_memory_usage u = qorcurt::internal::graph_memory(device);
    // The attribute is used as an index, so this must stay in the order of the enumerators: used,
    // its high mark, reserved, its high mark.
    const unsigned long long figures[] = {u.used, u.used_high, u.reserved, u.reserved_high};
    *static_cast<unsigned long long*>(value) = figures[attribute];
    return cudaSuccess;
}

// Only the high-water marks can be set, and only to zero.
cudaError_t cudaDeviceSetGraphMemAttribute(int device, cudaGraphMemAttributeType attribute, void* value)
{
    const cudaError_t e = graph_memory_device(device);
    if (e != cudaSuccess) return fail(e);
    const bool high = attribute == cudaGraphMemAttrUsedMemHigh || attribute == cudaGraphMemAttrReservedMemHigh;
    // value is tested for null before it is read, and it is read as an unsigned long long, the
    // type the getter writes.
    if (value == nullptr || !high || *static_cast<const unsigned long long*>(value) != 0)
        return fail(cudaErrorInvalidValue);
    qorcurt::internal::reset_graph_memory_high(device, attribute == cudaGraphMemAttrUsedMemHigh);
    return cudaSuccess;
}

// Checks the device and releases nothing.
cudaError_t cudaDeviceGraphMemTrim(int device) { return recorded(graph_memory_device(device)); }
