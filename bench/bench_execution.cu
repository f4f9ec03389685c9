// Cost of the execution model on the current device: a block-wide barrier round
// of 1024 threads, and score post-processing of a 4096 × 4096 matrix against a
// plain single-threaded loop computing the same values. On the cpu backend, run
// with SIMT_WORKERS=1 to read the per-core figures.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_timer.h"
#include "device.cuh"
#include "tesk.h"

namespace {

__global__ void barrier_rounds(int rounds, int* out) {
    int value = static_cast<int>(threadIdx.x);
    for (int i = 0; i < rounds; ++i) {
        __syncthreads();
        value += i;
    }
    out[threadIdx.x] = value;
}

__global__ void shuffle_rounds(int rounds, int* out) {
    int value = static_cast<int>(threadIdx.x);
    for (int i = 0; i < rounds; ++i) value += __shfl_xor_sync(0xffffffffu, value, 1);
    out[threadIdx.x] = value;
}

template <class... Params>
void launch(void (*kernel)(Params...), dim3 grid, dim3 block, Params... args) {
    void* pointers[] = {static_cast<void*>(&args)...};
    cudaLaunchKernel(kernel, grid, block, pointers, 0, 0);
}

#if !TESK_CUDA
// The post-processing arithmetic as a plain loop over the same buffer.
void post_process_loop(const __half* bias, __half* scores, int n_cols, int n_rows, float scale) {
    for (int row = 0; row < n_rows; ++row) {
        for (int column = 0; column < n_cols; ++column) {
            const int64_t element = static_cast<int64_t>(row) * n_cols + column;
            const float x = __half2float(scores[element]) + __half2float(bias[column]);
            const float s = simt::approx::rcp(simt::approx::ex2((x + x) * -1.4426950f) + 1.0f);
            scores[element] = __float2half(std::fma(s, 2.0f, -1.0f) * scale);
        }
    }
}
#endif

}  // namespace

int main() {
    int* out = nullptr;
    cudaMalloc(&out, 1024 * sizeof(int));
    const int rounds = 200;
    // Per round, each thread's fiber switches once, directly to the next thread's.
    for (int threads : {32, 1024}) {
        const double barrier =
            tesk_bench::best_seconds(5, [&] { launch(barrier_rounds, dim3(1), dim3(threads), rounds, out); });
        std::printf("barrier round, %4d threads:      %8.2f us  (%.1f ns per thread: one fiber switch)\n", threads,
                    barrier / rounds * 1e6, barrier / rounds / threads * 1e9);
    }
    const double shuffle = tesk_bench::best_seconds(5, [&] { launch(shuffle_rounds, dim3(1), dim3(1024), rounds, out); });
    std::printf("warp shuffle round, 1024 threads: %8.2f us\n", shuffle / rounds * 1e6);
    cudaFree(out);

    const int n = 4096;
    std::vector<__half> host_scores(size_t(n) * n), host_bias(n);
    for (size_t i = 0; i < host_scores.size(); ++i) host_scores[i] = __float2half(float(i % 2001) / 1000.0f - 1.0f);
    for (int j = 0; j < n; ++j) host_bias[j] = __float2half(float(j % 7) / 10.0f);
    __half *scores = nullptr, *bias = nullptr;
    cudaMalloc(&scores, host_scores.size() * sizeof(__half));
    cudaMalloc(&bias, n * sizeof(__half));
    cudaMemcpy(scores, host_scores.data(), host_scores.size() * sizeof(__half), cudaMemcpyHostToDevice);
    cudaMemcpy(bias, host_bias.data(), n * sizeof(__half), cudaMemcpyHostToDevice);
    double kernel = 1e30;
#if !TESK_CUDA
    double loop = 1e30;
#endif
    for (int repetition = 0; repetition < 5; ++repetition) {  // alternate, so that both see the same machine
        kernel = std::min(kernel,
                          tesk_bench::best_seconds(1, [&] { host_post_gemm_no_modbase(bias, scores, n, n, 5.0f); }));
#if !TESK_CUDA
        loop = std::min(loop, tesk_bench::best_seconds(1, [&] { post_process_loop(bias, scores, n, n, 5.0f); }));
#endif
    }
    std::printf("host_post_gemm_no_modbase 4096 x 4096: %8.2f ms\n", kernel * 1e3);
#if !TESK_CUDA
    const char* workers = std::getenv("SIMT_WORKERS");
    std::printf("plain single-threaded loop:            %8.2f ms\n", loop * 1e3);
    std::printf("kernel / loop: %.2f (workers: %s)\n", kernel / loop, workers ? workers : "all cores");
#endif
    cudaFree(scores);
    cudaFree(bias);
    return 0;
}
