// Int8 LSTM layer of 384 units with register-resident weights, and its launcher
// host_cutlass_lstm_384_i8.
//
// The arithmetic, gate-column order, bias and scale indexing and sequence-buffer
// steps are those of host_cutlass_lstm's int8 build with H = 384 (K = 768, N = 1536).
// The work is organised differently: block (x, y) owns gate tile y (128 columns,
// 32 units) and keeps its 768 × 128 weight slice in registers for the whole launch;
// the 12 blocks of group x together cover all gate columns of batch tiles x,
// x + groups, … (32 rows each) and meet once per step at the device-scope barrier
// barriers[x]. The grid holds as many whole groups as the occupancy query says
// can be resident at once, since blocks of a group wait for one another.
//
// Layouts of the two forms: row-major (sequence buffer rows of stride ld, weights
// column-major with stride 768) and interleaved (sequence buffer slices of 24 panels
// of B × 32 bytes, ColumnMajorInterleaved<32>; weights in 24 panels of 1536 × 32
// bytes, RowMajorInterleaved<32>).
//
// Cell state: block (m, y) of 1024 values starts at 12288m + 1024y; its value
// 512p + 4τ + k (thread τ = 32w + λ) is row 32m + 8k + ⌊λ/4⌋, unit 32y + 8w + 4p + (λ mod 4).
//
// Decisions where the contract is open, each for a sound result:
//   - a batch that is not a multiple of 32 is refused ("Error Invalid Problem"): the
//     epilogue and the cell blocks work on whole 32-row tiles and would write past
//     the caller's buffers;
//   - every direction other than 1 runs in reverse (output slice = input slice − 1),
//     as in host_cutlass_lstm; any other step would write outside the buffer;
//   - compute capability 7.x is refused ("Error Arch Mismatch"): the tensor-core
//     products and asynchronous copies exist from 8.0 only, and a 7.x build would
//     compute with zero products;
//   - a failed allocation or initialisation copy of the barriers ends the process
//     ("Error Internal"), leaving the workspace record as it was.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "launch.cuh"
#include "backend.cuh"
#include "problem.h"
#include "tesk.h"

namespace {

constexpr int kLayerSize = 384;
constexpr int kGemmN = 4 * kLayerSize;  // 1536 gate columns
constexpr int kGemmK = 2 * kLayerSize;  // 768
constexpr int kTileRows = lstm_tc::k384TileRows;
constexpr int kTileColumns = 128;
constexpr int kGroupSize = kGemmN / kTileColumns;  // 12 blocks, one per gate tile
constexpr int kThreads = 128;
constexpr int kCellBlock = kTileRows * kTileColumns / 4;  // 1024 values

using DeviceBarrier = cuda::barrier<cuda::thread_scope_device>;

template <int LayerSize, bool Interleaved>
struct LstmKernelBrf {
    static_assert(LayerSize == kLayerSize, "the kernel is built for 384 units");
    using Gemm = lstm_tc::BrfGemm<lstm_tc::LstmBrfMma<Interleaved>>;
    using Barrier = DeviceBarrier;

    struct Params {
        lstm_tc::GemmSize problem_size;  // B, 1536, 768
        lstm_tc::GemmSize tiled_shape;   // ⌈B / 32⌉, 12, 1
        typename Gemm::ParamsA params_A;
        lstm_tc::TensorRef<const int8_t> ref_A;  // stride ld, or 32B for the panels
        typename Gemm::ParamsB params_B;
        lstm_tc::TensorRef<const int8_t> ref_B;  // stride 768, or 49152 for the panels
        const __half* bias;
        const __half* scale;
        __half* cell;
        int32_t seq_len;
        int32_t direction;
        Barrier* barriers;
    };

    using SharedStorage = typename Gemm::SharedStorage;

    // Element offset of (slice, row, column) of the sequence buffer in this form.
    __device__ static int64_t buffer_offset(const Params& params, int slice, int row, int column) {
        const int batch = params.problem_size.m;
        return Interleaved ? lstm_tc::interleaved_offset(slice, row, column, batch, kGemmK)
                           : lstm_tc::row_major_offset(slice, row, column, batch, params.ref_A.stride);
    }

