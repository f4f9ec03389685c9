// Tensor utilities around the network's convolution and linear layers: the
// unfolding of a convolution's input into windows, bias plus activation (in half
// precision or quantized to int8), half/int8 conversions and 3-D transposes.
//
// Every launcher enqueues one kernel on the caller's stream and returns: no
// check, no wait, no result; a refused launch leaves its error pending in the
// runtime. Kernels are templates or type-encoded names, reached only through the
// launchers. Strides are in elements and element addresses are formed in 64 bits.
//
// Compute capability 8.x stages rows and chunks into shared memory with
// asynchronous copies (a per-thread cuda::pipeline fed by block-wide
// cuda::memcpy_async); 7.x loads them synchronously, or, for the in-place
// bias-and-swish kernel, does nothing.
//
// int8 activation codes: 127 stands for 1.0; quantization clamps to [−127, 127]
// (upper bound first, so a NaN becomes 127) and rounds half to even.
#include <cooperative_groups.h>
#include <cuda/pipeline>

#include <utility>

#include "activation.cuh"
#include "launch.cuh"
#include "tesk.h"

namespace cg = cooperative_groups;

namespace {

// Strides reach the kernels as 64-bit values, sign-extended from the launchers' int.
unsigned long sign_extended(int stride) { return static_cast<unsigned long>(static_cast<long>(stride)); }

// Type codes of host_convert and host_convert_inplace.
constexpr int type_code_int8 = 0;
constexpr int type_code_half = 1;

}  // namespace

// ---- Convolution window --------------------------------------------------------
//
// out(n, t, c, w) = in(n, c, t·conv_stride − W/2 + w), zero outside [0, T), for
// t < T / conv_stride (rounded down). Example: C = 16, W = 9, conv_stride = 1,
// T = 10 gives 10 steps; step 0 of channel c is (0, 0, 0, 0, x0, x1, x2, x3, x4),
// step 9 is (x5, x6, x7, x8, x9, 0, 0, 0, 0).
//
// The block's sequence is staged in chunks of 128 time steps, two resident at a
// time (chunk k in buffer k mod 2) for up to 16 channel rows. The thread of channel
// c and tap w follows the window: `base` is the chunk the window starts in or
// before, `rel` the window start relative to that chunk; a tap past position 127
// reads chunk base + 1. Caller limits: C ≤ 16, C·W ≤ 1024, conv_stride + W ≤ 128,
// conv_stride ≥ 1.

namespace {

constexpr int window_chunk_steps = 128;
constexpr int window_channel_rows = 16;

// Where the block's sequence walk is: the same in every thread of the block.
struct WindowCursor {
    __half* rows;  // s_input: row c, buffer b at (c·2 + b)·128
    const __half* sequence;
    int T;
    int base = 0;    // chunk holding position 0 of rel
    int rel = 0;     // window start relative to 128·base
    int next = 0;    // next chunk to stage
    int landed = 0;  // chunks whose copies this thread has waited for (fast path)

