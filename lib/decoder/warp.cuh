// Warp primitives of the decoder: reductions and a scan in registers, a count of
// beam candidates above a threshold, and the maximum and log-sum-exp of a
// shared-memory array. Private to libtesk.
//
// Every function is called by all 32 lanes of a converged warp (full-mask
// shuffles); the lane is threadIdx.x mod 32. Butterflies exchange over lane
// distances 16, 8, 4, 2, 1, so every lane ends with the bit-identical result.
// Examples: warp_shuffle_prefix(1) = lane; warp_max_element of negative values = 0.
#pragma once
#include "math.cuh"
#include "device.cuh"
#include "tesk.h"

constexpr unsigned FULL_WARP = 0xffffffffu;

__device__ __forceinline__ int lane_index() { return static_cast<int>(threadIdx.x & 31u); }

// Maximum over the warp; a NaN operand is ignored.
__device__ __forceinline__ float warp_reduce_max(float x) {
    for (int distance = 16; distance >= 1; distance >>= 1) x = fmaxf(x, __shfl_xor_sync(FULL_WARP, x, distance));
    return x;
}

__device__ __forceinline__ float warp_reduce_add(float x) {
    for (int distance = 16; distance >= 1; distance >>= 1) x += __shfl_xor_sync(FULL_WARP, x, distance);
    return x;
}

// Exact 32-lane sum: the hardware reduction on 8.x, the butterfly on 7.x.
__device__ __forceinline__ int warp_reduce_add(int x) {
    if (arch_at_least(800)) return static_cast<int>(reduce_add_sync_8x(FULL_WARP, static_cast<unsigned>(x)));
    for (int distance = 16; distance >= 1; distance >>= 1) x += __shfl_xor_sync(FULL_WARP, x, distance);
    return x;
}

// Exclusive prefix sum: the sum of v over the lower lanes.
__device__ __forceinline__ int warp_shuffle_prefix(int v) {
    const int lane = lane_index();
    int sum = v;
    for (int distance = 1; distance < 32; distance <<= 1) {
        const int lower = __shfl_up_sync(FULL_WARP, sum, distance);
        if (lane >= distance) sum += lower;
    }
    return sum - v;
}

// Number of the n elements with score ≥ threshold (NaN never counts); lane_count
// receives this lane's share (elements lane, lane + 32, …).
__device__ __forceinline__ int warp_get_elem_count(const BeamFrontElement* elems, int n, float threshold,
                                                   int& lane_count) {
    int count = 0;
    for (int i = lane_index(); i < n; i += 32) count += elems[i].score >= threshold ? 1 : 0;
    lane_count = count;
    return warp_reduce_add(count);
}

// max(0, x[0], …, x[n − 1]): the lanes start from 0.
__device__ __forceinline__ float warp_max_element(const float* x, int n) {
    float m = 0.0f;
    for (int i = lane_index(); i < n; i += 32) m = fmaxf(m, x[i]);
    return warp_reduce_max(m);
}

// log Σ e^x[i] with the approximate exponential and logarithm, shifted by
// warp_max_element (so a row whose values all lie far below 0 underflows).
__device__ __forceinline__ float warp_log_sum_exp(const float* x, int n) {
    const float m = warp_max_element(x, n);
    float sum = 0.0f;
    for (int i = lane_index(); i < n; i += 32) sum += ex2_approx((x[i] - m) * LOG2_E);
    return fmaf(lg2_approx(warp_reduce_add(sum)), LN_2, m);
}
