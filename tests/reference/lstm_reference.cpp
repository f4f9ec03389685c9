/*
 * Replays an LSTM layer in double precision and carries, beside each value, a bound on how far a
 * lower-precision run may stray from it. Each chunk runs on its own from a zero state: the
 * recurrent products of the stored hidden state are added to the input and bias, and the four sums
 * go through one cell update per unit. The hidden state is returned unrounded, but its rounded or
 * truncated copy feeds the next step, so steps depend on their order. Errors are added as
 * magnitudes and never cancel. The last function tests an output against such a pair.
 */
#include "reference/lstm_reference.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "reference/activation_bounds.h"

namespace tesk_test {
namespace {

constexpr double kSingleRounding = 0x1p-24;  // relative error of one single-precision rounding
constexpr double kHalfRounding = 0x1p-11;    // relative error of one rounding to half
// Half the subnormal spacing 2^-24 of binary16; it covers results so small that the relative bound
// above no longer holds.
constexpr double kHalfSubnormalRounding = 0x1p-25;

Bounded tanh_of(int arch, const Bounded& x) {
    return {std::tanh(x.value), x.error + tanh_error_bound(arch, x.value)};  // |tanh'| ≤ 1
}
Bounded sigmoid_of(int arch, const Bounded& x) {
    return {exact_sigmoid(x.value), x.error / 4 + sigmoid_error_bound(arch, x.value)};  // |sigmoid'| ≤ 1/4
}

// The most a stored value can move when its source moves within ±error, for a
// monotonic storage function.
template <class Store>
double stored_error(double value, double error, Store store) {
    // A monotonic store takes its extremes at the two ends of the interval, so two probes are
    // enough. With trunc(127·h) and h = 0.5 the code is 63: an error of 0.001 leaves it at 63,
    // while 0.005 reaches 62 and 64 and gives 1.
    const double stored = store(value);
    return std::max(std::fabs(store(value + error) - stored), std::fabs(store(value - error) - stored));
}

// Recurrent products of one step, all 4H columns, from the stored previous state.
std::vector<Bounded> recurrent_products(const LstmLayerModel& layer, const std::vector<double>& stored,
                                        const std::vector<double>& stored_err) {
    const int units = layer.units, columns = 4 * units;
    std::vector<Bounded> products(columns);
    for (int n = 0; n < columns; ++n) {
        double propagated = 0.0;  // first-order effect of the stored state's error
        for (int k = 0; k < units; ++k) propagated += std::fabs(layer.weights[k * columns + n]) * stored_err[k];
        if (layer.state == RecurrentState::Half) {
            // Two half accumulators (units 0 … H/2 − 1 and H/2 … H − 1), each
            // rounded to half after every fused multiply-add, then added in single.
            double sum = 0.0, error = propagated;
            for (int lane = 0; lane < 2; ++lane) {
                double partial = 0.0, lane_error = 0.0;
                for (int k = lane * units / 2; k < (lane + 1) * units / 2; ++k) {
                    partial += stored[k] * layer.weights[k * columns + n];
                    // The rounding acts on the device's partial sum, which may already be off by
                    // lane_error, so that is added to the magnitude. The order of k matters here
                    // because every intermediate sum counts.
                    lane_error += kHalfRounding * (std::fabs(partial) + lane_error) + kHalfSubnormalRounding;
                }
                sum += partial;
                error += lane_error;
            }
            products[n] = {sum, error + kSingleRounding * std::fabs(sum)};
        } else {
            // Exact integer accumulation; one rounded multiply and one approximate
            // division (2 ulp).
            double acc = 0.0;
            for (int k = 0; k < units; ++k) acc += stored[k] * layer.weights[k * columns + n];
            // The stored codes carry a factor of 127 and the weights a factor of scale, and this
            // removes both. Code 63 times weight 100 at scale 50 gives 6300 / 6350 ≈ 0.992. The
            // scale must be positive, or the bound turns negative or infinite.
            const double divisor = 127.0 * layer.scale[n];
            const double product = acc / divisor;
            products[n] = {product, propagated / divisor + 0x1p-22 * std::fabs(product)};
        }
    }
    return products;
}

// Hidden states of one chunk of n rows, in row order (input rows [n][4H]).
std::vector<Bounded> chunk_reference(const LstmLayerModel& layer, const double* input, int n_rows) {
    const int units = layer.units, columns = 4 * units;
    const int arch = layer.state == RecurrentState::Int8 ? 700 : layer.arch;
    std::vector<double> stored(units, 0.0), stored_err(units, 0.0);  // the recurrent copy of h
    std::vector<Bounded> cells(units);
    std::vector<Bounded> hidden(static_cast<size_t>(n_rows) * units);
    for (int step = 0; step < n_rows; ++step) {
        // Reverse layers read the last row first, and the result goes back to the row that was
        // read: three rows are visited as 2, 1, 0.
        const int row = layer.reverse ? n_rows - 1 - step : step;
        // All columns are computed before the unit loop, which overwrites stored and stored_err
        // for the next step.
        const std::vector<Bounded> products = recurrent_products(layer, stored, stored_err);
        for (int u = 0; u < units; ++u) {
            Bounded z[4];
            for (int g = 0; g < 4; ++g) {
                const double x = input[static_cast<size_t>(row) * columns + g * units + u];
                const Bounded& p = products[g * units + u];
                const double value = (x + p.value) + layer.bias[g * units + u];
                // Two single roundings, one for x + p and one after the bias, each charged on its
                // own result; regrouping the sum would need other terms.
                z[g] = {value, p.error + kSingleRounding * (std::fabs(x + p.value) + std::fabs(value))};
            }
            const LstmCellResult cell = lstm_cell_reference(arch, {z[0], z[1], z[2], z[3]}, cells[u]);
            cells[u] = cell.c;
            hidden[static_cast<size_t>(row) * units + u] = cell.h;
            if (layer.state == RecurrentState::Half) {
                stored[u] = round_to_half(cell.h.value);
                stored_err[u] = stored_error(cell.h.value, cell.h.error, round_to_half);
            } else {
                // The device forms 127·h in single precision, then truncates.
                const auto code = [](double h) { return std::trunc(127.0 * h); };
                stored[u] = code(cell.h.value);
                stored_err[u] = stored_error(cell.h.value, cell.h.error + kSingleRounding * std::fabs(cell.h.value),
                                             code);
            }
        }
    }
    return hidden;
}

}  // namespace

double round_to_half(double x) {
    if (!std::isfinite(x) || x == 0.0) return x;
    // 65520 lies halfway between the largest finite half, 65504, and 65536; the tie goes to
    // infinity.
    if (std::fabs(x) >= 65520.0) return std::copysign(INFINITY, x);
    // Clamping at -14 keeps the spacing at 2^-24 throughout the subnormal range.
    const int exponent = std::max(std::ilogb(x), -14);
    const double spacing = std::ldexp(1.0, exponent - 10);
    // Ties go to even only in the default rounding mode. For 2049 the spacing is 2, and 1024.5
    // rounds to 1024, giving 2048.
    return std::nearbyint(x / spacing) * spacing;
}

LstmCellResult lstm_cell_reference(int arch, const LstmGates& z, const Bounded& c) {
    const Bounded a = tanh_of(arch, z.candidate);
    const Bounded i = sigmoid_of(arch, z.input);
    const Bounded f = sigmoid_of(arch, z.forget);
    const Bounded o = sigmoid_of(arch, z.output);
    const double forget_part = f.value * c.value;
    const double c_new = a.value * i.value + forget_part;
    // Each product contributes one factor's error times the other's largest magnitude, plus the
    // reverse. Roundings are charged to forget_part and to the final sum, but not to a · i, as in
    // a fused multiply-add.
    const double c_error = a.error * (i.value + i.error) + std::fabs(a.value) * i.error +
                           f.error * (std::fabs(c.value) + c.error) + f.value * c.error +
                           kSingleRounding * (std::fabs(forget_part) + std::fabs(c_new)) + 1e-37;
    const Bounded t = tanh_of(arch, {c_new, c_error});
    const double h = t.value * o.value;
    const double h_error =
        t.error * (o.value + o.error) + std::fabs(t.value) * o.error + kSingleRounding * std::fabs(h) + 1e-37;
    return {{c_new, c_error}, {h, h_error}};
}

std::vector<Bounded> lstm_batch_reference(const LstmLayerModel& layer, const std::vector<ChunkRows>& chunks,
                                          const std::vector<double>& input, int total_rows) {
    const int units = layer.units;
    std::vector<Bounded> expected(static_cast<size_t>(total_rows) * units,
                                  Bounded{std::numeric_limits<double>::quiet_NaN(), 0.0});
    for (const ChunkRows& chunk : chunks) {
        // Row ranges are not checked against total_rows, so they must fit. Where chunks overlap,
        // the later one wins.
        const std::vector<Bounded> hidden =
            chunk_reference(layer, input.data() + static_cast<size_t>(chunk.start_row) * 4 * units, chunk.num_rows);
        std::copy(hidden.begin(), hidden.end(), expected.begin() + static_cast<size_t>(chunk.start_row) * units);
    }
    return expected;
}

bool within_half_output_bound(float output, const Bounded& expected) {
    // The final rounding applies to the device's value, which may exceed the reference by
    // expected.error. A NaN on either side makes the comparison false, so rows outside every chunk
    // can't pass.
    const double allowed = expected.error + kHalfRounding * (std::fabs(expected.value) + expected.error) +
                           kHalfSubnormalRounding;
    return std::fabs(double(output) - expected.value) <= allowed;
}

}  // namespace tesk_test
