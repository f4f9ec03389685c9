// Decodes a few chunks through the installed library, the way an application
// runs the decoder: raw scores planted along known paths, the five stages on the
// default stream, then the bases, moves and summaries checked against the plan.
// Exits 0 when every chunk decodes to its planted bases.
#include <cuda_runtime.h>
#include <tesk.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int kNumStates = 64, kNumScores = 4 * kNumStates, kBeamWidth = 32;
constexpr uint16_t kPlus2 = 0x4000, kMinus2 = 0xc000;  // binary16 +2.0 and -2.0

template <class T>
T* to_device(const std::vector<T>& host) {
    void* device = nullptr;
    if (cudaMalloc(&device, host.size() * sizeof(T)) != cudaSuccess ||
        cudaMemcpy(device, host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice) != cudaSuccess) {
        std::fprintf(stderr, "device allocation failed\n");
        std::exit(1);
    }
    return static_cast<T*>(device);
}

template <class T>
std::vector<T> to_host(const T* device, size_t count) {
    std::vector<T> host(count);
    cudaMemcpy(host.data(), device, count * sizeof(T), cudaMemcpyDeviceToHost);
    return host;
}

}  // namespace

int main() {
    // Each chunk: a start state and, per timestep, the base stepped to or -1 for a stay.
    const std::vector<std::vector<int>> plans = {{2, -1, 0, 3, -1, -1, 1, 2, 2, -1, 0, 3},
                                                 {-1, 1, 1, -1, 3, 0, 2, -1, -1, 1},
                                                 {3, -1, 2},
                                                 {0, 1, 2, 3, -1, 0, 1, 2, 3}};
    const std::vector<int> start_states = {17, 5, 40, 63};
    std::vector<ChunkDesc> chunks;
    std::vector<uint16_t> raw;  // binary16 bits, [rows][kNumScores]
    std::vector<std::string> expected;
    for (size_t i = 0; i < plans.size(); ++i) {
        chunks.push_back(ChunkDesc{int32_t(raw.size() / kNumScores), int32_t(plans[i].size()), {}});
        std::string bases;
        int state = start_states[i];
        for (size_t t = 0; t < plans[i].size(); ++t) {
            std::vector<uint16_t> row(kNumScores, kMinus2);
            if (plans[i][t] >= 0) {
                const int from = state;
                state = 4 * from % kNumStates + plans[i][t];
                row[4 * state + 4 * from / kNumStates] = kPlus2;  // the step's score column
            }
            if (t == 0 || plans[i][t] >= 0) bases += "ACGT"[state % 4];
            raw.insert(raw.end(), row.begin(), row.end());
        }
        expected.push_back(bases);
    }
    const int n_chunks = int(chunks.size()), rows = int(raw.size() / kNumScores);

    ChunkDesc* device_chunks = to_device(chunks);
    ChunkResult* results = to_device(std::vector<ChunkResult>(n_chunks));
    __half* scores = reinterpret_cast<__half*>(to_device(raw));
    __half* bias = reinterpret_cast<__half*>(to_device(std::vector<uint16_t>(kNumScores, 0)));
    float* workspace = to_device(std::vector<float>(size_t(rows + n_chunks) * (kNumStates + kBeamWidth)));
    int* path = to_device(std::vector<int>(rows));
    char* moves = to_device(std::vector<char>(rows));
    char* sequence = to_device(std::vector<char>(rows));
    char* qstring = to_device(std::vector<char>(rows));

    const float q_scale = 1.0f, q_shift = 0.0f, beam_cut = 100.0f, stay_score = 0.0f;
    host_post_gemm_no_modbase(bias, scores, kNumScores, rows, 5.0f);
    host_back_guide_step(device_chunks, results, n_chunks, scores, kNumScores, workspace, path, moves, nullptr,
                         sequence, qstring, q_scale, q_shift, kBeamWidth, beam_cut, stay_score);
    host_beam_search_step(device_chunks, results, n_chunks, scores, kNumScores, workspace, path, moves, nullptr,
                          sequence, qstring, q_scale, q_shift, kBeamWidth, beam_cut, stay_score);
    host_compute_posts_step(device_chunks, results, n_chunks, scores, kNumScores, workspace, path, moves, nullptr,
                            sequence, qstring, q_scale, q_shift, kBeamWidth, beam_cut, stay_score);
    host_run_decode(device_chunks, results, n_chunks, scores, kNumScores, workspace, path, moves, nullptr, sequence,
                    qstring, q_scale, q_shift, kBeamWidth, beam_cut, stay_score, 0);
    if (cudaDeviceSynchronize() != cudaSuccess) return 1;

    const std::vector<ChunkResult> summary = to_host(results, n_chunks);
    const std::vector<char> bases = to_host(sequence, rows), qualities = to_host(qstring, rows);
    int failures = 0;
    for (int i = 0; i < n_chunks; ++i) {
        const ChunkResult& r = summary[i];
        const std::string decoded(bases.begin() + chunks[i].start_row,
                                  bases.begin() + chunks[i].start_row + std::max(r.num_bases, 0));
        const bool ok = decoded == expected[i] && r.start_row == chunks[i].start_row &&
                        r.num_rows == chunks[i].num_rows && r.score > 0.0f && r.mean_error < 0.1f &&
                        std::fabs(r.stay_fraction + r.move_fraction - 1.0f) < 1e-5f;
        std::printf("chunk %d: %s (planted %s), score %.2f, mean error %.4f, quality %c%s\n", i, decoded.c_str(),
                    expected[i].c_str(), r.score, r.mean_error, qualities[chunks[i].start_row], ok ? "" : "  FAILED");
        failures += ok ? 0 : 1;
    }
    for (void* buffer : {(void*)device_chunks, (void*)results, (void*)scores, (void*)bias, (void*)workspace,
                         (void*)path, (void*)moves, (void*)sequence, (void*)qstring}) {
        cudaFree(buffer);
    }
    return failures == 0 ? 0 : 1;
}
