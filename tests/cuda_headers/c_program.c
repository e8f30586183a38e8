/* A C program calling the runtime API, as host code in a .c file does: the
 * calls have C linkage, the types are C's, and each header compiles as C11. */
#include <builtin_types.h>
#include <cuda.h>
#include <cuda_profiler_api.h>
#include <cuda_runtime.h>
#include <cuda_runtime_api.h>
#include <math_constants.h>
#include <vector_functions.h>

#include <stdio.h>
#include <string.h>

/* Counts failures from expect and check; neither stops the run, so one run reports them all and
   main turns the total into the exit status. */
static int failures = 0;

static void expect(int ok, const char* what)
{
    if (ok) return;
    fprintf(stderr, "failed: %s\n", what);
    ++failures;
}

static void check(cudaError_t got, cudaError_t expected, const char* call)
{
    if (got == expected) return;
    fprintf(stderr, "%s gave %s, expected %s\n", call, cudaGetErrorName(got), cudaGetErrorName(expected));
    ++failures;
}

/* Evaluates the call once and passes its source text along, so a failure prints the call as
   written here. */
#define CHECK(call) check((call), cudaSuccess, #call)

static void memory_and_streams(void)
{
    const float host[4] = {1.0f, 2.0f, 3.0f, 4.0f};
    float back[4] = {0};
    float* device = NULL;
    cudaStream_t stream = NULL;
    cudaEvent_t event = NULL;
    CHECK(cudaSetDevice(0));
    CHECK(cudaMalloc((void**)&device, sizeof host));
    CHECK(cudaMemcpy(device, host, sizeof host, cudaMemcpyHostToDevice));
    /* Clears only the first of the four floats, so the buffer becomes 0, 2, 3, 4; back[0] then
       proves the memset and back[3] the copy. */
    CHECK(cudaMemset(device, 0, sizeof(float)));
    CHECK(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking));
    CHECK(cudaEventCreate(&event));
    CHECK(cudaMemcpyAsync(back, device, sizeof back, cudaMemcpyDeviceToHost, stream));
    /* Recorded in the same stream after the copy, so the event completes only once the copy has;
       back may not be read before the wait on it. */
    CHECK(cudaEventRecord(event, stream));
    CHECK(cudaEventSynchronize(event));
    expect(back[0] == 0.0f && back[3] == 4.0f, "the copies through the stream");
    CHECK(cudaEventDestroy(event));
    CHECK(cudaStreamDestroy(stream));
    CHECK(cudaFree(device));
    /* The one call meant to fail: its error must also stay behind for cudaGetLastError on the next
       line. */
    check(cudaMalloc(NULL, 4), cudaErrorInvalidValue, "cudaMalloc(NULL, 4)");
    check(cudaGetLastError(), cudaErrorInvalidValue, "cudaGetLastError()");
    expect(strcmp(cudaGetErrorString(cudaSuccess), "no error") == 0, "cudaGetErrorString");
}

static void device_queries(void)
{
    struct cudaDeviceProp prop;
    /* Starts at a value that is no compute mode, so a query that leaves it unwritten fails the
       comparison. */
    int mode = -1;
    int version = 0;
    size_t stack = 0;
    unsigned int flags = 0;
    CHECK(cudaGetDeviceProperties(&prop, 0));
    CHECK(cudaDeviceGetAttribute(&mode, cudaDevAttrComputeMode, 0));
    expect(mode == cudaComputeModeDefault && prop.computeMode == mode, "the compute mode");
    CHECK(cudaRuntimeGetVersion(&version));
    expect(version == CUDART_VERSION && CUDA_VERSION == CUDART_VERSION, "the versions");
    /* Set under one name and read back under its older alias, cudaDeviceBlockingSync, which has
       the same bit. */
    CHECK(cudaSetDeviceFlags(cudaDeviceScheduleBlockingSync | cudaDeviceMapHost));
    CHECK(cudaGetDeviceFlags(&flags));
    expect(flags == (cudaDeviceBlockingSync | cudaDeviceMapHost), "the device flags");
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    CHECK(cudaThreadSetLimit(cudaLimitStackSize, 2048));
    CHECK(cudaThreadGetLimit(&stack, cudaLimitStackSize));
    CHECK(cudaThreadSynchronize());
    CHECK(cudaThreadExit());
#pragma GCC diagnostic pop
    expect(stack == 2048, "the stack limit");
    CHECK(cudaProfilerStart());
    CHECK(cudaProfilerStop());
}

static void vectors(void)
{
    const float4 v = make_float4(CUDART_PI_F, 1.0f, 2.0f, 3.0f);
    const dim3 grid = {2, 1, 1};
    const uchar2 u = make_uchar2(1, 2);
    expect(v.x == (float)CUDART_PI && v.w == 3.0f, "make_float4");
    expect(grid.x * grid.y * grid.z == 2 && u.x + u.y == 3, "dim3 and uchar2");
    /* double2 is aligned to its full 16 bytes, while float3 keeps the 4-byte alignment of a single
       float. */
    expect(sizeof(double2) == 16 && _Alignof(double2) == 16 && _Alignof(float3) == 4, "the layouts");
}

int main(void)
{
    memory_and_streams();
    device_queries();
    vectors();
    return failures == 0 ? 0 : 1;
}
