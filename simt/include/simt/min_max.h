// fminf and fmaxf as the GPU computes them, inline. The library's device code is
// built with subnormals flushed, so fminf / fmaxf are min.ftz.f32 / max.ftz.f32:
// subnormal operands count as zeros of their sign, a NaN operand yields the other
// operand (two NaNs the canonical NaN 0x7fffffff), and -0 orders below +0.
// Example: fmin(1, NaN) = 1, fmax(-0.0f, 0.0f) = 0.0f, fmin(1e-40f, 1) = 0.
// The PTX interpreter's min and max call the same functions.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstring>

namespace simt {

// min.f32 / max.f32 without the flush.
inline float fmin_unflushed(float a, float b) {
    if (__builtin_expect(__builtin_isunordered(a, b), 0)) {
        if (a == a) return a;
        if (b == b) return b;
        const uint32_t canonical = 0x7fffffffu;
        float nan;
        std::memcpy(&nan, &canonical, sizeof nan);
        return nan;
    }
    if (a == b) return std::signbit(a) ? a : b;
    return a < b ? a : b;
}

inline float fmax_unflushed(float a, float b) {
    if (__builtin_expect(__builtin_isunordered(a, b), 0)) return fmin_unflushed(a, b);  // the same NaN rule
    if (a == b) return std::signbit(a) ? b : a;
    return a > b ? a : b;
}

inline float flush_operand(float x) { return std::fabs(x) < 1.17549435e-38f ? std::copysign(0.0f, x) : x; }

inline float fmin(float a, float b) { return fmin_unflushed(flush_operand(a), flush_operand(b)); }
inline float fmax(float a, float b) { return fmax_unflushed(flush_operand(a), flush_operand(b)); }

}  // namespace simt
