// Graphs, their nodes and executable graphs as the runtime holds them: the
// handles are pointers to these objects, each checked against the registry
// of live ones before use. Graph calls are in graphs.cpp, instantiation,
// launch and update in graph_exec.cpp, capture in stream_capture.cpp.
#pragma once

#include "internal.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

struct CUgraphNode_st;

namespace qorcurt::internal {

// An alloc node's block, shared by the node, its copies in executable
// graphs and captures: its address stays fixed while any of them lives;
// the last one returns it (at once, or when it is next freed if live).
struct graph_allocation {
    void* ptr = nullptr;
    cudaMemAllocNodeParams params{};
    std::vector<cudaMemAccessDesc> access;

    graph_allocation() = default;
    graph_allocation(const graph_allocation&) = delete;
    graph_allocation& operator=(const graph_allocation&) = delete;
    ~graph_allocation();
};

}  // namespace qorcurt::internal

struct CUgraph_st {
    CUgraph_st() = default;
    CUgraph_st(const CUgraph_st&) = delete;
    CUgraph_st& operator=(const CUgraph_st&) = delete;
    ~CUgraph_st() = default;

    std::vector<std::unique_ptr<CUgraphNode_st>> nodes;  // in the order they were added
    CUgraphNode_st* owner = nullptr;                     // the child-graph or conditional node it is the body of
    std::vector<CUgraphNode_st*> order;                  // a topological order, filled by instantiation
    // Held by the one executable graph of a graph with memory nodes.
    std::weak_ptr<void> memory_exec;
};

struct CUgraphNode_st {
    cudaGraphNodeType type = cudaGraphNodeTypeEmpty;
    CUgraph_st* graph = nullptr;
    std::vector<CUgraphNode_st*> dependencies;  // in the order they were added
    std::vector<CUgraphNode_st*> dependents;
    const CUgraphNode_st* original = nullptr;  // the node this one is a clone of

    // Kernel.
    std::unique_ptr<qorcurt::detail::kernel_args> args;
    dim3 grid{};
    dim3 block{};
    std::size_t shared_bytes = 0;
    // Memcpy.
    void* dst = nullptr;
    const void* src = nullptr;
    std::size_t bytes = 0;
    cudaMemcpyKind kind = cudaMemcpyDefault;
    bool pitched = false;  // a copy of cudaMemcpy3D's form, in copy3d
    cudaMemcpy3DParms copy3d{};
    // Memset, host, event record and wait, free.
    cudaMemsetParams memset{};
    cudaHostNodeParams host{};
    cudaEvent_t event = nullptr;
    void* freed = nullptr;
    // Memory alloc.
    std::shared_ptr<qorcurt::internal::graph_allocation> allocation;
    // Child graph (one body) and conditional (its bodies).
    std::vector<std::unique_ptr<CUgraph_st>> bodies;
    cudaGraphConditionalHandle handle = 0;
    cudaGraphConditionalNodeType condition = cudaGraphCondTypeIf;
    // Captured stream work of another kind (a 2D copy, a callback): it runs
    // as it would have run on the stream.
    qorcurt::detail::stream_work work;
    bool enabled = true;
};

struct CUgraphExec_st;

namespace qorcurt::internal {

// One capture: the graph it builds, who began it and how, the streams in it.
struct capture_sequence {
    unsigned long long id = 0;
    cudaGraph_t graph = nullptr;
    bool owns_graph = true;  // false for a capture into the caller's graph
    cudaStreamCaptureMode mode = cudaStreamCaptureModeGlobal;
    std::thread::id thread;
    std::uintptr_t origin = 0;
    bool invalidated = false;
    std::vector<std::uintptr_t> streams;  // the origin and the streams that joined
};

// The registry of live graphs, nodes and executable graphs.
bool live_graph(const CUgraph_st* graph);
bool live_node(const CUgraphNode_st* node);
bool live_exec(const CUgraphExec_st* exec);
void forget_graph(const CUgraph_st* graph);  // with its nodes and bodies, recursively

cudaGraph_t new_graph();
void destroy_graph(cudaGraph_t graph);
// Adds node to graph after dependencies (checked: members of graph, no
// repeats) and stores it in out.
cudaError_t add_node(cudaGraphNode_t* out, cudaGraph_t graph, std::unique_ptr<CUgraphNode_st> node,
                     const cudaGraphNode_t* dependencies, std::size_t count);
// A deep copy; original links each node of the copy to its source.
std::unique_ptr<CUgraph_st> copy_graph(const CUgraph_st& graph, bool link_originals);
// Fills order in graph and its bodies; false when there is a cycle.
bool order_graph(CUgraph_st& graph);
// Runs an ordered graph's nodes, the first failure stopping it.
cudaError_t run_graph(const CUgraph_st& graph);

// Whether handle was created for graph (or for the graph it is a body of).
bool known_condition(cudaGraphConditionalHandle handle, const CUgraph_st* graph);
// The parameter setters of graphs.cpp, which the executable graph's share.
cudaError_t set_node_kernel(CUgraphNode_st& node, const cudaKernelNodeParams* params);
cudaError_t set_node_memcpy(CUgraphNode_st& node, void* dst, const void* src, std::size_t bytes, cudaMemcpyKind kind);
cudaError_t set_node_copy3d(CUgraphNode_st& node, const cudaMemcpy3DParms* params);
cudaError_t set_node_memset(CUgraphNode_st& node, const cudaMemsetParams* params);
cudaError_t set_node_host(CUgraphNode_st& node, const cudaHostNodeParams* params);
// Runs one memset node's rows, one pitched copy node's rows.
cudaError_t run_memset(const cudaMemsetParams& p);
cudaError_t run_copy3d(const cudaMemcpy3DParms& p);

// Device code's setting of a condition, and each launch's reset to defaults.
void set_condition(cudaGraphConditionalHandle handle, unsigned int value);
unsigned int condition_value(cudaGraphConditionalHandle handle);
void reset_conditions(const CUgraph_st& graph);

// The capture's graph gets node after the stream's last nodes in it.
cudaError_t capture_node(cudaStream_t stream, std::unique_ptr<CUgraphNode_st> node);
// Whether stream is capturing, which cudaGraphLaunch must know.
bool capturing(cudaStream_t stream);
// Work that cannot be captured invalidates the capture
// (cudaErrorStreamCaptureUnsupported).
cudaError_t refuse_if_capturing(cudaStream_t stream);

// Graph memory nodes (graph_memory.cpp).
// Whether graph has alloc or free nodes, which limits what may be done to it.
bool has_memory_nodes(const CUgraph_st& graph);
// The alloc and free nodes' runs: the block becomes live, or is freed.
cudaError_t run_alloc(const CUgraphNode_st& node);
cudaError_t run_free(const CUgraphNode_st& node);
// Before a relaunch with cudaGraphInstantiateFlagAutoFreeOnLaunch: the
// blocks still live from the last launch are freed.
void free_unfreed(const CUgraph_st& graph);
// Capture of cudaMallocAsync and cudaFreeAsync: alloc and free nodes.
cudaError_t capture_alloc(cudaStream_t stream, int device, std::size_t bytes, void** ptr);
// False when ptr is no graph allocation (the capture is then invalidated).
bool capture_free(cudaStream_t stream, void* ptr, cudaError_t& result);

}  // namespace qorcurt::internal
