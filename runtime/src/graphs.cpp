// Graphs and their nodes: creation, the node kinds and their parameters,
// edges, queries, clones; the registry of live handles and of kernels known
// by address.
#include "graphs.hpp"
#include "memory_pools.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

namespace qorcurt::internal {

namespace {

// Keeps graphs as owned lists of nodes with edges stored on both ends, and checks each handle
// against one process-wide registry before following it. The registry holds bare addresses of
// graphs and nodes, plus the unpackers that turn a kernel's raw argument array into a typed
// object. To add a node, its parameters are validated into a detached node, which add_node then
// links, enrols and hands over to the graph. Bodies nested in a node are enrolled and forgotten
// together with it. Registry entries must be dropped before the objects are deleted, because
// forgetting a graph walks its nodes.
struct registry {
    // Guards the three containers below and nothing else; a graph's own node and edge lists are
    // changed without taking it. It isn't recursive, so code holding it must not call live_graph,
    // live_node, enrol or forget_graph.
    std::mutex mutex;
    // Addresses only, with no ownership: an entry means that the object exists and its handle may
    // be dereferenced.
    std::set<const void*> graphs;
    std::set<const void*> nodes;
    std::unordered_map<const void*, qorcurt::detail::args_unpacker> kernels;

    // Built on first use, so a kernel registered during static initialisation finds a constructed
    // registry whatever the order of the translation units.
    static registry& get()
    {
        static registry instance;
        return instance;
    }
};

// The pointer is only compared, never dereferenced, so a stale or arbitrary handle can be tested.
// Null is reported as not live.
bool live(const std::set<const void*>& set, const void* p)
{
    const std::lock_guard<std::mutex> lock(registry::get().mutex);
    return p != nullptr && set.count(p) != 0;
}

// A graph with its nodes and their bodies, recursively.
void enrol(const CUgraph_st& graph)
{
    {
        // The lock ends with this block, before the recursion below takes it again; holding it
        // across the recursive call would deadlock.
        registry& r = registry::get();
        const std::lock_guard<std::mutex> lock(r.mutex);
        r.graphs.insert(&graph);
        for (const auto& n : graph.nodes) r.nodes.insert(n.get());
    }
    for (const auto& n : graph.nodes)
        for (const auto& body : n->bodies) enrol(*body);
}

// Accepts a dependency list only if each entry is a live node of this very graph and appears once.
// A count of zero passes even with a null array. It takes the registry lock through live_node, so
// it must be called without it.
bool known_dependencies(const CUgraph_st& graph, const cudaGraphNode_t* dependencies, std::size_t count)
{
    if (count != 0 && dependencies == nullptr) return false;
    for (std::size_t i = 0; i < count; ++i) {
        // The live check comes first because the second test dereferences the handle.
        if (!live_node(dependencies[i]) || dependencies[i]->graph != &graph) return false;
        // Searches only the entries before i, so the first occurrence passes and a repeat fails:
        // for {A, B, A}, i = 2 finds A at position 0 and the list is rejected. A repeat would
        // otherwise store the same edge twice.
        if (std::find(dependencies, dependencies + i, dependencies[i]) != dependencies + i) return false;
    }
    return true;
}

// Removes one edge from both ends. The edge must exist, since the result of each find goes
// straight to erase, which may not be given the end iterator.
void unlink(CUgraphNode_st* from, CUgraphNode_st* to)
{
    from->dependents.erase(std::find(from->dependents.begin(), from->dependents.end(), to));
    to->dependencies.erase(std::find(to->dependencies.begin(), to->dependencies.end(), from));
}

// True when no edge data is given or when each byte of each entry is zero. Callers answer
// cudaErrorNotSupported for anything else, so edge data needs no storage and queries can hand back
// zeroed entries.
bool default_edges(const cudaGraphEdgeData* edge_data, std::size_t count)
{
    if (edge_data == nullptr) return true;
    for (std::size_t i = 0; i < count; ++i) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(&edge_data[i]);
        if (std::any_of(bytes, bytes + sizeof(cudaGraphEdgeData), [](unsigned char b) { return b != 0; })) return false;
    }
    return true;
}

// A copy of one node's parameters and bodies, without its edges.
std::unique_ptr<CUgraphNode_st> copy_node(const CUgraphNode_st& n, bool link_originals)
{
    auto c = std::make_unique<CUgraphNode_st>();
    c->type = n.type;
    // With link_originals the copy points at the node it was made from, which is what
    // cudaGraphNodeFindInClone searches for. Without it the copy inherits whatever link the source
    // already had.
    c->original = link_originals ? &n : n.original;
    // Each copy gets its own argument object, so changing the parameters of one node leaves the
    // other's alone. Node kinds without arguments keep a null pointer here.
    if (n.args) c->args = n.args->copy();
    c->grid = n.grid;
    c->block = n.block;
    c->shared_bytes = n.shared_bytes;
    c->dst = n.dst;
    c->src = n.src;
    c->bytes = n.bytes;
    c->kind = n.kind;
    c->pitched = n.pitched;
    c->copy3d = n.copy3d;
    c->memset = n.memset;
    c->host = n.host;
    c->event = n.event;
    c->freed = n.freed;
    c->allocation = n.allocation;
    for (const auto& body : n.bodies) {
        // copy_node and copy_graph call each other, so bodies nested to any depth are copied. The
        // new body's owner must be the new node rather than the source node, hence the next line.
        c->bodies.push_back(copy_graph(*body, link_originals));
        c->bodies.back()->owner = c.get();
    }
    c->handle = n.handle;
    c->condition = n.condition;
    c->work = n.work;
    c->enabled = n.enabled;
    return c;
}

// Validates a fill without performing it. The destination must be non-null even for an empty fill,
// and the element size must be 1, 2 or 4 bytes.
cudaError_t checked_memset(const cudaMemsetParams* p)
{
    if (p == nullptr || p->dst == nullptr) return cudaErrorInvalidValue;
    if (p->elementSize != 1 && p->elementSize != 2 && p->elementSize != 4) return cudaErrorInvalidValue;
    // Width counts elements while pitch counts bytes: width 100 with 4-byte elements gives a row
    // of 400 bytes, so a fill of several rows needs a pitch of at least 400. A single row ignores
    // the pitch.
    const std::size_t row = p->width * p->elementSize;
    if (p->height > 1 && p->pitch < row) return cudaErrorInvalidValue;
    // Must precede the span computation below, where a height of 0 would wrap around in height -
    // 1.
    if (row == 0 || p->height == 0) return cudaSuccess;
    // The span runs from the first byte to the end of the last row, without that row's padding: 3
    // rows of 400 bytes at pitch 512 give 2 * 512 + 400 = 1424 bytes. A destination within a graph
    // block skips check_fill.
    if (in_graph_block(p->dst, (p->height - 1) * p->pitch + row)) return cudaSuccess;
    // Only the first and the last row are passed to check_fill; for a single row they are the
    // same, so one check is enough.
    const cudaError_t first = check_fill(p->dst, row);
    if (first != cudaSuccess || p->height == 1) return first;
    return check_fill(static_cast<unsigned char*>(p->dst) + (p->height - 1) * p->pitch, row);
}

// Turns the raw kernelParams array into a typed argument object, using one of two sources for the
// argument types: the node's current arguments if the function is unchanged, otherwise the
// unpacker registered for the function's address. On failure `out` is left untouched.
cudaError_t kernel_params_to_args(const cudaKernelNodeParams* p, const qorcurt::detail::kernel_args* current,
                                  std::unique_ptr<qorcurt::detail::kernel_args>& out)
{
    if (p == nullptr || p->func == nullptr) return cudaErrorInvalidValue;
    // The extra form packs arguments as a device's ABI lays them out.
    if (p->extra != nullptr) return cudaErrorNotSupported;
    // An unchanged function needs no registry lookup, because the existing object already knows
    // its parameter types.
    if (current != nullptr && current->function() == p->func) {
        out = current->with_params(p->kernelParams);
        return cudaSuccess;
    }
    qorcurt::detail::args_unpacker unpack = nullptr;
    {
        // The unpacker is copied out under the lock and called after it is released, so it runs
        // without holding the registry.
        registry& r = registry::get();
        const std::lock_guard<std::mutex> lock(r.mutex);
        const auto it = r.kernels.find(p->func);
        if (it != r.kernels.end()) unpack = it->second;
    }
    if (unpack == nullptr) {
        static_cast<void>(
            std::fprintf(stderr,
                         "qorcurt: kernel node: %s is not a kernel the runtime knows by address (define it in a file "
                         "built by qorcurt-cc, or call qorcurt::detail::register_kernel)\n",
                         symbol_name(p->func).c_str()));
        return cudaErrorInvalidDeviceFunction;
    }
    out = unpack(p->func, p->kernelParams);
    return cudaSuccess;
}

}  // namespace

}  // namespace qorcurt::internal

