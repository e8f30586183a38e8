// Graph memory nodes: an alloc node's address is fixed when it is made and
// its memory is live only from the node's run to its free, as the memory
// checker sees it; the documented limits of graphs with memory nodes; the
// capture of stream-ordered allocation into these nodes; the figures.
#include "support.hpp"

#include <cuda_runtime.h>

#include <string>
#include <vector>

namespace {

constexpr int count = 256;
constexpr std::size_t bytes = count * sizeof(int);

cudaMemAllocNodeParams alloc_params(std::size_t size)
{
    cudaMemAllocNodeParams p{};
    p.poolProps.allocType = cudaMemAllocationTypePinned;
    p.poolProps.location = {cudaMemLocationTypeDevice, 0};
    p.bytesize = size;
    return p;
}

unsigned long long figure(cudaGraphMemAttributeType a)
{
    unsigned long long v = 0;
    EXPECT_EQ(cudaDeviceGetGraphMemAttribute(0, a, &v), cudaSuccess);
    return v;
}

// alloc -> memset -> copy out -> free, or without the free.
struct memory_graph {
    cudaGraph_t graph = nullptr;
    cudaGraphNode_t alloc = nullptr, set = nullptr, copy = nullptr, free = nullptr;
    int* p = nullptr;

    memory_graph(int* out, unsigned char value, bool with_free)
    {
        EXPECT_EQ(cudaGraphCreate(&graph, 0), cudaSuccess);
        cudaMemAllocNodeParams a = alloc_params(bytes);
        EXPECT_EQ(cudaGraphAddMemAllocNode(&alloc, graph, nullptr, 0, &a), cudaSuccess);
        p = static_cast<int*>(a.dptr);
        const cudaMemsetParams m{p, 0, value, 1, bytes, 1};
        EXPECT_EQ(cudaGraphAddMemsetNode(&set, graph, &alloc, 1, &m), cudaSuccess);
        EXPECT_EQ(cudaGraphAddMemcpyNode1D(&copy, graph, &set, 1, out, p, bytes, cudaMemcpyDeviceToDevice),
                  cudaSuccess);
        if (with_free) {
            EXPECT_EQ(cudaGraphAddMemFreeNode(&free, graph, &copy, 1, p), cudaSuccess);
        }
    }
    ~memory_graph() { cudaGraphDestroy(graph); }
    memory_graph(const memory_graph&) = delete;
    memory_graph& operator=(const memory_graph&) = delete;
};

bool all_bytes(const std::vector<int>& v, unsigned char b)
{
    const int want = b * 0x01010101;
    for (const int x : v)
        if (x != want) return false;
    return true;
}

TEST(GraphMemory, AnAllocNodesMemoryIsLiveOnlyWhileItsGraphRuns)
{
    const unsigned long long reserved_before = figure(cudaGraphMemAttrReservedMemCurrent);
    doriduz_test::device_vector<int> out(count);
    cudaGraphExec_t exec = nullptr;
    {
        memory_graph g(out.get(), 0x5A, true);
        cudaMemAllocNodeParams got{};
        ASSERT_EQ(cudaGraphMemAllocNodeGetParams(g.alloc, &got), cudaSuccess);
        EXPECT_EQ(got.dptr, g.p);
        EXPECT_EQ(got.bytesize, bytes);
        void* freed = nullptr;
        ASSERT_EQ(cudaGraphMemFreeNodeGetParams(g.free, &freed), cudaSuccess);
        EXPECT_EQ(freed, g.p);
        EXPECT_GE(figure(cudaGraphMemAttrReservedMemCurrent), reserved_before + bytes);
        ASSERT_EQ(cudaGraphInstantiate(&exec, g.graph, 0), cudaSuccess);
    }
    // The graph is gone; its executable graph keeps the block and its address.
    for (int launch = 0; launch < 3; ++launch) {
        ASSERT_EQ(cudaMemset(out.get(), 0, bytes), cudaSuccess);
        ASSERT_EQ(cudaGraphLaunch(exec, nullptr), cudaSuccess) << launch;
        EXPECT_TRUE(all_bytes(out.to_host(), 0x5A)) << launch;
        EXPECT_EQ(figure(cudaGraphMemAttrUsedMemCurrent), 0U);
    }
    EXPECT_GE(figure(cudaGraphMemAttrUsedMemHigh), bytes);
    ASSERT_EQ(cudaGraphExecDestroy(exec), cudaSuccess);
    EXPECT_EQ(figure(cudaGraphMemAttrReservedMemCurrent), reserved_before);
    unsigned long long zero = 0;
    EXPECT_EQ(cudaDeviceSetGraphMemAttribute(0, cudaGraphMemAttrUsedMemHigh, &zero), cudaSuccess);
    EXPECT_EQ(figure(cudaGraphMemAttrUsedMemHigh), 0U);
}

void read_kf(const int* p, int* out) { *out = p[threadIdx.x]; }

// Outside its graph's run the memory is freed memory to the checker.
TEST(GraphMemory, UseAfterTheFreeNodeIsAnIllegalAddress)
{
    int* out = nullptr;  // the reset frees it
    ASSERT_EQ(cudaMalloc(&out, bytes), cudaSuccess);
    memory_graph g(out, 1, true);
    cudaGraphExec_t exec = nullptr;
    ASSERT_EQ(cudaGraphInstantiate(&exec, g.graph, 0), cudaSuccess);
    ASSERT_EQ(cudaGraphLaunch(exec, nullptr), cudaSuccess);
    testing::internal::CaptureStderr();
    EXPECT_EQ(qorcurt::launch(read_kf, dim3(1), dim3(1), static_cast<const int*>(g.p), out), cudaErrorIllegalAddress);
    static_cast<void>(testing::internal::GetCapturedStderr());
    EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress);
    EXPECT_EQ(cudaGraphExecDestroy(exec), cudaSuccess);
    ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
}

