// The source both compilers build in bench_driver: an ordinary kernel file
// that is valid C++ against the CPU runtime (its launches use the runtime's
// own form), so the host compiler takes it as it is.
#include <cuda_runtime.h>

#include <cstdio>
#include <vector>

template <typename T>
__global__ void axpy(int n, T a, const T* x, T* y)
{
    const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    if (i < n) y[i] = a * x[i] + y[i];
}

__global__ void block_sum(const float* in, float* out, int n)
{
    __shared__ float partial[256];
    const unsigned int t = threadIdx.x;
    const unsigned int i = blockIdx.x * blockDim.x + t;
    partial[t] = i < static_cast<unsigned int>(n) ? in[i] : 0.0f;
    __syncthreads();
    for (unsigned int s = blockDim.x / 2; s > 0; s >>= 1) {
        if (t < s) partial[t] += partial[t + s];
        __syncthreads();
    }
    if (t == 0) atomicAdd(out, partial[0]);
}

int main()
{
    const int n = 1 << 16;
    std::vector<float> host(n, 1.0f);
    float *x = nullptr, *y = nullptr, *sum = nullptr;
    cudaMalloc(&x, n * sizeof(float));
    cudaMalloc(&y, n * sizeof(float));
    cudaMalloc(&sum, sizeof(float));
    cudaMemcpy(x, host.data(), n * sizeof(float), cudaMemcpyHostToDevice);
    cudaMemcpy(y, host.data(), n * sizeof(float), cudaMemcpyHostToDevice);
    cudaMemset(sum, 0, sizeof(float));
    qorcurt::launch(axpy<float>, dim3((n + 255) / 256), dim3(256), n, 2.0f, x, y);
    qorcurt::launch(block_sum, dim3((n + 255) / 256), dim3(256), y, sum, n);
    float total = 0;
    cudaMemcpy(&total, sum, sizeof total, cudaMemcpyDeviceToHost);
    std::printf("%g\n", total);
    cudaFree(x);
    cudaFree(y);
    cudaFree(sum);
    return total == 3.0f * n ? 0 : 1;
}
