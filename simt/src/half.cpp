// The exact fused multiply-add of halves, for the rare sums whose single-precision
// form cannot be rounded to half directly (see half_fma_bits in cuda_fp16.h).
#include <cmath>
#include <cstdint>
#include <cstring>
#include "cuda_fp16.h"

namespace simt {
namespace {

constexpr uint16_t canonical_nan = 0x7fff;

int highest_bit(unsigned __int128 x) {
    const uint64_t high = static_cast<uint64_t>(x >> 64);
    return high != 0 ? 127 - __builtin_clzll(high) : 63 - __builtin_clzll(static_cast<uint64_t>(x));
}

// Rounds (−1)^negative · magnitude · 2^exponent to the nearest binary16, ties to even.
uint16_t round_to_half(bool negative, unsigned __int128 magnitude, int exponent) {
    const uint16_t sign = negative ? 0x8000 : 0;
    if (magnitude == 0) return sign;
    const int top = highest_bit(magnitude) + exponent;  // value lies in [2^top, 2^(top+1))
    int quantum = top - 10 > -24 ? top - 10 : -24;
    const int shift = quantum - exponent;
    uint64_t units;
    if (shift <= 0) {
        units = static_cast<uint64_t>(magnitude << -shift);
    } else if (shift > 127) {
        units = 0;
    } else {
        units = static_cast<uint64_t>(magnitude >> shift);
        const unsigned __int128 remainder = magnitude & ((static_cast<unsigned __int128>(1) << shift) - 1);
        const unsigned __int128 halfway = static_cast<unsigned __int128>(1) << (shift - 1);
        if (remainder > halfway || (remainder == halfway && (units & 1))) ++units;
    }
    if (units < 1024) return static_cast<uint16_t>(sign | units);  // subnormal (quantum is 2^-24)
    if (units >= 2048) {                                            // carried into the next binade
        units >>= 1;
        ++quantum;
    }
    const int biased = quantum + 10 + 15;
    if (biased >= 31) return static_cast<uint16_t>(sign | 0x7c00);
    return static_cast<uint16_t>(sign | (biased << 10) | (units - 1024));
}

struct DecodedHalf {
    bool negative;
    uint32_t significand;  // value = significand · 2^exponent
    int exponent;
};

DecodedHalf decode(uint16_t bits) {
    const uint32_t biased = (bits >> 10) & 0x1f;
    const uint32_t fraction = bits & 0x3ff;
    if (biased == 0) return {(bits & 0x8000) != 0, fraction, -24};
    return {(bits & 0x8000) != 0, fraction | 0x400, static_cast<int>(biased) - 25};
}

bool is_nan(uint16_t bits) { return (bits & 0x7fff) > 0x7c00; }
bool is_inf(uint16_t bits) { return (bits & 0x7fff) == 0x7c00; }
bool is_zero(uint16_t bits) { return (bits & 0x7fff) == 0; }

}  // namespace

uint16_t half_fma_bits_exact(uint16_t a, uint16_t b, uint16_t c) {
    if (is_nan(a) || is_nan(b) || is_nan(c)) return canonical_nan;
    const bool product_negative = ((a ^ b) & 0x8000) != 0;
    if (is_inf(a) || is_inf(b)) {
        if (is_zero(a) || is_zero(b)) return canonical_nan;
        if (is_inf(c) && (((c & 0x8000) != 0) != product_negative)) return canonical_nan;
        return product_negative ? 0xfc00 : 0x7c00;
    }
    if (is_inf(c)) return c;
    const DecodedHalf x = decode(a), y = decode(b), z = decode(c);
    const int product_exponent = x.exponent + y.exponent;
    const int low = product_exponent < z.exponent ? product_exponent : z.exponent;
    const __int128 product = static_cast<__int128>(uint64_t{x.significand} * y.significand)
                             << (product_exponent - low);
    const __int128 addend = static_cast<__int128>(z.significand) << (z.exponent - low);
    const __int128 sum = (product_negative ? -product : product) + (z.negative ? -addend : addend);
    if (sum == 0) {
        const bool both_negative_zeros = product == 0 && addend == 0 && product_negative && z.negative;
        return both_negative_zeros ? 0x8000 : 0;
    }
    const bool negative = sum < 0;
    return round_to_half(negative, static_cast<unsigned __int128>(negative ? -sum : sum), low);
}

}  // namespace simt
