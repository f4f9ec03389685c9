// CRF beam-search decoder: the kernels that turn the network's transition scores
// into bases, qualities and move tables, with their launchers. The caller runs
// the five stages in this order on the default stream:
//   1 post_gemm_no_modbase  scores = scale · tanh(raw + bias), in place
//   2 back_guide_step       backward log-scores per chunk, timestep and state
//   3 beam_search_step      pruned, hash-merged beam search; beam history, score
//   4 compute_posts_step    state posteriors, written over the chunk's scores
//   5 decode_step           path, moves, sequence, qualities, ChunkResult
//
// Score post-processing: scores[r][j] = scale · tanh(scores[r][j] + bias[j]) in
// place over the half-precision score matrix (row-major, row stride n_cols).
//
// Stages 2 to 5 share one argument list and these layouts, with S = num_scores / 4
// states, W = beam_width and R = start_row + num_rows of the last chunk + n_chunks:
//   scores     row start_row + t of chunk i, 4·S halves; column 4·to + oldest base
//              of the predecessor holds the step into state `to` (stays score
//              fixed_stay_score); stage 4 puts chunk i's num_rows + 1 posterior
//              rows of S halves at the start of its own score rows
//   workspace  floats [0, R·S): back guides, chunk i's num_rows + 1 rows from row
//              start_row + i; then BeamElements: beam history, chunk i's
//              num_rows + 1 rows of W elements from row start_row + i
//   path, moves, sequence, qstring: per timestep, from row start_row of chunk i
// Offsets are formed in 64-bit arithmetic.
#include "back_guides.cuh"
#include "beam_search.cuh"
#include "output.cuh"
#include "posteriors.cuh"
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

// ---- Stages 2 to 5: chunk layout --------------------------------------------

namespace {

struct ChunkRows {
    int start_row;
    int num_rows;
};

// A chunk with a negative row count has no timesteps: it must not reach into
// the rows of the chunk after it.
__device__ __forceinline__ ChunkRows chunk_rows(const ChunkDesc* chunks, int chunk) {
    const int num_rows = __ldg(&chunks[chunk].num_rows);
    return ChunkRows{__ldg(&chunks[chunk].start_row), num_rows > 0 ? num_rows : 0};
}

// Rows of each workspace region: all timesteps plus one row per chunk, from the
// last chunk record of the packed time axis.
__device__ __forceinline__ int64_t workspace_rows(const ChunkDesc* chunks, int n_chunks) {
    const ChunkRows last = chunk_rows(chunks, n_chunks - 1);
    return int64_t{last.start_row} + last.num_rows + n_chunks;
}

__device__ __forceinline__ float* chunk_back_guides(float* workspace, ChunkRows rows, int chunk, int num_states) {
    return workspace + (int64_t{rows.start_row} + chunk) * num_states;
}

__device__ __forceinline__ BeamElement* chunk_beam_history(float* workspace, const ChunkDesc* chunks, int n_chunks,
                                                           ChunkRows rows, int chunk, int num_states,
                                                           int beam_width) {
    BeamElement* history = reinterpret_cast<BeamElement*>(workspace + workspace_rows(chunks, n_chunks) * num_states);
    return history + (int64_t{rows.start_row} + chunk) * beam_width;
}

__device__ __forceinline__ __half* chunk_scores(__half* scores, ChunkRows rows, int num_scores) {
    return scores + int64_t{rows.start_row} * num_scores;
}

// Dynamic shared memory of beam_search_step: the set-up's guide row and sort
// scratch, or 5·W candidates and a front of W with room for the final sort.
size_t get_beamsearch_shared_mem_bytes(size_t num_states, size_t beam_width) {
    const uint64_t set_up = uint64_t{num_states} * 2 * sizeof(float);
    const uint64_t beams = uint64_t{beam_width} * 10 * sizeof(BeamFrontElement);
    return set_up > beams ? set_up : beams;
}

// Dynamic shared memory of compute_posts_step: three rows of floats (the row
// being normalised and two forward rows); the beam width does not enter it.
size_t get_post_calc_shared_mem_bytes(size_t num_states, size_t /*beam_width*/) {
    return uint64_t{num_states} * 3 * sizeof(float);
}

// Blocks of stages 2 to 4 have one thread per state, at most 1024.
int threads_per_state_block(int num_scores) { return num_scores / 4 < 1024 ? num_scores / 4 : 1024; }

// The state counts and beam widths the decoder's records can hold: a state is read
// back as a signed 16-bit value and a beam's parent index keeps 8 bits, so
// S = num_scores / 4 is a multiple of 4 up to 8192 and W is 1 to 256; beyond
// these the indices wrap and the results are wrong. A launcher whose arguments
// fall outside launches an empty grid, which the runtime refuses.
constexpr int max_num_states = 8192;
constexpr int max_beam_width = 256;
bool decodable_states(int num_scores) {
    return num_scores >= 16 && num_scores % 16 == 0 && num_scores / 4 <= max_num_states;
}
bool decodable_beams(int beam_width) { return beam_width >= 1 && beam_width <= max_beam_width; }

// Whether the beam search's shared memory fits a block of the current device: the
// output stage refuses what the search refused, so that it never decodes a beam
// history the search did not write.
bool beam_search_fits(int num_scores, int beam_width) {
    int device = 0, shared_per_block = 0;
    cudaGetDevice(&device);
    cudaDeviceGetAttribute(&shared_per_block, cudaDevAttrMaxSharedMemoryPerBlock, device);
    return get_beamsearch_shared_mem_bytes(num_scores / 4, beam_width) <= static_cast<size_t>(shared_per_block);
}

}  // namespace