// Memory the graph does not free stays live after it, for later work, until
// cudaFree, cudaFreeAsync or the automatic free of a relaunch.
TEST(GraphMemory, UnfreedMemoryOutlivesTheLaunchUntilFreed)
{
    doriduz_test::device_vector<int> out(count);
    doriduz_test::device_vector<int> seen(1);
    memory_graph g(out.get(), 7, false);
    for (const unsigned long long flags :
         {0ULL, static_cast<unsigned long long>(cudaGraphInstantiateFlagAutoFreeOnLaunch)}) {
        cudaGraphExec_t exec = nullptr;
        ASSERT_EQ(cudaGraphInstantiate(&exec, g.graph, flags), cudaSuccess);
        ASSERT_EQ(cudaGraphLaunch(exec, nullptr), cudaSuccess);
        EXPECT_GE(figure(cudaGraphMemAttrUsedMemCurrent), bytes);
        ASSERT_EQ(qorcurt::launch(read_kf, dim3(1), dim3(1), static_cast<const int*>(g.p), seen.get()), cudaSuccess);
        EXPECT_EQ(seen.to_host()[0], 0x07070707);
        if (flags == 0) {
            // Still allocated: the relaunch is refused, with a line.
            testing::internal::CaptureStderr();
            EXPECT_EQ(cudaGraphLaunch(exec, nullptr), cudaErrorInvalidValue);
            EXPECT_NE(testing::internal::GetCapturedStderr().find("still live"), std::string::npos);
            EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
            EXPECT_EQ(cudaFree(g.p), cudaSuccess);
        } else {
            ASSERT_EQ(cudaGraphLaunch(exec, nullptr), cudaSuccess);
            EXPECT_EQ(cudaFreeAsync(g.p, nullptr), cudaSuccess);
            EXPECT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess);
        }
        EXPECT_EQ(figure(cudaGraphMemAttrUsedMemCurrent), 0U);
        EXPECT_EQ(cudaGraphExecDestroy(exec), cudaSuccess);
    }
}

