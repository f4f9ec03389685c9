// Beam search of one chunk by one warp. Private to libtesk.
//
// A beam is a state path with a forward log-score; beams that emit the same
// bases (equal hash of their stepped states) are merged by log-sum-exp. At each
// timestep every beam of the front expands into four steps and a stay, the
// candidates are ranked by forward score + back guide of their state, and a
// score threshold is chosen: best − ln(beam_cut), then bisected until between
// ⌊0.8·W⌋ and W candidates pass (at most MAX_GUESSES counts). The survivors, in
// compaction order (lane 0's in candidate order, then lane 1's, …), form the next
// front, which is recorded in the beam history.
//
// Shared memory (beam_front_memory, max(8·S, 160·W) bytes):
//   set-up:     floats [0, S) a copy of back-guide row 0, [S, 2S) sort scratch
//   timesteps:  BeamFrontElement [0, 5W) candidates (step of beam j by base b at
//               4j + b, stay of beam j at 4n + j), [5W, 6W) the current front
//
// The front never runs empty: a cut at or below 1 (a logarithm ≤ 0, or none)
// keeps the candidates tied with the best, and a chunk that admits no initial
// state, or whose candidates all fail the threshold (all NaN), fails with score
// −1 like a chunk whose initial threshold is NaN.
#pragma once
#include "math.cuh"
#include "warp.cuh"
#include "device.cuh"
#include "fast_hash.cuh"
#include "sort.cuh"
#include "tesk.h"

// Counting passes of the threshold bisection, the first count included.
constexpr int MAX_GUESSES = 10;

// Score of a chunk whose search failed (read by the output stage).
constexpr float FAILED_CHUNK_SCORE = -1.0f;

__device__ __forceinline__ void write_history(BeamElement* row, int j, const BeamFrontElement& beam) {
    row[j] = BeamElement{beam.state, beam.prev_element_index, beam.stay};
}

// Threshold of the candidates' scores that lets between ⌊0.8·W⌋ and W of the
// 5n candidates pass where the scores allow it; count receives the number that
// pass it and lane_count this lane's share.
__device__ __forceinline__ float select_threshold(const BeamFrontElement* candidates, int num_candidates,
                                                  int beam_width, float log_cut, int& count, int& lane_count) {
    float lane_best = -FLT_MAX;
    for (int i = lane_index(); i < num_candidates; i += 32) {
        if (candidates[i].score > lane_best) lane_best = candidates[i].score;
    }
    const float best = warp_reduce_max(lane_best);
    float threshold = best - log_cut;
    count = warp_get_elem_count(candidates, num_candidates, threshold, lane_count);
    if (count <= beam_width) return threshold;

    float lo = threshold;
    float hi = best;
    int guesses = 1;
    bool above = true;
    do {
        if (above) {
            lo = threshold;
            threshold = div_approx(threshold + hi, 2.0f);
        } else {
            hi = threshold;
            threshold = div_approx(threshold + lo, 2.0f);
        }
        count = warp_get_elem_count(candidates, num_candidates, threshold, lane_count);
        ++guesses;
        above = count > beam_width;
    } while (!(count <= beam_width && count >= 8 * beam_width / 10) && guesses < MAX_GUESSES);
    if (guesses == MAX_GUESSES) {
        threshold = hi;
        count = warp_get_elem_count(candidates, num_candidates, threshold, lane_count);
    }
    return threshold;
}

