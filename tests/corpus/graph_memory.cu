// Stream-ordered allocation captured into a graph: the capture of
// cudaMallocAsync, a kernel, a copy out and cudaFreeAsync becomes alloc and
// free nodes around the work, and each replay allocates and frees the
// scratch buffer again; the results are exact on every replay.
#include <cuda_runtime.h>
#include <vector>
#include "check.cuh"

constexpr int N = 4096;

__global__ void squares(int* scratch, int n, int offset) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) scratch[i] = i * i + offset;
}

__global__ void reverse(const int* scratch, int* out, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) out[i] = scratch[n - 1 - i];
}

int main() {
  cudaStream_t stream;
  CUDA_CHECK(cudaStreamCreate(&stream));
  int* out;
  CUDA_CHECK(cudaMalloc(&out, N * sizeof(int)));

  cudaGraph_t graph;
  int* scratch = nullptr;
  CUDA_CHECK(cudaStreamBeginCapture(stream, cudaStreamCaptureModeGlobal));
  CUDA_CHECK(cudaMallocAsync(&scratch, N * sizeof(int), stream));
  squares<<<N / 256, 256, 0, stream>>>(scratch, N, 7);
  reverse<<<N / 256, 256, 0, stream>>>(scratch, out, N);
  CUDA_CHECK(cudaFreeAsync(scratch, stream));
  CUDA_CHECK(cudaStreamEndCapture(stream, &graph));

  size_t nodes = 0;
  CUDA_CHECK(cudaGraphGetNodes(graph, nullptr, &nodes));
  EXPECT(nodes == 4);

  cudaGraphExec_t exec;
  CUDA_CHECK(cudaGraphInstantiate(&exec, graph, 0));
  std::vector<int> host(N);
  for (int replay = 0; replay < 5; ++replay) {
    CUDA_CHECK(cudaMemsetAsync(out, 0, N * sizeof(int), stream));
    CUDA_CHECK(cudaGraphLaunch(exec, stream));
    CUDA_CHECK(cudaStreamSynchronize(stream));
    CUDA_CHECK(cudaMemcpy(host.data(), out, N * sizeof(int), cudaMemcpyDeviceToHost));
    for (int i = 0; i < N; ++i) EXPECT(host[i] == (N - 1 - i) * (N - 1 - i) + 7);
    unsigned long long used = 1;
    CUDA_CHECK(cudaDeviceGetGraphMemAttribute(0, cudaGraphMemAttrUsedMemCurrent, &used));
    EXPECT(used == 0);  // freed by the graph's own free node
  }
  unsigned long long high = 0;
  CUDA_CHECK(cudaDeviceGetGraphMemAttribute(0, cudaGraphMemAttrUsedMemHigh, &high));
  EXPECT(high >= N * sizeof(int));

  CUDA_CHECK(cudaGraphExecDestroy(exec));
  CUDA_CHECK(cudaGraphDestroy(graph));
  CUDA_CHECK(cudaFree(out));
  CUDA_CHECK(cudaStreamDestroy(stream));
  std::printf("graph memory: 5 replays of a captured malloc/kernels/free exact\n");
  return 0;
}
