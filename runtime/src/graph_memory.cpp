// Graph memory nodes: an alloc node reserves its block when it is made, so
// that its address is fixed for every launch; its run makes the block a live
// allocation and a free node's run (or cudaFree, cudaFreeAsync) frees it
// again, as the memory checker sees any allocation. Also the stream capture
// of cudaMallocAsync and cudaFreeAsync into these nodes, and the figures of
// cudaDeviceGetGraphMemAttribute.
#include "graphs.hpp"
#include "memory_pools.hpp"

#include <cstdio>
#include <memory>

namespace qorcurt::internal {

// Alloc nodes hold the allocation through a shared pointer, so the reserved address is given back
// when its last holder goes, not when a launch frees the block.
graph_allocation::~graph_allocation() { release_graph_block(ptr); }

namespace {

// A device location with an id from 0 to device_count() - 1.
bool valid_location(const cudaMemLocation& l)
{
    return l.type == cudaMemLocationTypeDevice && l.id >= 0 && l.id < device_count();
}

// What a GPU's runtime accepts of an allocation's description: pinned
// device memory, read-write or no access for each device named.
cudaError_t check_alloc_params(const cudaMemAllocNodeParams& p)
{
    if (p.bytesize == 0 || p.poolProps.allocType != cudaMemAllocationTypePinned ||
        !valid_location(p.poolProps.location))
        return cudaErrorInvalidValue;
    // Must precede the loop here and the copy in alloc_node, which both read accessDescs. A null
    // pointer is fine with a count of zero.
    if (p.accessDescCount != 0 && p.accessDescs == nullptr) return cudaErrorInvalidValue;
    for (std::size_t i = 0; i < p.accessDescCount; ++i) {
        const cudaMemAccessDesc& a = p.accessDescs[i];
        if (!valid_location(a.location) ||
            (a.flags != cudaMemAccessFlagsProtNone && a.flags != cudaMemAccessFlagsProtReadWrite))
            return cudaErrorInvalidValue;
        // The allocating device always keeps its access.
        if (a.location.id == p.poolProps.location.id && a.flags != cudaMemAccessFlagsProtReadWrite)
            return cudaErrorInvalidValue;
    }
    return cudaSuccess;
}

// An alloc node with its block reserved, or the error.
cudaError_t alloc_node(const cudaMemAllocNodeParams& p, std::unique_ptr<CUgraphNode_st>& node)
{
    if (const cudaError_t e = check_alloc_params(p); e != cudaSuccess) return e;
    auto a = std::make_shared<graph_allocation>();
    a->params = p;
    // The caller's array may be gone once the call returns, so the descriptions are copied and
    // params is pointed at the copy. That pointer holds only while access is not resized.
    a->access.assign(p.accessDescs, p.accessDescs + p.accessDescCount);
    a->params.accessDescs = a->access.empty() ? nullptr : a->access.data();
    if (const cudaError_t e = reserve_graph_block(p.bytesize, p.poolProps.location.id, &a->ptr); e != cudaSuccess) {
        // The destructor also runs on this path, and the reset makes it see null rather than
        // whatever the failed reservation left.
        a->ptr = nullptr;
        return e;
    }
    a->params.dptr = a->ptr;
    // Made after the reservation has succeeded, so on an error the caller's node stays as it was.
    node = std::make_unique<CUgraphNode_st>();
    node->type = cudaGraphNodeTypeMemAlloc;
    node->allocation = std::move(a);
    return cudaSuccess;
}

// Keeps just the address and takes no share in the allocation.
std::unique_ptr<CUgraphNode_st> free_node(void* ptr)
{
    auto n = std::make_unique<CUgraphNode_st>();
    n->type = cudaGraphNodeTypeMemFree;
    n->freed = ptr;
    return n;
}

// Looks at the graph's own nodes and not into nested bodies.
bool frees(const CUgraph_st& graph, const void* ptr)
{
    for (const auto& n : graph.nodes)
        if (n->type == cudaGraphNodeTypeMemFree && n->freed == ptr) return true;
    return false;
}

bool is_memory_node(cudaGraphNodeType t) { return t == cudaGraphNodeTypeMemAlloc || t == cudaGraphNodeTypeMemFree; }

}  // namespace

// Descends into child and conditional bodies, so an alloc node deep inside still limits the outer
// graph to one executable graph.
bool has_memory_nodes(const CUgraph_st& graph)
{
    for (const auto& n : graph.nodes) {
        if (is_memory_node(n->type)) return true;
        for (const auto& body : n->bodies)
            if (has_memory_nodes(*body)) return true;
    }
    return false;
}

cudaError_t run_alloc(const CUgraphNode_st& node)
{
    void* ptr = node.allocation->ptr;
    // The address was reserved when the node was made. This step makes it a live allocation, and
    // it fails if the block was not freed since the last launch.
    const cudaError_t e = map_graph_block(ptr);
    if (e != cudaSuccess)
        static_cast<void>(std::fprintf(stderr,
                                       "qorcurt: cudaGraphLaunch: the alloc node's memory at %p is still live from an "
                                       "earlier launch (free it first, or instantiate with "
                                       "cudaGraphInstantiateFlagAutoFreeOnLaunch)\n",
                                       ptr));
    return recorded(e);
}

cudaError_t run_free(const CUgraphNode_st& node)
{
    // Ends the live allocation but keeps the reservation, so the next launch can use the same
    // address.
    const cudaError_t e = unmap_graph_block(node.freed);
    if (e != cudaSuccess)
        static_cast<void>(std::fprintf(
            stderr, "qorcurt: cudaGraphLaunch: the free node's memory at %p is not allocated (freed already?)\n",
            node.freed));
    return recorded(e);
}

void free_unfreed(const CUgraph_st& graph)
{
    // Errors are dropped, because blocks already freed are expected here. If a graph allocates A
    // and B and has a free node for A, a launch leaves B live. The next one then tries both, and
    // only B has anything to free.
    for (const auto& n : graph.nodes)
        if (n->type == cudaGraphNodeTypeMemAlloc) static_cast<void>(unmap_graph_block(n->allocation->ptr));
}

cudaError_t capture_alloc(cudaStream_t stream, int device, std::size_t bytes, void** ptr)
{
    cudaMemAllocNodeParams p{};
    p.poolProps.allocType = cudaMemAllocationTypePinned;
    p.poolProps.location = {cudaMemLocationTypeDevice, device};
    p.bytesize = bytes;
    std::unique_ptr<CUgraphNode_st> node;
    if (const cudaError_t e = alloc_node(p, node); e != cudaSuccess) return e;
    // Read before the move, after which node is empty. The caller's pointer is written once the
    // node is in the capture, so a failure leaves it alone.
    void* address = node->allocation->ptr;
    if (const cudaError_t e = capture_node(stream, std::move(node)); e != cudaSuccess) return e;
    *ptr = address;
    return cudaSuccess;
}

// The return value says whether ptr is a graph block at all. If not, result is untouched and the
// caller has to handle the pointer itself. If so, any error of the capture is in result.
bool capture_free(cudaStream_t stream, void* ptr, cudaError_t& result)
{
    if (!is_graph_block(ptr)) return false;
    result = capture_node(stream, free_node(ptr));
    return true;
}

}  // namespace qorcurt::internal

