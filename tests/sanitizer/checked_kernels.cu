// Rows for the sanitizer command's tests, one per argument, each a small
// CUDA program as users write it: clean, faulty, leaking, with barrier
// errors, or with a result that depends on the order of the threads.
#include <cstdio>
#include <cstdlib>
#include <cstring>

__global__ void fill(int* p, int n)
{
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) p[i] = i;
}

__global__ void write_past_end(int* p, int n) { p[n] = 1; }

__global__ void divergent_barrier(int* p)
{
    if (threadIdx.x < 16) {
        __syncthreads();
        p[threadIdx.x] = 1;
    }
}

__global__ void syncwarp_after_exit(int* p)
{
    if (threadIdx.x >= 16) return;
    __syncwarp();
    p[threadIdx.x] = 2;
}

__global__ void mask_without_own_lane(int* p) { p[threadIdx.x] = __shfl_sync(0x1u, threadIdx.x, 0); }

// Each thread sets its flag, then reads its neighbour's with no barrier:
// what it sees depends on which ran first.
__global__ void read_neighbour(int* flags, int* seen)
{
    flags[threadIdx.x] = 1;
    seen[threadIdx.x] = flags[(threadIdx.x + 1) % blockDim.x];
}

// A tree reduction with its barriers: the same sum in any order.
__global__ void reduce(const int* in, int* out)
{
    __shared__ int s[128];
    s[threadIdx.x] = in[blockIdx.x * 128 + threadIdx.x];
    __syncthreads();
    for (int stride = 64; stride > 0; stride /= 2) {
        if (threadIdx.x < stride) s[threadIdx.x] += s[threadIdx.x + stride];
        __syncthreads();
    }
    if (threadIdx.x == 0) out[blockIdx.x] = s[0];
}

namespace {

int* device_ints(int n)
{
    int* p = nullptr;
    if (cudaMalloc(&p, n * sizeof(int)) != cudaSuccess) std::exit(2);
    if (cudaMemset(p, 0, n * sizeof(int)) != cudaSuccess) std::exit(2);
    return p;
}

void launch_status(const char* what)
{
    std::printf("%s: %s\n", what, cudaGetErrorString(cudaDeviceSynchronize()));
    cudaDeviceReset();
}

int sum_of(const int* p, int n)
{
    int* h = static_cast<int*>(std::malloc(n * sizeof(int)));
    cudaMemcpy(h, p, n * sizeof(int), cudaMemcpyDeviceToHost);
    int sum = 0;
    for (int i = 0; i < n; ++i) sum += h[i];
    std::free(h);
    return sum;
}

int run(const char* row, int count)
{
    if (std::strcmp(row, "clean") == 0) {
        int* p = device_ints(256);
        fill<<<2, 128>>>(p, 256);
        std::printf("sum %d\n", sum_of(p, 256));
        cudaFree(p);
    } else if (std::strcmp(row, "faults") == 0) {
        // One launch each: the blocks after a fault of the same grid may not run.
        for (int i = 0; i < count; ++i) {
            write_past_end<<<1, 32>>>(device_ints(64), 64);
            launch_status("faults");
        }
    } else if (std::strcmp(row, "leak") == 0) {
        device_ints(64);
        device_ints(1000);
    } else if (std::strcmp(row, "barriers") == 0) {
        divergent_barrier<<<1, 32>>>(device_ints(32));
        launch_status("divergent");
        syncwarp_after_exit<<<1, 32>>>(device_ints(32));
        launch_status("syncwarp");
        mask_without_own_lane<<<1, 32>>>(device_ints(32));
        launch_status("mask");
    } else if (std::strcmp(row, "neighbour") == 0) {
        int* flags = device_ints(64);
        int* seen = device_ints(64);
        read_neighbour<<<1, 64>>>(flags, seen);
        std::printf("neighbours seen %d\n", sum_of(seen, 64));
        cudaFree(flags);
        cudaFree(seen);
    } else if (std::strcmp(row, "reduce") == 0) {
        int* in = device_ints(4 * 128);
        int* out = device_ints(4);
        fill<<<4, 128>>>(in, 4 * 128);
        reduce<<<4, 128>>>(in, out);
        std::printf("sum %d\n", sum_of(out, 4));
        cudaFree(in);
        cudaFree(out);
    } else {
        return 3;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) return 3;
    const int status = run(argv[1], argc > 2 ? std::atoi(argv[2]) : 1);
    // A status of the program's own, passed through by the command.
    return argc > 3 ? std::atoi(argv[3]) : status;
}
