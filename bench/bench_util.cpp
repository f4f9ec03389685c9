// Tensor utilities on a 64 MiB half tensor (32 Mi elements, 32768 rows × 1024
// columns), each against a device-to-device copy of the same 64 MiB: the two
// conversions (to and from int8), the in-place conversion, and the transpose in
// its tiled (4096 × 8192 matrix to its transpose) and plain-copy forms.
// Figures: time (best of 3), the 64 MiB over that time, and the time over the copy's.
//
// Options (bench_options.h): --repetitions, --device (default: the current one).
#include <cstdio>
#include <cstdlib>

#include "bench_options.h"
#include "bench_timer.h"
#include "tesk.h"

namespace {

constexpr int kRows = 32768, kCols = 1024;
constexpr size_t kElements = size_t(kRows) * kCols;
constexpr size_t kHalfBytes = kElements * 2;
int repetitions = 3;

void report(const char* name, double seconds, double copy_seconds) {
    std::printf("%-34s %9.1f ms %8.2f GB/s of 64 MiB %6.2f x copy\n", name, seconds * 1e3,
                double(kHalfBytes) / seconds * 1e-9, seconds / copy_seconds);
}

}  // namespace

int main(int argc, char** argv) {
    repetitions = tesk_bench::Options(argc, argv, 1, repetitions).repetitions;
    int device = 0;
    cudaDeviceProp prop;
    cudaGetDevice(&device);
    cudaGetDeviceProperties(&prop, device);
    std::printf("device %d: %s (%d.%d), %d multiprocessors\n", device, prop.name, prop.major, prop.minor,
                prop.multiProcessorCount);

    void *halves = nullptr, *other = nullptr, *codes = nullptr;
    cudaMalloc(&halves, kHalfBytes);
    cudaMalloc(&other, kHalfBytes);
    cudaMalloc(&codes, kElements);
    cudaMemset(halves, 0x3a, kHalfBytes);  // 0x3a3a: 0.778 as a half
    cudaMemset(codes, 0x21, kElements);

    const double copy = tesk_bench::best_seconds(
        repetitions, [&] { cudaMemcpy(other, halves, kHalfBytes, cudaMemcpyDeviceToDevice); });
    report("device-to-device copy", copy, copy);
    report("host_convert half -> int8",
           tesk_bench::best_seconds(repetitions,
                                    [&] { host_convert(nullptr, halves, kCols, 1, codes, kCols, 0, kRows, kCols); }),
           copy);
    report("host_convert int8 -> half",
           tesk_bench::best_seconds(repetitions,
                                    [&] { host_convert(nullptr, codes, kCols, 0, other, kCols, 1, kRows, kCols); }),
           copy);
    // Each repetition converts the codes the previous one left (any byte is a code).
    report("host_convert_inplace half -> int8",
           tesk_bench::best_seconds(repetitions,
                                    [&] { host_convert_inplace(nullptr, other, 1, 0, kCols, 0, kRows, kCols); }),
           copy);
    const int M = 4096, K = 8192;
    report("host_transpose_f16 tiled",
           tesk_bench::best_seconds(repetitions,
                                    [&] {
                                        host_transpose_f16(nullptr, static_cast<const __half*>(halves), 1, M, K, M * K,
                                                           K, 1, M * K, 1, M, static_cast<__half*>(other));
                                    }),
           copy);
    // The plain copy spreads only its outermost dimension over the blocks: as 4096
    // slices of one row, and as one slice of 4096 rows (a single block works).
    report("host_transpose_f16 plain, 4096 x 1",
           tesk_bench::best_seconds(repetitions,
                                    [&] {
                                        host_transpose_f16(nullptr, static_cast<const __half*>(halves), M, 1, K, K, K,
                                                           1, K, K, 1, static_cast<__half*>(other));
                                    }),
           copy);
    report("host_transpose_f16 plain, 1 x 4096",
           tesk_bench::best_seconds(repetitions,
                                    [&] {
                                        host_transpose_f16(nullptr, static_cast<const __half*>(halves), 1, M, K, M * K,
                                                           K, 1, M * K, K, 1, static_cast<__half*>(other));
                                    }),
           copy);
    const cudaError_t error = cudaGetLastError();
    if (error != cudaSuccess) std::printf("error: %s\n", cudaGetErrorString(error));
    cudaFree(halves);
    cudaFree(other);
    cudaFree(codes);
    return error == cudaSuccess ? 0 : 1;
}
