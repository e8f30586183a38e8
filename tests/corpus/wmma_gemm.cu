// Needs sm_80.
// Tensor-core products with the warp matrix functions: a 64x64x64 GEMM in
// half with float accumulators, one warp per 16x16 tile of C; then one tile
// each in bf16, tf32, 8-bit integers and double. The inputs are small
// integers and halves, so every sum is exact and the results are checked
// exactly against the host.
#include <cuda_runtime.h>
#include <cuda_fp16.h>
#include <cuda_bf16.h>
#include <mma.h>
#include <vector>
#include "check.cuh"

using namespace nvcuda;

constexpr int M = 64, N = 64, K = 64, TILE = 16;

// A row-major, B column-major, C row-major; blockDim.x = 32 * 4 warps.
__global__ void gemm_half(const half* a, const half* b, float* c) {
  int warp = (blockIdx.x * blockDim.x + threadIdx.x) / warpSize;
  int tile_row = warp / (N / TILE), tile_col = warp % (N / TILE);
  wmma::fragment<wmma::matrix_a, 16, 16, 16, half, wmma::row_major> fa;
  wmma::fragment<wmma::matrix_b, 16, 16, 16, half, wmma::col_major> fb;
  wmma::fragment<wmma::accumulator, 16, 16, 16, float> acc;
  wmma::fill_fragment(acc, 0.0f);
  for (int k = 0; k < K; k += TILE) {
    wmma::load_matrix_sync(fa, a + tile_row * TILE * K + k, K);
    wmma::load_matrix_sync(fb, b + tile_col * TILE * K + k, K);
    wmma::mma_sync(acc, fa, fb, acc);
  }
  for (int i = 0; i < acc.num_elements; ++i) acc.x[i] *= 2.0f;
  wmma::store_matrix_sync(c + tile_row * TILE * N + tile_col * TILE, acc, N, wmma::mem_row_major);
}

__global__ void tile_bf16(const __nv_bfloat16* a, const __nv_bfloat16* b, float* c) {
  wmma::fragment<wmma::matrix_a, 16, 16, 16, __nv_bfloat16, wmma::row_major> fa;
  wmma::fragment<wmma::matrix_b, 16, 16, 16, __nv_bfloat16, wmma::row_major> fb;
  wmma::fragment<wmma::accumulator, 16, 16, 16, float> acc;
  wmma::load_matrix_sync(fa, a, 16);
  wmma::load_matrix_sync(fb, b, 16);
  wmma::load_matrix_sync(acc, c, 16, wmma::mem_col_major);
  wmma::mma_sync(acc, fa, fb, acc);
  wmma::store_matrix_sync(c, acc, 16, wmma::mem_col_major);
}

__global__ void tile_tf32(const float* a, const float* b, float* c) {
  wmma::fragment<wmma::matrix_a, 16, 16, 8, wmma::precision::tf32, wmma::row_major> fa;
  wmma::fragment<wmma::matrix_b, 16, 16, 8, wmma::precision::tf32, wmma::col_major> fb;
  wmma::fragment<wmma::accumulator, 16, 16, 8, float> acc;
  wmma::load_matrix_sync(fa, a, 8);
  wmma::load_matrix_sync(fb, b, 8);
  for (int i = 0; i < fa.num_elements; ++i) fa.x[i] = wmma::__float_to_tf32(fa.x[i]);
  for (int i = 0; i < fb.num_elements; ++i) fb.x[i] = wmma::__float_to_tf32(fb.x[i]);
  wmma::fill_fragment(acc, 1.0f);
  wmma::mma_sync(acc, fa, fb, acc);
  wmma::store_matrix_sync(c, acc, 16, wmma::mem_row_major);
}

__global__ void tile_s8(const signed char* a, const signed char* b, int* c) {
  wmma::fragment<wmma::matrix_a, 32, 8, 16, signed char, wmma::row_major> fa;
  wmma::fragment<wmma::matrix_b, 32, 8, 16, signed char, wmma::col_major> fb;
  wmma::fragment<wmma::accumulator, 32, 8, 16, int> acc;
  wmma::fill_fragment(acc, 0);
  wmma::load_matrix_sync(fa, a, 16);
  wmma::load_matrix_sync(fb, b, 16);
  wmma::mma_sync(acc, fa, fb, acc);
  wmma::store_matrix_sync(c, acc, 8, wmma::mem_row_major);
}

__global__ void tile_f64(const double* a, const double* b, double* c) {
  wmma::fragment<wmma::matrix_a, 8, 8, 4, double, wmma::row_major> fa;
  wmma::fragment<wmma::matrix_b, 8, 8, 4, double, wmma::row_major> fb;
  wmma::fragment<wmma::accumulator, 8, 8, 4, double> acc;
  wmma::fill_fragment(acc, 0.5);
  wmma::load_matrix_sync(fa, a, 4);
  wmma::load_matrix_sync(fb, b, 8);
  wmma::mma_sync(acc, fa, fb, acc);
  wmma::store_matrix_sync(c, acc, 8, wmma::mem_row_major);
}

template <typename T>
T* to_device(const std::vector<T>& host) {
  T* d;
  CUDA_CHECK(cudaMalloc(&d, host.size() * sizeof(T)));
  CUDA_CHECK(cudaMemcpy(d, host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice));
  return d;
}
template <typename T>
std::vector<T> to_host(const T* d, size_t n) {
  std::vector<T> host(n);
  CUDA_CHECK(cudaMemcpy(host.data(), d, n * sizeof(T), cudaMemcpyDeviceToHost));
  return host;
}

