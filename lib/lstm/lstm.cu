// Fused half-precision LSTM layer of 96 units over a batch of chunks, one launch
// per layer and direction. Built once per direction (LSTM_REVERSE 0 or 1):
// kernel_run_lstm_fwd walks each chunk's rows first to last, kernel_run_lstm_reverse
// last to first; both write the hidden state of row r to output row r.
//
// Layouts (H = 96, 4H = 384 gate columns in the order candidate, input, forget,
// output, column g·96 + u):
//   input   [rows][384]  the input contribution of each step (input · W_input)
//   weights [96][384]    element (k, n) multiplies hidden unit k into column n
//   bias    [384]
//   output  [rows][96]   the hidden state of each step
// A block of 384 threads serves four chunks (see chunk_slots.cuh).
//
// Recurrent product. Column n's product is a half-pair accumulation: its low lane
// sums units 0–47 in order, its high lane units 48–95, each lane rounded to half
// at every step, and the two lanes are widened and added in single precision.
// The two lanes never mix, so each is computed by its own thread: thread t, of
// warp w and lane l, owns lane s = w % 2 (units 48s … 48s + 47) of the two columns
// p = 32 (w / 2) + l and p + 192, with one half-pair accumulator per slot whose
// low half is column p's lane and high half column p + 192's. Its weights are
// held in registers as 48 pairs (weights[48s + k][p], weights[48s + k][p + 192]),
// and each paired multiply-add takes one hidden value in both halves. A warp thus
// reads only its half of each hidden state: 96 bytes per slot, six 16-byte
// shared loads, where a column owner would read all 192. The lanes' sums go to
// sumW[slot][column] as (low lane, high lane).
//
// Unit worker: thread t serves slot t / 96, unit t % 96 (gates, cell and hidden
// state, the cell in a register, the bias widened in registers). The previous
// hidden states live in shared memory in unit order, 96 halves per slot.
#include "activation.cuh"
#include "launch.cuh"
#include "cell.cuh"
#include "chunk_slots.cuh"

#if !defined(LSTM_REVERSE)
#error "lstm.cu is built once per direction: define LSTM_REVERSE as 0 or 1"
#elif LSTM_REVERSE
#define LSTM_KERNEL kernel_run_lstm_reverse
#define LSTM_LAUNCHER host_run_lstm_reverse96
#else
#define LSTM_KERNEL kernel_run_lstm_fwd
#define LSTM_LAUNCHER host_run_lstm_fwd96
#endif

namespace {
constexpr int kUnits = 96;
constexpr int kGateColumns = 4 * kUnits;
constexpr int kLaneUnits = kUnits / 2;          // units summed by one lane of a column
constexpr int kColumnPairs = kGateColumns / 2;  // p and p + 192
constexpr int kWordsPerLoad = 4;                // 16 bytes: eight hidden values
constexpr bool kReverse = LSTM_REVERSE != 0;

// The layer's activation pair: the formulation of the compute capability the
// code runs on (activation.cuh).
struct LayerActivations {
    static __device__ __forceinline__ float sigmoid(float x) { return ::sigmoid(x); }
    static __device__ __forceinline__ float tanh(float x) { return tanh_fast(x); }
};

// Weight pair k of a lane-s thread: (weights[48s + k][p], weights[48s + k][p + 192]),
// as one register. The pair is formed by an exact multiply by one: from a plain
// pack of the two loaded halves ptxas keeps the 96 halves in separate registers
// and packs them at every use, while a product is one 32-bit value.
__device__ __forceinline__ __half2 weight_pair(const __half* weights, int row, int p) {
    const __half* w = weights + row * kGateColumns + p;
    return __hmul2(__halves2half2(w[0], w[kColumnPairs]), __float2half2_rn(1.0f));
}

// Hidden values 2i and 2i + 1 of a 32-bit shared word, each in both halves of a
// pair. ptxas folds the unpack and repack into the paired multiply-add's operand
// selectors (.H0_H0, .H1_H1): no instruction of their own.
__device__ __forceinline__ __half2 low_in_both(uint32_t word) {
    __half2 pair;
    memcpy(&pair, &word, sizeof pair);
    return __half2(pair.x, pair.x);
}
__device__ __forceinline__ __half2 high_in_both(uint32_t word) {
    __half2 pair;
    memcpy(&pair, &word, sizeof pair);
    return __half2(pair.y, pair.y);
}
}  // namespace

