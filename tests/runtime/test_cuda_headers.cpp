// What ordinary CUDA programs take for granted from the runtime's headers:
// the built-in vector types and their make_ functions, the toolkit's guard
// macros, the compute mode, the limits and the deprecated names, the math
// constants, and host fallbacks of their own beside the runtime's min, max
// and rsqrtf (tests/cuda_headers/ holds those programs' translation units and
// the C program).
#include <cuda/std/array>
#include <cuda/std/cstdint>
#include <cuda/std/limits>
#include <cuda/std/type_traits>
#include <cuda/std/utility>
#include <cuda_profiler_api.h>
#include <cuda_runtime.h>
#include <math_constants.h>

#include "support.hpp"

#include <qorcurt/checks.hpp>

#include <cmath>
#include <cstddef>
#include <limits>

// Widely copied helper headers test these before defining their own checks.
#if !defined(__CUDA_RUNTIME_H__) || !defined(__CUDA_RUNTIME_API_H__) || !defined(__DRIVER_TYPES_H__) ||   \
    !defined(__VECTOR_TYPES_H__) || !defined(__VECTOR_FUNCTIONS_H__) || !defined(__MATH_CONSTANTS_H__) || \
    !defined(__CUDA_PROFILER_API_H__) || !defined(CUDART_CB) || !defined(CUDART_VERSION)
#error "a guard macro of the toolkit's headers is missing"
#endif

// The programs of tests/cuda_headers/: each calls its own fallbacks.
namespace fallbacks {
// The numbers these functions return are the contract with the HostFallbacks and StandardHeaders
// tests below, which expect 4, 3, 7 and 7 in this order. Changing what one of them computes means
// changing its expectation here too.
int own_definitions_called();
int min_macro_after_include();
int using_std_min_max();
int standard_headers();
}  // namespace fallbacks

