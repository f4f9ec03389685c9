// Brute-force oracle of the sparse CRF: alpha, beta and the candidate scores as
// the semiring sum over every path, each path enumerated explicitly (no dynamic
// programming), for tiny T and C.
//
// In the max semiring a path's score is summed in single precision in the order
// the recursions add (from the start forwards for alpha, from the end backwards
// for beta); rounding is monotone, so the maximum of those sums is exactly what
// the recursions give. In the log semiring path scores are summed in double
// precision and combined with an exact logsumexp.
#pragma once
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "log_sum_exp.h"

namespace tesk_reference {

enum class Semiring { Max, Log };

// One problem: T steps, N sequences, C states, NZ transitions per state.
struct SparseCrf {
    int T = 0, N = 0, C = 0, NZ = 0;
    std::vector<float> scores;        // [T][N][C][NZ]
    std::vector<float> start_scores;  // [N][C]
    std::vector<float> end_scores;    // [N][C]
    std::vector<int> idx;             // [C][NZ] predecessors
    std::vector<int> idx_T;           // [C][NZ] successors as flat indices d * NZ + m

    float score(int t, int n, int flat_transition) const {
        return scores[(size_t(t) * N + n) * C * NZ + flat_transition];
    }
    float start(int n, int s) const { return start_scores[size_t(n) * C + s]; }
    float end(int n, int s) const { return end_scores[size_t(n) * C + s]; }
};

// ⊕ of a set of values, in double precision.
class SemiringSum {
public:
    explicit SemiringSum(Semiring semiring) : semiring_(semiring) {}
    void add(double value) { values_.push_back(value); }
    double result() const {
        if (semiring_ == Semiring::Max) return *std::max_element(values_.begin(), values_.end());
        return logsumexp(values_);
    }

private:
    Semiring semiring_;
    std::vector<double> values_;
};

// Every path that ends in state s at step t, as its states s_0 … s_t and the
// flat transition taken into s_{u+1}; transitions are chosen backwards from idx.
inline void for_each_path_into(const SparseCrf& crf, int t, int s,
                               const std::function<void(const std::vector<int>&, const std::vector<int>&)>& visit) {
    std::vector<int> states(t + 1), transitions(t);
    std::vector<int> choice(t, 0);
    for (;;) {
        states[t] = s;
        for (int u = t - 1; u >= 0; --u) {
            transitions[u] = states[u + 1] * crf.NZ + choice[u];
            states[u] = crf.idx[transitions[u]];
        }
        visit(states, transitions);
        int digit = 0;
        while (digit < t && ++choice[digit] == crf.NZ) choice[digit++] = 0;
        if (digit == t) return;
    }
}

// Every path that leaves state s at step t and runs to step T; the outgoing
// transitions of a state are found by scanning idx (idx_T is not used).
inline void for_each_path_from(const SparseCrf& crf, int t, int s,
                               const std::function<void(const std::vector<int>&, const std::vector<int>&)>& visit) {
    std::vector<int> states{s}, transitions;
    std::function<void()> extend = [&] {
        if (int(transitions.size()) == crf.T - t) return visit(states, transitions);
        for (int j = 0; j < crf.C * crf.NZ; ++j) {
            if (crf.idx[j] != states.back()) continue;
            states.push_back(j / crf.NZ);
            transitions.push_back(j);
            extend();
            states.pop_back();
            transitions.pop_back();
        }
    };
    extend();
}

// alpha_t[s] of sequence n: ⊕ over the paths into s at step t of
// start[s_0] + score_0 + … + score_{t−1}.
inline double path_alpha(const SparseCrf& crf, Semiring semiring, int n, int t, int s) {
    SemiringSum sum(semiring);
    for_each_path_into(crf, t, s, [&](const std::vector<int>& states, const std::vector<int>& transitions) {
        if (semiring == Semiring::Max) {
            float path = crf.start(n, states[0]);
            for (int u = 0; u < t; ++u) path = path + crf.score(u, n, transitions[u]);
            sum.add(path);
        } else {
            double path = crf.start(n, states[0]);
            for (int u = 0; u < t; ++u) path += crf.score(u, n, transitions[u]);
            sum.add(path);
        }
    });
    return sum.result();
}

// beta_t[s] of sequence n: ⊕ over the paths from s at step t of
// score_t + … + score_{T−1} + end[s_T].
inline double path_beta(const SparseCrf& crf, Semiring semiring, int n, int t, int s) {
    SemiringSum sum(semiring);
    const int steps = crf.T - t;
    for_each_path_from(crf, t, s, [&](const std::vector<int>& states, const std::vector<int>& transitions) {
        if (semiring == Semiring::Max) {
            float path = crf.end(n, states[steps]);
            for (int u = steps - 1; u >= 0; --u) path = path + crf.score(t + u, n, transitions[u]);
            sum.add(path);
        } else {
            double path = crf.end(n, states[steps]);
            for (int u = steps - 1; u >= 0; --u) path += crf.score(t + u, n, transitions[u]);
            sum.add(path);
        }
    });
    return sum.result();
}

}  // namespace tesk_reference
