// Graphs built by hand: the order nodes run in, their own copies of kernel
// arguments, queries and edges, clones, executable graphs' setters and
// update, child graphs, events, conditional nodes, bad handles.
#include "support.hpp"

#include <qorcurt/checks.hpp>

#include <string>
#include <vector>

namespace {

__global__ void add_kf(int* out, int n, int value)
{
    const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    if (i < n) out[i] += value;
}

__global__ void count_down_kf(int* counter, cudaGraphConditionalHandle handle)
{
    --*counter;
    cudaGraphSetConditional(handle, *counter > 0 ? 1u : 0u);
}

const bool registered = qorcurt::detail::register_kernel(add_kf) && qorcurt::detail::register_kernel(count_down_kf);

std::string order;
void append(void* letter) { order += *static_cast<const char*>(letter); }

cudaGraphNode_t host_node(cudaGraph_t g, std::vector<cudaGraphNode_t> deps, const char* letter)
{
    cudaGraphNode_t n = nullptr;
    const cudaHostNodeParams p{append, const_cast<char*>(letter)};
    EXPECT_EQ(cudaGraphAddHostNode(&n, g, deps.data(), deps.size(), &p), cudaSuccess);
    return n;
}

// A kernel node adding value to n ints of out; the argument variables die here.
cudaGraphNode_t add_node(cudaGraph_t g, std::vector<cudaGraphNode_t> deps, int* out, int n, int value)
{
    void* args[] = {&out, &n, &value};
    const cudaKernelNodeParams p{reinterpret_cast<void*>(add_kf), dim3(2), dim3(32), 0, args, nullptr};
    cudaGraphNode_t node = nullptr;
    EXPECT_EQ(cudaGraphAddKernelNode(&node, g, deps.data(), deps.size(), &p), cudaSuccess);
    return node;
}

std::vector<int> read(const int* d, int n)
{
    std::vector<int> h(static_cast<std::size_t>(n));
    EXPECT_EQ(cudaMemcpy(h.data(), d, h.size() * sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
    return h;
}

class Graphs : public testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(registered);
        qorcurt::set_deferred_mode(GetParam());
        order.clear();
        ASSERT_EQ(cudaGraphCreate(&graph, 0), cudaSuccess);
        ASSERT_EQ(cudaMalloc(&data, 64 * sizeof(int)), cudaSuccess);
        ASSERT_EQ(cudaMemset(data, 0, 64 * sizeof(int)), cudaSuccess);
        ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
    }
    void TearDown() override
    {
        EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
        EXPECT_EQ(cudaFree(data), cudaSuccess);
        EXPECT_EQ(cudaGraphDestroy(graph), cudaSuccess);
        qorcurt::set_deferred_mode(false);
    }

    cudaGraph_t graph = nullptr;
    int* data = nullptr;
    cudaStream_t stream = nullptr;
};

TEST_P(Graphs, NodesRunInAnOrderThatRespectsEveryEdgeAsOnePieceOfTheStreamsWork)
{
    // Added out of order: D after B and C, which follow A; E alone.
    const cudaGraphNode_t a = host_node(graph, {}, "A");
    const cudaGraphNode_t e = host_node(graph, {}, "E");
    const cudaGraphNode_t c = host_node(graph, {a}, "C");
    const cudaGraphNode_t b = host_node(graph, {a}, "B");
    const cudaGraphNode_t d = host_node(graph, {b, c}, "D");
    const cudaGraphNode_t k = add_node(graph, {d}, data, 40, 5);
    static_cast<void>(e);
    static_cast<void>(k);
    cudaGraphExec_t exec = nullptr;
    ASSERT_EQ(cudaGraphInstantiate(&exec, graph, 0), cudaSuccess);
    for (int round = 0; round < 3; ++round) ASSERT_EQ(cudaGraphLaunch(exec, stream), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    ASSERT_EQ(order.size(), 15u);
    for (int round = 0; round < 3; ++round) {
        const std::string r = order.substr(static_cast<std::size_t>(round) * 5, 5);
        EXPECT_LT(r.find('A'), r.find('B')) << r;
        EXPECT_LT(r.find('A'), r.find('C')) << r;
        EXPECT_LT(r.find('B'), r.find('D')) << r;
        EXPECT_LT(r.find('C'), r.find('D')) << r;
    }
    const std::vector<int> h = read(data, 64);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(h[static_cast<std::size_t>(i)], i < 40 ? 15 : 0) << i;
    EXPECT_EQ(cudaGraphExecDestroy(exec), cudaSuccess);
}

TEST_P(Graphs, QueriesEdgesClonesAndDestroyedNodes)
{
    const cudaGraphNode_t a = host_node(graph, {}, "A");
    const cudaGraphNode_t b = host_node(graph, {a}, "B");
    cudaGraphNode_t c = nullptr;
    ASSERT_EQ(cudaGraphAddEmptyNode(&c, graph, &a, 1), cudaSuccess);
    std::size_t n = 0;
    ASSERT_EQ(cudaGraphGetNodes(graph, nullptr, &n), cudaSuccess);
    EXPECT_EQ(n, 3u);
    ASSERT_EQ(cudaGraphGetRootNodes(graph, nullptr, &n), cudaSuccess);
    EXPECT_EQ(n, 1u);
    cudaGraphNode_t from[4] = {}, to[4] = {};
    n = 4;
    ASSERT_EQ(cudaGraphGetEdges(graph, from, to, &n), cudaSuccess);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(from[0], a);
    EXPECT_EQ(to[0], b);
    EXPECT_EQ(to[2], nullptr);  // entries past the edges are cleared
    cudaGraphNodeType type{};
    ASSERT_EQ(cudaGraphNodeGetType(c, &type), cudaSuccess);
    EXPECT_EQ(type, cudaGraphNodeTypeEmpty);

    // An edge that exists already, or joins a node to itself, is refused.
    EXPECT_EQ(cudaGraphAddDependencies(graph, &a, &b, 1), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGraphAddDependencies(graph, &a, &a, 1), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGraphRemoveDependencies(graph, &b, &c, 1), cudaErrorInvalidValue);
    cudaGetLastError();
    ASSERT_EQ(cudaGraphAddDependencies(graph, &b, &c, 1), cudaSuccess);
    ASSERT_EQ(cudaGraphNodeGetDependencies(c, nullptr, &n), cudaSuccess);
    EXPECT_EQ(n, 2u);

    cudaGraph_t clone = nullptr;
    ASSERT_EQ(cudaGraphClone(&clone, graph), cudaSuccess);
    cudaGraphNode_t cb = nullptr;
    ASSERT_EQ(cudaGraphNodeFindInClone(&cb, b, clone), cudaSuccess);
    ASSERT_EQ(cudaGraphNodeGetDependentNodes(cb, nullptr, &n), cudaSuccess);
    EXPECT_EQ(n, 1u);
    EXPECT_NE(cb, b);

    // Destroying b takes its edges; the clone keeps its own.
    ASSERT_EQ(cudaGraphDestroyNode(b), cudaSuccess);
    ASSERT_EQ(cudaGraphNodeGetDependentNodes(a, nullptr, &n), cudaSuccess);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(cudaGraphNodeGetType(b, &type), cudaErrorInvalidValue);
    cudaGetLastError();
    cudaGraphExec_t exec = nullptr;
    ASSERT_EQ(cudaGraphInstantiate(&exec, clone, 0), cudaSuccess);
    ASSERT_EQ(cudaGraphLaunch(exec, stream), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    EXPECT_EQ(order, "AB");
    EXPECT_EQ(cudaGraphExecDestroy(exec), cudaSuccess);
    EXPECT_EQ(cudaGraphDestroy(clone), cudaSuccess);
}

TEST_P(Graphs, ACycleIsRefusedAtInstantiation)
{
    const cudaGraphNode_t a = host_node(graph, {}, "A");
    const cudaGraphNode_t b = host_node(graph, {a}, "B");
    ASSERT_EQ(cudaGraphAddDependencies(graph, &b, &a, 1), cudaSuccess);
    cudaGraphExec_t exec = nullptr;
    cudaGraphInstantiateParams p{};
    EXPECT_EQ(cudaGraphInstantiateWithParams(&exec, graph, &p), cudaErrorInvalidValue);
    EXPECT_EQ(p.result_out, cudaGraphInstantiateInvalidStructure);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
}

TEST_P(Graphs, ExecSettersChangeLaterLaunchesAndUpdateReportsWhatItCannotTake)
{
    const cudaGraphNode_t k = add_node(graph, {}, data, 8, 1);
    cudaGraphExec_t exec = nullptr;
    ASSERT_EQ(cudaGraphInstantiate(&exec, graph, nullptr, nullptr, 0), cudaSuccess);
    ASSERT_EQ(cudaGraphLaunch(exec, stream), cudaSuccess);  // may still wait in deferred mode
    int* out = data + 8;
    int n = 8, value = 100;
    void* args[] = {&out, &n, &value};
    const cudaKernelNodeParams p{reinterpret_cast<void*>(add_kf), dim3(1), dim3(8), 0, args, nullptr};
    ASSERT_EQ(cudaGraphExecKernelNodeSetParams(exec, k, &p), cudaSuccess);
    ASSERT_EQ(cudaGraphLaunch(exec, stream), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    std::vector<int> h = read(data, 16);
    EXPECT_EQ(h[0], 1);
    EXPECT_EQ(h[8], 100);

    // The same topology with new parameters updates; another does not.
    cudaGraph_t same = nullptr;
    ASSERT_EQ(cudaGraphCreate(&same, 0), cudaSuccess);
    add_node(same, {}, data, 8, 20);
    cudaGraphExecUpdateResultInfo info{};
    ASSERT_EQ(cudaGraphExecUpdate(exec, same, &info), cudaSuccess);
    EXPECT_EQ(info.result, cudaGraphExecUpdateSuccess);
    ASSERT_EQ(cudaGraphLaunch(exec, stream), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    EXPECT_EQ(read(data, 1)[0], 21);

    struct {
        const char* what;
        int extra_nodes;
        bool host_instead;
        cudaGraphExecUpdateResult result;
    } const cases[] = {
        {"a node more", 1, false, cudaGraphExecUpdateErrorTopologyChanged},
        {"another node type", 0, true, cudaGraphExecUpdateErrorNodeTypeChanged},
    };
    for (const auto& c : cases) {
        cudaGraph_t other = nullptr;
        ASSERT_EQ(cudaGraphCreate(&other, 0), cudaSuccess);
        const cudaGraphNode_t first = c.host_instead ? host_node(other, {}, "H") : add_node(other, {}, data, 8, 1);
        for (int i = 0; i < c.extra_nodes; ++i) host_node(other, {first}, "X");
        EXPECT_EQ(cudaGraphExecUpdate(exec, other, &info), cudaErrorGraphExecUpdateFailure) << c.what;
        EXPECT_EQ(info.result, c.result) << c.what;
        EXPECT_EQ(cudaGetLastError(), cudaErrorGraphExecUpdateFailure);
        EXPECT_EQ(cudaGraphDestroy(other), cudaSuccess);
    }
    EXPECT_EQ(cudaGraphDestroy(same), cudaSuccess);
    EXPECT_EQ(cudaGraphExecDestroy(exec), cudaSuccess);
}

TEST_P(Graphs, MemsetCopyChildGraphAndEventNodes)
{
    int* copy = nullptr;
    ASSERT_EQ(cudaMalloc(&copy, 64 * sizeof(int)), cudaSuccess);
    // Rows 0 and 2 of a 4-int pitch, 3 elements of 4 bytes each.
    const cudaMemsetParams set{data, 8 * sizeof(int), 0x01020304u, 4, 3, 2};
    cudaGraphNode_t s = nullptr, m = nullptr, child = nullptr, rec = nullptr;
    ASSERT_EQ(cudaGraphAddMemsetNode(&s, graph, nullptr, 0, &set), cudaSuccess);
    cudaGraph_t body = nullptr;
    ASSERT_EQ(cudaGraphCreate(&body, 0), cudaSuccess);
    add_node(body, {}, data, 3, 1);
    ASSERT_EQ(cudaGraphAddChildGraphNode(&child, graph, &s, 1, body), cudaSuccess);
    ASSERT_EQ(cudaGraphDestroy(body), cudaSuccess);  // the node holds its own copy
    ASSERT_EQ(cudaGraphAddMemcpyNode1D(&m, graph, &child, 1, copy, data, 16 * sizeof(int), cudaMemcpyDeviceToDevice),
              cudaSuccess);
    cudaEvent_t done = nullptr;
    ASSERT_EQ(cudaEventCreate(&done), cudaSuccess);
    ASSERT_EQ(cudaGraphAddEventRecordNode(&rec, graph, &m, 1, done), cudaSuccess);
    cudaGraphExec_t exec = nullptr;
    ASSERT_EQ(cudaGraphInstantiate(&exec, graph, 0), cudaSuccess);
    ASSERT_EQ(cudaGraphLaunch(exec, stream), cudaSuccess);
    ASSERT_EQ(cudaEventSynchronize(done), cudaSuccess);
    const std::vector<int> h = read(copy, 16);
    for (int i = 0; i < 16; ++i) {
        const bool set_here = (i < 3) || (i >= 8 && i < 11);
        const int expected = set_here ? 0x01020304 + (i < 3 ? 1 : 0) : 0;
        EXPECT_EQ(h[static_cast<std::size_t>(i)], expected) << i;
    }
    EXPECT_EQ(cudaGraphExecDestroy(exec), cudaSuccess);
    EXPECT_EQ(cudaEventDestroy(done), cudaSuccess);
    EXPECT_EQ(cudaFree(copy), cudaSuccess);
}

TEST_P(Graphs, ConditionalBodiesRunAsTheirConditionSays)
{
    int* counter = data;
    ASSERT_EQ(cudaMemcpy(counter, std::vector<int>{4}.data(), sizeof(int), cudaMemcpyHostToDevice), cudaSuccess);
    cudaGraphConditionalHandle handle = 0;
    ASSERT_EQ(cudaGraphConditionalHandleCreate(&handle, graph, 1, cudaGraphCondAssignDefault), cudaSuccess);
    cudaGraphNodeParams p{};
    p.type = cudaGraphNodeTypeConditional;
    p.conditional.handle = handle;
    p.conditional.type = cudaGraphCondTypeWhile;
    p.conditional.size = 1;
    cudaGraph_t bodies[1] = {};
    p.conditional.phGraph_out = bodies;
    cudaGraphNode_t loop = nullptr;
    ASSERT_EQ(cudaGraphAddNode(&loop, graph, nullptr, 0, &p), cudaSuccess);
    void* args[] = {&counter, &handle};
    const cudaKernelNodeParams k{reinterpret_cast<void*>(count_down_kf), dim3(1), dim3(1), 0, args, nullptr};
    cudaGraphNode_t step = nullptr;
    ASSERT_EQ(cudaGraphAddKernelNode(&step, bodies[0], nullptr, 0, &k), cudaSuccess);
    host_node(bodies[0], {step}, "w");
    cudaGraphExec_t exec = nullptr;
    ASSERT_EQ(cudaGraphInstantiate(&exec, graph, 0), cudaSuccess);
    ASSERT_EQ(cudaGraphLaunch(exec, stream), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    EXPECT_EQ(order, "wwww");
    EXPECT_EQ(read(counter, 1)[0], 0);

    // Sizes a conditional node cannot have.
    p.conditional.size = 2;
    EXPECT_EQ(cudaGraphAddNode(&loop, graph, nullptr, 0, &p), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGraphExecDestroy(exec), cudaSuccess);
}

INSTANTIATE_TEST_SUITE_P(ImmediateAndDeferred, Graphs, testing::Bool());

TEST(GraphErrors, BadHandlesAndParametersAreRefused)
{
    cudaGraph_t g = nullptr;
    ASSERT_EQ(cudaGraphCreate(&g, 0), cudaSuccess);
    cudaGraphNode_t n = nullptr;
    int unknown_kernel_stand_in = 0;
    const cudaKernelNodeParams unknown{&unknown_kernel_stand_in, dim3(1), dim3(1), 0, nullptr, nullptr};
    const cudaHostNodeParams no_function{nullptr, nullptr};
    const cudaMemsetParams bad_size{&unknown_kernel_stand_in, 0, 0, 3, 1, 1};
    cudaGraphNode_t foreign = nullptr;
    cudaGraph_t other = nullptr;
    ASSERT_EQ(cudaGraphCreate(&other, 0), cudaSuccess);
    ASSERT_EQ(cudaGraphAddEmptyNode(&foreign, other, nullptr, 0), cudaSuccess);
    struct {
        const char* what;
        cudaError_t result;
        cudaError_t expected;
    } const cases[] = {
        {"flags", cudaGraphCreate(&g, 1), cudaErrorInvalidValue},
        {"kernel unknown by address", cudaGraphAddKernelNode(&n, g, nullptr, 0, &unknown),
         cudaErrorInvalidDeviceFunction},
        {"host node without function", cudaGraphAddHostNode(&n, g, nullptr, 0, &no_function), cudaErrorInvalidValue},
        {"memset element of 3 bytes", cudaGraphAddMemsetNode(&n, g, nullptr, 0, &bad_size), cudaErrorInvalidValue},
        {"dependency of another graph", cudaGraphAddEmptyNode(&n, g, &foreign, 1), cudaErrorInvalidValue},
        {"no graph", cudaGraphAddEmptyNode(&n, nullptr, nullptr, 0), cudaErrorInvalidValue},
        {"launch of no exec", cudaGraphLaunch(nullptr, nullptr), cudaErrorInvalidValue},
        {"instantiate for the device",
         cudaGraphInstantiate(reinterpret_cast<cudaGraphExec_t*>(&n), g, cudaGraphInstantiateFlagDeviceLaunch),
         cudaErrorNotSupported},
    };
    for (const auto& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
    cudaGetLastError();
    EXPECT_EQ(cudaGraphDestroy(other), cudaSuccess);
    EXPECT_EQ(cudaGraphDestroy(g), cudaSuccess);
    EXPECT_EQ(cudaGraphDestroy(g), cudaErrorInvalidValue);
    cudaGetLastError();
}

TEST(GraphErrors, GraphMemoryFiguresAreZeroAndOnlyHighWaterMarksReset)
{
    unsigned long long v = 1;
    EXPECT_EQ(cudaDeviceGetGraphMemAttribute(0, cudaGraphMemAttrUsedMemCurrent, &v), cudaSuccess);
    EXPECT_EQ(v, 0u);
    v = 0;
    EXPECT_EQ(cudaDeviceSetGraphMemAttribute(0, cudaGraphMemAttrUsedMemHigh, &v), cudaSuccess);
    EXPECT_EQ(cudaDeviceSetGraphMemAttribute(0, cudaGraphMemAttrUsedMemCurrent, &v), cudaErrorInvalidValue);
    EXPECT_EQ(cudaDeviceGraphMemTrim(99), cudaErrorInvalidDevice);
    cudaGetLastError();
    EXPECT_EQ(cudaDeviceGraphMemTrim(0), cudaSuccess);
}

}  // namespace
