// Scalar arithmetic shared by the decoder stages: the CRF's transition columns
// and log-sum-exp over the five transitions of a state or over a merged pair of
// beams. Private to libtesk.
//
// States: num_states = 4^K K-mers, newest base in the two lowest bits. A step by
// base b goes from s to ((4·s) mod num_states) + b; the column of that step in a
// score row is 4·to + ⌊4·from / num_states⌋ (the predecessor's oldest base).
#pragma once
#include <float.h>
#include <math.h>

#include "device.cuh"

constexpr float LOG2_E = 1.4426950f;  // log2 e rounded to single precision
constexpr float LN_2 = 0.6931472f;    // ln 2 rounded to single precision

__device__ __forceinline__ int16_t generate_move_index(int from, int to, int num_states) {
    return static_cast<int16_t>(4 * to + (4 * from) / num_states);
}

// log Σ e^x[i] over n values (the decoder uses n = 5: the stay, then the four
// steps), shifted by the left-to-right maximum, with the approximate exponential
// and logarithm; the final multiply-add is fused.
__device__ __forceinline__ float log_sum_exp(const float* x, int n) {
    float m = x[0];
    for (int i = 1; i < n; ++i) m = fmaxf(m, x[i]);
    float sum = 0.0f;
    for (int i = 0; i < n; ++i) sum += ex2_approx((x[i] - m) * LOG2_E);
    return fmaf(lg2_approx(sum), LN_2, m);
}

// log(e^a + e^y) of two beams that emit the same bases. Beyond a difference of
// 17 the smaller term is below single-precision resolution and is dropped (also
// when the difference is NaN).
__device__ __forceinline__ float log_sum_exp(float a, float y) {
    const float d = fabsf(a - y);
    if (d < 17.0f) return fmaxf(a, y) + log1pf(ex2_approx(d * -LOG2_E));
    return fmaxf(a, y);
}