// C[r][c] = scale * (init + sum over k of A(r, k) B(k, c)).
template <typename A, typename B, typename Out>
void check_product(int m, int n, int k, A a_at, B b_at, const std::vector<Out>& got, bool row_major_c,
                   double init, double scale) {
  for (int r = 0; r < m; ++r)
    for (int c = 0; c < n; ++c) {
      double sum = init;
      for (int i = 0; i < k; ++i) sum += a_at(r, i) * b_at(i, c);
      EXPECT(static_cast<double>(got[row_major_c ? r * n + c : c * m + r]) == scale * sum);
    }
}

int main() {
  std::vector<half> a(M * K), b(K * N);  // b column-major
  std::vector<float> af(M * K), bf(K * N);
  for (int i = 0; i < M * K; ++i) af[i] = static_cast<float>((i * 7) % 9 - 4) * 0.5f;
  for (int i = 0; i < K * N; ++i) bf[i] = static_cast<float>((i * 5) % 7 - 3);
  for (int i = 0; i < M * K; ++i) a[i] = __float2half(af[i]);
  for (int i = 0; i < K * N; ++i) b[i] = __float2half(bf[i]);
  half *da = to_device(a), *db = to_device(b);
  float* dc;
  CUDA_CHECK(cudaMalloc(&dc, M * N * sizeof(float)));
  gemm_half<<<(M / TILE) * (N / TILE) / 4, 128>>>(da, db, dc);
  CUDA_CHECK(cudaGetLastError());
  check_product(M, N, K, [&](int r, int k) { return double(af[r * K + k]); },
                [&](int k, int c) { return double(bf[c * K + k]); }, to_host(dc, M * N), true, 0.0, 2.0);

  std::vector<__nv_bfloat16> a16(256), b16(256);
  std::vector<float> c16(256), a32(128), b32(128);
  for (int i = 0; i < 256; ++i) {
    a16[i] = __float2bfloat16(float(i % 11 - 5));
    b16[i] = __float2bfloat16(float(i % 13 - 6) * 0.25f);
    c16[i] = float(i);
  }
  // tf32 keeps 10 fraction bits: 1 + 2^-12 rounds to 1 before the product.
  for (int i = 0; i < 128; ++i) {
    a32[i] = i % 5 == 0 ? 0.0f : float(i % 5) + 0x1p-12f;
    b32[i] = float(i % 3 - 1);
  }
  __nv_bfloat16 *da16 = to_device(a16), *db16 = to_device(b16);
  float *dc16 = to_device(c16), *da32 = to_device(a32), *db32 = to_device(b32), *dc32;
  CUDA_CHECK(cudaMalloc(&dc32, 256 * sizeof(float)));
  tile_bf16<<<1, 32>>>(da16, db16, dc16);
  tile_tf32<<<1, 32>>>(da32, db32, dc32);
  CUDA_CHECK(cudaGetLastError());
  std::vector<float> got16 = to_host(dc16, 256);
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 16; ++c) {
      double sum = c16[c * 16 + r];
      for (int k = 0; k < 16; ++k)
        sum += double(__bfloat162float(a16[r * 16 + k])) * double(__bfloat162float(b16[k * 16 + c]));
      EXPECT(double(got16[c * 16 + r]) == sum);
    }
  check_product(16, 16, 8, [&](int r, int k) { return double((r * 8 + k) % 5); },
                [&](int k, int c) { return double(b32[c * 8 + k]); }, to_host(dc32, 256), true, 1.0, 1.0);

  std::vector<signed char> a8(32 * 16), b8(16 * 8);
  for (int i = 0; i < 32 * 16; ++i) a8[i] = static_cast<signed char>((i * 37) % 255 - 127);
  for (int i = 0; i < 16 * 8; ++i) b8[i] = static_cast<signed char>((i * 11) % 255 - 127);
  signed char *da8 = to_device(a8), *db8 = to_device(b8);
  int* dc8;
  CUDA_CHECK(cudaMalloc(&dc8, 32 * 8 * sizeof(int)));
  tile_s8<<<1, 32>>>(da8, db8, dc8);
  CUDA_CHECK(cudaGetLastError());
  check_product(32, 8, 16, [&](int r, int k) { return double(a8[r * 16 + k]); },
                [&](int k, int c) { return double(b8[c * 16 + k]); }, to_host(dc8, 256), true, 0.0, 1.0);

  std::vector<double> a64(32), b64(32);
  for (int i = 0; i < 32; ++i) {
    a64[i] = i * 0.25 - 3;
    b64[i] = 7 - i * 0.5;
  }
  double *da64 = to_device(a64), *db64 = to_device(b64), *dc64;
  CUDA_CHECK(cudaMalloc(&dc64, 64 * sizeof(double)));
  tile_f64<<<1, 32>>>(da64, db64, dc64);
  CUDA_CHECK(cudaDeviceSynchronize());
  check_product(8, 8, 4, [&](int r, int k) { return a64[r * 4 + k]; }, [&](int k, int c) { return b64[k * 8 + c]; },
                to_host(dc64, 64), true, 0.5, 1.0);

  for (void* p : {static_cast<void*>(da), static_cast<void*>(db), static_cast<void*>(dc), static_cast<void*>(da16),
                  static_cast<void*>(db16), static_cast<void*>(dc16), static_cast<void*>(da32), static_cast<void*>(db32),
                  static_cast<void*>(dc32), static_cast<void*>(da8), static_cast<void*>(db8), static_cast<void*>(dc8),
                  static_cast<void*>(da64), static_cast<void*>(db64), static_cast<void*>(dc64)})
    CUDA_CHECK(cudaFree(p));
  std::printf("wmma_gemm: ok\n");
  return 0;
}