// 384 threads and two resident blocks per multiprocessor cap the registers at 80
// per thread; the weights take 48 of them.
extern "C" __global__ void __launch_bounds__(kGateColumns, 2)
    LSTM_KERNEL(const ChunkDesc* chunks, const __half* input, const __half* weights, const __half* bias,
                __half* output) {
    __shared__ __align__(16) __half out_prev[kLstmSlotsPerBlock][kUnits];
    __shared__ float2 sumW[kLstmSlotsPerBlock][kGateColumns];
    __shared__ LstmSlotTable slots;

    const int t = threadIdx.x;
    (&out_prev[0][0])[t] = __float2half(0.0f);
    if (t == 0) fill_lstm_slot_table(slots, chunks);
    __syncthreads();
    const int max_rows = slots.maxRows;
    // Three blocks in four have no chunk: they end before loading any weights.
    if (max_rows == 0) return;

    const int lane_half = (t / 32) % 2;
    const int p = (t / 64) * 32 + t % 32;
    __half2 weight_pairs[kLaneUnits];
    for (int k = 0; k < kLaneUnits; ++k) weight_pairs[k] = weight_pair(weights, lane_half * kLaneUnits + k, p);

    const int slot = t / kUnits;
    const int unit = t % kUnits;
    const int num_rows = slots.numRows[slot];
    const int start_row = slots.startRow[slot];
    float b[4];
    for (int g = 0; g < 4; ++g) b[g] = __half2float(bias[g * kUnits + unit]);
    float c = 0.0f;
    const __half2 zero_pair = __float2half2_rn(0.0f);

    for (int step = 0; step < max_rows; ++step) {
        const int row = lstm_slot_row<kReverse>(step, max_rows, num_rows);
        const bool valid = row >= 0;
        const int64_t chunk_row = start_row + row;
        float x[4];
        load_gate_inputs<kUnits>(x, input, chunk_row, unit, valid);

#pragma unroll
        for (int m = 0; m < kLstmSlotsPerBlock; ++m) {
            const uint4* hidden = reinterpret_cast<const uint4*>(&out_prev[m][lane_half * kLaneUnits]);
            __half2 acc = zero_pair;
            for (int q = 0; q < kLaneUnits / (2 * kWordsPerLoad); ++q) {
                const uint4 four = hidden[q];
                const uint32_t words[kWordsPerLoad] = {four.x, four.y, four.z, four.w};
                for (int j = 0; j < kWordsPerLoad; ++j) {
                    const int k = 2 * (kWordsPerLoad * q + j);
                    acc = __hfma2(low_in_both(words[j]), weight_pairs[k], acc);
                    acc = __hfma2(high_in_both(words[j]), weight_pairs[k + 1], acc);
                }
            }
            reinterpret_cast<float*>(&sumW[m][p])[lane_half] = __half2float(acc.x);
            reinterpret_cast<float*>(&sumW[m][p + kColumnPairs])[lane_half] = __half2float(acc.y);
        }
        __syncthreads();

        float z[4];
        for (int g = 0; g < 4; ++g) {
            const float2 lanes = sumW[slot][g * kUnits + unit];
            z[g] = (x[g] + (lanes.x + lanes.y)) + b[g];
        }
        const float h = lstm_cell_update<LayerActivations>(z, valid, c);
        const __half h_half = __float2half(h);
        if (valid) output[chunk_row * kUnits + unit] = h_half;
        // Every read of out_prev this step came before the barrier above, and the
        // next step reads it after the one below.
        out_prev[slot][unit] = h_half;
        __syncthreads();
    }
}

// Grid (1, n_chunks): one block per chunk along y, of which the first
// ⌈n_chunks / 4⌉ do the work. Default stream; checked.
extern "C" int LSTM_LAUNCHER(const ChunkDesc* chunks, const __half* input, const __half* weights, const __half* bias,
                             __half* output, int n_chunks) {
    tesk::launch(LSTM_KERNEL, dim3(1, n_chunks, 1), dim3(kGateColumns), 0, nullptr, chunks, input, weights, bias,
                 output);
    tesk::report_launch_error();
    return 0;
}
