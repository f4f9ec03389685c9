// Sparse CRF partition function and scores for training: the forward pass that
// yields the per-state partition values and the candidate scores (logz_fwd_*),
// the forward scores alpha (fwd_scores_*) and the backward scores beta
// (bwd_scores_*), in one semiring with NZ transitions per state.
//
// This source is built once per setting; the build defines
//   CRF_SETTING   the name suffix: max, log_NZ5 or log_NZ3
//   CRF_SEMIRING  MaxSemiring (Viterbi scores) or LogSemiring (log partition function)
//   CRF_NZ        incoming (and outgoing) transitions per state: 5 or 3
//
// Layouts (row-major, T steps, N sequences, C states):
//   scores [T][N][C][NZ]   entry (t, n, s, k) scores the k-th incoming transition of s,
//                          which comes from state idx[s][k]
//   idx    [C][NZ]         predecessor table
//   idx_T  [C][NZ]         successor table: j = idx_T[s][k] is a flat transition index
//                          d · NZ + m with idx[d][m] = s; d = j / NZ is the successor
//   start_scores, end_scores, Z [N][C];  alpha, beta [T + 1][N][C];  Ms [T][N][C][NZ]
//
// Block n handles sequence n, thread s state s. The current column lives in two
// shared buffers of C floats used alternately, so each step needs one barrier:
// the buffer written at the next step is not the one read at this step.
//
// A thread's NZ entries of a [C][NZ] slice lie NZ floats from its neighbour's, so
// a warp reading or writing them directly would touch NZ times the sectors it
// needs. They pass through shared memory instead: each warp copies the entries of
// its own states with consecutive lanes on consecutive entries, and the threads
// read theirs from there (the forward pass at a stride of NZ words, odd, so a
// warp's reads fall into distinct banks). The staged score slices have two
// buffers used alternately like the columns, so the step's one barrier also
// publishes them.
#include "launch.cuh"
#include "tesk.h"

#if !defined(CRF_SETTING) || !defined(CRF_SEMIRING) || !defined(CRF_NZ)
#error "sparse_logZ.cu is built with CRF_SETTING, CRF_SEMIRING and CRF_NZ defined"
#endif

#define CRF_PASTE_(prefix, suffix) prefix##suffix
#define CRF_PASTE(prefix, suffix) CRF_PASTE_(prefix, suffix)
#define CRF_NAME(prefix) CRF_PASTE(prefix, CRF_SETTING)

