// Test kernel for the device activations: applies one of them element by element.
#include "activation.cuh"

enum ActivationUnderTest { kTanhFast = 0, kSigmoid = 1, kSwish = 2 };

__global__ void apply_activation_kernel(int which, const float* in, float* out, int n) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n) return;
    const float x = in[i];
    out[i] = which == kTanhFast ? tanh_fast(x) : which == kSigmoid ? sigmoid(x) : swish(x);
}

cudaError_t apply_activation(int which, const float* in, float* out, int n) {
    void* args[] = {&which, &in, &out, &n};
    return cudaLaunchKernel(apply_activation_kernel, dim3((n + 63) / 64), dim3(64), args, 0, nullptr);
}
