// CPU twins of the GPU's approximate single-precision instructions. Each result
// lies within the error bound the PTX ISA documents for the instruction, and
// follows its special cases and flushing:
//   ex2.approx.ftz.f32   2^x            max relative error 2^-22 (full range)
//   lg2.approx.ftz.f32   log2 x         max absolute error 2^-22 (|log2 x| small), relative 2^-22 otherwise
//   rcp.approx.ftz.f32   1/x            max 1 ulp
//   div.approx.ftz.f32   a·(1/b)        max 2 ulp for 2^-126 ≤ |b| ≤ 2^126; 0 (NaN for infinite a) above
//   tanh.approx.f32      tanh x         max relative error 2^-11, no subnormal flush
// The twins compute the exact function and, for tanh, keep only 12 significant
// bits, so that results carry an error of the hardware's order: code tested here
// cannot come to depend on more accuracy than the GPU gives.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstring>

namespace simt::approx {

inline float flush_subnormal(float x) { return std::fabs(x) < 1.17549435e-38f ? std::copysign(0.0f, x) : x; }

inline float ex2(float x) { return flush_subnormal(std::exp2(flush_subnormal(x))); }
inline float lg2(float x) { return std::log2(flush_subnormal(x)); }
inline float rcp(float x) { return flush_subnormal(1.0f / flush_subnormal(x)); }
inline float div(float a, float b) {
    a = flush_subnormal(a);
    b = flush_subnormal(b);
    if (std::fabs(b) > 8.5070592e+37f && std::isfinite(b)) {  // 2^126 < |b| < 2^128
        return std::isinf(a) ? NAN : std::copysign(0.0f, a) * std::copysign(1.0f, b);
    }
    return flush_subnormal(a * rcp(b));
}
inline float tanh(float x) {
    if (std::isnan(x) || std::fabs(x) < 1.17549435e-38f) return x;  // subnormals pass unflushed
    const float exact = std::tanh(x);
    uint32_t bits;
    std::memcpy(&bits, &exact, sizeof bits);
    bits = (bits + 0x7ffu + ((bits >> 12) & 1u)) & ~0xfffu;  // round to 12 significant bits, ties to even
    float rounded;
    std::memcpy(&rounded, &bits, sizeof rounded);
    return rounded;
}

}  // namespace simt::approx
