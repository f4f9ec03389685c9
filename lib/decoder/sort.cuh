// Warp-parallel merge sort over shared memory that can stop after the best
// `keep` results, with the decoder's two comparators. Private to libtesk.
//
// merge_sort(data, scratch, n, keep, better) is run by all 32 lanes of a warp
// together. Bottom-up passes of width 1, 2, 4, …: lane l merges the run pairs
// starting at 2·width·l, 2·width·(l + 32), …, taking the right head only when
// better(right, left), so equal elements keep their order (stable). A merge
// writes at most `keep` outputs; after the last pass the result is copied back
// into data if it ended in scratch.
//   float_greater on [1, 5, 3, 5], keep 4 → [5, 5, 3, 1] (the first 5 is the one
//   from position 1); keep 1 → data[0] = 5, the rest unspecified.
// NaN is never better than anything, so NaN values do not move past others.
#pragma once
#include "device.cuh"
#include "tesk.h"

__device__ __forceinline__ bool float_greater(const float& a, const float& b) { return a > b; }

__device__ __forceinline__ int score_sort(const BeamFrontElement& a, const BeamFrontElement& b) {
    return a.score > b.score;
}

// Sorts n elements of data in place by `better` (descending for the comparators
// above), or, with keep < n, leaves the best min(n, keep) of them at the front of
// data in that order and unspecified values behind. scratch holds n elements.
template <class T, class Better>
__device__ __forceinline__ void merge_sort(T* data, T* scratch, int n, int keep, Better better) {
    const int lane = threadIdx.x & 31;
    T* src = data;
    T* dst = scratch;
    for (int width = 1; width < n; width *= 2) {
        for (int start = 2 * width * lane; start < n; start += 2 * width * 32) {
            const int end = min(start + 2 * width, n);
            const int middle = min(start + width, end);
            const int out_end = min(end, start + keep);
            int left = start;
            int right = middle;
            for (int out = start; out < out_end; ++out) {
                if (left >= middle) {
                    dst[out] = src[right++];
                } else if (right >= end || !better(src[right], src[left])) {
                    dst[out] = src[left++];
                } else {
                    dst[out] = src[right++];
                }
            }
        }
        __syncwarp();
        T* swap = src;
        src = dst;
        dst = swap;
    }
    if (src != data) {
        for (int i = lane; i < n; i += 32) data[i] = src[i];
        __syncwarp();
    }
}
