// The cell update of the direct LSTM layers' unit worker (lstm.cu and
// lstm_quantized.cu), shared so that the two differ only in their activations.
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