namespace {

// Its parameter is written as a program written for a GPU would.
__global__ void scale_kf(const __grid_constant__ float2 factor, float2* v) { v[threadIdx.x].x *= factor.x; }

TEST(VectorTypes, HaveTheDocumentedSizesAndAlignments)
{
    struct layout {
        const char* name;
        std::size_t size, alignment, expected_size, expected_alignment;
    };
// The stringised type becomes the row's name, so a failed comparison says which vector type is
// off. Size and alignment come from the compiler, the expected figures are written by hand.
#define ROW(type, size, alignment)                          \
    {                                                       \
#type, sizeof(type), alignof(type), size, alignment \
    }
    // long has 8 bytes on LP64 systems and 4 on others, so the long rows are multiples of l. With
    // l = 8, ulong2 is 16 bytes aligned to 16 and long3 is 24 bytes aligned to 8.
    constexpr std::size_t l = sizeof(long);
    // Three-component types keep the alignment of one component and get no padding: float3 is 12
    // bytes aligned to 4. Four 8-byte components take 32 bytes but stay at alignment 16, unless
    // the type is one of the _32a variants.
    const layout layouts[] = {
        ROW(char1, 1, 1),         ROW(uchar2, 2, 2),         ROW(char3, 3, 1),           ROW(uchar4, 4, 4),
        ROW(short1, 2, 2),        ROW(ushort2, 4, 4),        ROW(short3, 6, 2),          ROW(ushort4, 8, 8),
        ROW(int1, 4, 4),          ROW(uint2, 8, 8),          ROW(int3, 12, 4),           ROW(uint4, 16, 16),
        ROW(long1, l, l),         ROW(ulong2, 2 * l, 2 * l), ROW(long3, 3 * l, l),       ROW(ulong4, 4 * l, 16),
        ROW(longlong1, 8, 8),     ROW(ulonglong2, 16, 16),   ROW(longlong3, 24, 8),      ROW(ulonglong4, 32, 16),
        ROW(float1, 4, 4),        ROW(float2, 8, 8),         ROW(float3, 12, 4),         ROW(float4, 16, 16),
        ROW(double1, 8, 8),       ROW(double2, 16, 16),      ROW(double3, 24, 8),        ROW(double4, 32, 16),
        ROW(double4_16a, 32, 16), ROW(double4_32a, 32, 32),  ROW(longlong4_32a, 32, 32), ROW(uint3, 12, 4),
        ROW(dim3, 12, 4),
    };
#undef ROW
    for (const layout& v : layouts) {
        EXPECT_EQ(v.size, v.expected_size) << v.name;
        EXPECT_EQ(v.alignment, v.expected_alignment) << v.name;
    }
}

TEST(VectorTypes, MakeFunctionsFillTheComponentsInOrder)
{
    // Each component has its own decimal weight, so a swap changes the sum: 1 + 20 + 300 + 4000 =
    // 4321, which a float holds exactly.
    const float4 f = make_float4(1.0f, 2.0f, 3.0f, 4.0f);
    EXPECT_EQ(f.x + 10 * f.y + 100 * f.z + 1000 * f.w, 4321.0f);
    // The components are promoted to int before the addition, so 1 + 2 + 255 gives 258 and does
    // not wrap at 256.
    const uchar3 u = make_uchar3(1, 2, 255);
    EXPECT_EQ(u.x + u.y + u.z, 258);
    // The components must be signed; an unsigned one would read back as 255.
    const char2 c = make_char2(-1, 1);
    EXPECT_EQ(c.x, -1);
    const double4_32a d = make_double4_32a(0.5, 1.5, 2.5, 3.5);
    EXPECT_EQ(d.w, 3.5);
    // All 64 bits are set, so a component narrower than that would lose the upper ones and compare
    // unequal.
    EXPECT_EQ(make_ulonglong1(~0ull).x, ~0ull);
    EXPECT_EQ(make_int2(-7, 8).y, 8);
}

TEST(VectorTypes, Dim3AndUint3ConvertBothWays)
{
    // A dim3 built from one number fills only x; y and z default to 1, hence the product of 1.
    const dim3 d(4);
    EXPECT_EQ(d.y * d.z, 1u);
    const uint3 u = d;
    EXPECT_EQ(u.x, 4u);
    // Three different primes make the product sensitive to a component that is lost or copied
    // twice: 2 * 3 * 5 = 30, while 2, 3, 3 would give 18.
    const dim3 back(make_uint3(2, 3, 5));
    EXPECT_EQ(back.x * back.y * back.z, 30u);
}

TEST(VectorTypes, KernelsTakeThemAsGridConstants)
{
    // Managed memory lets the host write the inputs and read the results through the pointer the
    // kernel gets, without any copies.
    float2* v = nullptr;
    ASSERT_EQ(cudaMallocManaged(&v, 2 * sizeof(float2)), cudaSuccess);
    v[0] = make_float2(1.5f, 0.0f);
    v[1] = make_float2(-2.0f, 0.0f);
    // One block of two threads runs, each scaling the element at its own index: 1.5 * 2 = 3 and -2
    // * 2 = -4. The results are read right after this call, so the test relies on the launch
    // having finished when it returns.
    ASSERT_EQ(qorcurt::launch(scale_kf, dim3(1), dim3(2), make_float2(2.0f, 0.0f), v), cudaSuccess);
    EXPECT_EQ(v[0].x, 3.0f);
    EXPECT_EQ(v[1].x, -4.0f);
    EXPECT_EQ(cudaFree(v), cudaSuccess);
}

// Apart from the compute mode, no figure is fixed here. The test requires that the property struct
// and the attribute query agree, so it holds for whatever device the runtime describes.
TEST(DeviceQueries, ComputeModeAndWhatHelpersAskAreTheProperties)
{
    cudaDeviceProp p{};
    ASSERT_EQ(cudaGetDeviceProperties(&p, 0), cudaSuccess);
    EXPECT_EQ(p.computeMode, cudaComputeModeDefault);
    const struct {
        cudaDeviceAttr attribute;
        // Wide enough for both the int and the size_t properties. The size_t ones need their casts
        // because a braced initializer refuses a narrowing conversion.
        long long expected;
    } attributes[] = {
        {cudaDevAttrComputeMode, p.computeMode},
        {cudaDevAttrComputeCapabilityMajor, p.major},
        {cudaDevAttrComputeCapabilityMinor, p.minor},
        {cudaDevAttrMultiProcessorCount, p.multiProcessorCount},
        {cudaDevAttrClockRate, p.clockRate},
        {cudaDevAttrMemoryClockRate, p.memoryClockRate},
        {cudaDevAttrGlobalMemoryBusWidth, p.memoryBusWidth},
        {cudaDevAttrMaxPitch, static_cast<long long>(p.memPitch)},
        {cudaDevAttrTextureAlignment, static_cast<long long>(p.textureAlignment)},
        {cudaDevAttrGpuOverlap, p.deviceOverlap},
        {cudaDevAttrKernelExecTimeout, p.kernelExecTimeoutEnabled},
        {cudaDevAttrEccEnabled, p.ECCEnabled},
        {cudaDevAttrPciBusId, p.pciBusID},
        {cudaDevAttrPciDeviceId, p.pciDeviceID},
        {cudaDevAttrPciDomainId, p.pciDomainID},
        {cudaDevAttrMaxSharedMemoryPerMultiprocessor, static_cast<long long>(p.sharedMemPerMultiprocessor)},
        {cudaDevAttrMaxRegistersPerMultiprocessor, p.regsPerMultiprocessor},
        {cudaDevAttrIsMultiGpuBoard, p.isMultiGpuBoard},
        {cudaDevAttrPageableMemoryAccess, p.pageableMemoryAccess},
    };
    for (const auto& c : attributes) {
        // Set anew on each pass, so a query that reports success without writing cannot pass on
        // the value of the previous attribute.
        int value = -1;
        ASSERT_EQ(cudaDeviceGetAttribute(&value, c.attribute, 0), cudaSuccess) << c.attribute;
        EXPECT_EQ(value, c.expected) << c.attribute;
    }
}

TEST(DeviceQueries, LimitsAreKeptPerDeviceUntilReset)
{
    std::size_t value = 0;
    ASSERT_EQ(cudaDeviceGetLimit(&value, cudaLimitMallocHeapSize), cudaSuccess);
    // The default heap limit is 8 << 20 = 8388608 bytes. It is read before this test sets any
    // limit.
    EXPECT_EQ(value, std::size_t{8} << 20);
    // 4096 differs from the default of 1024 expected after the reset, so the two reads tell a kept
    // value from a restored one.
    ASSERT_EQ(cudaDeviceSetLimit(cudaLimitStackSize, 4096), cudaSuccess);
    ASSERT_EQ(cudaDeviceGetLimit(&value, cudaLimitStackSize), cudaSuccess);
    EXPECT_EQ(value, 4096u);
    ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
    ASSERT_EQ(cudaDeviceGetLimit(&value, cudaLimitStackSize), cudaSuccess);
    EXPECT_EQ(value, 1024u);

    // The value 0x7f is cast to the enum to stand for a limit the runtime does not support; it has
    // an error code of its own, apart from the one for a null pointer.
    EXPECT_EQ(cudaDeviceSetLimit(static_cast<cudaLimit>(0x7f), 0), cudaErrorUnsupportedLimit);
    EXPECT_EQ(cudaDeviceGetLimit(nullptr, cudaLimitStackSize), cudaErrorInvalidValue);
    // The later failure is the one reported, not the unsupported limit before it. Reading it also
    // clears it, so no error is left pending for the next test.
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    EXPECT_STREQ(cudaGetErrorName(cudaErrorUnsupportedLimit), "cudaErrorUnsupportedLimit");
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
TEST(DeprecatedNames, AreTheirSuccessors)
{
    // 1 << 16 = 65536 is chosen to differ from the default of 1 << 20, which the end of this test
    // expects to find again.
    ASSERT_EQ(cudaThreadSetLimit(cudaLimitPrintfFifoSize, 1 << 16), cudaSuccess);
    std::size_t value = 0;
    ASSERT_EQ(cudaThreadGetLimit(&value, cudaLimitPrintfFifoSize), cudaSuccess);
    EXPECT_EQ(value, std::size_t{1} << 16);
    EXPECT_EQ(cudaThreadSynchronize(), cudaSuccess);
    // This allocation is not freed by hand: cudaThreadExit has to release it, and the count of
    // live allocations shows that it did.
    void* d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, 64), cudaSuccess);
    ASSERT_EQ(cudaSetDeviceFlags(cudaDeviceBlockingSync | cudaDeviceMapHost), cudaSuccess);
    // cudaThreadExit is a reset: memory, flags and limits are gone.
    ASSERT_EQ(cudaThreadExit(), cudaSuccess);
    EXPECT_EQ(qorcurt::live_allocations(), 0u);
    // Starts at 1 so that the 0 expected below must have been written by the query.
    unsigned int flags = 1;
    ASSERT_EQ(cudaGetDeviceFlags(&flags), cudaSuccess);
    EXPECT_EQ(flags, 0u);
    ASSERT_EQ(cudaThreadGetLimit(&value, cudaLimitPrintfFifoSize), cudaSuccess);
    EXPECT_EQ(value, std::size_t{1} << 20);
    EXPECT_EQ(cudaDeviceBlockingSync, cudaDeviceScheduleBlockingSync);
}
#pragma GCC diagnostic pop

