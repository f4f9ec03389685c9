// The launch frame every launcher shares: the multiprocessor query, the launch
// itself, and the finishes of the launcher families (unchecked, checked,
// synchronising). A launcher reads: shape, launch, finish.
#pragma once
#include <stdio.h>

#include <tuple>
#include <type_traits>
#include <utility>

#include "device.cuh"

namespace tesk {

// Multiprocessors of the calling thread's current device, asked on every call.
inline int multiprocessor_count() {
    int device = 0;
    int count = 0;
    cudaGetDevice(&device);
    cudaDeviceGetAttribute(&count, cudaDevAttrMultiProcessorCount, device);
    return count;
}

// Ceiling division in 64 bits, so that no int size overflows it (the quotient
// rounds toward zero, as (size + tile − 1) / tile does in int).
inline int64_t ceil_div(int64_t size, int64_t tile) { return (size + tile - 1) / tile; }

// A grid or block extent from 64-bit launch arithmetic. A value no dim3
// component holds becomes 0, an empty extent the runtime refuses, where a
// narrowing conversion could have made it a valid launch of the wrong shape.
inline unsigned launch_extent(int64_t extent) {
    return extent >= 0 && extent <= int64_t{UINT32_MAX} ? static_cast<unsigned>(extent) : 0u;
}

// Launches kernel with the arguments converted to its parameter types and packed
// in parameter order. A refused configuration runs nothing and leaves the
// runtime's error pending, exactly like the launch syntax.
template <class... Params, class... Args>
void launch(void (*kernel)(Params...), dim3 grid, dim3 block, size_t dynamic_smem_bytes, cudaStream_t stream,
            Args&&... args) {
    static_assert(sizeof...(Params) == sizeof...(Args), "argument count must match the kernel");
    std::tuple<std::decay_t<Params>...> values(std::forward<Args>(args)...);
    std::apply(
        [&](auto&... value) {
            void* pointers[] = {static_cast<void*>(&value)..., nullptr};
            cudaLaunchKernel(kernel, grid, block, pointers, dynamic_smem_bytes, stream);
        },
        values);
}

// Finish of the checked launchers: print the pending error, if any, and clear it.
inline void report_launch_error() {
    const cudaError_t error = cudaGetLastError();
    if (error != cudaSuccess) printf("Error - %s \n", cudaGetErrorString(error));
}

// Finish of the training launchers: wait for the whole device, then report.
inline void synchronize_and_report() {
    cudaDeviceSynchronize();
    report_launch_error();
}

}  // namespace tesk
