// Kernels racy or race-free on purpose, and reads of memory written or not,
// for the runtime's racecheck and initcheck: "hazard_kernels ROW" runs one
// row. Built by the compiler driver with -lineinfo, as a user's program.
#include <cooperative_groups.h>

#include <cstdio>
#include <cstring>

namespace cg = cooperative_groups;

constexpr int threads = 64;

__global__ void reduce(const float* in, float* out, bool barriers)
{
    __shared__ float partial[threads];
    const unsigned int t = threadIdx.x;
    partial[t] = in[t];
    if (barriers) __syncthreads();
    for (unsigned int s = threads / 2; s > 0; s /= 2) {
        if (t < s) partial[t] += partial[t + s];
        if (barriers) __syncthreads();
    }
    if (t == 0) *out = partial[0];
}

// Each step reads a neighbour's element of the tile, then the tile is
// loaded again: without the second barrier a fast thread overwrites what a
// slow one still reads.
__global__ void tile_steps(const float* in, float* out, bool second_barrier)
{
    __shared__ float tile[threads];
    const unsigned int t = threadIdx.x;
    float sum = 0;
    for (int step = 0; step < 2; ++step) {
        tile[t] = in[step * threads + t];
        __syncthreads();
        sum += tile[(t + 1) % threads];
        if (second_barrier) __syncthreads();
    }
    out[t] = sum;
}

__global__ void one_word(int* out, unsigned int other)
{
    __shared__ int word;
    if (threadIdx.x == 0 || threadIdx.x == other) word = static_cast<int>(threadIdx.x);
    __syncthreads();
    if (threadIdx.x == 0) *out = word;
}

__global__ void shared_counter(int* out)
{
    __shared__ int count;
    if (threadIdx.x == 0) count = 0;
    __syncthreads();
    atomicAdd(&count, 1);
    __syncthreads();
    if (threadIdx.x == 0) *out = count;
}

// The last warp's steps of a reduction, warp-synchronous as older code
// writes them, or ordered by __syncwarp.
__global__ void warp_reduce(const int* in, int* out, bool syncwarp)
{
    __shared__ int v[64];
    const unsigned int t = threadIdx.x;
    v[t] = in[t];
    __syncthreads();
    if (t < 32) {
        if (syncwarp) {
            for (unsigned int s = 32; s > 0; s /= 2) {
                const int x = v[t] + v[t + s];
                __syncwarp();
                v[t] = x;
                __syncwarp();
            }
        } else {
            volatile int* w = v;
            for (unsigned int s = 32; s > 0; s /= 2) w[t] += w[t + s];
        }
    }
    if (t == 0) *out = v[0];
}

__global__ void dynamic_shift(const int* in, int* out, bool barrier)
{
    extern __shared__ int line[];
    const unsigned int t = threadIdx.x;
    line[t] = in[t];
    if (barrier) cg::this_thread_block().sync();
    out[t] = line[(t + 1) % blockDim.x];
}

__global__ void copy_kernel(const int* in, int* out, int n)
{
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) out[i] = in[i];
}

namespace {

int check(cudaError_t e)
{
    if (e != cudaSuccess) {
        std::fprintf(stderr, "%s\n", cudaGetErrorString(e));
        return 1;
    }
    return 0;
}

// The race rows: each launches one kernel on inputs the device holds.
int race_row(const char* row)
{
    float* f = nullptr;
    int* i = nullptr;
    if (check(cudaMallocManaged(&f, 4 * threads * sizeof(float))) != 0) return 1;
    if (check(cudaMallocManaged(&i, 4 * threads * sizeof(int))) != 0) return 1;
    for (int k = 0; k < 2 * threads; ++k) {
        f[k] = 1.0f;
        i[k] = 1;
    }
    float* fo = f + 2 * threads;
    int* io = i + 2 * threads;
    const bool correct = std::strstr(row, "correct") != nullptr;
    if (std::strncmp(row, "reduce", 6) == 0) reduce<<<2, threads>>>(f, fo, correct);
    if (std::strncmp(row, "tile", 4) == 0) tile_steps<<<1, threads>>>(f, fo, correct);
    if (std::strcmp(row, "two_warps_one_word") == 0) one_word<<<1, threads>>>(io, 32);
    if (std::strcmp(row, "two_lanes_one_word") == 0) one_word<<<1, threads>>>(io, 1);
    if (std::strcmp(row, "one_thread_one_word_correct") == 0) one_word<<<1, threads>>>(io, 0);
    if (std::strcmp(row, "atomic_counter_correct") == 0) shared_counter<<<1, threads>>>(io);
    if (std::strncmp(row, "warp_reduce", 11) == 0) warp_reduce<<<1, threads>>>(i, io, correct);
    if (std::strncmp(row, "dynamic", 7) == 0) dynamic_shift<<<1, threads, threads * sizeof(int)>>>(i, io, correct);
    const int status = check(cudaDeviceSynchronize());
    cudaFree(f);
    cudaFree(i);
    return status;
}

int init_row(const char* row)
{
    constexpr int n = 256;
    int host[n] = {};
    int* a = nullptr;
    int* b = nullptr;
    if (check(cudaMalloc(&a, n * sizeof(int))) != 0 || check(cudaMalloc(&b, n * sizeof(int))) != 0) return 1;
    if (std::strcmp(row, "kernel_reads_unwritten") == 0) {
        // Only the first half is written: block 1 reads the rest.
        cudaMemcpy(a, host, n / 2 * sizeof(int), cudaMemcpyHostToDevice);
        copy_kernel<<<2, 128>>>(a, b, n);
    }
    if (std::strcmp(row, "memset_then_read_correct") == 0) {
        cudaMemset(a, 0, n * sizeof(int));
        copy_kernel<<<2, 128>>>(a, b, n);
    }
    if (std::strcmp(row, "copy_then_read_correct") == 0) {
        cudaMemcpy(a, host, n * sizeof(int), cudaMemcpyHostToDevice);
        copy_kernel<<<2, 128>>>(a, b, n);
        cudaMemcpy(host, b, n * sizeof(int), cudaMemcpyDeviceToHost);
    }
    if (std::strcmp(row, "device_copy_then_read_correct") == 0) {
        cudaMemset(a, 0, n * sizeof(int));
        cudaMemcpy(b, a, n * sizeof(int), cudaMemcpyDeviceToDevice);
        cudaMemcpy(host, b, n * sizeof(int), cudaMemcpyDeviceToHost);
    }
    if (std::strcmp(row, "copy_out_unwritten") == 0) {
        cudaMemcpy(a, host, n / 2 * sizeof(int), cudaMemcpyHostToDevice);
        cudaMemcpy(host, a, n * sizeof(int), cudaMemcpyDeviceToHost);
    }
    if (std::strcmp(row, "unused_allocation") == 0) cudaMemset(a, 0, n * sizeof(int));
    const int status = check(cudaDeviceSynchronize());
    cudaFree(a);
    cudaFree(b);
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: hazard_kernels race|init ROW\n");
        return 2;
    }
    return std::strcmp(argv[1], "race") == 0 ? race_row(argv[2]) : init_row(argv[2]);
}
