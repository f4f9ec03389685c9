// Persistent GEMM-fused LSTM layer (layer sizes 64 … 1024, half or int8) and its
// launcher host_cutlass_lstm.
//
// One launch runs every time step: step q is the GEMM [x | h] (B × 2H, a slice of
// the sequence buffer) × W (2H × 4H) on the tensor cores, fused with bias, gates,
// cell update and the store of h into the slice the next step reads (sequence
// buffer and gate-column order: common.cuh). A task is one output tile of
// one step: batch tile m (64 rows) × gate tile n (kN = 256 half / 512 int8 columns,
// kN / 4 units). Two forms of LstmKernel:
//   work queue (true)  one block per multiprocessor; blocks draw tasks from
//                      BlockSync.next_task in step order and wait, per batch half,
//                      until tiles_done shows every tile of the previous steps done;
//   batch tile (false) one block per batch tile, all its tiles of every step.
//
// Cell state: block (m, n) of 64 × kN/4 values starts at m · 64 · H + n · 64 · kN/4;
// its value τ + P · (8p + k) (thread τ = 32w + λ of P) is row 64m + 8k + ⌊λ/4⌋, unit
// n · kN/4 + 16w + 4p + (λ mod 4). The epilogue of thread τ reads exactly the values
// it copied into shared memory, so that copy needs no barrier.
//
// Compute capability 7.x: the dynamic shared memory (147472 / 143376 bytes) is above
// every 7.x part's opt-in limit, so the launcher's shared-memory check refuses them
// (with its message and exit status 1) before any launch.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <type_traits>

#include "launch.cuh"
#include "backend.cuh"
#include "problem.h"
#include "tesk.h"

namespace {

constexpr int kTileRows = lstm_tc::kLayerTileRows;

// The mainloop of each element type: 64 × 256 threadblock tiles of halves or
// 64 × 512 of int8, 64 × 64 × 64 warp tiles.
template <bool Integer>
struct LstmMainloop {
    using type = lstm_tc::LstmMma<lstm_tc::half_t, lstm_tc::half_t, lstm_tc::GemmShape<64, 256, 64>,
                                  lstm_tc::GemmShape<64, 64, 64>>;
};
template <>
struct LstmMainloop<true> {
    using type = lstm_tc::LstmMma<signed char, int, lstm_tc::GemmShape<64, 512, 64>, lstm_tc::GemmShape<64, 64, 64>>;
};

template <int MaxLayerSize, bool WorkQueue, bool Integer>
struct LstmKernel {
    using Mma = typename LstmMainloop<Integer>::type;
    using Gemm = lstm_tc::TileGemm<Mma>;
    using Element = typename Gemm::ElementA;
    static constexpr bool kInteger = std::is_same<Element, int8_t>::value;
    using Stored = typename std::conditional<kInteger, int8_t, __half>::type;
    static constexpr int kThreads = Gemm::kThreads;
    static constexpr int kTileColumns = Gemm::Shape::kN;
    static constexpr int kUnitsPerTile = kTileColumns / 4;
    static constexpr int kCellBlock = kTileRows * kUnitsPerTile;
    static constexpr int kWarpFragmentRows = Gemm::Shape::kM / 16;  // m16 instruction tiles per warp column
    static_assert(Gemm::Shape::kM == kTileRows, "64-row batch tiles");
    static_assert(kCellBlock == 32 * kThreads, "each thread owns 4 unit groups × 8 row groups of a tile");

    struct Params {
        lstm_tc::GemmSize problem_size;  // M = B, N = 4H, K = 2H
        lstm_tc::GemmSize tiled_shape;   // B / 64, 4H / kN, 2H / 64
        typename Gemm::ParamsA params_A;
        lstm_tc::TensorRef<const Element> ref_A;  // sequence buffer, row stride ld
        typename Gemm::ParamsB params_B;
        lstm_tc::TensorRef<const Element> ref_B;  // weights, column stride 2H
        const __half* bias;
        const __half* scale;
        __half* cell;
        BlockSync* sync;
        int32_t layer_size;
        int32_t seq_len;
        int32_t direction;
        int32_t spare;  // carried, never read
    };

    struct SharedStorage {
        typename Gemm::SharedStorage main_loop;
        __half bias[4 * MaxLayerSize];
        __half scale[4 * MaxLayerSize];
        __half cell[kCellBlock];
        int32_t task[4];  // step q, tile index r, batch tile m, gate tile n
    };

    __device__ void operator()(const Params& params, SharedStorage& shared) {
        const int thread = threadIdx.x;
        for (int i = thread; i < 4 * params.layer_size; i += kThreads) {
            shared.bias[i] = params.bias[i];
            shared.scale[i] = params.scale[i];
        }
        if constexpr (WorkQueue) {
            run_work_queue(params, shared);
        } else {
            run_batch_tile(params, shared);
        }
    }

