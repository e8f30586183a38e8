// Kernels of the vector family built only to read their PTX: a matrix product
// and dot products in both precisions, the sums of products nvcc may fuse.
#include "doriduz/cuvec2.hpp"
#include "doriduz/cuvec3.hpp"
#include "doriduz/cuvec3f.hpp"

__global__ void mat2_product_kf(const doriduz::cumat2* A, const doriduz::cumat2* B, doriduz::cumat2* out)
{
    out[0] = A[0] * B[0];
}

__global__ void vec3_dot_kf(const doriduz::cuvec3* a, const doriduz::cuvec3f* af, double* out, float* outf)
{
    out[0] = doriduz::cuvec3_dot(a[0], a[1]);
    outf[0] = doriduz::cuvec3f_dot(af[0], af[1]);
}