    __device__ __half* buffer(int channel, int chunk) const {
        return rows + (channel * 2 + chunk % 2) * window_chunk_steps;
    }
    __device__ bool wants_chunk(int chunks) const { return next < base + 2 && next < chunks; }
};

// Fast path (8.x, contiguous time, 16 channels): the block issues the chunk's 16
// channel rows as one pipeline stage, in 8-byte pieces; a row end that is not a
// whole piece is issued with the element size so that no byte past T is read.
__device__ void window_issue_chunk(WindowCursor& cursor, unsigned long in_stride_c, const cg::thread_block& block,
                                   cuda::pipeline<cuda::thread_scope_thread>& pipe) {
    const int first = cursor.next * window_chunk_steps;
    const int count = max(0, min(window_chunk_steps, cursor.T - first));
    const int whole = count & ~3;  // samples in whole 8-byte pieces
    pipe.producer_acquire();
    for (int channel = 0; channel < window_channel_rows; ++channel) {
        const __half* source = cursor.sequence + channel * in_stride_c + first;
        __half* destination = cursor.buffer(channel, cursor.next);
        cuda::memcpy_async(block, destination, source, cuda::aligned_size_t<8>(whole * sizeof(__half)), pipe);
        if (count != whole) {
            cuda::memcpy_async(block, destination + whole, source + whole, (count - whole) * sizeof(__half), pipe);
        }
    }
    pipe.producer_commit();
    ++cursor.next;
}

// Waits for the oldest chunk this thread has issued and not yet waited for.
__device__ void window_land_oldest(WindowCursor& cursor, cuda::pipeline<cuda::thread_scope_thread>& pipe) {
    if (cursor.landed == cursor.next) return;
    pipe.consumer_wait();
    pipe.consumer_release();
    ++cursor.landed;
}

// General path: thread x loads time steps x, x + blockDim.x, … of the chunk, of
// every channel row below C, zero past T (a block of fewer than 128 threads
// loads several steps per thread).
__device__ void window_load_chunk(WindowCursor& cursor, unsigned long in_stride_t, unsigned long in_stride_c, int C) {
    for (unsigned step = threadIdx.x; step < window_chunk_steps; step += blockDim.x) {
        const int tau = cursor.next * window_chunk_steps + static_cast<int>(step);
        for (int channel = 0; channel < C; ++channel) {
            cursor.buffer(channel, cursor.next)[step] =
                tau < cursor.T ? cursor.sequence[tau * in_stride_t + channel * in_stride_c] : __float2half(0.0f);
        }
    }
    ++cursor.next;
}

}  // namespace

// C · W may be anything up to 1024 threads, which holds while ptxas stays at 64
// registers or fewer (50 on sm_75, 40 on sm_80); __launch_bounds__(1024) makes
// ptxas spill instead, on both targets.
__global__ void window_ntcw_f16(unsigned long in_stride_n, unsigned long in_stride_t, unsigned long in_stride_c,
                                int N, int T, int C, int W, int conv_stride, unsigned long out_stride_n,
                                unsigned long out_stride_t, unsigned long out_stride_c, unsigned long out_stride_w,
                                const __half* in, __half* out) {
    __shared__ __align__(16) __half s_input[window_channel_rows * 2 * window_chunk_steps];
    const int pad = W / 2;
    const int steps_out = T / conv_stride;
    const int chunks = (T + pad + window_chunk_steps - 1) / window_chunk_steps;
    const unsigned channel = threadIdx.x / static_cast<unsigned>(W);
    const unsigned tap = threadIdx.x % static_cast<unsigned>(W);
    const bool fast = arch_at_least(800) && in_stride_t == 1 && C == window_channel_rows;
    const cg::thread_block block = cg::this_thread_block();
    cuda::pipeline<cuda::thread_scope_thread> pipe = cuda::make_pipeline();

    for (int n = blockIdx.x; n < N; n += gridDim.x) {
        WindowCursor cursor{s_input, in + n * in_stride_n, T};
        cursor.rel = -pad;
        for (int t = 0; t < steps_out; ++t) {
            if (fast) {
                while (cursor.wants_chunk(chunks)) window_issue_chunk(cursor, in_stride_c, block, pipe);
                // Only the first step and the step whose window end first reaches the
                // next chunk need data that may still be in flight.
                const int end = cursor.rel + W;
                if (cursor.rel == -pad || (window_chunk_steps <= end && end < window_chunk_steps + conv_stride)) {
                    window_land_oldest(cursor, pipe);
                    block.sync();
                }
            } else {
                block.sync();  // the last step's reads are done before a buffer is refilled
                while (cursor.wants_chunk(chunks)) window_load_chunk(cursor, in_stride_t, in_stride_c, C);
                block.sync();
            }

            const int pos = cursor.rel + static_cast<int>(tap);
            __half value = __float2half(0.0f);
            if (pos >= 0) {
                const bool in_next = pos >= window_chunk_steps;
                const int chunk = in_next ? cursor.base + 1 : cursor.base;
                const int offset = in_next ? pos - window_chunk_steps : pos;
                if (!fast || chunk * window_chunk_steps + offset < T) value = cursor.buffer(channel, chunk)[offset];
            }
            out[n * out_stride_n + t * out_stride_t + channel * out_stride_c + tap * out_stride_w] = value;

            if (cursor.rel > window_chunk_steps) {  // the window has left chunk base
                cursor.rel -= window_chunk_steps;
                ++cursor.base;
                if (fast) block.sync();  // before the freed buffer is refilled
            }
            cursor.rel += conv_stride;
        }
        if (fast) {
            // Chunks still in flight would land in the next sequence's buffers: wait
            // for them, and for every thread's last reads, before it starts.
            while (cursor.landed < cursor.next) window_land_oldest(cursor, pipe);
            block.sync();
        }
    }
}

