// LSTM layer with 8-bit recurrent weights, 96 or 128 units, over a batch of
// chunks. Built once per size and direction (LSTM_UNITS 96 or 128, LSTM_REVERSE
// 0 or 1): kernel_run_lstm_{fwd,reverse}_quantized{96,128}.
//
// Same frame as the half-precision layer of lstm.cu (four chunk slots per block,
// thread t the unit worker of slot t / H, unit t % H, gate order candidate, input,
// forget, output), with:
//   weights [H][4H] signed 8-bit; weights[k][n] / scale[n] is the real weight
//   scale   [4H]    one factor per gate column
// and an 8-bit copy of the previous hidden state, h8 = trunc(127 · h), for the
// recurrent product: acc = Σ_k h8[k] · weights[k][n] exactly in 32 bits (4-way
// byte dot products), divided by 127 · scale[n]. Input, bias and output stay half.
// Worked example: weight 64, scale 128 (real weight 0.5) and h = 0.5 stored as 63
// give acc 4032 and a product 4032 / 16256 ≈ 0.248.
//
// The integer sum is exact in any order, so each column's is split over two
// warps: thread t sums rows s·H/2 … s·H/2 + H/2 − 1, s = (t / 32) % 2, of its own
// column t and of column t ^ 32 (the same lane of the neighbouring warp, which sums
// the other rows), from H/4 packed weight words in registers. A warp thus reads
// only half of each 8-bit hidden state (H/2 bytes per slot) and each word it loads
// feeds two dot products. The halves' sums meet in sumW[s][slot][column]; the
// column's unit worker adds them before the conversion and the division.
//
// The activations are the unit's own pair, the exponential formulation on every
// compute capability, so these kernels give bit-identical results on 7.x and 8.x.
#include "activation.cuh"
#include "launch.cuh"
#include "cell.cuh"
#include "chunk_slots.cuh"

#if !defined(LSTM_UNITS) || !defined(LSTM_REVERSE)
#error "lstm_quantized.cu is built once per size and direction: define LSTM_UNITS (96, 128) and LSTM_REVERSE (0, 1)"
#elif LSTM_UNITS == 96 && !LSTM_REVERSE
#define LSTM_KERNEL kernel_run_lstm_fwd_quantized96
#define LSTM_LAUNCHER host_run_lstm_fwd_quantized96
#elif LSTM_UNITS == 96 && LSTM_REVERSE
#define LSTM_KERNEL kernel_run_lstm_reverse_quantized96
#define LSTM_LAUNCHER host_run_lstm_reverse_quantized96
#elif LSTM_UNITS == 128 && !LSTM_REVERSE
#define LSTM_KERNEL kernel_run_lstm_fwd_quantized128
#define LSTM_LAUNCHER host_run_lstm_fwd_quantized128
#elif LSTM_UNITS == 128 && LSTM_REVERSE
#define LSTM_KERNEL kernel_run_lstm_reverse_quantized128
#define LSTM_LAUNCHER host_run_lstm_reverse_quantized128
#else
#error "LSTM_UNITS must be 96 or 128"
#endif

namespace {
constexpr int kUnits = LSTM_UNITS;
constexpr int kGateColumns = 4 * kUnits;
constexpr int kHalfRows = kUnits / 2;            // rows of a column one thread sums
constexpr int kHalfWords = kHalfRows / 4;        // packed words of those rows
constexpr bool kReverse = LSTM_REVERSE != 0;

// The unit's activation pair: sigmoid(x) = rcp(2^(x · −log2 e) + 1) and
// tanh(x) = 2 · sigmoid(2x) − 1 on every architecture.
struct QuantizedActivations {
    static __device__ __forceinline__ float sigmoid(float x) { return sigmoid_ex2(x); }
    static __device__ __forceinline__ float tanh(float x) { return tanh_ex2(x); }
};

// Rows first_row … first_row + 3 of a column, packed: the first row in the lowest byte.
__device__ __forceinline__ int weight_word(const signed char* weights, int first_row, int column) {
    uint32_t word = 0;
    for (int b = 0; b < 4; ++b) {
        const uint8_t byte = static_cast<uint8_t>(weights[(first_row + b) * kGateColumns + column]);
        word |= static_cast<uint32_t>(byte) << (8 * b);
    }
    return static_cast<int>(word);
}
}  // namespace

