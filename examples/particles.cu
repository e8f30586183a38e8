// Particles on the GPU: every thread turns its particle about one axis, lets
// it drift, and jitters it with its own one-register generator and a hash of
// its position; the host then reduces the particles' distances from the origin.
#include <doriduz/doriduz.hpp>

#include <cstdio>
#include <vector>

using doriduz::cumat3f;
using doriduz::cuvec3f;

__global__ void move_particles_kf(cuvec3f* pos, float* radius, int* seeds, int n, cumat3f rot, int steps)
{
    const long long i = doriduz::grid_thread_index();
    if (i >= n) return;
    cuvec3f p = pos[i];
    int seed = seeds[i];
    for (int s = 0; s < steps; ++s) {
        const float h = doriduz::random::fhash::fhash3d_su(p.x, p.y, p.z) - 0.5f;
        const cuvec3f jitter(doriduz::random::lcg::dpr32_randf(&seed) - 0.5f, h, 0.0f);
        p = rot * p + 0.01f * jitter;
    }
    pos[i] = p;
    seeds[i] = seed;
    radius[i] = doriduz::cuvec3f_norm(p);
}

int main()
{
    const int n = 4096;
    std::vector<cuvec3f> host(n);
    std::vector<int> seeds(n);
    for (int i = 0; i < n; ++i) {
        host[i] = cuvec3f(1.0f + 0.001f * i, 0.0f, 0.0f);
        seeds[i] = 1000 + i;
    }
    cuvec3f* pos = nullptr;
    float* radius = nullptr;
    int* dseeds = nullptr;
    cudaMalloc(&pos, n * sizeof(cuvec3f));
    cudaMalloc(&radius, n * sizeof(float));
    cudaMalloc(&dseeds, n * sizeof(int));
    cudaMemcpy(pos, host.data(), n * sizeof(cuvec3f), cudaMemcpyHostToDevice);
    cudaMemcpy(dseeds, seeds.data(), n * sizeof(int), cudaMemcpyHostToDevice);

    const cumat3f rot = doriduz::rotmat_from_axisangle(cuvec3f(0, 0, 1), 0.1f);
    const int threads = 256;
    move_particles_kf<<<(n + threads - 1) / threads, threads>>>(pos, radius, dseeds, n, rot, 100);
    if (doriduz::cuda_errortrap("move_particles_kf") == 0) {
        float rmin = 0, rmax = 0;
        const float total = doriduz::dbuff_sum(radius, n);
        doriduz::dbuff_minmax(radius, n, &rmin, &rmax);
        std::printf("particles: %d\n", n);
        std::printf("mean radius: %.3f\n", total / n);
        std::printf("radius range: %.3f .. %.3f\n", rmin, rmax);
    }
    cudaFree(pos);
    cudaFree(radius);
    cudaFree(dseeds);
    return 0;
}