namespace {

constexpr int NZ = CRF_NZ;
// One thread per state, so C is at most a block's 1024 threads; the bound keeps
// the kernels within 64 registers, which a block of 1024 threads needs.
constexpr int MAX_BLOCK_THREADS = 1024;

struct MaxSemiring {
    // m > v is false on a tie, so the later candidate wins (only -0 against +0 can tell).
    // (A template, like LogSemiring::sum, so that the setting that does not use it
    // instantiates nothing.)
    template <int K>
    __device__ static float sum(const float (&v)[K]) {
        float m = v[0];
        for (int k = 1; k < K; ++k) m = m > v[k] ? m : v[k];
        return m;
    }
};

struct LogSemiring {
    // m + ln Σ exp(v − m) with the approximate base-2 power and logarithm. No
    // guard for m = −∞: all-infinite candidates give NaN.
    template <int K>
    __device__ static float sum(const float (&v)[K]) {
        constexpr float LOG2_E = 1.44269502f;  // log2 e rounded to single precision
        constexpr float LN_2 = 0.693147182f;   // ln 2 rounded to single precision
        const float m = MaxSemiring::sum(v);
        float s = ex2_approx(__fmul_rn(v[0] - m, LOG2_E));
        for (int k = 1; k < K; ++k) s = s + ex2_approx(__fmul_rn(v[k] - m, LOG2_E));
        return __fmaf_rn(lg2_approx(s), LN_2, m);
    }
};

using Semiring = CRF_SEMIRING;

// Element (t, n, 0, 0) of a [T][N][C][NZ] array, the first of step t's slice for
// sequence n; 64-bit so that long batches cannot wrap.
__device__ __forceinline__ int64_t transition_slice(int t, int n, int N, int C) {
    return (static_cast<int64_t>(t) * N + n) * C * NZ;
}

// Element (t, n, s) of a [T + 1][N][C] array; t = 0 addresses the [N][C] arrays.
__device__ __forceinline__ int64_t state_element(int t, int n, int s, int N, int C) {
    return (static_cast<int64_t>(t) * N + n) * C + s;
}

// The entries of a [C][NZ] slice that belong to the states of the calling thread's
// warp, the lanes·NZ entries from its first state's first on: the lane's k-th is
// entry `offset` + lanes·k, so that consecutive lanes take consecutive entries.
struct WarpEntries {
    int offset, lanes;
    __device__ explicit WarpEntries(int C) {
        const int first_state = static_cast<int>(threadIdx.x) / 32 * 32;
        offset = first_state * NZ + static_cast<int>(threadIdx.x) % 32;
        lanes = min(32, C - first_state);
    }
    __device__ int operator[](int k) const { return offset + lanes * k; }
};

// Shared buffer t mod 2 for a step's score slice, at the slice's own offsets.
__device__ __forceinline__ float* staged_scores(int t) {
    __shared__ float staged[2][MAX_BLOCK_THREADS * NZ];
    // With the launch's two columns this fills the 48 KiB a block has by default.
    static_assert(sizeof(staged) + 2 * sizeof(float) * MAX_BLOCK_THREADS <= 48 * 1024, "fits a block by default");
    return staged[t & 1];
}

// Copies the warp's entries of the score slice into `staged` (published by the next barrier).
__device__ __forceinline__ void stage_scores(float* staged, const float* __restrict__ slice, const WarpEntries& mine) {
    float v[NZ];
    for (int k = 0; k < NZ; ++k) v[k] = __ldg(&slice[mine[k]]);
    for (int k = 0; k < NZ; ++k) staged[mine[k]] = v[k];
}

// The forward recursion of logz_fwd and fwd_scores; `Ms` or `alpha` may be null.
__device__ __forceinline__ float forward_pass(float* __restrict__ Ms, float* __restrict__ alpha,
                                              const float* __restrict__ scores, const float* __restrict__ start_scores,
                                              const int* __restrict__ idx, int T, int N, int C) {
    const int n = blockIdx.x, s = threadIdx.x;
    const WarpEntries mine(C);
    float* smem = dynamic_shared_memory<float>();
    int predecessor[NZ];
    for (int k = 0; k < NZ; ++k) predecessor[k] = __ldg(&idx[s * NZ + k]);
    float a = __ldg(&start_scores[state_element(0, n, s, N, C)]);
    if (alpha != nullptr) alpha[state_element(0, n, s, N, C)] = a;
    // Not unrolled: two steps at once would hold both buffers' addresses in registers.
#pragma unroll 1
    for (int t = 0; t < T; ++t) {
        float* column = smem + (t & 1) * blockDim.x;
        float* staged = staged_scores(t);
        const int64_t slice = transition_slice(t, n, N, C);
        stage_scores(staged, scores + slice, mine);
        column[s] = a;
        __syncthreads();
        float u[NZ];
        for (int k = 0; k < NZ; ++k) u[k] = column[predecessor[k]] + staged[s * NZ + k];
        if (Ms != nullptr) {
            // A thread's candidates are contiguous; the L2 merges a warp's sectors before DRAM.
            for (int k = 0; k < NZ; ++k) Ms[slice + s * NZ + k] = u[k];
        }
        a = Semiring::sum(u);
        if (alpha != nullptr) alpha[state_element(t + 1, n, s, N, C)] = a;
    }
    return a;
}

}  // namespace

// Z[n][s] = alpha_T[s] + end_scores[n][s] and Ms[t][n][s][k] = alpha_t[idx[s][k]] + scores[t][n][s][k].
extern "C" __global__ void __launch_bounds__(MAX_BLOCK_THREADS)
    CRF_NAME(logz_fwd_)(float* Z, float* Ms, const float* scores, const float* start_scores, const float* end_scores,
                        const int* idx, int T, int N, int C) {
    const int n = blockIdx.x, s = threadIdx.x;
    if (s >= C) return;
    const float a = forward_pass(Ms, nullptr, scores, start_scores, idx, T, N, C);
    const int64_t element = state_element(0, n, s, N, C);
    Z[element] = a + __ldg(&end_scores[element]);
}

