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
//               4j + b, stay of beam j at 4n + j), [5W, 6W) the current front;
//               behind them the low words of the step hashes (⌊W/4⌋ groups of
//               four bases × four beams), the candidates' back guides (5W
//               floats) and the candidate each front element came from (W
//               ints): at most 40·W of the 64·W bytes after the front
//
// The chain of dependent steps is kept short: the initial admission takes 32
// states per pass of the warp; per timestep the merge scan tests four beams per
// 16-byte load of hash low words (the full hash decides), a lane keeps its
// first five candidate scores in registers for every counting pass and the
// compaction, and the guides subtracted from the new front come from shared
// memory, not a second global round trip.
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

// A history entry is the front element's last word: state, parent index and
// stay flag in BeamElement's byte order.
__device__ __forceinline__ void write_history(BeamElement* row, int j, const BeamFrontElement* beam) {
    reinterpret_cast<unsigned*>(row)[j] = reinterpret_cast<const unsigned*>(beam)[3];
}

// Copies a whole front element in one 16-byte access (elements are 16-byte aligned).
__device__ __forceinline__ void copy_element(BeamFrontElement* to, const BeamFrontElement* from) {
    *reinterpret_cast<uint4*>(to) = *reinterpret_cast<const uint4*>(from);
}

// Candidate scores a lane keeps in registers: all of its candidates up to
// W = 32 (5n ≤ 160); further ones are read from shared memory.
constexpr int CACHED_SCORES = 5;

// Lane's view of the candidates' scores during selection: lane l holds those of
// candidates l, l + 32, …, l + 128 (NaN past the last, which never passes a
// threshold nor becomes a maximum).
struct LaneScores {
    float cached[CACHED_SCORES];
    const BeamFrontElement* candidates;
    int num_candidates;

    __device__ __forceinline__ LaneScores(const BeamFrontElement* c, int n) : candidates(c), num_candidates(n) {
#pragma unroll
        for (int k = 0; k < CACHED_SCORES; ++k) {
            const int i = lane_index() + 32 * k;
            cached[k] = i < n ? c[i].score : __int_as_float(0x7fc00000);
        }
    }

    // This lane's number of candidates with score ≥ threshold.
    __device__ __forceinline__ int lane_count(float threshold) const {
        int count = 0;
#pragma unroll
        for (int k = 0; k < CACHED_SCORES; ++k) count += cached[k] >= threshold ? 1 : 0;
        for (int i = lane_index() + 32 * CACHED_SCORES; i < num_candidates; i += 32) {
            count += candidates[i].score >= threshold ? 1 : 0;
        }
        return count;
    }

    // Warp count of candidates with score ≥ threshold; lane_count receives this lane's share.
    __device__ __forceinline__ int count(float threshold, int& lane_share) const {
        lane_share = lane_count(threshold);
        return warp_reduce_add(lane_share);
    }

    __device__ __forceinline__ float lane_best() const {
        float best = -FLT_MAX;
#pragma unroll
        for (int k = 0; k < CACHED_SCORES; ++k) {
            if (cached[k] > best) best = cached[k];
        }
        for (int i = lane_index() + 32 * CACHED_SCORES; i < num_candidates; i += 32) {
            if (candidates[i].score > best) best = candidates[i].score;
        }
        return best;
    }
};

// Threshold of the candidates' scores that lets between ⌊0.8·W⌋ and W of the
// 5n candidates pass where the scores allow it; count receives the number that
// pass it and lane_count this lane's share.
__device__ __forceinline__ float select_threshold(const LaneScores& scores, int beam_width, float log_cut,
                                                  int& count, int& lane_count) {
    const float best = warp_reduce_max(scores.lane_best());
    float threshold = best - log_cut;
    count = scores.count(threshold, lane_count);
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
        count = scores.count(threshold, lane_count);
        ++guesses;
        above = count > beam_width;
    } while (!(count <= beam_width && count >= 8 * beam_width / 10) && guesses < MAX_GUESSES);
    if (guesses == MAX_GUESSES) {
        threshold = hi;
        count = scores.count(threshold, lane_count);
    }
    return threshold;
}

