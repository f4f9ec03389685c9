// IEEE binary16 for the CPU execution layer, with CUDA's names. Conversions round
// to nearest even; half arithmetic rounds once per operation and never flushes
// subnormals, as the hardware's f16 instructions do. Sums, differences, products and
// quotients are formed in single precision and rounded to half: single precision
// holds more than 2·11 + 2 significant bits, so that second rounding is exact.
//
// Built with F16C (-mf16c, which the build adds where the build machine has it),
// the conversions between half and single precision are the CPU's instructions;
// otherwise they are done in integers. Both give the same bits: NaN converts to
// the canonical half NaN 0x7fff, and a half NaN widens with its payload as is.
// The two forms have distinct linkage names, so units built either way can be
// linked into one program.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstring>
#if defined(__F16C__)
#include <immintrin.h>
#endif
#include "simt/api.h"
#include "simt/min_max.h"
#include "simt/vector_types.h"

namespace simt {

// a·b + c of three halves rounded once, computed exactly in integers (slow path).
SIMT_API uint16_t half_fma_bits_exact(uint16_t a, uint16_t b, uint16_t c);

#if defined(__F16C__)
inline namespace f16c {
#else
inline namespace portable {
#endif

// Rounds a single-precision value to the nearest binary16 (ties to even).
inline uint16_t half_bits_from_float(float value) {
#if defined(__F16C__)
    if (__builtin_isnan(value)) return 0x7fffu;  // canonical NaN, as the hardware converts
    return static_cast<uint16_t>(_cvtss_sh(value, _MM_FROUND_TO_NEAREST_INT));
#else
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    const uint32_t sign = (bits >> 16) & 0x8000u;
    const uint32_t magnitude = bits & 0x7fffffffu;
    if (magnitude > 0x7f800000u) return 0x7fffu;  // canonical NaN, as the hardware converts
    if (magnitude >= 0x477ff000u) return static_cast<uint16_t>(sign | 0x7c00u);  // rounds to infinity
    if (magnitude < 0x38800000u) {                                                   // half subnormal or zero
        if (magnitude < 0x33000000u) return static_cast<uint16_t>(sign);             // below half of 2^-24
        const uint32_t exponent = magnitude >> 23;
        const uint32_t mantissa = (magnitude & 0x7fffffu) | 0x800000u;
        const uint32_t shift = 126 - exponent;  // 14 for 2^-15 ... 24 for 2^-25
        uint32_t result = mantissa >> shift;
        const uint32_t remainder = mantissa & ((1u << shift) - 1);
        const uint32_t halfway = 1u << (shift - 1);
        if (remainder > halfway || (remainder == halfway && (result & 1u))) ++result;
        return static_cast<uint16_t>(sign | result);
    }
    uint32_t result = ((magnitude - 0x38000000u) >> 13);
    const uint32_t remainder = magnitude & 0x1fffu;
    if (remainder > 0x1000u || (remainder == 0x1000u && (result & 1u))) ++result;
    return static_cast<uint16_t>(sign | result);
#endif
}

// Widens a binary16 value exactly (a NaN keeps its payload, signalling or not).
inline float float_from_half_bits(uint16_t half) {
#if defined(__F16C__)
    // The instruction quiets a signalling NaN; those (and, with one test, the
    // infinities) take the integer form below.
    if (__builtin_expect((half & 0x7e00u) != 0x7c00u, 1)) return _cvtsh_ss(half);
#endif
    const uint32_t sign = (static_cast<uint32_t>(half) & 0x8000u) << 16;
    const uint32_t exponent = (half >> 10) & 0x1fu;
    uint32_t mantissa = half & 0x3ffu;
    uint32_t bits;
    if (exponent == 0x1fu) {
        bits = sign | 0x7f800000u | (mantissa << 13);
    } else if (exponent != 0) {
        bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
    } else if (mantissa == 0) {
        bits = sign;
    } else {  // subnormal half: normalise
        int shift = 0;
        while ((mantissa & 0x400u) == 0) {
            mantissa <<= 1;
            ++shift;
        }
        bits = sign | ((113 - shift) << 23) | ((mantissa & 0x3ffu) << 13);
    }
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Rounds a double to the nearest binary16 directly (no intermediate float).
inline uint16_t half_bits_from_double(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    const uint16_t sign = static_cast<uint16_t>((bits >> 48) & 0x8000u);
    const uint64_t magnitude = bits & 0x7fffffffffffffffull;
    if (magnitude > 0x7ff0000000000000ull) return 0x7fffu;                           // NaN
    if (magnitude >= 0x40effe0000000000ull) return static_cast<uint16_t>(sign | 0x7c00u);  // >= 65520
    const int exponent = static_cast<int>(magnitude >> 52) - 1023;
    if (exponent < -26) return sign;  // below a quarter of the smallest subnormal
    const uint64_t significand = (magnitude & 0xfffffffffffffull) | (uint64_t{1} << 52);
    // Normal halves keep 10 fraction bits; subnormals have the fixed quantum 2^-24.
    const int shift = exponent >= -14 ? 42 : 42 + (-14 - exponent);
    uint64_t result = significand >> shift;
    const uint64_t remainder = significand & ((uint64_t{1} << shift) - 1);
    const uint64_t halfway = uint64_t{1} << (shift - 1);
    if (remainder > halfway || (remainder == halfway && (result & 1u))) ++result;
    // For normals, adding the biased exponent lets a rounding carry step into the next binade.
    if (exponent >= -14) result = (static_cast<uint64_t>(exponent + 14) << 10) + result;
    return static_cast<uint16_t>(sign | result);
}

// The fused multiply-add in single precision. A product of two halves has at
// most 22 significant bits, so it is exact in single precision and never subnormal
// there (at least 2^-48), and so is every sum of it and a half: the flushing worker
// threads change nothing. The sum s is then rounded once to single precision and
// once more to half. That second rounding gives the correctly rounded a·b + c
// unless a half tie lies between the exact sum and s: every tie is itself a
// single-precision value and s is the nearest one to the exact sum, so only when
// s is a tie. Hence s rounded to half is the result unless s is a tie in the
// normal half range (its 13 bits below the half's last one are 1000000000000),
// lies in the subnormal half range (ties there sit at other bits), or is not
// finite; those sums take the exact integer path.
inline bool half_fma_sum_is_final(float sum) {
    uint32_t bits;
    std::memcpy(&bits, &sum, sizeof bits);
    const uint32_t magnitude = bits & 0x7fffffffu;
    const bool tie = (bits & 0x1fffu) == 0x1000u;
    const bool subnormal = magnitude - 1 < 0x387fffffu;  // 0 < |s| < 2^-14
    return !tie && !subnormal && magnitude < 0x7f800000u;
}

// a·b + c of three halves rounded once.
inline uint16_t half_fma_bits(uint16_t a, uint16_t b, uint16_t c) {
    const float sum = float_from_half_bits(a) * float_from_half_bits(b) + float_from_half_bits(c);
    if (__builtin_expect(!half_fma_sum_is_final(sum), 0)) return half_fma_bits_exact(a, b, c);
    return half_bits_from_float(sum);
}

// The lane-wise fused multiply-add of two half pairs (low half in the low 16 bits),
// each lane as half_fma_bits; with F16C both lanes at once.
inline uint32_t half2_fma_bits(uint32_t a, uint32_t b, uint32_t c) {
#if defined(__F16C__)
    const __m128 sum = _mm_add_ps(_mm_mul_ps(_mm_cvtph_ps(_mm_cvtsi32_si128(static_cast<int>(a))),
                                             _mm_cvtph_ps(_mm_cvtsi32_si128(static_cast<int>(b)))),
                                  _mm_cvtph_ps(_mm_cvtsi32_si128(static_cast<int>(c))));
    // The lanes above the pair hold zeros, which are final.
    const __m128i bits = _mm_castps_si128(sum);
    const __m128i magnitude = _mm_and_si128(bits, _mm_set1_epi32(0x7fffffff));
    const __m128i tie = _mm_cmpeq_epi32(_mm_and_si128(bits, _mm_set1_epi32(0x1fff)), _mm_set1_epi32(0x1000));
    const __m128i subnormal = _mm_and_si128(_mm_cmpgt_epi32(magnitude, _mm_setzero_si128()),
                                            _mm_cmplt_epi32(magnitude, _mm_set1_epi32(0x38800000)));
    const __m128i not_finite = _mm_cmpgt_epi32(magnitude, _mm_set1_epi32(0x7f7fffff));
    const __m128i not_final = _mm_or_si128(_mm_or_si128(tie, subnormal), not_finite);
    if (__builtin_expect(_mm_movemask_epi8(not_final) == 0, 1)) {
        return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_cvtps_ph(sum, _MM_FROUND_TO_NEAREST_INT)));
    }
#endif
    const uint16_t low = half_fma_bits(static_cast<uint16_t>(a), static_cast<uint16_t>(b), static_cast<uint16_t>(c));
    const uint16_t high = half_fma_bits(static_cast<uint16_t>(a >> 16), static_cast<uint16_t>(b >> 16),
                                        static_cast<uint16_t>(c >> 16));
    return low | (uint32_t{high} << 16);
}

}  // namespace f16c or portable
}  // namespace simt

