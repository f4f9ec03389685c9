// One workload of the side-by-side comparison (bench/side_by_side.py runs it
// beside the same work in PyTorch): prints "<workload> <seconds>", the best of
// the given number of repetitions.
//
//   lstm_f16   host_run_lstm_fwd96 over 64 chunks × 1000 steps
//   lstm_i8    host_run_lstm_fwd_quantized96 over the same rows
//   crf_log    fwd_scores_host_sparse_log_NZ5, 64 sequences × 1000 steps × 1024 states
//   crf_max    fwd_scores_host_sparse_max, the same sizes
//   convert    host_convert half → int8 of a 64 MiB half tensor (32768 × 1024)
//   transpose  host_transpose_f16 of the same 64 MiB as a 4096 × 8192 matrix
//   memcpy     a device-to-device copy of the 64 MiB
//
// Usage: bench_side_by_side <workload> [repetitions (3)]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include <cuda_fp16.h>

#include "bench_timer.h"
#include "tesk.h"

namespace {

template <class T>
T* device_array(const std::vector<T>& host) {
    T* device = nullptr;
    cudaMalloc(&device, host.size() * sizeof(T));
    cudaMemcpy(device, host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice);
    return device;
}

// A fixed pattern in [−amplitude, amplitude), as in bench_lstm and bench_training.
float pattern_value(size_t i, float amplitude) { return amplitude * (float(i * 2654435761u % 4096) / 2048.0f - 1.0f); }
std::vector<__half> half_pattern(size_t count, float amplitude) {
    std::vector<__half> values(count);
    for (size_t i = 0; i < count; ++i) values[i] = __float2half(pattern_value(i, amplitude));
    return values;
}
std::vector<float> float_pattern(size_t count, float amplitude) {
    std::vector<float> values(count);
    for (size_t i = 0; i < count; ++i) values[i] = pattern_value(i, amplitude);
    return values;
}

constexpr int kChunks = 64, kSteps = 1000, kRows = kChunks * kSteps, kUnits = 96, kColumns = 4 * kUnits;

std::function<void()> lstm(bool quantized) {
    std::vector<ChunkDesc> descs(kChunks);
    for (int i = 0; i < kChunks; ++i) descs[i] = ChunkDesc{i * kSteps, kSteps, {}};
    ChunkDesc* chunks = device_array(descs);
    __half* input = device_array(half_pattern(size_t(kRows) * kColumns, 1.0f));
    __half* bias = device_array(half_pattern(kColumns, 0.5f));
    __half* output = device_array(std::vector<__half>(size_t(kRows) * kUnits));
    if (!quantized) {
        __half* weights = device_array(half_pattern(size_t(kUnits) * kColumns, 0.05f));
        return [=] { host_run_lstm_fwd96(chunks, input, weights, bias, output, kChunks); };
    }
    std::vector<signed char> codes;
    for (float v : float_pattern(size_t(kUnits) * kColumns, 127.0f)) codes.push_back(static_cast<signed char>(v));
    signed char* weights = device_array(codes);
    float* scale = device_array(std::vector<float>(kColumns, 2540.0f));
    return [=] { host_run_lstm_fwd_quantized96(chunks, input, weights, bias, scale, output, kChunks); };
}

// The 5-mer graph of bench_training: state s is entered from s and from the four
// 5-mers that shift into it.
std::function<void()> crf(bool log_semiring) {
    constexpr int T = 1000, N = 64, C = 1024, NZ = 5;
    std::vector<int> idx(size_t(C) * NZ);
    for (int s = 0; s < C; ++s) {
        for (int k = 0; k < NZ; ++k) idx[s * NZ + k] = k == 0 ? s : (s >> 2) + (k - 1) * (C / 4);
    }
    float* scores = device_array(float_pattern(size_t(T) * N * C * NZ, 2.0f));
    float* start = device_array(float_pattern(size_t(N) * C, 2.0f));
    float* alpha = device_array(std::vector<float>(size_t(T + 1) * N * C));
    int* device_idx = device_array(idx);
    if (log_semiring) return [=] { fwd_scores_host_sparse_log_NZ5(alpha, scores, start, device_idx, T, N, C); };
    return [=] { fwd_scores_host_sparse_max(alpha, scores, start, device_idx, T, N, C); };
}

constexpr int kTensorRows = 32768, kTensorColumns = 1024;
constexpr size_t kTensorElements = size_t(kTensorRows) * kTensorColumns;

std::function<void()> tensor_utility(const char* workload) {
    __half* halves = device_array(half_pattern(kTensorElements, 1.5f));
    void* other = nullptr;
    cudaMalloc(&other, kTensorElements * sizeof(__half));
    if (std::strcmp(workload, "convert") == 0) {
        return [=] { host_convert(nullptr, halves, kTensorColumns, 1, other, kTensorColumns, 0, kTensorRows, kTensorColumns); };
    }
    if (std::strcmp(workload, "transpose") == 0) {
        const int M = 4096, K = 8192;
        return [=] {
            host_transpose_f16(nullptr, halves, 1, M, K, M * K, K, 1, M * K, 1, M, static_cast<__half*>(other));
        };
    }
    return [=] { cudaMemcpy(other, halves, kTensorElements * sizeof(__half), cudaMemcpyDeviceToDevice); };
}

}  // namespace

int main(int argc, char** argv) {
    const char* workloads[] = {"lstm_f16", "lstm_i8", "crf_log", "crf_max", "convert", "transpose", "memcpy"};
    const char* workload = argc > 1 ? argv[1] : "";
    bool known = false;
    for (const char* name : workloads) known = known || std::strcmp(workload, name) == 0;
    if (!known) {
        std::fprintf(stderr, "usage: bench_side_by_side <workload> [repetitions]; workloads:");
        for (const char* name : workloads) std::fprintf(stderr, " %s", name);
        std::fprintf(stderr, "\n");
        return 2;
    }
    const int repetitions = argc > 2 ? std::atoi(argv[2]) : 3;
    std::function<void()> body;
    if (std::strncmp(workload, "lstm_", 5) == 0) {
        body = lstm(std::strcmp(workload, "lstm_i8") == 0);
    } else if (std::strncmp(workload, "crf_", 4) == 0) {
        body = crf(std::strcmp(workload, "crf_log") == 0);
    } else {
        body = tensor_utility(workload);
    }
    const double seconds = tesk_bench::best_seconds(repetitions, body);
    const cudaError_t error = cudaGetLastError();
    if (error != cudaSuccess) {
        std::fprintf(stderr, "%s: %s\n", workload, cudaGetErrorString(error));
        return 1;
    }
    std::printf("%s %.6f\n", workload, seconds);
    return 0;
}
