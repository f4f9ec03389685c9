// Runs one thread block on the calling worker thread: every CUDA thread of the
// block is executed on a fiber, switching only at barriers and warp collectives.
#pragma once
#include <cstddef>
#include <cstdint>
#include "simt/launch.h"

namespace simt {

struct BlockJob {
    const LaunchRequest* request;
    uint3 block_index;
    size_t dynamic_smem_bytes;
    uint64_t schedule_seed;  // 0: threads resume in index order
};

// Returns false if a thread of the block trapped (the block was abandoned).
bool run_block(const BlockJob& job);

// Records a device-side trap of the running grid (defined by the launcher).
void note_trap(const char* why);

}  // namespace simt