// Two blocks per multiprocessor loop over the sequences; one thread per (channel, tap),
// the count taken in 64 bits so that a product past any block size is refused.
extern "C" void host_window_ntcw_f16(cudaStream_t stream, int in_stride_n, int in_stride_t, int in_stride_c, int N,
                                     int T, int C, int W, int conv_stride, int out_stride_n, int out_stride_t,
                                     int out_stride_c, int out_stride_w, const __half* in, __half* out) {
    const dim3 grid(2 * tesk::multiprocessor_count());
    // A stride below 1 has no output timesteps to divide T into: the empty block is refused.
    const dim3 block(tesk::launch_extent(conv_stride >= 1 ? int64_t{C} * W : 0));
    tesk::launch(window_ntcw_f16, grid, block, 0, stream, sign_extended(in_stride_n), sign_extended(in_stride_t),
                 sign_extended(in_stride_c), N, T, C, W, conv_stride, sign_extended(out_stride_n),
                 sign_extended(out_stride_t), sign_extended(out_stride_c), sign_extended(out_stride_w), in, out);
}

// ---- Rows staged through shared memory (8.x in-place kernels) ------------------

namespace {

// Streams the block's rows r = blockIdx.x, r + gridDim.x, … below n_rows through
// `stages` shared slots, up to `stages` rows in flight: a row's source_bytes at
// source(row) are one block-wide asynchronous copy in 16-byte pieces (32-byte
// aligned, a multiple of 32 bytes), committed as one pipeline stage.
// consume(row, slot) runs when the whole row is in its slot and visible to the
// block, and a slot is refilled only after every thread has finished with it, so
// a row may overwrite its own source.
template <class T, int stages, int slot_elements, class Source, class Consume>
__device__ void stream_rows_through_slots(T (&slots)[stages][slot_elements], int n_rows, size_t source_bytes,
                                          Source source, Consume consume) {
    const cg::thread_block block = cg::this_thread_block();
    cuda::pipeline<cuda::thread_scope_thread> pipe = cuda::make_pipeline();
    int fetch_row = blockIdx.x;
    int produce_slot = 0, consume_slot = 0;
    for (int row = blockIdx.x; row < n_rows; row += gridDim.x) {
        while (fetch_row < n_rows && fetch_row < row + stages * static_cast<int>(gridDim.x)) {
            pipe.producer_acquire();
            cuda::memcpy_async(block, slots[produce_slot], source(fetch_row), cuda::aligned_size_t<32>(source_bytes),
                               pipe);
            pipe.producer_commit();
            produce_slot = (produce_slot + 1) % stages;
            fetch_row += gridDim.x;
        }
        pipe.consumer_wait();
        block.sync();
        consume(row, static_cast<const T*>(slots[consume_slot]));
        pipe.consumer_release();
        consume_slot = (consume_slot + 1) % stages;
        block.sync();  // before the slot is refilled
    }
}

}  // namespace

// ---- Bias and activation -------------------------------------------------------
//
// A half matrix (one bias per column) finished in single precision: tanh and
// scale or swish and clamp in place, or swish quantized to int8.

