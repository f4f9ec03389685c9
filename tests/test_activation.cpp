// Device activations (tanh_fast, sigmoid, swish) on a 7.x and an 8.x device:
// exact special values of each formulation, and the error bounds of the
// approximate instructions they are built from over a sweep of arguments.
#include <cmath>
#include <limits>

#include "reference/activation_bounds.h"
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
    return which == kTanhFast ? std::tanh(x) : which == kSigmoid ? exact_sigmoid(x) : x * exact_sigmoid(x);
}

double bound(int arch, ActivationUnderTest which, double x) {
    return which == kTanhFast ? tanh_error_bound(arch, x)
           : which == kSigmoid ? sigmoid_error_bound(arch, x)
                               : swish_error_bound(arch, x);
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
TEST(ActivationExponentialFormulation, SaturatesAtReciprocalOfOne) {
    TESK_USE_DEVICE(700);
    for (float x : {100.0f, 1e30f, kInf}) {
        EXPECT_NEAR(run(kSigmoid, {x})[0], 1.0, 0x1p-23) << x;
        EXPECT_NEAR(run(kTanhFast, {x})[0], 1.0, 0x1p-22) << x;
    }
    for (float x : {100.0f, 1e30f}) EXPECT_NEAR(run(kSwish, {x})[0], x, x * 0x1p-22) << x;
}

TESK_INSTANTIATE_PER_ARCHITECTURE(Activation);

}  // namespace
