// Accurate single-precision functions as the GPU computes them, shared by the
// kernels compiled as C++ and the PTX interpreter so that both give the same bits.
//   device_fminf / device_fmaxf   min.ftz.f32 / max.ftz.f32: a NaN operand yields the other operand (two
//                                 NaNs the canonical NaN); -0 orders below +0
#pragma once
#include <cmath>
#include <cstdint>
#include <cstring>

namespace simt {

// The GPU's canonical NaN.
inline float canonical_nan() {
    const uint32_t bits = 0x7fffffffu;
    float x;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

inline float device_fmaxf(float a, float b) {
    if (std::isnan(a)) return std::isnan(b) ? canonical_nan() : b;
    if (std::isnan(b)) return a;
    if (a == b) return std::signbit(a) ? b : a;  // max(-0, +0) = +0
    return a > b ? a : b;
}

inline float device_fminf(float a, float b) {
    if (std::isnan(a)) return std::isnan(b) ? canonical_nan() : b;
    if (std::isnan(b)) return a;
    if (a == b) return std::signbit(a) ? a : b;  // min(-0, +0) = -0
    return a < b ? a : b;
}

}  // namespace simt
