// Independent double-precision reference of the library's LSTM layers and gate
// step. Values are computed exactly (in double); beside each value the model
// carries a first-order bound on how far the device's result may lie from it,
// built from the documented precision of every device operation: the half
// accumulation of the recurrent product, single-precision roundings, the
// activation error bounds of reference/activation_bounds.h, and the effect of
// those errors on the stored recurrent state (half rounding, or truncation to
// 8 bits), propagated through the recurrence.
//
// The stored recurrent state itself is part of the layers' definition and is
// modelled as such: half-rounded h for the half layers, trunc(127·h) for the
// quantized ones.
#pragma once
#include <vector>

namespace tesk_test {

// A reference value and the bound on the device's distance from it.
struct Bounded {
    double value = 0.0;
    double error = 0.0;
};

// The four gate pre-activations by meaning, whatever the tensor order.
struct LstmGates {
    Bounded candidate, input, forget, output;
};

struct LstmCellResult {
    Bounded c;  // c' = candidate · input + forget · c
    Bounded h;  // output · tanh(c'), from the unrounded c'
};

// x rounded to the nearest binary16, ties to even (computed here, not through
// the library's half type).
double round_to_half(double x);

// One cell update with the activations of compute capability arch.
LstmCellResult lstm_cell_reference(int arch, const LstmGates& z, const Bounded& c);

enum class RecurrentState { Half, Int8 };

// A layer of H units with gate columns in the order candidate, input, forget,
// output (column g·H + u).
struct LstmLayerModel {
    int units = 96;
    int arch = 800;  // activation formulation (the quantized layers always use 700's)
    bool reverse = false;
    RecurrentState state = RecurrentState::Half;
    std::vector<double> weights;  // [H][4H]: half values, or the 8-bit codes
    std::vector<double> scale;    // [4H], 8-bit layers only
    std::vector<double> bias;     // [4H]
};

struct ChunkRows {
    int start_row;
    int num_rows;
};

// Expected hidden state of every row of a batch: input is [total_rows][4H] (the
// half values), the result [total_rows][H]; rows outside every chunk carry a NaN
// value (the device must not write them).
std::vector<Bounded> lstm_batch_reference(const LstmLayerModel& layer, const std::vector<ChunkRows>& chunks,
                                          const std::vector<double>& input, int total_rows);

// Whether a half output lies within the bound of its reference value, allowing
// for the final rounding to half.
bool within_half_output_bound(float output, const Bounded& expected);

}  // namespace tesk_test