TEST(GraphMemory, TheDocumentedLimitsAndErrors)
{
    doriduz_test::device_vector<int> out(count);
    memory_graph g(out.get(), 3, true);
    cudaGraphNode_t node = nullptr;
    cudaMemAllocNodeParams empty = alloc_params(0);
    cudaMemAllocNodeParams elsewhere = alloc_params(64);
    elsewhere.poolProps.location.id = 99;
    const cudaMemAccessDesc read_only{{cudaMemLocationTypeDevice, 0}, cudaMemAccessFlagsProtRead};
    cudaMemAllocNodeParams read = alloc_params(64);
    read.accessDescs = &read_only;
    read.accessDescCount = 1;
    cudaGraphExec_t first = nullptr;
    cudaGraphExec_t second = nullptr;
    cudaGraph_t clone = nullptr;
    cudaGraph_t parent = nullptr;
    ASSERT_EQ(cudaGraphCreate(&parent, 0), cudaSuccess);
    ASSERT_EQ(cudaGraphInstantiate(&first, g.graph, 0), cudaSuccess);
    cudaMemAllocNodeParams wrong{};
    void* freed = nullptr;
    struct row {
        const char* what;
        cudaError_t got, want;
    };
    const row rows[] = {
        {"no bytes", cudaGraphAddMemAllocNode(&node, g.graph, nullptr, 0, &empty), cudaErrorInvalidValue},
        {"no such device", cudaGraphAddMemAllocNode(&node, g.graph, nullptr, 0, &elsewhere), cudaErrorInvalidValue},
        {"read-only access", cudaGraphAddMemAllocNode(&node, g.graph, nullptr, 0, &read), cudaErrorInvalidValue},
        {"free twice in one graph", cudaGraphAddMemFreeNode(&node, g.graph, &g.free, 1, g.p), cudaErrorInvalidValue},
        {"free what no alloc node gave", cudaGraphAddMemFreeNode(&node, g.graph, nullptr, 0, out.get()),
         cudaErrorInvalidValue},
        {"alloc params of a free node", cudaGraphMemAllocNodeGetParams(g.free, &wrong), cudaErrorInvalidValue},
        {"free params of an alloc node", cudaGraphMemFreeNodeGetParams(g.alloc, &freed), cudaErrorInvalidValue},
        {"a second executable graph", cudaGraphInstantiate(&second, g.graph, 0), cudaErrorNotSupported},
        {"clone", cudaGraphClone(&clone, g.graph), cudaErrorNotSupported},
        {"child graph", cudaGraphAddChildGraphNode(&node, parent, nullptr, 0, g.graph), cudaErrorNotSupported},
        {"destroy a node", cudaGraphDestroyNode(g.set), cudaErrorNotSupported},
        {"remove an edge", cudaGraphRemoveDependencies(g.graph, &g.set, &g.copy, nullptr, 1), cudaErrorNotSupported},
    };
    for (const row& r : rows) EXPECT_EQ(r.got, r.want) << r.what;
    static_cast<void>(cudaGetLastError());
    // Once the first executable graph is gone, another may be made.
    EXPECT_EQ(cudaGraphExecDestroy(first), cudaSuccess);
    EXPECT_EQ(cudaGraphInstantiate(&second, g.graph, 0), cudaSuccess);
    EXPECT_EQ(cudaGraphExecDestroy(second), cudaSuccess);
    EXPECT_EQ(cudaGraphDestroy(parent), cudaSuccess);
}

void scale_kf(int* p, int n, int factor)
{
    const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    if (i < n) p[i] = i * factor;
}

// cudaMallocAsync and cudaFreeAsync in a capture are alloc and free nodes:
// each replay allocates and frees again, at the same address.
TEST(GraphMemory, CapturedStreamOrderedAllocationBecomesMemoryNodes)
{
    cudaStream_t s = nullptr;
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    doriduz_test::device_vector<int> out(count);
    int* p = nullptr;
    ASSERT_EQ(cudaStreamBeginCapture(s, cudaStreamCaptureModeGlobal), cudaSuccess);
    ASSERT_EQ(cudaMallocAsync(&p, bytes, s), cudaSuccess);
    ASSERT_EQ(qorcurt::launch_on(s, scale_kf, dim3(count / 64), dim3(64), 0, p, count, 3), cudaSuccess);
    ASSERT_EQ(cudaMemcpyAsync(out.get(), p, bytes, cudaMemcpyDeviceToDevice, s), cudaSuccess);
    ASSERT_EQ(cudaFreeAsync(p, s), cudaSuccess);
    cudaGraph_t graph = nullptr;
    ASSERT_EQ(cudaStreamEndCapture(s, &graph), cudaSuccess);
    std::size_t n = 0;
    ASSERT_EQ(cudaGraphGetNodes(graph, nullptr, &n), cudaSuccess);
    std::vector<cudaGraphNode_t> nodes(n);
    ASSERT_EQ(cudaGraphGetNodes(graph, nodes.data(), &n), cudaSuccess);
    std::vector<cudaGraphNodeType> types;
    for (cudaGraphNode_t node : nodes) {
        cudaGraphNodeType t{};
        ASSERT_EQ(cudaGraphNodeGetType(node, &t), cudaSuccess);
        types.push_back(t);
    }
    ASSERT_EQ(types.size(), 4U);
    EXPECT_EQ(types.front(), cudaGraphNodeTypeMemAlloc);
    EXPECT_EQ(types.back(), cudaGraphNodeTypeMemFree);
    cudaMemAllocNodeParams a{};
    ASSERT_EQ(cudaGraphMemAllocNodeGetParams(nodes.front(), &a), cudaSuccess);
    EXPECT_EQ(a.dptr, p);
    cudaGraphExec_t exec = nullptr;
    ASSERT_EQ(cudaGraphInstantiate(&exec, graph, 0), cudaSuccess);
    for (int replay = 0; replay < 3; ++replay) {
        ASSERT_EQ(cudaMemsetAsync(out.get(), 0, bytes, s), cudaSuccess);
        ASSERT_EQ(cudaGraphLaunch(exec, s), cudaSuccess);
        ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
        const std::vector<int> got = out.to_host();
        for (int i = 0; i < count; ++i) ASSERT_EQ(got[static_cast<std::size_t>(i)], 3 * i) << replay;
    }
    EXPECT_EQ(cudaGraphExecDestroy(exec), cudaSuccess);
    EXPECT_EQ(cudaGraphDestroy(graph), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
}

}  // namespace
