// Device-side malloc and free, new and delete: each thread builds a linked
// list of its own on the device heap in one kernel, a second kernel sums and
// frees it; the heap's size is set first, as the documentation asks.
#include <cuda_runtime.h>
#include <cstdio>
#include "check.cuh"

struct node {
    int value;
    node* next;
};

__device__ int live_objects;

// Counts the live objects, so that delete is seen to run destructors.
struct counter {
    __device__ counter() { atomicAdd(&live_objects, 1); }
    __device__ ~counter() { atomicAdd(&live_objects, -1); }
};

__device__ node* push(node* head, int value)
{
    node* n = static_cast<node*>(malloc(sizeof(node)));
    if (n == nullptr) return nullptr;
    n->value = value;
    n->next = head;
    return n;
}

__global__ void build(node** heads, int length, int* failures)
{
    const int t = blockIdx.x * blockDim.x + threadIdx.x;
    node* head = nullptr;
    for (int i = 1; i <= length; ++i) {
        node* n = push(head, t * i);
        if (n == nullptr) {
            atomicAdd(failures, 1);
            break;
        }
        head = n;
    }
    heads[t] = head;
}

__global__ void sum_and_free(node** heads, long long* sums)
{
    const int t = blockIdx.x * blockDim.x + threadIdx.x;
    long long sum = 0;
    for (node* n = heads[t]; n != nullptr;) {
        sum += n->value;
        node* next = n->next;
        free(n);
        n = next;
    }
    sums[t] = sum;
}

// new and delete, of one object and of an array of objects with destructors.
__global__ void objects(int* seen)
{
    counter* one = new counter;
    counter* many = new counter[3];
    int* numbers = new int[4];
    for (int i = 0; i < 4; ++i) numbers[i] = i * i;
    // This thread's four objects are alive now, whatever the others do.
    seen[threadIdx.x] = atomicAdd(&live_objects, 0) >= 4 ? numbers[3] : -1;
    delete one;
    delete[] many;
    delete[] numbers;
}

int main()
{
    const int blocks = 4, threads = 64, length = 20;
    const int n = blocks * threads;
    CUDA_CHECK(cudaDeviceSetLimit(cudaLimitMallocHeapSize, 4 << 20));
    size_t heap = 0;
    CUDA_CHECK(cudaDeviceGetLimit(&heap, cudaLimitMallocHeapSize));
    EXPECT(heap >= (4u << 20));
    node** heads;
    long long* sums;
    int* failures;
    CUDA_CHECK(cudaMalloc(&heads, n * sizeof(node*)));
    CUDA_CHECK(cudaMalloc(&sums, n * sizeof(long long)));
    CUDA_CHECK(cudaMalloc(&failures, sizeof(int)));
    CUDA_CHECK(cudaMemset(failures, 0, sizeof(int)));
    build<<<blocks, threads>>>(heads, length, failures);
    CUDA_CHECK(cudaGetLastError());
    sum_and_free<<<blocks, threads>>>(heads, sums);
    CUDA_CHECK(cudaGetLastError());
    long long host_sums[n];
    int host_failures = -1;
    CUDA_CHECK(cudaMemcpy(host_sums, sums, sizeof host_sums, cudaMemcpyDeviceToHost));
    CUDA_CHECK(cudaMemcpy(&host_failures, failures, sizeof(int), cudaMemcpyDeviceToHost));
    EXPECT(host_failures == 0);
    for (int t = 0; t < n; ++t) EXPECT(host_sums[t] == static_cast<long long>(t) * length * (length + 1) / 2);

    int* seen;
    CUDA_CHECK(cudaMalloc(&seen, 32 * sizeof(int)));
    objects<<<1, 32>>>(seen);
    CUDA_CHECK(cudaGetLastError());
    int host_seen[32], live = -1;
    CUDA_CHECK(cudaMemcpy(host_seen, seen, sizeof host_seen, cudaMemcpyDeviceToHost));
    CUDA_CHECK(cudaMemcpyFromSymbol(&live, live_objects, sizeof(int)));
    EXPECT(live == 0);  // every constructor undone by its destructor
    for (int i = 0; i < 32; ++i) EXPECT(host_seen[i] == 9);
    std::printf("device_malloc: ok\n");
    CUDA_CHECK(cudaFree(heads));
    CUDA_CHECK(cudaFree(sums));
    CUDA_CHECK(cudaFree(failures));
    CUDA_CHECK(cudaFree(seen));
    return 0;
}
