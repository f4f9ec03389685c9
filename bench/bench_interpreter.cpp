// Speed of simt's PTX interpreter: thread-instructions per second on one worker
// (run with SIMT_WORKERS=1) for a memory-bound kernel without barriers (the
// score post-processing of a 4096 × 4096 matrix) and a barrier-heavy one (the
// backward guides of 4 chunks × 250 timesteps × 1024 states).
#include <chrono>
#include <cstdio>
#include <vector>

#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include "simt/ptx.h"
#include "tesk.h"

namespace {

template <class F>
void measure(const char* name, F run) {
    const uint64_t before = simt::ptx_thread_instructions();
    const auto start = std::chrono::steady_clock::now();
    run();
    cudaDeviceSynchronize();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double instructions = static_cast<double>(simt::ptx_thread_instructions() - before);
    std::printf("%-28s %8.2f s  %10.3g thread-instructions  %7.1f M/s\n", name, seconds, instructions,
                instructions / seconds / 1e6);
}

}  // namespace

int main() {
    simt::set_execution_mode(simt::Execution::Ptx);
    const int rows = 4096, columns = 4096;
    __half *bias = nullptr, *scores = nullptr;
    cudaMalloc(&bias, columns * sizeof(__half));
    cudaMalloc(&scores, size_t(rows) * columns * sizeof(__half));
    cudaMemset(bias, 0, columns * sizeof(__half));
    cudaMemset(scores, 0, size_t(rows) * columns * sizeof(__half));
    measure("post_gemm_no_modbase", [&] { host_post_gemm_no_modbase(bias, scores, columns, rows, 5.0f); });

    const int chunks = 4, steps = 250, states = 1024, num_scores = 4 * states;
    std::vector<ChunkDesc> descs(chunks);
    for (int c = 0; c < chunks; ++c) descs[c] = ChunkDesc{c * steps, steps, {}};
    ChunkDesc* d_chunks = nullptr;
    ChunkResult* results = nullptr;
    __half* guide_scores = nullptr;
    float* workspace = nullptr;
    cudaMalloc(&d_chunks, chunks * sizeof(ChunkDesc));
    cudaMalloc(&results, chunks * sizeof(ChunkResult));
    cudaMalloc(&guide_scores, size_t(chunks) * steps * num_scores * sizeof(__half));
    cudaMalloc(&workspace, size_t(chunks) * (steps + 1) * states * sizeof(float) * 4);
    cudaMemcpy(d_chunks, descs.data(), chunks * sizeof(ChunkDesc), cudaMemcpyHostToDevice);
    cudaMemset(guide_scores, 0, size_t(chunks) * steps * num_scores * sizeof(__half));
    measure("back_guide_step", [&] {
        host_back_guide_step(d_chunks, results, chunks, guide_scores, num_scores, workspace, nullptr, nullptr, nullptr,
                             nullptr, nullptr, 1.0f, 0.0f, 32, 100.0f, 2.0f);
    });
    return 0;
}
