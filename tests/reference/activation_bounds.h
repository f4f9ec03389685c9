// Error bounds of the library's device activations (tanh_fast, sigmoid, swish)
// against the exact functions, from the documented bounds of the instructions
// they are built from: tanh.approx relative 2^-11; ex2.approx relative 2^-22;
// rcp.approx 1 ulp; every other single-precision operation one rounding, 2^-24.
//
// 8.x (arch ≥ 800): sigmoid = 0.5·tanh(x/2) + 0.5 carries half the tanh error
// plus one rounding. 7.x: the rounded constant and the product shift the exponent
// u = −x·log2 e by |u|·2^-23 at most, a relative error of |x|·2^-23 in e^-x, to
// which ex2, the add and rcp add less than 2^-21 in all; tanh = 2·sigmoid(2x) − 1
// doubles the sigmoid's absolute error and adds one rounding. swish multiplies
// the sigmoid's error by |x|. 1e-37 covers results flushed from the subnormals.
#pragma once
#include <cmath>

namespace tesk_test {

inline double exact_sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

inline double sigmoid_error_bound(int arch, double x) {
    if (arch >= 800) return 0x1p-12 * std::fabs(std::tanh(x / 2)) + 0x1p-24 + 1e-37;
    return exact_sigmoid(x) * (0x1p-21 + std::fabs(x) * 0x1p-23) + 1e-37;
}

inline double tanh_error_bound(int arch, double x) {
    if (arch >= 800) return 0x1p-11 * std::fabs(std::tanh(x)) + 1e-37;
    return 2 * sigmoid_error_bound(arch, 2 * x) + 0x1p-24;
}

inline double swish_error_bound(int arch, double x) {
    return std::fabs(x) * sigmoid_error_bound(arch, x) + 0x1p-24 * std::fabs(x * exact_sigmoid(x)) + 1e-37;
}

}  // namespace tesk_test
