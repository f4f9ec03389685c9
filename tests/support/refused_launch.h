// A launch the runtime refuses, leaving its error pending for whatever checks next.
#pragma once
#include <cuda_runtime.h>

namespace tesk_test {

// Launches a test kernel with 1025 threads per block: the runtime refuses it and
// leaves the error pending. Returns what cudaLaunchKernel returned.
cudaError_t leave_refused_launch_pending();

}  // namespace tesk_test
