// What the two tensor-core LSTM units (cutlass_lstm.cu, cutlass_lstm_brf.cu)
// share around their GEMM mainloops: the parameter pieces, the sequence-buffer
// addressing, the epilogue arithmetic of one (row, unit) and the launchers'
// multiprocessor query.
//
// Sequence buffer: seq_len + 1 time slices of `batch` rows; a row holds the layer
// input and the previous hidden state side by side as a left half (columns
// 0 … H − 1) and a right half (H … 2H − 1). Step q of a forward layer reads slice q
// and writes h(q) into the right half of slice q + 1; step q of a reverse layer
// reads slice T − q and writes h(T − 1 − q) into the left half of slice T − 1 − q.
//
// Gate columns: GEMM column n = 4 (U − U mod 4) + 8 ⌊g / 2⌋ + 2 (U mod 4) + (g mod 2)
// belongs to unit U and gate g (0 input, 1 forget, 2 candidate, 3 output): a lane
// of an m16n8 accumulator tile holds two adjacent columns, and the epilogue pairs
// the tiles 2p and 2p + 1 into the four gates of one unit. bias and scale are
// indexed 4U + g.
#pragma once
#if !defined(TESK_LIBRARY_SOURCE)
#error "lib/lstm_tc/common.cuh is private to libtesk"
#endif
#include <stdint.h>

#include "activation.cuh"
#include "device.cuh"
#include "launch.cuh"

namespace lstm_tc {

// A GEMM extent or tile count, M × N × K (three 32-bit integers, as CUTLASS's GemmCoord).
struct GemmSize {
    int32_t m, n, k;
};

// A pointer with its leading stride in elements (as CUTLASS's TensorRef of a 2-D layout).
template <class Element>
struct TensorRef {
    Element* data;
    int64_t stride;
};

// The parameters of CUTLASS's predicated tile access iterators, in their layout:
// the stride, and the byte increments to a thread's next strided access, from a
// tile's last access to the next tile's first, and from tile to tile. Both builds
// carry the mainloops' iterator parameters in this form in the kernels' parameter
// records, so that the cpu build can run the device build's PTX.
struct IteratorParams {
    int64_t stride, inc_strided, inc_next, inc_advance;
};

// CUTLASS's rule for an operand whose thread map places a thread's strided
// accesses DeltaBytes bytes per unit of stride apart, Iterations of them per
// tile, advancing AdvanceBytes (plus AdvanceStrides strides) from tile to tile.
template <int DeltaBytes, int Iterations, int AdvanceBytes, int AdvanceStrides>
struct IteratorRule {
    __host__ __device__ static IteratorParams params(int64_t stride) {
        const int64_t advance = AdvanceBytes + AdvanceStrides * stride;
        return {stride, DeltaBytes * stride, advance - (Iterations - 1) * DeltaBytes * stride, advance};
    }
};

// Slice of step q that holds the GEMM input: q forward, T − q reverse.
__host__ __device__ __forceinline__ int input_slice(int step, int seq_len, bool forward) {
    return forward ? step : seq_len - step;
}

// Element offset of (slice, row, column) in a row-major sequence buffer.
__host__ __device__ __forceinline__ int64_t row_major_offset(int slice, int row, int column, int batch, int64_t ld) {
    return (static_cast<int64_t>(slice) * batch + row) * ld + column;
}

// Element offset of (slice, row, column) in a buffer of 32-column panels
// (ColumnMajorInterleaved<32>): slice s holds 2H / 32 panels of batch × 32 bytes.
__host__ __device__ __forceinline__ int64_t interleaved_offset(int slice, int row, int column, int batch,
                                                               int row_width) {
    return static_cast<int64_t>(slice) * batch * row_width + static_cast<int64_t>(column / 32) * 32 * batch + 32 * row +
           column % 32;
}

// Gate pre-activations of the two builds: half accumulators plus bias; integer
// accumulators divided by 127 · scale (approximate division) plus bias.
__device__ __forceinline__ float gate_input(float accumulator, __half bias) { return accumulator + __half2float(bias); }
__device__ __forceinline__ float gate_input(int32_t accumulator, __half scale, __half bias) {
    return div_approx(static_cast<float>(accumulator), __half2float(scale) * 127.0f) + __half2float(bias);
}

// The cell update from the four pre-activations x[g]: returns the unrounded new
// cell value fma(i, candidate, f · c_old) and leaves the output gate in *output_gate.
__device__ __forceinline__ float cell_update(const float x[4], float cell_old, float* output_gate) {
    const float input_gate = sigmoid(x[0]);
    const float forget_gate = sigmoid(x[1]);
    const float candidate = tanh_fast(x[2]);
    *output_gate = sigmoid(x[3]);
    return fmaf(input_gate, candidate, __fmul_rn(forget_gate, cell_old));
}

// Hidden state of the half build: half(o · tanh(c)), rounded to nearest even.
__device__ __forceinline__ __half hidden_half(float output_gate, float cell) {
    return __float2half_rn(output_gate * tanh_fast(cell));
}
// Hidden state of the int8 builds: (o · 127) · tanh(c) truncated toward zero; |o| ≤ 1
// and |tanh| ≤ 1 keep it within −127 … 127.
__device__ __forceinline__ int8_t hidden_int8(float output_gate, float cell) {
    return static_cast<int8_t>(__float2int_rz((output_gate * 127.0f) * tanh_fast(cell)));
}

// The units' multiprocessor query by its name in their launch procedures: the
// launch frame's, asked on every call (each unit gets its own copy).
static inline int get_device_multiprocessor_count() { return tesk::multiprocessor_count(); }

}  // namespace lstm_tc