namespace {

// v = y·scale − shift (two roundings), clamped to [−127, 127] upper bound first
// (NaN → 127), rounded half to even.
__device__ __forceinline__ signed char quantize_int8(float y, float scale, float shift) {
    float v = y * scale - shift;
    v = fminf(127.0f, v);
    v = fmaxf(-127.0f, v);
    return static_cast<signed char>(__float2int_rn(v));
}

// The row-tile frame: the thread's column c = blockIdx.y · blockDim.x + threadIdx.x
// in the block's rows blockIdx.x + k · gridDim.x (k < rows_per_block) below n_rows
// (compared as unsigned). All loads go out before any arithmetic; then
// finish(row, c, float(element) + float(bias[c])) for each row in order.
template <int rows_per_block, class Load, class Finish>
__device__ __forceinline__ void for_each_tile_row(int n_rows, int n_cols, const __half* bias, Load load,
                                                  Finish finish) {
    const int column = blockIdx.y * blockDim.x + threadIdx.x;
    if (column >= n_cols) return;
    const float column_bias = __half2float(__ldg(&bias[column]));
    float values[rows_per_block];
    for (int k = 0; k < rows_per_block; ++k) {
        const unsigned row = blockIdx.x + k * gridDim.x;
        if (row < static_cast<unsigned>(n_rows)) values[k] = __half2float(load(row, column));
    }
    for (int k = 0; k < rows_per_block; ++k) {
        const unsigned row = blockIdx.x + k * gridDim.x;
        if (row < static_cast<unsigned>(n_rows)) finish(row, column, values[k] + column_bias);
    }
}

}  // namespace

template <int rows_per_block>
__global__ void bias_tanh_scale_f16(int n_rows, int n_cols, float scale, __half* x, const __half* bias) {
    for_each_tile_row<rows_per_block>(
        n_rows, n_cols, bias, [&](int64_t row, int c) { return __ldg(&x[row * n_cols + c]); },
        [&](int64_t row, int c, float v) { x[row * n_cols + c] = __float2half(tanh_fast(v) * scale); });
}

// Only an upper bound: fminf gives clamp for a NaN.
template <int rows_per_block>
__global__ void bias_swish_f16_clamp(int n_rows, int n_cols, unsigned long stride, __half* x, const __half* bias,
                                     float clamp) {
    for_each_tile_row<rows_per_block>(
        n_rows, n_cols, bias, [&](unsigned long row, int c) { return __ldg(&x[row * stride + c]); },
        [&](unsigned long row, int c, float v) { x[row * stride + c] = __float2half(fminf(clamp, swish(v))); });
}

template <int rows_per_block>
__global__ void bias_swish_f16_i8(int n_rows, int n_cols, unsigned long in_stride, unsigned long out_stride,
                                  const __half* in, signed char* out, const __half* bias, float scale, float shift) {
    for_each_tile_row<rows_per_block>(
        n_rows, n_cols, bias, [&](unsigned long row, int c) { return __ldg(&in[row * in_stride + c]); },
        [&](unsigned long row, int c, float v) { out[row * out_stride + c] = quantize_int8(swish(v), scale, shift); });
}

// In place: row r holds n_cols halves at byte 2·r·n_cols and receives its n_cols
// int8 codes at byte out_offset of the same row; the whole row is staged before
// any of its bytes is written. Needs n_cols ≤ 2048 (otherwise nothing is
// written), n_cols a multiple of 16, data 32-byte aligned, 0 ≤ out_offset ≤
// n_cols. The body is empty on 7.x.
namespace {
constexpr int inplace_max_cols = 2048;
constexpr int inplace_stages = 5;
}  // namespace

__global__ void bias_swish_f16_i8_inplace(int n_rows, int n_cols, int out_offset, const void* data, const __half* bias,
                                          float scale, float shift) {
    __shared__ __align__(32) __half s_input[inplace_stages][inplace_max_cols];
    __shared__ __half s_bias[inplace_max_cols];
    if (!arch_at_least(800) || n_cols > inplace_max_cols) return;
    char* rows = static_cast<char*>(const_cast<void*>(data));
    const int64_t row_bytes = int64_t{2} * n_cols;
    for (int c = threadIdx.x; c < n_cols; c += blockDim.x) s_bias[c] = __ldg(&bias[c]);
    stream_rows_through_slots(
        s_input, n_rows, row_bytes, [&](int64_t row) { return reinterpret_cast<const __half*>(rows + row * row_bytes); },
        [&](int64_t row, const __half* staged) {
            signed char* codes = reinterpret_cast<signed char*>(rows + row * row_bytes + out_offset);
            for (int c = threadIdx.x; c < n_cols; c += blockDim.x) {
                codes[c] = quantize_int8(swish(__half2float(staged[c]) + __half2float(s_bias[c])), scale, shift);
            }
        });
}