// Passes no current arguments, so the kernel has to be in the registry. Every failure comes back
// as a null pointer; for an unknown kernel the diagnostic has already gone to stderr.
std::unique_ptr<qorcurt::detail::kernel_args> qorcurt::detail::registered_kernel_args(const void* kernel, void** args)
{
    cudaKernelNodeParams p{};
    p.func = const_cast<void*>(kernel);
    p.kernelParams = args;
    std::unique_ptr<kernel_args> typed;
    if (qorcurt::internal::kernel_params_to_args(&p, nullptr, typed) != cudaSuccess) return nullptr;
    return typed;
}

namespace qorcurt::internal {

// Takes the registry lock for the duration of the lookup only, so the answer holds just as long as
// nobody destroys the graph meanwhile.
bool live_graph(const CUgraph_st* graph) { return live(registry::get().graphs, graph); }
bool live_node(const CUgraphNode_st* node) { return live(registry::get().nodes, node); }

// The reverse of enrol: drops the graph, its nodes and all nested bodies from the registry. The
// graph must still be intact, since its node list is read here, so call this before deleting
// anything.
void forget_graph(const CUgraph_st* graph)
{
    {
        registry& r = registry::get();
        const std::lock_guard<std::mutex> lock(r.mutex);
        r.graphs.erase(graph);
        for (const auto& n : graph->nodes) r.nodes.erase(n.get());
    }
    // Runs outside the block above because each recursive call takes the same non-recursive mutex.
    for (const auto& n : graph->nodes)
        for (const auto& body : n->bodies) forget_graph(body.get());
}

// Returns an owning raw pointer that is already enrolled; destroy_graph is its counterpart.
cudaGraph_t new_graph()
{
    auto* g = new CUgraph_st;
    enrol(*g);
    return g;
}

// Handles are forgotten first, while the nodes can still be walked. Deleting first would leave
// forget_graph reading freed memory.
void destroy_graph(cudaGraph_t graph)
{
    forget_graph(graph);
    delete graph;
}

// Takes ownership of a prepared node and joins it to the graph. All checks come before the first
// change, so a rejected call leaves the graph as it was and the node is freed with its unique_ptr.
// The error is returned without going through fail, which is why the public callers wrap the
// result in recorded.
cudaError_t add_node(cudaGraphNode_t* out, cudaGraph_t graph, std::unique_ptr<CUgraphNode_st> node,
                     const cudaGraphNode_t* dependencies, std::size_t count)
{
    if (out == nullptr || !live_graph(graph) || !known_dependencies(*graph, dependencies, count))
        return cudaErrorInvalidValue;
    node->graph = graph;
    // Each edge is written on both ends, in the new node's dependencies and in the other node's
    // dependents; unlink relies on finding both.
    for (std::size_t i = 0; i < count; ++i) {
        node->dependencies.push_back(dependencies[i]);
        dependencies[i]->dependents.push_back(node.get());
    }
    // Bodies made by copy_graph or by add_conditional aren't in the registry yet. Enrolling them
    // here makes their handles usable, and only once the node has been accepted.
    for (const auto& body : node->bodies) enrol(*body);
    graph->nodes.push_back(std::move(node));
    // The unique_ptr has been moved from, so the address is read back from the list. The node
    // itself didn't move, and pointers to it stay valid when the list grows.
    CUgraphNode_st* n = graph->nodes.back().get();
    {
        registry& r = registry::get();
        const std::lock_guard<std::mutex> lock(r.mutex);
        r.nodes.insert(n);
    }
    *out = n;
    return cudaSuccess;
}

// Copies nodes first and edges second. The result isn't enrolled: the caller does that directly,
// as cudaGraphClone does, or leaves it to add_node when the copy becomes a body.
std::unique_ptr<CUgraph_st> copy_graph(const CUgraph_st& graph, bool link_originals)
{
    auto c = std::make_unique<CUgraph_st>();
    // Maps each source node to its copy, so that edges can be redirected into the new graph.
    std::map<const CUgraphNode_st*, CUgraphNode_st*> copies;
    for (const auto& n : graph.nodes) {
        c->nodes.push_back(copy_node(*n, link_originals));
        c->nodes.back()->graph = c.get();
        copies[n.get()] = c->nodes.back().get();
    }
    // A separate pass is needed because a node may depend on one later in the list: after creating
    // A and then B, cudaGraphAddDependencies can add the edge B to A, and B has no copy yet while
    // A is being copied.
    for (const auto& n : graph.nodes) {
        CUgraphNode_st* to = copies[n.get()];
        for (const CUgraphNode_st* d : n->dependencies) {
            to->dependencies.push_back(copies[d]);
            copies[d]->dependents.push_back(to);
        }
    }
    return c;
}

}  // namespace qorcurt::internal

