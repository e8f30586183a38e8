// A time-stepping loop of kernels captured once into a graph and replayed,
// then re-captured with a new coefficient and applied to the executable
// graph with cudaGraphExecUpdate.
#include <cuda_runtime.h>
#include <vector>
#include "check.cuh"

__global__ void relax(const float* in, float* out, int n, float k)
{
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i <= 0 || i >= n - 1) return;
    out[i] = in[i] + k * (in[i - 1] - 2.0f * in[i] + in[i + 1]);
}

__global__ void copy_edges(const float* in, float* out, int n)
{
    if (threadIdx.x == 0) {
        out[0] = in[0];
        out[n - 1] = in[n - 1];
    }
}

// Captures steps of relax between the two buffers on stream.
static cudaGraph_t capture_steps(cudaStream_t stream, float* a, float* b, int n, int steps, float k)
{
    cudaGraph_t graph;
    CUDA_CHECK(cudaStreamBeginCapture(stream, cudaStreamCaptureModeGlobal));
    for (int s = 0; s < steps; ++s) {
        float* in = s % 2 == 0 ? a : b;
        float* out = s % 2 == 0 ? b : a;
        relax<<<(n + 127) / 128, 128, 0, stream>>>(in, out, n, k);
        copy_edges<<<1, 32, 0, stream>>>(in, out, n);
    }
    CUDA_CHECK(cudaStreamEndCapture(stream, &graph));
    return graph;
}

static void host_steps(std::vector<float>& v, int steps, float k)
{
    std::vector<float> next(v.size());
    const int n = static_cast<int>(v.size());
    for (int s = 0; s < steps; ++s) {
        next[0] = v[0];
        next[n - 1] = v[n - 1];
        for (int i = 1; i < n - 1; ++i) next[i] = v[i] + k * (v[i - 1] - 2.0f * v[i] + v[i + 1]);
        v.swap(next);
    }
}

int main()
{
    const int n = 1000, steps = 20, replays = 5;
    std::vector<float> host(n, 0.0f);
    host[0] = 100.0f;
    host[n / 2] = 50.0f;
    std::vector<float> expected = host;

    float *a, *b;
    CUDA_CHECK(cudaMalloc(&a, n * sizeof(float)));
    CUDA_CHECK(cudaMalloc(&b, n * sizeof(float)));
    CUDA_CHECK(cudaMemcpy(a, host.data(), n * sizeof(float), cudaMemcpyHostToDevice));
    cudaStream_t stream;
    CUDA_CHECK(cudaStreamCreate(&stream));

    cudaStreamCaptureStatus status;
    cudaGraph_t graph = capture_steps(stream, a, b, n, steps, 0.25f);
    CUDA_CHECK(cudaStreamIsCapturing(stream, &status));
    EXPECT(status == cudaStreamCaptureStatusNone);
    size_t nodes = 0;
    CUDA_CHECK(cudaGraphGetNodes(graph, nullptr, &nodes));
    EXPECT(nodes == 2 * steps);

    cudaGraphExec_t exec;
    CUDA_CHECK(cudaGraphInstantiate(&exec, graph, 0));
    for (int r = 0; r < replays; ++r) CUDA_CHECK(cudaGraphLaunch(exec, stream));
    CUDA_CHECK(cudaStreamSynchronize(stream));
    host_steps(expected, steps * replays, 0.25f);

    // An even number of steps leaves the result in a.
    CUDA_CHECK(cudaMemcpy(host.data(), a, n * sizeof(float), cudaMemcpyDeviceToHost));
    for (int i = 0; i < n; ++i) EXPECT(host[i] == expected[i]);

    // The same loop with another coefficient updates the executable graph in place.
    cudaGraph_t again = capture_steps(stream, a, b, n, steps, 0.125f);
    cudaGraphExecUpdateResultInfo info;
    CUDA_CHECK(cudaGraphExecUpdate(exec, again, &info));
    EXPECT(info.result == cudaGraphExecUpdateSuccess);
    CUDA_CHECK(cudaGraphLaunch(exec, stream));
    CUDA_CHECK(cudaStreamSynchronize(stream));
    host_steps(expected, steps, 0.125f);
    CUDA_CHECK(cudaMemcpy(host.data(), a, n * sizeof(float), cudaMemcpyDeviceToHost));
    for (int i = 0; i < n; ++i) EXPECT(host[i] == expected[i]);

    CUDA_CHECK(cudaGraphExecDestroy(exec));
    CUDA_CHECK(cudaGraphDestroy(again));
    CUDA_CHECK(cudaGraphDestroy(graph));
    CUDA_CHECK(cudaStreamDestroy(stream));
    CUDA_CHECK(cudaFree(a));
    CUDA_CHECK(cudaFree(b));
    std::printf("graph_capture: %d steps replayed %d times, then updated: OK\n", steps, replays);
    return 0;
}
