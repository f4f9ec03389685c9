#include "reference/lstm_tc_reference.h"

#include <cmath>

namespace tesk_test {
namespace {

constexpr double kSingleRounding = 0x1p-24;
constexpr double kHalfRounding = 0x1p-11;

// GEMM column (unit, gate) of one row with its bound.
Bounded gemm_value(const TensorCoreLayer& layer, const std::vector<double>& input, int unit, int gate) {
    const int depth = 2 * layer.units;
    if (layer.int8) {
        double accumulator = 0.0;  // exact: |sum| < 2^24
        for (int k = 0; k < depth; ++k) accumulator += input[k] * layer.weight(k, unit, gate);
        const double divisor = 127.0 * layer.scale[4 * unit + gate];
        const double x = accumulator / divisor + layer.bias[4 * unit + gate];
        const double error =
            (0x1p-22 + kSingleRounding) * std::fabs(accumulator / divisor) + kSingleRounding * std::fabs(x) + 1e-37;
        return {x, error};
    }
    // Half accumulator: the 16 exact products of an instruction k-step summed in at
    // least single precision (16 roundings of at most 2^-24 of their magnitudes),
    // then one rounding of the accumulator (nearest or toward zero, ≤ 1 ulp = 2^-10
    // relative, or one subnormal spacing 2^-24).
    double partial = 0.0, error = 0.0;
    for (int k0 = 0; k0 < depth; k0 += 16) {
        double magnitude = 0.0;
        for (int k = k0; k < k0 + 16 && k < depth; ++k) {
            const double product = input[k] * layer.weight(k, unit, gate);
            partial += product;
            magnitude += std::fabs(product);
        }
        error += 16 * kSingleRounding * magnitude + 2 * kHalfRounding * (std::fabs(partial) + error) + 0x1p-24;
    }
    const double x = partial + layer.bias[4 * unit + gate];
    return {x, error + kSingleRounding * std::fabs(x)};
}

}  // namespace

std::vector<Bounded> tensor_core_step(int arch, const TensorCoreLayer& layer, const std::vector<double>& input,
                                      std::vector<Bounded>& cells) {
    std::vector<Bounded> hidden(layer.units);
    for (int u = 0; u < layer.units; ++u) {
        const LstmGates gates{gemm_value(layer, input, u, 2), gemm_value(layer, input, u, 0),
                              gemm_value(layer, input, u, 1), gemm_value(layer, input, u, 3)};
        const LstmCellResult result = lstm_cell_reference(arch, gates, cells[u]);
        hidden[u] = result.h;
        // The device stores the cell rounded to half: the stored values of two
        // cells within ±error lie at most one rounding further apart.
        const double stored = round_to_half(result.c.value);
        cells[u] = {stored,
                    result.c.error + 2 * kHalfRounding * (std::fabs(result.c.value) + result.c.error) + 0x1p-24};
    }
    return hidden;
}

bool within_int8_hidden_bound(int code, const Bounded& expected) {
    // (o · 127) · tanh(c) in single precision: two roundings beside the bound of h.
    const double slack = 127.0 * (expected.error + 2 * kSingleRounding * std::fabs(expected.value)) + 1e-6;
    const double low = std::trunc(127.0 * expected.value - slack), high = std::trunc(127.0 * expected.value + slack);
    return code >= low && code <= high;
}

bool within_cell_bound(float cell, const Bounded& expected) {
    return std::fabs(double(cell) - expected.value) <= expected.error;
}

}  // namespace tesk_test