    __device__ void operator()(const Params& params, SharedStorage& shared) {
        const int group = blockIdx.x, gate_tile = blockIdx.y;
        if (group >= params.tiled_shape.m || gate_tile >= kGroupSize || blockIdx.z != 0) return;
        const int thread = threadIdx.x, warp = thread / 32, lane = thread % 32;
        Gemm mma(shared, thread, warp, lane);
        mma.load_weights(params.params_B, params.ref_B, params.problem_size, kTileColumns * gate_tile);
        __syncthreads();  // the shared memory passes from the weight staging to the A stages
        if (params.seq_len < 1) return;
        const bool forward = params.direction == 1;
        for (int t = 0; t < params.seq_len; ++t) {
            const int slice_in = lstm_tc::input_slice(t, params.seq_len, forward);
            const int slice_out = forward ? slice_in + 1 : slice_in - 1;
            for (int m = group; m < params.tiled_shape.m; m += gridDim.x) {
                tile(params, mma, m, gate_tile, slice_in, slice_out, forward);
            }
            __syncthreads();  // the block's stores of step t before its arrival
            if (thread == 0) params.barriers[group].arrive_and_wait();
            __syncthreads();
        }
    }

    __device__ static void tile(const Params& params, Gemm& mma, int m, int gate_tile, int slice_in, int slice_out,
                                bool forward) {
        const int thread = threadIdx.x, warp = thread / 32, lane = thread % 32;
        const lstm_tc::TensorRef<const int8_t> slice{params.ref_A.data + buffer_offset(params, slice_in, 0, 0),
                                                     params.ref_A.stride};
        typename Gemm::FragmentC accum;
        mma(params.params_A, slice, params.problem_size, kTileRows * m, accum);

        int8_t* out = const_cast<int8_t*>(params.ref_A.data);
        __half* cell_block = params.cell + static_cast<int64_t>(m) * kGroupSize * kCellBlock +
                             static_cast<int64_t>(gate_tile) * kCellBlock;
#pragma unroll
        for (int p = 0; p < 2; ++p) {
            const int unit = 32 * gate_tile + 8 * warp + 4 * p + lane % 4;
            const __half2* bias = reinterpret_cast<const __half2*>(params.bias + 4 * unit);
            const __half2* scale = reinterpret_cast<const __half2*>(params.scale + 4 * unit);
            const __half2 bias_pair[2] = {bias[0], bias[1]}, scale_pair[2] = {scale[0], scale[1]};
            const __half bias_gate[4] = {__low2half(bias_pair[0]), __high2half(bias_pair[0]), __low2half(bias_pair[1]),
                                         __high2half(bias_pair[1])};
            const __half scale_gate[4] = {__low2half(scale_pair[0]), __high2half(scale_pair[0]),
                                          __low2half(scale_pair[1]), __high2half(scale_pair[1])};
            // The four cell values of this thread and p, one 8-byte access.
            uint2* cell_pointer = reinterpret_cast<uint2*>(cell_block + 512 * p + 4 * thread);
            const uint2 cell_bits = *cell_pointer;
            __half cells[4];
            memcpy(cells, &cell_bits, sizeof cells);
#pragma unroll
            for (int k = 0; k < 4; ++k) {
                const int row = kTileRows * m + 8 * k + lane / 4;
                float x[4];
#pragma unroll
                for (int g = 0; g < 4; ++g) {
                    const int index = 4 * (k / 2 + 2 * (2 * p + g / 2)) + 2 * (k % 2) + g % 2;
                    x[g] = lstm_tc::gate_input(static_cast<int32_t>(accum[index]), scale_gate[g], bias_gate[g]);
                }
                float output_gate;
                const float cell = lstm_tc::cell_update(x, __half2float(cells[k]), &output_gate);
                cells[k] = __float2half_rn(cell);
                out[buffer_offset(params, slice_out, row, forward ? unit + kLayerSize : unit)] =
                    lstm_tc::hidden_int8(output_gate, cell);
            }
            uint2 new_bits;
            memcpy(&new_bits, cells, sizeof new_bits);
            *cell_pointer = new_bits;
        }
    }
};

template <bool Interleaved>
using Kernel = LstmKernelBrf<kLayerSize, Interleaved>;

// The toolkit's representation of a fresh device-scope barrier for 12 participants:
// 2^31 − 12 in both halves (arrivals and expected count).
constexpr uint64_t kInitialBarrierWord = 0x7FFFFFF47FFFFFF4ull;
static_assert(kInitialBarrierWord == ((uint64_t{1u << 31} - kGroupSize) << 32 | (uint64_t{1u << 31} - kGroupSize)),
              "initial word of a 12-block barrier");
static_assert(sizeof(DeviceBarrier) == sizeof(uint64_t), "a device-scope barrier is one 64-bit word");
static_assert(sizeof(typename Kernel<true>::SharedStorage) == 32768, "interleaved form: 2 weight staging buffers");
static_assert(sizeof(typename Kernel<false>::SharedStorage) == 49152, "row-major form: 3 weight staging buffers");

[[noreturn]] void fail_with_status(const char* status) {
    fprintf(stderr, "host_cutlass_lstm_brf: Cutlass returned status %s\n", status);
    exit(1);
}

void fail_on(lstm_tc::Refusal refusal) {
    switch (refusal) {
    case lstm_tc::Refusal::kNone: return;
    case lstm_tc::Refusal::kBatchSize: fail_with_status("Error Invalid Problem");
    case lstm_tc::Refusal::kMisalignedOperand: fail_with_status("Error Misaligned Operand");
    case lstm_tc::Refusal::kArchMismatch: fail_with_status("Error Arch Mismatch");
    default: fail_with_status("Error Workspace Null");
    }
}

// Allocates (when null) and initialises (when not yet done) one barrier per group.
void prepare_workspace(BarrierWorkspace* workspace, int groups) {
    fail_on(lstm_tc::check_barrier_workspace(workspace, groups));
    const int64_t bytes = int64_t{8} * groups;
    if (workspace->barriers == nullptr) {
        void* barriers = nullptr;
        if (cudaMalloc(&barriers, static_cast<size_t>(bytes)) != cudaSuccess) fail_with_status("Error Internal");
        workspace->barriers = barriers;
        workspace->state = -1;
        workspace->capacity = static_cast<int32_t>(bytes);
    }
    if (workspace->state != kGroupSize) {
        const std::vector<uint64_t> words(static_cast<size_t>(groups), kInitialBarrierWord);
        if (cudaMemcpy(workspace->barriers, words.data(), static_cast<size_t>(bytes), cudaMemcpyHostToDevice) !=
            cudaSuccess) {
            fail_with_status("Error Internal");
        }
        workspace->state = kGroupSize;
    }
}

template <bool Interleaved>
void run_lstm_brf(cudaStream_t stream, int batch, int seq_len, int direction, int ld, int8_t* buffer,
                  const int8_t* weights, const __half* bias, const __half* scale, __half* cell,
                  BarrierWorkspace* workspace) {
    using K = Kernel<Interleaved>;
    using Gemm = typename K::Gemm;
    constexpr int kSharedBytes = static_cast<int>(sizeof(typename K::SharedStorage));
    const auto kernel = lstm_tc::kernel_entry<K>();
    int device = 0, major = 0;
    cudaGetDevice(&device);
    cudaDeviceGetAttribute(&major, cudaDevAttrComputeCapabilityMajor, device);
    fail_on(lstm_tc::check_layer_384(batch, ld, buffer, weights, Interleaved, major));
    if (!Interleaved &&
        cudaFuncSetAttribute(kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, kSharedBytes) != cudaSuccess) {
        fail_with_status("Error Internal");
    }
    int blocks_per_multiprocessor = 0;
    cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(&blocks_per_multiprocessor, kernel, kThreads, kSharedBytes,
                                                           0);
    const int groups = lstm_tc::get_device_multiprocessor_count() * blocks_per_multiprocessor / kGroupSize;
    prepare_workspace(workspace, groups);

    typename K::Params params{};
    params.problem_size = {batch, kGemmN, kGemmK};
    params.tiled_shape = {static_cast<int>(tesk::ceil_div(batch, kTileRows)), kGroupSize, 1};
    const int64_t stride_A = Interleaved ? int64_t{32} * batch : ld;
    const int64_t stride_B = Interleaved ? int64_t{32} * kGemmN : kGemmK;
    params.params_A = Gemm::params_A(stride_A);
    params.ref_A = {buffer, stride_A};
    params.params_B = Gemm::params_B(stride_B);
    params.ref_B = {weights, stride_B};
    params.bias = bias;
    params.scale = scale;
    params.cell = cell;
    params.seq_len = seq_len;
    params.direction = direction;
    params.barriers = static_cast<DeviceBarrier*>(workspace->barriers);
    tesk::launch(kernel, dim3(groups, kGroupSize, 1), dim3(kThreads), kSharedBytes, stream, params);
    if (cudaGetLastError() != cudaSuccess) fail_with_status("Error Internal");
}

}  // namespace

extern "C" void host_cutlass_lstm_384_i8(cudaStream_t stream, int spare, int batch, int seq_len, int direction, int ld,
                                         int8_t* buffer, const int8_t* weights, const __half* bias, const __half* scale,
                                         __half* cell, BarrierWorkspace* workspace, bool interleaved) {
    (void)spare;
    (interleaved ? run_lstm_brf<true> : run_lstm_brf<false>)(stream, batch, seq_len, direction, ld, buffer, weights,
                                                             bias, scale, cell, workspace);
}
