// Tensor-core LSTM layers on the current device: host_cutlass_lstm with 256 half
// units (both forms) and host_cutlass_lstm_384_i8 (both layouts), batch 64,
// 100 steps. Data are a fixed pattern of small values; the layers' cost does not
// depend on them. Prints the best of 3 runs and the time per step.
// Options (bench_options.h): --steps, --repetitions, --device, --batch, --layer-size
// (of the half layer).
#include <cuda_fp16.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_options.h"
#include "bench_timer.h"
#include "tesk.h"

namespace {

int batch = 64, steps = 100, repetitions = 3, half_units = 256;

template <class T>
T* device_array(size_t count, T value) {
    T* device = nullptr;
    cudaMalloc(&device, count * sizeof(T));
    const std::vector<T> host(count, value);
    cudaMemcpy(device, host.data(), count * sizeof(T), cudaMemcpyHostToDevice);
    return device;
}

void report(const char* name, double seconds) {
    std::printf("%-44s %9.1f ms %8.2f ms/step\n", name, seconds * 1e3, seconds * 1e3 / steps);
}

void bench_half_layer() {
    const int units = half_units, ld = 2 * units;
    __half* buffer = device_array(size_t(steps + 1) * batch * ld, __float2half(0.25f));
    __half* weights = device_array(size_t(2 * units) * 4 * units, __float2half(0.01f));
    __half* bias = device_array(size_t(4 * units), __float2half(0.0f));
    __half* cell = device_array(size_t(batch) * units, __float2half(0.0f));
    BlockSync* sync = device_array(size_t(1), BlockSync{0, {0, 0}});
    report(("host_cutlass_lstm half " + std::to_string(units) + ", batch tile").c_str(), tesk_bench::best_seconds(repetitions, [&] {
               host_cutlass_lstm(nullptr, 1, 0, batch, units, steps, 1, ld, buffer, weights, bias, bias, cell,
                                 nullptr);
           }));
    report(("host_cutlass_lstm half " + std::to_string(units) + ", work queue").c_str(), tesk_bench::best_seconds(repetitions, [&] {
               cudaMemset(sync, 0, sizeof(BlockSync));
               host_cutlass_lstm(nullptr, 1, 0, batch, units, steps, 1, ld, buffer, weights, bias, bias, cell, sync);
           }));
    for (void* p : {static_cast<void*>(buffer), static_cast<void*>(weights), static_cast<void*>(bias),
                    static_cast<void*>(cell), static_cast<void*>(sync)}) {
        cudaFree(p);
    }
}

void bench_int8_384_layer() {
    constexpr int ld = 768;
    int8_t* buffer = device_array(size_t(steps + 1) * batch * ld, int8_t{3});
    int8_t* weights = device_array(size_t(768) * 1536, int8_t{1});
    __half* bias = device_array(size_t(1536), __float2half(0.0f));
    __half* scale = device_array(size_t(1536), __float2half(20.0f));
    __half* cell = device_array(size_t(batch) * 384, __float2half(0.0f));
    BarrierWorkspace workspace{nullptr, 0, 0};
    for (bool interleaved : {true, false}) {
        report(interleaved ? "host_cutlass_lstm_384_i8, interleaved" : "host_cutlass_lstm_384_i8, row-major",
               tesk_bench::best_seconds(repetitions, [&] {
                   host_cutlass_lstm_384_i8(nullptr, 0, batch, steps, 1, ld, buffer, weights, bias, scale, cell,
                                            &workspace, interleaved);
               }));
    }
    for (void* p : {static_cast<void*>(buffer), static_cast<void*>(weights), static_cast<void*>(bias),
                    static_cast<void*>(scale), static_cast<void*>(cell), workspace.barriers}) {
        cudaFree(p);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const tesk_bench::Options options(argc, argv, steps, repetitions, batch, half_units);
    steps = options.steps;
    repetitions = options.repetitions;
    batch = options.batch;
    half_units = options.layer_size;
    cudaDeviceProp prop;
    int device = 0;
    cudaGetDevice(&device);
    cudaGetDeviceProperties(&prop, device);
    std::printf("device %s, batch %d, %d steps\n", prop.name, batch, steps);
    if (options.selects("host_cutlass_lstm half")) bench_half_layer();
    if (options.selects("host_cutlass_lstm_384_i8")) bench_int8_384_layer();
    return 0;
}