// Merges a stay with a step of the same hash: the higher keeps the combined
// score (the step on a tie), the other drops out.
__device__ __forceinline__ void merge_scores(BeamFrontElement& stay, BeamFrontElement& step) {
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
    uint4* step_hash_low = reinterpret_cast<uint4*>(front + W);  // group g, base b at 4g + b
    unsigned* step_hash_low_words = reinterpret_cast<unsigned*>(step_hash_low);
    float* candidate_guides = reinterpret_cast<float*>(step_hash_low + 4 * (W / 4));
    int* front_origins = reinterpret_cast<int*>(candidate_guides + 5 * W);  // candidate of each front element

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
    // W-th place never crowd out a larger guide of a later state. The warp takes
    // 32 states at a time: a state's place is the number admitted before it, its
    // rank among the ties the number of ties before it, both counted by ballot.
    int above = 0;
#pragma unroll 8
    for (unsigned s = lane; s < num_states; s += 32) above += __ldg(back_guides + s) > threshold0 ? 1 : 0;
    const int ties_allowed = W - warp_reduce_add(above);
    const unsigned lower_lanes = (1u << lane) - 1u;
    int admitted = 0;
    int ties = 0;
    for (unsigned first = 0; first < num_states && admitted < W; first += 32) {
        const unsigned s = first + static_cast<unsigned>(lane);
        const float guide = s < num_states ? __ldg(back_guides + s) : __int_as_float(0x7fc00000);  // NaN: out
        const bool tied = guide == threshold0;
        const unsigned tied_lanes = __ballot_sync(FULL_WARP, tied);
        const bool enters = guide > threshold0 || (tied && ties + __popc(tied_lanes & lower_lanes) < ties_allowed);
        const unsigned entering = __ballot_sync(FULL_WARP, enters);
        const int place = admitted + __popc(entering & lower_lanes);
        if (enters && place < W) {
            front[place] =
                BeamFrontElement{chain_fast_hash_64(BEAM_HASH_SEED, s), 0.0f, static_cast<uint16_t>(s), 0, 0};
        }
        admitted = min(admitted + __popc(entering), W);
        ties += __popc(tied_lanes);
    }
    // The front holds the admitted states only (fewer than min(S, W) when some
    // guides are NaN or −∞); with none the chunk fails.
    __syncwarp();
    int n = admitted;
    if (n == 0) {
        if (lane == 0) result->score = FAILED_CHUNK_SCORE;
        return;
    }
    for (int j = lane; j < n; j += 32) write_history(beams, j, front + j);

    // Rows of timestep t: its scores, the guides after it and its history row.
    const __half* score_row = scores;
    const float* next_guides = back_guides + row_length;
    BeamElement* history_row = beams + W;
    for (int t = 0; t < num_rows; ++t, score_row += 4 * row_length, next_guides += row_length, history_row += W) {

        // Expansion: four steps and a stay per beam, ranked with the next guide.
        // The step into r + b reads column 4·(r + b) + q: 4·b after the column of
        // the step into r (below 4·S ≤ 32768, so the 16-bit column never wraps).
        const int grouped = n & ~3;  // beams whose step hashes enter the low-word groups
        for (int j = lane; j < n; j += 32) {
            const BeamFrontElement parent = front[j];
            const int state = static_cast<int16_t>(parent.state);
            const unsigned r = 4u * static_cast<unsigned>(state) % num_states;
            const __half* step_scores =
                score_row + generate_move_index(state, static_cast<int>(r), static_cast<int>(num_states));
            const float* step_guides = next_guides + r;
            const uint64_t first_step = r;  // widened once for the four hashes
            uint64_t hashes[4];
#pragma unroll
            for (unsigned b = 0; b < 4; ++b) {
                const float guide = __ldg(step_guides + b);
                const float step = __half2float(__ldg(step_scores + 4 * b));
                hashes[b] = chain_fast_hash_64(parent.hash, first_step + b);
                candidates[4 * j + b] = BeamFrontElement{hashes[b], (parent.score + step) + guide,
                                                         static_cast<uint16_t>(r + b), static_cast<uint8_t>(j), 0};
                candidate_guides[4 * j + b] = guide;
            }
            const float guide = __ldg(next_guides + state);
            candidates[4 * n + j] = BeamFrontElement{parent.hash, (parent.score + fixed_stay_score) + guide,
                                                     parent.state, static_cast<uint8_t>(j), 1};
            candidate_guides[4 * n + j] = guide;
            if (j < grouped) {
#pragma unroll
                for (unsigned b = 0; b < 4; ++b) {
                    step_hash_low_words[4 * (j & ~3) + 4 * b + (j & 3)] = static_cast<unsigned>(hashes[b]);
                }
            }
        }
        __syncwarp();

        // Merging: a stay and a step with the same hash emit the same bases. The
        // steps m = 0, 1, … are taken in order; a group of four beams whose low
        // words all differ from the stay's cannot match, so only the groups
        // marked in `hits` are compared in full (W ≤ 256: at most 64 groups;
        // group g at bit G − 1 − g of the G groups, so the highest bit comes first).
        for (int j = lane; j < n; j += 32) {
            BeamFrontElement& stay = candidates[4 * n + j];
            const unsigned base = stay.state % 4u;
            const unsigned low = static_cast<unsigned>(stay.hash);
            uint64_t hits = 0;
            for (int m = 0; m < grouped; m += 4) {
                const uint4 lows = step_hash_low[m + base];
                const bool hit = (lows.x == low) | (lows.y == low) | (lows.z == low) | (lows.w == low);
                hits = 2 * hits + (hit ? 1 : 0);
            }
            while (hits != 0) {
                const int bit = 63 - __clzll(static_cast<long long>(hits));
                const int m = grouped - 4 - 4 * bit;
                hits ^= uint64_t{1} << bit;
                // The group's full matches first (hashes do not change here),
                // then one merge per match, so that the lanes' merges coincide.
                unsigned matches = 0;
#pragma unroll
                for (int k = 0; k < 4; ++k) {
                    matches |= (candidates[4 * (m + k) + base].hash == stay.hash ? 1u : 0u) << k;
                }
                while (matches != 0) {
                    const int k = __ffs(static_cast<int>(matches)) - 1;
                    matches &= matches - 1;
                    merge_scores(stay, candidates[4 * (m + k) + base]);
                }
            }
            for (int m = grouped; m < n; ++m) {
                BeamFrontElement& step = candidates[4 * m + base];
                if (step.hash == stay.hash) merge_scores(stay, step);
            }
        }
        __syncwarp();

        // Selection and compaction into the front; each element keeps its candidate's index for its guide.
        const int num_candidates = 5 * n;
        const LaneScores lane_scores(candidates, num_candidates);
        int count = 0;
        int lane_count = 0;
        const float threshold = select_threshold(lane_scores, W, log_cut, count, lane_count);
        int position = warp_shuffle_prefix(lane_count);
        const auto compact = [&](int i, float score) {
            if (score >= threshold) {
                if (position < W) {
                    copy_element(front + position, candidates + i);
                    front_origins[position] = i;
                }
                ++position;
            }
        };
#pragma unroll
        for (int k = 0; k < CACHED_SCORES; ++k) compact(lane + 32 * k, lane_scores.cached[k]);
        for (int i = lane + 32 * CACHED_SCORES; i < num_candidates; i += 32) compact(i, candidates[i].score);
        n = min(count, W);
        __syncwarp();
        if (n == 0) {
            if (lane == 0) result->score = FAILED_CHUNK_SCORE;
            return;
        }

        // The best beam goes to front element 0 at the last timestep; the sort
        // moves the front away from its guides, which are then read again.
        const bool last = t == num_rows - 1;
        if (last) merge_sort(front, candidates, n, 1, score_sort);

        for (int j = lane; j < n; j += 32) {
            front[j].score -= last ? __ldg(next_guides + static_cast<int16_t>(front[j].state))
                                   : candidate_guides[front_origins[j]];
            write_history(history_row, j, front + j);
        }
        __syncwarp();
    }
    if (lane == 0) result->score = front[0].score;
}
