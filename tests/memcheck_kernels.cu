// The kernels of test_memcheck: each makes one kind of access, good or bad
// depending on its arguments.
#include "device.cuh"
#include "memcheck_kernels.h"

__device__ unsigned int copies_started;  // a module variable: accesses to it are good

const int copy_shifted_load_line = __LINE__ + 3;
__global__ void copy_shifted(const float* in, float* out, int shift) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    out[i] = in[i + shift];
    if (i == 0) atomicAdd(&copies_started, 1u);
}

const int store_index_line = __LINE__ + 2;
__global__ void store_index(int* out) {
    out[threadIdx.x] = static_cast<int>(threadIdx.x);
}

const int count_into_line = __LINE__ + 2;
__global__ void count_into(unsigned int* counters, int slot) {
    atomicAdd(counters + slot, 1u);
}

const int fill_shared_line = __LINE__ + 4;
__global__ void fill_shared(int offset, int* out) {
    int* words = dynamic_shared_memory<int>();
    const int i = static_cast<int>(threadIdx.x);
    words[i + offset] = i;
    __syncthreads();
    out[i] = words[i];
}

cudaError_t launch_copy_shifted(const float* in, float* out, int shift, int blocks, int threads) {
    void* args[] = {&in, &out, &shift};
    return cudaLaunchKernel(copy_shifted, dim3(blocks), dim3(threads), args, 0, nullptr);
}

cudaError_t launch_store_index(int* out, int threads) {
    void* args[] = {&out};
    return cudaLaunchKernel(store_index, dim3(1), dim3(threads), args, 0, nullptr);
}

cudaError_t launch_count_into(unsigned int* counters, int slot, int threads) {
    void* args[] = {&counters, &slot};
    return cudaLaunchKernel(count_into, dim3(1), dim3(threads), args, 0, nullptr);
}

cudaError_t launch_fill_shared(int offset, int* out, int threads) {
    void* args[] = {&offset, &out};
    return cudaLaunchKernel(fill_shared, dim3(1), dim3(threads), args, threads * sizeof(int), nullptr);
}
