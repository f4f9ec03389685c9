// The decoder's beam hash: a 64-bit chain over the states a beam has stepped
// through, built from the fasthash mixer. Private to libtesk.
//
// All arithmetic is unsigned 64-bit: logical shifts, products modulo 2^64, so the
// value is the same on every architecture and on the host. Example: mix(0) = 0.
#pragma once
#include "device.cuh"

// Seed of a new beam's hash: a beam started in state s has hash
// chain_fast_hash_64(BEAM_HASH_SEED, s).
constexpr uint64_t BEAM_HASH_SEED = 0x880355F21E6D1965ull;

__host__ __device__ __forceinline__ uint64_t mix(uint64_t h) {
    h ^= h >> 23;
    h *= 0x2127599BF4325C37ull;
    h ^= h >> 47;
    return h;
}

// Extends hash h by the value v.
__host__ __device__ __forceinline__ uint64_t chain_fast_hash_64(uint64_t h, uint64_t v) {
    h ^= mix(v);
    h *= 0x880355F21E6D1965ull;
    return mix(h);
}
