// Reference of the tensor-core LSTM layers (host_cutlass_lstm,
// host_cutlass_lstm_384_i8), independent of the library: the layout conventions
// written out from their definitions (interleaved gate columns, the kernels' cell
// tile orders, the 32-interleaved panels), and one time step in double precision
// with a bound on the device's distance from it (built on lstm_cell_reference).
//
// Error model of a step: half build: the tensor cores sum the 16 exact products of
// an instruction k-step in at least single precision and round the accumulator to
// half once per k-step, to nearest or toward zero, so each k-step adds at most
// 16 · 2^-24 of its products' magnitudes and one half ulp, 2^-10 · (|partial sum| +
// error so far); int8 build: exact integer products, then the single-precision
// dequantisation (a rounded product, an approximate division of 2 ulp, a rounded
// add). The cell value the device stores is rounded to half.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "reference/lstm_reference.h"

namespace tesk_test {

// GEMM column of gate g (0 input, 1 forget, 2 candidate, 3 output) of unit u.
inline int gate_column(int unit, int gate) {
    return 4 * (unit - unit % 4) + 8 * (gate / 2) + 2 * (unit % 4) + gate % 2;
}

// Index in host_cutlass_lstm's cell buffer of (row, unit), for gate tiles of
// tile_columns (256 half, 512 int8) and 64-row batch tiles.
inline size_t persistent_cell_index(int row, int unit, int layer_size, int tile_columns) {
    const int units_per_tile = tile_columns / 4, threads = tile_columns / 2;
    const int m = row / 64, n = unit / units_per_tile, r = row % 64, u = unit % units_per_tile;
    const int lane = 4 * (r % 8) + u % 4, thread = 32 * (u / 16) + lane;
    const int j = 8 * ((u % 16) / 4) + r / 8;
    return size_t(m) * 64 * layer_size + size_t(n) * 64 * units_per_tile + thread + size_t(threads) * j;
}

// Index in host_cutlass_lstm_384_i8's cell buffer of (row, unit).
inline size_t brf_cell_index(int row, int unit) {
    const int m = row / 32, y = unit / 32, r = row % 32, u = unit % 32;
    const int lane = 4 * (r % 8) + u % 4, thread = 32 * (u / 8) + lane;
    return size_t(m) * 12288 + size_t(y) * 1024 + 512 * ((u % 8) / 4) + 4 * thread + r / 8;
}

// Offset of (slice, row, column) in a sequence buffer of 32-column panels.
inline size_t interleaved_index(int slice, int row, int column, int batch, int row_width) {
    return size_t(slice) * batch * row_width + size_t(column / 32) * 32 * batch + 32 * size_t(row) + column % 32;
}

// A layer in logical form: weight(k, unit, gate) at [k][4 · unit + gate] (k < 2H),
// bias and scale at [4 · unit + gate]; values are the exact half values or 8-bit codes.
struct TensorCoreLayer {
    int units = 0;
    bool int8 = false;
    std::vector<double> weights;
    std::vector<double> bias;
    std::vector<double> scale;

    double weight(int k, int unit, int gate) const { return weights[size_t(k) * 4 * units + 4 * unit + gate]; }
};

// One step of one row: input holds the 2H values of the GEMM row; cells (H values,
// updated in place) start as the stored cell state. Returns h for every unit.
std::vector<Bounded> tensor_core_step(int arch, const TensorCoreLayer& layer, const std::vector<double>& input,
                                      std::vector<Bounded>& cells);

// Whether an int8 hidden code is trunc((o · 127) · tanh(c)) within the bound of h.
bool within_int8_hidden_bound(int code, const Bounded& expected);

// Whether a stored half cell value lies within the bound of the reference cell.
bool within_cell_bound(float cell, const Bounded& expected);

}  // namespace tesk_test
