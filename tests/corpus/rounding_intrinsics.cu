// Interval arithmetic with the directed-rounding intrinsics, and a few integer
// intrinsics, in device code; checked exactly on the host.
#include <cuda_runtime.h>
#include <cmath>
#include "check.cuh"

struct Interval {
    double lo, hi;
};

// Encloses the sum of 1/k for k = 1..n: each term and each sum rounded outward.
__global__ void harmonic(int n, Interval* out, unsigned int* ints)
{
    Interval s{0.0, 0.0};
    for (int k = 1; k <= n; ++k) {
        s.lo = __dadd_rd(s.lo, __drcp_rd(static_cast<double>(k)));
        s.hi = __dadd_ru(s.hi, __drcp_ru(static_cast<double>(k)));
    }
    out[0] = s;
    const float third_lo = __fdiv_rd(1.0f, 3.0f), third_hi = __fdiv_ru(1.0f, 3.0f);
    out[1] = Interval{third_lo, third_hi};
    out[2] = Interval{__fmaf_rd(0.1f, 10.0f, -1.0f), __fsqrt_ru(2.0f)};
    ints[0] = __byte_perm(0x33221100u, 0x77665544u, 0x0246u);
    ints[1] = __funnelshift_l(0x80000000u, 0x1u, 1);
    ints[2] = static_cast<unsigned int>(__dp4a(0x01020304, 0x01010101, 100));
    ints[3] = __vaddus4(0xf0f00102u, 0x20200304u);
    ints[4] = umin(7u, 3u) + umax(7u, 3u);
}

int main()
{
    const int n = 1000;
    Interval* d_out;
    unsigned int* d_ints;
    CUDA_CHECK(cudaMalloc(&d_out, 3 * sizeof(Interval)));
    CUDA_CHECK(cudaMalloc(&d_ints, 5 * sizeof(unsigned int)));
    harmonic<<<1, 1>>>(n, d_out, d_ints);
    CUDA_CHECK(cudaGetLastError());
    Interval out[3];
    unsigned int ints[5];
    CUDA_CHECK(cudaMemcpy(out, d_out, sizeof out, cudaMemcpyDeviceToHost));
    CUDA_CHECK(cudaMemcpy(ints, d_ints, sizeof ints, cudaMemcpyDeviceToHost));
    // The rounded-to-nearest sum lies in the interval, which is a few ulps wide.
    double nearest = 0.0;
    for (int k = 1; k <= n; ++k) nearest += 1.0 / k;
    EXPECT(out[0].lo < out[0].hi);
    EXPECT(out[0].lo <= nearest && nearest <= out[0].hi);
    EXPECT(out[0].hi - out[0].lo < 1e-12);
    EXPECT(static_cast<float>(out[1].hi) == std::nextafter(static_cast<float>(out[1].lo), 1.0f));
    EXPECT(out[1].lo * 3.0 < 1.0 && out[1].hi * 3.0 > 1.0);
    EXPECT(out[2].lo == std::ldexp(1.0, -26));
    EXPECT(out[2].hi * out[2].hi > 2.0);
    EXPECT(ints[0] == 0x00224466u);
    EXPECT(ints[1] == 0x3u);
    EXPECT(ints[2] == 110u);
    EXPECT(ints[3] == 0xffff0406u);
    EXPECT(ints[4] == 10u);
    std::printf("harmonic(%d) in [%.17g, %.17g]\n", n, out[0].lo, out[0].hi);
    CUDA_CHECK(cudaFree(d_out));
    CUDA_CHECK(cudaFree(d_ints));
    return 0;
}
