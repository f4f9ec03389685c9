// Output of one chunk by one thread: traceback of the best beam, the move
// table, the bases and their quality characters, and the chunk's summary.
// Private to libtesk.
//
// Each base spans a run of timesteps: the one whose move flag is 1 and the
// stays after it. Its quality is the mean over the run of p^0.4, where p is the
// posterior mass after the timestep of the path's state and its distinct step
// neighbours (predecessors and successors), clamped to [0, 1]. Bases are written
// back to back (move_aligned 0) or at the timestep where they begin
// (move_aligned 1); no terminating zero.
//   make_q_char(0.99, 1, 0) = '5' (Phred 20); confidence 1 → 'S' (50); ≤ 0.21 → '"' (1).
#pragma once
#include "device.cuh"
#include "tesk.h"

// Timesteps whose loads the base walk issues together.
constexpr int OUTPUT_BATCH = 8;

__device__ inline char make_q_char(float confidence, float q_scale, float q_shift) {
    const float error = 1.0f - confidence;
    float q = (lg2_approx(error) * 0.30103f) * -10.0f;
    q = fmaf(q, q_scale, q_shift);
    q = fmaxf(1.0f, fminf(50.0f, q));
    return static_cast<char>(static_cast<int>(q + 33.5f));
}

// Posterior mass of state s and its distinct step neighbours in one posterior
// row. A candidate is added if it differs from s and from every earlier
// candidate (an earlier equal one was either added or equal to s). The
// predecessors differ from one another by multiples of S/4 ≥ 1 and the
// successors by 1 to 3, so a predecessor is compared only with the earlier
// successors and a successor with the predecessors up to its own; the loops
// unroll, so the candidates stay in registers and the nine loads issue together.
// States are below S ≤ 8192, so unsigned arithmetic gives the same indices.
__device__ __forceinline__ float path_confidence(const __half* posterior_row, unsigned s, unsigned num_states) {
    const unsigned predecessor_stride = num_states / 4;
    const unsigned successor_base = 4 * s % num_states;
    unsigned predecessors[4];
    unsigned successors[4];
#pragma unroll
    for (int k = 0; k < 4; ++k) {
        predecessors[k] = s / 4 + k * predecessor_stride;
        successors[k] = successor_base + k;
    }
    float neighbours = 0.0f;
#pragma unroll
    for (int k = 0; k < 4; ++k) {  // in the order pred0, succ0, pred1, succ1, …
        bool fresh = predecessors[k] != s;
#pragma unroll
        for (int m = 0; m < k; ++m) fresh = fresh && successors[m] != predecessors[k];
        const float predecessor = __half2float(__ldg(posterior_row + predecessors[k]));
        neighbours += fresh ? predecessor : 0.0f;  // neighbours is never −0 or subnormal: + 0 leaves it
        fresh = successors[k] != s;
#pragma unroll
        for (int m = 0; m <= k; ++m) fresh = fresh && predecessors[m] != successors[k];
        const float successor = __half2float(__ldg(posterior_row + successors[k]));
        neighbours += fresh ? successor : 0.0f;
    }
    const float p = __half2float(__ldg(posterior_row + s)) + neighbours;
    return fminf(fmaxf(p, 0.0f), 1.0f);
}

__device__ __forceinline__ void write_summary(ChunkResult* result, int num_bases, float stay_fraction,
                                              float move_fraction, float mean_error) {
    result->num_bases = num_bases;
    result->stay_fraction = stay_fraction;
    result->move_fraction = move_fraction;
    result->reserved = 0;
    result->mean_error = mean_error;
}

// sequence, qstring, path and moves point at the chunk's first row, posts at its
// posterior block, beams at row 0 of its beam-history block.
__device__ inline void beam_decode(int num_rows, int num_states, int beam_width, char* sequence, char* qstring,
                                   int* path, char* moves, __half* posts, BeamElement* beams, ChunkResult* result,
                                   float q_scale, float q_shift, int move_aligned) {
    const uint32_t alphabet = 'A' | 'C' << 8 | 'G' << 16 | 'T' << 24;  // "ACGT", one byte per base
    // An empty chunk owns no rows: nothing to write, no bases.
    if (num_rows == 0) {
        write_summary(result, 0, 0.0f, 0.0f, 0.0f);
        return;
    }
    if (result->score < 0.0f) {  // failed search: one base "A" of the lowest quality
        for (int t = 0; t < num_rows; ++t) {
            path[t] = 0;
            moves[t] = 0;
        }
        moves[0] = 1;
        sequence[0] = 'A';
        qstring[0] = '!';
        write_summary(result, 1, 0.0f, 1.0f, 1.0f);
        return;
    }

    // Traceback from the best beam, element 0 of the last row. A history entry is
    // read as one word: state (16 bits), parent index (8), stay flag (8).
    const unsigned* history = reinterpret_cast<const unsigned*>(beams);
    int j = 0;
    for (int t = num_rows; t >= 1; --t) {
        const unsigned entry = __ldg(history + static_cast<size_t>(t) * beam_width + j);
        path[t - 1] = static_cast<int16_t>(entry & 0xffffu);
        moves[t - 1] = (entry >> 24) == 0 ? 1 : 0;
        j = (entry >> 16) & 0xffu;
    }
    moves[0] = 1;

    // Timesteps in batches whose loads (states, move flags, then the posteriors
    // of the states) do not wait on one another; indices past the chunk's last
    // timestep are clamped to it and their results dropped.
    float sum = 0.0f;
    int count = 0;
    int bases = 0;
    float error_sum = 0.0f;
    for (int t0 = 0; t0 < num_rows; t0 += OUTPUT_BATCH) {
        int states[OUTPUT_BATCH];
        bool ends[OUTPUT_BATCH];
        float powers[OUTPUT_BATCH];
#pragma unroll
        for (int k = 0; k < OUTPUT_BATCH; ++k) {
            const int t = min(t0 + k, num_rows - 1);
            states[k] = path[t];
            ends[k] = (t == num_rows - 1) | (moves[min(t + 1, num_rows - 1)] != 0);
        }
        const __half* batch_posts = posts + static_cast<size_t>(t0 + 1) * num_states;
        const int batch_last = num_rows - 1 - t0;
#pragma unroll
        for (int k = 0; k < OUTPUT_BATCH; ++k) {
            const float p = path_confidence(batch_posts + min(k, batch_last) * num_states,
                                            static_cast<unsigned>(states[k]), static_cast<unsigned>(num_states));
            powers[k] = ex2_approx(lg2_approx(p) * 0.4f);
        }
#pragma unroll
        for (int k = 0; k < OUTPUT_BATCH; ++k) {
            const int t = t0 + k;
            if (t >= num_rows) break;
            const int s = states[k];
            path[t] = s % 4;
            sum += powers[k];
            ++count;
            if (ends[k]) {
                const float mean = div_approx(sum, static_cast<float>(count));
                const int position = move_aligned == 1 ? t - count + 1 : bases;
                sequence[position] = static_cast<char>(alphabet >> (8 * (s % 4)));
                qstring[position] = make_q_char(mean, q_scale, q_shift);
                ++bases;  // counted in both placements, so the summary holds for either
                error_sum += 1.0f - mean;
                count = 0;
                sum = 0.0f;
            }
        }
    }
    const float reciprocal = rcp_approx(static_cast<float>(num_rows));
    write_summary(result, bases, static_cast<float>(num_rows - bases) * reciprocal,
                  static_cast<float>(bases) * reciprocal, div_approx(error_sum, static_cast<float>(bases)));
}