// alpha_0 = start_scores; alpha_{t+1}[s] = ⊕_k (alpha_t[idx[s][k]] + scores[t][n][s][k]).
extern "C" __global__ void __launch_bounds__(MAX_BLOCK_THREADS)
    CRF_NAME(fwd_scores_)(float* alpha, const float* scores, const float* start_scores, const int* idx, int T, int N,
                          int C) {
    if (static_cast<int>(threadIdx.x) >= C) return;
    forward_pass(nullptr, alpha, scores, start_scores, idx, T, N, C);
}

// beta_T = end_scores; beta_t[s] = ⊕ over the outgoing transitions j = d · NZ + m of s
// of (beta_{t+1}[d] + scores[t][n][d][m]).
extern "C" __global__ void __launch_bounds__(MAX_BLOCK_THREADS)
    CRF_NAME(bwd_scores_)(float* beta, const float* scores, const float* end_scores, const int* idx_T, int T, int N,
                          int C) {
    const int n = blockIdx.x, s = threadIdx.x;
    if (s >= C) return;
    float* smem = dynamic_shared_memory<float>();
    const WarpEntries mine(C);
    int transition[NZ], successor[NZ];
    for (int k = 0; k < NZ; ++k) {
        transition[k] = __ldg(&idx_T[s * NZ + k]);
        successor[k] = transition[k] / NZ;
    }
    float b = __ldg(&end_scores[state_element(0, n, s, N, C)]);
    beta[state_element(T, n, s, N, C)] = b;
    // Not unrolled, as the forward pass.
#pragma unroll 1
    for (int t = T - 1; t >= 0; --t) {
        float* column = smem + (t & 1) * blockDim.x;
        float* staged = staged_scores(t);
        stage_scores(staged, scores + transition_slice(t, n, N, C), mine);
        column[s] = b;
        __syncthreads();
        float v[NZ];
        for (int k = 0; k < NZ; ++k) v[k] = column[successor[k]] + staged[transition[k]];
        b = Semiring::sum(v);
        beta[state_element(t, n, s, N, C)] = b;
    }
}

// Launchers: one block of C threads per sequence and two columns of C floats of
// dynamic shared memory (beside the kernels' static staged slices), on the
// default stream; they wait for the device and print any error (C > 1024 or
// N = 0 is a refused launch). They return 0.
namespace {
size_t column_buffer_bytes(int C) { return 2 * sizeof(float) * static_cast<size_t>(static_cast<int64_t>(C)); }
}  // namespace

// The fourth parameter is not used.
extern "C" int CRF_NAME(logZ_fwd_host_)(int T, int N, int C, const void*, float* Z, float* Ms, const float* scores,
                                        const float* start_scores, const float* end_scores, const int* idx) {
    tesk::launch(CRF_NAME(logz_fwd_), dim3(N), dim3(C), column_buffer_bytes(C), nullptr, Z, Ms, scores, start_scores,
                 end_scores, idx, T, N, C);
    tesk::synchronize_and_report();
    return 0;
}

extern "C" int CRF_NAME(fwd_scores_host_sparse_)(float* alpha, const float* scores, const float* start_scores,
                                                 const int* idx, int T, int N, int C) {
    tesk::launch(CRF_NAME(fwd_scores_), dim3(N), dim3(C), column_buffer_bytes(C), nullptr, alpha, scores, start_scores,
                 idx, T, N, C);
    tesk::synchronize_and_report();
    return 0;
}

extern "C" int CRF_NAME(bwd_scores_host_sparse_)(float* beta, const float* scores, const float* end_scores,
                                                 const int* idx_T, int T, int N, int C) {
    tesk::launch(CRF_NAME(bwd_scores_), dim3(N), dim3(C), column_buffer_bytes(C), nullptr, beta, scores, end_scores,
                 idx_T, T, N, C);
    tesk::synchronize_and_report();
    return 0;
}