// 4H threads and two resident blocks per multiprocessor: at most 80 (H = 96) or
// 64 (H = 128) registers per thread; the packed weights take H / 4.
extern "C" __global__ void __launch_bounds__(kGateColumns, 2)
    LSTM_KERNEL(const ChunkDesc* chunks, const __half* input, const signed char* weights, const __half* bias,
                const float* scale, __half* output) {
    __shared__ __align__(16) signed char out_prev[kLstmSlotsPerBlock][kUnits];
    __shared__ int sumW[2][kLstmSlotsPerBlock][kGateColumns];
    __shared__ LstmSlotTable slots;

    const int t = threadIdx.x;
    (&out_prev[0][0])[t] = 0;
    if (t == 0) fill_lstm_slot_table(slots, chunks);
    __syncthreads();
    const int max_rows = slots.maxRows;
    // Three blocks in four have no chunk: they end before loading any weights.
    if (max_rows == 0) return;

    const int row_half = (t / 32) % 2;
    // Word q of column j holds rows s·H/2 + 4q … + 3 of column t (j = 0) or t ^ 32 (j = 1).
    int weight_words[2][kHalfWords];
    for (int j = 0; j < 2; ++j) {
        for (int q = 0; q < kHalfWords; ++q) {
            weight_words[j][q] = weight_word(weights, row_half * kHalfRows + 4 * q, t ^ (32 * j));
        }
    }

    const int slot = t / kUnits;
    const int unit = t % kUnits;
    float b[4], divisor[4];
    for (int g = 0; g < 4; ++g) {
        b[g] = __half2float(bias[g * kUnits + unit]);
        divisor[g] = scale[g * kUnits + unit] * 127.0f;
    }
    float c = 0.0f;

    const int num_rows = slots.numRows[slot];
    const int start_row = slots.startRow[slot];

    // The registers beside the weights are few (64 per thread for H = 128): the
    // input is read after the products so that it is not live across them.
    for (int step = 0; step < max_rows; ++step) {
        for (int m = 0; m < kLstmSlotsPerBlock; ++m) {
            // Four words of the row per shared load (16 bytes).
            const int4* prev_words = reinterpret_cast<const int4*>(&out_prev[m][row_half * kHalfRows]);
            int acc[2] = {0, 0};
            for (int q = 0; q < kHalfWords / 4; ++q) {
                const int4 four = prev_words[q];
                const int words[4] = {four.x, four.y, four.z, four.w};
                for (int i = 0; i < 4; ++i) {
                    for (int j = 0; j < 2; ++j) acc[j] = __dp4a(words[i], weight_words[j][4 * q + i], acc[j]);
                }
            }
            sumW[row_half][m][t] = acc[0];
            sumW[row_half][m][t ^ 32] = acc[1];
        }
        __syncthreads();

        const int row = lstm_slot_row<kReverse>(step, max_rows, num_rows);
        const bool valid = row >= 0;
        const int64_t chunk_row = start_row + row;
        float x[4];
        load_gate_inputs<kUnits>(x, input, chunk_row, unit, valid);
        float z[4];
        for (int g = 0; g < 4; ++g) {
            const int column = g * kUnits + unit;
            const int sum = sumW[0][slot][column] + sumW[1][slot][column];
            const float product = div_approx(__int2float_rn(sum), divisor[g]);
            z[g] = (x[g] + product) + b[g];
        }
        const float h = lstm_cell_update<QuantizedActivations>(z, valid, c);
        if (valid) output[chunk_row * kUnits + unit] = __float2half(h);

        // |h| ≤ 1, so truncation toward zero gives −127 … 127 without clamping.
        // Every read of out_prev this step came before the barrier above, and the
        // next step reads it after the one below.
        out_prev[slot][unit] = static_cast<signed char>(__float2int_rz(127.0f * h));
        __syncthreads();
    }
}

// Grid (1, n_chunks), block 4H (384 or 512 threads); default stream; checked.
extern "C" int LSTM_LAUNCHER(const ChunkDesc* chunks, const __half* input, const signed char* weights,
                             const __half* bias, const float* scale, __half* output, int n_chunks) {
    tesk::launch(LSTM_KERNEL, dim3(1, n_chunks, 1), dim3(kGateColumns), 0, nullptr, chunks, input, weights, bias,
                 scale, output);
    tesk::report_launch_error();
    return 0;
}
