// An image resampled by a texture's bilinear filtering, checked bit for bit
// against the programming guide's formula: xB = x - 0.5, i = floor(xB),
// alpha = frac(xB) in 9-bit fixed point with 8 fractional bits, and
// tex(x, y) = (1-a)(1-b)T[i,j] + a(1-b)T[i+1,j] + (1-a)bT[i,j+1] + abT[i+1,j+1].
#include <cuda_runtime.h>
#include <cmath>
#include <cstring>
#include <vector>
#include "check.cuh"

constexpr int W = 37, H = 23;      // source image
constexpr int OW = 50, OH = 31;    // resampled image

__global__ void resample(cudaTextureObject_t image, float* out, float sx, float sy) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x;
  const int y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x < OW && y < OH) out[y * OW + x] = tex2D<float>(image, (x + 0.5f) * sx, (y + 0.5f) * sy);
}

static float weight(float f) { return std::round(f * 256.0f) / 256.0f; }

static float texel(const std::vector<unsigned char>& img, int i, int j) {
  i = i < 0 ? 0 : (i >= W ? W - 1 : i);  // cudaAddressModeClamp
  j = j < 0 ? 0 : (j >= H ? H - 1 : j);
  return img[j * W + i] / 255.0f;          // cudaReadModeNormalizedFloat
}

static float bilinear(const std::vector<unsigned char>& img, float x, float y) {
  const float xb = x - 0.5f, yb = y - 0.5f;
  const int i = static_cast<int>(std::floor(xb)), j = static_cast<int>(std::floor(yb));
  const float a = weight(xb - std::floor(xb)), b = weight(yb - std::floor(yb));
  return (1 - a) * (1 - b) * texel(img, i, j) + a * (1 - b) * texel(img, i + 1, j) +
         (1 - a) * b * texel(img, i, j + 1) + a * b * texel(img, i + 1, j + 1);
}

int main() {
  std::vector<unsigned char> img(W * H);
  for (int j = 0; j < H; ++j)
    for (int i = 0; i < W; ++i) img[j * W + i] = static_cast<unsigned char>((i * 29 + j * 53 + i * j) & 0xff);

  cudaChannelFormatDesc desc = cudaCreateChannelDesc<unsigned char>();
  cudaArray_t array;
  CUDA_CHECK(cudaMallocArray(&array, &desc, W, H));
  CUDA_CHECK(cudaMemcpy2DToArray(array, 0, 0, img.data(), W, W, H, cudaMemcpyHostToDevice));

  cudaResourceDesc res;
  std::memset(&res, 0, sizeof res);
  res.resType = cudaResourceTypeArray;
  res.res.array.array = array;
  cudaTextureDesc tex;
  std::memset(&tex, 0, sizeof tex);
  tex.addressMode[0] = cudaAddressModeClamp;
  tex.addressMode[1] = cudaAddressModeClamp;
  tex.filterMode = cudaFilterModeLinear;
  tex.readMode = cudaReadModeNormalizedFloat;
  tex.normalizedCoords = 0;
  cudaTextureObject_t image = 0;
  CUDA_CHECK(cudaCreateTextureObject(&image, &res, &tex, nullptr));

  float* d_out;
  CUDA_CHECK(cudaMalloc(&d_out, OW * OH * sizeof(float)));
  const float sx = static_cast<float>(W) / OW, sy = static_cast<float>(H) / OH;
  dim3 block(16, 8);
  dim3 grid((OW + block.x - 1) / block.x, (OH + block.y - 1) / block.y);
  resample<<<grid, block>>>(image, d_out, sx, sy);
  CUDA_CHECK(cudaGetLastError());
  std::vector<float> out(OW * OH);
  CUDA_CHECK(cudaMemcpy(out.data(), d_out, out.size() * sizeof(float), cudaMemcpyDeviceToHost));

  int mismatches = 0;
  for (int y = 0; y < OH; ++y)
    for (int x = 0; x < OW; ++x) {
      const float want = bilinear(img, (x + 0.5f) * sx, (y + 0.5f) * sy);
      if (std::memcmp(&want, &out[y * OW + x], sizeof want) != 0) ++mismatches;
    }
  EXPECT(mismatches == 0);

  CUDA_CHECK(cudaDestroyTextureObject(image));
  CUDA_CHECK(cudaFreeArray(array));
  CUDA_CHECK(cudaFree(d_out));
  std::printf("texture_filter: ok\n");
  return 0;
}
