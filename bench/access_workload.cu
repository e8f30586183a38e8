// The kernels bench_access_checks times under each checker: a shared-memory
// block reduction with barriers and a warp stage ordered by __syncwarp, and
// a tiled transpose through shared memory, over a few MiB of device memory.
// Prints the seconds its launches took.
#include <chrono>
#include <cstdio>

constexpr int block = 256;
constexpr int tile = 32;

__global__ void block_sums(const float* in, float* out)
{
    __shared__ float partial[block];
    const unsigned int t = threadIdx.x;
    partial[t] = in[blockIdx.x * block + t];
    __syncthreads();
    for (unsigned int s = block / 2; s > 32; s /= 2) {
        if (t < s) partial[t] += partial[t + s];
        __syncthreads();
    }
    if (t < 32) {
        float v = partial[t] + partial[t + 32];
        for (int s = 16; s > 0; s /= 2) v += __shfl_down_sync(0xffffffffu, v, s);
        if (t == 0) out[blockIdx.x] = v;
    }
}

__global__ void transpose(const float* in, float* out, int n)
{
    __shared__ float t[tile][tile + 1];
    const int x = blockIdx.x * tile + threadIdx.x;
    const int y = blockIdx.y * tile + threadIdx.y;
    t[threadIdx.y][threadIdx.x] = in[y * n + x];
    __syncthreads();
    out[(blockIdx.x * tile + threadIdx.y) * n + blockIdx.y * tile + threadIdx.x] = t[threadIdx.x][threadIdx.y];
}

int main()
{
    constexpr int n = 256;
    float *in = nullptr, *out = nullptr;
    if (cudaMalloc(&in, n * n * sizeof(float)) != cudaSuccess) return 1;
    if (cudaMalloc(&out, n * n * sizeof(float)) != cudaSuccess) return 1;
    cudaMemset(in, 0, n * n * sizeof(float));
    const auto start = std::chrono::steady_clock::now();
    for (int r = 0; r < 4; ++r) {
        block_sums<<<n * n / block, block>>>(in, out);
        transpose<<<dim3(n / tile, n / tile), dim3(tile, tile)>>>(in, out, n);
    }
    const cudaError_t e = cudaDeviceSynchronize();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cudaFree(in);
    cudaFree(out);
    if (e != cudaSuccess) return 1;
    std::printf("%.6f\n", seconds);
    return 0;
}