// ---- Stage 2: backward guides -----------------------------------------------

// Block i fills chunk i's back-guide rows num_rows … 0.
extern "C" __global__ void __launch_bounds__(1024, 1)
    back_guide_step(const ChunkDesc* chunks, ChunkResult* /*results*/, int /*n_chunks*/, __half* scores,
                    int num_scores, float* workspace, int* /*path*/, char* /*moves*/, float* /*extra_floats*/,
                    char* /*sequence*/, char* /*qstring*/, float /*q_scale*/, float /*q_shift*/,
                    int /*beam_width*/, float /*beam_cut*/, float fixed_stay_score) {
    const int chunk = blockIdx.x;
    const int num_states = num_scores / 4;
    const ChunkRows rows = chunk_rows(chunks, chunk);
    compute_back_guides(chunk_scores(scores, rows, num_scores), chunk_back_guides(workspace, rows, chunk, num_states),
                        rows.num_rows, static_cast<unsigned>(num_states), fixed_stay_score);
}

// n_chunks blocks of min(S, 1024) threads; n_chunks = 0 or a state count the
// decoder cannot hold is an empty shape, refused by the runtime. Checked.
extern "C" int host_back_guide_step(const ChunkDesc* chunks, ChunkResult* results, int n_chunks, __half* scores,
                                    int num_scores, float* workspace, int* path, char* moves, float* extra_floats,
                                    char* sequence, char* qstring, float q_scale, float q_shift, int beam_width,
                                    float beam_cut, float fixed_stay_score) {
    const int blocks = decodable_states(num_scores) ? n_chunks : 0;
    tesk::launch(back_guide_step, dim3(blocks), dim3(threads_per_state_block(num_scores)), 0, nullptr, chunks,
                 results, n_chunks, scores, num_scores, workspace, path, moves, extra_floats, sequence, qstring,
                 q_scale, q_shift, beam_width, beam_cut, fixed_stay_score);
    tesk::report_launch_error();
    return 0;
}

// ---- Stage 3: beam search ---------------------------------------------------

// One warp per chunk; the result's start_row and num_rows are written also after
// a failed search.
extern "C" __global__ void __launch_bounds__(32)
    beam_search_step(const ChunkDesc* chunks, ChunkResult* results, int n_chunks, __half* scores, int num_scores,
                     float* workspace, int* /*path*/, char* /*moves*/, float* /*extra_floats*/, char* /*sequence*/,
                     char* /*qstring*/, float /*q_scale*/, float /*q_shift*/, int beam_width, float beam_cut,
                     float fixed_stay_score) {
    const int chunk = blockIdx.x;
    const int num_states = num_scores / 4;
    const ChunkRows rows = chunk_rows(chunks, chunk);
    ChunkResult* result = results + chunk;
    beam_search(chunk_scores(scores, rows, num_scores), chunk_back_guides(workspace, rows, chunk, num_states),
                static_cast<unsigned>(num_states), rows.num_rows, beam_width, beam_cut, fixed_stay_score,
                chunk_beam_history(workspace, chunks, n_chunks, rows, chunk, num_states, beam_width), result);
    if (threadIdx.x == 0) {
        result->start_row = rows.start_row;
        result->num_rows = rows.num_rows;
    }
}

// n_chunks blocks of 32 threads with max(8·S, 160·W) bytes of dynamic shared
// memory (cut to 32 bits, a multiple of 8). A state count or beam width the
// decoder cannot hold empties the grid and the runtime refuses it, as it does
// n_chunks = 0. Checked.
extern "C" int host_beam_search_step(const ChunkDesc* chunks, ChunkResult* results, int n_chunks, __half* scores,
                                     int num_scores, float* workspace, int* path, char* moves, float* extra_floats,
                                     char* sequence, char* qstring, float q_scale, float q_shift, int beam_width,
                                     float beam_cut, float fixed_stay_score) {
    const uint32_t shared_bytes =
        static_cast<uint32_t>(get_beamsearch_shared_mem_bytes(num_scores / 4, beam_width)) & ~7u;
    const int blocks = decodable_states(num_scores) && decodable_beams(beam_width) ? n_chunks : 0;
    tesk::launch(beam_search_step, dim3(blocks), dim3(32), shared_bytes, nullptr, chunks, results, n_chunks, scores,
                 num_scores, workspace, path, moves, extra_floats, sequence, qstring, q_scale, q_shift, beam_width,
                 beam_cut, fixed_stay_score);
    tesk::report_launch_error();
    return 0;
}