struct __half_raw {
    unsigned short x;
};
struct __half2_raw {
    unsigned short x, y;
};

struct __attribute__((aligned(2))) __half {
    unsigned short __x;

    __half() = default;
    __half(const __half_raw& raw) : __x(raw.x) {}
    __half(float value) : __x(simt::half_bits_from_float(value)) {}
    __half(double value) : __x(simt::half_bits_from_double(value)) {}
    __half& operator=(const __half_raw& raw) {
        __x = raw.x;
        return *this;
    }
    operator __half_raw() const { return __half_raw{__x}; }
    operator float() const { return simt::float_from_half_bits(__x); }
};

struct __attribute__((aligned(4))) __half2 {
    __half x, y;

    __half2() = default;
    __half2(const __half& low, const __half& high) : x(low), y(high) {}
    __half2(const __half2_raw& raw) : x(__half_raw{raw.x}), y(__half_raw{raw.y}) {}
    operator __half2_raw() const { return __half2_raw{x.__x, y.__x}; }
};

inline __half __float2half(float a) { return __half(a); }
inline __half __float2half_rn(float a) { return __half(a); }
inline __half __double2half(double a) { return __half(a); }
inline float __half2float(__half a) { return static_cast<float>(a); }
inline __half2 __floats2half2_rn(float low, float high) { return __half2(__half(low), __half(high)); }
inline __half2 __float22half2_rn(float2 a) { return __floats2half2_rn(a.x, a.y); }
inline __half2 __float2half2_rn(float a) { return __half2(__half(a), __half(a)); }
inline float2 __half22float2(__half2 a) { return float2{float(a.x), float(a.y)}; }
inline float __low2float(__half2 a) { return float(a.x); }
inline float __high2float(__half2 a) { return float(a.y); }
inline __half __low2half(__half2 a) { return a.x; }
inline __half __high2half(__half2 a) { return a.y; }
inline __half2 __halves2half2(__half low, __half high) { return __half2(low, high); }
inline __half2 __half2half2(__half a) { return __half2(a, a); }
inline __half2 __lows2half2(__half2 a, __half2 b) { return __half2(a.x, b.x); }
inline __half2 __highs2half2(__half2 a, __half2 b) { return __half2(a.y, b.y); }
inline unsigned short __half_as_ushort(__half h) { return h.__x; }
inline short __half_as_short(__half h) { return static_cast<short>(h.__x); }
inline __half __ushort_as_half(unsigned short bits) { return __half(__half_raw{bits}); }
inline __half __short_as_half(short bits) { return __half(__half_raw{static_cast<unsigned short>(bits)}); }
inline __half __int2half_rn(int a) { return __half(static_cast<double>(a)); }
inline __half __short2half_rn(short a) { return __half(static_cast<float>(a)); }
inline int __half2int_rz(__half a) {
    const float f = float(a);
    if (std::isnan(f)) return 0;
    if (f >= 2147483648.0f) return INT32_MAX;
    if (f <= -2147483648.0f) return INT32_MIN;
    return static_cast<int>(f);
}
inline int __half2int_rn(__half a) {
    const float f = float(a);
    if (std::isnan(f)) return 0;
    if (f >= 2147483648.0f) return INT32_MAX;
    if (f <= -2147483648.0f) return INT32_MIN;
    return static_cast<int>(std::nearbyint(f));
}

