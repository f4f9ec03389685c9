// The element-wise half of one LSTM time step, for R batch rows and any layer
// size L, after the caller's GEMM has formed every gate pre-activation of the
// step (input and recurrent contributions, no bias). One launch per time step.
//
// Layouts (gate order input, forget, candidate, output, as the name spells):
//   gates [R][4][L]  pre-activations of this step
//   bias  [4][L]
//   cell  [R][L]     cell state, read and overwritten in place (half between steps)
//   h_out            hidden state of row r, unit u at h_out[r · h_stride + u]
// The bias is added in half precision (one rounding) before widening; the cell
// update runs in single precision; the hidden state uses the unrounded new cell
// while the stored cell is rounded to half.
#include "activation.cuh"
#include "launch.cuh"
#include "tesk.h"

// Thread (blockIdx.x · blockDim.x + threadIdx.x) serves unit u of the rows
// blockIdx.y + i · gridDim.y, i < kRowsPerThread, below R (any block size works).
// A row past the batch is skipped whole: its cell row R − 1 belongs to another
// block, which overwrites it in place.
template <int kRowsPerThread>
__global__ void LstmStepF16_ifgo(int R, int L, int h_stride, const __half* gates, const __half* bias, __half* cell,
                                 __half* h_out) {
    const int u = blockIdx.x * blockDim.x + threadIdx.x;
    if (u >= L) return;
    for (int i = 0; i < kRowsPerThread; ++i) {
        const int64_t r = blockIdx.y + int64_t{i} * gridDim.y;
        if (r >= R) return;
        float z[4];
        for (int g = 0; g < 4; ++g) {
            z[g] = __half2float(__hadd(__ldg(&gates[(4 * r + g) * L + u]), __ldg(&bias[g * L + u])));
        }
        const float input_gate = sigmoid(z[0]);
        const float forget_gate = sigmoid(z[1]);
        const float candidate = tanh_fast(z[2]);
        const float output_gate = sigmoid(z[3]);
        const float c_old = __half2float(__ldg(&cell[r * L + u]));
        const float c_new = fmaf(input_gate, candidate, forget_gate * c_old);
        cell[r * L + u] = __float2half(c_new);
        h_out[r * h_stride + u] = __float2half(output_gate * tanh_fast(c_new));
    }
}

// Grid (⌈L / 128⌉, ⌈R / 2⌉) of 128 threads, two rows per thread, on the caller's
// stream. The hidden-state rows are 2L apart: the kernel fills the first L
// elements of each and leaves the other L to the caller. A layer whose row
// stride 2L is no int gets an empty grid, which the runtime refuses. Unchecked.
extern "C" void host_lstm_step_f16(cudaStream_t stream, int R, int L, const __half* bias, const __half* gates,
                                   __half* cell, __half* h_out) {
    constexpr int kRowsPerThread = 2;
    constexpr int kThreads = 128;
    const bool stride_is_int = L <= INT32_MAX / 2;
    const int64_t columns = stride_is_int ? tesk::ceil_div(L, kThreads) : 0;
    const dim3 grid(tesk::launch_extent(columns),
                    tesk::launch_extent(tesk::ceil_div(R, kRowsPerThread)));
    tesk::launch(LstmStepF16_ifgo<kRowsPerThread>, grid, dim3(kThreads), 0, stream, R, L, stride_is_int ? 2 * L : 0,
                 gates, bias, cell, h_out);
}
