// CUDA arrays as image code uses them: an image into a 2D array and back, a
// region copied between arrays, a layered array filled slice by slice with
// cudaMemcpy3D, and a mipmapped array's levels.
#include <cuda_runtime.h>
#include <vector>
#include "check.cuh"

int main() {
  const int w = 50, h = 30;
  std::vector<uchar4> image(w * h);
  for (int i = 0; i < w * h; ++i)
    image[i] = make_uchar4(i % 256, (i / 7) % 256, (3 * i) % 256, 255);

  cudaChannelFormatDesc desc = cudaCreateChannelDesc<uchar4>();
  cudaArray_t a, b;
  CUDA_CHECK(cudaMallocArray(&a, &desc, w, h));
  CUDA_CHECK(cudaMallocArray(&b, &desc, w, h, cudaArraySurfaceLoadStore));
  CUDA_CHECK(cudaMemcpy2DToArray(a, 0, 0, image.data(), w * sizeof(uchar4), w * sizeof(uchar4), h,
                                 cudaMemcpyHostToDevice));
  CUDA_CHECK(cudaMemcpy2DArrayToArray(b, 0, 0, a, 0, 0, w * sizeof(uchar4), h, cudaMemcpyDeviceToDevice));
  // Rows 10-19, columns 5-24 of a over the top left corner of b.
  CUDA_CHECK(cudaMemcpy2DArrayToArray(b, 0, 0, a, 5 * sizeof(uchar4), 10, 20 * sizeof(uchar4), 10));

  std::vector<uchar4> back(w * h);
  CUDA_CHECK(cudaMemcpy2DFromArray(back.data(), w * sizeof(uchar4), b, 0, 0, w * sizeof(uchar4), h,
                                   cudaMemcpyDeviceToHost));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uchar4 e = y < 10 && x < 20 ? image[(y + 10) * w + x + 5] : image[y * w + x];
      uchar4 g = back[y * w + x];
      EXPECT(g.x == e.x && g.y == e.y && g.z == e.z && g.w == e.w);
    }

  cudaChannelFormatDesc got;
  cudaExtent extent;
  unsigned int flags;
  CUDA_CHECK(cudaArrayGetInfo(&got, &extent, &flags, b));
  EXPECT(got.x == 8 && got.w == 8 && got.f == cudaChannelFormatKindUnsigned);
  EXPECT(extent.width == size_t(w) && extent.height == size_t(h) && extent.depth == 0 && flags == cudaArraySurfaceLoadStore);

  // Four layers of 16 x 8 floats, each copied in from its own slice of the host buffer.
  const int lw = 16, lh = 8, layers = 4;
  std::vector<float> stack(lw * lh * layers);
  for (int i = 0; i < lw * lh * layers; ++i) stack[i] = 0.25f * i;
  cudaChannelFormatDesc fdesc = cudaCreateChannelDesc(32, 0, 0, 0, cudaChannelFormatKindFloat);
  cudaArray_t layered;
  CUDA_CHECK(cudaMalloc3DArray(&layered, &fdesc, make_cudaExtent(lw, lh, layers), cudaArrayLayered));
  for (int l = 0; l < layers; ++l) {
    cudaMemcpy3DParms p = {};
    p.srcPtr = make_cudaPitchedPtr(stack.data() + l * lw * lh, lw * sizeof(float), lw, lh);
    p.dstArray = layered;
    p.dstPos = make_cudaPos(0, 0, l);
    p.extent = make_cudaExtent(lw, lh, 1);
    p.kind = cudaMemcpyHostToDevice;
    CUDA_CHECK(cudaMemcpy3D(&p));
  }
  std::vector<float> all(lw * lh * layers, -1.0f);
  cudaMemcpy3DParms p = {};
  p.srcArray = layered;
  p.dstPtr = make_cudaPitchedPtr(all.data(), lw * sizeof(float), lw, lh);
  p.extent = make_cudaExtent(lw, lh, layers);
  p.kind = cudaMemcpyDeviceToHost;
  CUDA_CHECK(cudaMemcpy3D(&p));
  for (int i = 0; i < lw * lh * layers; ++i) EXPECT(all[i] == stack[i]);

  cudaMipmappedArray_t mip;
  CUDA_CHECK(cudaMallocMipmappedArray(&mip, &fdesc, make_cudaExtent(64, 16, 0), 4));
  for (unsigned int level = 0; level < 4; ++level) {
    cudaArray_t l;
    CUDA_CHECK(cudaGetMipmappedArrayLevel(&l, mip, level));
    CUDA_CHECK(cudaArrayGetInfo(nullptr, &extent, nullptr, l));
    EXPECT(extent.width == (64u >> level) && extent.height == (16u >> level));
  }

  CUDA_CHECK(cudaFreeMipmappedArray(mip));
  CUDA_CHECK(cudaFreeArray(layered));
  CUDA_CHECK(cudaFreeArray(a));
  CUDA_CHECK(cudaFreeArray(b));
  std::printf("arrays roundtrip: ok\n");
  return 0;
}
