// Training objectives on the current device: the sparse CRF's three passes in
// each setting (max, log NZ5, log NZ3) and the chain forward-backward in both
// forms, for a batch of 64 sequences × 1000 steps with 1024 states.
// Options (bench_options.h): --steps (T), --repetitions, --device.
//
// The NZ = 5 graph is that of a CRF over 5-mers: state s is entered by staying
// (from s) or by a move from one of the four 5-mers that shift into it. The
// NZ = 3 graph enters s from s, s − 1 and s − 2 (cyclically). Scores are a fixed
// pattern; the passes' cost does not depend on their values.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "bench_options.h"
#include "bench_timer.h"
#include "tesk.h"

namespace {

constexpr int N = 64, C = 1024;
int T = 1000;

struct Setting {
    const char* name;
    int nz;
    decltype(&logZ_fwd_host_max) logz;
    decltype(&fwd_scores_host_sparse_max) forward;
    decltype(&bwd_scores_host_sparse_max) backward;
};

// Predecessor and successor tables (flat indices d · nz + m) of the graphs above.
void graph(int nz, std::vector<int>& idx, std::vector<int>& idx_T) {
    idx.assign(size_t(C) * nz, 0);
    for (int s = 0; s < C; ++s) {
        for (int k = 0; k < nz; ++k) {
            idx[s * nz + k] = nz == 5 ? (k == 0 ? s : (s >> 2) + (k - 1) * (C / 4)) : (s + C - k) % C;
        }
    }
    std::vector<int> filled(C, 0);
    idx_T.assign(size_t(C) * nz, 0);
    for (int j = 0; j < C * nz; ++j) {
        const int s = idx[j];
        idx_T[s * nz + filled[s]++] = j;
    }
}

// A device array of `count` floats holding a fixed pattern in [-2, 2), uploaded in slices.
float* pattern_array(size_t count) {
    float* device = nullptr;
    cudaMalloc(&device, count * sizeof(float));
    std::vector<float> slice(size_t(1) << 22);
    for (size_t begin = 0; begin < count; begin += slice.size()) {
        const size_t length = std::min(slice.size(), count - begin);
        for (size_t i = 0; i < length; ++i) slice[i] = float((begin + i) * 2654435761u % 4096) / 1024.0f - 2.0f;
        cudaMemcpy(device + begin, slice.data(), length * sizeof(float), cudaMemcpyHostToDevice);
    }
    return device;
}

int* int_array(const std::vector<int>& host) {
    int* device = nullptr;
    cudaMalloc(&device, host.size() * sizeof(int));
    cudaMemcpy(device, host.data(), host.size() * sizeof(int), cudaMemcpyHostToDevice);
    return device;
}

void report(const char* setting, const char* pass, double seconds) {
    std::printf("%-8s %-26s %9.1f ms  %7.2f ns per state-step\n", setting, pass, seconds * 1e3,
                seconds / (double(T) * N * C) * 1e9);
}

}  // namespace

int main(int argc, char** argv) {
    const tesk_bench::Options options(argc, argv, T, 3);
    T = options.steps;
    const Setting settings[] = {
        {"max", 5, logZ_fwd_host_max, fwd_scores_host_sparse_max, bwd_scores_host_sparse_max},
        {"log_NZ5", 5, logZ_fwd_host_log_NZ5, fwd_scores_host_sparse_log_NZ5, bwd_scores_host_sparse_log_NZ5},
        {"log_NZ3", 3, logZ_fwd_host_log_NZ3, fwd_scores_host_sparse_log_NZ3, bwd_scores_host_sparse_log_NZ3},
    };
    const int repetitions = options.repetitions;
    const size_t states = size_t(N) * C, columns = size_t(T + 1) * states, transitions = size_t(T) * states * 5;
    std::printf("T = %d steps, N = %d sequences, C = %d states; best of %d\n", T, N, C, repetitions);
    {
        float* scores = pattern_array(transitions);
        float* start = pattern_array(states);
        float* end = pattern_array(states);
        float *Z = nullptr, *Ms = nullptr, *alpha = nullptr, *beta = nullptr;
        cudaMalloc(&Z, states * sizeof(float));
        cudaMalloc(&Ms, transitions * sizeof(float));
        cudaMalloc(&alpha, columns * sizeof(float));
        cudaMalloc(&beta, columns * sizeof(float));
        for (const Setting& setting : settings) {
            std::vector<int> idx_host, idx_T_host;
            graph(setting.nz, idx_host, idx_T_host);
            int* idx = int_array(idx_host);
            int* idx_T = int_array(idx_T_host);
            report(setting.name, "logZ_fwd_host", tesk_bench::best_seconds(repetitions, [&] {
                       setting.logz(T, N, C, nullptr, Z, Ms, scores, start, end, idx);
                   }));
            report(setting.name, "fwd_scores_host_sparse",
                   tesk_bench::best_seconds(repetitions, [&] { setting.forward(alpha, scores, start, idx, T, N, C); }));
            report(setting.name, "bwd_scores_host_sparse",
                   tesk_bench::best_seconds(repetitions, [&] { setting.backward(beta, scores, end, idx_T, T, N, C); }));
            cudaFree(idx);
            cudaFree(idx_T);
        }
        for (float* buffer : {scores, start, end, Z, Ms, alpha, beta}) cudaFree(buffer);
    }
    {
        float* stay = pattern_array(size_t(T) * states);
        float* move = pattern_array(size_t(T) * N * (C - 1));
        float* alpha = pattern_array(columns);
        float* beta = pattern_array(columns);
        float *beta_stay = nullptr, *beta_move = nullptr;
        cudaMalloc(&beta_stay, size_t(T) * states * sizeof(float));
        cudaMalloc(&beta_move, size_t(T) * states * sizeof(float));
        report("chain", "fwd_bwd_logspace_host", tesk_bench::best_seconds(repetitions, [&] {
                   fwd_bwd_logspace_host(T, N, C, alpha, beta, beta_stay, beta_move, stay, move);
               }));
        report("chain", "fwd_bwd_logspace_loop_host", tesk_bench::best_seconds(repetitions, [&] {
                   fwd_bwd_logspace_loop_host(T, N, C, alpha, beta, beta_stay, beta_move, stay, move);
               }));
        for (float* buffer : {stay, move, alpha, beta, beta_stay, beta_move}) cudaFree(buffer);
    }
    return 0;
}