TEST(MathConstants, AreTheirValuesInTheirType)
{
    // The double constant is rounded to float once and compared exactly, so the runtime's float
    // constant has to be the nearest float and not merely a close one.
    EXPECT_EQ(CUDART_PI_F, static_cast<float>(M_PI));
    EXPECT_EQ(CUDART_PI, M_PI);
    // The expected value is rounded in the product and again in the root, so this comparison
    // allows a few units in the last place.
    EXPECT_DOUBLE_EQ(CUDART_SQRT_2PI, std::sqrt(2 * M_PI));
    EXPECT_EQ(CUDART_L2E_F, static_cast<float>(M_LOG2E));
    EXPECT_EQ(CUDART_LN2, M_LN2);
    EXPECT_TRUE(std::isinf(CUDART_INF_F) && CUDART_INF_F > 0);
    EXPECT_TRUE(std::isnan(CUDART_NAN) && std::isnan(CUDART_NAN_F));
    // Negative zero compares equal to zero, so only the sign bit tells it from the positive one.
    EXPECT_TRUE(std::signbit(CUDART_NEG_ZERO_F) && CUDART_NEG_ZERO_F == 0);
    EXPECT_EQ(CUDART_MIN_DENORM_F, std::numeric_limits<float>::denorm_min());
    EXPECT_EQ(CUDART_MAX_NORMAL_F, std::numeric_limits<float>::max());
}

