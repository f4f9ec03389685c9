// The checks the tensor-core LSTM launchers make before any launch, as pure
// functions of the problem: each returns why the problem cannot run, or
// Refusal::kNone. The exported entries turn a reason into their message and exit;
// tests call the checks directly. Host code only: no device, no CUTLASS.
#pragma once

#include <stdint.h>

#include "tesk.h"

namespace lstm_tc {

enum class Refusal {
    kNone,
    kBatchSize,          // not whole batch tiles
    kLayerSize,          // host_cutlass_lstm: not whole gate tiles, or above kMaxLayerSize
    kMisalignedOperand,  // a row stride or a base address off the 16-byte accesses
    kArchMismatch,       // no tensor-core products for the kernel on this device
    kWorkspaceNull,      // no barrier record, or one too small for the grid's groups
};

inline bool aligned_16(const void* pointer) { return reinterpret_cast<uintptr_t>(pointer) % 16 == 0; }

// ---- host_cutlass_lstm: layer sizes 64 … 1024, half or int8 ----------------

constexpr int kLayerTileRows = 64;
constexpr int kMaxLayerSize = 1024;
// Gate columns per tile: 256 halves or 512 int8 (kN / 4 units).
constexpr int layer_tile_columns(bool integer) { return integer ? 512 : 256; }
// Elements per 16-byte access.
constexpr int layer_alignment(bool integer) { return integer ? 16 : 8; }

// Checked in this order: batch, layer size, alignment.
inline Refusal check_layer(bool integer, int batch, int layer_size, int ld, const void* buffer, const void* weights) {
    if (batch % kLayerTileRows != 0) return Refusal::kBatchSize;
    // 64 bits: 4 · INT_MAX does not overflow.
    if (layer_size <= 0 || int64_t{4} * layer_size % layer_tile_columns(integer) != 0 || layer_size > kMaxLayerSize) {
        return Refusal::kLayerSize;
    }
    if (ld % layer_alignment(integer) != 0 || !aligned_16(buffer) || !aligned_16(weights)) {
        return Refusal::kMisalignedOperand;
    }
    return Refusal::kNone;
}

// ---- host_cutlass_lstm_384_i8 -----------------------------------------------

constexpr int k384TileRows = 32;

// Checked in this order: batch, alignment, device (compute capability `major`).
inline Refusal check_layer_384(int batch, int ld, const void* buffer, const void* weights, bool interleaved,
                               int major) {
    if (batch % k384TileRows != 0) return Refusal::kBatchSize;
    if ((!interleaved && ld % 16 != 0) || !aligned_16(buffer) || !aligned_16(weights)) {
        return Refusal::kMisalignedOperand;
    }
    if (major < 8) return Refusal::kArchMismatch;
    return Refusal::kNone;
}

// A record serves `groups` barriers of 8 bytes when it exists and either has no
// barriers yet (the launcher allocates them) or holds at least that many.
inline Refusal check_barrier_workspace(const BarrierWorkspace* workspace, int groups) {
    if (workspace == nullptr) return Refusal::kWorkspaceNull;
    if (workspace->barriers != nullptr && int64_t{8} * groups > workspace->capacity) return Refusal::kWorkspaceNull;
    return Refusal::kNone;
}

}  // namespace lstm_tc