void qorcurt::detail::register_kernel(const void* kernel, args_unpacker unpack)
{
    auto& r = qorcurt::internal::registry::get();
    const std::lock_guard<std::mutex> lock(r.mutex);
    // Registering the same address again replaces the earlier unpacker.
    r.kernels[kernel] = unpack;
}

using qorcurt::internal::add_node;
using qorcurt::internal::fail;
using qorcurt::internal::live_graph;
using qorcurt::internal::live_node;
using qorcurt::internal::recorded;

namespace {

std::unique_ptr<CUgraphNode_st> node_of(cudaGraphNodeType type)
{
    auto n = std::make_unique<CUgraphNode_st>();
    n->type = type;
    return n;
}

// The type is read only if the handle is live, so this is fit for handles straight from the
// caller, null included.
bool is(cudaGraphNode_t node, cudaGraphNodeType type) { return live_node(node) && node->type == type; }

// Shared protocol of the list queries. With a null `nodes` it reports the number of entries;
// otherwise `*count` is the capacity on entry and the number of handles written on return. Edge
// data can't be requested without nodes.
cudaError_t copy_out(const std::vector<CUgraphNode_st*>& list, cudaGraphNode_t* nodes, cudaGraphEdgeData* edge_data,
                     std::size_t* count)
{
    if (count == nullptr) return fail(cudaErrorInvalidValue);
    if (nodes == nullptr) {
        if (edge_data != nullptr) return fail(cudaErrorInvalidValue);
        *count = list.size();
        return cudaSuccess;
    }
    const std::size_t n = std::min(*count, list.size());
    // Runs over the whole capacity, not just the entries found, and nulls the surplus. For a list
    // of 3, capacity 5 yields three handles, two nulls and a count of 3; capacity 2 yields two
    // handles, a count of 2 and still success.
    for (std::size_t i = 0; i < *count; ++i) {
        nodes[i] = i < n ? list[i] : nullptr;
        if (edge_data != nullptr) edge_data[i] = cudaGraphEdgeData{};
    }
    *count = n;
    return cudaSuccess;
}

// Serves both adding a node and updating one. Nothing in the node changes until the arguments have
// been converted, so a refused update keeps the old kernel, grid and arguments together.
cudaError_t set_kernel(CUgraphNode_st& node, const cudaKernelNodeParams* params)
{
    std::unique_ptr<qorcurt::detail::kernel_args> args;
    // The node's present arguments are lent for the conversion, so they may be replaced only after
    // this call. A freshly made node has none and goes through the registry.
    const cudaError_t e = qorcurt::internal::kernel_params_to_args(params, node.args.get(), args);
    if (e != cudaSuccess) return fail(e);
    node.args = std::move(args);
    node.grid = params->gridDim;
    node.block = params->blockDim;
    node.shared_bytes = params->sharedMemBytes;
    return cudaSuccess;
}

cudaError_t set_memcpy(CUgraphNode_st& node, void* dst, const void* src, std::size_t bytes, cudaMemcpyKind kind)
{
    // If either side lies in a graph block, check_copy is skipped for the whole copy, the other
    // side included.
    const bool graph_memory =
        qorcurt::internal::in_graph_block(dst, bytes) || qorcurt::internal::in_graph_block(src, bytes);
    const cudaError_t e = graph_memory ? cudaSuccess : qorcurt::internal::check_copy(dst, src, bytes, kind);
    if (e != cudaSuccess) return fail(e);
    node.dst = dst;
    node.src = src;
    node.bytes = bytes;
    node.kind = kind;
    // Marks the plain dst, src and bytes fields as the valid description. set_copy3d sets the flag
    // the other way, so a memcpy node can switch between the two forms.
    node.pitched = false;
    return cudaSuccess;
}

cudaError_t set_copy3d(CUgraphNode_st& node, const cudaMemcpy3DParms* params)
{
    if (params == nullptr) return fail(cudaErrorInvalidValue);
    // An array side is checked by cudaMemcpy3D when the node runs.
    const bool arrays = params->srcArray != nullptr || params->dstArray != nullptr;
    // Without arrays, both pointers must be set and a row must fit within each pitch. The pitch
    // failure has its own error code, so the pointers are tested first.
    if (!arrays && (params->srcPtr.ptr == nullptr || params->dstPtr.ptr == nullptr)) return fail(cudaErrorInvalidValue);
    if (!arrays && (params->extent.width > params->srcPtr.pitch || params->extent.width > params->dstPtr.pitch))
        return fail(cudaErrorInvalidPitchValue);
    node.copy3d = *params;
    node.pitched = true;
    return cudaSuccess;
}

cudaError_t set_memset(CUgraphNode_st& node, const cudaMemsetParams* params)
{
    // The parameters are stored only after passing, so a failed update leaves the previous fill in
    // place.
    const cudaError_t e = qorcurt::internal::checked_memset(params);
    if (e != cudaSuccess) return fail(e);
    node.memset = *params;
    return cudaSuccess;
}

cudaError_t set_host(CUgraphNode_st& node, const cudaHostNodeParams* params)
{
    if (params == nullptr || params->fn == nullptr) return fail(cudaErrorInvalidValue);
    // Copies the structure, including the user data pointer; what that points to isn't copied and
    // stays the caller's to keep alive.
    node.host = *params;
    return cudaSuccess;
}

}  // namespace

