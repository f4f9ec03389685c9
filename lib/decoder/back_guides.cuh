// Backward guides of one chunk: the CRF backward recursion in log space.
// Private to libtesk.
//
// G[t][s] = log Σ over all ways to finish the chunk from state s after t of its
// T timesteps of e^(sum of their scores), with no constraint on the final state:
//   G[T][s] = 0
//   G[t−1][s] = log_sum_exp(G[t][s] + stay, G[t][r + k] + Y[t−1][4(r + k) + q], k = 0…3)
// with q = ⌊4s / S⌋, r = 4s mod S. Rows are written from T down to 0, one per
// block barrier. Thread x takes the states of slots x, x + blockDim, …, where
// slot 4j + q holds state q·S/4 + j (S a multiple of 4; otherwise slot s holds
// state s): the four lanes of a quad then share r, and a warp's score loads touch
// 8 sectors instead of 32 (its guide loads 4 instead of 16).
#pragma once
#include "math.cuh"
#include "device.cuh"

// scores: the chunk's first score row (4·num_states halves a row); back_guides:
// row 0 of its block of num_rows + 1 rows of num_states floats.
__device__ inline void compute_back_guides(const __half* scores, float* back_guides, int num_rows,
                                           unsigned num_states, float fixed_stay_score) {
    const size_t row_length = num_states;
    for (unsigned s = threadIdx.x; s < num_states; s += blockDim.x) back_guides[num_rows * row_length + s] = 0.0f;
    __syncthreads();
    for (int t = num_rows; t >= 1; --t) {
        const float* next = back_guides + t * row_length;
        float* out = back_guides + (t - 1) * row_length;
        const __half* score_row = scores + (t - 1) * 4 * row_length;
        for (unsigned slot = threadIdx.x; slot < num_states; slot += blockDim.x) {
            unsigned s = slot, q, r;
            if (num_states % 4 == 0) {
                q = slot % 4;
                r = slot / 4 * 4;
                s = q * (num_states / 4) + slot / 4;
            } else {
                q = 4 * s / num_states;
                r = 4 * s % num_states;
            }
            float x[5];
            x[0] = next[s] + fixed_stay_score;
            for (unsigned k = 0; k < 4; ++k) {
                x[k + 1] = next[r + k] + __half2float(__ldg(score_row + 4 * (r + k) + q));
            }
            out[s] = log_sum_exp(x, 5);
        }
        __syncthreads();
    }
}
