#include <vector>
#include "stencil.cuh"

int main() {
  const int n = 1000, threads = 128, blocks = (n + threads - 1) / threads;
  const float taps[2 * RADIUS + 1] = {1.0f, 2.0f, 4.0f, 2.0f, 1.0f};
  std::vector<float> in(n), out(n);
  for (int i = 0; i < n; ++i) in[i] = static_cast<float>(i % 10);

  float *d_in, *d_out;
  CHECK(cudaMalloc(&d_in, n * sizeof(float)));
  CHECK(cudaMalloc(&d_out, n * sizeof(float)));
  CHECK(cudaMemcpy(d_in, in.data(), n * sizeof(float), cudaMemcpyHostToDevice));
  CHECK(cudaMemcpyToSymbol(c_taps, taps, sizeof taps));
  unsigned int zero = 0, edge_reads = 0;
  CHECK(cudaMemcpyToSymbol(d_edge_reads, &zero, sizeof zero));

  stencil_1d<<<blocks, threads, (threads + 2 * RADIUS) * sizeof(float)>>>(d_in, d_out, n);
  CHECK(cudaGetLastError());
  CHECK(cudaMemcpy(out.data(), d_out, n * sizeof(float), cudaMemcpyDeviceToHost));
  CHECK(cudaMemcpyFromSymbol(&edge_reads, d_edge_reads, sizeof edge_reads));

  int wrong = 0;
  for (int i = 0; i < n; ++i) {
    float expect = 0.0f;
    for (int k = -RADIUS; k <= RADIUS; ++k)
      if (i + k >= 0 && i + k < n) expect += taps[k + RADIUS] * in[i + k];
    if (out[i] != expect) ++wrong;
  }
  cudaFree(d_in);
  cudaFree(d_out);
  // The first block reads past the left edge, the last past the right.
  if (wrong != 0 || edge_reads != 2 * RADIUS) {
    fprintf(stderr, "stencil: %d wrong values, %u edge reads\n", wrong, edge_reads);
    return 1;
  }
  printf("stencil: ok\n");
  return 0;
}