namespace qorcurt::internal {

// For the executable graph's setters, which check alike.
cudaError_t set_node_kernel(CUgraphNode_st& node, const cudaKernelNodeParams* params)
{
    return set_kernel(node, params);
}
cudaError_t set_node_memcpy(CUgraphNode_st& node, void* dst, const void* src, std::size_t bytes, cudaMemcpyKind kind)
{
    return set_memcpy(node, dst, src, bytes, kind);
}
cudaError_t set_node_copy3d(CUgraphNode_st& node, const cudaMemcpy3DParms* params) { return set_copy3d(node, params); }
cudaError_t set_node_memset(CUgraphNode_st& node, const cudaMemsetParams* params) { return set_memset(node, params); }
cudaError_t set_node_host(CUgraphNode_st& node, const cudaHostNodeParams* params) { return set_host(node, params); }

}  // namespace qorcurt::internal

// No flags are accepted: any value other than 0 is an error.
cudaError_t cudaGraphCreate(cudaGraph_t* graph, unsigned int flags)
{
    if (graph == nullptr || flags != 0) return fail(cudaErrorInvalidValue);
    *graph = qorcurt::internal::new_graph();
    return cudaSuccess;
}

// Destroying a graph destroys its nodes; a body graph belongs to its node.
cudaError_t cudaGraphDestroy(cudaGraph_t graph)
{
    // Liveness is tested before owner is read. Deleting a body here would leave its node holding a
    // freed pointer, so a graph with an owner is refused.
    if (!live_graph(graph) || graph->owner != nullptr) return fail(cudaErrorInvalidValue);
    qorcurt::internal::destroy_graph(graph);
    return cudaSuccess;
}

cudaError_t cudaGraphClone(cudaGraph_t* clone, cudaGraph_t original)
{
    if (clone == nullptr || !live_graph(original)) return fail(cudaErrorInvalidValue);
    if (qorcurt::internal::has_memory_nodes(*original)) return fail(cudaErrorNotSupported);
    // Links each copy to its source node so that cudaGraphNodeFindInClone can match them.
    std::unique_ptr<CUgraph_st> c = qorcurt::internal::copy_graph(*original, true);
    // Must come before the handle is handed out, or every later call on the clone would reject it.
    // Nested bodies are enrolled too.
    qorcurt::internal::enrol(*c);
    *clone = c.release();
    return cudaSuccess;
}

cudaError_t cudaGraphNodeFindInClone(cudaGraphNode_t* node, cudaGraphNode_t original, cudaGraph_t clone)
{
    if (node == nullptr || !live_node(original) || !live_graph(clone)) return fail(cudaErrorInvalidValue);
    // Looks at the clone's own nodes, not at those inside bodies. The link goes back one step
    // only: if B is a clone of A and C a clone of B, nodes of B are found in C, while nodes of A
    // are not.
    for (const auto& n : clone->nodes)
        if (n->original == original) {
            *node = n.get();
            return cudaSuccess;
        }
    return fail(cudaErrorInvalidValue);
}

cudaError_t cudaGraphAddKernelNode(cudaGraphNode_t* node, cudaGraph_t graph, const cudaGraphNode_t* dependencies,
                                   std::size_t count, const cudaKernelNodeParams* params)
{
    auto n = node_of(cudaGraphNodeTypeKernel);
    // The node is filled in while still detached, so bad parameters never touch the graph.
    // set_kernel has already passed its error through fail, hence the plain return of e.
    const cudaError_t e = set_kernel(*n, params);
    if (e != cudaSuccess) return e;
    return recorded(add_node(node, graph, std::move(n), dependencies, count));
}

// The argument array handed back comes from the node's own argument object, which
// cudaGraphKernelNodeSetParams replaces; fetch it again after an update.
cudaError_t cudaGraphKernelNodeGetParams(cudaGraphNode_t node, cudaKernelNodeParams* params)
{
    if (!is(node, cudaGraphNodeTypeKernel) || params == nullptr) return fail(cudaErrorInvalidValue);
    *params = cudaKernelNodeParams{const_cast<void*>(node->args->function()),     node->grid,           node->block,
                                   static_cast<unsigned int>(node->shared_bytes), node->args->params(), nullptr};
    return cudaSuccess;
}

cudaError_t cudaGraphKernelNodeSetParams(cudaGraphNode_t node, const cudaKernelNodeParams* params)
{
    if (!is(node, cudaGraphNodeTypeKernel)) return fail(cudaErrorInvalidValue);
    return set_kernel(*node, params);
}

