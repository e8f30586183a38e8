// A CUDA program as its users write it, for a GPU or the CPU runtime alike:
// a device query, smoothing weights in constant memory, pinned host memory,
// two streams each copying and smoothing half of a signal, events timing it.
#include <cuda_runtime.h>

#include <cstdio>

__constant__ float weights[3];

__global__ void smooth_kf(const float* in, float* out, int n)
{
    const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    if (i >= n) return;
    if (i == 0 || i == n - 1) {
        out[i] = in[i];
        return;
    }
    out[i] = weights[0] * in[i - 1] + weights[1] * in[i] + weights[2] * in[i + 1];
}

static bool ok(cudaError_t error, const char* call)
{
    if (error == cudaSuccess) return true;
    std::printf("%s: %s\n", call, cudaGetErrorString(error));
    return false;
}

int main()
{
    cudaDeviceProp prop;
    if (!ok(cudaGetDeviceProperties(&prop, 0), "cudaGetDeviceProperties")) return 1;
    int clock_khz = 0;
    if (!ok(cudaDeviceGetAttribute(&clock_khz, cudaDevAttrClockRate, 0), "cudaDeviceGetAttribute")) return 1;
    std::printf("device: %s, compute capability %d.%d, %d multiprocessors, warps of %d\n", prop.name, prop.major,
                prop.minor, prop.multiProcessorCount, prop.warpSize);

    const float w[3] = {0.25f, 0.5f, 0.25f};
    if (!ok(cudaMemcpyToSymbol(weights, w, sizeof w), "cudaMemcpyToSymbol")) return 1;

    const int n = 1 << 16;
    const int half = n / 2;
    const size_t half_bytes = half * sizeof(float);
    float* host = nullptr;
    float* in = nullptr;
    float* out = nullptr;
    if (!ok(cudaMallocHost(&host, n * sizeof(float)), "cudaMallocHost")) return 1;
    if (!ok(cudaMalloc(&in, n * sizeof(float)), "cudaMalloc") || !ok(cudaMalloc(&out, n * sizeof(float)), "cudaMalloc"))
        return 1;
    for (int i = 0; i < n; ++i) host[i] = i % 2 == 0 ? 1.0f : 3.0f;

    cudaStream_t streams[2];
    cudaEvent_t start, stop;
    for (cudaStream_t& s : streams) cudaStreamCreate(&s);
    cudaEventCreate(&start);
    cudaEventCreate(&stop);

    // The default stream's events come before and after both blocking streams.
    cudaEventRecord(start);
    for (int s = 0; s < 2; ++s) {
        const int offset = s * half;
        cudaMemcpyAsync(in + offset, host + offset, half_bytes, cudaMemcpyHostToDevice, streams[s]);
        cudaLaunchConfig_t config = {};
        config.gridDim = dim3((half + 255) / 256);
        config.blockDim = dim3(256);
        config.stream = streams[s];
        if (!ok(cudaLaunchKernelEx(&config, smooth_kf, in + offset, out + offset, half), "cudaLaunchKernelEx"))
            return 1;
        cudaMemcpyAsync(host + offset, out + offset, half_bytes, cudaMemcpyDeviceToHost, streams[s]);
    }
    cudaEventRecord(stop);
    if (!ok(cudaEventSynchronize(stop), "cudaEventSynchronize")) return 1;
    float ms = -1.0f;
    if (!ok(cudaEventElapsedTime(&ms, start, stop), "cudaEventElapsedTime")) return 1;

    int smoothed = 0;
    for (int i = 0; i < n; ++i) smoothed += host[i] == 2.0f;
    std::printf("two streams: %d values, %d smoothed to 2.0\n", n, smoothed);
    std::printf("timed with events: %s\n", ms >= 0.0f ? "yes" : "no");

    cudaEventDestroy(start);
    cudaEventDestroy(stop);
    for (cudaStream_t s : streams) cudaStreamDestroy(s);
    cudaFree(in);
    cudaFree(out);
    cudaFreeHost(host);
    return ok(cudaGetLastError(), "cudaGetLastError") ? 0 : 1;
}