// Row-tile launch: 4 rows × 128 columns per block of 128 threads.
namespace {
constexpr int bias_rows_per_block = 4;
constexpr int bias_block_threads = 128;
dim3 bias_tile_grid(int n_rows, int n_cols) {
    return dim3(tesk::launch_extent(tesk::ceil_div(n_rows, bias_rows_per_block)),
                tesk::launch_extent(tesk::ceil_div(n_cols, bias_block_threads)));
}
}  // namespace

extern "C" void host_bias_tanh_scale_f16(cudaStream_t stream, int n_rows, int n_cols, __half* x, const __half* bias,
                                         float scale) {
    tesk::launch(bias_tanh_scale_f16<bias_rows_per_block>, bias_tile_grid(n_rows, n_cols), dim3(bias_block_threads), 0,
                 stream, n_rows, n_cols, scale, x, bias);
}

extern "C" void host_bias_swish_f16_clamp(cudaStream_t stream, int n_rows, int n_cols, int stride, __half* x,
                                          const __half* bias, float clamp) {
    tesk::launch(bias_swish_f16_clamp<bias_rows_per_block>, bias_tile_grid(n_rows, n_cols), dim3(bias_block_threads), 0,
                 stream, n_rows, n_cols, sign_extended(stride), x, bias, clamp);
}

extern "C" void host_bias_swish_f16_i8(cudaStream_t stream, int n_rows, int n_cols, int in_stride, int out_stride,
                                       const __half* in, int8_t* out, const __half* bias, float scale, float shift) {
    tesk::launch(bias_swish_f16_i8<bias_rows_per_block>, bias_tile_grid(n_rows, n_cols), dim3(bias_block_threads), 0,
                 stream, n_rows, n_cols, sign_extended(in_stride), sign_extended(out_stride), in,
                 reinterpret_cast<signed char*>(out), bias, scale, shift);
}

// A persistent grid of 16 blocks per multiprocessor, each looping over its rows.
// Rows are copied to shared memory in 32-byte pieces and the codes stay in their
// row: n_cols not a multiple of 16, data not 32-byte aligned, or out_offset
// outside [0, n_cols] get an empty grid, which the runtime refuses.
extern "C" void host_bias_swish_f16_i8_inplace(cudaStream_t stream, int n_rows, int n_cols, int out_offset, void* data,
                                               const __half* bias, float scale, float shift) {
    const bool rows_fit = n_cols % 16 == 0 && reinterpret_cast<uintptr_t>(data) % 32 == 0 && out_offset >= 0 &&
                          out_offset <= n_cols;
    const int blocks = rows_fit ? 16 * tesk::multiprocessor_count() : 0;
    tesk::launch(bias_swish_f16_i8_inplace, dim3(blocks), dim3(bias_block_threads), 0,
                 stream, n_rows, n_cols, out_offset, data, bias, scale, shift);
}

// ---- Precision conversions -----------------------------------------------------
//
// int8 code q ↔ half value q/127: 127 → 1.0, 64 → 0.50390625, −128 → −1.0078125;
// 0.5 → 64 (63.5 rounds to even), 2.0 → 127, −3.0 → −127, NaN → 127.

template <class From, class To>
__device__ __forceinline__ To convert_type(From value);

template <>
__device__ __forceinline__ __half convert_type<signed char, __half>(signed char code) {
    return __float2half(div_approx(static_cast<float>(code), 127.0f));
}

template <>
__device__ __forceinline__ signed char convert_type<__half, signed char>(__half value) {
    float v = fminf(1.0f, __half2float(value));
    v = fmaxf(-1.0f, v);
    return static_cast<signed char>(__float2int_rn(v * 127.0f));
}