    __device__ static void run_batch_tile(const Params& params, SharedStorage& shared) {
        const int m = blockIdx.x;
        for (int q = 0; q < params.seq_len; ++q) {
            __syncthreads();  // this block's stores of step q − 1 before its loads of step q
            for (int n = 0; n < params.tiled_shape.n; ++n) tile(params, shared, m, n, q);
        }
    }

    __device__ static void run_work_queue(const Params& params, SharedStorage& shared) {
        const int thread = threadIdx.x;
        const int batch_tiles = params.tiled_shape.m, gate_tiles = params.tiled_shape.n;
        const int tiles_per_step = batch_tiles * gate_tiles;
        if (tiles_per_step == 0) return;  // an empty batch or layer: no task exists
        const int lower_half_tiles = batch_tiles / 2 * gate_tiles;
        cuda::atomic_ref<int32_t, cuda::thread_scope_device> next_task(params.sync->next_task);
        for (;;) {
            if (thread == 0) {
                const int task = next_task.fetch_add(1, cuda::std::memory_order_seq_cst);
                const int r = task % tiles_per_step;
                shared.task[0] = task / tiles_per_step;
                shared.task[1] = r;
                shared.task[2] = r / gate_tiles;
                shared.task[3] = r % gate_tiles;
            }
            __syncthreads();
            const int q = shared.task[0], r = shared.task[1], m = shared.task[2], n = shared.task[3];
            if (q >= params.seq_len) return;
            const int half = r >= lower_half_tiles ? 1 : 0;
            const int quota = half ? tiles_per_step - lower_half_tiles : lower_half_tiles;
            cuda::atomic_ref<int32_t, cuda::thread_scope_device> tiles_done(params.sync->tiles_done[half]);
            while (tiles_done.load(cuda::std::memory_order_seq_cst) < q * quota) {
            }
            cuda::atomic_thread_fence(cuda::std::memory_order_acq_rel, cuda::thread_scope_device);
            tile(params, shared, m, n, q);
            cuda::atomic_thread_fence(cuda::std::memory_order_acq_rel, cuda::thread_scope_device);
            __syncthreads();  // every thread's stores of the tile precede the signal
            if (thread == 0) tiles_done.fetch_add(1, cuda::std::memory_order_seq_cst);
        }
    }

