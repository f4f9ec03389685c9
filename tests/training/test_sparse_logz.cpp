// Sparse CRF partition function, forward and backward scores in the three
// settings (max, log NZ5, log NZ3): against path enumeration on tiny graphs,
// closed forms on self-loop graphs, the edge steps, and each other.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

#include "reference/sparse_crf_paths.h"
#include "support/test_support.h"
#include "support/training_support.h"
#include "tesk.h"

using namespace tesk_test;
using tesk_reference::Semiring;
using tesk_reference::SemiringSum;
using tesk_reference::SparseCrf;

namespace {

struct Setting {
    const char* name;
    Semiring semiring;
    int nz;
    decltype(&logZ_fwd_host_max) logz;
    decltype(&fwd_scores_host_sparse_max) forward;
    decltype(&bwd_scores_host_sparse_max) backward;
};

void PrintTo(const Setting& setting, std::ostream* os) { *os << setting.name; }

const Setting settings[] = {
    {"max", Semiring::Max, 5, logZ_fwd_host_max, fwd_scores_host_sparse_max, bwd_scores_host_sparse_max},
    {"log_NZ5", Semiring::Log, 5, logZ_fwd_host_log_NZ5, fwd_scores_host_sparse_log_NZ5,
     bwd_scores_host_sparse_log_NZ5},
    {"log_NZ3", Semiring::Log, 3, logZ_fwd_host_log_NZ3, fwd_scores_host_sparse_log_NZ3,
     bwd_scores_host_sparse_log_NZ3},
};

// Error bound of the log semiring's ⊕ per step, from the instruction bounds:
// ex2 (relative 2^-22 per term), lg2 (absolute 2^-22 on log2 of a sum of at most
// five terms, ≤ 2.33), the rounded differences, products, sums and the final
// fused multiply-add (2^-24 relative each, the last of the result's magnitude),
// and the candidate's own addition. ⊕ does not amplify input errors, so they add
// up over the steps. The max semiring is exact: its oracle rounds as it does.
double log_tolerance(int steps, double magnitude) {
    return steps * (0x1p-20 + 4.0 * magnitude * 0x1p-24) + magnitude * 0x1p-24;
}

// A graph with exactly nz incoming and nz outgoing transitions per state:
// predecessor k of every state is given by the k-th of nz random permutations.
// The successor table lists each state's outgoing flat indices in random order.
SparseCrf random_crf(int T, int N, int C, int nz, unsigned seed) {
    std::mt19937 random(seed);
    SparseCrf crf;
    crf.T = T, crf.N = N, crf.C = C, crf.NZ = nz;
    crf.idx.resize(size_t(C) * nz);
    std::vector<int> permutation(C);
    for (int k = 0; k < nz; ++k) {
        std::iota(permutation.begin(), permutation.end(), 0);
        std::shuffle(permutation.begin(), permutation.end(), random);
        for (int s = 0; s < C; ++s) crf.idx[s * nz + k] = permutation[s];
    }
    std::vector<std::vector<int>> outgoing(C);
    for (int j = 0; j < C * nz; ++j) outgoing[crf.idx[j]].push_back(j);
    for (int s = 0; s < C; ++s) {
        std::shuffle(outgoing[s].begin(), outgoing[s].end(), random);
        crf.idx_T.insert(crf.idx_T.end(), outgoing[s].begin(), outgoing[s].end());
    }
    std::uniform_real_distribution<float> score(-2.0f, 2.0f), boundary(-1.0f, 1.0f);
    crf.scores.resize(size_t(T) * N * C * nz);
    for (float& value : crf.scores) value = score(random);
    crf.start_scores.resize(size_t(N) * C);
    crf.end_scores.resize(size_t(N) * C);
    for (float& value : crf.start_scores) value = boundary(random);
    for (float& value : crf.end_scores) value = boundary(random);
    return crf;
}

// What the three launchers wrote, read back without waiting: Z [N][C],
// Ms [T][N][C][NZ], alpha and beta [T + 1][N][C].
struct CrfOutputs {
    std::vector<float> Z, Ms, alpha, beta;
};

CrfOutputs run_launchers(const Setting& setting, const SparseCrf& crf) {
    const int T = crf.T, N = crf.N, C = crf.C;
    const size_t states = size_t(N) * C, columns = size_t(T + 1) * states;
    DeviceBuffer<float> scores(crf.scores), start(crf.start_scores), end(crf.end_scores);
    DeviceBuffer<int> idx(crf.idx), idx_T(crf.idx_T);
    const float unwritten = std::nanf("");  // every output element must be overwritten
    DeviceBuffer<float> Z(std::vector<float>(states, unwritten)), Ms(std::vector<float>(crf.scores.size(), unwritten));
    DeviceBuffer<float> alpha(std::vector<float>(columns, unwritten)), beta(std::vector<float>(columns, unwritten));
    StdoutCapture capture;
    const void* ignored = &crf;  // logZ_fwd_host's fourth parameter: any value
    EXPECT_EQ(setting.logz(T, N, C, ignored, Z.get(), Ms.get(), scores.get(), start.get(), end.get(), idx.get()), 0);
    EXPECT_EQ(setting.forward(alpha.get(), scores.get(), start.get(), idx.get(), T, N, C), 0);
    EXPECT_EQ(setting.backward(beta.get(), scores.get(), end.get(), idx_T.get(), T, N, C), 0);
    EXPECT_EQ(capture.text(), "");
    return {read_back_without_waiting(Z), read_back_without_waiting(Ms), read_back_without_waiting(alpha),
            read_back_without_waiting(beta)};
}

size_t state_index(const SparseCrf& crf, int t, int n, int s) { return (size_t(t) * crf.N + n) * crf.C + s; }

class SparseCrfSetting : public ::testing::TestWithParam<Setting> {
protected:
    void SetUp() override { TESK_REQUIRE_DEVICE(); }
};

// Every output against the ⊕ over all paths, exactly in the max semiring. The
// enumeration finds successors by scanning idx, so a kernel that read its tables
// with the wrong stride or split a flat successor index by the wrong NZ (3 in the
// NZ3 kernels, 5 in the others) fails here; reading past a [C][NZ] table is an
// overrun of its exact-size buffer under the sanitizer.
TEST_P(SparseCrfSetting, MatchesPathEnumerationOnTinyGraphs) {
    const Setting& setting = GetParam();
    struct Case {
        int T, N, C;
    };
    for (const Case& size : {Case{4, 2, 5}, Case{3, 3, 8}, Case{1, 1, 1}}) {
        const SparseCrf crf = random_crf(size.T, size.N, size.C, setting.nz, 7u * size.C + size.T);
        const CrfOutputs out = run_launchers(setting, crf);
        const auto expect_close = [&](float actual, double expected, int steps, const char* what, int t, int n, int s) {
            const double tolerance =
                setting.semiring == Semiring::Max ? 0.0 : log_tolerance(steps, std::fabs(expected) + 1.0 + 4.0 * steps);
            EXPECT_NEAR(actual, expected, tolerance)
                << what << " t " << t << " n " << n << " s " << s << " (T " << size.T << ", C " << size.C << ")";
        };
        for (int n = 0; n < crf.N; ++n) {
            for (int s = 0; s < crf.C; ++s) {
                for (int t = 0; t <= crf.T; ++t) {
                    const double alpha = tesk_reference::path_alpha(crf, setting.semiring, n, t, s);
                    expect_close(out.alpha[state_index(crf, t, n, s)], alpha, t, "alpha", t, n, s);
                    const double beta = tesk_reference::path_beta(crf, setting.semiring, n, t, s);
                    expect_close(out.beta[state_index(crf, t, n, s)], beta, crf.T - t, "beta", t, n, s);
                }
                const double alpha_T = tesk_reference::path_alpha(crf, setting.semiring, n, crf.T, s);
                const double Z = setting.semiring == Semiring::Max ? double(float(alpha_T) + crf.end(n, s))
                                                                   : alpha_T + crf.end(n, s);
                expect_close(out.Z[size_t(n) * crf.C + s], Z, crf.T, "Z", crf.T, n, s);
                for (int t = 0; t < crf.T; ++t) {
                    for (int k = 0; k < crf.NZ; ++k) {
                        const int j = s * crf.NZ + k;
                        const double alpha_t = tesk_reference::path_alpha(crf, setting.semiring, n, t, crf.idx[j]);
                        const double Ms = setting.semiring == Semiring::Max
                                              ? double(float(alpha_t) + crf.score(t, n, j))
                                              : alpha_t + crf.score(t, n, j);
                        expect_close(out.Ms[state_index(crf, t, n, s) * crf.NZ + k], Ms, t, "Ms", t, n, j);
                    }
                }
            }
        }
    }
}

// idx[s][k] = s with zero scores: every path stays put, so alpha_t = start
// (max) or start + t ln NZ (log: NZ equal paths per step), and beta alike.
TEST_P(SparseCrfSetting, SelfLoopGraphHasClosedForm) {
    const Setting& setting = GetParam();
    SparseCrf crf = random_crf(6, 2, 7, setting.nz, 3u);
    std::fill(crf.scores.begin(), crf.scores.end(), 0.0f);
    for (int j = 0; j < crf.C * crf.NZ; ++j) {
        crf.idx[j] = j / crf.NZ;
        crf.idx_T[j] = j;
    }
    const CrfOutputs out = run_launchers(setting, crf);
    const double ln_nz = setting.semiring == Semiring::Max ? 0.0 : std::log(double(setting.nz));
    for (int n = 0; n < crf.N; ++n) {
        for (int s = 0; s < crf.C; ++s) {
            for (int t = 0; t <= crf.T; ++t) {
                const double alpha = crf.start(n, s) + t * ln_nz, beta = crf.end(n, s) + (crf.T - t) * ln_nz;
                if (setting.semiring == Semiring::Max) {
                    EXPECT_EQ(out.alpha[state_index(crf, t, n, s)], crf.start(n, s)) << "t " << t << " s " << s;
                    EXPECT_EQ(out.beta[state_index(crf, t, n, s)], crf.end(n, s)) << "t " << t << " s " << s;
                } else {
                    EXPECT_NEAR(out.alpha[state_index(crf, t, n, s)], alpha, log_tolerance(t, alpha + 1.0));
                    EXPECT_NEAR(out.beta[state_index(crf, t, n, s)], beta, log_tolerance(crf.T - t, beta + 1.0));
                }
            }
        }
    }
}

// T = 0: no step runs; Z = start + end, alpha_0 = start, beta_0 = end, exactly,
// and nothing beyond the single slices is touched (exact-size buffers).
TEST_P(SparseCrfSetting, ZeroStepsWriteTheBoundaryScoresOnly) {
    const Setting& setting = GetParam();
    const SparseCrf crf = random_crf(0, 3, 6, setting.nz, 5u);
    const CrfOutputs out = run_launchers(setting, crf);
    EXPECT_TRUE(out.Ms.empty());
    for (size_t i = 0; i < crf.start_scores.size(); ++i) {
        EXPECT_EQ(out.Z[i], crf.start_scores[i] + crf.end_scores[i]) << i;
        EXPECT_EQ(out.alpha[i], crf.start_scores[i]) << i;
        EXPECT_EQ(out.beta[i], crf.end_scores[i]) << i;
    }
}

// T = 1: the candidates are single additions of the inputs, exact in every
// setting, and Z is their ⊕ plus the end score.
TEST_P(SparseCrfSetting, OneStepCandidatesAreExactSums) {
    const Setting& setting = GetParam();
    const SparseCrf crf = random_crf(1, 2, 9, setting.nz, 11u);
    const CrfOutputs out = run_launchers(setting, crf);
    for (int n = 0; n < crf.N; ++n) {
        for (int s = 0; s < crf.C; ++s) {
            SemiringSum sum(setting.semiring);
            for (int k = 0; k < crf.NZ; ++k) {
                const int j = s * crf.NZ + k;
                const float candidate = crf.start(n, crf.idx[j]) + crf.score(0, n, j);
                EXPECT_EQ(out.Ms[state_index(crf, 0, n, s) * crf.NZ + k], candidate) << "n " << n << " j " << j;
                sum.add(candidate);
            }
            if (setting.semiring == Semiring::Max) {
                EXPECT_EQ(out.Z[size_t(n) * crf.C + s], float(sum.result()) + crf.end(n, s));
            } else {
                const double Z = sum.result() + crf.end(n, s);
                EXPECT_NEAR(out.Z[size_t(n) * crf.C + s], Z, log_tolerance(1, std::fabs(Z) + 3.0));
            }
        }
    }
}

// The relations of ForwardAndBackwardPassesAgree below, on one problem.
void check_passes_agree(const Setting& setting, const SparseCrf& crf) {
    const CrfOutputs out = run_launchers(setting, crf);
    for (int n = 0; n < crf.N; ++n) {
        SemiringSum forward(setting.semiring), backward(setting.semiring);
        double magnitude = 0.0;
        for (int s = 0; s < crf.C; ++s) {
            const float alpha_T = out.alpha[state_index(crf, crf.T, n, s)];
            ASSERT_EQ(out.Z[size_t(n) * crf.C + s], alpha_T + crf.end(n, s)) << "n " << n << " s " << s;
            forward.add(double(alpha_T) + crf.end(n, s));
            backward.add(double(crf.start(n, s)) + out.beta[state_index(crf, 0, n, s)]);
            magnitude = std::max(
                {magnitude, std::fabs(double(alpha_T)), std::fabs(double(out.beta[state_index(crf, 0, n, s)]))});
            for (int t = 0; t < crf.T; ++t) {
                for (int k = 0; k < crf.NZ; ++k) {
                    const int j = s * crf.NZ + k;
                    ASSERT_EQ(out.Ms[state_index(crf, t, n, s) * crf.NZ + k],
                              out.alpha[state_index(crf, t, n, crf.idx[j])] + crf.score(t, n, j))
                        << "t " << t << " n " << n << " j " << j;
                }
            }
        }
        // Max: each side rounds its path sums differently, one ulp of the
        // magnitude per addition. Log: both sides carry their recursion's bound.
        const double tolerance = setting.semiring == Semiring::Max ? 2.0 * (crf.T + 1) * (magnitude + 2.0) * 0x1p-24
                                                                   : 2.0 * log_tolerance(crf.T, magnitude + 2.0);
        EXPECT_NEAR(forward.result(), backward.result(), tolerance) << "n " << n;
    }
}

// On graphs too large to enumerate: Z is alpha_T + end and Ms is alpha_t + score
// bit for bit (the passes share their recursion), and the partition function
// computed forwards equals the one computed backwards up to rounding. The sizes:
// two full warps; a full warp and a partial one (each warp stages its own states'
// scores); a full block, whose staged scores and columns fill the shared memory a
// block has by default.
TEST_P(SparseCrfSetting, ForwardAndBackwardPassesAgree) {
    const Setting& setting = GetParam();
    struct Case {
        int T, N, C;
    };
    for (const Case& size : {Case{30, 3, 64}, Case{12, 2, 45}, Case{4, 2, 1024}}) {
        SCOPED_TRACE("C " + std::to_string(size.C));
        check_passes_agree(setting, random_crf(size.T, size.N, size.C, setting.nz, 13u * size.C + size.T));
    }
}

INSTANTIATE_TEST_SUITE_P(Settings, SparseCrfSetting, ::testing::ValuesIn(settings),
                         [](const ::testing::TestParamInfo<Setting>& info) { return std::string(info.param.name); });

// max_ keeps m only when m > v, so on a tie the later candidate wins: with
// candidates of value zero, the sign of the last one comes out. One state with
// five self-transitions, one step, in all three kernels.
TEST(SparseCrfMax, TieTakesTheLaterCandidate) {
    TESK_REQUIRE_DEVICE();
    for (const float last : {-0.0f, 0.0f}) {
        const float first = -last;
        SparseCrf crf;
        crf.T = 1, crf.N = 1, crf.C = 1, crf.NZ = 5;
        crf.idx = {0, 0, 0, 0, 0};
        crf.idx_T = {0, 1, 2, 3, 4};
        // start = end = -0: a candidate is -0 when its score is -0 (−0 + −0) and +0 otherwise.
        crf.scores = {first, first, first, first, last};
        crf.start_scores = {-0.0f};
        crf.end_scores = {-0.0f};
        const CrfOutputs out = run_launchers(settings[0], crf);
        EXPECT_EQ(std::signbit(out.alpha[1]), std::signbit(last)) << "alpha, last candidate " << last;
        EXPECT_EQ(std::signbit(out.beta[0]), std::signbit(last)) << "beta, last candidate " << last;
        EXPECT_EQ(std::signbit(out.Z[0]), std::signbit(last)) << "Z, last candidate " << last;
    }
}

// The launch shape is one block of C threads per sequence: C > 1024 and N = 0
// are refused. Each launcher prints the error line, writes nothing, returns 0
// and leaves no error behind.
TEST(SparseCrfLaunchers, RefusedLaunchesPrintTheErrorAndWriteNothing) {
    TESK_REQUIRE_DEVICE();
    struct Case {
        int N, C;
    };
    for (const Setting& setting : settings) {
        for (const Case& size : {Case{1, 1025}, Case{0, 4}}) {
            const int T = 2, nz = setting.nz, sequences = std::max(size.N, 1);
            const size_t states = size_t(sequences) * size.C, columns = size_t(T + 1) * states;
            std::vector<int> table(size_t(size.C) * nz);
            for (size_t j = 0; j < table.size(); ++j) table[j] = int(j) / nz;
            DeviceBuffer<int> idx(table), idx_T(table);
            DeviceBuffer<float> scores(std::vector<float>(size_t(T) * states * nz, 1.0f));
            DeviceBuffer<float> boundary(std::vector<float>(states, 1.0f));
            const float untouched = 42.0f;
            DeviceBuffer<float> Z(std::vector<float>(states, untouched));
            DeviceBuffer<float> Ms(std::vector<float>(size_t(T) * states * nz, untouched));
            DeviceBuffer<float> alpha(std::vector<float>(columns, untouched)),
                beta(std::vector<float>(columns, untouched));
            const auto expect_refused = [&](const char* launcher, auto&& launch) {
                StdoutCapture capture;
                EXPECT_EQ(launch(), 0) << launcher;
                EXPECT_EQ(capture.text(), invalid_configuration_line()) << setting.name << " " << launcher;
                EXPECT_EQ(cudaGetLastError(), cudaSuccess) << launcher;
            };
            expect_refused("logZ_fwd_host", [&] {
                return setting.logz(T, size.N, size.C, nullptr, Z.get(), Ms.get(), scores.get(), boundary.get(),
                                    boundary.get(), idx.get());
            });
            expect_refused("fwd_scores_host_sparse", [&] {
                return setting.forward(alpha.get(), scores.get(), boundary.get(), idx.get(), T, size.N, size.C);
            });
            expect_refused("bwd_scores_host_sparse", [&] {
                return setting.backward(beta.get(), scores.get(), boundary.get(), idx_T.get(), T, size.N, size.C);
            });
            for (const DeviceBuffer<float>* output : {&Z, &Ms, &alpha, &beta}) {
                const std::vector<float> values = output->download();
                EXPECT_TRUE(std::all_of(values.begin(), values.end(), [&](float v) { return v == untouched; }))
                    << setting.name << " N " << size.N << " C " << size.C;
            }
        }
    }
}

// The launchers wait for the device and then report whatever error is pending,
// also one left by earlier work: here a refused launch of a test kernel. Their
// own launch still runs, and the error is cleared.
TEST(SparseCrfLaunchers, ReportAnErrorLeftPendingByEarlierWork) {
    TESK_REQUIRE_DEVICE();
    for (const Setting& setting : settings) {
        const SparseCrf crf = random_crf(2, 1, 4, setting.nz, 17u);
        const CrfOutputs clean = run_launchers(setting, crf);
        DeviceBuffer<float> scores(crf.scores), start(crf.start_scores), end(crf.end_scores);
        DeviceBuffer<int> idx(crf.idx), idx_T(crf.idx_T);
        DeviceBuffer<float> Z(clean.Z.size()), Ms(clean.Ms.size()), alpha(clean.alpha.size()), beta(clean.beta.size());
        const auto expect_reported = [&](const char* launcher, auto&& launch) {
            ASSERT_EQ(leave_refused_launch_pending(), cudaErrorInvalidConfiguration);
            StdoutCapture capture;
            EXPECT_EQ(launch(), 0) << launcher;
            EXPECT_EQ(capture.text(), invalid_configuration_line()) << setting.name << " " << launcher;
            EXPECT_EQ(cudaGetLastError(), cudaSuccess) << launcher;
        };
        expect_reported("logZ_fwd_host", [&] {
            return setting.logz(crf.T, crf.N, crf.C, nullptr, Z.get(), Ms.get(), scores.get(), start.get(), end.get(),
                                idx.get());
        });
        expect_reported("fwd_scores_host_sparse", [&] {
            return setting.forward(alpha.get(), scores.get(), start.get(), idx.get(), crf.T, crf.N, crf.C);
        });
        expect_reported("bwd_scores_host_sparse", [&] {
            return setting.backward(beta.get(), scores.get(), end.get(), idx_T.get(), crf.T, crf.N, crf.C);
        });
        EXPECT_EQ(read_back_without_waiting(Z), clean.Z) << setting.name;
        EXPECT_EQ(read_back_without_waiting(Ms), clean.Ms) << setting.name;
        EXPECT_EQ(read_back_without_waiting(alpha), clean.alpha) << setting.name;
        EXPECT_EQ(read_back_without_waiting(beta), clean.beta) << setting.name;
    }
}

}  // namespace
