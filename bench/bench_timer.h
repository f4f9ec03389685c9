// Wall-clock timing for the benchmarks: the best of several repetitions.
#pragma once
#include <chrono>
#include <cuda_runtime.h>

namespace tesk_bench {

// Best time in seconds of `repetitions` runs of body (each followed by a device synchronisation).
template <class Body>
double best_seconds(int repetitions, Body&& body) {
    double best = 1e30;
    for (int i = 0; i < repetitions; ++i) {
        const auto start = std::chrono::steady_clock::now();
        body();
        cudaDeviceSynchronize();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        best = seconds < best ? seconds : best;
    }
    return best;
}

}  // namespace tesk_bench
