// Launches in every form the rewrite must translate, and text it must leave
// alone; each check names its line when it fails.
#include <algorithm>
#include <string>
#include <vector>

#include "check.cuh"
#include "kernels.cuh"

#if !defined(__CUDACC__) || !defined(__NVCC__) || defined(__CUDA_ARCH__)
#error "a .cu file under the driver sees nvcc's host pass"
#endif
#if __CUDACC_VER_MAJOR__ * 1000 + __CUDACC_VER_MINOR__ * 10 != CUDART_VERSION
#error "the compiler's version is the runtime's"
#endif

__global__ void count(int* out) { atomicAdd(out, 1); }
__global__ void add(int* out, int v) { atomicAdd(out, v); }
__global__ void add_twice(int* out, float v) { atomicAdd(out, static_cast<int>(2 * v)); }
struct pair {
    int a, b;
};
__global__ void add_pair(int* out, pair p) { atomicAdd(out, 10 * p.a + p.b); }
__global__ void count_null(int* out, const int* maybe) { atomicAdd(out, maybe == nullptr ? 1 : 100); }
__global__ void defaults(int* out, int v = 7, int w = 100) { atomicAdd(out, v + w); }
template <typename T>
__global__ void deduced(T* out)
{
    atomicAdd(out, T(1));
}
template <int B, typename T>
__global__ void partial(T* out)
{
    atomicAdd(out, T(B));
}
__global__ void overloaded(int* out) { atomicAdd(out, 1); }
__global__ void overloaded(int* out, int v) { atomicAdd(out, v); }
// The launch's shape, as the kernel sees it.
__global__ void shape(int* out)
{
    if (threadIdx.x + threadIdx.y + blockIdx.x + blockIdx.y == 0) {
        out[0] = static_cast<int>(gridDim.x * 100 + gridDim.y);
        out[1] = static_cast<int>(blockDim.x * 100 + blockDim.y);
    }
}

#define LAUNCH_COUNT(threads, p) count<<<1, threads>>>(p)
#define CHECKED(launch)                   \
    do {                                  \
        launch;                           \
        CHECK_CUDA(cudaGetLastError());   \
    } while (0)

struct holder {
    void (*kernel)(int*);
};

// Launches in a template, where names depend on T.
template <typename T>
void dependent(T* p)
{
    deduced<<<1, 2>>>(p);
    lib::add_n<T, 2><<<1, 1>>>(p);
}

// << on a stream-like type, also called as operator<<<T>.
struct sink {
    int items = 0;
};
template <typename T>
sink& operator<<(sink& s, const T&)
{
    ++s.items;
    return s;
}

// Runs body, then returns what it added to a fresh counter.
template <typename Body>
int added(Body body)
{
    int* d = device_ints(1);
    body(d);
    CHECK_CUDA(cudaGetLastError());
    CHECK_CUDA(cudaDeviceSynchronize());
    const int v = device_int(d);
    CHECK_CUDA(cudaFree(d));
    return v;
}

