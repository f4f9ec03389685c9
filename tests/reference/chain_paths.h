// Brute-force oracle of the log-space chain forward-backward: forward and
// backward scores as the exact logsumexp, in double precision, over every path
// of stays and moves, each enumerated explicitly.
#pragma once
#include <algorithm>
#include <cmath>
#include <vector>

#include "log_sum_exp.h"

namespace tesk_reference {

// One problem: T steps, N sequences, S states in a left-to-right chain.
struct Chain {
    int T = 0, N = 0, S = 0;
    std::vector<float> initial;      // [N][S] forward scores at step 0
    std::vector<float> final_beta;   // [N][S] backward scores at step T
    std::vector<float> stay_scores;  // [T][N][S]
    std::vector<float> move_scores;  // [T][N][S − 1]

    float stay(int t, int n, int s) const { return stay_scores[(size_t(t) * N + n) * S + s]; }
    float move(int t, int n, int s) const { return move_scores[(size_t(t) * N + n) * (S - 1) + s]; }
};

// Score of the path that starts in `state` at step `first` and takes `steps`
// steps, moving at step first + u when bit u of `moves` is set; false when it
// would leave the chain. `state` is left at the path's last state.
inline bool chain_path(const Chain& chain, int n, int first, int steps, unsigned moves, int& state, double& score) {
    score = 0.0;
    for (int u = 0; u < steps; ++u) {
        const int t = first + u;
        if ((moves >> u) & 1u) {
            if (state + 1 >= chain.S) return false;
            score += chain.move(t, n, state);
            ++state;
        } else {
            score += chain.stay(t, n, state);
        }
    }
    return true;
}

// alpha_t[s]: every path from any state at step 0 to s at step t.
inline double path_alpha(const Chain& chain, int n, int t, int s) {
    std::vector<double> paths;
    for (int first_state = std::max(0, s - t); first_state <= s; ++first_state) {
        for (unsigned moves = 0; moves < (1u << t); ++moves) {
            int state = first_state;
            double score;
            if (chain_path(chain, n, 0, t, moves, state, score) && state == s) {
                paths.push_back(chain.initial[size_t(n) * chain.S + first_state] + score);
            }
        }
    }
    return logsumexp(paths);
}

// beta_t[s]: every path from s at step t to any state at step T.
inline double path_beta(const Chain& chain, int n, int t, int s) {
    std::vector<double> paths;
    const int steps = chain.T - t;
    for (unsigned moves = 0; moves < (1u << steps); ++moves) {
        int state = s;
        double score;
        if (chain_path(chain, n, t, steps, moves, state, score)) {
            paths.push_back(score + chain.final_beta[size_t(n) * chain.S + state]);
        }
    }
    return logsumexp(paths);
}

}  // namespace tesk_reference
