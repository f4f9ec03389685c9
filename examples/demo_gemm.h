// The demo's own matrix products. The library leaves the GEMMs of the network's
// convolution, recurrent-input and linear layers to the application (a real one
// calls a BLAS); these two plain kernels keep the demo self-contained and run on
// either backend. Row-major operands, n a multiple of 16:
//   gemm_f16:     c[m][n] = half(sum_k a[m][k] * b[k][n])   half a, float b, float sums
//   gemm_i8_f16:  c[m][n] = half(column_scale[n] * sum_k a[m][k] * b[k][n])   int8, int32 sums
// Each enqueues one launch on the default stream and returns its status.
#pragma once
#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <cstdint>

cudaError_t gemm_f16(int m, int n, int k, const __half* a, const float* b, __half* c);
cudaError_t gemm_i8_f16(int m, int n, int k, const int8_t* a, const int8_t* b, const float* column_scale,
                        __half* c);
