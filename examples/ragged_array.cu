// A ragged array on the GPU: rows of different lengths are filled on the host,
// pushed to the device mirror, turned into running sums by a kernel (one GPU
// thread per row) and pulled back.
#include <doriduz/doriduz.hpp>

#include <cstdio>

using doriduz::curarray;

// Row i of the mirror becomes its running sums.
__global__ void running_sums_kf(curarray<int>* rows)
{
    for (long long i = doriduz::grid_thread_index(); i < rows->nsub; i += doriduz::grid_thread_count()) {
        int* row = rows->devarrays[i];
        for (int j = 1; j < rows->sublengths[i]; ++j) row[j] += row[j - 1];
    }
}

int main()
{
    const int nrows = 6;
    curarray<int>* q = doriduz::curarray_new<int>(nrows);
    if (q == nullptr || doriduz::curarray_device_new(q) != 1) return 1;
    for (int i = 0; i < nrows; ++i) {
        doriduz::curarray_subarray_resize(q, i, i + 1);  // row i holds i + 1 ones
        for (int j = 0; j <= i; ++j) q->hostarrays[i][j] = 1;
    }
    bool ok = doriduz::curarray_push(q) == 1;
    if (ok) {
        running_sums_kf<<<1, 32>>>(q->devptr);
        ok = doriduz::cuda_errortrap("running_sums_kf") == 0 && doriduz::curarray_pull(q) == 1;
    }
    for (int i = 0; ok && i < nrows; ++i) {
        std::printf("row %d:", i);
        for (int j = 0; j < q->sublengths[i]; ++j) std::printf(" %d", q->hostarrays[i][j]);
        std::printf("\n");
    }
    doriduz::curarray_delete(q);
    return ok ? 0 : 1;
}
