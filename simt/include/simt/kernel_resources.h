// Declared device resources of a kernel: what the device compiler reports for the
// same kernel (registers per thread, static shared memory per block). The CPU
// layer cannot measure them, so a library that sizes its grid from the occupancy
// query declares them once; cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags,
// cudaFuncGetAttributes and the launch check then answer as the hardware would.
// Undeclared kernels count 32 registers per thread and no static shared memory.
#pragma once
#include <cstddef>
#include "simt/api.h"

namespace simt {

SIMT_API void declare_kernel_resources(const void* kernel, int registers_per_thread, size_t static_shared_bytes);

template <class... P>
void declare_kernel_resources(void (*kernel)(P...), int registers_per_thread, size_t static_shared_bytes) {
    declare_kernel_resources(reinterpret_cast<const void*>(kernel), registers_per_thread, static_shared_bytes);
}

}  // namespace simt