// scores: the chunk's first score row; back_guides: row 0 of its back-guide
// block; beams: row 0 of its beam-history block (rows of beam_width elements).
__device__ inline void beam_search(__half* scores, const float* back_guides, unsigned num_states, int num_rows,
                                   int beam_width, float beam_cut, float fixed_stay_score, BeamElement* beams,
                                   ChunkResult* result) {
    const int lane = lane_index();
    const int W = beam_width;
    const size_t row_length = num_states;
    BeamFrontElement* candidates = dynamic_shared_memory<BeamFrontElement>();
    BeamFrontElement* front = candidates + 5 * W;

    // A cut below 1 would put the threshold above the best candidate and empty
    // the front; it keeps the candidates tied with the best instead.
    const float log_cut = beam_cut > 1.0f ? lg2_approx(beam_cut) * LN_2 : 0.0f;

    // Initial front: the W states with the largest back guides of row 0 (ties in
    // increasing state order), each with score 0.
    float threshold0 = -FLT_MAX;
    if (num_states > static_cast<unsigned>(W)) {
        float* guides = dynamic_shared_memory<float>();
        for (unsigned s = lane; s < num_states; s += 32) guides[s] = __ldg(back_guides + s);
        __syncwarp();
        merge_sort(guides, guides + num_states, static_cast<int>(num_states), W, float_greater);
        threshold0 = guides[W - 1];
    }
    if (isnan(threshold0)) {
        if (lane == 0) result->score = FAILED_CHUNK_SCORE;
        return;
    }
    // Admission in increasing state order. Guides above the threshold always
    // enter; guides equal to it fill the remaining places, so that ties at the
    // W-th place never crowd out a larger guide of a later state.
    int admitted = 0;
    if (lane == 0) {
        int above = 0;
        for (unsigned s = 0; s < num_states; ++s) above += __ldg(back_guides + s) > threshold0 ? 1 : 0;
        int ties_left = W - above;
        for (unsigned s = 0; s < num_states && admitted < W; ++s) {
            const float guide = __ldg(back_guides + s);
            if (guide > threshold0 || (guide == threshold0 && ties_left-- > 0)) {
                front[admitted++] = BeamFrontElement{chain_fast_hash_64(BEAM_HASH_SEED, s), 0.0f,
                                                     static_cast<uint16_t>(s), 0, 0};
            }
        }
    }
    // The front holds the admitted states only (fewer than min(S, W) when some
    // guides are NaN or −∞); with none the chunk fails.
    __syncwarp();
    int n = __shfl_sync(FULL_WARP, admitted, 0);
    if (n == 0) {
        if (lane == 0) result->score = FAILED_CHUNK_SCORE;
        return;
    }
    for (int j = lane; j < n; j += 32) write_history(beams, j, front[j]);

    for (int t = 0; t < num_rows; ++t) {
        const __half* score_row = scores + t * 4 * row_length;
        const float* next_guides = back_guides + (t + 1) * row_length;

        // Expansion: four steps and a stay per beam, ranked with the next guide.
        for (int j = lane; j < n; j += 32) {
            const BeamFrontElement parent = front[j];
            const int state = static_cast<int16_t>(parent.state);
            const unsigned r = 4u * static_cast<unsigned>(state) % num_states;
            for (unsigned b = 0; b < 4; ++b) {
                const unsigned to = r + b;
                const float step = __half2float(
                    __ldg(score_row + generate_move_index(state, static_cast<int>(to), static_cast<int>(num_states))));
                candidates[4 * j + b] = BeamFrontElement{chain_fast_hash_64(parent.hash, to),
                                                         (parent.score + step) + __ldg(next_guides + to),
                                                         static_cast<uint16_t>(to), static_cast<uint8_t>(j), 0};
            }
            candidates[4 * n + j] = BeamFrontElement{parent.hash,
                                                     (parent.score + fixed_stay_score) + __ldg(next_guides + state),
                                                     parent.state, static_cast<uint8_t>(j), 1};
        }
        __syncwarp();

        // Merging: a stay and a step with the same hash emit the same bases; the
        // higher keeps the combined score (the step on a tie), the other drops out.
        for (int j = lane; j < n; j += 32) {
            BeamFrontElement& stay = candidates[4 * n + j];
            const unsigned base = stay.state % 4u;
            for (int m = 0; m < n; ++m) {
                BeamFrontElement& step = candidates[4 * m + base];
                if (step.hash != stay.hash) continue;
                const float a = stay.score;
                const float y = step.score;
                const float merged = log_sum_exp(a, y);
                if (a > y) {
                    stay.score = merged;
                    step.score = -FLT_MAX;
                } else {
                    step.score = merged;
                    stay.score = -FLT_MAX;
                }
            }
        }
        __syncwarp();

        // Selection and compaction into the front.
        const int num_candidates = 5 * n;
        int count = 0;
        int lane_count = 0;
        const float threshold = select_threshold(candidates, num_candidates, W, log_cut, count, lane_count);
        int position = warp_shuffle_prefix(lane_count);
        for (int i = lane; i < num_candidates; i += 32) {
            if (candidates[i].score >= threshold) {
                if (position < W) front[position] = candidates[i];
                ++position;
            }
        }
        n = min(count, W);
        __syncwarp();
        if (n == 0) {
            if (lane == 0) result->score = FAILED_CHUNK_SCORE;
            return;
        }

        // The best beam goes to front element 0 at the last timestep.
        if (t == num_rows - 1) merge_sort(front, candidates, n, 1, score_sort);

        BeamElement* history_row = beams + (t + 1) * static_cast<size_t>(W);
        for (int j = lane; j < n; j += 32) {
            front[j].score -= __ldg(next_guides + static_cast<int16_t>(front[j].state));
            write_history(history_row, j, front[j]);
        }
        __syncwarp();
    }
    if (lane == 0) result->score = front[0].score;
}
