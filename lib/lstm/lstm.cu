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
// A block of 384 threads serves four chunks (see chunk_slots.cuh). Thread t
// is the column worker of gate column t (recurrent products of all four slots,
// its weight column held in registers as 48 half pairs) and the unit worker of
// slot t / 96, unit t % 96 (gates, cell and hidden state, the cell in a register).
// The previous hidden states live in shared memory in paired order: pair k holds
// unit k (low half) and unit k + 48 (high half), so one paired fused multiply-add
// does two units' products; the low lane sums units 0–47, the high lane 48–95.
// The column worker reads them four pairs (16 bytes) at a time: one shared load
// per four paired multiply-adds instead of one per multiply-add.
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
constexpr int kPairs = kUnits / 2;
constexpr bool kReverse = LSTM_REVERSE != 0;

// The layer's activation pair: the formulation of the compute capability the
// code runs on (activation.cuh).
struct LayerActivations {
    static __device__ __forceinline__ float sigmoid(float x) { return ::sigmoid(x); }
    static __device__ __forceinline__ float tanh(float x) { return tanh_fast(x); }
};

// Weight pair k of column t: (weights[k][t], weights[k + 48][t]), as one
// register. The pair is formed by an exact multiply by one: from a plain pack of
// the two loaded halves ptxas keeps the 96 halves in separate registers and packs
// them at every use (131 registers unbounded; under the launch bounds it spills
// 192 bytes of weights), while a product is one 32-bit value (79 or 80 registers,
// no spills, on every target).
__device__ __forceinline__ __half2 weight_pair(const __half* weights, int k, int t) {
    return __hmul2(__halves2half2(weights[k * kGateColumns + t], weights[(k + kPairs) * kGateColumns + t]),
                   __float2half2_rn(1.0f));
}

// Four consecutive pairs of hidden states.
struct alignas(16) FourPairs {
    __half2 pair[4];
};
}  // namespace

// 384 threads and two resident blocks per multiprocessor cap the registers at 80
// per thread; the weight column takes 48 of them.
extern "C" __global__ void __launch_bounds__(kGateColumns, 2)
    LSTM_KERNEL(const ChunkDesc* chunks, const __half* input, const __half* weights, const __half* bias,
                __half* output) {
    __shared__ FourPairs out_prev_h2[kLstmSlotsPerBlock][kPairs / 4];
    __shared__ float sumW[kLstmSlotsPerBlock][kGateColumns];
    __shared__ LstmSlotTable slots;

    const int t = threadIdx.x;
    __half2 weight_pairs[kPairs];
    for (int k = 0; k < kPairs; ++k) weight_pairs[k] = weight_pair(weights, k, t);
    reinterpret_cast<__half*>(&out_prev_h2[0][0])[t] = __float2half(0.0f);
    float c = 0.0f;
    if (t == 0) fill_lstm_slot_table(slots, chunks);
    __syncthreads();
    const int max_rows = slots.maxRows;
    if (max_rows == 0) return;

    const int slot = t / kUnits;
    const int unit = t % kUnits;
    const int num_rows = slots.numRows[slot];
    const int start_row = slots.startRow[slot];
    const int paired_position = unit < kPairs ? 2 * unit : 2 * (unit - kPairs) + 1;

    for (int step = 0; step < max_rows; ++step) {
        const int row = lstm_slot_row<kReverse>(step, max_rows, num_rows);
        const bool valid = row >= 0;
        float x[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        if (valid) {
            const __half* input_row = input + static_cast<int64_t>(start_row + row) * kGateColumns;
            for (int g = 0; g < 4; ++g) x[g] = __half2float(input_row[g * kUnits + unit]);
        }

        for (int m = 0; m < kLstmSlotsPerBlock; ++m) {
            __half2 acc = __float2half2_rn(0.0f);
            for (int k = 0; k < kPairs / 4; ++k) {
                const FourPairs four = out_prev_h2[m][k];
                for (int j = 0; j < 4; ++j) acc = __hfma2(four.pair[j], weight_pairs[4 * k + j], acc);
            }
            sumW[m][t] = __low2float(acc) + __high2float(acc);
        }
        __syncthreads();

        float z[4];
        for (int g = 0; g < 4; ++g) {
            z[g] = (x[g] + sumW[slot][g * kUnits + unit]) + __half2float(bias[g * kUnits + unit]);
        }
        const float h = lstm_cell_update<LayerActivations>(z, valid, c);
        if (valid) output[static_cast<int64_t>(start_row + row) * kUnits + unit] = __float2half(h);
        __syncthreads();

        reinterpret_cast<__half*>(&out_prev_h2[slot][0])[paired_position] = __float2half(h);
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
