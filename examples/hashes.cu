// Float hashes as repeatable noise: every GPU thread hashes its cell of a grid,
// the same coordinates give the same value on every call, and the device
// buffer's reductions show that the values lie in [0, 1).
#include <doriduz/doriduz.hpp>

#include <cstdio>

using doriduz::random::fhash::fhash3d_su;

// Cell (x, y) of a side x side grid in layer z gets the hash of its coordinates.
__global__ void noise_kf(float* cells, int side, float z)
{
    const long long n = static_cast<long long>(side) * side;
    for (long long i = doriduz::grid_thread_index(); i < n; i += doriduz::grid_thread_count())
        cells[i] = fhash3d_su(static_cast<float>(i % side), static_cast<float>(i / side), z);
}

int main()
{
    const int side = 256;
    const int n = side * side;
    float* cells = nullptr;
    if (cudaMalloc(&cells, n * sizeof(float)) != cudaSuccess) return 1;
    noise_kf<<<64, 256>>>(cells, side, 7.0f);
    float lo = 0;
    float hi = 0;
    doriduz::dbuff_minmax(cells, n, &lo, &hi);
    const float mean = doriduz::dbuff_sum(cells, n) / n;
    cudaFree(cells);
    std::printf("%d cells: mean %.2f, all in [0, 1): %s\n", n, mean, lo >= 0 && hi < 1 ? "yes" : "no");

    const float once = fhash3d_su(1, 2, 3);
    const float again = fhash3d_su(1, 2, 3);
    std::printf("hash of (1, 2, 3): %.6f, the same again: %s\n", once, once == again ? "yes" : "no");
    return 0;
}