int main()
{
    CHECK(added([](int* d) { count<<<2, 4>>>(d); }) == 8);
    CHECK(added([](int* d) { lib::add_n<int, 3><<<1, 2>>>(d); }) == 6);
    CHECK(added([](int* d) { lib::add_n<int, (3 > 2) ? 5 : 0><<<1, 1>>>(d); }) == 5);
    CHECK(added([](int* d) { dependent(d); }) == 4);

    // Function pointers, tables and members.
    CHECK(added([](int* d) {
              void (*fp)(int*) = count;
              void (*table[2])(int*) = {count, count};
              holder h{count};
              holder* hp = &h;
              fp<<<1, 2>>>(d);
              (*fp)<<<1, 2>>>(d);
              table[1]<<<1, 2>>>(d);
              h.kernel<<<1, 1>>>(d);
              hp->kernel<<<1, 1>>>(d);
          }) == 8);

    // Configurations with brackets, templates and braces.
    int* s = device_ints(2);
    const int n = 64, a = 3, b = 5;
    shape<<<dim3(n / 16, n / 32), dim3(16, 2)>>>(s);
    CHECK(device_int(s, 0) == 402 && device_int(s, 1) == 1602);
    shape<<<std::max<int>(a, b), 256>>>(s);
    CHECK(device_int(s, 0) == 501 && device_int(s, 1) == 25601);
    shape<<<{2, 3}, {4, 5}>>>(s);
    CHECK(device_int(s, 0) == 203 && device_int(s, 1) == 405);
    shape<<<(a > b) ? 1 : 2, std::vector<std::vector<int>>(3).size()>>>(s);
    CHECK(device_int(s, 0) == 201 && device_int(s, 1) == 301);
    CHECK_CUDA(cudaFree(s));

    // Macros, lines, expressions.
    CHECK(added([](int* d) { LAUNCH_COUNT(3, d); }) == 3);
    CHECK(added([](int* d) { CHECKED((count<<<1, 2>>>(d))); }) == 2);
    CHECK(added([](int* d) { CHECK_CUDA((count<<<1, 1>>>(d), cudaGetLastError())); }) == 1);
    CHECK(added([](int* d) { (void)count<<<1, 5>>>(d); }) == 5);
    CHECK(added([](int* d) {
              count<<<
                  2,
                  3>>>(
                  d);
          }) == 6);
    CHECK(__builtin_LINE() == __LINE__);  // the compiler still counts the lines the preprocessor did
    CHECK(added([](int* d) { header_launch(d); }) == 6);

    // Arguments convert as in a call of the kernel.
    CHECK(added([](int* d) { add_twice<<<1, 1>>>(d, 3); }) == 6);
    CHECK(added([](int* d) { add_pair<<<1, 1>>>(d, {1, 2}); }) == 12);
    CHECK(added([](int* d) { count_null<<<1, 1>>>(d, 0); }) == 1);
    CHECK(added([](int* d) { count_null<<<1, 1>>>(d, NULL); }) == 1);

    // Kernels no function pointer stands for.
    CHECK(added([](int* d) { defaults<<<1, 1>>>(d); }) == 107);
    CHECK(added([](int* d) { defaults<<<1, 1>>>(d, 1); }) == 101);
    CHECK(added([](int* d) { defaults<<<1, 1>>>(d, 1, 2); }) == 3);
    CHECK(added([](int* d) { deduced<<<2, 2>>>(d); }) == 4);
    CHECK(added([](int* d) { partial<5><<<1, 2>>>(d); }) == 10);
    CHECK(added([](int* d) { overloaded<<<1, 1>>>(d); }) == 1);
    CHECK(added([](int* d) { overloaded<<<1, 1>>>(d, 4); }) == 4);

    // A deduced launch goes by the kernel's address where the argument
    // types pick it: its attributes hold.
    constexpr int big = 64 * 1024;
    CHECK_CUDA(cudaFuncSetAttribute(deduced<int>, cudaFuncAttributeMaxDynamicSharedMemorySize, big));
    CHECK(added([](int* d) { deduced<<<1, 1, big>>>(d); }) == 1);

    // Streams, for both forms.
    cudaStream_t stream = nullptr;
    CHECK_CUDA(cudaStreamCreate(&stream));
    CHECK(added([&](int* d) {
              count<<<1, 2, 0, stream>>>(d);
              deduced<<<1, 3, 0, stream>>>(d);
              CHECK_CUDA(cudaStreamSynchronize(stream));
          }) == 5);
    CHECK_CUDA(cudaStreamDestroy(stream));

    // Refused launches leave their error, in both forms.
    int* d = device_ints(1);
    count<<<0, 1>>>(d);
    CHECK(cudaGetLastError() == cudaErrorInvalidConfiguration);
    deduced<<<1, 4096>>>(d);
    CHECK(cudaGetLastError() == cudaErrorInvalidConfiguration);
    CHECK_CUDA(cudaFree(d));

    // Text that only looks like a launch.
    const std::string quoted = "k<<<1, 1>>>(p)";
    const char* raw = R"x(k<<<1, 1>>>("p"))x";
    CHECK(quoted.size() == 14 && std::string(raw).size() == 16 && '<' + 0 == 60);
    CHECK(1'000 << 2 == 4000 && (8 >> 1) == 4);
    std::vector<std::vector<std::vector<int>>> nested(2);
    CHECK(nested.size() == 2);
    sink out;
    operator<<<int>(out, 1) << 2 << 'c';
    CHECK(out.items == 3);
    std::puts("launch forms: ok");
    return 0;
}
