// Posterior state probabilities of one chunk: the CRF forward recursion, with
// the same stay rule as the backward guides, combined with those guides and
// normalised per timestep. Private to libtesk.
//
// F[0][s] = 0 (uniform start), F[t+1][s] = log_sum_exp(F[t][s] + stay,
// F[t][⌊s/4⌋ + k·S/4] + Y[t][4s + k], k = 0…3); posterior row t = softmax over s
// of F[t][s] + G[t][s], stored in half precision over the chunk's own score rows:
// row t occupies halves [t·S, (t+1)·S), which lie in score rows already consumed.
//
// Shared memory (temp_posts, 12·S bytes): the row being normalised, then two
// forward rows used alternately. The normaliser is one warp's log-sum-exp,
// handed to the block through a static shared float, so the block has at least
// 32 threads. Posterior row t and forward row t + 1 both need only forward row
// t: while the first warp computes row t's normaliser, the other warps (all
// threads, in a block of one warp, after it) take the forward step to row t + 1.
//
// Barriers: two per timestep, after forming the row and after the normaliser
// with the forward step. Every other hand-over stays within one thread (the
// same block-strided states: exponential, then store, then the next row), so it
// needs none; on the cpu backend each barrier is a fiber switch per thread.
#pragma once
#include "math.cuh"
#include "warp.cuh"
#include "device.cuh"

// Work a block does while its first warp computes a normaliser: called with the
// thread's index among those that take part and their count.
struct NoWork {
    __device__ void operator()(int, int) const {}
};

// In-place softmax of x[0 … n − 1] by the whole block, doing `meanwhile` on the
// threads the normaliser leaves free; on return each thread has written the
// elements i = threadIdx.x, threadIdx.x + blockDim.x, ….
template <class Meanwhile = NoWork>
__device__ inline void threaded_softmax(float* x, int n, const Meanwhile& meanwhile = {}) {
    __shared__ float log_sum_exp_inputs;
    if (threadIdx.x < 32) {
        const float normaliser = warp_log_sum_exp(x, n);
        if (threadIdx.x == 0) log_sum_exp_inputs = normaliser;
    }
    if (blockDim.x <= 32) {
        meanwhile(threadIdx.x, blockDim.x);
    } else if (threadIdx.x >= 32) {
        meanwhile(threadIdx.x - 32, blockDim.x - 32);
    }
    __syncthreads();
    const float normaliser = log_sum_exp_inputs;
    for (int i = threadIdx.x; i < n; i += blockDim.x) x[i] = ex2_approx((x[i] - normaliser) * LOG2_E);
}

// The four scores of the steps into a state, adjacent in the score row.
struct alignas(8) StepScores {
    __half into[4];
};

// fwd_out[s] = log-sum-exp of the stay and the four steps into s over one score row,
// for s = first, first + stride, ….
// An 8-byte-aligned row is read with one 8-byte load per state (a warp's loads then
// touch 8 sectors once, not 4 times); any other row one half at a time.
__device__ inline void compute_next_fwd_scan(const float* fwd_in, float* fwd_out, const __half* scores,
                                             int num_states, float fixed_stay_score, int first, int stride) {
    const int predecessor_stride = num_states / 4;
    const bool aligned = reinterpret_cast<uintptr_t>(scores) % alignof(StepScores) == 0;
    for (int s = first; s < num_states; s += stride) {
        StepScores step;
        if (aligned) {
            step = *reinterpret_cast<const StepScores*>(scores + 4 * s);
        } else {
            for (int k = 0; k < 4; ++k) step.into[k] = scores[4 * s + k];
        }
        float x[5];
        x[0] = fwd_in[s] + fixed_stay_score;
        for (int k = 0; k < 4; ++k) x[k + 1] = fwd_in[s / 4 + k * predecessor_stride] + __half2float(step.into[k]);
        fwd_out[s] = log_sum_exp(x, 5);
    }
}

// Posterior row t from the forward row after t timesteps and back-guide row t,
// doing `meanwhile` during the normaliser; posts and back_guides point at row 0
// of the chunk's blocks, posterior_row is the shared row normalised in place.
template <class Meanwhile = NoWork>
__device__ inline void compute_posts_for_timestep(int timestep, __half* posts, float* posterior_row,
                                                  const float* fwd, const float* back_guides, int num_states,
                                                  const Meanwhile& meanwhile = {}) {
    const size_t row = static_cast<size_t>(timestep) * num_states;
    for (int s = threadIdx.x; s < num_states; s += blockDim.x) posterior_row[s] = fwd[s] + __ldg(back_guides + row + s);
    __syncthreads();
    threaded_softmax(posterior_row, num_states, meanwhile);
    for (int s = threadIdx.x; s < num_states; s += blockDim.x) posts[row + s] = __float2half(posterior_row[s]);
}

// posts: the chunk's first score element, overwritten by rows 0 … num_rows of
// its posterior block; back_guides: row 0 of its back-guide block.
__device__ inline void compute_posts(__half* posts, const float* back_guides, int num_rows, int num_states,
                                     float fixed_stay_score) {
    float* posterior_row = dynamic_shared_memory<float>();
    float* fwd = posterior_row + num_states;
    float* next_fwd = fwd + num_states;
    for (int s = threadIdx.x; s < num_states; s += blockDim.x) fwd[s] = 0.0f;
    __syncthreads();
    for (int t = 0; t < num_rows; ++t) {
        // Score row t is read before the barrier that ends the normaliser, and the
        // stores of posterior row t, which lie in score row ⌊t/4⌋, come after it.
        const __half* scores = posts + static_cast<size_t>(t) * 4 * num_states;
        compute_posts_for_timestep(t, posts, posterior_row, fwd, back_guides, num_states, [&](int first, int stride) {
            compute_next_fwd_scan(fwd, next_fwd, scores, num_states, fixed_stay_score, first, stride);
        });
        float* swap = fwd;
        fwd = next_fwd;
        next_fwd = swap;
    }
    compute_posts_for_timestep(num_rows, posts, posterior_row, fwd, back_guides, num_states);
}