// Block b converts rows b, b + gridDim.x, …; thread x columns x, x + blockDim.x, ….
template <class From, class To>
__global__ void convert(const From* in, long in_stride, To* out, long out_stride, int n_rows, int n_cols) {
    for (int row = blockIdx.x; row < n_rows; row += gridDim.x) {
        for (int c = threadIdx.x; c < n_cols; c += blockDim.x) {
            out[row * out_stride + c] = convert_type<From, To>(__ldg(&in[row * in_stride + c]));
        }
    }
}

// In place: row r of data spans 2·row_stride bytes from byte 2·r·row_stride; its
// half view is the first n_cols halves, its int8 view the n_cols bytes from byte
// out_offset. The source view of each row is staged whole before the destination
// view is written, so the two may overlap. n_cols > max_cols writes nothing.
// Source views must be 32-byte aligned whole multiples of 32 bytes on 8.x
// (pipelined, `stages` rows in flight), word aligned whole words on 7.x (one row
// at a time, staged as four-byte words).
namespace {

// The int8 view starts at out_offset, the half view at the row's start.
template <class T>
__device__ T* row_view(char* row, int out_offset) {
    return reinterpret_cast<T*>(sizeof(T) == 1 ? row + out_offset : row);
}

template <class From, class To, int max_cols>
__device__ void convert_rows_synchronous(char* data, int n_rows, int n_cols, int64_t row_bytes, int out_offset) {
    __shared__ uint32_t s_input[max_cols];
    const int words = static_cast<int>(n_cols * sizeof(From) / sizeof(uint32_t));
    for (int row = blockIdx.x; row < n_rows; row += gridDim.x) {
        const uint32_t* source = reinterpret_cast<const uint32_t*>(row_view<From>(data + row * row_bytes, out_offset));
        for (int i = threadIdx.x; i < words; i += blockDim.x) s_input[i] = source[i];
        __syncthreads();
        To* destination = row_view<To>(data + row * row_bytes, out_offset);
        const From* staged = reinterpret_cast<const From*>(s_input);
        for (int c = threadIdx.x; c < n_cols; c += blockDim.x) destination[c] = convert_type<From, To>(staged[c]);
        __syncthreads();
    }
}

}  // namespace

template <class From, class To, int max_cols, int stages>
__global__ void convert_inplace(const void* data, int n_rows, int n_cols, int row_stride, int out_offset) {
    __shared__ __align__(32) From s_input[stages][max_cols];
    if (n_cols > max_cols) return;
    char* rows = static_cast<char*>(const_cast<void*>(data));
    const int64_t row_bytes = int64_t{2} * row_stride;
    if (!arch_at_least(800)) {
        convert_rows_synchronous<From, To, max_cols>(rows, n_rows, n_cols, row_bytes, out_offset);
        return;
    }
    stream_rows_through_slots(
        s_input, n_rows, n_cols * sizeof(From),
        [&](int64_t row) { return static_cast<const From*>(row_view<From>(rows + row * row_bytes, out_offset)); },
        [&](int64_t row, const From* staged) {
            To* destination = row_view<To>(rows + row * row_bytes, out_offset);
            for (int c = threadIdx.x; c < n_cols; c += blockDim.x) destination[c] = convert_type<From, To>(staged[c]);
        });
}

// Both conversions: 16 blocks of 128 threads per multiprocessor; any type pair
// other than int8 → half and half → int8 launches nothing.
namespace {
constexpr int convert_blocks_per_multiprocessor = 16;
constexpr int convert_block_threads = 128;
constexpr int convert_inplace_max_cols = 1024;
constexpr int convert_inplace_stages = 5;
}  // namespace

