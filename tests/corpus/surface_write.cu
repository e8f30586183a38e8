// A kernel writes an image through a surface object, another reads it back
// through a texture object over the same array, and the host copies it out.
#include <cuda_runtime.h>
#include <cstring>
#include <vector>
#include "check.cuh"

constexpr int W = 20, H = 12;

__global__ void paint(cudaSurfaceObject_t surf) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x;
  const int y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x < W && y < H) surf2Dwrite(make_float2(x * 0.5f, y - 3.0f), surf, x * static_cast<int>(sizeof(float2)), y);
}

// Reads past the edge in zero mode give zero; in clamp mode the edge element.
__global__ void edges(cudaSurfaceObject_t surf, float2* out) {
  out[0] = surf2Dread<float2>(surf, W * static_cast<int>(sizeof(float2)), 0, cudaBoundaryModeZero);
  surf2Dread(&out[1], surf, -8, H + 4, cudaBoundaryModeClamp);
}

__global__ void fetch(cudaTextureObject_t tex, float2* out) {
  const int x = threadIdx.x, y = blockIdx.x;
  out[y * W + x] = tex2D<float2>(tex, x + 0.5f, y + 0.5f);
}

int main() {
  cudaChannelFormatDesc desc = cudaCreateChannelDesc<float2>();
  cudaArray_t array;
  CUDA_CHECK(cudaMallocArray(&array, &desc, W, H, cudaArraySurfaceLoadStore));
  cudaResourceDesc res;
  std::memset(&res, 0, sizeof res);
  res.resType = cudaResourceTypeArray;
  res.res.array.array = array;
  cudaSurfaceObject_t surf = 0;
  CUDA_CHECK(cudaCreateSurfaceObject(&surf, &res));

  dim3 block(8, 4);
  paint<<<dim3((W + 7) / 8, (H + 3) / 4), block>>>(surf);
  CUDA_CHECK(cudaGetLastError());

  cudaTextureDesc tex;
  std::memset(&tex, 0, sizeof tex);
  tex.addressMode[0] = tex.addressMode[1] = cudaAddressModeClamp;
  tex.filterMode = cudaFilterModePoint;
  tex.readMode = cudaReadModeElementType;
  cudaTextureObject_t texture = 0;
  CUDA_CHECK(cudaCreateTextureObject(&texture, &res, &tex, nullptr));
  float2* d_out;
  CUDA_CHECK(cudaMalloc(&d_out, W * H * sizeof(float2)));
  fetch<<<H, W>>>(texture, d_out);
  CUDA_CHECK(cudaGetLastError());
  std::vector<float2> fetched(W * H), copied(W * H), edge(2);
  CUDA_CHECK(cudaMemcpy(fetched.data(), d_out, W * H * sizeof(float2), cudaMemcpyDeviceToHost));
  CUDA_CHECK(cudaMemcpy2DFromArray(copied.data(), W * sizeof(float2), array, 0, 0, W * sizeof(float2), H,
                                   cudaMemcpyDeviceToHost));
  edges<<<1, 1>>>(surf, d_out);
  CUDA_CHECK(cudaGetLastError());
  CUDA_CHECK(cudaMemcpy(edge.data(), d_out, 2 * sizeof(float2), cudaMemcpyDeviceToHost));

  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const float2 want = make_float2(x * 0.5f, y - 3.0f);
      EXPECT(fetched[y * W + x].x == want.x && fetched[y * W + x].y == want.y);
      EXPECT(copied[y * W + x].x == want.x && copied[y * W + x].y == want.y);
    }
  EXPECT(edge[0].x == 0.0f && edge[0].y == 0.0f);
  EXPECT(edge[1].x == 0.0f && edge[1].y == H - 1 - 3.0f);

  CUDA_CHECK(cudaDestroyTextureObject(texture));
  CUDA_CHECK(cudaDestroySurfaceObject(surf));
  CUDA_CHECK(cudaFreeArray(array));
  CUDA_CHECK(cudaFree(d_out));
  std::printf("surface_write: ok\n");
  return 0;
}
