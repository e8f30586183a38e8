// Complex numbers in a kernel and on the host: the GPU computes the n-th roots
// of unity in single precision, the host checks them in double precision, and
// shows where the principal square root's branch cut lies.
#include <doriduz/doriduz.hpp>

#include <cstdio>
#include <vector>

using doriduz::cmp::cucomp128;
using doriduz::cmp::cucomp64;

// z_k = exp(2 pi i k / n).
__global__ void roots_of_unity_kf(cucomp64* roots, int n)
{
    for (long long k = doriduz::grid_thread_index(); k < n; k += doriduz::grid_thread_count())
        roots[k] = exp(cucomp64(0, 2 * doriduz::pif * static_cast<float>(k) / static_cast<float>(n)));
}

int main()
{
    const int n = 12;
    cucomp64* droots = nullptr;
    if (cudaMalloc(&droots, n * sizeof(cucomp64)) != cudaSuccess) return 1;
    roots_of_unity_kf<<<1, 64>>>(droots, n);
    std::vector<cucomp64> roots(n);
    const bool copied = cudaMemcpy(roots.data(), droots, n * sizeof(cucomp64), cudaMemcpyDeviceToHost) == cudaSuccess;
    cudaFree(droots);
    if (!copied) return 1;

    // Each root to the n-th power is 1; all of them sum to 0.
    double worst = 0;
    cucomp128 sum;
    for (const cucomp64& z : roots) {
        const cucomp128 w(z.real, z.imag);
        cucomp128 power(1);
        for (int i = 0; i < n; ++i) power *= w;
        const double error = abs(power - cucomp128(1));
        worst = error > worst ? error : worst;
        sum += w;
    }
    std::printf("%d roots of unity: |z^%d - 1| <= %.0e, |sum| < 1e-6: %s\n", n, n, worst,
                abs(sum) < 1e-6 ? "yes" : "no");

    // arg lies in [0, 2 pi): the cut is the positive real axis, so the root of
    // -i lies in the second quadrant, not the fourth.
    const cucomp128 minus_i(0, -1);
    const cucomp128 root = pow(minus_i, cucomp128(0.5));
    std::printf("arg(-i) = %.4f pi, sqrt(-i) = %.4f + %.4fi\n", arg(minus_i) / doriduz::pi, root.real, root.imag);
    return 0;
}