cudaError_t cudaGraphAddMemcpyNode1D(cudaGraphNode_t* node, cudaGraph_t graph, const cudaGraphNode_t* dependencies,
                                     std::size_t count, void* dst, const void* src, std::size_t bytes,
                                     cudaMemcpyKind kind)
{
    auto n = node_of(cudaGraphNodeTypeMemcpy);
    const cudaError_t e = set_memcpy(*n, dst, src, bytes, kind);
    if (e != cudaSuccess) return e;
    return recorded(add_node(node, graph, std::move(n), dependencies, count));
}

cudaError_t cudaGraphAddMemcpyNode(cudaGraphNode_t* node, cudaGraph_t graph, const cudaGraphNode_t* dependencies,
                                   std::size_t count, const cudaMemcpy3DParms* params)
{
    auto n = node_of(cudaGraphNodeTypeMemcpy);
    const cudaError_t e = set_copy3d(*n, params);
    if (e != cudaSuccess) return e;
    return recorded(add_node(node, graph, std::move(n), dependencies, count));
}

cudaError_t cudaGraphMemcpyNodeGetParams(cudaGraphNode_t node, cudaMemcpy3DParms* params)
{
    // A node with `work` set is refused here and in both setters, even though its type is memcpy.
    if (!is(node, cudaGraphNodeTypeMemcpy) || node->work || params == nullptr) return fail(cudaErrorInvalidValue);
    if (node->pitched) {
        *params = node->copy3d;
        return cudaSuccess;
    }
    *params = cudaMemcpy3DParms{};
    // A 1D copy is reported as a single row: 256 bytes become pitch 256, row size 256, height 1
    // and an extent of 256 x 1 x 1.
    params->srcPtr = cudaPitchedPtr{const_cast<void*>(node->src), node->bytes, node->bytes, 1};
    params->dstPtr = cudaPitchedPtr{node->dst, node->bytes, node->bytes, 1};
    params->extent = cudaExtent{node->bytes, 1, 1};
    params->kind = node->kind;
    return cudaSuccess;
}

// Also accepts a node created by the 1D call, which then becomes a pitched copy;
// cudaGraphMemcpyNodeSetParams1D turns it back.
cudaError_t cudaGraphMemcpyNodeSetParams(cudaGraphNode_t node, const cudaMemcpy3DParms* params)
{
    if (!is(node, cudaGraphNodeTypeMemcpy) || node->work) return fail(cudaErrorInvalidValue);
    return set_copy3d(*node, params);
}

cudaError_t cudaGraphMemcpyNodeSetParams1D(cudaGraphNode_t node, void* dst, const void* src, std::size_t bytes,
                                           cudaMemcpyKind kind)
{
    if (!is(node, cudaGraphNodeTypeMemcpy) || node->work) return fail(cudaErrorInvalidValue);
    return set_memcpy(*node, dst, src, bytes, kind);
}

cudaError_t cudaGraphAddMemsetNode(cudaGraphNode_t* node, cudaGraph_t graph, const cudaGraphNode_t* dependencies,
                                   std::size_t count, const cudaMemsetParams* params)
{
    auto n = node_of(cudaGraphNodeTypeMemset);
    const cudaError_t e = set_memset(*n, params);
    if (e != cudaSuccess) return e;
    return recorded(add_node(node, graph, std::move(n), dependencies, count));
}

cudaError_t cudaGraphMemsetNodeGetParams(cudaGraphNode_t node, cudaMemsetParams* params)
{
    if (!is(node, cudaGraphNodeTypeMemset) || node->work || params == nullptr) return fail(cudaErrorInvalidValue);
    *params = node->memset;
    return cudaSuccess;
}

cudaError_t cudaGraphMemsetNodeSetParams(cudaGraphNode_t node, const cudaMemsetParams* params)
{
    if (!is(node, cudaGraphNodeTypeMemset) || node->work) return fail(cudaErrorInvalidValue);
    return set_memset(*node, params);
}

cudaError_t cudaGraphAddHostNode(cudaGraphNode_t* node, cudaGraph_t graph, const cudaGraphNode_t* dependencies,
                                 std::size_t count, const cudaHostNodeParams* params)
{
    auto n = node_of(cudaGraphNodeTypeHost);
    const cudaError_t e = set_host(*n, params);
    if (e != cudaSuccess) return e;
    return recorded(add_node(node, graph, std::move(n), dependencies, count));
}

cudaError_t cudaGraphHostNodeGetParams(cudaGraphNode_t node, cudaHostNodeParams* params)
{
    if (!is(node, cudaGraphNodeTypeHost) || node->work || params == nullptr) return fail(cudaErrorInvalidValue);
    *params = node->host;
    return cudaSuccess;
}

cudaError_t cudaGraphHostNodeSetParams(cudaGraphNode_t node, const cudaHostNodeParams* params)
{
    if (!is(node, cudaGraphNodeTypeHost) || node->work) return fail(cudaErrorInvalidValue);
    return set_host(*node, params);
}

cudaError_t cudaGraphAddEmptyNode(cudaGraphNode_t* node, cudaGraph_t graph, const cudaGraphNode_t* dependencies,
                                  std::size_t count)
{
    // An empty node carries no parameters, so all the checking is left to add_node. It serves
    // purely as a point where dependencies join.
    return recorded(add_node(node, graph, node_of(cudaGraphNodeTypeEmpty), dependencies, count));
}

