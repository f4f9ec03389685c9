// The beam search on fronts it must build exactly: the initial admission (index
// order, ties at the W-th guide, NaN and −∞ guides), the threshold search when
// candidates cannot be told apart, the merge of a stay and a step with equal
// scores, failed chunks and the beam-history layout. Guides are written into
// the workspace directly where a case needs a particular row 0.
#include <cmath>
#include <limits>
#include <string>

#include "test_decoder_batch.h"

using namespace tesk_test;

namespace {

const float nan_value = std::numeric_limits<float>::quiet_NaN();
const float inf = std::numeric_limits<float>::infinity();

std::vector<int> states_of(const std::vector<BeamElement>& row, size_t count) {
    std::vector<int> states;
    for (size_t j = 0; j < count && j < row.size(); ++j) states.push_back(row[j].state);
    return states;
}

struct InitialFrontCase {
    std::string name;
    int num_states;
    int beam_width;
    std::vector<float> guides;     // back-guide row 0
    std::vector<int> front;        // expected history row 0; empty: the chunk fails
};
void PrintTo(const InitialFrontCase& c, std::ostream* os) {
    *os << c.num_states << " states, beam width " << c.beam_width << ", front {";
    for (size_t j = 0; j < c.front.size(); ++j) *os << (j == 0 ? "" : ", ") << c.front[j];
    *os << "}";
}

std::vector<float> guide_row(int num_states, float (*value)(int)) {
    std::vector<float> row(num_states);
    for (int s = 0; s < num_states; ++s) row[s] = value(s);
    return row;
}

std::vector<InitialFrontCase> initial_front_cases() {
    std::vector<int> all16(16), without_3_and_7;
    for (int s = 0; s < 16; ++s) {
        all16[s] = s;
        if (s != 3 && s != 7) without_3_and_7.push_back(s);
    }
    std::vector<float> five_fives = guide_row(16, [](int s) { return float(s % 3) - 4.0f; });
    for (const int s : {1, 2, 4, 5, 9}) five_fives[s] = 5.0f;
    std::vector<float> larger_after_ties = five_fives;
    larger_after_ties[15] = 9.0f;
    // 96 states, the warp's three passes of 32: seven ties at the W-th place on
    // both sides of the passes' borders and a larger guide in the last pass.
    std::vector<float> ties_across_passes = guide_row(96, [](int s) { return float(s % 3) - 4.0f; });
    for (const int s : {10, 31, 32, 40, 63, 64, 90}) ties_across_passes[s] = 5.0f;
    ties_across_passes[95] = 9.0f;
    std::vector<float> holes = guide_row(16, [](int s) { return float(s); });
    holes[3] = -inf;
    holes[7] = nan_value;
    return {
        // S ≤ W: every state starts, in index order, without a sort.
        {"all_states_start_when_they_fit", 16, 20, guide_row(16, [](int s) { return float((s * 7) % 5); }), all16},
        // S > W: the W largest guides, admitted in increasing state order.
        {"largest_guides_in_state_order", 16, 4, guide_row(16, [](int s) { return float((s * 7) % 16); }),
         {2, 4, 9, 11}},
        // Five states tie at the W-th largest guide: the first four by index start.
        {"ties_at_the_last_place", 16, 4, five_fives, {1, 2, 4, 5}},
        // Ties fill only the places the larger guides leave: state 15 is not crowded out.
        {"larger_guide_after_ties", 16, 4, larger_after_ties, {1, 2, 4, 15}},
        {"ties_across_the_warps_passes", 96, 6, ties_across_passes, {10, 31, 32, 40, 63, 95}},
        // NaN and −∞ guides are not admitted; the front holds the other states only.
        {"nan_and_minus_infinity_stay_out", 16, 20, holes, without_3_and_7},
        // No admissible state (S ≤ W) or a NaN W-th guide (S > W): the chunk fails.
        {"all_nan_fails_without_sort", 16, 20, std::vector<float>(16, nan_value), {}},
        {"nan_threshold_fails", 16, 4, std::vector<float>(16, nan_value), {}},
    };
}

class DecoderInitialFront : public ::testing::TestWithParam<std::tuple<int, InitialFrontCase>> {
protected:
    void SetUp() override { TESK_USE_DEVICE(std::get<0>(GetParam())); }
};

// Chunks without timesteps: the history holds row 0 only, and the score is the
// initial 0.0 (or −1.0 for a failed chunk, with no history written).
TEST_P(DecoderInitialFront, AdmitsTheExpectedStates) {
    const InitialFrontCase& c = std::get<1>(GetParam());
    DecoderArguments args;
    args.num_states = c.num_states;
    args.beam_width = c.beam_width;
    DecoderBatch batch({0}, {}, args);
    batch.set_guides(0, 0, c.guides);
    batch.beam_search();
    const std::vector<BeamElement> row = batch.history(0, 0);
    const ChunkResult result = batch.results()[0];
    EXPECT_EQ(result.start_row, 0);
    EXPECT_EQ(result.num_rows, 0);
    if (c.front.empty()) {
        EXPECT_EQ(result.score, -1.0f);
        for (const BeamElement& e : row) EXPECT_TRUE(is_sentinel(e));
        return;
    }
    EXPECT_EQ(result.score, 0.0f);
    EXPECT_EQ(states_of(row, c.front.size()), c.front);
    for (size_t j = 0; j < row.size(); ++j) {
        if (j < c.front.size()) {
            EXPECT_EQ(row[j].prev_element_index, 0);
            EXPECT_EQ(row[j].stay, 0);
        } else {
            EXPECT_TRUE(is_sentinel(row[j])) << "element " << j << " beyond the front";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Arch, DecoderInitialFront,
                         ::testing::Combine(::testing::ValuesIn(test_architectures()),
                                            ::testing::ValuesIn(initial_front_cases())),
                         [](const auto& info) {
                             return "sm" + std::to_string(std::get<0>(info.param) / 10) + "_" +
                                    std::get<1>(info.param).name;
                         });

class DecoderBeamSearch : public PerArchitecture {};

// All scores 0, stays 0: every candidate of the first timestep has the same
// score, so no threshold separates them. After MAX_GUESSES counts the threshold
// is the upper bound and the first W survivors in compaction order form the
// front: candidate i is counted by lane i mod 32, and lane 0's survivors come
// first, in candidate order, then lane 1's, and so on.
TEST_P(DecoderBeamSearch, EqualCandidatesFillTheFrontInCompactionOrder) {
    for (const int beam_width : {1, 40}) {
        DecoderArguments args;
        args.num_states = 64;
        args.beam_width = beam_width;
        DecoderBatch batch({2}, std::vector<float>(2 * 4 * 64, 0.0f), args);
        batch.back_guides();
        batch.beam_search();
        // Initial front: states 0 … W − 1 (all guides equal). Candidate 4j + b is the
        // step of beam j by base b, 4n + j its stay.
        const int n = beam_width;
        std::vector<int> order;
        for (int lane = 0; lane < 32; ++lane) {
            for (int i = lane; i < 5 * n; i += 32) order.push_back(i);
        }
        const std::vector<BeamElement> row = batch.history(0, 1);
        for (int k = 0; k < beam_width; ++k) {
            const int i = order[k];
            const bool stay = i >= 4 * n;
            const int parent = stay ? i - 4 * n : i / 4;
            EXPECT_EQ(row[k].state, stay ? parent : 4 * parent % 64 + i % 4) << "W " << beam_width << " slot " << k;
            EXPECT_EQ(row[k].prev_element_index, parent) << "W " << beam_width << " slot " << k;
            EXPECT_EQ(row[k].stay, stay ? 1 : 0) << "W " << beam_width << " slot " << k;
        }
    }
}

// All scores 0: after one step and one stay, beam [x, y] (stepped at timestep 0)
// stays at timestep 1 and beam [x] (stayed) steps into y: the same bases and
// equal scores. The step keeps the merged score ln 2, the stay drops out, and a
// cut of 1.5 (ln 1.5 < ln 2) lets only merged candidates through.
TEST_P(DecoderBeamSearch, StayAndStepWithEqualScoresMergeIntoTheStep) {
    DecoderArguments args;
    args.num_states = 16;
    args.beam_width = 256;
    args.beam_cut = 1.5f;
    DecoderBatch batch({2}, std::vector<float>(2 * 4 * 16, 0.0f), args);
    batch.back_guides();
    batch.beam_search();
    const BeamElement best = batch.history(0, 2)[0];
    EXPECT_EQ(best.stay, 0);
    const BeamElement parent = batch.history(0, 1)[best.prev_element_index];
    EXPECT_EQ(parent.stay, 1);
    EXPECT_EQ(best.state / 4, parent.state % 4);  // a step out of the parent's state
    EXPECT_NEAR(batch.results()[0].score, std::log(2.0), 4 * 0x1p-22);
}

// A NaN in the last score row spreads backwards through every guide of row 0:
// with S > W the initial threshold is NaN and the chunk fails without history;
// the output stage then gives the failed-chunk output. The other chunk decodes.
TEST_P(DecoderBeamSearch, NanGuideFailsTheChunkAlone) {
    DecoderArguments args;
    args.num_states = 16;
    args.beam_width = 4;
    std::mt19937 random(2);
    std::vector<float> scores;
    const PlantedPath first = random_path(16, 4, random), second = random_path(16, 3, random);
    plant(first, 16, 3.0f, scores);
    plant(second, 16, 3.0f, scores);
    scores[3 * 4 * 16 + 5] = nan_value;
    DecoderBatch batch({4, 3}, scores, args);
    batch.run_all_stages();
    for (int t = 0; t <= 4; ++t) {
        for (const BeamElement& e : batch.history(0, t)) ASSERT_TRUE(is_sentinel(e)) << t;
    }
    const ChunkResult failed = batch.results()[0];
    expect_failed_chunk_summary(failed, "chunk 0");
    EXPECT_EQ(failed.start_row, 0);
    EXPECT_EQ(failed.num_rows, 4);
    EXPECT_EQ(failed.reserved, 0u);
    const std::vector<int> path = batch.path();
    const std::vector<char> moves = batch.moves(), sequence = batch.sequence(), qstring = batch.qstring();
    EXPECT_EQ(std::vector<int>(path.begin(), path.begin() + 4), (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(std::vector<char>(moves.begin(), moves.begin() + 4), (std::vector<char>{1, 0, 0, 0}));
    EXPECT_EQ(std::string(sequence.begin(), sequence.begin() + 4), "A~~~");
    EXPECT_EQ(std::string(qstring.begin(), qstring.begin() + 4), "!~~~");

    const ExpectedOutput expected = expected_output(second);
    EXPECT_GE(batch.results()[1].score, 0.0f);
    EXPECT_EQ(std::vector<char>(moves.begin() + 4, moves.end()), expected.moves);
    EXPECT_EQ(std::vector<int>(path.begin() + 4, path.end()), expected.path);
}

// Guides of row 1 all NaN: every candidate of the first timestep is NaN and
// passes no threshold, so no front is left. The chunk fails (score −1, no row
// after row 0 written) and gets the failed-chunk output.
TEST_P(DecoderBeamSearch, CandidatesThatAllFailTheThresholdFailTheChunk) {
    DecoderArguments args;
    args.num_states = 16;
    args.beam_width = 4;
    DecoderBatch batch({2}, std::vector<float>(2 * 4 * 16, 1.0f), args);
    batch.set_guides(0, 0, std::vector<float>(16, 0.0f));
    batch.set_guides(0, 1, std::vector<float>(16, nan_value));
    batch.set_guides(0, 2, std::vector<float>(16, 0.0f));
    batch.beam_search();
    EXPECT_EQ(batch.results()[0].score, -1.0f);
    EXPECT_EQ(states_of(batch.history(0, 0), 4), (std::vector<int>{0, 1, 2, 3}));
    for (const int t : {1, 2}) {
        for (const BeamElement& e : batch.history(0, t)) EXPECT_TRUE(is_sentinel(e)) << t;
    }
    batch.decode();
    EXPECT_EQ(batch.moves(), (std::vector<char>{1, 0}));
    EXPECT_EQ(batch.sequence()[0], 'A');
    EXPECT_EQ(batch.results()[0].num_bases, 1);
}

// Chunks of 3 and 5 timesteps, S ≤ W: the history of chunk i has num_rows + 1
// rows of W elements from row start_row + i of the history region, which follows
// the R·S guide floats (R = 10): chunk 0 owns elements 0 … 4W − 1, chunk 1
// elements 4W … 10W − 1. Row 0 of each holds all S states in order.
TEST_P(DecoderBeamSearch, HistoryBlocksFollowTheWorkspaceLayout) {
    DecoderArguments args;
    args.num_states = 16;
    args.beam_width = 20;
    std::mt19937 random(4);
    std::vector<float> scores;
    plant(random_path(16, 3, random), 16, 3.0f, scores);
    plant(random_path(16, 5, random), 16, 3.0f, scores);
    DecoderBatch batch({3, 5}, scores, args);
    batch.back_guides();
    batch.beam_search();
    const std::vector<float> words = batch.workspace();
    ASSERT_EQ(words.size(), size_t(10) * (16 + 20));
    std::vector<BeamElement> history(10 * 20);
    std::memcpy(history.data(), words.data() + 10 * 16, history.size() * sizeof(BeamElement));
    for (const int first : {0, 4 * 20}) {
        for (int s = 0; s < 16; ++s) EXPECT_EQ(history[first + s].state, s) << first;
        for (int j = 16; j < 20; ++j) EXPECT_TRUE(is_sentinel(history[first + j])) << first + j;
    }
    // Every later row holds a front: its first element is written.
    for (int row = 1; row < 10; ++row) {
        if (row == 4) continue;
        EXPECT_FALSE(is_sentinel(history[row * 20])) << row;
    }
    const std::vector<ChunkResult> results = batch.results();
    EXPECT_EQ(results[1].start_row, 3);
    EXPECT_EQ(results[1].num_rows, 5);
}

TESK_INSTANTIATE_PER_ARCHITECTURE(DecoderBeamSearch);

}  // namespace
