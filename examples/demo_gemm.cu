// Plain GEMM kernels of the demo: thread (row, tile) computes kColumnsPerThread
// consecutive outputs of one row. Each a value is read and widened once per tile
// and the row of b it multiplies is contiguous, so the inner loop is a short
// vector operation; on the cpu backend this is what makes the demo's GEMMs cheap
// beside the library's kernels. Good enough for a demo; a real application calls
// a BLAS.
#include "demo_gemm.h"

namespace {

constexpr int kColumnsPerThread = 16;
constexpr int kThreadsPerBlock = 128;

// Threads along rows (x), column tiles along y.
dim3 gemm_grid(int m, int n) { return dim3((m + kThreadsPerBlock - 1) / kThreadsPerBlock, n / kColumnsPerThread); }

}  // namespace

__global__ void gemm_f16_kernel(int m, int n, int k, const __half* a, const float* b, __half* c) {
    const int row = blockIdx.x * blockDim.x + threadIdx.x;
    if (row >= m) return;
    const int first_column = blockIdx.y * kColumnsPerThread;
    float sum[kColumnsPerThread] = {};
    for (int i = 0; i < k; ++i) {
        const float x = __half2float(a[size_t(row) * k + i]);
        const float* b_row = b + size_t(i) * n + first_column;
        for (int j = 0; j < kColumnsPerThread; ++j) sum[j] += x * b_row[j];
    }
    for (int j = 0; j < kColumnsPerThread; ++j) c[size_t(row) * n + first_column + j] = __float2half(sum[j]);
}

__global__ void gemm_i8_f16_kernel(int m, int n, int k, const int8_t* a, const int8_t* b, const float* column_scale,
                                   __half* c) {
    const int row = blockIdx.x * blockDim.x + threadIdx.x;
    if (row >= m) return;
    const int first_column = blockIdx.y * kColumnsPerThread;
    int sum[kColumnsPerThread] = {};
    for (int i = 0; i < k; ++i) {
        const int x = a[size_t(row) * k + i];
        const int8_t* b_row = b + size_t(i) * n + first_column;
        for (int j = 0; j < kColumnsPerThread; ++j) sum[j] += x * b_row[j];
    }
    for (int j = 0; j < kColumnsPerThread; ++j) {
        const int column = first_column + j;
        c[size_t(row) * n + column] = __float2half(float(sum[j]) * column_scale[column]);
    }
}

cudaError_t gemm_f16(int m, int n, int k, const __half* a, const float* b, __half* c) {
    if (n % kColumnsPerThread != 0) return cudaErrorInvalidValue;
    void* args[] = {&m, &n, &k, &a, &b, &c};
    return cudaLaunchKernel(gemm_f16_kernel, gemm_grid(m, n), dim3(kThreadsPerBlock), args, 0, nullptr);
}

cudaError_t gemm_i8_f16(int m, int n, int k, const int8_t* a, const int8_t* b, const float* column_scale,
                        __half* c) {
    if (n % kColumnsPerThread != 0) return cudaErrorInvalidValue;
    void* args[] = {&m, &n, &k, &a, &b, &column_scale, &c};
    return cudaLaunchKernel(gemm_i8_f16_kernel, gemm_grid(m, n), dim3(kThreadsPerBlock), args, 0, nullptr);
}
