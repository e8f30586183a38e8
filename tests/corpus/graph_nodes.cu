// A graph built node by node: copies in and out, a memset, a kernel given by
// address with its arguments as void*s, a host node, and a child graph that
// runs twice in the parent; then the kernel node's arguments are changed in
// the executable graph.
#include <cuda_runtime.h>
#include <vector>
#include "check.cuh"

__global__ void saxpy(int n, float a, const float* x, float* y)
{
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) y[i] = a * x[i] + y[i];
}

__global__ void add_one(float* y, int n)
{
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) y[i] += 1.0f;
}

struct host_state {
    int calls;
};

static void CUDART_CB on_host(void* data) { static_cast<host_state*>(data)->calls++; }

static cudaGraphNode_t add_saxpy(cudaGraph_t g, const cudaGraphNode_t* deps, size_t count, int n, float a, float* x,
                                 float* y)
{
    void* args[] = {&n, &a, &x, &y};
    cudaKernelNodeParams p = {};
    p.func = (void*)saxpy;
    p.gridDim = dim3((n + 255) / 256);
    p.blockDim = dim3(256);
    p.sharedMemBytes = 0;
    p.kernelParams = args;
    p.extra = nullptr;
    cudaGraphNode_t node;
    CUDA_CHECK(cudaGraphAddKernelNode(&node, g, deps, count, &p));
    return node;
}

int main()
{
    const int n = 4096;
    std::vector<float> hx(n), hy(n, -1.0f);
    for (int i = 0; i < n; ++i) hx[i] = static_cast<float>(i % 17);
    float *x, *y;
    CUDA_CHECK(cudaMalloc(&x, n * sizeof(float)));
    CUDA_CHECK(cudaMalloc(&y, n * sizeof(float)));

    cudaGraph_t child;
    CUDA_CHECK(cudaGraphCreate(&child, 0));
    cudaKernelNodeParams inc = {};
    int count = n;
    void* inc_args[] = {&y, &count};
    inc.func = (void*)add_one;
    inc.gridDim = dim3(n / 128);
    inc.blockDim = dim3(128);
    inc.kernelParams = inc_args;
    cudaGraphNode_t inc_node;
    CUDA_CHECK(cudaGraphAddKernelNode(&inc_node, child, nullptr, 0, &inc));

    cudaGraph_t graph;
    CUDA_CHECK(cudaGraphCreate(&graph, 0));
    cudaGraphNode_t copy_in, clear, kernel, twice[2], host, copy_out;
    cudaMemcpy3DParms in = {};
    in.srcPtr = make_cudaPitchedPtr(hx.data(), n * sizeof(float), n, 1);
    in.dstPtr = make_cudaPitchedPtr(x, n * sizeof(float), n, 1);
    in.extent = make_cudaExtent(n * sizeof(float), 1, 1);
    in.kind = cudaMemcpyHostToDevice;
    CUDA_CHECK(cudaGraphAddMemcpyNode(&copy_in, graph, nullptr, 0, &in));
    cudaMemsetParams set = {};
    set.dst = y;
    set.value = 0;
    set.elementSize = 4;
    set.width = n;
    set.height = 1;
    CUDA_CHECK(cudaGraphAddMemsetNode(&clear, graph, nullptr, 0, &set));
    cudaGraphNode_t both[] = {copy_in, clear};
    kernel = add_saxpy(graph, both, 2, n, 2.0f, x, y);
    CUDA_CHECK(cudaGraphAddChildGraphNode(&twice[0], graph, &kernel, 1, child));
    CUDA_CHECK(cudaGraphAddChildGraphNode(&twice[1], graph, &twice[0], 1, child));
    host_state state = {0};
    cudaHostNodeParams hp = {on_host, &state};
    CUDA_CHECK(cudaGraphAddHostNode(&host, graph, &twice[1], 1, &hp));
    CUDA_CHECK(
        cudaGraphAddMemcpyNode1D(&copy_out, graph, &host, 1, hy.data(), y, n * sizeof(float), cudaMemcpyDeviceToHost));

    size_t roots = 0;
    CUDA_CHECK(cudaGraphGetRootNodes(graph, nullptr, &roots));
    EXPECT(roots == 2);

    cudaStream_t stream;
    CUDA_CHECK(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking));
    cudaGraphExec_t exec;
    CUDA_CHECK(cudaGraphInstantiate(&exec, graph, nullptr, nullptr, 0));
    CUDA_CHECK(cudaGraphLaunch(exec, stream));
    CUDA_CHECK(cudaStreamSynchronize(stream));
    EXPECT(state.calls == 1);
    for (int i = 0; i < n; ++i) EXPECT(hy[i] == 2.0f * hx[i] + 2.0f);

    // Three times x instead of twice, for later launches only.
    int nn = n;
    float a = 3.0f;
    void* args[] = {&nn, &a, &x, &y};
    cudaKernelNodeParams p = {};
    p.func = (void*)saxpy;
    p.gridDim = dim3((n + 255) / 256);
    p.blockDim = dim3(256);
    p.kernelParams = args;
    CUDA_CHECK(cudaGraphExecKernelNodeSetParams(exec, kernel, &p));
    CUDA_CHECK(cudaGraphLaunch(exec, stream));
    CUDA_CHECK(cudaStreamSynchronize(stream));
    EXPECT(state.calls == 2);
    for (int i = 0; i < n; ++i) EXPECT(hy[i] == 3.0f * hx[i] + 2.0f);

    CUDA_CHECK(cudaGraphExecDestroy(exec));
    CUDA_CHECK(cudaGraphDestroy(graph));
    CUDA_CHECK(cudaGraphDestroy(child));
    CUDA_CHECK(cudaStreamDestroy(stream));
    CUDA_CHECK(cudaFree(x));
    CUDA_CHECK(cudaFree(y));
    std::printf("graph_nodes: built, launched twice with new arguments: OK\n");
    return 0;
}
