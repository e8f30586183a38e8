// A 3D stencil over pitched memory: cudaMalloc3D, cudaMemcpy3D both ways, a
// kernel that walks slices and rows by the pitch, and a 2D pitched copy.
#include <cuda_runtime.h>
#include <vector>
#include "check.cuh"

__global__ void neighbours(cudaPitchedPtr in, cudaPitchedPtr out, int nx, int ny, int nz) {
  int x = blockIdx.x * blockDim.x + threadIdx.x;
  int y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x >= nx || y >= ny) return;
  size_t slice = in.pitch * in.ysize;
  for (int z = 0; z < nz; ++z) {
    const char* base = static_cast<const char*>(in.ptr) + z * slice;
    int sum = 0;
    for (int dz = -1; dz <= 1; ++dz) {
      int zz = z + dz;
      if (zz < 0 || zz >= nz) continue;
      const int* row = reinterpret_cast<const int*>(base + dz * (long)slice + y * in.pitch);
      sum += row[x];
    }
    int* o = reinterpret_cast<int*>(static_cast<char*>(out.ptr) + z * out.pitch * out.ysize + y * out.pitch);
    o[x] = sum;
  }
}

int main() {
  const int nx = 37, ny = 9, nz = 5;
  std::vector<int> host(nx * ny * nz);
  for (int i = 0; i < nx * ny * nz; ++i) host[i] = i % 23 - 11;

  cudaExtent extent = make_cudaExtent(nx * sizeof(int), ny, nz);
  cudaPitchedPtr in, out;
  CUDA_CHECK(cudaMalloc3D(&in, extent));
  CUDA_CHECK(cudaMalloc3D(&out, extent));
  EXPECT(in.pitch >= nx * sizeof(int) && in.pitch % 32 == 0);
  CUDA_CHECK(cudaMemset3D(out, 0, extent));

  cudaMemcpy3DParms up = {};
  up.srcPtr = make_cudaPitchedPtr(host.data(), nx * sizeof(int), nx, ny);
  up.dstPtr = in;
  up.extent = extent;
  up.kind = cudaMemcpyHostToDevice;
  CUDA_CHECK(cudaMemcpy3D(&up));

  neighbours<<<dim3((nx + 15) / 16, (ny + 7) / 8), dim3(16, 8)>>>(in, out, nx, ny, nz);
  CUDA_CHECK(cudaGetLastError());

  std::vector<int> result(nx * ny * nz, -1);
  cudaMemcpy3DParms down = {};
  down.srcPtr = out;
  down.dstPtr = make_cudaPitchedPtr(result.data(), nx * sizeof(int), nx, ny);
  down.extent = extent;
  down.kind = cudaMemcpyDeviceToHost;
  CUDA_CHECK(cudaMemcpy3D(&down));
  for (int z = 0; z < nz; ++z)
    for (int y = 0; y < ny; ++y)
      for (int x = 0; x < nx; ++x) {
        int sum = 0;
        for (int zz = z - 1; zz <= z + 1; ++zz)
          if (zz >= 0 && zz < nz) sum += host[(zz * ny + y) * nx + x];
        EXPECT(result[(z * ny + y) * nx + x] == sum);
      }

  // One slice again, through cudaMallocPitch and cudaMemcpy2D.
  int* plane = nullptr;
  size_t pitch = 0;
  CUDA_CHECK(cudaMallocPitch(&plane, &pitch, nx * sizeof(int), ny));
  CUDA_CHECK(cudaMemcpy2D(plane, pitch, static_cast<char*>(out.ptr) + 2 * out.pitch * ny, out.pitch,
                          nx * sizeof(int), ny, cudaMemcpyDeviceToDevice));
  std::vector<int> slice(nx * ny);
  CUDA_CHECK(cudaMemcpy2D(slice.data(), nx * sizeof(int), plane, pitch, nx * sizeof(int), ny,
                          cudaMemcpyDeviceToHost));
  for (int i = 0; i < nx * ny; ++i) EXPECT(slice[i] == result[2 * nx * ny + i]);

  CUDA_CHECK(cudaFree(plane));
  CUDA_CHECK(cudaFree(in.ptr));
  CUDA_CHECK(cudaFree(out.ptr));
  std::printf("pitched 3d: ok\n");
  return 0;
}
