// Cooperative groups for the CPU execution layer: the thread block as a group,
// which is what block-wide asynchronous copies (cuda::memcpy_async with a group,
// <cuda/pipeline>) divide their pieces over.
#pragma once
#include "simt/device_api.h"

namespace cooperative_groups {

class thread_block {
public:
    // Row-major rank of the calling thread in its block, as the hardware counts threads.
    unsigned long long thread_rank() const {
        return (static_cast<unsigned long long>(threadIdx.z) * blockDim.y + threadIdx.y) * blockDim.x + threadIdx.x;
    }
    unsigned long long size() const { return static_cast<unsigned long long>(blockDim.x) * blockDim.y * blockDim.z; }
    void sync() const { __syncthreads(); }
};

inline thread_block this_thread_block() { return thread_block(); }

}  // namespace cooperative_groups