inline __half __hadd(__half a, __half b) { return __half(float(a) + float(b)); }
inline __half __hsub(__half a, __half b) { return __half(float(a) - float(b)); }
inline __half __hmul(__half a, __half b) { return __half(float(a) * float(b)); }
inline __half __hdiv(__half a, __half b) { return __half(float(a) / float(b)); }
inline __half __hneg(__half a) { return __ushort_as_half(static_cast<unsigned short>(a.__x ^ 0x8000u)); }
inline __half __habs(__half a) { return __ushort_as_half(static_cast<unsigned short>(a.__x & 0x7fffu)); }
inline __half __hfma(__half a, __half b, __half c) { return __ushort_as_half(simt::half_fma_bits(a.__x, b.__x, c.__x)); }
inline __half __hmax(__half a, __half b) { return __half(simt::fmax(float(a), float(b))); }
inline __half __hmin(__half a, __half b) { return __half(simt::fmin(float(a), float(b))); }
inline bool __hisnan(__half a) { return (a.__x & 0x7fffu) > 0x7c00u; }
inline int __hisinf(__half a) { return (a.__x & 0x7fffu) == 0x7c00u ? ((a.__x & 0x8000u) ? -1 : 1) : 0; }
inline bool __heq(__half a, __half b) { return float(a) == float(b); }
inline bool __hne(__half a, __half b) { return float(a) != float(b) && !__hisnan(a) && !__hisnan(b); }
inline bool __hlt(__half a, __half b) { return float(a) < float(b); }
inline bool __hle(__half a, __half b) { return float(a) <= float(b); }
inline bool __hgt(__half a, __half b) { return float(a) > float(b); }
inline bool __hge(__half a, __half b) { return float(a) >= float(b); }

