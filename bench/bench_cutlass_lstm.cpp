// Tensor-core LSTM layers on the current device: host_cutlass_lstm with 256 half
// units (both forms) and host_cutlass_lstm_384_i8 (both layouts), batch 64,
// 100 steps. Data are a fixed pattern of small values; the layers' cost does not
// depend on them. Prints the best of 3 runs and the time per step.
#include <cuda_fp16.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "bench_timer.h"
#include "tesk.h"

namespace {

constexpr int kBatch = 64, kSteps = 100;

template <class T>
T* device_array(size_t count, T value) {
    T* device = nullptr;
    cudaMalloc(&device, count * sizeof(T));
    const std::vector<T> host(count, value);
    cudaMemcpy(device, host.data(), count * sizeof(T), cudaMemcpyHostToDevice);
    return device;
}

void report(const char* name, double seconds) {
    std::printf("%-44s %9.1f ms %8.2f ms/step\n", name, seconds * 1e3, seconds * 1e3 / kSteps);
}

void bench_half_layer() {
    constexpr int units = 256, ld = 2 * units;
    __half* buffer = device_array(size_t(kSteps + 1) * kBatch * ld, __float2half(0.25f));
    __half* weights = device_array(size_t(2 * units) * 4 * units, __float2half(0.01f));
    __half* bias = device_array(size_t(4 * units), __float2half(0.0f));
    __half* cell = device_array(size_t(kBatch) * units, __float2half(0.0f));
    BlockSync* sync = device_array(size_t(1), BlockSync{0, {0, 0}});
    report("host_cutlass_lstm half 256, batch tile", tesk_bench::best_seconds(3, [&] {
               host_cutlass_lstm(nullptr, 1, 0, kBatch, units, kSteps, 1, ld, buffer, weights, bias, bias, cell,
                                 nullptr);
           }));
    report("host_cutlass_lstm half 256, work queue", tesk_bench::best_seconds(3, [&] {
               cudaMemset(sync, 0, sizeof(BlockSync));
               host_cutlass_lstm(nullptr, 1, 0, kBatch, units, kSteps, 1, ld, buffer, weights, bias, bias, cell, sync);
           }));
    for (void* p : {static_cast<void*>(buffer), static_cast<void*>(weights), static_cast<void*>(bias),
                    static_cast<void*>(cell), static_cast<void*>(sync)}) {
        cudaFree(p);
    }
}

void bench_int8_384_layer() {
    constexpr int ld = 768;
    int8_t* buffer = device_array(size_t(kSteps + 1) * kBatch * ld, int8_t{3});
    int8_t* weights = device_array(size_t(768) * 1536, int8_t{1});
    __half* bias = device_array(size_t(1536), __float2half(0.0f));
    __half* scale = device_array(size_t(1536), __float2half(20.0f));
    __half* cell = device_array(size_t(kBatch) * 384, __float2half(0.0f));
    BarrierWorkspace workspace{nullptr, 0, 0};
    for (bool interleaved : {true, false}) {
        report(interleaved ? "host_cutlass_lstm_384_i8, interleaved" : "host_cutlass_lstm_384_i8, row-major",
               tesk_bench::best_seconds(3, [&] {
                   host_cutlass_lstm_384_i8(nullptr, 0, kBatch, kSteps, 1, ld, buffer, weights, bias, scale, cell,
                                            &workspace, interleaved);
               }));
    }
    for (void* p : {static_cast<void*>(buffer), static_cast<void*>(weights), static_cast<void*>(bias),
                    static_cast<void*>(scale), static_cast<void*>(cell), workspace.barriers}) {
        cudaFree(p);
    }
}

}  // namespace

int main() {
    cudaDeviceProp prop;
    int device = 0;
    cudaGetDevice(&device);
    cudaGetDeviceProperties(&prop, device);
    std::printf("device %s, batch %d, %d steps\n", prop.name, kBatch, kSteps);
    bench_half_layer();
    bench_int8_384_layer();
    return 0;
}