TEST(Profiler, StartAndStopSucceed)
{
    EXPECT_EQ(cudaProfilerStart(), cudaSuccess);
    EXPECT_EQ(cudaProfilerStop(), cudaSuccess);
}

TEST(HostFallbacks, TheRuntimesMinMaxAndRsqrtf)
{
    EXPECT_EQ(min(-1, 2), -1);
    // Mixed signed and unsigned arguments must resolve to one overload without ambiguity, and the
    // result is compared as unsigned.
    EXPECT_EQ(max(1u, 2), 2u);
    // The operand that is a number wins over a NaN, as with fminf. A plain a < b ? a : b would
    // return the NaN here, since any ordering comparison with it is false.
    EXPECT_EQ(min(2.0f, std::nanf("")), 2.0f);
    EXPECT_EQ(umin(3u, 7u) + umax(3u, 7u), 10u);
    EXPECT_EQ(llmin(-5ll, 5ll) + llmax(-5ll, 9ll), 4ll);
    // 1 << 40 does not fit in 32 bits. Cut down to 32 it would be 0, and the maximum would come
    // out as 1.
    EXPECT_EQ(ullmax(1ull << 40, 1ull), 1ull << 40);
    EXPECT_EQ(ullmin(1ull << 40, 1ull), 1ull);
    EXPECT_EQ(rsqrtf(4.0f), 0.5f);
}

TEST(HostFallbacks, ProgramsDefiningTheirOwnCompileAndCallTheirs)
{
    EXPECT_EQ(fallbacks::own_definitions_called(), 4);
    EXPECT_EQ(fallbacks::min_macro_after_include(), 3);
    EXPECT_EQ(fallbacks::using_std_min_max(), 7);
}

TEST(StandardHeaders, AreThereWithoutBeingIncluded) { EXPECT_EQ(fallbacks::standard_headers(), 7); }

// cuda::std names the host's standard library, in host code and kernels alike.
__global__ void cuda_std_kf(cuda::std::int64_t* out)
{
    // 2147483647 + 1 is added in 64 bits and gives 2147483648, the value the test expects; a
    // 32-bit signed sum would overflow.
    const cuda::std::array<cuda::std::int64_t, 2> pair{cuda::std::numeric_limits<cuda::std::int32_t>::max(), 1};
    *out = cuda::std::get<0>(pair) + cuda::std::get<1>(pair);
}

TEST(StandardHeaders, CudaStdIsTheStandardLibrary)
{
    // Checked at compile time: the two names must denote the very same type, not just types of
    // equal width.
    static_assert(cuda::std::is_same_v<cuda::std::uint32_t, std::uint32_t>);
    doriduz_test::device_vector<cuda::std::int64_t> out(1, 0);
    ASSERT_EQ(qorcurt::launch(cuda_std_kf, dim3(1), dim3(1), out.get()), cudaSuccess);
    EXPECT_EQ(out.to_host()[0], 2147483648LL);
}

}  // namespace
