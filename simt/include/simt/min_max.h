// fminf and fmaxf as the C library computes them on x86-64, inline (the library's
// are calls even at -O2). Ordered operands go through minss / maxss (a < b ? a : b
// is exactly minss a, b, and compiles to it), which return the second operand when
// the two compare equal (so fmin(-0, +0) is +0); when one operand is a quiet NaN
// the other is returned, and otherwise the sum of the two (a quiet NaN).
// Example: fmin(1, NaN) = 1, fmax(-0.0f, 0.0f) = 0.0f.
#pragma once
#include <cstdint>
#include <cstring>

namespace simt {

// The result of fmin and fmax when an operand is a NaN.
inline float min_max_of_nan(float a, float b) {
    const auto quiet_nan = [](float x) {
        uint32_t bits;
        std::memcpy(&bits, &x, sizeof bits);
        return x != x && (bits & 0x400000u) != 0;
    };
    if (b == b && quiet_nan(a)) return b;
    if (a == a && quiet_nan(b)) return a;
    return a + b;
}

inline float fmin(float a, float b) {
    if (__builtin_expect(__builtin_isunordered(a, b), 0)) return min_max_of_nan(a, b);
    return a < b ? a : b;
}

inline float fmax(float a, float b) {
    if (__builtin_expect(__builtin_isunordered(a, b), 0)) return min_max_of_nan(a, b);
    return a > b ? a : b;
}

}  // namespace simt