cudaError_t cudaGraphAddChildGraphNode(cudaGraphNode_t* node, cudaGraph_t graph, const cudaGraphNode_t* dependencies,
                                       std::size_t count, cudaGraph_t child)
{
    // A graph can't be embedded in itself. The liveness of `graph` is checked later, in add_node.
    if (!live_graph(child) || child == graph) return fail(cudaErrorInvalidValue);
    if (qorcurt::internal::has_memory_nodes(*child)) return fail(cudaErrorNotSupported);
    auto n = node_of(cudaGraphNodeTypeGraph);
    // The node holds its own copy, so later changes to `child` don't reach it and the caller still
    // has to destroy `child`. Passing false means the copies aren't linked to the child's nodes.
    n->bodies.push_back(qorcurt::internal::copy_graph(*child, false));
    n->bodies.back()->owner = n.get();
    return recorded(add_node(node, graph, std::move(n), dependencies, count));
}

// Hands out the embedded copy, not the graph that was passed in. The node owns it: changes through
// this handle alter the node's body, and cudaGraphDestroy refuses it.
cudaError_t cudaGraphChildGraphNodeGetGraph(cudaGraphNode_t node, cudaGraph_t* graph)
{
    if (!is(node, cudaGraphNodeTypeGraph) || node->bodies.empty() || graph == nullptr)
        return fail(cudaErrorInvalidValue);
    *graph = node->bodies.front().get();
    return cudaSuccess;
}

namespace {

// Shared by record and wait nodes, which differ only in type. The node stores the event handle
// without owning the event.
cudaError_t add_event_node(cudaGraphNodeType type, cudaGraphNode_t* node, cudaGraph_t graph,
                           const cudaGraphNode_t* dependencies, std::size_t count, cudaEvent_t event)
{
    if (event == nullptr) return fail(cudaErrorInvalidValue);
    auto n = node_of(type);
    n->event = event;
    return recorded(add_node(node, graph, std::move(n), dependencies, count));
}

cudaError_t get_event(cudaGraphNode_t node, cudaGraphNodeType type, cudaEvent_t* event)
{
    if (!is(node, type) || event == nullptr) return fail(cudaErrorInvalidValue);
    *event = node->event;
    return cudaSuccess;
}

// The type must match exactly, so the setter for record nodes refuses a wait node, and the other
// way round.
cudaError_t set_event(cudaGraphNode_t node, cudaGraphNodeType type, cudaEvent_t event)
{
    if (!is(node, type) || event == nullptr) return fail(cudaErrorInvalidValue);
    node->event = event;
    return cudaSuccess;
}

}  // namespace

cudaError_t cudaGraphAddEventRecordNode(cudaGraphNode_t* node, cudaGraph_t graph, const cudaGraphNode_t* dependencies,
                                        std::size_t count, cudaEvent_t event)
{
    return add_event_node(cudaGraphNodeTypeEventRecord, node, graph, dependencies, count, event);
}
cudaError_t cudaGraphEventRecordNodeGetEvent(cudaGraphNode_t node, cudaEvent_t* event)
{
    return get_event(node, cudaGraphNodeTypeEventRecord, event);
}
cudaError_t cudaGraphEventRecordNodeSetEvent(cudaGraphNode_t node, cudaEvent_t event)
{
    return set_event(node, cudaGraphNodeTypeEventRecord, event);
}
cudaError_t cudaGraphAddEventWaitNode(cudaGraphNode_t* node, cudaGraph_t graph, const cudaGraphNode_t* dependencies,
                                      std::size_t count, cudaEvent_t event)
{
    return add_event_node(cudaGraphNodeTypeWaitEvent, node, graph, dependencies, count, event);
}
cudaError_t cudaGraphEventWaitNodeGetEvent(cudaGraphNode_t node, cudaEvent_t* event)
{
    return get_event(node, cudaGraphNodeTypeWaitEvent, event);
}
cudaError_t cudaGraphEventWaitNodeSetEvent(cudaGraphNode_t node, cudaEvent_t event)
{
    return set_event(node, cudaGraphNodeTypeWaitEvent, event);
}

namespace {

// Creates the node together with empty bodies, which the caller fills afterwards through the
// handles written to phGraph_out.
cudaError_t add_conditional(cudaGraphNode_t* node, cudaGraph_t graph, const cudaGraphNode_t* dependencies,
                            std::size_t count, cudaConditionalNodeParams& p)
{
    // Sets how many bodies each condition type may have: one or two for an if, exactly one for a
    // while, at least one for a switch.
    const bool sized = (p.type == cudaGraphCondTypeIf && (p.size == 1 || p.size == 2)) ||
                       (p.type == cudaGraphCondTypeWhile && p.size == 1) ||
                       (p.type == cudaGraphCondTypeSwitch && p.size > 0);
    if (!sized || p.phGraph_out == nullptr || !qorcurt::internal::known_condition(p.handle, graph))
        return fail(cudaErrorInvalidValue);
    auto n = node_of(cudaGraphNodeTypeConditional);
    n->handle = p.handle;
    n->condition = p.type;
    for (unsigned int i = 0; i < p.size; ++i) {
        n->bodies.push_back(std::make_unique<CUgraph_st>());
        n->bodies.back()->owner = n.get();
    }
    // `n` is moved into add_node, so the address is saved here to reach the bodies afterwards. It
    // may be used only after success, since a rejected node is destroyed.
    CUgraphNode_st* const raw = n.get();
    const cudaError_t e = recorded(add_node(node, graph, std::move(n), dependencies, count));
    if (e != cudaSuccess) return e;
    // Handles are written only after add_node has enrolled the bodies; on failure phGraph_out
    // stays untouched.
    for (unsigned int i = 0; i < p.size; ++i) p.phGraph_out[i] = raw->bodies[i].get();
    return cudaSuccess;
}

}  // namespace

