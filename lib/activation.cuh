// Single-precision device activations for the LSTM and bias-plus-activation
// kernels: tanh_fast, sigmoid and swish. Each unit that includes this header gets
// its own always-inlined copy (internal linkage); none is ever a call.
//
// Two formulations, selected by the compute capability the code runs on (fixed
// per target in the cuda build, the current emulated device in the cpu build):
//   8.x  tanh_fast(x) = tanh.approx(x)
//        sigmoid(x)   = tanh.approx(0.5 x) · 0.5 + 0.5             (one fused multiply-add)
//   7.x  sigmoid(x)   = rcp.approx(ex2.approx(x · −log2 e) + 1)     (−log2 e = 0xBFB8AA3B)
//        tanh_fast(x) = sigmoid(x + x) · 2 − 1                      (one fused multiply-add)
//   both swish(x)     = x · sigmoid(x)
// 7.5 has the hardware tanh but takes the 7.x formulation with the other 7.x parts.
// Worked values: 8.x sigmoid(0) = 0.5 and tanh_fast(±inf) = ±1 exactly; 7.x
// sigmoid(−100) = rcp(+inf) = 0, so tanh_fast(−100) = −1, and sigmoid(+100) =
// rcp(1); a NaN stays NaN everywhere.
#pragma once
#include "device.cuh"

// The exponential formulation. The quantized LSTM kernels use it on every
// compute capability, so it is callable on its own.
static __device__ __forceinline__ float sigmoid_ex2(float x) {
    return rcp_approx(ex2_approx(x * -1.4426950216f) + 1.0f);
}
static __device__ __forceinline__ float tanh_ex2(float x) { return fmaf(sigmoid_ex2(x + x), 2.0f, -1.0f); }

static __device__ __forceinline__ float tanh_fast(float x) {
    return arch_at_least(800) ? tanh_approx(x) : tanh_ex2(x);
}

static __device__ __forceinline__ float sigmoid(float x) {
    return arch_at_least(800) ? fmaf(tanh_approx(0.5f * x), 0.5f, 0.5f) : sigmoid_ex2(x);
}

static __device__ __forceinline__ float swish(float x) { return x * sigmoid(x); }
