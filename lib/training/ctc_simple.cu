// Log-space forward-backward over a left-to-right chain of S states, for
// training. At each step a state stays (stay score) or is entered from the state
// before it (move score):
//   alpha_{t+1}[s] = logsumexp2(alpha_t[s] + stay[t][s], alpha_t[s − 1] + move[t][s − 1])
//   beta_t[s]      = logsumexp2(beta_{t+1}[s] + stay[t][s], beta_{t+1}[s + 1] + move[t][s])
// with NEG standing for the missing predecessor of state 0 and successor of S − 1.
// The backward pass also writes its two terms:
//   beta_stay[t][s] = beta_{t+1}[s] + stay[t][s],  beta_move[t][s] = beta_{t+1}[s + 1] + move[t][s]
// (beta_move of state S − 1 is never written).
//
// Layouts (row-major, T steps, N sequences): alpha [T + 1][N][S] (slice 0 is the
// input), stay_scores, beta_stay, beta_move [T][N][S], move_scores [T][N][S − 1].
// fwd_bwd_logspace takes the final backward scores as beta [N][S] and stores no
// other backward scores; fwd_bwd_logspace_loop takes them as slice T of
// beta [T + 1][N][S] and writes slices 0 … T − 1.
//
// Block (n, 0) runs the forward pass of sequence n, block (n, 1) its backward
// pass; the two write disjoint arrays and never wait for each other.
#include "launch.cuh"
#include "tesk.h"

namespace {

constexpr float NEG = -1e38f;          // bit pattern 0xFE967699
constexpr float LOG2_E = 1.44269502f;  // log2 e rounded to single precision
// A block's largest size: the shared-memory form's S limit and the looping form's
// block. The bound keeps the kernels within the 64 registers such a block needs.
constexpr int MAX_BLOCK_THREADS = 1024;

// log(e^c + e^b): the larger term plus the accurate log1p of the fast exponential
// of the difference. Infinite terms of one sign give NaN.
__device__ __forceinline__ float logsumexp2(float c, float b) {
    return c > b ? c + log1pf(ex2_approx(__fmul_rn(b - c, LOG2_E))) : b + log1pf(ex2_approx(__fmul_rn(c - b, LOG2_E)));
}

// Element (t, n, s) of a [·][N][width] array, in 64 bits so that long batches cannot wrap.
__device__ __forceinline__ int64_t element(int t, int n, int s, int N, int width) {
    return (static_cast<int64_t>(t) * N + n) * width + s;
}

}  // namespace

// One thread per state; the running score in a register, the previous step's
// column in one of two shared buffers of blockDim.x floats, used alternately so
// that one barrier per step suffices.
extern "C" __global__ void __launch_bounds__(MAX_BLOCK_THREADS)
    fwd_bwd_logspace(float* alpha, float* beta, float* beta_stay, float* beta_move, const float* stay_scores,
                     const float* move_scores, int T, int N, int S) {
    const int n = blockIdx.x, s = threadIdx.x;
    if (s >= S || T <= 0) return;
    float* smem = dynamic_shared_memory<float>();
    float m = NEG;
    if (blockIdx.y == 0) {
        float a = alpha[element(0, n, s, N, S)];
        for (int t = 0; t < T; ++t) {
            float* column = smem + (t & 1) * blockDim.x;
            column[s] = a;
            __syncthreads();
            if (s >= 1) m = column[s - 1] + __ldg(&move_scores[element(t, n, s - 1, N, S - 1)]);
            a = logsumexp2(a + __ldg(&stay_scores[element(t, n, s, N, S)]), m);
            alpha[element(t + 1, n, s, N, S)] = a;
        }
    } else {
        float b = beta[element(0, n, s, N, S)];
        for (int t = T - 1; t >= 0; --t) {
            float* column = smem + ((t + 1) & 1) * blockDim.x;
            column[s] = b;
            __syncthreads();
            if (s < S - 1) {
                m = column[s + 1] + __ldg(&move_scores[element(t, n, s, N, S - 1)]);
                beta_move[element(t, n, s, N, S)] = m;
            }
            const float c = b + __ldg(&stay_scores[element(t, n, s, N, S)]);
            beta_stay[element(t, n, s, N, S)] = c;
            b = logsumexp2(c, m);
        }
    }
}

// Any S: the threads loop over the states and read the previous step from the
// output arrays in global memory; the barrier after each step orders a step's
// writes before the next step's reads. The backward pass takes the top states
// first, so that its last, partial round is the one at the bottom of the chain.
extern "C" __global__ void __launch_bounds__(MAX_BLOCK_THREADS)
    fwd_bwd_logspace_loop(float* alpha, float* beta, float* beta_stay, float* beta_move, const float* stay_scores,
                          const float* move_scores, int T, int N, int S) {
    const int n = blockIdx.x;
    const int stride = blockDim.x;
    if (blockIdx.y == 0) {
        for (int t = 0; t < T; ++t) {
            for (int s = threadIdx.x; s < S; s += stride) {
                const float m =
                    s >= 1 ? alpha[element(t, n, s - 1, N, S)] + __ldg(&move_scores[element(t, n, s - 1, N, S - 1)])
                           : NEG;
                const float c = alpha[element(t, n, s, N, S)] + __ldg(&stay_scores[element(t, n, s, N, S)]);
                alpha[element(t + 1, n, s, N, S)] = logsumexp2(c, m);
            }
            __syncthreads();
        }
    } else {
        for (int t = T - 1; t >= 0; --t) {
            for (int s = S - stride + static_cast<int>(threadIdx.x); s >= 0; s -= stride) {
                float m = NEG;
                if (s < S - 1) {
                    m = beta[element(t + 1, n, s + 1, N, S)] + __ldg(&move_scores[element(t, n, s, N, S - 1)]);
                    beta_move[element(t, n, s, N, S)] = m;
                }
                const float c = beta[element(t + 1, n, s, N, S)] + __ldg(&stay_scores[element(t, n, s, N, S)]);
                beta_stay[element(t, n, s, N, S)] = c;
                beta[element(t, n, s, N, S)] = logsumexp2(c, m);
            }
            __syncthreads();
        }
    }
}

// Launchers: grid (N, 2) on the default stream; they wait for the device and
// print any error (N = 0, or S > 1024 for the shared-memory form, is a refused
// launch). They return 0.
extern "C" int fwd_bwd_logspace_host(int T, int N, int S, float* alpha, float* beta, float* beta_stay, float* beta_move,
                                     const float* stay_scores, const float* move_scores) {
    const size_t column_buffer_bytes = 2 * sizeof(float) * static_cast<size_t>(static_cast<int64_t>(S));
    tesk::launch(fwd_bwd_logspace, dim3(N, 2), dim3(S), column_buffer_bytes, nullptr, alpha, beta, beta_stay, beta_move,
                 stay_scores, move_scores, T, N, S);
    tesk::synchronize_and_report();
    return 0;
}

extern "C" int fwd_bwd_logspace_loop_host(int T, int N, int S, float* alpha, float* beta, float* beta_stay,
                                          float* beta_move, const float* stay_scores, const float* move_scores) {
    const int threads = S < MAX_BLOCK_THREADS ? S : MAX_BLOCK_THREADS;
    tesk::launch(fwd_bwd_logspace_loop, dim3(N, 2), dim3(threads), 0, nullptr, alpha, beta, beta_stay, beta_move,
                 stay_scores, move_scores, T, N, S);
    tesk::synchronize_and_report();
    return 0;
}