    // Output tile (m, n) of step q.
    __device__ static void tile(const Params& params, SharedStorage& shared, int m, int n, int q) {
        const int thread = threadIdx.x, warp = thread / 32, lane = thread % 32;
        const int batch = params.problem_size.m, layer_size = params.layer_size;
        __half* cell_block =
            params.cell + static_cast<int64_t>(m) * kTileRows * layer_size + static_cast<int64_t>(n) * kCellBlock;
        for (int j = 0; j < kCellBlock / kThreads; ++j)
            shared.cell[thread + kThreads * j] = cell_block[thread + kThreads * j];

        const bool forward = params.direction == 1;
        const int slice_in = lstm_tc::input_slice(q, params.seq_len, forward);
        const int64_t ld = params.ref_A.stride;
        const lstm_tc::TensorRef<const Element> slice{
            params.ref_A.data + lstm_tc::row_major_offset(slice_in, 0, 0, batch, ld), ld};
        typename Gemm::FragmentC accum;
        Gemm::multiply(shared.main_loop, params.problem_size, params.params_A, slice, kTileRows * m, params.params_B,
                       params.ref_B, kTileColumns * n, accum, thread, warp, lane);
        __syncthreads();

        const int slice_out = forward ? q + 1 : params.seq_len - 1 - q;
        Stored* out = reinterpret_cast<Stored*>(const_cast<Element*>(params.ref_A.data));
#pragma unroll
        for (int p = 0; p < 4; ++p) {
            const int unit = n * kUnitsPerTile + 16 * warp + 4 * p + lane % 4;
#pragma unroll
            for (int k = 0; k < 8; ++k) {
                const int row = kTileRows * m + 8 * k + lane / 4;
                float x[4];
#pragma unroll
                for (int g = 0; g < 4; ++g) {
                    const int index = 4 * (k / 2 + kWarpFragmentRows * (2 * p + g / 2)) + 2 * (k % 2) + g % 2;
                    if constexpr (kInteger) {
                        x[g] = lstm_tc::gate_input(static_cast<int32_t>(accum[index]), shared.scale[4 * unit + g],
                                                   shared.bias[4 * unit + g]);
                    } else {
                        x[g] = lstm_tc::gate_input(static_cast<float>(accum[index]), shared.bias[4 * unit + g]);
                    }
                }
                const int value = thread + kThreads * (8 * p + k);
                float output_gate;
                const float cell = lstm_tc::cell_update(x, __half2float(shared.cell[value]), &output_gate);
                cell_block[value] = __float2half_rn(cell);
                const int64_t at =
                    lstm_tc::row_major_offset(slice_out, row, forward ? unit + layer_size : unit, batch, ld);
                if constexpr (kInteger) {
                    out[at] = lstm_tc::hidden_int8(output_gate, cell);
                } else {
                    out[at] = lstm_tc::hidden_half(output_gate, cell);
                }
            }
        }
    }
};

[[noreturn]] void fail_with_status(const char* status) {
    printf("Cutlass LSTM returned status %s\n", status);
    exit(1);
}

// Checks, configures and launches one of the four kernels (see the table of
// host_cutlass_lstm). Every failure prints its message and ends the process.
template <bool WorkQueue, bool Integer>
void run_lstm_kernel(cudaStream_t stream, int spare, int batch, int layer_size, int seq_len, int direction, int ld,
                     void* buffer, const void* weights, const __half* bias, const __half* scale, __half* cell,
                     BlockSync* sync) {
    using Kernel = LstmKernel<1024, WorkQueue, Integer>;
    using Element = typename Kernel::Element;
    constexpr int kTileColumns = Kernel::kTileColumns;

    static_assert(Kernel::kTileColumns == lstm_tc::layer_tile_columns(Integer) &&
                      int{16 / sizeof(Element)} == lstm_tc::layer_alignment(Integer),
                  "the checked tile and access widths are the kernel's");
    switch (lstm_tc::check_layer(Integer, batch, layer_size, ld, buffer, weights)) {
    case lstm_tc::Refusal::kNone: break;
    case lstm_tc::Refusal::kBatchSize:
        printf("Cutlass LSTM: Unsupported batch size, must be multiple of %d: %d\n", kTileRows, batch);
        exit(1);
    case lstm_tc::Refusal::kLayerSize:
        printf("Cutlass LSTM: Unsupported layer size, must be multiple of %d, and <%d: %d\n", kTileColumns,
               lstm_tc::kMaxLayerSize, layer_size);
        exit(1);
    default: fail_with_status("Error Misaligned Operand");  // kMisalignedOperand
    }
    constexpr int kSharedBytes = static_cast<int>(sizeof(typename Kernel::SharedStorage));
    const auto kernel = lstm_tc::kernel_entry<Kernel>();
    if (cudaFuncSetAttribute(kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, kSharedBytes) != cudaSuccess) {
        fprintf(stderr, "Tesk LSTM: failed to set smem size %d\n", kSharedBytes);
        fail_with_status("Error Internal");
    }

    using Gemm = typename Kernel::Gemm;
    typename Kernel::Params params{};
    params.problem_size = {batch, 4 * layer_size, 2 * layer_size};
    params.tiled_shape = {batch / kTileRows, 4 * layer_size / kTileColumns, 2 * layer_size / Gemm::Shape::kK};
    params.params_A = Gemm::params_A(ld);
    params.ref_A = {static_cast<const Element*>(buffer), ld};
    params.params_B = Gemm::params_B(2 * layer_size);
    params.ref_B = {static_cast<const Element*>(weights), 2 * layer_size};
    params.bias = bias;
    params.scale = scale;
    params.cell = cell;
    params.sync = sync;
    params.layer_size = layer_size;
    params.seq_len = seq_len;
    params.direction = direction;
    params.spare = spare;
    const int blocks = WorkQueue ? lstm_tc::get_device_multiprocessor_count() : batch / kTileRows;
    tesk::launch(kernel, dim3(blocks), dim3(Kernel::kThreads), kSharedBytes, stream, params);
    if (cudaGetLastError() != cudaSuccess) fail_with_status("Error Internal");
}

// Dynamic shared memory of the four kernels (mainloop stages, bias, scale, cell block, task).
static_assert(sizeof(LstmKernel<1024, true, false>::SharedStorage) == 147472,
              "half build: 122880 + 8192 + 8192 + 8192 + 16 bytes");
static_assert(sizeof(LstmKernel<1024, true, true>::SharedStorage) == 143376,
              "int8 build: 110592 + 8192 + 8192 + 16384 + 16 bytes");

}  // namespace

// Form selection: the work queue when a BlockSync record is given and B / 64 is not
// already one block per multiprocessor; the batch-tile form otherwise.
extern "C" void host_cutlass_lstm(cudaStream_t stream, int type, int spare, int batch, int layer_size, int seq_len,
                                  int direction, int ld, void* buffer, const void* weights, const __half* bias,
                                  const __half* scale, __half* cell, BlockSync* sync) {
    const int multiprocessors = lstm_tc::get_device_multiprocessor_count();
    if (type != 0 && type != 1) return;
    const bool work_queue = sync != nullptr && batch / kTileRows != multiprocessors;
    const bool integer = type == 0;
    const auto run = integer ? (work_queue ? run_lstm_kernel<true, true> : run_lstm_kernel<false, true>)
                             : (work_queue ? run_lstm_kernel<true, false> : run_lstm_kernel<false, false>);
    run(stream, spare, batch, layer_size, seq_len, direction, ld, buffer, weights, bias, scale, cell, sync);
}