// A generic front end that dispatches on params->type to the function for that kind, so both
// routes apply the same checks.
cudaError_t cudaGraphAddNode(cudaGraphNode_t* node, cudaGraph_t graph, const cudaGraphNode_t* dependencies,
                             const cudaGraphEdgeData* edge_data, std::size_t count, cudaGraphNodeParams* params)
{
    if (params == nullptr) return fail(cudaErrorInvalidValue);
    if (!qorcurt::internal::default_edges(edge_data, count)) return fail(cudaErrorNotSupported);
    switch (params->type) {
    case cudaGraphNodeTypeKernel: return cudaGraphAddKernelNode(node, graph, dependencies, count, &params->kernel);
    case cudaGraphNodeTypeMemcpy:
        return cudaGraphAddMemcpyNode(node, graph, dependencies, count, &params->memcpy.copyParams);
    case cudaGraphNodeTypeMemset: return cudaGraphAddMemsetNode(node, graph, dependencies, count, &params->memset);
    case cudaGraphNodeTypeHost: return cudaGraphAddHostNode(node, graph, dependencies, count, &params->host);
    case cudaGraphNodeTypeEmpty: return cudaGraphAddEmptyNode(node, graph, dependencies, count);
    case cudaGraphNodeTypeGraph:
        return cudaGraphAddChildGraphNode(node, graph, dependencies, count, params->graph.graph);
    case cudaGraphNodeTypeEventRecord:
        return cudaGraphAddEventRecordNode(node, graph, dependencies, count, params->eventRecord.event);
    case cudaGraphNodeTypeWaitEvent:
        return cudaGraphAddEventWaitNode(node, graph, dependencies, count, params->eventWait.event);
    case cudaGraphNodeTypeConditional: return add_conditional(node, graph, dependencies, count, params->conditional);
    case cudaGraphNodeTypeMemAlloc: return cudaGraphAddMemAllocNode(node, graph, dependencies, count, &params->alloc);
    case cudaGraphNodeTypeMemFree: return cudaGraphAddMemFreeNode(node, graph, dependencies, count, params->free.dptr);
    default: return fail(cudaErrorNotSupported);
    }
}

cudaError_t cudaGraphGetNodes(cudaGraph_t graph, cudaGraphNode_t* nodes, std::size_t* count)
{
    if (!live_graph(graph)) return fail(cudaErrorInvalidValue);
    std::vector<CUgraphNode_st*> list;
    for (const auto& n : graph->nodes) list.push_back(n.get());
    return copy_out(list, nodes, nullptr, count);
}

cudaError_t cudaGraphGetRootNodes(cudaGraph_t graph, cudaGraphNode_t* nodes, std::size_t* count)
{
    if (!live_graph(graph)) return fail(cudaErrorInvalidValue);
    std::vector<CUgraphNode_st*> list;
    // Roots are derived from the current edges rather than stored, so a node joins or leaves this
    // list as dependencies are added or removed.
    for (const auto& n : graph->nodes)
        if (n->dependencies.empty()) list.push_back(n.get());
    return copy_out(list, nodes, nullptr, count);
}

cudaError_t cudaGraphGetEdges(cudaGraph_t graph, cudaGraphNode_t* from, cudaGraphNode_t* to,
                              cudaGraphEdgeData* edge_data, std::size_t* count)
{
    // `from` and `to` must be given together or both left null for a count query; edge data makes
    // sense only with them.
    if (!live_graph(graph) || count == nullptr || (from == nullptr) != (to == nullptr) ||
        (edge_data != nullptr && from == nullptr))
        return fail(cudaErrorInvalidValue);
    std::vector<CUgraphNode_st*> sources;
    std::vector<CUgraphNode_st*> targets;
    // Walking only the dependencies yields each edge once; adding the dependents would yield it
    // twice. Entry i of `sources` and entry i of `targets` form one edge.
    for (const auto& n : graph->nodes)
        for (CUgraphNode_st* d : n->dependencies) {
            sources.push_back(d);
            targets.push_back(n.get());
        }
    if (from != nullptr) {
        // copy_out overwrites its count, and both calls need the caller's original capacity. The
        // first works on this copy and the second updates the caller's value; the lists are
        // equally long, so both write the same number.
        std::size_t n = *count;
        copy_out(targets, to, edge_data, &n);
        copy_out(sources, from, nullptr, count);
        return cudaSuccess;
    }
    *count = sources.size();
    return cudaSuccess;
}

namespace {

// Each end must be a live node of this graph, and an edge from a node to itself is refused. Null
// arrays are fine when count is zero.
bool valid_edges(cudaGraph_t graph, const cudaGraphNode_t* from, const cudaGraphNode_t* to, std::size_t count)
{
    if (!live_graph(graph) || (count != 0 && (from == nullptr || to == nullptr))) return false;
    for (std::size_t i = 0; i < count; ++i)
        if (!live_node(from[i]) || !live_node(to[i]) || from[i]->graph != graph || to[i]->graph != graph ||
            from[i] == to[i])
            return false;
    return true;
}

// Looks at one side only, which is enough because edges are written to and removed from both ends
// together.
bool has_edge(const CUgraphNode_st* from, const CUgraphNode_st* to)
{
    return std::find(to->dependencies.begin(), to->dependencies.end(), from) != to->dependencies.end();
}

}  // namespace

cudaError_t cudaGraphAddDependencies(cudaGraph_t graph, const cudaGraphNode_t* from, const cudaGraphNode_t* to,
                                     const cudaGraphEdgeData* edge_data, std::size_t count)
{
    if (!valid_edges(graph, from, to, count)) return fail(cudaErrorInvalidValue);
    if (!qorcurt::internal::default_edges(edge_data, count)) return fail(cudaErrorNotSupported);
    // Checks the whole request before changing anything, so one bad pair means that no edge is
    // added.
    for (std::size_t i = 0; i < count; ++i) {
        if (has_edge(from[i], to[i])) return fail(cudaErrorInvalidValue);
        // has_edge sees only edges already in the graph, so a pair given twice in the same call,
        // such as (A, B) and (A, B), has to be caught by comparing with the earlier pairs.
        for (std::size_t j = 0; j < i; ++j)
            if (from[j] == from[i] && to[j] == to[i]) return fail(cudaErrorInvalidValue);
    }
    for (std::size_t i = 0; i < count; ++i) {
        to[i]->dependencies.push_back(from[i]);
        from[i]->dependents.push_back(to[i]);
    }
    return cudaSuccess;
}

