// A launch in PTX mode: the kernel's entry for the device's compute capability
// and its parameter buffer laid out as the entry declares it.
#pragma once
#include <string>
#include <vector>

#include "block.h"
#include "registry.h"
#include "simt/launch.h"

namespace simt::ptx {

struct PreparedLaunch {
    Kernel kernel;
    std::vector<unsigned char> params;
    BlockLaunch block_launch{};
};

// False, with the reason, if the kernel cannot run from PTX (no entry, an
// instruction the interpreter does not know, parameters that do not match).
bool prepare_launch(const LaunchRequest& request, int arch, PreparedLaunch& launch, std::string& error);

// The kernel's name for messages.
std::string kernel_name(const LaunchRequest& request);

// Runs one block; cudaSuccess, or the sticky error of the fault that ended it.
cudaError_t run_block(const BlockLaunch& launch, uint3 block_index, uint64_t linear_index);

}  // namespace simt::ptx
