// log1pf as the GPU computes it, for the kernels compiled as C++ (device_api.h
// maps log1pf here): CUDA's log1pf as compiled with subnormals flushed, the same
// reduction, polynomial and special cases, operation for operation, so that both
// paths give the same bits. It runs on simt's workers, whose floating-point state
// flushes subnormals as .ftz does.
#pragma once
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "simt/approx.h"

namespace simt {

inline float float_from_bits(uint32_t bits) {
    float x;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

inline uint32_t bits_from_float(float x) {
    uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return bits;
}

inline float device_log1pf(float a) {
    a = approx::flush_subnormal(a);
    // u = 1 + a rounded toward zero; its exponent, less that of 0.75, scales a.
    const int saved = std::fegetround();
    std::fesetround(FE_TOWARDZERO);
    volatile float one_plus_a = a + 1.0f;
    std::fesetround(saved);
    const int32_t exponent = static_cast<int32_t>((bits_from_float(one_plus_a) - 0x3f400000u) & 0xff800000u);
    const float scaled = float_from_bits(bits_from_float(a) - static_cast<uint32_t>(exponent));
    const float four_scaled = float_from_bits(0x40800000u - static_cast<uint32_t>(exponent));
    const float m = std::fma(0.25f, four_scaled, -1.0f) + scaled;
    const float e = static_cast<float>(exponent) * float_from_bits(0x34000000u);
    float p = std::fma(float_from_bits(0xbd39bf78u), m, float_from_bits(0x3dd80012u));
    for (const uint32_t c : {0xbe0778e0u, 0x3e146475u, 0xbe2a68ddu, 0x3e4caf9eu, 0xbe800042u, 0x3eaaaae6u, 0xbf000000u}) {
        p = std::fma(p, m, float_from_bits(c));
    }
    float result = std::fma(e, float_from_bits(0x3f317218u), std::fma(m * p, m, m));
    const uint32_t a_bits = bits_from_float(a);
    if (a_bits >= 0x7f800000u) {  // negative, infinite or NaN
        if (static_cast<int32_t>(a_bits) >= -1082130431) {  // below -1, ±infinity or NaN
            const float infinity = float_from_bits(0x7f800000u);
            result = std::fma(a, infinity, infinity);
        }
        if (a == 0.0f) result = -0.0f;
    }
    return result;
}

}  // namespace simt