using qorcurt::internal::add_node;
using qorcurt::internal::fail;
using qorcurt::internal::live_graph;
using qorcurt::internal::live_node;
using qorcurt::internal::recorded;

cudaError_t cudaGraphAddMemAllocNode(cudaGraphNode_t* node, cudaGraph_t graph, const cudaGraphNode_t* dependencies,
                                     std::size_t count, cudaMemAllocNodeParams* params)
{
    // A graph with an owner is the body of another node, and memory nodes are not added there.
    // live_graph comes first because owner is read through the pointer.
    if (node == nullptr || params == nullptr || !live_graph(graph) || graph->owner != nullptr)
        return fail(cudaErrorInvalidValue);
    std::unique_ptr<CUgraphNode_st> n;
    if (const cudaError_t e = qorcurt::internal::alloc_node(*params, n); e != cudaSuccess) return fail(e);
    void* address = n->allocation->ptr;
    if (const cudaError_t e = recorded(add_node(node, graph, std::move(n), dependencies, count)); e != cudaSuccess)
        return e;
    // Written after the node has been added, so a failed call does not hand out an address.
    params->dptr = address;
    return cudaSuccess;
}

cudaError_t cudaGraphMemAllocNodeGetParams(cudaGraphNode_t node, cudaMemAllocNodeParams* params_out)
{
    // The copied params carry an accessDescs pointer into the node's allocation, which the caller
    // must not use once that is gone.
    if (!live_node(node) || node->type != cudaGraphNodeTypeMemAlloc || params_out == nullptr)
        return fail(cudaErrorInvalidValue);
    *params_out = node->allocation->params;
    return cudaSuccess;
}

// Only an alloc node's address, freed once in the graph.
cudaError_t cudaGraphAddMemFreeNode(cudaGraphNode_t* node, cudaGraph_t graph, const cudaGraphNode_t* dependencies,
                                    std::size_t count, void* dptr)
{
    // The address must be a graph block, but it need not come from this graph: one graph may free
    // what another allocated. The search for a second free node covers this graph alone.
    if (node == nullptr || !live_graph(graph) || graph->owner != nullptr || !qorcurt::internal::is_graph_block(dptr) ||
        qorcurt::internal::frees(*graph, dptr))
        return fail(cudaErrorInvalidValue);
    return recorded(add_node(node, graph, qorcurt::internal::free_node(dptr), dependencies, count));
}

cudaError_t cudaGraphMemFreeNodeGetParams(cudaGraphNode_t node, void* dptr_out)
{
    // dptr_out is declared void* but has to point to a void*, which receives the address.
    if (!live_node(node) || node->type != cudaGraphNodeTypeMemFree || dptr_out == nullptr)
        return fail(cudaErrorInvalidValue);
    *static_cast<void**>(dptr_out) = node->freed;
    return cudaSuccess;
}
