// CRF beam-search decoder: the kernels that turn the network's transition scores
// into bases, qualities and move tables, with their launchers.
//
// Score post-processing: scores[r][j] = scale · tanh(scores[r][j] + bias[j]) in
// place over the half-precision score matrix (row-major, row stride n_cols).
#include "launch.cuh"
#include "tesk.h"

// The decoder's own activations: the exponential formulation on every compute
// capability. sigmoid(v) = rcp(2^(v · −log2 e) + 1), −log2 e rounded to single
// precision (0xBFB8AA3B); tanh(x) = sigmoid(2x) · 2 − 1 as one fused multiply-add.
__device__ float sigmoid(float v) { return rcp_approx(ex2_approx(v * -1.4426950f) + 1.0f); }
__device__ float tanh_fast(float x) { return fmaf(sigmoid(x + x), 2.0f, -1.0f); }

// Thread x owns columns x, x + blockDim, …; block b owns rows b, b + gridDim, ….
// The column loop is outside the row loop so that the bias stays in a register.
extern "C" __global__ void post_gemm_no_modbase(const __half* bias, __half* scores, int n_cols, int n_rows,
                                                float scale) {
    for (int column = threadIdx.x; column < n_cols; column += blockDim.x) {
        const float column_bias = __half2float(bias[column]);
        for (int row = blockIdx.x; row < n_rows; row += gridDim.x) {
            const int64_t element = static_cast<int64_t>(row) * n_cols + column;
            const float x = __half2float(scores[element]) + column_bias;
            scores[element] = __float2half(tanh_fast(x) * scale);
        }
    }
}

// Fixed 1024 × 1024 launch: covers 1024 rows and columns without looping. Unchecked.
extern "C" int host_post_gemm_no_modbase(const __half* bias, __half* scores, int n_cols, int n_rows, float scale) {
    tesk::launch(post_gemm_no_modbase, dim3(1024), dim3(1024), 0, nullptr, bias, scores, n_cols, n_rows, scale);
    return 0;
}
