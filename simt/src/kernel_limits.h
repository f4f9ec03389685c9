// The launch check that depends on the kernel: its threads against its bound and
// its registers, its shared memory against its limit (kernel_resources.cpp).
#pragma once
#include <cstddef>
#include "simt/runtime_api.h"

namespace simt {

// cudaSuccess, or the error the runtime refuses a launch of `kernel` with on the
// calling thread's device: cudaErrorLaunchOutOfResources for more threads than
// the kernel's bound or its registers allow, cudaErrorInvalidValue for more
// dynamic shared memory than the kernel's limit.
cudaError_t check_kernel_limits(const void* kernel, dim3 block, size_t dynamic_smem_bytes);

}  // namespace simt