cudaError_t cudaGraphRemoveDependencies(cudaGraph_t graph, const cudaGraphNode_t* from, const cudaGraphNode_t* to,
                                        const cudaGraphEdgeData* edge_data, std::size_t count)
{
    if (!valid_edges(graph, from, to, count)) return fail(cudaErrorInvalidValue);
    if (!qorcurt::internal::default_edges(edge_data, count)) return fail(cudaErrorNotSupported);
    // Existence is checked for the whole list first, because unlink requires the edge to be there.
    for (std::size_t i = 0; i < count; ++i)
        if (!has_edge(from[i], to[i])) return fail(cudaErrorInvalidValue);
    // Graphs with memory nodes keep their edges; an empty request on such a graph still succeeds.
    if (count != 0 && qorcurt::internal::has_memory_nodes(*graph)) return fail(cudaErrorNotSupported);
    for (std::size_t i = 0; i < count; ++i) qorcurt::internal::unlink(from[i], to[i]);
    return cudaSuccess;
}

cudaError_t cudaGraphNodeGetType(cudaGraphNode_t node, cudaGraphNodeType* type)
{
    if (!live_node(node) || type == nullptr) return fail(cudaErrorInvalidValue);
    *type = node->type;
    return cudaSuccess;
}

cudaError_t cudaGraphNodeGetDependencies(cudaGraphNode_t node, cudaGraphNode_t* nodes, cudaGraphEdgeData* edge_data,
                                         std::size_t* count)
{
    if (!live_node(node)) return fail(cudaErrorInvalidValue);
    return copy_out(node->dependencies, nodes, edge_data, count);
}

cudaError_t cudaGraphNodeGetDependentNodes(cudaGraphNode_t node, cudaGraphNode_t* nodes, cudaGraphEdgeData* edge_data,
                                           std::size_t* count)
{
    if (!live_node(node)) return fail(cudaErrorInvalidValue);
    return copy_out(node->dependents, nodes, edge_data, count);
}

// Takes the node out in steps: edges, registry entries, then the object. The neighbours aren't
// connected to each other, so a chain A, B, C that loses B leaves A and C independent.
cudaError_t cudaGraphDestroyNode(cudaGraphNode_t node)
{
    if (!live_node(node)) return fail(cudaErrorInvalidValue);
    if (qorcurt::internal::has_memory_nodes(*node->graph)) return fail(cudaErrorNotSupported);
    while (!node->dependencies.empty()) qorcurt::internal::unlink(node->dependencies.front(), node);
    while (!node->dependents.empty()) qorcurt::internal::unlink(node, node->dependents.front());
    {
        auto& r = qorcurt::internal::registry::get();
        const std::lock_guard<std::mutex> lock(r.mutex);
        r.nodes.erase(node);
    }
    // Must run before the erase below, which frees the node and its bodies; their handles would
    // otherwise stay registered as live.
    for (const auto& body : node->bodies) qorcurt::internal::forget_graph(body.get());
    auto& nodes = node->graph->nodes;
    // Destroys the node, since the list owns it. Neither `node` nor anything read through it may
    // be used after this.
    nodes.erase(std::find_if(nodes.begin(), nodes.end(), [node](const auto& n) { return n.get() == node; }));
    return cudaSuccess;
}

// Writes the graph in DOT format, replacing the file at `path`. Bodies aren't descended into: a
// child graph or conditional shows up as one plain node.
cudaError_t cudaGraphDebugDotPrint(cudaGraph_t graph, const char* path, unsigned int flags)
{
    static_cast<void>(flags);
    if (!live_graph(graph) || path == nullptr) return fail(cudaErrorInvalidValue);
    std::FILE* f = std::fopen(path, "w");
    if (f == nullptr) return fail(cudaErrorInvalidValue);
    // Indexed by the numeric value of the node type, so the order matters. The empty entry at
    // index 12 keeps "conditional" at 13.
    static const char* const names[] = {"kernel",     "memcpy",       "memset",     "host",     "graph",     "empty",
                                        "wait_event", "event_record", "ext_signal", "ext_wait", "mem_alloc", "mem_free",
                                        "",           "conditional"};
    static_cast<void>(std::fprintf(f, "digraph graph_%p {\n", static_cast<const void*>(graph)));
    for (const auto& n : graph->nodes) {
        const auto t = static_cast<unsigned int>(n->type);
        // A type beyond the table gets the label "node" instead of reading past its end.
        std::string label = t < sizeof(names) / sizeof(names[0]) ? names[t] : "node";
        // The doubled backslash puts the two characters \n into the file, which DOT renders as a
        // line break inside the label.
        if (n->type == cudaGraphNodeTypeKernel) label += "\\n" + qorcurt::internal::symbol_name(n->args->function());
        // The leading n makes the printed address a valid DOT identifier. The edge lines below
        // must build their names the same way to refer to the same nodes.
        static_cast<void>(std::fprintf(f, "  n%p [label=\"%s\"];\n", static_cast<const void*>(n.get()), label.c_str()));
        // Edges run from the dependency to the node that needs it, so arrows follow execution
        // order. DOT allows an edge to name a node that is declared further down.
        for (const CUgraphNode_st* d : n->dependencies)
            static_cast<void>(
                std::fprintf(f, "  n%p -> n%p;\n", static_cast<const void*>(d), static_cast<const void*>(n.get())));
    }
    static_cast<void>(std::fprintf(f, "}\n"));
    // Output is buffered, so a write failure such as a full disk may surface only when the file is
    // closed.
    return std::fclose(f) == 0 ? cudaSuccess : fail(cudaErrorInvalidValue);
}