inline __half2 __hadd2(__half2 a, __half2 b) { return __half2(__hadd(a.x, b.x), __hadd(a.y, b.y)); }
inline __half2 __hsub2(__half2 a, __half2 b) { return __half2(__hsub(a.x, b.x), __hsub(a.y, b.y)); }
inline __half2 __hmul2(__half2 a, __half2 b) { return __half2(__hmul(a.x, b.x), __hmul(a.y, b.y)); }
// The pair moves as one 32-bit word (low half first), so the accumulator of a
// chain of __hfma2 stays in one register.
inline __half2 __hfma2(__half2 a, __half2 b, __half2 c) {
    const auto pair_bits = [](__half2 h) {
        uint32_t bits;
        std::memcpy(&bits, &h, sizeof bits);
        return bits;
    };
    const uint32_t bits = simt::half2_fma_bits(pair_bits(a), pair_bits(b), pair_bits(c));
    __half2 result;
    std::memcpy(&result, &bits, sizeof result);
    return result;
}
inline __half2 __hneg2(__half2 a) { return __half2(__hneg(a.x), __hneg(a.y)); }
inline __half2 __hmax2(__half2 a, __half2 b) { return __half2(__hmax(a.x, b.x), __hmax(a.y, b.y)); }
inline __half2 __hmin2(__half2 a, __half2 b) { return __half2(__hmin(a.x, b.x), __hmin(a.y, b.y)); }

inline __half operator+(__half a, __half b) { return __hadd(a, b); }
inline __half operator-(__half a, __half b) { return __hsub(a, b); }
inline __half operator*(__half a, __half b) { return __hmul(a, b); }
inline __half operator/(__half a, __half b) { return __hdiv(a, b); }
inline __half operator-(__half a) { return __hneg(a); }
inline __half& operator+=(__half& a, __half b) { return a = __hadd(a, b); }
inline __half& operator-=(__half& a, __half b) { return a = __hsub(a, b); }
inline __half& operator*=(__half& a, __half b) { return a = __hmul(a, b); }
inline bool operator==(__half a, __half b) { return __heq(a, b); }
inline bool operator!=(__half a, __half b) { return !__heq(a, b); }
inline bool operator<(__half a, __half b) { return __hlt(a, b); }
inline bool operator<=(__half a, __half b) { return __hle(a, b); }
inline bool operator>(__half a, __half b) { return __hgt(a, b); }
inline bool operator>=(__half a, __half b) { return __hge(a, b); }
inline __half2 operator+(__half2 a, __half2 b) { return __hadd2(a, b); }
inline __half2 operator-(__half2 a, __half2 b) { return __hsub2(a, b); }
inline __half2 operator*(__half2 a, __half2 b) { return __hmul2(a, b); }
