// Needs texture references.
// Texture references as older programs use them: a texture<> at namespace
// scope bound to linear memory and read with tex1Dfetch (a 5-tap stencil,
// exact), then bound to a CUDA array with normalized, wrapping coordinates
// and bilinear filtering, checked bit for bit against the programming
// guide's formula (alpha = frac(x - 0.5) with 8 fractional bits).
#include <cuda_runtime.h>
#include <cmath>
#include <vector>
#include "check.cuh"

texture<float, 1, cudaReadModeElementType> signal_tex;
texture<float, 2, cudaReadModeElementType> image_tex;

constexpr int N = 1000;
constexpr int W = 16, H = 12;
constexpr int OW = 40, OH = 30;

__global__ void stencil(float* out, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  // Out of range fetches read zero: the stencil's edges need no test.
  out[i] = tex1Dfetch(signal_tex, i - 2) + 2.0f * tex1Dfetch(signal_tex, i - 1) + 4.0f * tex1Dfetch(signal_tex, i) +
           2.0f * tex1Dfetch(signal_tex, i + 1) + tex1Dfetch(signal_tex, i + 2);
}

__global__ void resample(float* out, float shift) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x;
  const int y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x < OW && y < OH) out[y * OW + x] = tex2D(image_tex, (x + shift) / OW, (y + shift) / OH);
}

static float weight(float f) { return std::round(f * 256.0f) / 256.0f; }

static int wrap(int i, int n) { return ((i % n) + n) % n; }

static float bilinear(const std::vector<float>& img, float u, float v) {
  u -= std::floor(u);  // cudaAddressModeWrap
  v -= std::floor(v);
  const float xb = u * W - 0.5f, yb = v * H - 0.5f;
  const int i = static_cast<int>(std::floor(xb)), j = static_cast<int>(std::floor(yb));
  const float a = weight(xb - std::floor(xb)), b = weight(yb - std::floor(yb));
  auto t = [&](int x, int y) { return img[wrap(y, H) * W + wrap(x, W)]; };
  const float t00 = t(i, j), t10 = t(i + 1, j), t01 = t(i, j + 1), t11 = t(i + 1, j + 1);
  // Each term apart, x fastest: what the filter sums, without contraction.
  const float p0 = (1.0f - a) * (1.0f - b) * t00;
  const float p1 = a * (1.0f - b) * t10;
  const float p2 = (1.0f - a) * b * t01;
  const float p3 = a * b * t11;
  return ((p0 + p1) + p2) + p3;
}

int main() {
  std::vector<float> signal(N);
  for (int i = 0; i < N; ++i) signal[i] = static_cast<float>((i * 37) % 101) - 50.0f;
  float *d_signal, *d_out;
  CUDA_CHECK(cudaMalloc(&d_signal, N * sizeof(float)));
  CUDA_CHECK(cudaMalloc(&d_out, N * sizeof(float)));
  CUDA_CHECK(cudaMemcpy(d_signal, signal.data(), N * sizeof(float), cudaMemcpyHostToDevice));
  CUDA_CHECK(cudaBindTexture(0, signal_tex, d_signal, N * sizeof(float)));
  stencil<<<(N + 127) / 128, 128>>>(d_out, N);
  CUDA_CHECK(cudaGetLastError());
  std::vector<float> out(N);
  CUDA_CHECK(cudaMemcpy(out.data(), d_out, N * sizeof(float), cudaMemcpyDeviceToHost));
  auto at = [&](int i) { return i >= 0 && i < N ? signal[i] : 0.0f; };
  for (int i = 0; i < N; ++i)
    EXPECT(out[i] == at(i - 2) + 2.0f * at(i - 1) + 4.0f * at(i) + 2.0f * at(i + 1) + at(i + 2));
  CUDA_CHECK(cudaUnbindTexture(signal_tex));

  std::vector<float> img(W * H);
  for (int i = 0; i < W * H; ++i) img[i] = std::sin(0.3f * i) * 10.0f;
  cudaChannelFormatDesc desc = cudaCreateChannelDesc<float>();
  cudaArray_t array;
  CUDA_CHECK(cudaMallocArray(&array, &desc, W, H));
  CUDA_CHECK(cudaMemcpy2DToArray(array, 0, 0, img.data(), W * sizeof(float), W * sizeof(float), H,
                                 cudaMemcpyHostToDevice));
  image_tex.normalized = true;
  image_tex.filterMode = cudaFilterModeLinear;
  image_tex.addressMode[0] = cudaAddressModeWrap;
  image_tex.addressMode[1] = cudaAddressModeWrap;
  CUDA_CHECK(cudaBindTextureToArray(image_tex, array, desc));
  float* d_image;
  CUDA_CHECK(cudaMalloc(&d_image, OW * OH * sizeof(float)));
  const float shift = 7.3f;  // past the right and bottom edges: wrapped
  resample<<<dim3((OW + 15) / 16, (OH + 15) / 16), dim3(16, 16)>>>(d_image, shift);
  CUDA_CHECK(cudaGetLastError());
  std::vector<float> image(OW * OH);
  CUDA_CHECK(cudaMemcpy(image.data(), d_image, OW * OH * sizeof(float), cudaMemcpyDeviceToHost));
  for (int y = 0; y < OH; ++y)
    for (int x = 0; x < OW; ++x)
      EXPECT(image[y * OW + x] == bilinear(img, (x + shift) / OW, (y + shift) / OH));
  CUDA_CHECK(cudaUnbindTexture(image_tex));
  CUDA_CHECK(cudaFreeArray(array));
  CUDA_CHECK(cudaFree(d_image));
  CUDA_CHECK(cudaFree(d_signal));
  CUDA_CHECK(cudaFree(d_out));
  std::printf("texture references: stencil and wrapped bilinear resampling exact\n");
  return 0;
}