extern "C" void host_convert(cudaStream_t stream, const void* in, int in_stride, int in_type, void* out, int out_stride,
                             int out_type, int n_rows, int n_cols) {
    const dim3 grid(convert_blocks_per_multiprocessor * tesk::multiprocessor_count());
    const dim3 block(convert_block_threads);
    if (in_type == type_code_int8 && out_type == type_code_half) {
        tesk::launch(convert<signed char, __half>, grid, block, 0, stream, static_cast<const signed char*>(in),
                     long{in_stride}, static_cast<__half*>(out), long{out_stride}, n_rows, n_cols);
    } else if (in_type == type_code_half && out_type == type_code_int8) {
        tesk::launch(convert<__half, signed char>, grid, block, 0, stream, static_cast<const __half*>(in),
                     long{in_stride}, static_cast<signed char*>(out), long{out_stride}, n_rows, n_cols);
    }
}

extern "C" void host_convert_inplace(cudaStream_t stream, void* data, int in_type, int out_type, int row_stride,
                                     int out_offset, int n_rows, int n_cols) {
    const dim3 grid(convert_blocks_per_multiprocessor * tesk::multiprocessor_count());
    const dim3 block(convert_block_threads);
    if (in_type == type_code_int8 && out_type == type_code_half) {
        tesk::launch(convert_inplace<signed char, __half, convert_inplace_max_cols, convert_inplace_stages>, grid,
                     block, 0, stream, data, n_rows, n_cols, row_stride, out_offset);
    } else if (in_type == type_code_half && out_type == type_code_int8) {
        tesk::launch(convert_inplace<__half, signed char, convert_inplace_max_cols, convert_inplace_stages>, grid,
                     block, 0, stream, data, n_rows, n_cols, row_stride, out_offset);
    }
}

// ---- Transposes ----------------------------------------------------------------
//
// out[i0·os0 + i1·os1 + i2·os2] = in[i0·is0 + i1·is1 + i2·is2] for every index of
// a 3-D half tensor; values move bit for bit, in and out must not overlap. The
// launcher orders the dimensions so that d2 has the smallest output stride and d1
// the smaller input stride of the other two; a tiled transpose runs when d2 is
// not also the input's faster dimension, a plain strided copy otherwise.

// Plain copy: block b takes i0 = b, b + gridDim.x, …; thread x takes i2 = x, x + blockDim.x, ….
// A thread's elements of a row go in batches of `batch`, all loads before their
// stores, so that a batch's loads are in flight together rather than one round
// trip after another; the rest of the row one by one.
__global__ void transpose_f16(const __half* in, int size0, int size1, int size2, int in_stride0, int in_stride1,
                              int in_stride2, int out_stride0, int out_stride1, int out_stride2, __half* out) {
    constexpr int batch = 16;
    const int64_t in_step = int64_t{in_stride2} * blockDim.x, out_step = int64_t{out_stride2} * blockDim.x;
    const int64_t batch_span = int64_t{batch - 1} * blockDim.x;  // from a batch's first element to its last
    for (int64_t i0 = blockIdx.x; i0 < size0; i0 += gridDim.x) {
        for (int i1 = 0; i1 < size1; ++i1) {
            int64_t i2 = threadIdx.x;
            const __half* from = in + i0 * in_stride0 + int64_t{i1} * in_stride1 + i2 * in_stride2;
            __half* to = out + i0 * out_stride0 + int64_t{i1} * out_stride1 + i2 * out_stride2;
            for (; i2 + batch_span < size2; i2 += batch * int64_t{blockDim.x}) {
                __half v[batch];
                for (int u = 0; u < batch; ++u) v[u] = __ldg(from + u * in_step);
                for (int u = 0; u < batch; ++u) to[u * out_step] = v[u];
                from += batch * in_step;
                to += batch * out_step;
            }
            for (; i2 < size2; i2 += blockDim.x, from += in_step, to += out_step) *to = __ldg(from);
        }
    }
}

