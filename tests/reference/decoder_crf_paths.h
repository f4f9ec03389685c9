// Brute-force oracle of the decoder's CRF over one short chunk: every state
// path is enumerated explicitly, in double precision. A path starts in any
// state (before timestep 0), takes at each timestep a stay (score stay) or a
// step by base b from s to ((4·s) mod S) + b (score at column 4·to + ⌊4·s/S⌋ of
// that timestep's row), and ends in any state.
#pragma once
#include <cmath>
#include <functional>
#include <vector>

namespace tesk_reference {

struct DecoderCrf {
    int num_states = 0;
    int num_rows = 0;
    double stay = 0.0;
    std::vector<double> scores;  // num_rows rows of 4·num_states columns

    double step(int t, int from, int to) const {
        return scores[size_t(t) * 4 * num_states + 4 * size_t(to) + 4 * size_t(from) / num_states];
    }
    // Calls visit(t, to, score) for the five transitions out of `from` at timestep t.
    void transitions(int t, int from, const std::function<void(int, double)>& visit) const {
        visit(from, stay);
        for (int b = 0; b < 4; ++b) {
            const int to = 4 * from % num_states + b;
            visit(to, step(t, from, to));
        }
    }
};

// log Σ over every way to finish the chunk from state s after t timesteps of
// e^(its score): guides[t][s], t = 0 … T (row T is zero).
inline std::vector<std::vector<double>> brute_force_back_guides(const DecoderCrf& crf) {
    std::vector<std::vector<double>> guides(crf.num_rows + 1, std::vector<double>(crf.num_states));
    std::function<double(int, int)> sum_from = [&](int t, int s) -> double {
        if (t == crf.num_rows) return 1.0;
        double sum = 0.0;
        crf.transitions(t, s, [&](int to, double score) { sum += std::exp(score) * sum_from(t + 1, to); });
        return sum;
    };
    for (int t = 0; t <= crf.num_rows; ++t) {
        for (int s = 0; s < crf.num_states; ++s) guides[t][s] = std::log(sum_from(t, s));
    }
    return guides;
}

// Posterior probability of being in state s after t timesteps, over all paths
// weighted by e^(score) with a uniform start: posts[t][s], t = 0 … T.
inline std::vector<std::vector<double>> brute_force_posteriors(const DecoderCrf& crf) {
    std::vector<std::vector<double>> mass(crf.num_rows + 1, std::vector<double>(crf.num_states, 0.0));
    std::vector<int> states(crf.num_rows + 1);
    double total = 0.0;
    std::function<void(int, double)> walk = [&](int t, double score) {
        if (t == crf.num_rows) {
            const double weight = std::exp(score);
            total += weight;
            for (int u = 0; u <= crf.num_rows; ++u) mass[u][states[u]] += weight;
            return;
        }
        crf.transitions(t, states[t], [&](int to, double transition) {
            states[t + 1] = to;
            walk(t + 1, score + transition);
        });
    };
    for (int s = 0; s < crf.num_states; ++s) {
        states[0] = s;
        walk(0, 0.0);
    }
    for (auto& row : mass) {
        for (double& p : row) p /= total;
    }
    return mass;
}

}  // namespace tesk_reference
