// The unit worker of the direct LSTM layers (lstm.cu and lstm_quantized.cu): its
// step's gate inputs and its cell update, shared so that the two differ only in
// their activations.
#pragma once
#include "device.cuh"

// One step of a unit from its four gate pre-activations z (candidate, input,
// forget, output): c' = tanh(z0) · σ(z1) + c · σ(z2) and h = tanh(c') · σ(z3), with
// σ and tanh from Activations (static sigmoid and tanh). A valid step keeps c' in c
// and returns h; on a step the slot sits out the state stays zero (c = 0, returns 0).
template <class Activations>
__device__ __forceinline__ float lstm_cell_update(const float (&z)[4], bool valid, float& c) {
    const float candidate = Activations::tanh(z[0]);
    const float input_gate = Activations::sigmoid(z[1]);
    const float forget_gate = Activations::sigmoid(z[2]);
    const float output_gate = Activations::sigmoid(z[3]);
    const float c_new = fmaf(candidate, input_gate, c * forget_gate);
    const float h = Activations::tanh(c_new) * output_gate;
    c = valid ? c_new : 0.0f;
    return valid ? h : 0.0f;
}

// The unit's four gate inputs on its chunk row of the layer's input ([rows][4 · units],
// gate g at column g · units + unit), widened; zeros on a step the slot sits out.
template <int kUnits>
__device__ __forceinline__ void load_gate_inputs(float (&x)[4], const __half* input, int64_t chunk_row, int unit,
                                                 bool valid) {
    for (int g = 0; g < 4; ++g) x[g] = 0.0f;
    if (!valid) return;
    const __half* unit_input = input + chunk_row * 4 * kUnits + unit;
    for (int g = 0; g < 4; ++g) x[g] = __half2float(unit_input[g * kUnits]);
}
