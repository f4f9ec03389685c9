// A launch the runtime refuses, for the tests of launchers that report an error
// left pending by earlier work.
#include "support/refused_launch.h"

#include "device.cuh"

namespace {
__global__ void empty_kernel() {}
}  // namespace

cudaError_t tesk_test::leave_refused_launch_pending() {
    return cudaLaunchKernel(empty_kernel, dim3(1), dim3(1025), nullptr, 0, nullptr);
}
