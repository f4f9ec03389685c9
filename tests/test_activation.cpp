// Device activations (tanh_fast, sigmoid, swish) on a 7.x and an 8.x device:
// exact special values of each formulation, and the error bounds of the
// approximate instructions they are built from over a sweep of arguments.
#include <cmath>
#include <limits>

#include "support/test_support.h"

using namespace tesk_test;

enum ActivationUnderTest { kTanhFast = 0, kSigmoid = 1, kSwish = 2 };
cudaError_t apply_activation(int which, const float* in, float* out, int n);  // test_activation_kernels.cu

namespace {

const float kInf = std::numeric_limits<float>::infinity();
const float kNan = std::numeric_limits<float>::quiet_NaN();

std::vector<float> run(ActivationUnderTest which, const std::vector<float>& x) {
    DeviceBuffer<float> in(x), out(x.size());
    EXPECT_EQ(apply_activation(which, in.get(), out.get(), int(x.size())), cudaSuccess);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    return out.download();
}

double exact(ActivationUnderTest which, double x) {
    const double s = 1.0 / (1.0 + std::exp(-x));
    return which == kTanhFast ? std::tanh(x) : which == kSigmoid ? s : x * s;
}

// Absolute error bounds, from the instruction bounds (tanh.approx relative 2^-11;
// ex2.approx relative 2^-22; rcp.approx 1 ulp; each rounded operation 2^-24):
// 8.x sigmoid = 0.5·tanh(x/2) + 0.5 carries half the tanh error plus one rounding.
// 7.x sigmoid: the rounded constant and product shift the exponent u = −x·log2 e
// by |u|·2^-23 at most, a relative error of |x|·2^-23 in e^-x, to which ex2, the
// add and rcp add less than 2^-21 in all; tanh = 2·sigmoid(2x) − 1 doubles the
// sigmoid's absolute error. swish multiplies the sigmoid's error by |x|. 1e-37
// covers results flushed from the subnormal range.
double bound(int arch, ActivationUnderTest which, double x) {
    const double ulp = 0x1p-24;
    const double s = 1.0 / (1.0 + std::exp(-x));
    double sigmoid_error, tanh_error;
    if (arch >= 800) {
        sigmoid_error = 0x1p-12 * std::fabs(std::tanh(x / 2)) + ulp;
        tanh_error = 0x1p-11 * std::fabs(std::tanh(x));
    } else {
        sigmoid_error = s * (0x1p-21 + std::fabs(x) * 0x1p-23);
        const double s2 = 1.0 / (1.0 + std::exp(-2 * x));
        tanh_error = 2 * s2 * (0x1p-21 + std::fabs(2 * x) * 0x1p-23) + ulp;
    }
    const double error = which == kTanhFast ? tanh_error
                         : which == kSigmoid ? sigmoid_error
                                             : std::fabs(x) * sigmoid_error + ulp * std::fabs(x * s);
    return error + 1e-37;
}

class Activation : public PerArchitecture {};

TEST_P(Activation, WithinInstructionErrorBoundsOverSweep) {
    std::vector<float> x;
    for (float v = -20.0f; v <= 20.0f; v += 0.0371f) x.push_back(v);
    for (float v : {1e-3f, -1e-3f, 1e-6f, -3e-8f, 0.5f, -0.5f}) x.push_back(v);
    for (ActivationUnderTest which : {kTanhFast, kSigmoid, kSwish}) {
        const std::vector<float> y = run(which, x);
        for (size_t i = 0; i < x.size(); ++i) {
            const double expected = exact(which, x[i]);
            ASSERT_NEAR(y[i], expected, bound(GetParam(), which, x[i]))
                << "function " << which << " at x = " << x[i];
        }
    }
}

// Special values: arch 0 means every architecture.
struct SpecialValue {
    int arch;
    ActivationUnderTest which;
    float x;
    float expected;  // NaN: the result must be NaN
};
const SpecialValue kSpecialValues[] = {
    {800, kTanhFast, 0.0f, 0.0f},      {800, kSigmoid, 0.0f, 0.5f},
    {800, kTanhFast, kInf, 1.0f},      {800, kTanhFast, -kInf, -1.0f},
    {800, kSigmoid, kInf, 1.0f},       {800, kSigmoid, -kInf, 0.0f},
    {700, kSigmoid, -100.0f, 0.0f},    {700, kTanhFast, -100.0f, -1.0f},  // e^100 overflows: rcp(+inf) = 0
    {700, kSigmoid, -1e30f, 0.0f},     {700, kSigmoid, -3e38f, 0.0f},     // overflow never gives NaN
    {700, kSigmoid, -kInf, 0.0f},      {700, kTanhFast, -kInf, -1.0f},
    {0, kSwish, -100.0f, 0.0f},        {0, kSwish, -1e30f, 0.0f},
    {0, kTanhFast, kNan, kNan},        {0, kSigmoid, kNan, kNan},         {0, kSwish, kNan, kNan},
};

TEST_P(Activation, SpecialValuesAreExact) {
    for (const SpecialValue& c : kSpecialValues) {
        if (c.arch != 0 && (c.arch >= 800) != (GetParam() >= 800)) continue;
        const float y = run(c.which, {c.x})[0];
        if (std::isnan(c.expected)) {
            EXPECT_TRUE(std::isnan(y)) << "function " << c.which << " at x = " << c.x << " gave " << y;
        } else {
            EXPECT_EQ(y, c.expected) << "function " << c.which << " at x = " << c.x;
        }
    }
}

// 7.x: e^-x underflows to 0 for large x, and sigmoid is the approximate
// reciprocal of 1 (within 1 ulp of 1); tanh follows as 2·that − 1.
TEST_P(Activation, ExponentialFormulationSaturatesAtReciprocalOfOne) {
    if (GetParam() >= 800) GTEST_SKIP() << "7.x formulation only";
    for (float x : {100.0f, 1e30f, kInf}) {
        EXPECT_NEAR(run(kSigmoid, {x})[0], 1.0, 0x1p-23) << x;
        EXPECT_NEAR(run(kTanhFast, {x})[0], 1.0, 0x1p-22) << x;
    }
    for (float x : {100.0f, 1e30f}) EXPECT_NEAR(run(kSwish, {x})[0], x, x * 0x1p-22) << x;
}

TESK_INSTANTIATE_PER_ARCHITECTURE(Activation);

}  // namespace
