// Test kernels for the decoder's device primitives, one warp per launch.
#include "decoder/warp.cuh"
#include "decoder/fast_hash.cuh"
#include "decoder/sort.cuh"
#include "test_decoder_primitives_kernels.h"

namespace {

__global__ void merge_sort_floats_kernel(float* data, int n, int keep) {
    float* shared = dynamic_shared_memory<float>();
    for (int i = threadIdx.x; i < n; i += 32) shared[i] = data[i];
    __syncwarp();
    merge_sort(shared, shared + n, n, keep, float_greater);
    for (int i = threadIdx.x; i < n; i += 32) data[i] = shared[i];
}

__global__ void merge_sort_beams_kernel(BeamFrontElement* data, int n, int keep) {
    BeamFrontElement* shared = dynamic_shared_memory<BeamFrontElement>();
    for (int i = threadIdx.x; i < n; i += 32) shared[i] = data[i];
    __syncwarp();
    merge_sort(shared, shared + n, n, keep, score_sort);
    for (int i = threadIdx.x; i < min(n, keep); i += 32) data[i] = shared[i];  // the rest is undefined
}

__global__ void warp_reductions_kernel(const float* float_in, const int* int_in, WarpLaneResults* out) {
    const int lane = threadIdx.x;
    out[lane].max = warp_reduce_max(float_in[lane]);
    out[lane].float_sum = warp_reduce_add(float_in[lane]);
    out[lane].int_sum = warp_reduce_add(int_in[lane]);
    out[lane].prefix = warp_shuffle_prefix(int_in[lane]);
}

__global__ void warp_array_functions_kernel(const float* x, int n, float* max_out, float* log_sum_exp_out) {
    max_out[threadIdx.x] = warp_max_element(x, n);
    log_sum_exp_out[threadIdx.x] = warp_log_sum_exp(x, n);
}

__global__ void warp_elem_count_kernel(const BeamFrontElement* elems, int n, float threshold, int* total,
                                       int* lane_count) {
    int share = 0;
    total[threadIdx.x] = warp_get_elem_count(elems, n, threshold, share);
    lane_count[threadIdx.x] = share;
}

__global__ void hashes_kernel(const uint64_t* h, const uint64_t* v, uint64_t* mixed, uint64_t* chained, int n) {
    for (int i = threadIdx.x; i < n; i += 32) {
        mixed[i] = mix(h[i]);
        chained[i] = chain_fast_hash_64(h[i], v[i]);
    }
}

}  // namespace

cudaError_t run_merge_sort_floats(float* data, int n, int keep) {
    void* args[] = {&data, &n, &keep};
    return cudaLaunchKernel(merge_sort_floats_kernel, dim3(1), dim3(32), args, 2 * n * sizeof(float), nullptr);
}

cudaError_t run_merge_sort_beams(BeamFrontElement* beams, int n, int keep) {
    void* args[] = {&beams, &n, &keep};
    return cudaLaunchKernel(merge_sort_beams_kernel, dim3(1), dim3(32), args, 2 * n * sizeof(BeamFrontElement),
                            nullptr);
}

cudaError_t run_warp_reductions(const float* float_in, const int* int_in, WarpLaneResults* out) {
    void* args[] = {&float_in, &int_in, &out};
    return cudaLaunchKernel(warp_reductions_kernel, dim3(1), dim3(32), args, 0, nullptr);
}

cudaError_t run_warp_array_functions(const float* x, int n, float* max_out, float* log_sum_exp_out) {
    void* args[] = {&x, &n, &max_out, &log_sum_exp_out};
    return cudaLaunchKernel(warp_array_functions_kernel, dim3(1), dim3(32), args, 0, nullptr);
}

cudaError_t run_warp_elem_count(const BeamFrontElement* elems, int n, float threshold, int* total, int* lane_count) {
    void* args[] = {&elems, &n, &threshold, &total, &lane_count};
    return cudaLaunchKernel(warp_elem_count_kernel, dim3(1), dim3(32), args, 0, nullptr);
}

cudaError_t run_hashes(const uint64_t* h, const uint64_t* v, uint64_t* mixed, uint64_t* chained, int n) {
    void* args[] = {&h, &v, &mixed, &chained, &n};
    return cudaLaunchKernel(hashes_kernel, dim3(1), dim3(32), args, 0, nullptr);
}