// Tiled: block (bx, by, bz) moves the tile i0 = bz, i1 ∈ [tile1·by, +tile1),
// i2 ∈ [tile2·bx, +tile2). Loads walk along i1 (input-contiguous), stores along
// i2 (output-contiguous); `padding` extra halves per row of the staging tile put
// the column-wise accesses in different banks. size0 is covered by the grid.
// Element k of a thread's phase is q = threadIdx.x + block_threads·k, at
// (q mod tile, q / tile) of the tile: block_threads is a multiple of the tile's
// side, so the first stays the thread's own and the second moves on by
// block_threads / tile, and the addresses by as many strides.
template <int block_threads, int tile1, int tile2, int padding>
__global__ void transpose_f16_smem(const __half* in, int /*size0*/, int size1, int size2, int in_stride0,
                                   int in_stride1, int in_stride2, int out_stride0, int out_stride1, int out_stride2,
                                   __half* out) {
    static_assert(tile1 * tile2 % block_threads == 0, "every thread moves the same number of elements");
    static_assert(block_threads % tile1 == 0 && block_threads % tile2 == 0, "a thread keeps its place along a side");
    constexpr int per_thread = tile1 * tile2 / block_threads;
    __shared__ __half buf[tile1][tile2 + padding];
    const int64_t i0 = blockIdx.z;
    const int first1 = blockIdx.y * tile1, first2 = blockIdx.x * tile2;
    {
        constexpr int advance = block_threads / tile1;
        const int b = threadIdx.x % tile1, a = threadIdx.x / tile1;
        const int i1 = first1 + b;
        const __half* from = in + i0 * in_stride0 + int64_t{i1} * in_stride1 + int64_t{first2 + a} * in_stride2;
        const int64_t step = int64_t{advance} * in_stride2;
        for (int k = 0; k < per_thread; ++k) {
            if (i1 < size1 && first2 + a + advance * k < size2) buf[b][a + advance * k] = __ldg(from + k * step);
        }
    }
    __syncthreads();
    {
        constexpr int advance = block_threads / tile2;
        const int b = threadIdx.x % tile2, a = threadIdx.x / tile2;
        const int i2 = first2 + b;
        __half* to = out + i0 * out_stride0 + int64_t{first1 + a} * out_stride1 + int64_t{i2} * out_stride2;
        const int64_t step = int64_t{advance} * out_stride1;
        for (int k = 0; k < per_thread; ++k) {
            if (i2 < size2 && first1 + a + advance * k < size1) to[k * step] = buf[a + advance * k][b];
        }
    }
}

namespace {
struct TransposeDim {
    int size, in_stride, out_stride;
};
constexpr int transpose_block_threads = 128;
constexpr int transpose_tile = 32;
constexpr int transpose_padding = 2;
constexpr int transpose_copy_blocks_per_multiprocessor = 4;
}  // namespace

// All comparisons are strict, so equal strides keep the caller's order.
extern "C" void host_transpose_f16(cudaStream_t stream, const __half* in, int size0, int size1, int size2,
                                   int in_stride0, int in_stride1, int in_stride2, int out_stride0, int out_stride1,
                                   int out_stride2, __half* out) {
    TransposeDim d0{size0, in_stride0, out_stride0}, d1{size1, in_stride1, out_stride1},
        d2{size2, in_stride2, out_stride2};
    if (d1.out_stride > d0.out_stride) std::swap(d0, d1);
    if (d1.out_stride < d2.out_stride) std::swap(d1, d2);
    if (d0.in_stride < d1.in_stride) std::swap(d0, d1);
    if (d2.in_stride > d1.in_stride) {
        const dim3 grid(tesk::launch_extent(tesk::ceil_div(d2.size, transpose_tile)),
                        tesk::launch_extent(tesk::ceil_div(d1.size, transpose_tile)), static_cast<unsigned>(d0.size));
        tesk::launch(transpose_f16_smem<transpose_block_threads, transpose_tile, transpose_tile, transpose_padding>,
                     grid, dim3(transpose_block_threads), 0, stream, in, d0.size, d1.size, d2.size, d0.in_stride,
                     d1.in_stride, d2.in_stride, d0.out_stride, d1.out_stride, d2.out_stride, out);
    } else {
        const dim3 grid(transpose_copy_blocks_per_multiprocessor * tesk::multiprocessor_count());
        tesk::launch(transpose_f16, grid, dim3(transpose_block_threads), 0, stream, in, d0.size, d1.size, d2.size,
                     d0.in_stride, d1.in_stride, d2.in_stride, d0.out_stride, d1.out_stride, d2.out_stride, out);
    }
}