// ---- Stage 4: posteriors ----------------------------------------------------

// Block i overwrites chunk i's scores with its posterior block. A chunk without
// timesteps owns no score rows, so its one-row block is not written.
extern "C" __global__ void __launch_bounds__(1024, 1)
    compute_posts_step(const ChunkDesc* chunks, ChunkResult* /*results*/, int /*n_chunks*/, __half* scores,
                       int num_scores, float* workspace, int* /*path*/, char* /*moves*/, float* /*extra_floats*/,
                       char* /*sequence*/, char* /*qstring*/, float /*q_scale*/, float /*q_shift*/,
                       int /*beam_width*/, float /*beam_cut*/, float fixed_stay_score) {
    const int chunk = blockIdx.x;
    const int num_states = num_scores / 4;
    const ChunkRows rows = chunk_rows(chunks, chunk);
    if (rows.num_rows == 0) return;
    compute_posts(chunk_scores(scores, rows, num_scores), chunk_back_guides(workspace, rows, chunk, num_states),
                  rows.num_rows, num_states, fixed_stay_score);
}

// n_chunks blocks of min(S, 1024) threads, but at least one warp for the
// normaliser (S < 32), with 12·S bytes of dynamic shared memory (cut to 32 bits,
// a multiple of 4). n_chunks = 0 or a state count the decoder cannot hold is
// refused. Checked.
extern "C" int host_compute_posts_step(const ChunkDesc* chunks, ChunkResult* results, int n_chunks, __half* scores,
                                       int num_scores, float* workspace, int* path, char* moves, float* extra_floats,
                                       char* sequence, char* qstring, float q_scale, float q_shift, int beam_width,
                                       float beam_cut, float fixed_stay_score) {
    const uint32_t shared_bytes =
        static_cast<uint32_t>(get_post_calc_shared_mem_bytes(num_scores / 4, beam_width)) & ~3u;
    int threads = threads_per_state_block(num_scores);
    if (threads >= 1 && threads < 32) threads = 32;
    const int blocks = decodable_states(num_scores) ? n_chunks : 0;
    tesk::launch(compute_posts_step, dim3(blocks), dim3(threads), shared_bytes, nullptr, chunks, results,
                 n_chunks, scores, num_scores, workspace, path, moves, extra_floats, sequence, qstring, q_scale,
                 q_shift, beam_width, beam_cut, fixed_stay_score);
    tesk::report_launch_error();
    return 0;
}

// ---- Stage 5: output --------------------------------------------------------

// Thread i of the grid decodes chunk i; surplus threads of the last block do nothing.
extern "C" __global__ void __launch_bounds__(32)
    decode_step(const ChunkDesc* chunks, ChunkResult* results, int n_chunks, __half* scores, int num_scores,
                float* workspace, int* path, char* moves, float* /*extra_floats*/, char* sequence, char* qstring,
                float q_scale, float q_shift, int beam_width, float /*beam_cut*/, float /*fixed_stay_score*/,
                int move_aligned) {
    const int chunk = blockIdx.x * 32 + threadIdx.x;
    if (chunk >= n_chunks) return;
    const int num_states = num_scores / 4;
    const ChunkRows rows = chunk_rows(chunks, chunk);
    ChunkResult* result = results + chunk;
    beam_decode(rows.num_rows, num_states, beam_width, sequence + rows.start_row, qstring + rows.start_row,
                path + rows.start_row, moves + rows.start_row, chunk_scores(scores, rows, num_scores),
                chunk_beam_history(workspace, chunks, n_chunks, rows, chunk, num_states, beam_width), result,
                q_scale, q_shift, move_aligned);
    result->start_row = rows.start_row;
    result->num_rows = rows.num_rows;
}

// (n_chunks + 31) / 32 blocks of 32 threads; every state count and beam width the
// beam search refuses, its shared memory included, empties the grid, which the
// runtime refuses. Checked.
extern "C" int host_run_decode(const ChunkDesc* chunks, ChunkResult* results, int n_chunks, __half* scores,
                               int num_scores, float* workspace, int* path, char* moves, float* extra_floats,
                               char* sequence, char* qstring, float q_scale, float q_shift, int beam_width,
                               float beam_cut, float fixed_stay_score, int move_aligned) {
    const bool searched =
        decodable_states(num_scores) && decodable_beams(beam_width) && beam_search_fits(num_scores, beam_width);
    const int64_t blocks = searched ? tesk::ceil_div(n_chunks, 32) : 0;
    tesk::launch(decode_step, dim3(tesk::launch_extent(blocks)), dim3(32), 0, nullptr, chunks, results, n_chunks,
                 scores, num_scores, workspace, path, moves, extra_floats, sequence, qstring, q_scale, q_shift,
                 beam_width, beam_cut, fixed_stay_score, move_aligned);
    tesk::report_launch_error();
    return 0;
}
